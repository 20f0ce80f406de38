// The front end's store of masks, made by the mask unit's readers and read by
// the columnar evaluation, which computes mask IoU itself.
#ifndef TRIVEX_EVAL_NATIVE_MASK_SET_H_
#define TRIVEX_EVAL_NATIVE_MASK_SET_H_

#include <cstdint>
#include <string>
#include <vector>

namespace coco_eval::native {

// Column-major run lengths of one mask, the first run background.
using Counts = std::vector<uint32_t>;

struct MaskSet {
  std::vector<int64_t> height, width;
  std::vector<char> text;            // compressed counts, back to back
  std::vector<int64_t> text_offset;  // size() + 1 entries
  std::vector<uint64_t> area;
  std::vector<double> box;  // four per mask

  MaskSet() : text_offset{0} {}
  int64_t size() const { return static_cast<int64_t>(height.size()); }

  Counts CountsOf(int64_t i) const;

  // Appends a mask whose counts were checked to sum to h * w.
  void Add(int64_t h, int64_t w, const Counts& counts);

  void AddCompressed(int64_t h, int64_t w, const std::string& compressed,
                     uint64_t mask_area, const double* b);
};

// IoU of masks d of `dt` and g of `gt`, whose counts are dc and gc; for a
// crowd g the union is d's own area.
double MaskIou(const MaskSet& dt, int64_t d, const Counts& dc,
               const MaskSet& gt, int64_t g, const Counts& gc, bool crowd);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_MASK_SET_H_
