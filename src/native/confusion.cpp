// The confusion matrix over the categories and background, one image per
// task. The "coco" convention matches each category as the evaluation does
// (greedy by score, each ground truth once, crowds any number of times, a
// detection on an ignored one left out), then lets every unmatched
// detection scored at least the threshold, by descending score (ties in
// file order), take the free ground truth of the image with its highest IoU
// at or above the IoU threshold (the first of equals). The "supervision"
// convention takes every (ground truth, detection) pair of the image above
// the IoU threshold, crowds left out, pairs of one category first, then by
// descending IoU, each side matched once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "columnar.h"
#include "image_blocks.h"
#include "native.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using COCOeval::BlockRows;
using COCOeval::EvaluationPairs;
using COCOeval::ImageEvaluation;
using COCOeval::InstanceAnnotation;

constexpr char kWhere[] = "confusion_columns";

size_t At(int64_t i) { return static_cast<size_t>(i); }

struct Inputs {
  const EvaluationPairs& pairs;
  const ImageDetections& detections;
  const ImageBlocks& blocks;
  const std::vector<int64_t>& dt_order;  // per grouped detection: file row
  double iou, score;
  std::array<double, 2> everything;
};

// A worker's own matrix, (C + 1) x (C + 1), and its buffers.
struct Worker {
  std::vector<int64_t> matrix;
  std::vector<uint64_t> order;
  COCOeval::MatchScratch match;
  ImageEvaluation record;
  std::vector<char> open;
  std::vector<size_t> left;  // image block rows of unmatched detections
  std::vector<std::pair<size_t, size_t>> candidates;
  std::vector<char> gt_used, dt_used;
};

int64_t CategoryOf(const EvaluationPairs& p, int64_t i, const std::vector<size_t>& offsets,
                   size_t record) {
  // The pair whose range holds `record`, among image i's.
  const auto first = offsets.begin() + static_cast<std::ptrdiff_t>(p.Pair(i, 0));
  const auto last = offsets.begin() + static_cast<std::ptrdiff_t>(p.Pair(i, p.C));
  return std::upper_bound(first, last + 1, record) - first - 1;
}

// The evaluation's matching of pair (i, c): counts its true positives scored
// at least the threshold, closes their ground truths and lists the rows of
// the unmatched detections scored so.
void MatchCategory(const Inputs& in, int64_t i, int64_t c, Worker* w, int64_t* m) {
  const EvaluationPairs& p = in.pairs;
  const size_t pair = p.Pair(i, c);
  p.LoadOrder(pair, &w->order);
  if (w->order.empty()) return;
  const auto [g0, g1] = ImageGroundTruths(p, i);
  const size_t width = g1 - g0;
  const size_t row0 = p.order_offsets[pair] - p.order_offsets[p.Pair(i, 0)];
  const size_t col0 = p.ground_truths.offsets[pair] - g0;
  const BlockRows rows{width > 0 ? in.blocks.Block(i) + row0 * width + col0 : nullptr, width};
  const InstanceAnnotation* gts = p.ground_truths.cell_begin(pair);
  const size_t G = p.ground_truths.cell_size(pair);
  COCOeval::ClearKeepingCapacity(&w->record);
  COCOeval::MatchCell(p.detections.cell_begin(pair), w->order, gts, G, rows, {in.iou},
                      in.everything, &w->match, &w->record);
  const size_t C = At(p.C);
  for (size_t d = 0; d < w->order.size(); ++d) {
    if (w->record.detection_ignores[d]) continue;
    if (w->record.detection_scores[d] < in.score) continue;
    const int64_t id = w->record.detection_matches[d];
    if (id == 0) {
      w->left.push_back(row0 + d);
      continue;
    }
    ++m[At(c) * (C + 1) + At(c)];
    for (size_t g = 0; g < G; ++g) {
      if (static_cast<int64_t>(gts[g].id) == id) w->open[col0 + g] = 0;
    }
  }
}

void CocoImage(const Inputs& in, int64_t i, Worker* w) {
  const EvaluationPairs& p = in.pairs;
  const auto [g0, g1] = ImageGroundTruths(p, i);
  const size_t width = g1 - g0, C = At(p.C);
  int64_t* m = w->matrix.data();
  w->open.resize(width);
  for (size_t g = 0; g < width; ++g) w->open[g] = !p.ground_truths.records[g0 + g].ignore;
  w->left.clear();
  for (int64_t c = 0; c < p.C; ++c) MatchCategory(in, i, c, w, m);
  const size_t* listed = in.detections.records.data() + in.detections.offsets[At(i)];
  const auto score = [&](size_t r) { return p.detections.records[listed[r]].score; };
  std::sort(w->left.begin(), w->left.end(), [&](size_t a, size_t b) {
    if (score(a) != score(b)) return score(a) > score(b);
    return in.dt_order[listed[a]] < in.dt_order[listed[b]];
  });
  const double threshold = std::min(in.iou, COCOeval::kIouCap);
  for (const size_t r : w->left) {
    const size_t c = At(CategoryOf(p, i, p.detections.offsets, listed[r]));
    double best = -1.0;
    size_t found = width;
    const double* row = in.blocks.Block(i) + r * width;
    for (size_t g = 0; g < width; ++g) {
      if (w->open[g] && row[g] > best) {
        best = row[g];
        found = g;
      }
    }
    if (found < width && best >= threshold) {
      w->open[found] = 0;
      ++m[At(CategoryOf(p, i, p.ground_truths.offsets, g0 + found)) * (C + 1) + c];
    } else {
      ++m[C * (C + 1) + c];
    }
  }
  for (size_t g = 0; g < width; ++g) {
    if (w->open[g]) ++m[At(CategoryOf(p, i, p.ground_truths.offsets, g0 + g)) * (C + 1) + C];
  }
}

void SupervisionImage(const Inputs& in, int64_t i, Worker* w) {
  const EvaluationPairs& p = in.pairs;
  const auto [g0, g1] = ImageGroundTruths(p, i);
  const size_t width = g1 - g0, C = At(p.C);
  const size_t first = in.detections.offsets[At(i)];
  const size_t D = in.detections.offsets[At(i) + 1] - first;
  int64_t* m = w->matrix.data();
  const double* block = in.blocks.Block(i);
  std::vector<int64_t> gt_class(width), dt_class(D);
  for (size_t g = 0; g < width; ++g) gt_class[g] = CategoryOf(p, i, p.ground_truths.offsets, g0 + g);
  for (size_t d = 0; d < D; ++d) {
    dt_class[d] = CategoryOf(p, i, p.detections.offsets, in.detections.records[first + d]);
  }
  w->candidates.clear();
  for (size_t g = 0; g < width; ++g) {
    if (p.ground_truths.records[g0 + g].is_crowd) continue;
    for (size_t d = 0; d < D; ++d) {
      if (block[d * width + g] > in.iou) w->candidates.emplace_back(g, d);
    }
  }
  const auto same = [&](const std::pair<size_t, size_t>& x) {
    return gt_class[x.first] == dt_class[x.second];
  };
  std::stable_sort(w->candidates.begin(), w->candidates.end(), [&](const auto& x, const auto& y) {
    if (same(x) != same(y)) return same(x);
    return block[x.second * width + x.first] > block[y.second * width + y.first];
  });
  w->gt_used.assign(width, 0);
  w->dt_used.assign(D, 0);
  for (const auto& [g, d] : w->candidates) {
    if (w->gt_used[g] || w->dt_used[d]) continue;
    w->gt_used[g] = w->dt_used[d] = 1;
    ++m[At(gt_class[g]) * (C + 1) + At(dt_class[d])];
  }
  for (size_t d = 0; d < D; ++d) {
    if (!w->dt_used[d]) ++m[C * (C + 1) + At(dt_class[d])];
  }
  for (size_t g = 0; g < width; ++g) {
    if (!w->gt_used[g] && !p.ground_truths.records[g0 + g].is_crowd) {
      ++m[At(gt_class[g]) * (C + 1) + C];
    }
  }
}

// Per image every detection scored at least `score`, by descending score
// (ties in grouped order: category, then row).
ImageDetections ScoredImageDetections(const EvaluationPairs& p, double score) {
  ImageDetections detections;
  detections.offsets.assign(At(p.I) + 1, 0);
  std::vector<uint64_t> order;
  for (int64_t i = 0; i < p.I; ++i) {
    const size_t first = p.detections.offsets[p.Pair(i, 0)];
    const size_t count = p.detections.offsets[p.Pair(i, p.C)] - first;
    COCOeval::RankDetections(p.detections.records.data() + first, count, &order);
    for (const uint64_t d : order) {
      if (p.detections.records[first + d].score >= score) {
        detections.records.push_back(first + d);
      }
    }
    detections.offsets[At(i) + 1] = detections.records.size();
  }
  return detections;
}

std::vector<int64_t> Confusion(const Inputs& in, bool supervision, int64_t workers) {
  const size_t C = At(in.pairs.C);
  const std::vector<Worker> done = COCOeval::RunTasksWithState<Worker>(
      in.pairs.I, workers,
      [&](int64_t i, Worker* w) {
        w->matrix.resize((C + 1) * (C + 1), 0);
        if (supervision) {
          SupervisionImage(in, i, w);
        } else {
          CocoImage(in, i, w);
        }
      },
      [](Worker*) {});
  // Counts add up in any order: the same matrix for any worker count.
  std::vector<int64_t> matrix((C + 1) * (C + 1), 0);
  for (const Worker& w : done) {
    for (size_t k = 0; k < w.matrix.size(); ++k) matrix[k] += w.matrix[k];
  }
  return matrix;
}

py::array_t<int64_t> ConfusionArray(const Columns& columns, const Parameters& parameters,
                                    const SimilarityArguments& arguments, int64_t workers,
                                    std::optional<bool>, double score_threshold,
                                    bool supervision, const Column<int64_t>& dt_order) {
  if (parameters.iou_thresholds.size() != 1 || parameters.max_detections.size() != 1) {
    throw std::invalid_argument(std::string(kWhere) +
                                ": needs one IoU threshold and one detection limit");
  }
  GroupedColumns grouped = GroupColumns(columns, parameters);
  const CrossSimilarity similarity =
      ReadCrossSimilarity(arguments, grouped.gt_rows, grouped.dt_rows, kWhere);
  if (dt_order.ndim() != 1 || static_cast<size_t>(dt_order.shape(0)) != grouped.dt_rows.size()) {
    throw std::invalid_argument(std::string(kWhere) +
                                ": dt_order must hold one value per detection");
  }
  std::vector<int64_t> order(grouped.dt_rows.size());
  for (size_t d = 0; d < order.size(); ++d) order[d] = dt_order.data()[grouped.dt_rows[d]];
  EvaluationPairs& pairs = grouped.pairs;
  const int64_t worker_limit = std::max<int64_t>(workers, 1);
  std::vector<int64_t> matrix;
  {
    // Workers read only the pairs, similarities and copies made above and
    // write their own matrices; no Python object is touched.
    py::gil_scoped_release release;
    ImageDetections detections;
    if (supervision) {
      detections = ScoredImageDetections(pairs, score_threshold);
    } else {
      COCOeval::RankPairs(parameters.max_detections.back(),
                          [](int64_t, int64_t, size_t, size_t) {}, worker_limit, &pairs);
      detections = RankedImageDetections(pairs);
    }
    const ImageBlocks blocks = ComputeImageBlocks(pairs, detections, similarity, worker_limit);
    const Inputs in{pairs,
                    detections,
                    blocks,
                    order,
                    parameters.iou_thresholds.front(),
                    score_threshold,
                    parameters.area_ranges.empty() ? std::array<double, 2>{0.0, 0.0}
                                                   : parameters.area_ranges.front()};
    matrix = Confusion(in, supervision, worker_limit);
  }
  const auto size = static_cast<py::ssize_t>(parameters.C + 1);
  py::array_t<int64_t> result({size, size});
  std::copy(matrix.begin(), matrix.end(), result.mutable_data());
  return result;
}

}  // namespace

void RegisterConfusion(py::module_& m) {
  DefineColumnsFunctionWith<double, bool, const Column<int64_t>&>(
      m, "confusion_columns", &ConfusionArray,
      "The confusion matrix ((C + 1) x (C + 1), background last; rows: ground "
      "truths, columns: detections) of an evaluation given as evaluate_columns "
      "takes it (boxes or masks), at its one IoU threshold, area range (the "
      "coco convention's matching) and detection limit, of the detections "
      "scored at least `score_threshold`; `supervision` chooses that "
      "convention; `dt_order` (per detection row: its file row) breaks ties "
      "in score.",
      py::arg("score_threshold"), py::arg("supervision"), py::arg("dt_order"));
}

}  // namespace coco_eval::native
