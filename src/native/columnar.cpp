// The front end's evaluation: NumPy columns of both sides in, the precision,
// recall and score tables out, with no Python object per annotation and no
// IoU list in between. It runs the core's kernels and schedules: records are
// grouped by (image, category) pair, ranked, matched and accumulated exactly
// as the core module's one-step call does, so the tables are bit-identical.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "box_iou.h"
#include "kernels.h"
#include "native.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using COCOeval::AccumulateSettings;
using COCOeval::BlockRows;
using COCOeval::EvaluationPairs;
using COCOeval::FlatInstanceGrid;
using COCOeval::ImageEvaluation;
using COCOeval::InstanceAnnotation;
using COCOeval::Tables;

template <typename T>
using Column = py::array_t<T, py::array::c_style | py::array::forcecast>;

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

void CheckLength(const py::array& column, int64_t expected, const char* name,
                 const char* side) {
  if (column.ndim() != 1 || column.shape(0) != expected) {
    throw std::invalid_argument(std::string(name) +
                                " must hold one value per " + side + " (" +
                                std::to_string(expected) + ").");
  }
}

// Groups rows by pair, keeping their order inside a pair: a stable counting
// sort. Returns the rows in grouped order and sets the grid's offsets.
std::vector<int64_t> GroupByPair(const Column<int64_t>& pair, int64_t pairs,
                                 const char* name, FlatInstanceGrid* grid) {
  const int64_t n = pair.shape(0);
  const int64_t* p = pair.data();
  std::vector<size_t> counts(static_cast<size_t>(pairs) + 1, 0);
  for (int64_t r = 0; r < n; ++r) {
    if (p[r] < 0 || p[r] >= pairs) {
      throw std::invalid_argument(std::string(name) + "[" + std::to_string(r) +
                                  "] is " + std::to_string(p[r]) +
                                  ", outside the " + std::to_string(pairs) +
                                  " pairs of the evaluation.");
    }
    ++counts[static_cast<size_t>(p[r]) + 1];
  }
  for (size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
  grid->offsets = counts;
  std::vector<int64_t> rows(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) rows[counts[static_cast<size_t>(p[r])]++] = r;
  return rows;
}

// The boxes of `rows`, in that order, four values each.
std::vector<double> GatherBoxes(const Column<double>& boxes,
                                const std::vector<int64_t>& rows,
                                const char* name) {
  if (boxes.ndim() != 2 || boxes.shape(1) != 4 ||
      boxes.shape(0) != static_cast<py::ssize_t>(rows.size())) {
    throw std::invalid_argument(std::string(name) + " must have shape (" +
                                std::to_string(rows.size()) + ", 4).");
  }
  const double* b = boxes.data();
  std::vector<double> gathered(rows.size() * 4);
  for (size_t k = 0; k < rows.size(); ++k) {
    std::copy(b + 4 * rows[k], b + 4 * rows[k] + 4,
              gathered.begin() + 4 * static_cast<std::ptrdiff_t>(k));
  }
  return gathered;
}

// Precomputed similarity blocks, copied: block b is the row-major (ranked
// detections x ground truths) matrix of pair pairs[b].
struct Blocks {
  std::vector<double> values;
  std::vector<int64_t> offsets;
  std::vector<int64_t> pair_block;  // per pair, its block or -1
};

Blocks ReadBlocks(const Column<double>& values, const Column<int64_t>& offsets,
                  const Column<int64_t>& pairs, int64_t pair_count) {
  if (values.ndim() != 1 || offsets.ndim() != 1 || pairs.ndim() != 1 ||
      offsets.shape(0) != pairs.shape(0) + 1) {
    throw std::invalid_argument(
        "block_offsets must hold one offset more than block_pairs has pairs.");
  }
  Blocks blocks;
  blocks.values.assign(values.data(), values.data() + values.shape(0));
  blocks.offsets.assign(offsets.data(), offsets.data() + offsets.shape(0));
  blocks.pair_block.assign(static_cast<size_t>(pair_count), -1);
  if (blocks.offsets.front() != 0 || blocks.offsets.back() != values.shape(0)) {
    throw std::invalid_argument(
        "block_offsets must run from 0 to the number of values.");
  }
  const int64_t* p = pairs.data();
  for (int64_t b = 0; b < pairs.shape(0); ++b) {
    const size_t bb = static_cast<size_t>(b);
    if (blocks.offsets[bb + 1] < blocks.offsets[bb]) {
      throw std::invalid_argument("block_offsets must not decrease.");
    }
    if (p[b] < 0 || p[b] >= pair_count || (b > 0 && p[b] <= p[b - 1])) {
      throw std::invalid_argument(
          "block_pairs must be increasing pair indices of the evaluation.");
    }
    blocks.pair_block[static_cast<size_t>(p[b])] = b;
  }
  return blocks;
}

py::tuple EvaluateColumns(
    int64_t num_images, int64_t num_categories, const Column<int64_t>& gt_pair,
    const Column<double>& gt_area, const Column<bool>& gt_crowd,
    const Column<bool>& gt_ignore, const Column<int64_t>& dt_pair,
    const Column<double>& dt_score, const Column<double>& dt_area,
    const Column<bool>& dt_mark, const std::vector<double>& iou_thresholds,
    const std::vector<double>& recall_thresholds,
    const std::vector<int>& max_detections,
    const std::vector<std::array<double, 2>>& area_ranges,
    const std::optional<Column<double>>& gt_boxes,
    const std::optional<Column<double>>& dt_boxes,
    const std::optional<Column<double>>& block_values,
    const std::optional<Column<int64_t>>& block_offsets,
    const std::optional<Column<int64_t>>& block_pairs, int64_t workers,
    std::optional<bool> fused) {
  if (num_images < 0 || num_categories < 0) {
    throw std::invalid_argument(
        "num_images and num_categories must not be negative.");
  }
  if (max_detections.empty()) {
    throw std::invalid_argument(
        "max_detections must hold at least one detection limit.");
  }
  const bool boxes = gt_boxes.has_value() && dt_boxes.has_value();
  const bool blocks_given = block_values && block_offsets && block_pairs;
  if (boxes == blocks_given) {
    throw std::invalid_argument(
        "Give either gt_boxes and dt_boxes, or block_values, block_offsets and "
        "block_pairs.");
  }
  const int64_t I = num_images;
  const int64_t C = num_categories;
  const int64_t A = static_cast<int64_t>(area_ranges.size());
  if (I * C > kMaxCount || I * C * A > kMaxCount) {
    throw std::length_error("The evaluation has too many cells.");
  }
  const int64_t G = gt_pair.ndim() == 1 ? gt_pair.shape(0) : -1;
  const int64_t D = dt_pair.ndim() == 1 ? dt_pair.shape(0) : -1;
  CheckLength(gt_pair, G, "gt_pair", "ground truth");
  CheckLength(gt_area, G, "gt_area", "ground truth");
  CheckLength(gt_crowd, G, "gt_crowd", "ground truth");
  CheckLength(gt_ignore, G, "gt_ignore", "ground truth");
  CheckLength(dt_pair, D, "dt_pair", "detection");
  CheckLength(dt_score, D, "dt_score", "detection");
  CheckLength(dt_area, D, "dt_area", "detection");
  CheckLength(dt_mark, D, "dt_mark", "detection");

  // Ids are only identities here: row numbers from 1, since 0 means no match.
  EvaluationPairs pairs;
  pairs.I = I;
  pairs.C = C;
  const std::vector<int64_t> gt_rows =
      GroupByPair(gt_pair, I * C, "gt_pair", &pairs.ground_truths);
  pairs.ground_truths.records.reserve(gt_rows.size());
  for (int64_t r : gt_rows) {
    pairs.ground_truths.records.emplace_back(
        static_cast<uint64_t>(r) + 1, 0.0, gt_area.data()[r],
        gt_crowd.data()[r], gt_ignore.data()[r], false);
  }
  const std::vector<int64_t> dt_rows =
      GroupByPair(dt_pair, I * C, "dt_pair", &pairs.detections);
  pairs.detections.records.reserve(dt_rows.size());
  for (int64_t r : dt_rows) {
    pairs.detections.records.emplace_back(static_cast<uint64_t>(r) + 1,
                                          dt_score.data()[r], dt_area.data()[r],
                                          false, false, dt_mark.data()[r]);
  }
  std::vector<double> gt_box_values;
  std::vector<double> dt_box_values;
  Blocks blocks;
  if (boxes) {
    gt_box_values = GatherBoxes(*gt_boxes, gt_rows, "gt_boxes");
    dt_box_values = GatherBoxes(*dt_boxes, dt_rows, "dt_boxes");
  } else {
    blocks = ReadBlocks(*block_values, *block_offsets, *block_pairs, I * C);
  }

  AccumulateSettings settings;
  settings.recall_thresholds = recall_thresholds;
  settings.max_detections = max_detections;
  settings.T = static_cast<int>(iou_thresholds.size());
  settings.R = static_cast<int>(recall_thresholds.size());
  settings.K = static_cast<int>(C);
  settings.A = static_cast<int>(A);
  settings.M = static_cast<int>(max_detections.size());
  settings.I = static_cast<int>(I);
  Tables tables = COCOeval::AllocateTables(settings);
  const int64_t worker_limit = std::max<int64_t>(workers, 1);
  const bool use_fused = fused.value_or(C * A >= 2 * worker_limit);

  {
    // Workers read only the grids, boxes and blocks copied above and write
    // their own cells of the tables; no Python object is touched.
    py::gil_scoped_release release;
    const auto check_block = [&](int64_t i, int64_t c, size_t ranked,
                                 size_t g) {
      const size_t pair = pairs.Pair(i, c);
      const int64_t b = blocks.pair_block[pair];
      const size_t expected = ranked * g;
      if (expected == 0 && b == -1) return;
      if (b == -1 || static_cast<size_t>(
                         blocks.offsets[static_cast<size_t>(b) + 1] -
                         blocks.offsets[static_cast<size_t>(b)]) != expected) {
        throw std::invalid_argument("The similarity block of pair " +
                                    std::to_string(pair) + " must hold " +
                                    std::to_string(ranked) + " x " +
                                    std::to_string(g) + " values.");
      }
    };
    if (boxes) {
      COCOeval::RankPairs(
          max_detections.back(), [](int64_t, int64_t, size_t, size_t) {},
          worker_limit, &pairs);
    } else {
      COCOeval::RankPairs(max_detections.back(), check_block, worker_limit,
                          &pairs);
    }
    const auto rows_of = [&](int64_t i, int64_t c,
                             std::vector<double>* buffer) {
      const size_t pair = pairs.Pair(i, c);
      const size_t g = pairs.ground_truths.cell_size(pair);
      if (!boxes) {
        const int64_t b = blocks.pair_block[pair];
        return BlockRows{b < 0 ? nullptr
                               : blocks.values.data() +
                                     blocks.offsets[static_cast<size_t>(b)],
                         g};
      }
      // The IoUs of the ranked detections, computed where they are used.
      const size_t first = pairs.order_offsets[pair];
      const size_t ranked = pairs.order_offsets[pair + 1] - first;
      buffer->resize(ranked * g);
      const double* gt =
          gt_box_values.data() + 4 * pairs.ground_truths.offsets[pair];
      const InstanceAnnotation* gt_records =
          pairs.ground_truths.cell_begin(pair);
      const double* dt =
          dt_box_values.data() + 4 * pairs.detections.offsets[pair];
      double* out = buffer->data();
      for (size_t d = 0; d < ranked; ++d) {
        const double* box = dt + 4 * pairs.orders[first + d];
        for (size_t j = 0; j < g; ++j) {
          *out++ = BoxIou(box, gt + 4 * j, gt_records[j].is_crowd);
        }
      }
      return BlockRows{buffer->data(), g};
    };
    if (use_fused) {
      COCOeval::MatchAndAccumulateCells<COCOeval::NoState>(
          pairs, area_ranges, iou_thresholds, rows_of, settings,
          [](const ImageEvaluation&, COCOeval::NoState*) {}, worker_limit,
          &tables);
    } else {
      const std::vector<ImageEvaluation> records = COCOeval::MatchPairs(
          pairs, area_ranges, iou_thresholds, rows_of, worker_limit);
      COCOeval::AccumulateRecords(settings, records, worker_limit, &tables);
    }
  }

  const std::vector<py::ssize_t> table_shape = {
      settings.T, settings.R, settings.K, settings.A, settings.M};
  const std::vector<py::ssize_t> recall_shape = {settings.T, settings.K,
                                                 settings.A, settings.M};
  return py::make_tuple(
      py::array_t<double>(table_shape, tables.precision.data()),
      py::array_t<double>(recall_shape, tables.recall.data()),
      py::array_t<double>(table_shape, tables.scores.data()));
}

}  // namespace

void RegisterColumnar(py::module_& m) {
  m.def("evaluate_columns", &EvaluateColumns, py::arg("num_images"),
        py::arg("num_categories"), py::arg("gt_pair"), py::arg("gt_area"),
        py::arg("gt_crowd"), py::arg("gt_ignore"), py::arg("dt_pair"),
        py::arg("dt_score"), py::arg("dt_area"), py::arg("dt_mark"),
        py::arg("iou_thresholds"), py::arg("recall_thresholds"),
        py::arg("max_detections"), py::arg("area_ranges"), py::kw_only(),
        py::arg("gt_boxes") = py::none(), py::arg("dt_boxes") = py::none(),
        py::arg("block_values") = py::none(),
        py::arg("block_offsets") = py::none(),
        py::arg("block_pairs") = py::none(), py::arg("workers") = 1,
        py::arg("fused") = py::none(),
        "The precision, recall and score tables of an evaluation given as "
        "columns: "
        "returns (precision, recall, scores).");
}

}  // namespace coco_eval::native
