// The COCO evaluation's drivers behind the module's three evaluation
// functions: they read the parameters object and the two stores with the
// interpreter lock held, run the kernels of kernels.h without it, and build
// the result dictionary.
#ifndef TRIVEX_EVAL_COCOEVAL_H_
#define TRIVEX_EVAL_COCOEVAL_H_

#include <array>
#include <vector>

#include "casters.h"
#include "kernels.h"

namespace coco_eval::COCOeval {

class LightweightDataset;

using ImageCategoryIous =
    std::vector<std::vector<std::vector<std::vector<double>>>>;

// Returns one record per (category, area range, image) cell, at position
// (c * A + a) * I + i.
std::vector<ImageEvaluation> EvaluateImages(
    const std::vector<std::array<double, 2>>& area_ranges, int max_detections,
    const std::vector<double>& iou_thresholds,
    const ImageCategoryIous& image_category_ious,
    const LightweightDataset& gt_dataset, const LightweightDataset& dt_dataset,
    const std::vector<double>& image_ids,
    const std::vector<double>& category_ids, bool use_cats);

pybind11::dict Accumulate(const pybind11::object& params,
                          const std::vector<ImageEvaluation>& evaluations);

pybind11::dict EvaluateAccumulate(const pybind11::object& params,
                                  const ImageCategoryIous& image_category_ious,
                                  const LightweightDataset& gt_dataset,
                                  const LightweightDataset& dt_dataset,
                                  const std::vector<double>& image_ids,
                                  const std::vector<double>& category_ids,
                                  bool use_cats);

// Converts every item of `list` to T with the binding library's casts.
template <typename T>
std::vector<T> list_to_vec(const pybind11::list& list);

extern template std::vector<int> list_to_vec<int>(const pybind11::list&);
extern template std::vector<double> list_to_vec<double>(const pybind11::list&);
extern template std::vector<std::array<double, 2>>
list_to_vec<std::array<double, 2>>(const pybind11::list&);

}  // namespace coco_eval::COCOeval

#endif  // TRIVEX_EVAL_COCOEVAL_H_
