// The front end's store of masks: each mask's size, its runs in the
// compressed text form (a few times smaller than the runs and cheap to
// expand where they are needed), its area and its bounding box. Plain
// vectors, so that native code can hand it to the pure mask IoU.
#ifndef TRIVEX_EVAL_NATIVE_MASK_SET_H_
#define TRIVEX_EVAL_NATIVE_MASK_SET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mask_iou/mask_iou.h"
#include "rle/rle.h"

namespace coco_eval::native {

struct MaskSet {
  std::vector<int64_t> height, width;
  std::vector<char> text;            // compressed counts, back to back
  std::vector<int64_t> text_offset;  // size() + 1 entries
  std::vector<uint64_t> area;
  std::vector<double> box;  // four per mask

  MaskSet() : text_offset{0} {}
  int64_t size() const { return static_cast<int64_t>(height.size()); }

  mask_iou::CompressedMasks View() const {
    return {text, text_offset, area, box};
  }

  // Whether mask i is of the size of mask j of `other`.
  bool SameSize(int64_t i, const MaskSet& other, int64_t j) const {
    return height[At(i)] == other.height[At(j)] &&
           width[At(i)] == other.width[At(j)];
  }

  // "[h, w]" of mask i.
  std::string SizeText(int64_t i) const {
    return rle::SizeText(height[At(i)], width[At(i)]);
  }

  // Every string was checked when it was added.
  rle::Counts CountsOf(int64_t i) const { return View().CountsOf(i); }

  // Appends a mask whose counts were checked to sum to h * w.
  void Add(int64_t h, int64_t w, const rle::Counts& counts) {
    std::string compressed;
    rle::AppendCompressed(counts.data(), counts.size(), &compressed);
    rle::RunSummary runs(std::max<int64_t>(h, 1));
    for (uint32_t c : counts) runs.Add(c);
    double b[4];
    runs.Box(b);
    AddCompressed(h, w, compressed.data(), compressed.size(), runs.area(), b);
  }

  void AddCompressed(int64_t h, int64_t w, const char* compressed,
                     size_t length, uint64_t mask_area, const double* b) {
    height.push_back(h);
    width.push_back(w);
    text.insert(text.end(), compressed, compressed + length);
    text_offset.push_back(static_cast<int64_t>(text.size()));
    area.push_back(mask_area);
    box.insert(box.end(), b, b + 4);
  }

  // Makes room for n more masks, mask k with length(k) characters of
  // text, and returns the index of the first; each is then set by Fill,
  // which may run for different masks at once.
  template <typename Length>
  int64_t Grow(int64_t n, Length length) {
    const int64_t first = size();
    const size_t total = At(first + n);
    for (int64_t k = 0; k < n; ++k) {
      text_offset.push_back(text_offset.back() +
                            static_cast<int64_t>(length(k)));
    }
    height.resize(total);
    width.resize(total);
    text.resize(At(text_offset.back()));
    area.resize(total);
    box.resize(4 * total);
    return first;
  }

  void Fill(int64_t i, int64_t h, int64_t w, const char* compressed,
            uint64_t mask_area, const double* b) {
    height[At(i)] = h;
    width[At(i)] = w;
    const int64_t begin = text_offset[At(i)], end = text_offset[At(i) + 1];
    std::copy(compressed, compressed + (end - begin), text.begin() + begin);
    area[At(i)] = mask_area;
    std::copy(b, b + 4, box.begin() + 4 * i);
  }

 private:
  static size_t At(int64_t i) { return static_cast<size_t>(i); }
};

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_MASK_SET_H_
