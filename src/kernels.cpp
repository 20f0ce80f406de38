#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <initializer_list>
#include <iterator>
#include <numeric>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace coco_eval::COCOeval {
namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// NumPy's np.spacing(1), which the official precision adds to tp + fp.
constexpr double kOfficialEpsilon = 0x1p-52;

// Multiplies table dimensions; our flat indices are 32-bit, so a larger
// table cannot be addressed and is refused like an impossible vector.
int64_t CheckedCellCount(std::initializer_list<int64_t> dimensions) {
  int64_t count = 1;
  for (int64_t dimension : dimensions) {
    count *= dimension;
    if (count > kMaxCount) {
      throw std::length_error(
          "cannot create std::vector larger than max_size()");
    }
  }
  return count;
}

const char* const kUnaligned =
    "Detection result buffers must be rectangular and aligned.";

// Classifies every collected detection at every threshold into
// scratch->kinds, entry t * n + j. Each detection's record is checked once
// here, where the curves would check it once per threshold and detection
// limit: every collected detection is in the order of the largest limit, so
// the same inputs fail, with the same message.
void ClassifyDetections(const std::vector<ImageEvaluation>& evaluations, int T,
                        AccumulateScratch* scratch) {
  const size_t n = scratch->evaluation_indices.size();
  std::vector<uint8_t>& kinds = scratch->kinds;
  kinds.assign(static_cast<size_t>(T) * n, kNeither);
  for (size_t j = 0; j < n; ++j) {
    const ImageEvaluation& evaluation =
        evaluations[scratch->evaluation_indices[j]];
    const size_t d = scratch->ranks[j];
    const size_t D = AlignedDetectionCount(evaluation, T, d);
    for (size_t t = 0; t < static_cast<size_t>(T); ++t) {
      kinds[t * n + j] = ClassifyDetection(evaluation, t * D + d);
    }
  }
}

// The true positives of one curve walk, `order[0..count)`: event k is the
// (k + 1)-th. Fills (*precisions)[k] with the precision there, made
// monotone from the right, and (*at_event)[k] with its score; returns the
// event count. Only a true positive raises recall, and the precision just
// after one is the highest until the next (a false positive lowers it, an
// ignored detection keeps it), so the envelope and every sample of the
// curve are read at the events alone.
size_t CurveEvents(const uint8_t* kinds, const unsigned long* order,
                   size_t count, const std::vector<double>& scores,
                   bool official_epsilon, std::vector<double>* event_precisions,
                   std::vector<double>* event_scores) {
  std::vector<double>& precisions = *event_precisions;
  std::vector<double>& at_event = *event_scores;
  // Room for one event per detection and a spare slot that takes the
  // writes of positions that are no event; kept at its largest size.
  if (precisions.size() < count + 1) precisions.resize(count + 1);
  if (at_event.size() < count + 1) at_event.resize(count + 1);
  // Without branches on the kinds, which follow no pattern: every position
  // writes its false-positive count and score at the next event's slot,
  // and only a true positive moves on to the slot after it.
  size_t events = 0;
  int64_t fp = 0;
  for (size_t pos = 0; pos < count; ++pos) {
    const unsigned long e = order[pos];
    const uint8_t kind = kinds[e];
    fp += kind == kFalsePositive;
    precisions[events] = static_cast<double>(fp);
    at_event[events] = scores[e];
    events += kind == kTruePositive;
  }
  for (size_t k = 0; k < events; ++k) {
    const int64_t tp = static_cast<int64_t>(k) + 1;
    const double tp_count = static_cast<double>(tp);
    const double seen =
        static_cast<double>(tp + static_cast<int64_t>(precisions[k]));
    // seen is exact (below 2**53), so this rounds as the official's float
    // arrays do: 1 + 2**-52 is the only sum that changes.
    precisions[k] = official_epsilon ? tp_count / (seen + kOfficialEpsilon)
                                     : tp_count / seen;
  }
  for (size_t i = events; i-- > 1;) {
    if (precisions[i] > precisions[i - 1]) precisions[i - 1] = precisions[i];
  }
  return events;
}

}  // namespace

double ValidateDetectionScore(double score) {
  if (std::isnan(score)) {
    throw std::invalid_argument("Detection scores must not be NaN.");
  }
  return score;
}

void RankDetections(const InstanceAnnotation* detections, size_t count,
                    std::vector<uint64_t>* order) {
  for (size_t d = 0; d < count; ++d)
    ValidateDetectionScore(detections[d].score);
  order->resize(count);
  std::iota(order->begin(), order->end(), uint64_t{0});
  // Stable: equal scores keep their input order, as the reference does.
  const auto higher = [detections](uint64_t i, uint64_t j) {
    return detections[i].score > detections[j].score;
  };
  if (count > 16) {
    std::stable_sort(order->begin(), order->end(), higher);
    return;
  }
  // Short lists, the usual case, sort in place without the merge buffer;
  // moving past strictly lower scores only keeps ties in order.
  uint64_t* o = order->data();
  for (size_t k = 1; k < count; ++k) {
    const uint64_t moving = o[k];
    size_t j = k;
    for (; j > 0 && higher(moving, o[j - 1]); --j) o[j] = o[j - 1];
    o[j] = moving;
  }
}

void SortInstancesByDetectionScore(
    const std::vector<InstanceAnnotation>& detections,
    std::vector<uint64_t>* detection_sorted_indices) {
  RankDetections(detections.data(), detections.size(),
                 detection_sorted_indices);
}

void OrderGroundTruths(const std::array<double, 2>& area_range,
                       const InstanceAnnotation* ground_truths, size_t count,
                       std::vector<uint64_t>* order,
                       std::vector<bool>* ignores) {
  ignores->clear();
  ignores->reserve(count);
  size_t kept = 0;
  for (size_t j = 0; j < count; ++j) {
    const InstanceAnnotation& ground_truth = ground_truths[j];
    // Both bounds are inclusive; a NaN area fails both tests and is kept.
    const bool ignored = ground_truth.ignore ||
                         ground_truth.area < area_range[0] ||
                         ground_truth.area > area_range[1];
    ignores->push_back(ignored);
    if (!ignored) ++kept;
  }
  order->resize(count);
  size_t next_kept = 0;
  size_t next_ignored = kept;
  for (size_t j = 0; j < count; ++j) {
    (*order)[(*ignores)[j] ? next_ignored++ : next_kept++] = j;
  }
}

void SortInstancesByIgnore(const std::array<double, 2>& area_range,
                           const std::vector<InstanceAnnotation>& ground_truths,
                           std::vector<uint64_t>* ground_truth_sorted_indices,
                           std::vector<bool>* ignores) {
  OrderGroundTruths(area_range, ground_truths.data(), ground_truths.size(),
                    ground_truth_sorted_indices, ignores);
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
  MatchScratch scratch;
  MatchRanked(detections.data(), detection_sorted_indices, ground_truths.data(),
              ground_truth_sorted_indices, ignores, ious, iou_thresholds,
              area_range, &scratch, results);
}

void ClearKeepingCapacity(ImageEvaluation* record) {
  record->detection_matches.clear();
  record->ground_truth_matches.clear();
  record->detection_scores.clear();
  record->ground_truth_ignores.clear();
  record->detection_ignores.clear();
  record->matched_pairs.clear();
}

void ComputeCurve(const uint8_t* kinds, const unsigned long* order,
                  size_t count, int valid_ground_truth_count,
                  const std::vector<double>& recall_thresholds,
                  const std::vector<double>& scores,
                  std::vector<double>* event_precisions,
                  std::vector<double>* event_scores, const CurveOutput& output,
                  bool official_epsilon) {
  if (valid_ground_truth_count <= 0) {
    throw std::invalid_argument(
        "A curve needs a ground truth that is not ignored; got " +
        std::to_string(valid_ground_truth_count) + ".");
  }
  std::vector<double>& precisions = *event_precisions;
  std::vector<double>& at_event = *event_scores;
  const size_t events = CurveEvents(kinds, order, count, scores,
                                    official_epsilon, &precisions, &at_event);
  const double valid = static_cast<double>(valid_ground_truth_count);
  const auto recall_at = [valid](size_t event) {
    return static_cast<double>(event + 1) / valid;
  };
  output.recall[static_cast<size_t>(output.recall_index)] =
      count == 0 ? 0.0 : static_cast<double>(events) / valid;
  // Before the first true positive precision and recall are 0.
  const double first_recall =
      count > 0 && kinds[order[0]] == kTruePositive ? recall_at(0) : 0.0;
  size_t scanned = 0;
  double scanned_threshold = -std::numeric_limits<double>::infinity();
  int64_t position = output.offset;
  for (size_t r = 0; r < recall_thresholds.size();
       ++r, position += output.stride) {
    if (position < 0 || static_cast<size_t>(position) >= output.size) {
      throw std::runtime_error(
          "Precision or score output index is outside its output buffer.");
    }
    const size_t p = static_cast<size_t>(position);
    // The first position whose recall is not below the threshold, as a
    // lower bound over the recall of every position would find it.
    const double threshold = recall_thresholds[r];
    double precision = 0.0, score = 0.0;
    if (count > 0 && !(first_recall < threshold)) {
      precision = events > 0 ? precisions[0] : 0.0;
      score = scores[order[0]];
    } else {
      // Thresholds usually ascend: the search resumes where the last one
      // stopped, and starts over only for a lower one.
      if (!(threshold >= scanned_threshold)) scanned = 0;
      while (scanned < events && recall_at(scanned) < threshold) ++scanned;
      scanned_threshold = threshold;
      if (scanned < events) {
        precision = precisions[scanned];
        score = at_event[scanned];
      }
    }
    output.precision[p] = precision;
    output.scores[p] = score;
  }
}

size_t AlignedDetectionCount(const ImageEvaluation& record, int threshold_count,
                             size_t rank) {
  const size_t n = record.detection_matches.size();
  // A threshold count of 0 cannot describe any detection buffer.
  if (threshold_count <= 0 || n % static_cast<size_t>(threshold_count) != 0 ||
      n != record.detection_ignores.size()) {
    throw std::runtime_error(kUnaligned);
  }
  const size_t D = n / static_cast<size_t>(threshold_count);
  if (D != record.detection_scores.size() || rank >= D) {
    throw std::runtime_error(kUnaligned);
  }
  return D;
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
    throw std::runtime_error(
        "Recall output index is outside the output buffer.");
  }
  curve_precisions->clear();
  curve_recalls->clear();
  curve_precisions->reserve(detection_order.size());
  curve_recalls->reserve(detection_order.size());
  if (evaluations.empty() && !detection_order.empty()) {
    throw std::runtime_error(
        "Detection indices require at least one evaluation.");
  }
  // The kinds of the listed detections, indexed like the collected lists.
  std::vector<uint8_t> kinds(collected_scores.size(), kNeither);
  for (unsigned long j : detection_order) {
    if (j >= detection_evaluation_indices.size() ||
        j >= detection_ranks.size() || j >= collected_scores.size()) {
      throw std::runtime_error(
          "Detection index is outside the accumulated evaluation inputs.");
    }
    const unsigned long e = detection_evaluation_indices[j];
    if (e >= evaluations.size()) {
      throw std::runtime_error(
          "Evaluation index is outside the available evaluations.");
    }
    const ImageEvaluation& evaluation = evaluations[e];
    const size_t d = detection_ranks[j];
    const size_t D = AlignedDetectionCount(evaluation, iou_count, d);
    const size_t k = static_cast<size_t>(iou_index) * D + d;
    if (iou_index < 0 || k >= evaluation.detection_matches.size()) {
      throw std::runtime_error(
          "Detection result index is outside its evaluation buffers.");
    }
    kinds[j] = ClassifyDetection(evaluation, k);
  }
  ComputeCurve(kinds.data(), detection_order.data(), detection_order.size(),
               valid_ground_truth_count, recall_thresholds, collected_scores,
               curve_precisions, curve_recalls,
               {precision_out->data(), scores_out->data(),
                std::min(precision_out->size(), scores_out->size()),
                recall_out->data(), precision_offset, precision_stride,
                recall_index},
               false);
}

void AdviseHugePages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (begin + bytes) & ~(kHugePage - 1);
  if (data == nullptr || end <= first) return;
  // Refusal is harmless: the pages are then faulted in one by one.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

Tables AllocateTables(const AccumulateSettings& s) {
  const int64_t table_size = CheckedCellCount({s.T, s.R, s.K, s.A, s.M});
  const int64_t recall_size = CheckedCellCount({s.T, s.K, s.A, s.M});
  return Tables{LargeVector(static_cast<size_t>(table_size), -1.0),
                LargeVector(static_cast<size_t>(table_size), -1.0),
                LargeVector(static_cast<size_t>(recall_size), -1.0)};
}

namespace {

UnfilledTables::Storage Unfilled(int64_t count) {
  // A table of a huge page or more takes whole huge pages from start to
  // end, so that none of it is left to 4 KiB pages at unaligned ends.
  // Nothing is written, so no page is touched here.
  constexpr size_t kHugePage = size_t{1} << 21;
  const size_t bytes = static_cast<size_t>(count) * sizeof(double);
  void* values = nullptr;
  if (bytes < kHugePage) {
    values = std::malloc(std::max<size_t>(bytes, 1));
  } else {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    values = std::aligned_alloc(kHugePage, rounded);
    AdviseHugePages(values, rounded);
  }
  if (values == nullptr) throw std::bad_alloc();
  return UnfilledTables::Storage(static_cast<double*>(values));
}

}  // namespace

void UnfilledTables::Free::operator()(double* values) const {
  std::free(values);
}

UnfilledTables AllocateUnfilledTables(const AccumulateSettings& s) {
  const int64_t table_size = CheckedCellCount({s.T, s.R, s.K, s.A, s.M});
  const int64_t recall_size = CheckedCellCount({s.T, s.K, s.A, s.M});
  return UnfilledTables{Unfilled(table_size), Unfilled(table_size),
                        Unfilled(recall_size)};
}

TableSpans SpansOf(Tables* tables) {
  return {tables->precision.data(), tables->scores.data(),
          tables->recall.data()};
}

int BuildSortedDetectionList(
    const std::vector<ImageEvaluation>& evaluations, long offset, long count,
    int max_detections,
    std::vector<unsigned long>* detection_evaluation_indices,
    std::vector<double>* collected_scores,
    std::vector<unsigned long>* detection_order,
    std::vector<unsigned long>* detection_ranks) {
  const long available = static_cast<long>(evaluations.size());
  if (offset < 0 || count < 0 || max_detections < 0 || offset > available ||
      count > available - offset) {
    throw std::runtime_error(
        "Evaluation slice is outside the available evaluations.");
  }
  const size_t first = static_cast<size_t>(offset);
  const size_t records = static_cast<size_t>(count);
  const size_t limit = static_cast<size_t>(max_detections);
  // Reserve what the slice really holds: a huge maxDets must not allocate
  // count x maxDets entries.
  size_t total = 0;
  for (size_t k = 0; k < records; ++k) {
    total += std::min(evaluations[first + k].detection_scores.size(), limit);
  }
  detection_evaluation_indices->clear();
  collected_scores->clear();
  detection_ranks->clear();
  detection_evaluation_indices->reserve(total);
  collected_scores->reserve(total);
  detection_ranks->reserve(total);

  int valid_ground_truth_count = 0;
  for (size_t k = 0; k < records; ++k) {
    const ImageEvaluation& evaluation = evaluations[first + k];
    const size_t taken = std::min(evaluation.detection_scores.size(), limit);
    for (size_t d = 0; d < taken; ++d) {
      detection_evaluation_indices->push_back(first + k);
      detection_ranks->push_back(d);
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

void AccumulateCell(const AccumulateSettings& s,
                    const std::vector<ImageEvaluation>& evaluations,
                    int64_t offset, int64_t k, int64_t a,
                    AccumulateScratch* scratch, Tables* tables) {
  if (s.max_detections.empty()) return;
  const int largest =
      *std::max_element(s.max_detections.begin(), s.max_detections.end());
  const int valid_ground_truths = BuildSortedDetectionList(
      evaluations, static_cast<long>(offset), s.I, largest,
      &scratch->evaluation_indices, &scratch->scores, &scratch->order,
      &scratch->ranks);
  if (valid_ground_truths == 0 || s.M <= 0 || s.T <= 0) return;
  ClassifyDetections(evaluations, s.T, scratch);
  const size_t n = scratch->evaluation_indices.size();
  const int64_t K = s.K;
  const int64_t A = s.A;
  const int64_t M = s.M;
  for (int m = 0; m < s.M; ++m) {
    const std::vector<unsigned long>* chosen = &scratch->order;
    if (s.max_detections[static_cast<size_t>(m)] != largest) {
      // Filtering the stable order gives what a sort of the kept detections
      // alone would give.
      const uint64_t limit = static_cast<uint64_t>(
          static_cast<int64_t>(s.max_detections[static_cast<size_t>(m)]));
      scratch->filtered.clear();
      for (unsigned long j : scratch->order) {
        if (static_cast<uint64_t>(scratch->ranks[j]) < limit)
          scratch->filtered.push_back(j);
      }
      chosen = &scratch->filtered;
    }
    for (int t = 0; t < s.T; ++t) {
      const int64_t cell = ((t * K * s.R + k) * A + a) * M + m;
      const int64_t recall_cell = ((t * K + k) * A + a) * M + m;
      ComputeCurve(scratch->kinds.data() + static_cast<size_t>(t) * n,
                   chosen->data(), chosen->size(), valid_ground_truths,
                   s.recall_thresholds, scratch->scores,
                   &scratch->curve_precisions, &scratch->curve_recalls,
                   {tables->precision.data(), tables->scores.data(),
                    std::min(tables->precision.size(), tables->scores.size()),
                    tables->recall.data(), cell, K * A * M, recall_cell},
                   s.official_epsilon);
    }
  }
}

void AccumulateRecords(const AccumulateSettings& s,
                       const std::vector<ImageEvaluation>& evaluations,
                       int64_t worker_limit, Tables* tables) {
  if (s.max_detections.empty()) return;
  const int64_t A = s.A;
  RunTasksWithState<AccumulateScratch>(
      static_cast<int64_t>(s.K) * A, worker_limit,
      [&](int64_t task, AccumulateScratch* scratch) {
        const int64_t k = task / A;
        const int64_t a = task % A;
        AccumulateCell(s, evaluations, (k * A + a) * s.I, k, a, scratch,
                       tables);
      },
      [](AccumulateScratch*) {});
}

void RankDetectionPairs(int max_detections, int64_t worker_limit,
                        EvaluationPairs* pairs) {
  const size_t count = static_cast<size_t>(pairs->I * pairs->C);
  if (max_detections < 0 && count > 0) {
    // As RankPairs fails every pair.
    throw std::length_error("max_detections must not be negative; got " +
                            std::to_string(max_detections) + ".");
  }
  const size_t limit = static_cast<size_t>(std::max(max_detections, 0));
  const FlatInstanceGrid& detections = pairs->detections;
  std::vector<size_t>& offsets = pairs->order_offsets;
  // The pairs with detections: the grid's list, or found by the pass below.
  std::vector<size_t> scanned;
  const std::vector<size_t>& ranked =
      detections.filled ? *detections.filled : scanned;
  size_t largest = 0;
  if (detections.filled) {
    for (size_t k : ranked) largest = std::max(largest, detections.cell_size(k));
  }
  if (detections.filled && largest <= limit) {
    // No pair is cut: the ranked lists lie where the detections do.
    offsets = detections.offsets;
  } else {
    AssignLarge(&offsets, count + 1, size_t{0});
    for (size_t k = 0; k < count; ++k) {
      const size_t size = detections.cell_size(k);
      if (size > 0 && !detections.filled) scanned.push_back(k);
      offsets[k + 1] = offsets[k] + std::min(size, limit);
    }
  }
  pairs->orders.resize(offsets.back());
  const int64_t n = static_cast<int64_t>(ranked.size());
  // Runs of pairs per task: most hold a handful of detections, too little
  // work to be worth a turn of the shared counter each.
  const int64_t workers = std::min(std::max<int64_t>(worker_limit, 1), n);
  const int64_t tasks = std::min<int64_t>(n, 16 * workers);
  uint64_t* orders = pairs->orders.data();
  RunTasksWithState<std::vector<uint64_t>>(
      tasks, workers,
      [&](int64_t task, std::vector<uint64_t>* order) {
        const size_t begin = static_cast<size_t>(n * task / tasks);
        const size_t end = static_cast<size_t>(n * (task + 1) / tasks);
        for (size_t p = begin; p < end; ++p) {
          const size_t k = ranked[p];
          RankDetections(detections.cell_begin(k), detections.cell_size(k),
                         order);
          const size_t kept = offsets[k + 1] - offsets[k];
          std::copy(order->begin(),
                    order->begin() + static_cast<std::ptrdiff_t>(kept),
                    orders + offsets[k]);
        }
      },
      [](std::vector<uint64_t>*) {});
}

CategoryImages NonEmptyPairs(const EvaluationPairs& pairs) {
  const size_t I = static_cast<size_t>(pairs.I);
  const size_t C = static_cast<size_t>(pairs.C);
  // Where both grids list their filled pairs, the union of those lists;
  // else a pass over every pair.
  const bool listed = pairs.ground_truths.filled && pairs.detections.filled;
  std::vector<size_t> both;
  if (listed) {
    const std::vector<size_t>& g = *pairs.ground_truths.filled;
    const std::vector<size_t>& d = *pairs.detections.filled;
    both.reserve(g.size() + d.size());
    std::set_union(g.begin(), g.end(), d.begin(), d.end(),
                   std::back_inserter(both));
  }
  // Calls f(i, c) for every non-empty pair, in the layout's order: within a
  // category the images ascend in either.
  const auto each_nonempty = [&pairs, &both, listed, I, C](const auto& f) {
    if (listed) {
      for (size_t pair : both) {
        f(static_cast<size_t>(pairs.ImageOf(pair)),
          static_cast<size_t>(pairs.CategoryOf(pair)));
      }
      return;
    }
    const auto visit = [&](size_t i, size_t c, size_t pair) {
      if (pairs.ground_truths.cell_size(pair) > 0 ||
          pairs.detections.cell_size(pair) > 0) {
        f(i, c);
      }
    };
    size_t pair = 0;
    if (pairs.category_major) {
      for (size_t c = 0; c < C; ++c)
        for (size_t i = 0; i < I; ++i) visit(i, c, pair++);
    } else {
      for (size_t i = 0; i < I; ++i)
        for (size_t c = 0; c < C; ++c) visit(i, c, pair++);
    }
  };
  CategoryImages result;
  result.offsets.assign(C + 1, 0);
  each_nonempty([&result](size_t, size_t c) { ++result.offsets[c + 1]; });
  for (size_t c = 0; c < C; ++c) result.offsets[c + 1] += result.offsets[c];
  result.images.resize(result.offsets.back());
  std::vector<size_t> next(result.offsets.begin(), result.offsets.end() - 1);
  each_nonempty([&result, &next](size_t i, size_t c) {
    result.images[next[c]++] = static_cast<int64_t>(i);
  });
  return result;
}

int64_t FirstRangeWithFlags(
    const std::vector<std::array<double, 2>>& area_ranges, int64_t a,
    const InstanceAnnotation* ground_truths, size_t ground_truth_count,
    const InstanceAnnotation* detections, const std::vector<uint64_t>& order,
    std::vector<char>* flags) {
  const size_t width = ground_truth_count + order.size();
  const size_t first = static_cast<size_t>(a) * width;
  flags->resize(first + width);
  const std::array<double, 2>& range = area_ranges[static_cast<size_t>(a)];
  // The tests of OrderGroundTruths and MatchRanked, NaN areas included.
  char* own = flags->data() + first;
  for (size_t j = 0; j < ground_truth_count; ++j) {
    const InstanceAnnotation& truth = ground_truths[j];
    own[j] = truth.ignore || truth.area < range[0] || truth.area > range[1];
  }
  for (size_t d = 0; d < order.size(); ++d) {
    const InstanceAnnotation& detection = detections[order[d]];
    own[ground_truth_count + d] = detection.area < range[0] ||
                                  detection.area > range[1] ||
                                  detection.lvis_mark;
  }
  for (int64_t earlier = 0; earlier < a; ++earlier) {
    const char* theirs = flags->data() + static_cast<size_t>(earlier) * width;
    if (std::equal(own, own + width, theirs)) return earlier;
  }
  return a;
}

void StartCategory(const AccumulateSettings& s, const EvaluationPairs& pairs,
                   const int64_t* images, size_t count, int64_t c,
                   CategoryScratch* scratch) {
  CategoryRanking& ranking = scratch->ranking;
  const size_t largest =
      s.max_detections.empty()
          ? 0
          : static_cast<size_t>(std::max(
                0, *std::max_element(s.max_detections.begin(),
                                     s.max_detections.end())));
  ranking.starts.resize(count + 1);
  ranking.scores.clear();
  ranking.ranks.clear();
  for (size_t slot = 0; slot < count; ++slot) {
    ranking.starts[slot] = ranking.scores.size();
    const size_t pair = pairs.Pair(images[slot], c);
    const size_t first = pairs.order_offsets[pair];
    const size_t taken =
        std::min(pairs.order_offsets[pair + 1] - first, largest);
    const InstanceAnnotation* detections = pairs.detections.cell_begin(pair);
    for (size_t d = 0; d < taken; ++d) {
      ranking.scores.push_back(detections[pairs.orders[first + d]].score);
      ranking.ranks.push_back(d);
    }
  }
  const size_t n = ranking.scores.size();
  ranking.starts[count] = n;
  // Ranked once for every area range: a detection keeps its place in the
  // list whatever range ignores it. Stable, so ties keep image order, then
  // rank order, as the official concatenation does.
  std::vector<unsigned long> order(n);
  std::iota(order.begin(), order.end(), 0UL);
  const std::vector<double>& scores = ranking.scores;
  std::stable_sort(order.begin(), order.end(),
                   [&scores](unsigned long i, unsigned long j) {
                     return scores[i] > scores[j];
                   });
  ranking.orders.resize(s.max_detections.size());
  for (size_t m = 0; m < s.max_detections.size(); ++m) {
    // Filtering the stable order gives what a sort of the kept detections
    // alone would give. A negative limit keeps every detection, as the
    // unsigned comparison of the per-cell accumulation does.
    const uint64_t limit =
        static_cast<uint64_t>(static_cast<int64_t>(s.max_detections[m]));
    std::vector<unsigned long>& kept = ranking.orders[m];
    kept.clear();
    for (unsigned long e : order) {
      if (static_cast<uint64_t>(ranking.ranks[e]) < limit) kept.push_back(e);
    }
  }
  scratch->kinds.assign(static_cast<size_t>(s.A) * static_cast<size_t>(s.T) * n,
                        kNeither);
  scratch->valid_ground_truths.assign(static_cast<size_t>(s.A), 0);
}

void CollectRecord(const ImageEvaluation& record, size_t slot, int64_t a,
                   int threshold_count, CategoryScratch* scratch) {
  const CategoryRanking& ranking = scratch->ranking;
  const size_t n = ranking.scores.size();
  const size_t first = ranking.starts[slot];
  const size_t taken = ranking.starts[slot + 1] - first;
  const size_t T = static_cast<size_t>(threshold_count);
  if (taken > 0) {
    const size_t D = AlignedDetectionCount(record, threshold_count, taken - 1);
    uint8_t* kinds = scratch->kinds.data() + static_cast<size_t>(a) * T * n;
    for (size_t t = 0; t < T; ++t) {
      for (size_t d = 0; d < taken; ++d) {
        kinds[t * n + first + d] = ClassifyDetection(record, t * D + d);
      }
    }
  }
  int& valid = scratch->valid_ground_truths[static_cast<size_t>(a)];
  for (bool ignored : record.ground_truth_ignores) {
    if (!ignored) ++valid;
  }
}

namespace {

// Copies the category's curves into the tables: for each (threshold, recall
// threshold) the A x M cells of category k are one contiguous run of the
// table, written in one pass, instead of one strided write per curve and
// sample.
void WriteCategory(const AccumulateSettings& s, int64_t k,
                   const CategoryScratch& scratch, const TableSpans& tables) {
  const size_t T = static_cast<size_t>(s.T);
  const size_t R = static_cast<size_t>(s.R);
  const size_t K = static_cast<size_t>(s.K);
  const size_t AM = static_cast<size_t>(s.A) * static_cast<size_t>(s.M);
  const size_t kk = static_cast<size_t>(k);
  for (size_t t = 0; t < T; ++t) {
    for (size_t r = 0; r < R; ++r) {
      const size_t cell = ((t * R + r) * K + kk) * AM;
      double* precision = tables.precision + cell;
      double* scores = tables.scores + cell;
      for (size_t am = 0; am < AM; ++am) {
        const int64_t j = scratch.source[am * T + t];
        const size_t at = static_cast<size_t>(j) * R + r;
        precision[am] = j < 0 ? -1.0 : scratch.precision[at];
        scores[am] = j < 0 ? -1.0 : scratch.scores[at];
      }
    }
    double* recall = tables.recall + (t * K + kk) * AM;
    for (size_t am = 0; am < AM; ++am) {
      const int64_t j = scratch.source[am * T + t];
      recall[am] = j < 0 ? -1.0 : scratch.recall[static_cast<size_t>(j)];
    }
  }
}

}  // namespace

void AccumulateCategory(const AccumulateSettings& s, int64_t k,
                        CategoryScratch* scratch, const TableSpans& tables) {
  const CategoryRanking& ranking = scratch->ranking;
  const size_t n = ranking.scores.size();
  const int64_t T = s.T;
  const int64_t M = s.M;
  const size_t curves = static_cast<size_t>(s.A * M * T);
  const size_t R = static_cast<size_t>(s.R);
  scratch->source.assign(curves, -1);
  if (scratch->precision.size() < curves * R) {
    scratch->precision.resize(curves * R);
    scratch->scores.resize(curves * R);
  }
  if (scratch->recall.size() < curves) scratch->recall.resize(curves);
  std::vector<char>& counted = scratch->counted;
  std::vector<unsigned long>& walked = scratch->walked;
  counted.resize(n);
  for (int64_t a = 0; a < s.A; ++a) {
    const int valid = scratch->valid_ground_truths[static_cast<size_t>(a)];
    if (valid == 0) continue;
    // An entry that is neither a true nor a false positive at any threshold
    // (outside the range and unmatched, mostly) changes no curve of the
    // range: the curves walk the others, and the first entry, whose score
    // a recall threshold of 0 reads whatever its kind.
    const uint8_t* range_kinds = scratch->kinds.data() + static_cast<size_t>(a * T) * n;
    std::fill(counted.begin(), counted.end(), 0);
    for (int64_t t = 0; t < T; ++t) {
      const uint8_t* row = range_kinds + static_cast<size_t>(t) * n;
      for (size_t e = 0; e < n; ++e) counted[e] |= row[e] != kNeither;
    }
    for (int64_t m = 0; m < M; ++m) {
      const std::vector<unsigned long>& listed =
          ranking.orders[static_cast<size_t>(m)];
      // The kept lists of the limits are nested, so one of the same length
      // is the same list: its curves are taken, not walked again. With few
      // detections per image most limits keep them all.
      int64_t same = m;
      for (int64_t earlier = 0; earlier < m && same == m; ++earlier) {
        if (ranking.orders[static_cast<size_t>(earlier)].size() ==
            listed.size()) {
          same = earlier;
        }
      }
      for (int64_t t = 0; t < T; ++t) {
        const int64_t j = (a * M + m) * T + t;
        scratch->source[static_cast<size_t>(j)] = (a * M + same) * T + t;
      }
      if (same != m) continue;
      walked.clear();
      for (size_t i = 0; i < listed.size(); ++i) {
        if (i == 0 || counted[listed[i]]) walked.push_back(listed[i]);
      }
      for (int64_t t = 0; t < T; ++t) {
        const int64_t j = (a * M + m) * T + t;
        ComputeCurve(
            range_kinds + static_cast<size_t>(t) * n, walked.data(),
            walked.size(), valid, s.recall_thresholds, ranking.scores,
            &scratch->curve_precisions, &scratch->curve_recalls,
            {scratch->precision.data(), scratch->scores.data(), curves * R,
             scratch->recall.data(), j * s.R, 1, j},
            s.official_epsilon);
      }
    }
  }
  WriteCategory(s, k, *scratch, tables);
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

int64_t HardwareWorkerCount() {
  return std::max<int64_t>(
      1, static_cast<int64_t>(std::thread::hardware_concurrency()));
}

}  // namespace coco_eval::COCOeval
