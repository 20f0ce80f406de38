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

// Runs task(0, state) .. task(task_count - 1, state) with the interpreter
// lock released and returns the workers' states. Each worker has a State of
// its own, kept across its tasks and handed to finish(state) on the worker's
// thread after its last task. With the lock held again, the error of the
// first worker (in start order) that failed is rethrown. The caller
// guarantees that tasks touch no Python object and write disjoint outputs.
template <typename State, typename Task, typename Finish>
std::vector<State> RunTasksWithState(int64_t task_count, const Task& task,
                                     const Finish& finish) {
  if (task_count <= 0) return {};
  const int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const int64_t worker_count = std::min(task_count, hardware);
  std::vector<State> states(static_cast<size_t>(worker_count));
  std::exception_ptr error;
  {
    // Workers read only data prepared above and write their own cells.
    py::gil_scoped_release release;
    if (worker_count == 1) {
      try {
        for (int64_t k = 0; k < task_count; ++k) task(k, &states[0]);
        finish(&states[0]);
      } catch (...) {
        error = std::current_exception();
      }
    } else {
      std::atomic<int64_t> next_task{0};
      auto worker = [&](State* state) {
        for (int64_t k = next_task.fetch_add(1); k < task_count;
             k = next_task.fetch_add(1)) {
          task(k, state);
        }
        finish(state);
      };
      std::vector<std::future<void>> workers;
      workers.reserve(static_cast<size_t>(worker_count));
      std::exception_ptr start_error;
      try {
        for (int64_t w = 0; w < worker_count; ++w) {
          workers.push_back(std::async(std::launch::async, worker, &states[w]));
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
  return states;
}

struct NoState {};

template <typename Task>
void RunTasks(int64_t task_count, const Task& task) {
  RunTasksWithState<NoState>(
      task_count, [&task](int64_t k, NoState*) { task(k); }, [](NoState*) {});
}

// Formats an id the way the error messages show it: %g, six digits.
std::string FormatId(double id) {
  std::ostringstream out;
  out << id;
  return out.str();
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

using MatchedMap =
    std::unordered_map<std::pair<uint64_t, uint64_t>, double, PairHash>;

// The first IoU of a pair is kept unless a later one is strictly greater, so
// a NaN neither replaces nor is replaced.
void AddMatched(const std::pair<uint64_t, uint64_t>& key, double iou,
                MatchedMap* matched) {
  const auto found = matched->find(key);
  if (found == matched->end()) {
    matched->emplace(key, iou);
  } else if (iou > found->second) {
    found->second = iou;
  }
}

void AddMatchedPairs(const std::vector<MatchedPair>& pairs, MatchedMap* matched) {
  for (const auto& pair : pairs) {
    AddMatched({pair.detection_id, pair.ground_truth_id}, pair.iou, matched);
  }
}

void MergeMatched(const MatchedMap& from, MatchedMap* into) {
  for (const auto& entry : from) AddMatched(entry.first, entry.second, into);
}

// Empties a record for reuse; its buffers keep their capacity.
void ClearKeepingCapacity(ImageEvaluation* record) {
  record->detection_matches.clear();
  record->ground_truth_matches.clear();
  record->detection_scores.clear();
  record->ground_truth_ignores.clear();
  record->detection_ignores.clear();
  record->matched_pairs.clear();
}

void AddMatchedPairs(const std::vector<ImageEvaluation>& evaluations,
                     MatchedMap* matched) {
  for (const auto& evaluation : evaluations) {
    AddMatchedPairs(evaluation.matched_pairs, matched);
  }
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

namespace {

// What a worker needs to match one (image, category) pair: the pair's
// records copied out of the grids, and the orderings, reused across pairs.
struct PairScratch {
  std::vector<InstanceAnnotation> detections;
  std::vector<InstanceAnnotation> ground_truths;
  std::vector<uint64_t> order;
  std::vector<uint64_t> ground_truth_order;
  std::vector<bool> ignores;
};

// The per-image work of one call: its arguments, and the grids read from the
// two stores while the interpreter lock was held.
struct ImagesJob {
  const std::vector<std::array<double, 2>>& area_ranges;
  int max_detections;
  const std::vector<double>& iou_thresholds;
  const ImageCategoryIous& image_category_ious;
  const std::vector<double>& image_ids;
  const std::vector<double>& category_ids;
  bool use_cats;
  int64_t I;
  int64_t C;
  int64_t A;
  FlatInstanceGrid gt_grid;
  FlatInstanceGrid dt_grid;

  size_t Cell(int64_t i, int64_t c) const { return static_cast<size_t>(i * C + c); }

  // The length of the ranked list of pair (i, c) after the cut.
  size_t RankedCount(int64_t i, int64_t c) const {
    const size_t n = dt_grid.cell_size(Cell(i, c));
    if (max_detections < 0) return 0;  // RankPair refuses it
    return std::min(n, static_cast<size_t>(max_detections));
  }

  std::string PairName(int64_t i, int64_t c) const {
    return "image_category_ious[" + std::to_string(i) + "][" + std::to_string(c);
  }

  std::string PairIds(int64_t i, int64_t c) const {
    return " for image id " + FormatId(image_ids[i]) +
           (use_cats ? " and category id " + FormatId(category_ids[c])
                     : std::string(" with merged categories"));
  }

  // Copies the records of pair (i, c) into the scratch.
  void LoadPair(int64_t i, int64_t c, PairScratch* scratch) const {
    dt_grid.copy_cell(Cell(i, c), &scratch->detections);
    gt_grid.copy_cell(Cell(i, c), &scratch->ground_truths);
  }

  // Ranks the loaded detections of pair (i, c) into scratch->order, cut to
  // the limit, and checks the pair's IoU matrix against them.
  void RankPair(int64_t i, int64_t c, PairScratch* scratch) const {
    std::vector<uint64_t>& order = scratch->order;
    SortInstancesByDetectionScore(scratch->detections, &order);
    if (max_detections < static_cast<int>(order.size())) {
      if (max_detections < 0) {
        throw std::length_error("max_detections must not be negative; got " +
                                std::to_string(max_detections) + ".");
      }
      order.resize(static_cast<size_t>(max_detections));
    }
    const size_t G = scratch->ground_truths.size();
    const auto& ious = image_category_ious[i][c];
    const size_t expected_rows = G > 0 ? order.size() : 0;
    if (ious.size() != expected_rows) {
      throw std::runtime_error(
          PairName(i, c) + "]" + PairIds(i, c) +
          " has an invalid detection dimension; expected " +
          std::to_string(expected_rows) + ", got " + std::to_string(ious.size()) +
          ".");
    }
    for (size_t r = 0; r < ious.size(); ++r) {
      if (ious[r].size() != G) {
        throw std::runtime_error(
            PairName(i, c) + "][" + std::to_string(r) + "]" + PairIds(i, c) +
            " has an invalid ground-truth dimension; expected " +
            std::to_string(G) + ", got " + std::to_string(ious[r].size()) + ".");
      }
    }
  }

  // Orders the loaded ground truths of pair (i, c) for area range a and
  // matches the ranked detections against them into `record`.
  void MatchPair(int64_t i, int64_t c, int64_t a, PairScratch* scratch,
                 ImageEvaluation* record) const {
    SortInstancesByIgnore(area_ranges[a], scratch->ground_truths,
                          &scratch->ground_truth_order, &scratch->ignores);
    MatchDetectionsToGroundTruth(scratch->detections, scratch->order,
                                 scratch->ground_truths, scratch->ground_truth_order,
                                 scratch->ignores, image_category_ious[i][c],
                                 iou_thresholds, area_ranges[a], record);
  }

  size_t RecordIndex(int64_t i, int64_t c, int64_t a) const {
    return static_cast<size_t>((c * A + a) * I + i);
  }
};

// Validates the outer shape of the IoU lists, reads both stores and drops the
// cache entries this caused. Runs with the interpreter lock held.
ImagesJob PrepareImages(const std::vector<std::array<double, 2>>& area_ranges,
                        int max_detections,
                        const std::vector<double>& iou_thresholds,
                        const ImageCategoryIous& image_category_ious,
                        const LightweightDataset& gt_dataset,
                        const LightweightDataset& dt_dataset,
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
  std::vector<size_t> gt_fresh;
  std::vector<size_t> dt_fresh;
  FlatInstanceGrid gt_grid =
      gt_dataset.parse_instances(image_ids, category_ids, use_cats, &gt_fresh);
  FlatInstanceGrid dt_grid;
  try {
    dt_grid = dt_dataset.parse_instances(image_ids, category_ids, use_cats, &dt_fresh);
  } catch (...) {
    gt_dataset.cache_fresh_cells(gt_grid, image_ids, category_ids, gt_fresh);
    throw;
  }
  for (int64_t i = 0; i < I; ++i) {
    if (static_cast<int64_t>(image_category_ious[i].size()) != C) {
      // The keys read stay cached, as if the grids had been read through
      // the cache, since the clearing below is not reached.
      gt_dataset.cache_fresh_cells(gt_grid, image_ids, category_ids, gt_fresh);
      dt_dataset.cache_fresh_cells(dt_grid, image_ids, category_ids, dt_fresh);
      throw std::runtime_error(
          "image_category_ious[" + std::to_string(i) + "] for image id " +
          FormatId(image_ids[i]) +
          " must contain one entry per evaluated category; expected " +
          std::to_string(C) + ", got " +
          std::to_string(image_category_ious[i].size()) + ".");
    }
  }
  gt_dataset.clear_cache_entries(image_ids, category_ids);
  dt_dataset.clear_cache_entries(image_ids, category_ids);
  ImagesJob job{area_ranges, max_detections,     iou_thresholds,
                image_category_ious, image_ids, category_ids,
                use_cats,    I,              C,
                A,           std::move(gt_grid), std::move(dt_grid)};
  // Result positions are 32-bit in the accumulation; refuse what they cannot
  // address instead of wrapping around.
  if (C * A * I > kMaxCount) {
    throw std::length_error(
        "The evaluation has too many cells: categories x area ranges x images "
        "is " + std::to_string(C * A * I) + ", above the limit of " +
        std::to_string(kMaxCount) + ".");
  }
  return job;
}

}  // namespace

std::vector<ImageEvaluation> EvaluateImages(
    const std::vector<std::array<double, 2>>& area_ranges, int max_detections,
    const std::vector<double>& iou_thresholds,
    const ImageCategoryIous& image_category_ious,
    const LightweightDataset& gt_dataset, const LightweightDataset& dt_dataset,
    const std::vector<double>& image_ids,
    const std::vector<double>& category_ids, bool use_cats) {
  const ImagesJob job = PrepareImages(area_ranges, max_detections, iou_thresholds,
                                      image_category_ious, gt_dataset, dt_dataset,
                                      image_ids, category_ids, use_cats);
  std::vector<ImageEvaluation> results(static_cast<size_t>(job.C * job.A * job.I));
  RunTasksWithState<PairScratch>(
      job.I * job.C,
      [&](int64_t task, PairScratch* scratch) {
        const int64_t i = task / job.C;
        const int64_t c = task % job.C;
        job.LoadPair(i, c, scratch);
        job.RankPair(i, c, scratch);
        for (int64_t a = 0; a < job.A; ++a) {
          job.MatchPair(i, c, a, scratch, &results[job.RecordIndex(i, c, a)]);
        }
      },
      [](PairScratch*) {});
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

namespace {

// Writes the final recall, makes the precisions monotone and samples both
// curves at the recall thresholds into the output tables.
void SampleCurve(long precision_offset, long precision_stride, long recall_index,
                 const std::vector<double>& recall_thresholds,
                 const std::vector<double>& collected_scores,
                 const std::vector<unsigned long>& detection_order,
                 std::vector<double>* curve_precisions,
                 const std::vector<double>& curve_recalls,
                 std::vector<double>* precision_out, std::vector<double>* scores_out,
                 std::vector<double>* recall_out) {
  (*recall_out)[recall_index] = curve_recalls.empty() ? 0.0 : curve_recalls.back();

  auto& precisions = *curve_precisions;
  for (size_t i = precisions.size(); i-- > 1;) {
    if (precisions[i] > precisions[i - 1]) precisions[i - 1] = precisions[i];
  }

  const size_t detection_count = detection_order.size();
  long position = precision_offset;
  for (size_t r = 0; r < recall_thresholds.size(); ++r, position += precision_stride) {
    const size_t pos = static_cast<size_t>(
        std::lower_bound(curve_recalls.begin(), curve_recalls.end(),
                         recall_thresholds[r]) -
        curve_recalls.begin());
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

}  // namespace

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

  SampleCurve(precision_offset, precision_stride, recall_index, recall_thresholds,
              collected_scores, detection_order, curve_precisions, *curve_recalls,
              precision_out, scores_out, recall_out);
}

namespace {

// The parameters that the accumulation reads, in the order it reads them.
struct AccumulateSettings {
  std::vector<double> recall_thresholds;
  std::vector<int> max_detections;
  int T = 0;
  int R = 0;
  int K = 0;
  int A = 0;
  int M = 0;
  int I = 0;
};

AccumulateSettings ReadAccumulateSettings(const py::object& params) {
  AccumulateSettings settings;
  settings.recall_thresholds = list_to_vec<double>(AttributeAsList(params, "recThrs"));
  settings.max_detections = list_to_vec<int>(AttributeAsList(params, "maxDets"));
  settings.T = AttributeLength(params, "iouThrs");
  settings.R = AttributeLength(params, "recThrs");
  const int use_cats = params.attr("useCats").cast<int>();
  settings.K = use_cats == 1 ? AttributeLength(params, "catIds") : 1;
  settings.A = AttributeLength(params, "areaRng");
  settings.M = AttributeLength(params, "maxDets");
  settings.I = AttributeLength(params, "imgIds");
  return settings;
}

struct Tables {
  std::vector<double> precision;
  std::vector<double> scores;
  std::vector<double> recall;
};

Tables AllocateTables(const AccumulateSettings& s) {
  const int64_t table_size = CheckedCellCount({s.T, s.R, s.K, s.A, s.M});
  const int64_t recall_size = CheckedCellCount({s.T, s.K, s.A, s.M});
  return Tables{std::vector<double>(static_cast<size_t>(table_size), -1.0),
                std::vector<double>(static_cast<size_t>(table_size), -1.0),
                std::vector<double>(static_cast<size_t>(recall_size), -1.0)};
}

py::dict BuildAccumulateResult(const py::object& params,
                               const AccumulateSettings& settings,
                               const Tables& tables, const MatchedMap& matched,
                               size_t evaluations_size) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  // localtime_r: other threads of the caller's process may convert too.
  localtime_r(&now, &local_time);
  char date[200];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local_time);

  const int T = settings.T, R = settings.R, K = settings.K, A = settings.A,
            M = settings.M;
  const std::vector<py::ssize_t> table_shape = {T, R, K, A, M};
  const std::vector<py::ssize_t> recall_shape = {T, K, A, M};
  // Given a pointer and no base, the arrays copy the tables and own the copy.
  py::array_t<double> precision(table_shape, tables.precision.data());
  py::array_t<double> scores(table_shape, tables.scores.data());
  py::array_t<double> recall(recall_shape, tables.recall.data());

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
  result["evaluations_size"] = evaluations_size;
  return result;
}

// Classifies every collected detection at every threshold: 1 for a true
// positive, 2 for a false positive, 0 for neither; entry t * n + j. Each
// detection's record is checked once here, where the curves would check it
// once per threshold and detection limit: every collected detection is in the
// order of the largest limit, so the same inputs fail, with the same message.
std::vector<uint8_t> ClassifyDetections(
    const std::vector<ImageEvaluation>& evaluations, int T,
    const std::vector<unsigned long>& evaluation_indices,
    const std::vector<unsigned long>& ranks) {
  const size_t n = evaluation_indices.size();
  std::vector<uint8_t> classes(static_cast<size_t>(T) * n);
  for (size_t j = 0; j < n; ++j) {
    const ImageEvaluation& evaluation = evaluations[evaluation_indices[j]];
    const size_t size = evaluation.detection_matches.size();
    const size_t D = size / static_cast<size_t>(T);
    const unsigned long d = ranks[j];
    if (size % static_cast<size_t>(T) != 0 ||
        size != evaluation.detection_ignores.size() ||
        D != evaluation.detection_scores.size() || d >= D) {
      throw std::runtime_error("Detection result buffers must be rectangular and aligned.");
    }
    for (int t = 0; t < T; ++t) {
      const size_t k = static_cast<size_t>(t) * D + d;
      if (evaluation.detection_ignores[k]) continue;
      const int64_t match = evaluation.detection_matches[k];
      classes[static_cast<size_t>(t) * n + j] = match > 0 ? 1 : match == 0 ? 2 : 0;
    }
  }
  return classes;
}

// Fills every table cell of category k and area range a from the I records
// of `evaluations` that start at `offset`. Touches no Python object. The
// curves are those of ComputePrecisionRecallCurve, computed from the
// classification table instead of reading the records again for every
// threshold and detection limit.
void AccumulateCell(const AccumulateSettings& s,
                    const std::vector<ImageEvaluation>& evaluations, int64_t offset,
                    int64_t k, int64_t a, Tables* tables) {
  const int largest =
      *std::max_element(s.max_detections.begin(), s.max_detections.end());
  std::vector<unsigned long> evaluation_indices;
  std::vector<double> scores;
  std::vector<unsigned long> order;
  std::vector<unsigned long> ranks;
  const int valid_ground_truths =
      BuildSortedDetectionList(evaluations, static_cast<long>(offset), s.I, largest,
                               &evaluation_indices, &scores, &order, &ranks);
  if (valid_ground_truths == 0 || s.M <= 0 || s.T <= 0) return;
  const std::vector<uint8_t> classes =
      ClassifyDetections(evaluations, s.T, evaluation_indices, ranks);
  const size_t n = evaluation_indices.size();
  std::vector<unsigned long> filtered;
  std::vector<double> curve_precisions;
  std::vector<double> curve_recalls;
  const int64_t K = s.K;
  const int64_t A = s.A;
  const int64_t M = s.M;
  for (int m = 0; m < s.M; ++m) {
    const std::vector<unsigned long>* chosen = &order;
    if (s.max_detections[m] != largest) {
      // Filtering the stable order gives what a sort of the kept detections
      // alone would give.
      const uint64_t limit =
          static_cast<uint64_t>(static_cast<int64_t>(s.max_detections[m]));
      filtered.clear();
      for (unsigned long j : order) {
        if (static_cast<uint64_t>(ranks[j]) < limit) filtered.push_back(j);
      }
      chosen = &filtered;
    }
    for (int t = 0; t < s.T; ++t) {
      const uint8_t* row = classes.data() + static_cast<size_t>(t) * n;
      const size_t count = chosen->size();
      curve_precisions.resize(count);
      curve_recalls.resize(count);
      int64_t tp = 0;
      int64_t fp = 0;
      for (size_t pos = 0; pos < count; ++pos) {
        const uint8_t kind = row[(*chosen)[pos]];
        tp += kind == 1;
        fp += kind == 2;
        const double tp_count = static_cast<double>(tp);
        curve_recalls[pos] = tp_count / valid_ground_truths;
        curve_precisions[pos] =
            tp + fp > 0 ? tp_count / static_cast<double>(tp + fp) : 0.0;
      }
      const int64_t cell = ((t * K * s.R + k) * A + a) * M + m;
      const int64_t recall_cell = ((t * K + k) * A + a) * M + m;
      SampleCurve(static_cast<long>(cell), static_cast<long>(K * A * M),
                  static_cast<long>(recall_cell), s.recall_thresholds, scores,
                  *chosen, &curve_precisions, curve_recalls, &tables->precision,
                  &tables->scores, &tables->recall);
    }
  }
}

void RunCellTasks(const AccumulateSettings& s,
                  const std::vector<ImageEvaluation>& evaluations, Tables* tables) {
  if (s.max_detections.empty()) return;
  const int64_t A = s.A;
  RunTasks(static_cast<int64_t>(s.K) * A, [&](int64_t task) {
    const int64_t k = task / A;
    const int64_t a = task % A;
    AccumulateCell(s, evaluations, (k * A + a) * s.I, k, a, tables);
  });
}

}  // namespace

py::dict Accumulate(const py::object& params,
                    const std::vector<ImageEvaluation>& evaluations) {
  const AccumulateSettings settings = ReadAccumulateSettings(params);
  Tables tables = AllocateTables(settings);
  RunCellTasks(settings, evaluations, &tables);
  MatchedMap matched;
  AddMatchedPairs(evaluations, &matched);
  return BuildAccumulateResult(params, settings, tables, matched,
                               evaluations.size());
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
  const ImagesJob job = PrepareImages(area_ranges, max_detections.back(),
                                      iou_thresholds, image_category_ious,
                                      gt_dataset, dt_dataset, image_ids,
                                      category_ids, use_cats);
  const int64_t I = job.I;
  const int64_t C = job.C;
  const int64_t A = job.A;
  // Every pair is ranked and checked first, so that its errors come before
  // anything the accumulation reads from params, as with the two calls. The
  // ranked lists are kept in one buffer, pair after pair.
  std::vector<size_t> order_offsets(static_cast<size_t>(I * C) + 1, 0);
  for (int64_t k = 0; k < I * C; ++k) {
    order_offsets[k + 1] = order_offsets[k] + job.RankedCount(k / C, k % C);
  }
  std::vector<uint64_t> orders(order_offsets.back());
  RunTasksWithState<PairScratch>(
      I * C,
      [&](int64_t task, PairScratch* scratch) {
        job.LoadPair(task / C, task % C, scratch);
        job.RankPair(task / C, task % C, scratch);
        std::copy(scratch->order.begin(), scratch->order.end(),
                  orders.begin() + static_cast<std::ptrdiff_t>(order_offsets[task]));
      },
      [](PairScratch*) {});
  // Loads pair (i, c) and its ranked list into the scratch.
  auto load_ranked = [&](int64_t i, int64_t c, PairScratch* scratch) {
    const size_t cell = job.Cell(i, c);
    job.LoadPair(i, c, scratch);
    scratch->order.assign(
        orders.begin() + static_cast<std::ptrdiff_t>(order_offsets[cell]),
        orders.begin() + static_cast<std::ptrdiff_t>(order_offsets[cell + 1]));
  };

  const AccumulateSettings settings = ReadAccumulateSettings(params);
  Tables tables = AllocateTables(settings);
  MatchedMap matched;
  const bool aligned = settings.K == C && settings.A == A && settings.I == I &&
                       settings.T == static_cast<int>(iou_thresholds.size()) &&
                       !settings.max_detections.empty();
  const int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
  if (!aligned || C * A < 2 * hardware) {
    // The records of the whole call, as the two calls would pass them on;
    // also when there are too few (category, area range) cells to share.
    std::vector<ImageEvaluation> evaluations(static_cast<size_t>(C * A * I));
    RunTasksWithState<PairScratch>(
        I * C,
        [&](int64_t task, PairScratch* scratch) {
          const int64_t i = task / C;
          const int64_t c = task % C;
          load_ranked(i, c, scratch);
          for (int64_t a = 0; a < A; ++a) {
            job.MatchPair(i, c, a, scratch, &evaluations[job.RecordIndex(i, c, a)]);
          }
        },
        [](PairScratch*) {});
    RunCellTasks(settings, evaluations, &tables);
    AddMatchedPairs(evaluations, &matched);
    return BuildAccumulateResult(params, settings, tables, matched,
                                 evaluations.size());
  }

  // One task per (category, area range) matches its images and accumulates
  // them at once, so each worker holds the records of one cell only, and
  // reuses their buffers from one cell to the next.
  struct CellWorker {
    std::vector<ImageEvaluation> records;
    PairScratch scratch;
    MatchedMap matched;
  };
  std::vector<CellWorker> workers = RunTasksWithState<CellWorker>(
      C * A,
      [&](int64_t task, CellWorker* worker) {
        const int64_t c = task / A;
        const int64_t a = task % A;
        worker->records.resize(static_cast<size_t>(I));
        for (int64_t i = 0; i < I; ++i) {
          ImageEvaluation& record = worker->records[i];
          ClearKeepingCapacity(&record);
          load_ranked(i, c, &worker->scratch);
          job.MatchPair(i, c, a, &worker->scratch, &record);
          AddMatchedPairs(record.matched_pairs, &worker->matched);
        }
        AccumulateCell(settings, worker->records, 0, c, a, &tables);
      },
      // Freed where they were allocated, in parallel.
      [](CellWorker* worker) { std::vector<ImageEvaluation>().swap(worker->records); });
  // Matching never records a NaN IoU, so merging the workers' maxima in any
  // order gives the maxima over the whole evaluation list.
  size_t entries = 0;
  for (const CellWorker& worker : workers) entries += worker.matched.size();
  matched.reserve(entries);
  for (const CellWorker& worker : workers) MergeMatched(worker.matched, &matched);
  return BuildAccumulateResult(params, settings, tables, matched,
                               static_cast<size_t>(C * A * I));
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
