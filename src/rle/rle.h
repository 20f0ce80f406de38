// Masks as run lengths, in the official COCO layout: column-major runs that
// start with background (maybe empty), and their compressed text form.
#ifndef TRIVEX_EVAL_RLE_RLE_H_
#define TRIVEX_EVAL_RLE_RLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace coco_eval::rle {

using Counts = std::vector<uint32_t>;

// Appends the compressed text form of `n` counts to `out`.
void AppendCompressed(const uint32_t* counts, size_t n, std::string* out);

// Expands a compressed string into `counts`; returns an empty string or the
// reason it is not a valid one.
std::string ParseCompressed(const char* text, size_t length, Counts* counts);

// The pixels, area and bounding box of a mask, taken run by run, so that
// they need no stored runs.
class RunSummary {
 public:
  // For a mask of height h (at least 1).
  explicit RunSummary(int64_t h);

  void Add(uint32_t run) {
    const int64_t length = run;
    if (on_ && length > 0) {
      const int64_t c0 = column_, r0 = row_;
      Advance(length - 1);
      if (c0 < x0_) x0_ = c0;
      if (column_ > x1_) x1_ = column_;
      if (c0 == column_) {
        if (r0 < y0_) y0_ = r0;
        if (row_ > y1_) y1_ = row_;
      } else {
        // A run over a column break covers the bottom of one column and
        // the top of the next.
        y0_ = 0;
        y1_ = h_ - 1;
      }
      area_ += static_cast<uint64_t>(length);
      Advance(1);
    } else {
      Advance(length);
    }
    position_ += length;
    on_ = !on_;
  }
  // Pixels covered so far.
  uint64_t pixels() const { return static_cast<uint64_t>(position_); }
  // Foreground pixels so far.
  uint64_t area() const { return area_; }
  // Fills box[4] with [x, y, width, height] of the foreground so far; zeros
  // if there is none.
  void Box(double* box) const;

 private:
  // Moves the current pixel `step` pixels on. Most runs are shorter than a
  // column: those need no division.
  void Advance(int64_t step) {
    if (step >= h_) {
      column_ += step / h_;
      step %= h_;
    }
    row_ += step;
    if (row_ >= h_) {
      row_ -= h_;
      ++column_;
    }
  }

  int64_t h_;
  int64_t position_ = 0;
  int64_t column_ = 0, row_ = 0;  // of pixel position_
  uint64_t area_ = 0;
  bool on_ = false;
  int64_t x0_, x1_ = -1, y0_, y1_ = -1;
};

// What one pass over a compressed string finds: the mask's pixels, area
// and box, and whether the text is the one AppendCompressed writes for its
// counts (else it spells some count with more characters than needed).
struct CompressedSummary {
  uint64_t pixels = 0;
  uint64_t area = 0;
  double box[4] = {0, 0, 0, 0};
  bool canonical = true;
};

// Reads a compressed string of a mask of height h (at least 1) into
// `summary` without expanding its runs; returns an empty string or the
// reason it is not a valid one (ParseCompressed's words).
std::string SummariseCompressed(const char* text, size_t length, int64_t h,
                                CompressedSummary* summary);

// Empty if `pixels` covers an h x w mask exactly, else the problem in words.
std::string CoverageProblem(uint64_t pixels, int64_t h, int64_t w);

// Sum of all runs: the pixels the counts cover.
uint64_t CountsSum(const Counts& counts);

// Empty if the counts cover an h x w mask exactly, else the problem in
// words.
std::string CheckCoverage(const Counts& counts, int64_t h, int64_t w);

// A mask size as the errors name it: "[h, w]".
std::string SizeText(int64_t h, int64_t w);

// Foreground pixels.
uint64_t Area(const Counts& counts);

// Fills box[4] with [x, y, width, height] of the foreground of a mask of
// height h (at least 1); zeros if there is none.
void BoundingBox(const Counts& counts, int64_t h, double* box);

// Foreground pixels two masks of one size share.
uint64_t IntersectionArea(const Counts& a, const Counts& b);

// Union (or intersection) of two masks of one size, as canonical runs: the
// first run is background (maybe empty), no other run is empty.
Counts MergePair(const Counts& a, const Counts& b, bool intersect);

// Runs of `n` pixels taken in order (column-major for the official layout);
// returns false if a pixel is neither 0 nor 1.
bool EncodePixels(const uint8_t* pixels, int64_t n, Counts* counts);

// Runs of a row-major h x w mask taken down its columns, without a
// transposed copy; returns false if a pixel is neither 0 nor 1.
bool EncodeRowMajor(const uint8_t* pixels, int64_t h, int64_t w,
                    Counts* counts);

// Writes the pixels of `counts` in order (column-major for the official
// layout) from `pixels` on; the counts must cover the buffer exactly.
void DecodePixels(const Counts& counts, uint8_t* pixels);

}  // namespace coco_eval::rle

#endif  // TRIVEX_EVAL_RLE_RLE_H_
