// The evaluation of columns as a unit that other binding units build on:
// its inputs, the one argument list every function over them takes, and the
// matching alone (ranked, compared and matched exactly as evaluate_columns
// does before it accumulates).
#ifndef TRIVEX_EVAL_NATIVE_COLUMNAR_H_
#define TRIVEX_EVAL_NATIVE_COLUMNAR_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "casters.h"
#include "kernels.h"
#include "mask_set.h"
#include "similarities.h"

namespace coco_eval::native {

// The columns of both sides, as evaluate_columns takes them.
struct Columns {
  const Column<int64_t>& gt_pair;
  const Column<double>& gt_area;
  const Column<bool>& gt_crowd;
  const Column<bool>& gt_ignore;
  const Column<int64_t>& dt_pair;
  const Column<double>& dt_score;
  const Column<double>& dt_area;
  const Column<bool>& dt_mark;
};

// The evaluation's parameters.
struct Parameters {
  int64_t I, C;
  std::vector<double> iou_thresholds, recall_thresholds;
  std::vector<int> max_detections;
  std::vector<std::array<double, 2>> area_ranges;
};

// The arrays of one similarity kind; the others stay empty.
struct SimilarityArguments {
  std::optional<Column<double>> gt_boxes, dt_boxes;
  std::optional<Column<double>> block_values;
  std::optional<Column<int64_t>> block_offsets, block_pairs;
  const MaskSet* gt_masks;
  const MaskSet* dt_masks;
  std::optional<Column<int64_t>> gt_mask_rows, dt_mask_rows;
  std::optional<Column<double>> gt_keypoints, dt_keypoints, keypoint_boxes,
      keypoint_areas, sigmas;
};

// The matching of an evaluation: its pairs (ranked), the input row of each
// grouped record of both sides, the per-(category, image) records of the
// first area range laid out c * I + i, whose ids are input rows + 1, and
// the (precision, recall, scores) tables of every area range.
struct ColumnarMatches {
  COCOeval::EvaluationPairs pairs;
  std::vector<int64_t> gt_rows, dt_rows;
  std::vector<COCOeval::ImageEvaluation> records;
  pybind11::tuple tables;
};

// Checks and reads the inputs with the interpreter lock held, then ranks,
// compares and matches without it.
ColumnarMatches MatchColumns(const Columns& columns,
                             const Parameters& parameters,
                             const SimilarityArguments& arguments,
                             int64_t workers);

// The columns checked and grouped by pair as evaluate_columns reads them
// (each record's id is its input row + 1; gt_rows and dt_rows hold the input
// row of each grouped record), with the interpreter lock held.
struct GroupedColumns {
  COCOeval::EvaluationPairs pairs;
  std::vector<int64_t> gt_rows, dt_rows;
};

GroupedColumns GroupColumns(const Columns& columns,
                            const Parameters& parameters);

// The accumulation settings of evaluate_columns (the official epsilon).
COCOeval::AccumulateSettings ColumnarSettings(const Parameters& parameters);

// The (precision, recall, scores) tables as NumPy arrays over their own
// storage.
pybind11::tuple ColumnarTables(const COCOeval::AccumulateSettings& settings,
                               COCOeval::Tables&& tables);

// Defines `name` in `m` with evaluate_columns' arguments, then the keyword
// arguments `extra_args` (one py::arg each, of the types Extra);
// body(columns, parameters, similarity, workers, fused, extra...) gives the
// result.
template <typename... Extra, typename Body, typename... ExtraArgs>
void DefineColumnsFunctionWith(pybind11::module_& m, const char* name,
                               Body body, const char* doc,
                               ExtraArgs... extra_args) {
  namespace py = pybind11;
  m.def(
      name,
      [body](int64_t num_images, int64_t num_categories,
             const Column<int64_t>& gt_pair, const Column<double>& gt_area,
             const Column<bool>& gt_crowd, const Column<bool>& gt_ignore,
             const Column<int64_t>& dt_pair, const Column<double>& dt_score,
             const Column<double>& dt_area, const Column<bool>& dt_mark,
             std::vector<double> iou_thresholds,
             std::vector<double> recall_thresholds,
             std::vector<int> max_detections,
             std::vector<std::array<double, 2>> area_ranges,
             std::optional<Column<double>> gt_boxes,
             std::optional<Column<double>> dt_boxes,
             std::optional<Column<double>> block_values,
             std::optional<Column<int64_t>> block_offsets,
             std::optional<Column<int64_t>> block_pairs,
             const MaskSet* gt_masks, const MaskSet* dt_masks,
             std::optional<Column<int64_t>> gt_mask_rows,
             std::optional<Column<int64_t>> dt_mask_rows,
             std::optional<Column<double>> gt_keypoints,
             std::optional<Column<double>> dt_keypoints,
             std::optional<Column<double>> keypoint_boxes,
             std::optional<Column<double>> keypoint_areas,
             std::optional<Column<double>> sigmas, int64_t workers,
             std::optional<bool> fused, Extra... extra) {
        const Columns columns{gt_pair, gt_area,  gt_crowd, gt_ignore,
                              dt_pair, dt_score, dt_area,  dt_mark};
        const Parameters parameters{num_images,
                                    num_categories,
                                    std::move(iou_thresholds),
                                    std::move(recall_thresholds),
                                    std::move(max_detections),
                                    std::move(area_ranges)};
        const SimilarityArguments similarity{
            std::move(gt_boxes),       std::move(dt_boxes),
            std::move(block_values),   std::move(block_offsets),
            std::move(block_pairs),    gt_masks,
            dt_masks,                  std::move(gt_mask_rows),
            std::move(dt_mask_rows),   std::move(gt_keypoints),
            std::move(dt_keypoints),   std::move(keypoint_boxes),
            std::move(keypoint_areas), std::move(sigmas)};
        return body(columns, parameters, similarity, workers, fused,
                    std::forward<Extra>(extra)...);
      },
      py::arg("num_images"), py::arg("num_categories"), py::arg("gt_pair"),
      py::arg("gt_area"), py::arg("gt_crowd"), py::arg("gt_ignore"),
      py::arg("dt_pair"), py::arg("dt_score"), py::arg("dt_area"),
      py::arg("dt_mark"), py::arg("iou_thresholds"),
      py::arg("recall_thresholds"), py::arg("max_detections"),
      py::arg("area_ranges"), py::kw_only(), py::arg("gt_boxes") = py::none(),
      py::arg("dt_boxes") = py::none(), py::arg("block_values") = py::none(),
      py::arg("block_offsets") = py::none(),
      py::arg("block_pairs") = py::none(), py::arg("gt_masks") = py::none(),
      py::arg("dt_masks") = py::none(), py::arg("gt_mask_rows") = py::none(),
      py::arg("dt_mask_rows") = py::none(),
      py::arg("gt_keypoints") = py::none(),
      py::arg("dt_keypoints") = py::none(),
      py::arg("keypoint_boxes") = py::none(),
      py::arg("keypoint_areas") = py::none(), py::arg("sigmas") = py::none(),
      py::arg("workers") = 1, py::arg("fused") = py::none(), extra_args...,
      doc);
}

// DefineColumnsFunction with no extra argument.
template <typename Body>
void DefineColumnsFunction(pybind11::module_& m, const char* name, Body body,
                           const char* doc) {
  DefineColumnsFunctionWith<>(m, name, body, doc);
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_COLUMNAR_H_
