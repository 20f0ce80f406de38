// The similarities of the columnar evaluation other than boxes, as blocks:
// given ones (read from NumPy), and mask IoU and OKS computed after the
// evaluation's own ranking. Block b is the row-major (ranked detections x
// ground truths) matrix of one (image, category) pair.
#ifndef TRIVEX_EVAL_NATIVE_SIMILARITIES_H_
#define TRIVEX_EVAL_NATIVE_SIMILARITIES_H_

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "kernels.h"
#include "mask_set.h"
#include "oks/oks.h"

namespace coco_eval::native {

template <typename T>
using Column = pybind11::array_t<T, pybind11::array::c_style |
                                        pybind11::array::forcecast>;

struct Blocks {
  std::vector<double> values;
  std::vector<int64_t> offsets;
  std::vector<int64_t> pair_block;  // per pair, its block or -1
};

// Precomputed blocks, copied: block b belongs to pair pairs[b].
Blocks ReadBlocks(const Column<double>& values, const Column<int64_t>& offsets,
                  const Column<int64_t>& pairs, int64_t pair_count);

// The data of `matrix`, which must have shape (rows, width); throws
// std::invalid_argument otherwise.
const double* RowMatrix(const Column<double>& matrix, size_t rows,
                        int64_t width, const char* name);

// Row rows[k] of the (N, width) `matrix` as row k, for every k; throws
// std::invalid_argument unless the matrix has rows.size() rows.
std::vector<double> GatherRows(const Column<double>& matrix,
                               const std::vector<int64_t>& rows, int64_t width,
                               const char* name);

// The masks of both sides, by row of the grouped records.
struct MaskInputs {
  const MaskSet* gt = nullptr;
  const MaskSet* dt = nullptr;
  std::vector<int64_t> gt_masks, dt_masks;
};

// gt_rows[r] (dt_rows[r]) is the mask of column row r; `gt_order` and
// `dt_order` are the column rows in grouped order.
MaskInputs ReadMasks(const MaskSet& gt, const Column<int64_t>& gt_rows,
                     const std::vector<int64_t>& gt_order, const MaskSet& dt,
                     const Column<int64_t>& dt_rows,
                     const std::vector<int64_t>& dt_order);

// The keypoints of both sides and the ground truths' boxes and areas, by
// row of the grouped records, checked.
struct KeypointInputs {
  std::vector<double> variances, gt, dt, boxes, areas;
  oks::Exponential exponential;
};

KeypointInputs ReadKeypoints(const Column<double>& gt_keypoints,
                             const std::vector<int64_t>& gt_order,
                             const Column<double>& dt_keypoints,
                             const std::vector<int64_t>& dt_order,
                             const Column<double>& boxes,
                             const Column<double>& areas,
                             const Column<double>& sigmas);

// The mask IoU blocks of every pair of ranked `pairs`; throws
// std::invalid_argument for the first pair (in pair order) that compares
// masks of two sizes. Runs without the interpreter lock.
Blocks MaskBlocks(const COCOeval::EvaluationPairs& pairs,
                  const MaskInputs& masks, int64_t workers);

// The OKS blocks of every pair of ranked `pairs`. Runs without the
// interpreter lock.
Blocks KeypointBlocks(const COCOeval::EvaluationPairs& pairs,
                      const KeypointInputs& keypoints, int64_t workers);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_SIMILARITIES_H_
