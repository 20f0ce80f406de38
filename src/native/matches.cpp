// The matches of an evaluation, detection by detection: what the operating
// points, the calibration and every per-detection analysis read, taken from
// the very matching that builds the tables (the same ranking, similarity and
// greedy matching), not from a second one.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "columnar.h"
#include "native.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using COCOeval::ImageEvaluation;

// Flattens the per-image records of MatchColumns into flat arrays with one column per ranked
// detection. A single running position n is shared by rows, matched and ignored, so column n
// describes the same detection in all three. The unnamed last argument is not read.
py::dict MatchArrays(const Columns& columns, const Parameters& parameters,
                     const SimilarityArguments& arguments, int64_t workers,
                     std::optional<bool>) {
  // The matches are reported under the first area range, so an empty list would leave nothing to
  // report.
  if (parameters.area_ranges.empty()) {
    throw std::invalid_argument(
        "match_columns: area_ranges must hold at least one area range");
  }
  const ColumnarMatches matches =
      MatchColumns(columns, parameters, arguments, workers);
  const auto& pairs = matches.pairs;
  const size_t T = parameters.iou_thresholds.size();
  const size_t N = pairs.orders.size();
  const int64_t I = parameters.I, C = parameters.C;
  py::array_t<int64_t> rows(static_cast<py::ssize_t>(N));
  py::array_t<int64_t> matched({static_cast<py::ssize_t>(T),
                                static_cast<py::ssize_t>(N)});
  py::array_t<bool> ignored({static_cast<py::ssize_t>(T),
                             static_cast<py::ssize_t>(N)});
  // The extra entry closes the last slice: the detections of category c and image i are columns
  // offsets[c * I + i] up to, but not including, offsets[c * I + i + 1]. A pair without detections
  // gives two equal offsets.
  py::array_t<int64_t> offsets(static_cast<py::ssize_t>(C * I + 1));
  py::array_t<int64_t> gt_counts({static_cast<py::ssize_t>(C),
                                  static_cast<py::ssize_t>(I)});
  int64_t* row = rows.mutable_data();
  int64_t* match = matched.mutable_data();
  bool* ignore = ignored.mutable_data();
  int64_t* offset = offsets.mutable_data();
  int64_t* counts = gt_counts.mutable_data();
  // Category-major, images in order, each image's detections ranked: the
  // order in which the accumulation concatenates them.
  size_t n = 0;
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t i = 0; i < I; ++i) {
      // Two numberings meet here: `pairs` is indexed by what Pair(i, c) returns, the records and
      // the output by c * I + i. Keep each index with its own arrays.
      const size_t pair = pairs.Pair(i, c);
      const ImageEvaluation& record =
          matches.records[static_cast<size_t>(c * I + i)];
      offset[c * I + i] = static_cast<int64_t>(n);
      int64_t valid = 0;
      // Ignored ground truths are left out of the count.
      for (const bool flag : record.ground_truth_ignores) valid += flag ? 0 : 1;
      counts[c * I + i] = valid;
      const size_t first = pairs.order_offsets[pair];
      const size_t D = pairs.order_offsets[pair + 1] - first;
      for (size_t d = 0; d < D; ++d, ++n) {
        // An order entry is a position within the pair's own detections, so the pair's start is
        // added before dt_rows turns it into an input row. With a start of 10 and an order entry
        // of 2, the row is dt_rows[12].
        row[n] = matches.dt_rows[pairs.detections.offsets[pair] +
                                 pairs.orders[first + d]];
        for (size_t t = 0; t < T; ++t) {
          // The record is a T x D block of this pair alone, while the output is T x N over all
          // pairs, hence the two strides. With D = 3, N = 10, t = 1, d = 2 and n = 7, entry 5 is
          // read and entry 17 written.
          const int64_t id = record.detection_matches[t * D + d];
          // Match ids are input rows plus one, with 0 for no match: id 5 becomes row 4 and id 0
          // becomes -1.
          match[t * N + n] = id > 0 ? id - 1 : -1;
          ignore[t * N + n] = record.detection_ignores[t * D + d];
        }
      }
    }
  }
  offset[C * I] = static_cast<int64_t>(n);
  py::dict result;
  result["rows"] = rows;
  result["matched"] = matched;
  result["ignored"] = ignored;
  result["offsets"] = offsets;
  result["gt_counts"] = gt_counts;
  result["tables"] = matches.tables;
  return result;
}

}  // namespace

void RegisterMatches(py::module_& m) {
  DefineColumnsFunction(
      m, "match_columns", &MatchArrays,
      "The matches and tables of an evaluation given as evaluate_columns "
      "takes it; the matches under its first area range and largest "
      "detection limit: a dict of `tables` (precision, recall, scores, as "
      "evaluate_columns returns them), `rows` (the "
      "input row of each ranked detection, by category, image and rank), "
      "`matched` (T x N: the input row of the ground truth it matched at "
      "each IoU threshold, -1 for none), `ignored` (T x N), `offsets` (where "
      "each (category, image) starts in these, C * I + 1) and `gt_counts` "
      "(C x I: the ground truths to find).");
}

}  // namespace coco_eval::native
