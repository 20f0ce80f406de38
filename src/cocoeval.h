// The COCO evaluation core: the two records that pass between the stages, the
// ordering and greedy matching of one image, the per-image driver, and the
// accumulation of per-image records into precision, recall and score tables.
// The pure loops take and fill plain vectors so they can run without the
// interpreter lock.
#ifndef TRIVEX_EVAL_COCOEVAL_H_
#define TRIVEX_EVAL_COCOEVAL_H_

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

namespace coco_eval {
namespace COCOeval {

class LightweightDataset;

// One ground truth or detection, reduced to what the matching reads.
struct InstanceAnnotation {
  InstanceAnnotation(uint64_t id, double score, double area, bool is_crowd,
                     bool ignore, bool lvis_mark)
      : id(id),
        score(score),
        area(area),
        is_crowd(is_crowd),
        ignore(ignore),
        lvis_mark(lvis_mark) {}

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

// Returns `score`, or throws std::invalid_argument when it is NaN.
double ValidateDetectionScore(double score);

// Fills `*detection_sorted_indices` with the stable descending-score order.
void SortInstancesByDetectionScore(
    const std::vector<InstanceAnnotation>& detections,
    std::vector<uint64_t>* detection_sorted_indices);

// Flags ground truths ignored under `area_range` (indexed by input position)
// and fills the stable partition that puts the non-ignored ones first.
void SortInstancesByIgnore(const std::array<double, 2>& area_range,
                           const std::vector<InstanceAnnotation>& ground_truths,
                           std::vector<uint64_t>* ground_truth_sorted_indices,
                           std::vector<bool>* ignores);

// Matches the ranked detections of one cell greedily at every threshold.
void MatchDetectionsToGroundTruth(
    const std::vector<InstanceAnnotation>& detections,
    const std::vector<uint64_t>& detection_sorted_indices,
    const std::vector<InstanceAnnotation>& ground_truths,
    const std::vector<uint64_t>& ground_truth_sorted_indices,
    const std::vector<bool>& ignores,
    const std::vector<std::vector<double>>& ious,
    const std::vector<double>& iou_thresholds,
    const std::array<double, 2>& area_range, ImageEvaluation* results);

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

// Collects the detections of one accumulation cell over its slice of records,
// orders them by descending score and returns the non-ignored ground truths.
int BuildSortedDetectionList(const std::vector<ImageEvaluation>& evaluations,
                             long offset, long count, int max_detections,
                             std::vector<unsigned long>* detection_evaluation_indices,
                             std::vector<double>* collected_scores,
                             std::vector<unsigned long>* detection_order,
                             std::vector<unsigned long>* detection_ranks);

// Writes the final recall and the interpolated precision and score at every
// recall threshold for one IoU threshold of one cell.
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

pybind11::dict Accumulate(const pybind11::object& params,
                          const std::vector<ImageEvaluation>& evaluations);

pybind11::dict EvaluateAccumulate(const pybind11::object& params,
                                  const ImageCategoryIous& image_category_ious,
                                  const LightweightDataset& gt_dataset,
                                  const LightweightDataset& dt_dataset,
                                  const std::vector<double>& image_ids,
                                  const std::vector<double>& category_ids,
                                  bool use_cats);

// Returns the area under the monotone envelope of `precision`, one rectangle
// wherever recall changes. Throws std::invalid_argument when `precision` is
// shorter than `recall`.
long double calc_auc(const std::vector<long double>& recall,
                     const std::vector<long double>& precision);

// Converts every item of `list` to T with the binding library's casts.
template <typename T>
std::vector<T> list_to_vec(const pybind11::list& list);

extern template std::vector<int> list_to_vec<int>(const pybind11::list&);
extern template std::vector<double> list_to_vec<double>(const pybind11::list&);
extern template std::vector<std::array<double, 2>>
list_to_vec<std::array<double, 2>>(const pybind11::list&);

}  // namespace COCOeval
}  // namespace coco_eval

#endif  // TRIVEX_EVAL_COCOEVAL_H_
