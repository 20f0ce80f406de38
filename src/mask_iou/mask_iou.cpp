/*
 * Computes mask overlap from run-length counts, using box tests to avoid needless run walks. A
 * caller first turns the group offsets into block offsets with BlockOffsets, sizes the output by
 * the last of them, then passes both to GroupedIou. There each group is one task that decodes its
 * masks from text and fills its block through Iou. Tasks share only read-only inputs, and their
 * output ranges are disjoint, so they need no locking.
 */
#include "mask_iou/mask_iou.h"

#include <cstddef>

#include "kernels.h"

namespace coco_eval::mask_iou {
namespace {

bool BoxesMeet(const double* a, const double* b) {
  // Strict comparisons: boxes that only touch do not meet. With x extents 0 to 2 and 2 to 4, the
  // test 2 < 2 fails.
  return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] &&
         b[1] < a[1] + a[3];
}

size_t At(int64_t i) { return static_cast<size_t>(i); }

}  // namespace

double Iou(const MaskRef& dt, const MaskRef& gt, bool crowd) {
  // Masks whose boxes do not meet share no pixel: no need to walk the runs.
  if (!BoxesMeet(dt.box, gt.box)) return 0.0;
  const uint64_t inter = rle::IntersectionArea(dt.counts, gt.counts);
  // Areas 6 and 4 sharing 2 pixels give 2 / 8 = 0.25, or 2 / 6 for a crowd.
  const uint64_t uni = crowd ? dt.area : dt.area + gt.area - inter;
  return uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

double MismatchedIou(const double* dt_box, const double* gt_box) {
  return BoxesMeet(dt_box, gt_box) ? -1.0 : 0.0;
}

rle::Counts CompressedMasks::CountsOf(int64_t i) const {
  rle::Counts counts;
  const int64_t begin = text_offset[At(i)], end = text_offset[At(i + 1)];
  rle::ParseCompressed(text.data() + begin, static_cast<size_t>(end - begin),
                       &counts);
  return counts;
}

std::vector<int64_t> BlockOffsets(const Groups& groups) {
  std::vector<int64_t> blocks(At(groups.size() + 1), 0);
  const auto& dto = groups.dt_offsets;
  const auto& gto = groups.gt_offsets;
  for (size_t p = 0; p + 1 < blocks.size(); ++p) {
    // Detection offsets 0, 2, 3 and ground-truth offsets 0, 3, 3 give blocks 0, 6, 6: a group
    // lacking either side takes no space.
    blocks[p + 1] = blocks[p] + (dto[p + 1] - dto[p]) * (gto[p + 1] - gto[p]);
  }
  return blocks;
}

void GroupedIou(const CompressedMasks& dt, const CompressedMasks& gt,
                const Groups& groups, const std::vector<int64_t>& block_offsets,
                int64_t workers, double* out) {
  const auto& dto = groups.dt_offsets;
  const auto& gto = groups.gt_offsets;
  // Each task reads the shared masks and writes only its own block.
  COCOeval::RunTasks(groups.size(), workers, [&](int64_t task) {
    const size_t p = At(task);
    // A group's ground truths are expanded once, its detections one by one.
    std::vector<rle::Counts> gc;
    std::vector<MaskRef> truths;
    // Each MaskRef in truths refers to an element of gc, so gc must not reallocate while it is
    // filled; without this reserve, earlier references would dangle.
    gc.reserve(At(gto[p + 1] - gto[p]));
    truths.reserve(gc.capacity());
    for (int64_t g = gto[p]; g < gto[p + 1]; ++g) {
      const int64_t row = groups.gt_rows[At(g)];
      gc.push_back(gt.CountsOf(row));
      truths.push_back({gc.back(), gt.area[At(row)], &gt.box[At(4 * row)]});
    }
    // Crowd flags follow positions in gt_rows, not mask rows, hence the offset by gto[p] and the
    // index g below.
    const uint8_t* crowd = groups.crowd.data() + gto[p];
    double* block = out + block_offsets[p];
    for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
      const int64_t row = groups.dt_rows[At(d)];
      const rle::Counts dc = dt.CountsOf(row);
      const MaskRef detection{dc, dt.area[At(row)], &dt.box[At(4 * row)]};
      for (size_t g = 0; g < truths.size(); ++g)
        *block++ = Iou(detection, truths[g], crowd[g] != 0);
    }
  });
}

}  // namespace coco_eval::mask_iou
