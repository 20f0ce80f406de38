// The IoU of masks given as runs: one pair, and the row-major D x G blocks
// of many (detections, ground truths) groups at once on worker threads.
#ifndef TRIVEX_EVAL_MASK_IOU_MASK_IOU_H_
#define TRIVEX_EVAL_MASK_IOU_MASK_IOU_H_

#include <cstdint>
#include <vector>

#include "rle/rle.h"

namespace coco_eval::mask_iou {

// One mask: its runs, its foreground area and its bounding box [x, y, w, h].
struct MaskRef {
  const rle::Counts& counts;
  uint64_t area;
  const double* box;
};

// IoU of two masks of one size; for a crowd ground truth the union is the
// detection's own area. Zero when the union is empty.
double Iou(const MaskRef& dt, const MaskRef& gt, bool crowd);

// The IoU the official evaluation gives masks of different sizes: -1 where
// their boxes meet (it compares no pixels), 0 where they do not.
double MismatchedIou(const double* dt_box, const double* gt_box);

// Masks kept in the compressed text form back to back, each with its area
// and box: the plain vectors a mask store holds.
struct CompressedMasks {
  const std::vector<char>& text;
  const std::vector<int64_t>& text_offset;  // one more entry than masks
  const std::vector<uint64_t>& area;
  const std::vector<double>& box;  // four per mask

  // The runs of mask i, whose text must be a valid compressed string.
  rle::Counts CountsOf(int64_t i) const;
};

// Group p pairs the detections dt_rows[dt_offsets[p]:dt_offsets[p+1]] with
// the ground truths gt_rows[gt_offsets[p]:gt_offsets[p+1]]; crowd holds one
// flag per entry of gt_rows. Both offset lists run from 0 to their rows'
// size without decreasing, with one entry more than there are groups.
struct Groups {
  std::vector<int64_t> dt_rows, gt_rows;
  std::vector<uint8_t> crowd;
  std::vector<int64_t> dt_offsets, gt_offsets;

  int64_t size() const { return static_cast<int64_t>(dt_offsets.size()) - 1; }
};

// Where each group's block starts, and the end of the last.
std::vector<int64_t> BlockOffsets(const Groups& groups);

// Writes the blocks of all groups back to back into `out` (block_offsets
// as BlockOffsets returns them), on up to `workers` threads. Every pair must
// be of one size. The result is the same for any number of workers.
void GroupedIou(const CompressedMasks& dt, const CompressedMasks& gt,
                const Groups& groups, const std::vector<int64_t>& block_offsets,
                int64_t workers, double* out);

}  // namespace coco_eval::mask_iou

#endif  // TRIVEX_EVAL_MASK_IOU_MASK_IOU_H_
