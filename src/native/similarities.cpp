/*
 * Turns similarities into flat blocks, one row-major matrix per (image, category) pair, either by
 * copying given ones after checks or by computing mask IoU or OKS. Computing takes two stages. The
 * Read functions first check the NumPy columns and bring them into grouped order, so that one
 * index finds a record's data in each array. The block functions then lay out offsets from the
 * finished ranking and fill the values on worker threads, without checking the inputs again. Mask
 * inputs only point to their mask sets, which must outlive the computation.
 */
#include "similarities.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "keypoint_checks.h"
#include "oks/oks.h"

namespace coco_eval::native {
namespace {

// Every message of these checks reaches Python from this call.
constexpr char kWhere[] = "evaluate_columns: ";

using COCOeval::EvaluationPairs;
using COCOeval::InstanceAnnotation;

// A negative i would wrap to a huge size; callers must rule that out, as nothing is checked here.
size_t Index(int64_t i) { return static_cast<size_t>(i); }

// One block per pair, ranked detections x ground truths, filled by
// fill(pair, block, &scratch) on the workers, one image's pairs per task.
template <typename Scratch, typename Fill>
Blocks ComputeBlocks(const EvaluationPairs& pairs, int64_t workers,
                     const Fill& fill) {
  const size_t count = Index(pairs.I * pairs.C);
  Blocks blocks;
  blocks.offsets.assign(count + 1, 0);
  blocks.pair_block.resize(count);
  // The offsets are a running sum taken before the workers start, so each pair's range is fixed
  // and tasks write to disjoint ranges without locking. Blocks of 2 x 3, 0 x 4 and 1 x 2 give
  // offsets 0, 6, 6, 8.
  for (size_t pair = 0; pair < count; ++pair) {
    const size_t ranked =
        pairs.order_offsets[pair + 1] - pairs.order_offsets[pair];
    blocks.offsets[pair + 1] =
        blocks.offsets[pair] +
        static_cast<int64_t>(ranked * pairs.ground_truths.cell_size(pair));
    // Block and pair numbers coincide here, since a pair with nothing to compare still gets an
    // (empty) block; -1 occurs only in blocks that were read.
    blocks.pair_block[pair] = static_cast<int64_t>(pair);
  }
  // Sized once, before the tasks take pointers into it; growing it later would invalidate them.
  blocks.values.resize(Index(blocks.offsets.back()));
  COCOeval::RunTasksWithState<Scratch>(
      pairs.I, workers,
      [&](int64_t i, Scratch* scratch) {
        for (int64_t c = 0; c < pairs.C; ++c) {
          // This index must agree with the one the offsets were summed over, or a block would land
          // in another pair's range.
          const size_t pair = pairs.Pair(i, c);
          fill(pair, blocks.values.data() + blocks.offsets[pair], scratch);
        }
      },
      [](Scratch*) {});
  return blocks;
}

// Throws for the first (pair, ranked detection, ground truth) whose masks
// differ in size.
std::vector<int64_t> CheckedMaskRows(const Column<int64_t>& rows,
                                     const std::vector<int64_t>& order,
                                     const MaskSet& set, const char* name) {
  if (rows.ndim() != 1 || rows.shape(0) != static_cast<int64_t>(order.size())) {
    throw std::invalid_argument(std::string(kWhere) + name +
                                " must hold one mask per row (" +
                                std::to_string(order.size()) + ")");
  }
  // The result follows grouped order: rows {5, 7, 6} with order {2, 0, 1} give masks {6, 5, 7}.
  // The values in order must themselves be valid column rows.
  std::vector<int64_t> masks(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const int64_t row = rows.data()[order[k]];
    // The workers index the set's areas and boxes with these numbers unchecked, so the range is
    // enforced here. The message names the column row order[k], not k, because that is the
    // position in the caller's array.
    if (row < 0 || row >= set.size()) {
      throw std::invalid_argument(std::string(kWhere) + name + "[" +
                                  std::to_string(order[k]) +
                                  "] is not a mask of the set");
    }
    masks[k] = row;
  }
  return masks;
}

}  // namespace

Blocks ReadBlocks(const Column<double>& values, const Column<int64_t>& offsets,
                  const Column<int64_t>& pairs, int64_t pair_count) {
  // The dimensions are tested before any shape is read. Passing also means that offsets has at
  // least one entry, which front() and back() below rely on.
  if (values.ndim() != 1 || offsets.ndim() != 1 || pairs.ndim() != 1 ||
      offsets.shape(0) != pairs.shape(0) + 1) {
    throw std::invalid_argument(std::string(kWhere) +
                                "block_offsets must hold one offset more than "
                                "block_pairs has pairs");
  }
  Blocks blocks;
  blocks.values.assign(values.data(), values.data() + values.shape(0));
  blocks.offsets.assign(offsets.data(), offsets.data() + offsets.shape(0));
  // Pairs that no block names keep -1.
  blocks.pair_block.assign(Index(pair_count), -1);
  if (blocks.offsets.front() != 0 || blocks.offsets.back() != values.shape(0)) {
    throw std::invalid_argument(
        std::string(kWhere) +
        "block_offsets must run from 0 to the number of values");
  }
  const int64_t* p = pairs.data();
  for (int64_t b = 0; b < pairs.shape(0); ++b) {
    const size_t bb = Index(b);
    // Together with the fixed first and last offsets, this keeps each block inside values. Equal
    // neighbours are allowed and mean an empty block.
    if (blocks.offsets[bb + 1] < blocks.offsets[bb]) {
      throw std::invalid_argument(std::string(kWhere) +
                                  "block_offsets must not decrease");
    }
    // Strict increase also rules out duplicates, so a pair has at most one block, and the range
    // test protects the write below. With six pairs, block_pairs {1, 4} give pair_block {-1, 0,
    // -1, -1, 1, -1}.
    if (p[b] < 0 || p[b] >= pair_count || (b > 0 && p[b] <= p[b - 1])) {
      throw std::invalid_argument(
          std::string(kWhere) +
          "block_pairs must be increasing pair indices of the evaluation");
    }
    blocks.pair_block[Index(p[b])] = b;
  }
  return blocks;
}

const double* RowMatrix(const Column<double>& matrix, size_t rows,
                        int64_t width, const char* name) {
  if (matrix.ndim() != 2 || matrix.shape(1) != width ||
      matrix.shape(0) != static_cast<int64_t>(rows)) {
    throw std::invalid_argument(std::string(kWhere) + name +
                                " must have shape (" + std::to_string(rows) +
                                ", " + std::to_string(width) + ")");
  }
  // The pointer refers to the array's own buffer and is valid only while that array lives.
  return matrix.data();
}

std::vector<double> GatherRows(const Column<double>& matrix,
                               const std::vector<int64_t>& rows, int64_t width,
                               const char* name) {
  const size_t w = Index(width);
  const double* m = RowMatrix(matrix, rows.size(), width, name);
  std::vector<double> gathered(rows.size() * w);
  for (size_t k = 0; k < rows.size(); ++k) {
    // With width 4 and rows[k] = 2, values 8 to 11 are copied to 4k onwards. The row numbers are
    // not checked here and must be below the matrix's row count.
    std::copy(m + w * Index(rows[k]), m + w * (Index(rows[k]) + 1),
              gathered.begin() + static_cast<std::ptrdiff_t>(w * k));
  }
  return gathered;
}

MaskInputs ReadMasks(const MaskSet& gt, const Column<int64_t>& gt_rows,
                     const std::vector<int64_t>& gt_order, const MaskSet& dt,
                     const Column<int64_t>& dt_rows,
                     const std::vector<int64_t>& dt_order) {
  MaskInputs masks;
  masks.gt = &gt;
  masks.dt = &dt;
  masks.gt_masks = CheckedMaskRows(gt_rows, gt_order, gt, "gt_mask_rows");
  masks.dt_masks = CheckedMaskRows(dt_rows, dt_order, dt, "dt_mask_rows");
  return masks;
}

KeypointInputs ReadKeypoints(const Column<double>& gt_keypoints,
                             const std::vector<int64_t>& gt_order,
                             const Column<double>& dt_keypoints,
                             const std::vector<int64_t>& dt_order,
                             const Column<double>& boxes,
                             const Column<double>& areas,
                             const Column<double>& sigmas) {
  KeypointInputs in;
  in.variances = CheckedVariances("evaluate_columns", sigmas);
  // The number of sigmas sets the number of keypoints, hence the variances come first: 17 sigmas
  // require rows of 51 values.
  const int64_t width = 3 * static_cast<int64_t>(in.variances.size());
  in.gt = GatherRows(gt_keypoints, gt_order, width, "gt_keypoints");
  in.dt = GatherRows(dt_keypoints, dt_order, width, "dt_keypoints");
  in.boxes = GatherRows(boxes, gt_order, 4, "keypoint_boxes");
  if (areas.ndim() != 1 ||
      areas.shape(0) != static_cast<int64_t>(gt_order.size())) {
    throw std::invalid_argument(std::string(kWhere) +
                                "keypoint_areas must hold one value per "
                                "ground truth (" +
                                std::to_string(gt_order.size()) + ")");
  }
  in.areas.resize(gt_order.size());
  // The same order as for the keypoints and boxes, so index k means one ground truth in all three.
  for (size_t k = 0; k < gt_order.size(); ++k) {
    in.areas[k] = areas.data()[gt_order[k]];
  }
  // A temporary view for the check alone; it leaves the exponential unset because CheckRows does
  // not read it. The rows are already gathered, so the check covers plain ranges from 0.
  const oks::KeypointSets sets{in.variances.size(), in.variances.data(),
                               in.dt.data(),        in.gt.data(),
                               in.boxes.data(),     in.areas.data()};
  ThrowProblem(
      "evaluate_columns",
      oks::CheckRows(sets, 0, dt_order.size(), 0, gt_order.size()));
  // Taken here, with the lock; the workers call the loop without it.
  in.exponential = NumpyExponential();
  return in;
}

Blocks MaskBlocks(const EvaluationPairs& pairs, const MaskInputs& masks,
                  int64_t workers) {
  return ComputeBlocks<std::vector<rle::Counts>>(
      pairs, workers,
      [&](size_t pair, double* out, std::vector<rle::Counts>* gt_counts) {
        const size_t first = pairs.order_offsets[pair];
        const size_t ranked = pairs.order_offsets[pair + 1] - first;
        const size_t g = pairs.ground_truths.cell_size(pair);
        // The block is empty, so returning early leaves no value unset and saves fetching the
        // ground truths' counts.
        if (ranked == 0 || g == 0) return;
        const int64_t* gr =
            masks.gt_masks.data() + pairs.ground_truths.offsets[pair];
        const InstanceAnnotation* gt_records =
            pairs.ground_truths.cell_begin(pair);
        gt_counts->resize(g);
        // Fetched once per pair, as each ranked detection is compared with all of them; the
        // scratch vector is reused between pairs.
        for (size_t j = 0; j < g; ++j) (*gt_counts)[j] = masks.gt->CountsOf(gr[j]);
        for (size_t d = 0; d < ranked; ++d) {
          // Ranked orders count from the pair's first detection: with offset 10 and orders {2, 0},
          // the grouped rows are 12 and 10.
          const int64_t dr = masks.dt_masks[pairs.detections.offsets[pair] +
                                            pairs.orders[first + d]];
          const rle::Counts dc = masks.dt->CountsOf(dr);
          const mask_iou::MaskRef dt_ref{dc, masks.dt->area[Index(dr)],
                                         &masks.dt->box[4 * Index(dr)]};
          // Ground truths form the inner loop because out only moves forward: the value of
          // detection d and ground truth j must land at d * g + j.
          for (size_t j = 0; j < g; ++j) {
            const mask_iou::MaskRef gt_ref{(*gt_counts)[j],
                                           masks.gt->area[Index(gr[j])],
                                           &masks.gt->box[4 * Index(gr[j])]};
            // An RLE may be of another size than its image, as the official
            // evaluation reads it: such masks match nothing of another size.
            *out++ = masks.dt->SameSize(dr, *masks.gt, gr[j])
                         ? mask_iou::Iou(dt_ref, gt_ref,
                                         gt_records[j].is_crowd)
                         : mask_iou::MismatchedIou(dt_ref.box, gt_ref.box);
          }
        }
      });
}

Blocks KeypointBlocks(const EvaluationPairs& pairs,
                      const KeypointInputs& keypoints, int64_t workers) {
  // Points into keypoints, which must stay alive and unchanged until the workers finish; they
  // share this view and only read it.
  const oks::KeypointSets sets{
      keypoints.variances.size(), keypoints.variances.data(),
      keypoints.dt.data(),        keypoints.gt.data(),
      keypoints.boxes.data(),     keypoints.areas.data(),
      keypoints.exponential};
  return ComputeBlocks<std::vector<double>>(
      pairs, workers,
      [&](size_t pair, double* out, std::vector<double>* scratch) {
        scratch->resize(sets.k);
        const size_t first = pairs.order_offsets[pair];
        // The orders stay relative to the pair, as FillBlock adds the first detection row itself.
        // It fills one ground truth's column at a time, yet the layout matches the mask blocks:
        // with 3 ground truths, detection 1 and ground truth 2 meet at value 5. Empty pairs need
        // no special case, since nothing is written for them.
        oks::FillBlock(sets, pairs.detections.offsets[pair],
                       pairs.orders.data() + first,
                       pairs.order_offsets[pair + 1] - first,
                       pairs.ground_truths.offsets[pair],
                       pairs.ground_truths.cell_size(pair), scratch->data(),
                       out);
      });
}

}  // namespace coco_eval::native
