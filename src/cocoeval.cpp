#include "cocoeval.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "dataset.h"

namespace py = pybind11;

namespace coco_eval {
namespace COCOeval {
namespace {

// 1 - 1e-10: a threshold of 1.0 must still accept a perfect overlap.
constexpr double kIouCap = 0.9999999999;
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// Runs task(0) .. task(task_count - 1) with the interpreter lock released and
// rethrows, with the lock held again, the error of the first worker (in start
// order) that failed. The caller guarantees that tasks touch no Python object
// and write disjoint outputs.
template <typename Task>
void RunTasks(int64_t task_count, const Task& task) {
  if (task_count <= 0) return;
  const int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const int64_t worker_count = std::min(task_count, hardware);
  std::exception_ptr error;
  {
    // Workers read only data prepared above and write their own cells.
    py::gil_scoped_release release;
    if (worker_count == 1) {
      try {
        for (int64_t k = 0; k < task_count; ++k) task(k);
      } catch (...) {
        error = std::current_exception();
      }
    } else {
      std::atomic<int64_t> next_task{0};
      auto worker = [&]() {
        for (int64_t k = next_task.fetch_add(1); k < task_count;
             k = next_task.fetch_add(1)) {
          task(k);
        }
      };
      std::vector<std::future<void>> workers;
      workers.reserve(static_cast<size_t>(worker_count));
      std::exception_ptr start_error;
      try {
        for (int64_t w = 0; w < worker_count; ++w) {
          workers.push_back(std::async(std::launch::async, worker));
        }
      } catch (...) {
        start_error = std::current_exception();
      }
      for (auto& future : workers) {
        try {
          future.get();
        } catch (...) {
          if (!error) error = std::current_exception();
        }
      }
      if (start_error) error = start_error;
    }
  }
  if (error) std::rethrow_exception(error);
}

// Formats an id the way the error messages show it: %g, six digits.
std::string FormatId(double id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

std::string CategoryPart(bool use_cats, double category_id) {
  return use_cats ? " and category id " + FormatId(category_id)
                  : std::string(" with merged categories");
}

// The list view of an attribute of the parameters object: lists as they are,
// any other iterable through list().
py::list AttributeAsList(const py::object& params, const char* name) {
  py::object value = params.attr(name);
  if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::list>(value);
  return py::list(value);
}

// Dimensions are 32-bit; a longer attribute (a range, or any object whose
// __len__ says so) must not wrap around to a small or negative count. It
// would describe a table larger than any we can build.
int AttributeLength(const py::object& params, const char* name) {
  const size_t length = py::len(params.attr(name));
  if (length > static_cast<size_t>(kMaxCount)) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  return static_cast<int>(length);
}

// Multiplies table dimensions; our flat indices are 32-bit, so a larger
// table cannot be addressed and is refused like an impossible vector.
int64_t CheckedCellCount(std::initializer_list<int64_t> dimensions) {
  int64_t count = 1;
  for (int64_t dimension : dimensions) {
    count *= dimension;
    if (count > kMaxCount) {
      throw std::length_error("cannot create std::vector larger than max_size()");
    }
  }
  return count;
}

std::string MatchedKey(uint64_t detection_id, uint64_t ground_truth_id) {
  return std::to_string(detection_id) + "_" + std::to_string(ground_truth_id);
}

struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& key) const {
    return static_cast<size_t>(key.first * 0x9e3779b97f4a7c15ULL ^ key.second);
  }
};

py::dict BuildAccumulateResult(const py::object& params, int T, int R, int K,
                               int A, int M,
                               const std::vector<double>& precision_out,
                               const std::vector<double>& scores_out,
                               const std::vector<double>& recall_out,
                               const std::vector<ImageEvaluation>& evaluations) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  // localtime_r: other threads of the caller's process may convert too.
  localtime_r(&now, &local_time);
  char date[200];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local_time);

  // The first IoU of a pair is kept unless a later one is strictly greater,
  // so a NaN neither replaces nor is replaced.
  std::unordered_map<std::pair<uint64_t, uint64_t>, double, PairHash> matched;
  for (const auto& evaluation : evaluations) {
    for (const auto& pair : evaluation.matched_pairs) {
      auto inserted = matched.emplace(
          std::make_pair(pair.detection_id, pair.ground_truth_id), pair.iou);
      if (!inserted.second && pair.iou > inserted.first->second) {
        inserted.first->second = pair.iou;
      }
    }
  }

  const std::vector<py::ssize_t> table_shape = {T, R, K, A, M};
  const std::vector<py::ssize_t> recall_shape = {T, K, A, M};
  py::array_t<double> precision(table_shape, precision_out.data());
  py::array_t<double> scores(table_shape, scores_out.data());
  py::array_t<double> recall(recall_shape, recall_out.data());

  py::dict matched_dict;
  for (const auto& entry : matched) {
    matched_dict[py::str(MatchedKey(entry.first.first, entry.first.second))] =
        py::float_(entry.second);
  }
  py::list counts;
  for (int dimension : {T, R, K, A, M}) counts.append(dimension);

  py::dict result;
  result["params"] = params;
  result["counts"] = counts;
  result["date"] = py::str(date);
  result["matched"] = matched_dict;
  result["precision"] = precision;
  result["scores"] = scores;
  result["recall"] = recall;
  result["evaluations_size"] = evaluations.size();
  return result;
}

}  // namespace

double ValidateDetectionScore(double score) {
  if (std::isnan(score)) {
    throw std::invalid_argument("Detection scores must not be NaN.");
  }
  return score;
}

void SortInstancesByDetectionScore(
    const std::vector<InstanceAnnotation>& detections,
    std::vector<uint64_t>* detection_sorted_indices) {
  for (const auto& detection : detections) {
    ValidateDetectionScore(detection.score);
  }
  detection_sorted_indices->resize(detections.size());
  std::iota(detection_sorted_indices->begin(), detection_sorted_indices->end(),
            uint64_t{0});
  // Stable: equal scores keep their input order, as the reference does.
  std::stable_sort(detection_sorted_indices->begin(),
                   detection_sorted_indices->end(),
                   [&detections](uint64_t i, uint64_t j) {
                     return detections[i].score > detections[j].score;
                   });
}

void SortInstancesByIgnore(const std::array<double, 2>& area_range,
                           const std::vector<InstanceAnnotation>& ground_truths,
                           std::vector<uint64_t>* ground_truth_sorted_indices,
                           std::vector<bool>* ignores) {
  const size_t n = ground_truths.size();
  ignores->clear();
  ignores->reserve(n);
  size_t kept = 0;
  for (const auto& ground_truth : ground_truths) {
    // Both bounds are inclusive; a NaN area fails both tests and is kept.
    const bool ignored = ground_truth.ignore ||
                         ground_truth.area < area_range[0] ||
                         ground_truth.area > area_range[1];
    ignores->push_back(ignored);
    if (!ignored) ++kept;
  }
  ground_truth_sorted_indices->resize(n);
  size_t next_kept = 0;
  size_t next_ignored = kept;
  for (size_t j = 0; j < n; ++j) {
    (*ground_truth_sorted_indices)[(*ignores)[j] ? next_ignored++ : next_kept++] = j;
  }
}

void MatchDetectionsToGroundTruth(
    const std::vector<InstanceAnnotation>& detections,
    const std::vector<uint64_t>& detection_sorted_indices,
    const std::vector<InstanceAnnotation>& ground_truths,
    const std::vector<uint64_t>& ground_truth_sorted_indices,
    const std::vector<bool>& ignores,
    const std::vector<std::vector<double>>& ious,
    const std::vector<double>& iou_thresholds,
    const std::array<double, 2>& area_range, ImageEvaluation* results) {
  const int T = static_cast<int>(iou_thresholds.size());
  const int D = static_cast<int>(detection_sorted_indices.size());
  const int G = static_cast<int>(ground_truth_sorted_indices.size());

  results->ground_truth_matches.resize(static_cast<size_t>(T) * G, 0);
  results->detection_matches.resize(static_cast<size_t>(T) * D, 0);
  results->detection_ignores.resize(static_cast<size_t>(T) * D, false);
  results->ground_truth_ignores.resize(G);

  // Plain byte copies of the per-ground-truth flags keep the inner loop off
  // the packed bit vectors.
  std::vector<char> gt_ignored(G);
  std::vector<char> gt_crowd(G);
  for (int g = 0; g < G; ++g) {
    const uint64_t position = ground_truth_sorted_indices[g];
    const bool ignored = ignores[position];
    results->ground_truth_ignores[g] = ignored;
    gt_ignored[g] = ignored;
    gt_crowd[g] = ground_truths[position].is_crowd;
  }

  auto& gt_matches = results->ground_truth_matches;
  auto& dt_matches = results->detection_matches;
  auto& dt_ignores = results->detection_ignores;
  for (int t = 0; t < T; ++t) {
    const double threshold = std::min(iou_thresholds[t], kIouCap);
    int64_t* gt_row = gt_matches.data() + static_cast<size_t>(t) * G;
    for (int d = 0; d < D; ++d) {
      const InstanceAnnotation& detection =
          detections[detection_sorted_indices[d]];
      const size_t k = static_cast<size_t>(t) * D + d;
      double best = threshold;
      int m = -1;
      if (G > 0) {
        const std::vector<double>& row = ious[d];
        for (int g = 0; g < G; ++g) {
          // A crowd stays available however often it has been matched.
          if (gt_row[g] > 0 && !gt_crowd[g]) continue;
          // Ignored ground truths come last: once a real one is held, no
          // ignored one may replace it.
          if (m != -1 && !gt_ignored[m] && gt_ignored[g]) break;
          // Non-strict: among equal IoUs the later ground truth wins.
          const double iou = row[ground_truth_sorted_indices[g]];
          if (iou >= best) {
            best = iou;
            m = g;
          }
        }
      }
      if (m != -1) {
        const InstanceAnnotation& ground_truth =
            ground_truths[ground_truth_sorted_indices[m]];
        dt_ignores[k] = gt_ignored[m] != 0;
        dt_matches[k] = static_cast<int64_t>(ground_truth.id);
        gt_row[m] = static_cast<int64_t>(detection.id);
        results->matched_pairs.push_back({detection.id, ground_truth.id, best});
      }
      if (!dt_ignores[k] && dt_matches[k] == 0) {
        dt_ignores[k] = detection.area < area_range[0] ||
                        detection.area > area_range[1] || detection.lvis_mark;
      }
    }
  }

  results->detection_scores.resize(D);
  for (int d = 0; d < D; ++d) {
    results->detection_scores[d] = detections[detection_sorted_indices[d]].score;
  }
}

std::vector<ImageEvaluation> EvaluateImages(
    const std::vector<std::array<double, 2>>& area_ranges, int max_detections,
    const std::vector<double>& iou_thresholds,
    const ImageCategoryIous& image_category_ious,
    const LightweightDataset& gt_dataset, const LightweightDataset& dt_dataset,
    const std::vector<double>& image_ids,
    const std::vector<double>& category_ids, bool use_cats) {
  const int64_t I = static_cast<int64_t>(image_ids.size());
  const int64_t C = use_cats ? static_cast<int64_t>(category_ids.size()) : 1;
  const int64_t A = static_cast<int64_t>(area_ranges.size());

  if (static_cast<int64_t>(image_category_ious.size()) != I) {
    throw std::runtime_error(
        "image_category_ious must contain one entry per image; expected " +
        std::to_string(I) + ", got " +
        std::to_string(image_category_ious.size()) + ".");
  }
  const auto gt_grid = gt_dataset.get_cpp_instances(image_ids, category_ids, use_cats);
  const auto dt_grid = dt_dataset.get_cpp_instances(image_ids, category_ids, use_cats);
  for (int64_t i = 0; i < I; ++i) {
    if (static_cast<int64_t>(image_category_ious[i].size()) != C) {
      throw std::runtime_error(
          "image_category_ious[" + std::to_string(i) + "] for image id " +
          FormatId(image_ids[i]) +
          " must contain one entry per evaluated category; expected " +
          std::to_string(C) + ", got " +
          std::to_string(image_category_ious[i].size()) + ".");
    }
  }
  for (double image_id : image_ids) {
    for (double category_id : category_ids) {
      gt_dataset.clear_cache_entry(image_id, category_id);
      dt_dataset.clear_cache_entry(image_id, category_id);
    }
  }

  // Result positions are 32-bit in the accumulation; refuse what they cannot
  // address instead of wrapping around.
  if (C * A * I > kMaxCount) {
    throw std::length_error(
        "The evaluation has too many cells: categories x area ranges x images "
        "is " + std::to_string(C * A * I) + ", above the limit of " +
        std::to_string(kMaxCount) + ".");
  }
  std::vector<ImageEvaluation> results(static_cast<size_t>(C * A * I));

  RunTasks(I * C, [&](int64_t task) {
    const int64_t i = task / C;
    const int64_t c = task % C;
    const auto& detections = dt_grid[i][c];
    const auto& ground_truths = gt_grid[i][c];
    std::vector<uint64_t> detection_order;
    SortInstancesByDetectionScore(detections, &detection_order);
    if (max_detections < static_cast<int>(detection_order.size())) {
      if (max_detections < 0) {
        throw std::length_error("max_detections must not be negative; got " +
                                std::to_string(max_detections) + ".");
      }
      detection_order.resize(static_cast<size_t>(max_detections));
    }
    const size_t D = detection_order.size();
    const size_t G = ground_truths.size();
    const auto& ious = image_category_ious[i][c];
    const size_t expected_rows = G > 0 ? D : 0;
    if (ious.size() != expected_rows) {
      throw std::runtime_error(
          "image_category_ious[" + std::to_string(i) + "][" + std::to_string(c) +
          "] for image id " + FormatId(image_ids[i]) +
          CategoryPart(use_cats, use_cats ? category_ids[c] : 0.0) +
          " has an invalid detection dimension; expected " +
          std::to_string(expected_rows) + ", got " + std::to_string(ious.size()) +
          ".");
    }
    for (size_t r = 0; r < ious.size(); ++r) {
      if (ious[r].size() != G) {
        throw std::runtime_error(
            "image_category_ious[" + std::to_string(i) + "][" +
            std::to_string(c) + "][" + std::to_string(r) + "] for image id " +
            FormatId(image_ids[i]) +
            CategoryPart(use_cats, use_cats ? category_ids[c] : 0.0) +
            " has an invalid ground-truth dimension; expected " +
            std::to_string(G) + ", got " + std::to_string(ious[r].size()) + ".");
      }
    }
    std::vector<uint64_t> ground_truth_order;
    std::vector<bool> ignores;
    for (int64_t a = 0; a < A; ++a) {
      SortInstancesByIgnore(area_ranges[a], ground_truths, &ground_truth_order,
                            &ignores);
      MatchDetectionsToGroundTruth(detections, detection_order, ground_truths,
                                   ground_truth_order, ignores, ious,
                                   iou_thresholds, area_ranges[a],
                                   &results[(c * A + a) * I + i]);
    }
  });
  return results;
}

int BuildSortedDetectionList(const std::vector<ImageEvaluation>& evaluations,
                             long offset, long count, int max_detections,
                             std::vector<unsigned long>* detection_evaluation_indices,
                             std::vector<double>* collected_scores,
                             std::vector<unsigned long>* detection_order,
                             std::vector<unsigned long>* detection_ranks) {
  const long available = static_cast<long>(evaluations.size());
  if (offset < 0 || count < 0 || max_detections < 0 || offset > available ||
      count > available - offset) {
    throw std::runtime_error("Evaluation slice is outside the available evaluations.");
  }
  // Reserve what the slice really holds: a huge maxDets must not allocate
  // count x maxDets entries.
  size_t total = 0;
  for (long k = 0; k < count; ++k) {
    total += std::min(evaluations[offset + k].detection_scores.size(),
                      static_cast<size_t>(max_detections));
  }
  detection_evaluation_indices->clear();
  collected_scores->clear();
  detection_ranks->clear();
  detection_evaluation_indices->reserve(total);
  collected_scores->reserve(total);
  detection_ranks->reserve(total);

  int valid_ground_truth_count = 0;
  for (long k = 0; k < count; ++k) {
    const ImageEvaluation& evaluation = evaluations[offset + k];
    const int n = static_cast<int>(evaluation.detection_scores.size());
    const int taken = std::min(n, max_detections);
    for (int d = 0; d < taken; ++d) {
      detection_evaluation_indices->push_back(static_cast<unsigned long>(offset + k));
      detection_ranks->push_back(static_cast<unsigned long>(d));
      collected_scores->push_back(evaluation.detection_scores[d]);
    }
    for (bool ignored : evaluation.ground_truth_ignores) {
      if (!ignored) ++valid_ground_truth_count;
    }
  }

  detection_order->resize(collected_scores->size());
  std::iota(detection_order->begin(), detection_order->end(), 0UL);
  for (double score : *collected_scores) ValidateDetectionScore(score);
  const std::vector<double>& scores = *collected_scores;
  std::stable_sort(detection_order->begin(), detection_order->end(),
                   [&scores](unsigned long i, unsigned long j) {
                     return scores[i] > scores[j];
                   });
  return valid_ground_truth_count;
}

void ComputePrecisionRecallCurve(
    long precision_offset, long precision_stride, long recall_index,
    const std::vector<double>& recall_thresholds, int iou_index, int iou_count,
    int valid_ground_truth_count,
    const std::vector<ImageEvaluation>& evaluations,
    const std::vector<unsigned long>& detection_evaluation_indices,
    const std::vector<double>& collected_scores,
    const std::vector<unsigned long>& detection_order,
    const std::vector<unsigned long>& detection_ranks,
    std::vector<double>* curve_precisions, std::vector<double>* curve_recalls,
    std::vector<double>* precision_out, std::vector<double>* scores_out,
    std::vector<double>* recall_out) {
  if (recall_index < 0 ||
      static_cast<unsigned long>(recall_index) >= recall_out->size()) {
    throw std::runtime_error("Recall output index is outside the output buffer.");
  }
  curve_precisions->clear();
  curve_recalls->clear();
  curve_precisions->reserve(detection_order.size());
  curve_recalls->reserve(detection_order.size());
  if (evaluations.empty() && !detection_order.empty()) {
    throw std::runtime_error("Detection indices require at least one evaluation.");
  }

  int64_t tp = 0;
  int64_t fp = 0;
  for (unsigned long j : detection_order) {
    if (j >= detection_evaluation_indices.size() || j >= detection_ranks.size() ||
        j >= collected_scores.size()) {
      throw std::runtime_error(
          "Detection index is outside the accumulated evaluation inputs.");
    }
    const unsigned long e = detection_evaluation_indices[j];
    if (e >= evaluations.size()) {
      throw std::runtime_error("Evaluation index is outside the available evaluations.");
    }
    const ImageEvaluation& evaluation = evaluations[e];
    const size_t n = evaluation.detection_matches.size();
    // A threshold count of 0 cannot describe any detection buffer.
    if (iou_count <= 0 || n % static_cast<size_t>(iou_count) != 0 ||
        n != evaluation.detection_ignores.size()) {
      throw std::runtime_error("Detection result buffers must be rectangular and aligned.");
    }
    const size_t D = n / static_cast<size_t>(iou_count);
    const unsigned long d = detection_ranks[j];
    if (D != evaluation.detection_scores.size() || d >= D) {
      throw std::runtime_error("Detection result buffers must be rectangular and aligned.");
    }
    const size_t k = static_cast<size_t>(iou_index) * D + d;
    if (iou_index < 0 || k >= n) {
      throw std::runtime_error("Detection result index is outside its evaluation buffers.");
    }
    const int64_t match = evaluation.detection_matches[k];
    const bool ignored = evaluation.detection_ignores[k];
    if (!ignored) {
      if (match > 0) {
        ++tp;
      } else if (match == 0) {
        ++fp;
      }
    }
    const double tp_count = static_cast<double>(tp);
    curve_recalls->push_back(tp_count / valid_ground_truth_count);
    curve_precisions->push_back(tp + fp > 0 ? tp_count / static_cast<double>(tp + fp)
                                            : 0.0);
  }

  (*recall_out)[recall_index] = curve_recalls->empty() ? 0.0 : curve_recalls->back();

  auto& precisions = *curve_precisions;
  for (size_t i = precisions.size(); i-- > 1;) {
    if (precisions[i] > precisions[i - 1]) precisions[i - 1] = precisions[i];
  }

  const size_t detection_count = detection_order.size();
  long position = precision_offset;
  for (size_t r = 0; r < recall_thresholds.size(); ++r, position += precision_stride) {
    const size_t pos = static_cast<size_t>(
        std::lower_bound(curve_recalls->begin(), curve_recalls->end(),
                         recall_thresholds[r]) -
        curve_recalls->begin());
    if (position < 0 || static_cast<unsigned long>(position) >= precision_out->size() ||
        static_cast<unsigned long>(position) >= scores_out->size()) {
      throw std::runtime_error(
          "Precision or score output index is outside its output buffer.");
    }
    if (pos < detection_count) {
      (*precision_out)[position] = precisions[pos];
      (*scores_out)[position] = collected_scores[detection_order[pos]];
    } else {
      (*precision_out)[position] = 0.0;
      (*scores_out)[position] = 0.0;
    }
  }
}

py::dict Accumulate(const py::object& params,
                    const std::vector<ImageEvaluation>& evaluations) {
  const std::vector<double> recall_thresholds =
      list_to_vec<double>(AttributeAsList(params, "recThrs"));
  const std::vector<int> max_detections =
      list_to_vec<int>(AttributeAsList(params, "maxDets"));
  const int T = AttributeLength(params, "iouThrs");
  const int R = AttributeLength(params, "recThrs");
  const int use_cats = params.attr("useCats").cast<int>();
  const int K = use_cats == 1 ? AttributeLength(params, "catIds") : 1;
  const int A = AttributeLength(params, "areaRng");
  const int M = AttributeLength(params, "maxDets");
  const int I = AttributeLength(params, "imgIds");

  const int64_t table_size = CheckedCellCount({T, R, K, A, M});
  const int64_t recall_size = CheckedCellCount({T, K, A, M});
  std::vector<double> precision_out(static_cast<size_t>(table_size), -1.0);
  std::vector<double> scores_out(static_cast<size_t>(table_size), -1.0);
  std::vector<double> recall_out(static_cast<size_t>(recall_size), -1.0);

  if (!max_detections.empty()) {
    const int largest =
        *std::max_element(max_detections.begin(), max_detections.end());
    RunTasks(static_cast<int64_t>(K) * A, [&](int64_t task) {
      const int64_t k = task / A;
      const int64_t a = task % A;
      std::vector<unsigned long> evaluation_indices;
      std::vector<double> scores;
      std::vector<unsigned long> order;
      std::vector<unsigned long> ranks;
      const int valid_ground_truths = BuildSortedDetectionList(
          evaluations, static_cast<long>((k * A + a) * I), I, largest,
          &evaluation_indices, &scores, &order, &ranks);
      if (valid_ground_truths == 0 || M <= 0) return;
      std::vector<unsigned long> filtered;
      std::vector<double> curve_precisions;
      std::vector<double> curve_recalls;
      for (int m = 0; m < M; ++m) {
        const std::vector<unsigned long>* chosen = &order;
        if (max_detections[m] != largest) {
          // Filtering the stable order gives what a sort of the kept
          // detections alone would give.
          const uint64_t limit =
              static_cast<uint64_t>(static_cast<int64_t>(max_detections[m]));
          filtered.clear();
          for (unsigned long j : order) {
            if (static_cast<uint64_t>(ranks[j]) < limit) filtered.push_back(j);
          }
          chosen = &filtered;
        }
        for (int t = 0; t < T; ++t) {
          const int64_t cell = ((t * static_cast<int64_t>(K) * R + k) * A + a) * M + m;
          const int64_t recall_cell = ((t * static_cast<int64_t>(K) + k) * A + a) * M + m;
          ComputePrecisionRecallCurve(
              static_cast<long>(cell), static_cast<long>(K) * A * M,
              static_cast<long>(recall_cell), recall_thresholds, t, T,
              valid_ground_truths, evaluations, evaluation_indices, scores,
              *chosen, ranks, &curve_precisions, &curve_recalls, &precision_out,
              &scores_out, &recall_out);
        }
      }
    });
  }
  return BuildAccumulateResult(params, T, R, K, A, M, precision_out, scores_out,
                               recall_out, evaluations);
}

py::dict EvaluateAccumulate(const py::object& params,
                            const ImageCategoryIous& image_category_ious,
                            const LightweightDataset& gt_dataset,
                            const LightweightDataset& dt_dataset,
                            const std::vector<double>& image_ids,
                            const std::vector<double>& category_ids,
                            bool use_cats) {
  const std::vector<int> max_detections =
      list_to_vec<int>(AttributeAsList(params, "maxDets"));
  const std::vector<std::array<double, 2>> area_ranges =
      list_to_vec<std::array<double, 2>>(AttributeAsList(params, "areaRng"));
  const std::vector<double> iou_thresholds =
      list_to_vec<double>(AttributeAsList(params, "iouThrs"));
  // The per-image limit is the last maxDets value; without one there is none.
  if (max_detections.empty()) {
    throw std::invalid_argument(
        "params.maxDets must hold at least one detection limit.");
  }
  const std::vector<ImageEvaluation> evaluations = EvaluateImages(
      area_ranges, max_detections.back(), iou_thresholds, image_category_ious,
      gt_dataset, dt_dataset, image_ids, category_ids, use_cats);
  return Accumulate(params, evaluations);
}

long double calc_auc(const std::vector<long double>& recall,
                     const std::vector<long double>& precision) {
  // Every rectangle reads the envelope at its right end; a shorter precision
  // vector would be read past its end.
  if (precision.size() < recall.size()) {
    throw std::invalid_argument(
        "calc_auc needs at least one precision value per recall value; got " +
        std::to_string(recall.size()) + " recall and " +
        std::to_string(precision.size()) + " precision values.");
  }
  std::vector<long double> envelope(precision);
  for (size_t i = envelope.size(); i-- > 1;) {
    if (envelope[i] > envelope[i - 1]) envelope[i - 1] = envelope[i];
  }
  long double area = 0.0L;
  for (size_t i = 1; i < recall.size(); ++i) {
    // != is true for NaN on either side, so a NaN recall poisons the sum.
    if (recall[i] != recall[i - 1]) {
      area += (recall[i] - recall[i - 1]) * envelope[i];
    }
  }
  return area;
}

template <typename T>
std::vector<T> list_to_vec(const py::list& list) {
  const size_t n = py::len(list);
  std::vector<T> result(n);
  for (size_t i = 0; i < n; ++i) {
    result[i] = list[i].template cast<T>();
  }
  return result;
}

template std::vector<int> list_to_vec<int>(const py::list&);
template std::vector<double> list_to_vec<double>(const py::list&);
template std::vector<std::array<double, 2>> list_to_vec<std::array<double, 2>>(
    const py::list&);

}  // namespace COCOeval
}  // namespace coco_eval
