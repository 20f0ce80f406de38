#include "cocoeval.h"

#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "dataset.h"

namespace py = pybind11;

namespace coco_eval::COCOeval {
namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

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

void AddMatchedPairs(const ImageEvaluation& record, MatchedMap* matched) {
  for (const auto& pair : record.matched_pairs) {
    AddMatched({pair.detection_id, pair.ground_truth_id}, pair.iou, matched);
  }
}

// The per-image work of one call: its arguments, and the pairs read from the
// two stores while the interpreter lock was held.
struct ImagesJob {
  const std::vector<std::array<double, 2>>& area_ranges;
  int max_detections;
  const std::vector<double>& iou_thresholds;
  const ImageCategoryIous& image_category_ious;
  const std::vector<double>& image_ids;
  const std::vector<double>& category_ids;
  bool use_cats;
  EvaluationPairs pairs;

  int64_t I() const { return pairs.I; }
  int64_t C() const { return pairs.C; }
  int64_t A() const { return static_cast<int64_t>(area_ranges.size()); }

  std::string PairName(int64_t i, int64_t c) const {
    return "image_category_ious[" + std::to_string(i) + "][" +
           std::to_string(c);
  }

  std::string PairIds(int64_t i, int64_t c) const {
    return " for image id " + FormatId(image_ids[static_cast<size_t>(i)]) +
           (use_cats ? " and category id " +
                           FormatId(category_ids[static_cast<size_t>(c)])
                     : std::string(" with merged categories"));
  }

  // Checks the IoU matrix of pair (i, c) against its ranked detections and
  // its ground truths.
  void CheckIous(int64_t i, int64_t c, size_t ranked, size_t G) const {
    const auto& ious =
        image_category_ious[static_cast<size_t>(i)][static_cast<size_t>(c)];
    const size_t expected_rows = G > 0 ? ranked : 0;
    if (ious.size() != expected_rows) {
      throw std::runtime_error(
          PairName(i, c) + "]" + PairIds(i, c) +
          " has an invalid detection dimension; expected " +
          std::to_string(expected_rows) + ", got " +
          std::to_string(ious.size()) + ".");
    }
    for (size_t r = 0; r < ious.size(); ++r) {
      if (ious[r].size() != G) {
        throw std::runtime_error(
            PairName(i, c) + "][" + std::to_string(r) + "]" + PairIds(i, c) +
            " has an invalid ground-truth dimension; expected " +
            std::to_string(G) + ", got " + std::to_string(ious[r].size()) +
            ".");
      }
    }
  }

  const std::vector<std::vector<double>>& Rows(int64_t i, int64_t c) const {
    return image_category_ious[static_cast<size_t>(i)][static_cast<size_t>(c)];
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
                        const std::vector<double>& category_ids,
                        bool use_cats) {
  const int64_t I = static_cast<int64_t>(image_ids.size());
  const int64_t C = use_cats ? static_cast<int64_t>(category_ids.size()) : 1;
  const int64_t A = static_cast<int64_t>(area_ranges.size());
  if (static_cast<int64_t>(image_category_ious.size()) != I) {
    throw std::runtime_error(
        "image_category_ious must contain one entry per image; expected " +
        std::to_string(I) + ", got " +
        std::to_string(image_category_ious.size()) + ".");
  }
  ImagesJob job{
      area_ranges, max_detections, iou_thresholds, image_category_ious,
      image_ids,   category_ids,   use_cats,       {}};
  job.pairs.I = I;
  job.pairs.C = C;
  job.pairs.ground_truths =
      gt_dataset.get_flat_instances(image_ids, category_ids, use_cats);
  job.pairs.detections =
      dt_dataset.get_flat_instances(image_ids, category_ids, use_cats);
  for (int64_t i = 0; i < I; ++i) {
    const size_t entries = image_category_ious[static_cast<size_t>(i)].size();
    if (static_cast<int64_t>(entries) != C) {
      throw std::runtime_error(
          "image_category_ious[" + std::to_string(i) + "] for image id " +
          FormatId(image_ids[static_cast<size_t>(i)]) +
          " must contain one entry per evaluated category; expected " +
          std::to_string(C) + ", got " + std::to_string(entries) + ".");
    }
  }
  gt_dataset.clear_cache_entries(image_ids, category_ids);
  dt_dataset.clear_cache_entries(image_ids, category_ids);
  // Result positions are 32-bit in the accumulation; refuse what they cannot
  // address instead of wrapping around.
  if (C * A * I > kMaxCount) {
    throw std::length_error(
        "The evaluation has too many cells: categories x area ranges x images "
        "is " +
        std::to_string(C * A * I) + ", above the limit of " +
        std::to_string(kMaxCount) + ".");
  }
  return job;
}

// Ranks every pair and checks its IoU matrix. Runs without the lock.
void RankAndCheck(ImagesJob* job) {
  const ImagesJob& view = *job;
  RankPairs(
      job->max_detections,
      [&view](int64_t i, int64_t c, size_t ranked, size_t G) {
        view.CheckIous(i, c, ranked, G);
      },
      HardwareWorkerCount(), &job->pairs);
}

std::vector<ImageEvaluation> MatchAll(const ImagesJob& job) {
  return MatchPairs(
      job.pairs, job.area_ranges, job.iou_thresholds,
      [&job](int64_t i, int64_t c, std::vector<double>*)
          -> const std::vector<std::vector<double>>& { return job.Rows(i, c); },
      HardwareWorkerCount());
}

// The parameters that the accumulation reads, in the order it reads them.
AccumulateSettings ReadAccumulateSettings(const py::object& params) {
  AccumulateSettings settings;
  settings.recall_thresholds =
      list_to_vec<double>(AttributeAsList(params, "recThrs"));
  settings.max_detections =
      list_to_vec<int>(AttributeAsList(params, "maxDets"));
  settings.T = AttributeLength(params, "iouThrs");
  settings.R = AttributeLength(params, "recThrs");
  const int use_cats = params.attr("useCats").cast<int>();
  settings.K = use_cats == 1 ? AttributeLength(params, "catIds") : 1;
  settings.A = AttributeLength(params, "areaRng");
  settings.M = AttributeLength(params, "maxDets");
  settings.I = AttributeLength(params, "imgIds");
  return settings;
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

// What the one-step call reads before it evaluates, in this order.
struct EvaluationSettings {
  std::vector<int> max_detections;
  std::vector<std::array<double, 2>> area_ranges;
  std::vector<double> iou_thresholds;
};

EvaluationSettings ReadEvaluationSettings(const py::object& params) {
  EvaluationSettings settings{
      list_to_vec<int>(AttributeAsList(params, "maxDets")),
      list_to_vec<std::array<double, 2>>(AttributeAsList(params, "areaRng")),
      list_to_vec<double>(AttributeAsList(params, "iouThrs"))};
  // The per-image limit is the last maxDets value; without one there is none.
  if (settings.max_detections.empty()) {
    throw std::invalid_argument(
        "params.maxDets must hold at least one detection limit.");
  }
  return settings;
}

// Whether the tables can be filled cell by cell straight from the pairs: the
// settings must describe exactly the evaluated cells, and there must be
// enough (category, area range) cells to share among the workers.
bool UseFusedSchedule(const AccumulateSettings& settings,
                      const ImagesJob& job) {
  const bool aligned =
      settings.K == job.C() && settings.A == job.A() && settings.I == job.I() &&
      settings.T == static_cast<int>(job.iou_thresholds.size()) &&
      !settings.max_detections.empty();
  return aligned && job.C() * job.A() >= 2 * HardwareWorkerCount();
}

// The records of the whole call, as the two calls would pass them on, then
// accumulated. Runs without the lock.
size_t AccumulateThroughRecords(const ImagesJob& job,
                                const AccumulateSettings& settings,
                                Tables* tables, MatchedMap* matched) {
  const std::vector<ImageEvaluation> records = MatchAll(job);
  AccumulateRecords(settings, records, HardwareWorkerCount(), tables);
  for (const ImageEvaluation& record : records)
    AddMatchedPairs(record, matched);
  return records.size();
}

// Matches and accumulates cell by cell. Runs without the lock.
size_t AccumulateFused(const ImagesJob& job, const AccumulateSettings& settings,
                       Tables* tables, MatchedMap* matched) {
  const auto workers = MatchAndAccumulateCells<MatchedMap>(
      job.pairs, job.area_ranges, job.iou_thresholds,
      [&job](int64_t i, int64_t c, std::vector<double>*)
          -> const std::vector<std::vector<double>>& { return job.Rows(i, c); },
      settings,
      [](const ImageEvaluation& record, MatchedMap* own) {
        AddMatchedPairs(record, own);
      },
      HardwareWorkerCount(), tables);
  // Matching never records a NaN IoU, so merging the workers' maxima in any
  // order gives the maxima over the whole evaluation list.
  size_t entries = 0;
  for (const auto& worker : workers) entries += worker.extra.size();
  matched->reserve(entries);
  for (const auto& worker : workers) {
    for (const auto& entry : worker.extra)
      AddMatched(entry.first, entry.second, matched);
  }
  return static_cast<size_t>(job.C() * job.A() * job.I());
}

}  // namespace

std::vector<ImageEvaluation> EvaluateImages(
    const std::vector<std::array<double, 2>>& area_ranges, int max_detections,
    const std::vector<double>& iou_thresholds,
    const ImageCategoryIous& image_category_ious,
    const LightweightDataset& gt_dataset, const LightweightDataset& dt_dataset,
    const std::vector<double>& image_ids,
    const std::vector<double>& category_ids, bool use_cats) {
  ImagesJob job = PrepareImages(area_ranges, max_detections, iou_thresholds,
                                image_category_ious, gt_dataset, dt_dataset,
                                image_ids, category_ids, use_cats);
  if (job.I() * job.C() == 0) {
    return std::vector<ImageEvaluation>(
        static_cast<size_t>(job.C() * job.A() * job.I()));
  }
  // Workers read only the pairs copied out of the stores and the caller's
  // IoU lists above; no Python object is touched.
  py::gil_scoped_release release;
  RankAndCheck(&job);
  return MatchAll(job);
}

py::dict Accumulate(const py::object& params,
                    const std::vector<ImageEvaluation>& evaluations) {
  const AccumulateSettings settings = ReadAccumulateSettings(params);
  Tables tables = AllocateTables(settings);
  {
    // Workers read only the records and settings copied above.
    py::gil_scoped_release release;
    AccumulateRecords(settings, evaluations, HardwareWorkerCount(), &tables);
  }
  MatchedMap matched;
  for (const ImageEvaluation& record : evaluations)
    AddMatchedPairs(record, &matched);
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
  const EvaluationSettings evaluation = ReadEvaluationSettings(params);
  ImagesJob job =
      PrepareImages(evaluation.area_ranges, evaluation.max_detections.back(),
                    evaluation.iou_thresholds, image_category_ious, gt_dataset,
                    dt_dataset, image_ids, category_ids, use_cats);
  {
    // Every pair is ranked and checked first, so that its errors come before
    // anything the accumulation reads from params, as with the two calls.
    // Workers read only the pairs and IoU lists; no Python object is touched.
    py::gil_scoped_release release;
    RankAndCheck(&job);
  }
  const AccumulateSettings settings = ReadAccumulateSettings(params);
  Tables tables = AllocateTables(settings);
  MatchedMap matched;
  size_t evaluations_size = 0;
  {
    // As above: the pairs, the IoU lists and the settings read before.
    py::gil_scoped_release release;
    evaluations_size =
        UseFusedSchedule(settings, job)
            ? AccumulateFused(job, settings, &tables, &matched)
            : AccumulateThroughRecords(job, settings, &tables, &matched);
  }
  return BuildAccumulateResult(params, settings, tables, matched,
                               evaluations_size);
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

}  // namespace coco_eval::COCOeval
