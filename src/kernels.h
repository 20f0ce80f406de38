// The evaluation's kernels: the two records, ranking and ground-truth
// ordering, the greedy matching of one cell, the precision-recall curve, the
// accumulation of one table cell, and the worker runner. Plain C++ on vectors
// and pointers, with no Python type anywhere, so that both extension modules
// compile them and every loop can run without the interpreter lock.
#ifndef TRIVEX_EVAL_KERNELS_H_
#define TRIVEX_EVAL_KERNELS_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace coco_eval::COCOeval {

// One ground truth or detection, reduced to what the matching reads.
struct InstanceAnnotation {
  InstanceAnnotation(uint64_t id_value, double score_value, double area_value,
                     bool crowd, bool ignored, bool marked)
      : id(id_value),
        score(score_value),
        area(area_value),
        is_crowd(crowd),
        ignore(ignored),
        lvis_mark(marked) {}

  uint64_t id = 0;
  double score = 0.0;
  double area = 0.0;
  bool is_crowd = false;
  bool ignore = false;
  bool lvis_mark = false;
};

struct MatchedPair {
  uint64_t detection_id = 0;
  uint64_t ground_truth_id = 0;
  double iou = 0.0;
};

// The outcome of one (category, area range, image) cell. Per-threshold vectors
// are threshold-major: entry t * D + d, or t * G + g. Ids of 0 mean no match.
struct ImageEvaluation {
  std::vector<int64_t> detection_matches;
  std::vector<int64_t> ground_truth_matches;
  std::vector<double> detection_scores;
  std::vector<bool> ground_truth_ignores;
  std::vector<bool> detection_ignores;
  std::vector<MatchedPair> matched_pairs;
};

// An image-by-category grid of records in one buffer: cell k holds the
// records from offsets[k] up to offsets[k + 1].
struct FlatInstanceGrid {
  std::vector<InstanceAnnotation> records;
  std::vector<size_t> offsets{0};
  // The cells that hold records, ascending, where the grid's builder knows
  // them: passes over a sparse grid then visit these instead of every cell.
  std::optional<std::vector<size_t>> filled;

  size_t cell_size(size_t cell) const {
    return offsets[cell + 1] - offsets[cell];
  }
  const InstanceAnnotation* cell_begin(size_t cell) const {
    return records.data() + offsets[cell];
  }
};

// 1 - 1e-10: a threshold of 1.0 must still accept a perfect overlap.
constexpr double kIouCap = 0.9999999999;

// Returns `score`, or throws std::invalid_argument when it is NaN.
double ValidateDetectionScore(double score);

// Fills `*order` with the stable descending-score order of the `count`
// detections; throws std::invalid_argument for a NaN score.
void RankDetections(const InstanceAnnotation* detections, size_t count,
                    std::vector<uint64_t>* order);

// Flags the ground truths ignored under `area_range` (by input position) and
// fills the stable partition that puts the non-ignored ones first.
void OrderGroundTruths(const std::array<double, 2>& area_range,
                       const InstanceAnnotation* ground_truths, size_t count,
                       std::vector<uint64_t>* order,
                       std::vector<bool>* ignores);

// Fills `*detection_sorted_indices` with the stable descending-score order.
void SortInstancesByDetectionScore(
    const std::vector<InstanceAnnotation>& detections,
    std::vector<uint64_t>* detection_sorted_indices);

// OrderGroundTruths over a whole vector.
void SortInstancesByIgnore(const std::array<double, 2>& area_range,
                           const std::vector<InstanceAnnotation>& ground_truths,
                           std::vector<uint64_t>* ground_truth_sorted_indices,
                           std::vector<bool>* ignores);

// The IoU matrix of one pair kept in one row-major block.
struct BlockRows {
  const double* values;
  size_t columns;
  const double* operator[](size_t row) const { return values + row * columns; }
};

// Per-worker buffers of the matching, kept across cells.
struct MatchScratch {
  std::vector<uint64_t> ground_truth_order;
  std::vector<bool> ignores;
  std::vector<char> gt_ignored;
  std::vector<char> gt_crowd;
  std::vector<int64_t> held;
};

// The greedy matching of one cell at one threshold, the rule every matcher
// follows: ranked detection d, in rank order, takes the available ground
// truth (in `ground_truth_order`, position g) of the highest IoU not below
// the threshold. on_detection(d, g) sees each detection's match (g = -1 for
// none) and returns what marks that ground truth taken; held[g] > 0 means
// taken.
template <typename Rows, typename OnDetection>
void MatchAtThreshold(size_t detection_count, size_t ground_truth_count,
                      const uint64_t* ground_truth_order,
                      const char* gt_ignored, const char* gt_crowd,
                      const Rows& ious, double threshold, int64_t* held,
                      const OnDetection& on_detection) {
  for (size_t d = 0; d < detection_count; ++d) {
    double best = threshold;
    int64_t m = -1;
    const auto& row = ious[d];
    for (size_t g = 0; g < ground_truth_count; ++g) {
      // A crowd stays available however often it has been matched.
      if (held[g] > 0 && !gt_crowd[g]) continue;
      // Ignored ground truths come last: once a real one is held, no
      // ignored one may replace it.
      if (m != -1 && !gt_ignored[m] && gt_ignored[g]) break;
      // Non-strict: among equal IoUs the later ground truth wins.
      const double iou = row[ground_truth_order[g]];
      if (iou >= best) {
        best = iou;
        m = static_cast<int64_t>(g);
      }
    }
    const int64_t mark = on_detection(d, m, best);
    if (m != -1) held[m] = mark;
  }
}

// Whether a detection unmatched under `area_range` is ignored there.
inline bool OutsideRange(const InstanceAnnotation& detection,
                         const std::array<double, 2>& area_range) {
  return detection.area < area_range[0] || detection.area > area_range[1] ||
         detection.lvis_mark;
}

// Byte copies of the ground truths' ignore and crowd flags, in `order`.
inline void GroundTruthFlags(const InstanceAnnotation* ground_truths,
                             const std::vector<uint64_t>& order,
                             const std::vector<bool>& ignores,
                             MatchScratch* scratch) {
  scratch->gt_ignored.resize(order.size());
  scratch->gt_crowd.resize(order.size());
  for (size_t g = 0; g < order.size(); ++g) {
    scratch->gt_ignored[g] = ignores[order[g]];
    scratch->gt_crowd[g] = ground_truths[order[g]].is_crowd;
  }
}

// Matches the ranked detections of one cell greedily at every threshold into
// `*results`, given the ground-truth order and flags of its area range.
// `ious[d][j]` is the IoU of ranked detection d with ground truth j (input
// position); Rows is a nested vector or a BlockRows.
template <typename Rows>
void MatchRanked(const InstanceAnnotation* detections,
                 const std::vector<uint64_t>& detection_order,
                 const InstanceAnnotation* ground_truths,
                 const std::vector<uint64_t>& ground_truth_order,
                 const std::vector<bool>& ignores, const Rows& ious,
                 const std::vector<double>& iou_thresholds,
                 const std::array<double, 2>& area_range, MatchScratch* scratch,
                 ImageEvaluation* results) {
  const size_t T = iou_thresholds.size();
  const size_t D = detection_order.size();
  const size_t G = ground_truth_order.size();

  results->ground_truth_matches.resize(T * G, 0);
  results->detection_matches.resize(T * D, 0);
  results->detection_ignores.resize(T * D, false);
  results->ground_truth_ignores.resize(G);
  for (size_t g = 0; g < G; ++g) {
    results->ground_truth_ignores[g] = ignores[ground_truth_order[g]];
  }
  // Plain byte copies of the per-ground-truth flags keep the inner loop off
  // the packed bit vectors.
  GroundTruthFlags(ground_truths, ground_truth_order, ignores, scratch);

  auto& dt_matches = results->detection_matches;
  auto& dt_ignores = results->detection_ignores;
  if (G == 0) {
    // Nothing to match: a detection is ignored at every threshold alike.
    for (size_t d = 0; d < D; ++d) {
      if (!OutsideRange(detections[detection_order[d]], area_range)) continue;
      for (size_t t = 0; t < T; ++t) dt_ignores[t * D + d] = true;
    }
  }
  for (size_t t = 0; G > 0 && t < T; ++t) {
    const double threshold = std::min(iou_thresholds[t], kIouCap);
    int64_t* gt_row = results->ground_truth_matches.data() + t * G;
    MatchAtThreshold(
        D, G, ground_truth_order.data(), scratch->gt_ignored.data(),
        scratch->gt_crowd.data(), ious, threshold, gt_row,
        [&](size_t d, int64_t m, double best) {
          const InstanceAnnotation& detection = detections[detection_order[d]];
          const size_t k = t * D + d;
          if (m != -1) {
            const InstanceAnnotation& ground_truth =
                ground_truths[ground_truth_order[static_cast<size_t>(m)]];
            dt_ignores[k] = scratch->gt_ignored[static_cast<size_t>(m)] != 0;
            dt_matches[k] = static_cast<int64_t>(ground_truth.id);
            results->matched_pairs.push_back(
                {detection.id, ground_truth.id, best});
          }
          if (!dt_ignores[k] && dt_matches[k] == 0) {
            dt_ignores[k] = OutsideRange(detection, area_range);
          }
          return static_cast<int64_t>(detection.id);
        });
  }

  results->detection_scores.resize(D);
  for (size_t d = 0; d < D; ++d) {
    results->detection_scores[d] = detections[detection_order[d]].score;
  }
}

// Matches the ranked detections of one cell greedily at every threshold,
// with the IoU matrix as nested vectors.
void MatchDetectionsToGroundTruth(
    const std::vector<InstanceAnnotation>& detections,
    const std::vector<uint64_t>& detection_sorted_indices,
    const std::vector<InstanceAnnotation>& ground_truths,
    const std::vector<uint64_t>& ground_truth_sorted_indices,
    const std::vector<bool>& ignores,
    const std::vector<std::vector<double>>& ious,
    const std::vector<double>& iou_thresholds,
    const std::array<double, 2>& area_range, ImageEvaluation* results);

// Evaluates one (category, area range, image) cell: orders the ground truths
// for the area range and matches the ranked detections against them.
template <typename Rows>
void MatchCell(const InstanceAnnotation* detections,
               const std::vector<uint64_t>& detection_order,
               const InstanceAnnotation* ground_truths,
               size_t ground_truth_count, const Rows& ious,
               const std::vector<double>& iou_thresholds,
               const std::array<double, 2>& area_range, MatchScratch* scratch,
               ImageEvaluation* results) {
  OrderGroundTruths(area_range, ground_truths, ground_truth_count,
                    &scratch->ground_truth_order, &scratch->ignores);
  MatchRanked(detections, detection_order, ground_truths,
              scratch->ground_truth_order, scratch->ignores, ious,
              iou_thresholds, area_range, scratch, results);
}

// Empties a record for reuse; its buffers keep their capacity.
void ClearKeepingCapacity(ImageEvaluation* record);

// Where one curve goes: the precision and score at recall threshold r land at
// offset + r * stride of their tables (`size` entries each), the final
// recall at recall[recall_index].
struct CurveOutput {
  double* precision;
  double* scores;
  size_t size;
  double* recall;
  int64_t offset;
  int64_t stride;
  int64_t recall_index;
};

// Detection kinds of the curve: a true positive, a false positive, or neither
// (ignored, or a negative match value).
enum DetectionKind : uint8_t {
  kNeither = 0,
  kTruePositive = 1,
  kFalsePositive = 2
};

// Returns D, the detection count of `record` under `threshold_count` IoU
// thresholds. Throws std::runtime_error unless its match and ignore vectors
// hold threshold_count x D entries, it holds D scores and `rank` is below D.
size_t AlignedDetectionCount(const ImageEvaluation& record, int threshold_count,
                             size_t rank);

// The kind of entry k (t * D + d) of `record`.
inline DetectionKind ClassifyDetection(const ImageEvaluation& record,
                                       size_t k) {
  if (record.detection_ignores[k]) return kNeither;
  const int64_t match = record.detection_matches[k];
  return match > 0 ? kTruePositive : match == 0 ? kFalsePositive : kNeither;
}

// What a record of MatchCell would classify, without the record: orders the
// ground truths for `area_range`, matches the ranked detections at every
// threshold and writes the kind of ranked detection d at threshold t to
// kinds[t * stride + d]. Returns the ground truths not ignored. Ids play no
// part: a ground truth is taken by whichever detection matched it.
template <typename Rows>
int MatchKinds(const InstanceAnnotation* detections,
               const std::vector<uint64_t>& detection_order,
               const InstanceAnnotation* ground_truths,
               size_t ground_truth_count, const Rows& ious,
               const std::vector<double>& iou_thresholds,
               const std::array<double, 2>& area_range, MatchScratch* scratch,
               uint8_t* kinds, size_t stride) {
  OrderGroundTruths(area_range, ground_truths, ground_truth_count,
                    &scratch->ground_truth_order, &scratch->ignores);
  const std::vector<uint64_t>& order = scratch->ground_truth_order;
  GroundTruthFlags(ground_truths, order, scratch->ignores, scratch);
  const size_t D = detection_order.size();
  const size_t G = ground_truth_count;
  int valid = 0;
  for (size_t g = 0; g < G; ++g) valid += scratch->gt_ignored[g] == 0;
  if (G == 0) {
    for (size_t d = 0; d < D; ++d) {
      const uint8_t kind =
          OutsideRange(detections[detection_order[d]], area_range)
              ? kNeither
              : kFalsePositive;
      for (size_t t = 0; t < iou_thresholds.size(); ++t) kinds[t * stride + d] = kind;
    }
    return valid;
  }
  std::vector<int64_t>& held = scratch->held;
  held.resize(G);
  for (size_t t = 0; t < iou_thresholds.size(); ++t) {
    std::fill(held.begin(), held.end(), 0);
    uint8_t* row = kinds + t * stride;
    MatchAtThreshold(
        D, G, order.data(), scratch->gt_ignored.data(), scratch->gt_crowd.data(),
        ious, std::min(iou_thresholds[t], kIouCap), held.data(),
        [&](size_t d, int64_t m, double) {
          if (m != -1) {
            row[d] = scratch->gt_ignored[static_cast<size_t>(m)] ? kNeither
                                                                 : kTruePositive;
          } else {
            row[d] = OutsideRange(detections[detection_order[d]], area_range)
                         ? kNeither
                         : kFalsePositive;
          }
          return int64_t{1};
        });
  }
  return valid;
}

// The curve of one (cell, IoU threshold, detection limit): walks the detections
// `order[0..count)` (indices into `kinds` and `scores`) in that order, writes
// the final recall, makes the precisions monotone and samples precision and
// score at every recall threshold, with the `valid_ground_truth_count` (at
// least 1) ground truths that are not ignored. With `official_epsilon` each
// precision is tp / (tp + fp + 2**-52), as pycocotools and the LVIS API
// divide, instead of tp / (tp + fp). The two vectors are scratch room.
// Throws std::runtime_error when an output position is outside its table
// (cells before it are written by then).
void ComputeCurve(const uint8_t* kinds, const unsigned long* order,
                  size_t count, int valid_ground_truth_count,
                  const std::vector<double>& recall_thresholds,
                  const std::vector<double>& scores,
                  std::vector<double>* event_precisions,
                  std::vector<double>* event_scores, const CurveOutput& output,
                  bool official_epsilon);

// The curve of one IoU threshold of one cell, read from the records: checks
// the positions it is given, then classifies each listed detection with
// AlignedDetectionCount and ClassifyDetection and hands the kinds to
// ComputeCurve.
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
    std::vector<double>* recall_out);

// The parameters that the accumulation reads.
struct AccumulateSettings {
  std::vector<double> recall_thresholds;
  std::vector<int> max_detections;
  int T = 0;
  int R = 0;
  int K = 0;
  int A = 0;
  int M = 0;
  int I = 0;
  // The official precision's epsilon (see ComputeCurve); the core module's
  // formula has none.
  bool official_epsilon = false;
};

struct Tables {
  std::vector<double> precision;
  std::vector<double> scores;
  std::vector<double> recall;
};

// Where an accumulation writes: the precision and score tables
// (T, R, K, A, M) and the recall table (T, K, A, M) of some storage.
struct TableSpans {
  double* precision;
  double* scores;
  double* recall;
};

TableSpans SpansOf(Tables* tables);

// Tables whose cells are left unwritten (and their pages untouched), for a
// schedule that writes every cell itself: the pages are then first touched
// by the workers, in parallel, and each cell is written once.
struct UnfilledTables {
  struct Free {
    void operator()(double* values) const;
  };
  using Storage = std::unique_ptr<double[], Free>;
  Storage precision;
  Storage scores;
  Storage recall;

  TableSpans Spans() const {
    return {precision.get(), scores.get(), recall.get()};
  }
};

// Asks the system to back the whole pages inside [data, data + bytes) with
// huge pages where it can: a table or grid of many megabytes is then
// faulted in a few hundred times instead of once per 4 KiB page. A hint
// only; nothing changes where it is not honoured.
void AdviseHugePages(const void* data, size_t bytes);

// Sets `*values` to `count` copies of `value`, in its own storage where that
// is large enough, else in new storage advised as above.
template <typename T>
void AssignLarge(std::vector<T>* values, size_t count, T value) {
  if (values->capacity() < count) {
    std::vector<T>().swap(*values);
    values->reserve(count);
    AdviseHugePages(values->data(), count * sizeof(T));
  }
  values->assign(count, value);
}

// Returns `count` copies of `value` in storage advised as above.
template <typename T>
std::vector<T> LargeVector(size_t count, T value) {
  std::vector<T> values;
  AssignLarge(&values, count, value);
  return values;
}

// Returns the three tables of `settings`, every cell -1; throws
// std::length_error when they cannot be addressed with 32-bit indices.
Tables AllocateTables(const AccumulateSettings& settings);

// AllocateTables without the -1s: every cell is to be written by the caller.
UnfilledTables AllocateUnfilledTables(const AccumulateSettings& settings);

// Per-worker buffers of the accumulation, kept across cells.
struct AccumulateScratch {
  std::vector<unsigned long> evaluation_indices;
  std::vector<double> scores;
  std::vector<unsigned long> order;
  std::vector<unsigned long> ranks;
  std::vector<unsigned long> filtered;
  std::vector<uint8_t> kinds;
  std::vector<double> curve_precisions;
  std::vector<double> curve_recalls;
};

// Fills every table cell of category k and area range a from the I records
// of `evaluations` that start at `offset`.
void AccumulateCell(const AccumulateSettings& settings,
                    const std::vector<ImageEvaluation>& evaluations,
                    int64_t offset, int64_t k, int64_t a,
                    AccumulateScratch* scratch, Tables* tables);

// Collects the detections of one accumulation cell over its slice of records,
// orders them by descending score and returns the non-ignored ground truths.
int BuildSortedDetectionList(
    const std::vector<ImageEvaluation>& evaluations, long offset, long count,
    int max_detections,
    std::vector<unsigned long>* detection_evaluation_indices,
    std::vector<double>* collected_scores,
    std::vector<unsigned long>* detection_order,
    std::vector<unsigned long>* detection_ranks);

// Returns the area under the monotone envelope of `precision`, one rectangle
// wherever recall changes. Throws std::invalid_argument when `precision` is
// shorter than `recall`.
long double calc_auc(const std::vector<long double>& recall,
                     const std::vector<long double>& precision);

// Returns the number of hardware threads, at least 1.
int64_t HardwareWorkerCount();

// Runs task(0, state) .. task(task_count - 1, state) on min(task_count,
// worker_limit) workers and returns their states. Each worker has a State of
// its own, kept across its tasks and handed to finish(state) on the worker's
// thread after its last task. One worker runs the tasks in order on the
// calling thread and stops at the first error; more take task numbers from
// one shared counter. Once all are joined, the error of the first worker (in
// start order) that failed is rethrown. Tasks must write disjoint outputs;
// the caller decides whether the interpreter lock is held.
template <typename State, typename Task, typename Finish>
std::vector<State> RunTasksWithState(int64_t task_count, int64_t worker_limit,
                                     const Task& task, const Finish& finish) {
  if (task_count <= 0) return {};
  const int64_t worker_count =
      std::min(task_count, std::max<int64_t>(worker_limit, 1));
  std::vector<State> states(static_cast<size_t>(worker_count));
  if (worker_count == 1) {
    for (int64_t k = 0; k < task_count; ++k) task(k, &states[0]);
    finish(&states[0]);
    return states;
  }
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
      workers.push_back(std::async(std::launch::async, worker,
                                   &states[static_cast<size_t>(w)]));
    }
  } catch (...) {
    start_error = std::current_exception();
  }
  std::exception_ptr error;
  for (auto& future : workers) {
    try {
      future.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (start_error) error = start_error;
  if (error) std::rethrow_exception(error);
  return states;
}

struct NoState {};

template <typename Task>
void RunTasks(int64_t task_count, int64_t worker_limit, const Task& task) {
  RunTasksWithState<NoState>(
      task_count, worker_limit, [&task](int64_t k, NoState*) { task(k); },
      [](NoState*) {});
}

// Accumulates the records of a whole evaluation, one task per (category,
// area range) cell. The records are laid out (k * A + a) * I + i.
void AccumulateRecords(const AccumulateSettings& settings,
                       const std::vector<ImageEvaluation>& evaluations,
                       int64_t worker_limit, Tables* tables);

// The pairs of one evaluation, read while the interpreter lock was held: the
// records of both sides per (image, category) pair, and after RankPairs the
// ranked detection list of every pair, pair after pair. Pairs are laid out
// image-major, i * C + c, or with `category_major` c * I + i: a schedule
// that works one category at a time then reads its records in one run
// instead of one scattered cache line per pair.
struct EvaluationPairs {
  int64_t I = 0;
  int64_t C = 0;
  bool category_major = false;
  FlatInstanceGrid ground_truths;
  FlatInstanceGrid detections;
  std::vector<size_t> order_offsets;
  std::vector<uint64_t> orders;

  size_t Pair(int64_t i, int64_t c) const {
    return static_cast<size_t>(category_major ? c * I + i : i * C + c);
  }
  int64_t ImageOf(size_t pair) const {
    const int64_t k = static_cast<int64_t>(pair);
    return category_major ? k % I : k / C;
  }
  int64_t CategoryOf(size_t pair) const {
    const int64_t k = static_cast<int64_t>(pair);
    return category_major ? k / I : k % C;
  }
  // The ranked list of `pair` into `*order`.
  void LoadOrder(size_t pair, std::vector<uint64_t>* order) const {
    order->assign(
        orders.begin() + static_cast<std::ptrdiff_t>(order_offsets[pair]),
        orders.begin() + static_cast<std::ptrdiff_t>(order_offsets[pair + 1]));
  }
};

// Ranks the detections of every pair, cuts them to `max_detections` and
// calls check(i, c, ranked count, ground-truth count), which may throw, for
// every pair. A negative limit fails every pair with std::length_error.
template <typename Check>
void RankPairs(int max_detections, const Check& check, int64_t worker_limit,
               EvaluationPairs* pairs) {
  const int64_t count = pairs->I * pairs->C;
  pairs->order_offsets = LargeVector<size_t>(static_cast<size_t>(count) + 1, 0);
  const size_t limit =
      max_detections < 0 ? 0 : static_cast<size_t>(max_detections);
  for (int64_t k = 0; k < count; ++k) {
    const size_t kk = static_cast<size_t>(k);
    pairs->order_offsets[kk + 1] =
        pairs->order_offsets[kk] +
        std::min(pairs->detections.cell_size(kk), limit);
  }
  pairs->orders.resize(pairs->order_offsets.back());
  EvaluationPairs& job = *pairs;
  // One task per image: most pairs hold a handful of detections, too little
  // work to be worth a turn of the shared counter each.
  RunTasksWithState<std::vector<uint64_t>>(
      job.I, worker_limit,
      [&](int64_t i, std::vector<uint64_t>* order) {
        for (int64_t c = 0; c < job.C; ++c) {
          const size_t kk = job.Pair(i, c);
          // Most pairs of a sparse evaluation are empty.
          if (job.detections.cell_size(kk) == 0) {
            order->clear();
          } else {
            RankDetections(job.detections.cell_begin(kk),
                           job.detections.cell_size(kk), order);
          }
          if (max_detections < static_cast<int>(order->size())) {
            if (max_detections < 0) {
              throw std::length_error(
                  "max_detections must not be negative; got " +
                  std::to_string(max_detections) + ".");
            }
            order->resize(static_cast<size_t>(max_detections));
          }
          check(i, c, order->size(), job.ground_truths.cell_size(kk));
          std::copy(order->begin(), order->end(),
                    job.orders.begin() +
                        static_cast<std::ptrdiff_t>(job.order_offsets[kk]));
        }
      },
      [](std::vector<uint64_t>*) {});
}

// The orders of RankPairs with no check, worked out for the pairs that hold
// detections only: most pairs of a sparse evaluation hold none.
void RankDetectionPairs(int max_detections, int64_t worker_limit,
                        EvaluationPairs* pairs);

// What a matching worker keeps from one cell to the next.
struct MatchWorker {
  std::vector<uint64_t> order;
  MatchScratch match;
  // Room for a pair's IoU matrix, for callers that compute it on the fly.
  std::vector<double> ious;
};

// The images of each category whose pair holds a ground truth or a
// detection, ascending: category c's are images[offsets[c]] up to
// images[offsets[c + 1]]. An empty pair has no record in the official
// evaluation and adds nothing to a curve, so the schedules skip it.
struct CategoryImages {
  std::vector<size_t> offsets;
  std::vector<int64_t> images;
};

// Returns the non-empty pairs of `pairs`, category by category.
CategoryImages NonEmptyPairs(const EvaluationPairs& pairs);

// Matches every (image, category) pair for all A area ranges into the
// records of the whole evaluation, laid out (c * A + a) * I + i; the records
// of empty pairs stay empty, as matching would leave them. rows_of(i, c,
// &buffer) gives the IoU rows of a pair; it may fill the worker's buffer and
// return a view of it.
template <typename RowsOf>
std::vector<ImageEvaluation> MatchPairs(
    const EvaluationPairs& pairs,
    const std::vector<std::array<double, 2>>& area_ranges,
    const std::vector<double>& iou_thresholds, const RowsOf& rows_of,
    int64_t worker_limit) {
  const int64_t I = pairs.I;
  const int64_t C = pairs.C;
  const int64_t A = static_cast<int64_t>(area_ranges.size());
  std::vector<ImageEvaluation> records(static_cast<size_t>(C * A * I));
  if (A == 0) return records;
  // Runs of pairs per task: a turn of the shared counter per pair would
  // cost more than most pairs, which are empty.
  const int64_t count = I * C;
  // The worker count is capped by the pairs first, so the product cannot
  // overflow whatever limit the caller gave.
  const int64_t workers = std::min<int64_t>(std::max<int64_t>(worker_limit, 1), count);
  const int64_t tasks = std::min<int64_t>(count, 64 * workers);
  RunTasksWithState<MatchWorker>(
      tasks, worker_limit,
      [&](int64_t task, MatchWorker* worker) {
        const int64_t end = count / tasks * (task + 1) + std::min(task + 1, count % tasks);
        for (int64_t k = count / tasks * task + std::min(task, count % tasks); k < end; ++k) {
          const size_t pair = static_cast<size_t>(k);
          const size_t g = pairs.ground_truths.cell_size(pair);
          if (g == 0 && pairs.detections.cell_size(pair) == 0) continue;
          const int64_t i = pairs.ImageOf(pair);
          const int64_t c = pairs.CategoryOf(pair);
          pairs.LoadOrder(pair, &worker->order);
          const auto& rows = rows_of(i, c, &worker->ious);
          for (int64_t a = 0; a < A; ++a) {
            MatchCell(pairs.detections.cell_begin(pair), worker->order,
                      pairs.ground_truths.cell_begin(pair), g, rows,
                      iou_thresholds, area_ranges[static_cast<size_t>(a)],
                      &worker->match,
                      &records[static_cast<size_t>((c * A + a) * I + i)]);
          }
        }
      },
      [](MatchWorker*) {});
  return records;
}

// The detections of one category as the accumulation ranks them, the same
// for every area range: entries image after image (ascending), each image's
// ranked detections up to the largest limit, and per detection limit m the
// stable descending-score order of the entries ranked below it.
struct CategoryRanking {
  // Per non-empty image of the category its first entry, then the count.
  std::vector<size_t> starts;
  std::vector<double> scores;
  std::vector<unsigned long> ranks;
  std::vector<std::vector<unsigned long>> orders;
};

// Per-worker buffers of the accumulation of one category, kept across
// categories.
struct CategoryScratch {
  CategoryRanking ranking;
  // Entry (a * T + t) * n + e: the kind of entry e at range a, threshold t.
  std::vector<uint8_t> kinds;
  // Per area range, the ground truths that are not ignored.
  std::vector<int> valid_ground_truths;
  std::vector<double> curve_precisions;
  std::vector<double> curve_recalls;
  // The category's curves, curve j = (a * M + m) * T + t: R precisions and
  // R scores from j * R, its recall at j; and per curve the curve whose
  // values it takes (itself, an earlier limit's, or -1 for none).
  std::vector<double> precision, scores, recall;
  std::vector<int64_t> source;
  // Per entry, whether it counts at some threshold of the range at hand;
  // the entries a curve walks.
  std::vector<char> counted;
  std::vector<unsigned long> walked;
};

// Ranks the detections of category c over its `count` non-empty images and
// makes room for the kinds of every area range.
void StartCategory(const AccumulateSettings& settings,
                   const EvaluationPairs& pairs, const int64_t* images,
                   size_t count, int64_t c, CategoryScratch* scratch);

// Adds the record of the category's non-empty image `slot` at area range a.
void CollectRecord(const ImageEvaluation& record, size_t slot, int64_t a,
                   int threshold_count, CategoryScratch* scratch);

// What CollectRecord adds for the record MatchCell would make of the pair
// in the category's non-empty image `slot` at area range a, matched straight
// into the kinds; `same` is the first range with a's flags (FirstRangeWithFlags),
// whose kinds a's copies. (*valid)[r] keeps range r's valid ground truths of
// the pair.
template <typename Rows>
void CollectKinds(const InstanceAnnotation* detections,
                  const std::vector<uint64_t>& order,
                  const InstanceAnnotation* ground_truths,
                  size_t ground_truth_count, const Rows& ious,
                  const std::vector<double>& iou_thresholds,
                  const std::vector<std::array<double, 2>>& area_ranges,
                  size_t slot, int64_t a, int64_t same, std::vector<int>* valid,
                  MatchScratch* match, CategoryScratch* scratch) {
  const size_t n = scratch->ranking.scores.size();
  const size_t first = scratch->ranking.starts[slot];
  const size_t taken = scratch->ranking.starts[slot + 1] - first;
  if (order.size() != taken) {
    throw std::logic_error("a pair's ranked detections differ from its ranking");
  }
  const size_t T = iou_thresholds.size();
  const size_t at = static_cast<size_t>(a);
  uint8_t* kinds = scratch->kinds.data() + at * T * n + first;
  valid->resize(area_ranges.size());
  if (same == a) {
    (*valid)[at] = MatchKinds(detections, order, ground_truths,
                              ground_truth_count, ious, iou_thresholds,
                              area_ranges[at], match, kinds, n);
  } else {
    const uint8_t* theirs =
        scratch->kinds.data() + static_cast<size_t>(same) * T * n + first;
    for (size_t t = 0; t < T; ++t) {
      std::copy(theirs + t * n, theirs + t * n + taken, kinds + t * n);
    }
    (*valid)[at] = (*valid)[static_cast<size_t>(same)];
  }
  scratch->valid_ground_truths[at] += (*valid)[at];
}

// Writes every table cell of category k from the collected records, -1
// where nothing applies.
void AccumulateCategory(const AccumulateSettings& settings, int64_t k,
                        CategoryScratch* scratch, const TableSpans& tables);

// Returns the first area range whose flags on a pair (ground truths ignored
// or outside it; ranked detections outside it or marked) are those of range
// a, a itself when no earlier one's are. `flags` holds the flags of the
// ranges before a and receives a's. Matching reads the area range through
// these flags alone, so ranges with the same flags give the same record.
int64_t FirstRangeWithFlags(
    const std::vector<std::array<double, 2>>& area_ranges, int64_t a,
    const InstanceAnnotation* ground_truths, size_t ground_truth_count,
    const InstanceAnnotation* detections, const std::vector<uint64_t>& order,
    std::vector<char>* flags);

// A worker of the fused schedule: the records of one pair, one per area
// range, its buffers, and what the caller collects from every record
// (Extra).
template <typename Extra>
struct FusedWorker {
  std::vector<ImageEvaluation> records;
  std::vector<char> flags;
  // Per area range, the ground truths of the pair it does not ignore.
  std::vector<int> valid;
  MatchWorker match;
  CategoryScratch accumulate;
  Extra extra;
};

// The on_record of a fused schedule that no caller reads a record of: the
// kinds are then matched straight into the accumulation, and no record is
// made.
struct NoRecords {};

// Matches and accumulates at once, one task per category: its detections
// are ranked once for all area ranges and limits, each non-empty pair's IoU
// rows are read once and matched for every area range whose flags differ
// from an earlier one's, and a worker holds one pair's records at a time.
// on_record(record, &extra) sees the record of every non-empty pair and
// area range; with NoRecords no record is made. The settings must describe
// exactly these pairs and area ranges. Every cell of the tables is written, so they need
// not be filled before.
template <typename Extra, typename RowsOf, typename OnRecord>
std::vector<FusedWorker<Extra>> MatchAndAccumulateCells(
    const EvaluationPairs& pairs,
    const std::vector<std::array<double, 2>>& area_ranges,
    const std::vector<double>& iou_thresholds, const RowsOf& rows_of,
    const AccumulateSettings& settings, const OnRecord& on_record,
    int64_t worker_limit, const TableSpans& tables) {
  const CategoryImages nonempty = NonEmptyPairs(pairs);
  const int64_t A = static_cast<int64_t>(area_ranges.size());
  return RunTasksWithState<FusedWorker<Extra>>(
      A == 0 ? 0 : pairs.C, worker_limit,
      [&](int64_t c, FusedWorker<Extra>* worker) {
        const size_t first = nonempty.offsets[static_cast<size_t>(c)];
        const size_t count = nonempty.offsets[static_cast<size_t>(c) + 1] - first;
        const int64_t* images = nonempty.images.data() + first;
        StartCategory(settings, pairs, images, count, c, &worker->accumulate);
        worker->records.resize(static_cast<size_t>(A));
        for (size_t slot = 0; slot < count; ++slot) {
          const int64_t i = images[slot];
          const size_t pair = pairs.Pair(i, c);
          pairs.LoadOrder(pair, &worker->match.order);
          const auto& rows = rows_of(i, c, &worker->match.ious);
          const InstanceAnnotation* detections = pairs.detections.cell_begin(pair);
          const InstanceAnnotation* ground_truths =
              pairs.ground_truths.cell_begin(pair);
          const size_t g = pairs.ground_truths.cell_size(pair);
          for (int64_t a = 0; a < A; ++a) {
            const int64_t same =
                FirstRangeWithFlags(area_ranges, a, ground_truths, g, detections,
                                    worker->match.order, &worker->flags);
            if constexpr (std::is_same_v<OnRecord, NoRecords>) {
              CollectKinds(detections, worker->match.order, ground_truths, g,
                           rows, iou_thresholds, area_ranges, slot, a, same,
                           &worker->valid, &worker->match.match,
                           &worker->accumulate);
            } else {
              ImageEvaluation& record = worker->records[static_cast<size_t>(same)];
              if (same == a) {
                ClearKeepingCapacity(&record);
                MatchCell(detections, worker->match.order, ground_truths, g, rows,
                          iou_thresholds, area_ranges[static_cast<size_t>(a)],
                          &worker->match.match, &record);
              }
              on_record(record, &worker->extra);
              CollectRecord(record, slot, a, settings.T, &worker->accumulate);
            }
          }
        }
        AccumulateCategory(settings, c, &worker->accumulate, tables);
      },
      [](FusedWorker<Extra>*) {});
}

template <typename Extra, typename RowsOf, typename OnRecord>
std::vector<FusedWorker<Extra>> MatchAndAccumulateCells(
    const EvaluationPairs& pairs,
    const std::vector<std::array<double, 2>>& area_ranges,
    const std::vector<double>& iou_thresholds, const RowsOf& rows_of,
    const AccumulateSettings& settings, const OnRecord& on_record,
    int64_t worker_limit, Tables* tables) {
  return MatchAndAccumulateCells<Extra>(pairs, area_ranges, iou_thresholds,
                                        rows_of, settings, on_record,
                                        worker_limit, SpansOf(tables));
}

}  // namespace coco_eval::COCOeval

#endif  // TRIVEX_EVAL_KERNELS_H_
