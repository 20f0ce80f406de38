// The COCO analysis in one pass: every (image, category) pair is matched at
// the strict IoU thresholds against its own ground truths, and at the loose
// threshold twice more with the ground truths of related categories of its
// image added as ignored copies (those of its supercategory, then all
// others), so that a detection on one of them is neither true nor false.
// The records of all three feed one accumulation per category, and the
// strict matches of the first area range come out detection by detection
// in the accumulation's order.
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
#include "owned_array.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using COCOeval::AccumulateSettings;
using COCOeval::BlockRows;
using COCOeval::CategoryImages;
using COCOeval::CategoryScratch;
using COCOeval::EvaluationPairs;
using COCOeval::ImageEvaluation;
using COCOeval::InstanceAnnotation;
using COCOeval::MatchScratch;
using COCOeval::Tables;

constexpr char kWhere[] = "analysis_columns";

size_t At(int64_t i) { return static_cast<size_t>(i); }

// What every category reads: the ranked pairs, the image blocks, the
// categories related to each and the file order of the ground truths.
struct Inputs {
  const EvaluationPairs& pairs;
  const ImageBlocks& blocks;
  const std::vector<int64_t>& groups;    // per category, -1: none
  const std::vector<int64_t>& gt_order;  // per grouped ground truth: file row
  const std::vector<int64_t>& dt_order;  // per grouped detection: file row
  const std::vector<int64_t>& gt_file_row;  // per ground-truth input row
  const std::vector<int64_t>& gt_category;  // per grouped ground truth
  const std::vector<std::array<double, 2>>& areas;
  std::vector<double> strict, loose;
};

// The strict matches of the first area range, by category in the
// accumulation's order: the file row of the detection, its image and score,
// and per threshold the file row of its ground truth (-1: none) and its flag.
struct Outputs {
  std::vector<size_t> category_offsets;
  std::vector<int64_t> rows, images, matched;
  std::vector<double> scores;
  std::vector<char> ignored;
  std::vector<int64_t> gt_counts;
};

// One pair's ground truths with copies of those of the related categories,
// flagged ignored, in file order; and their columns of the image block.
struct Merged {
  bool copies = false;
  std::vector<InstanceAnnotation> records;
  std::vector<size_t> columns;
  std::vector<double> block;
};

struct Worker {
  CategoryScratch accumulate;
  MatchScratch match;
  std::vector<uint64_t> order;
  ImageEvaluation strict, loose, combined;
  Merged similar, other;
  // Per entry of the category, its slot; per entry x threshold its match.
  std::vector<size_t> slot_of;
  std::vector<int64_t> matched;
  std::vector<char> ignored;
};

// Fills `merged` for pair (i, c): own ground truths and, where related(c'),
// those of category c', ignored, ordered by file row.
template <typename Related>
void Merge(const Inputs& in, int64_t i, int64_t c, size_t row0, size_t ranked,
           const Related& related, Merged* merged) {
  const EvaluationPairs& p = in.pairs;
  const auto [g0, g1] = ImageGroundTruths(p, i);
  const size_t width = g1 - g0;
  const double* block = in.blocks.Block(i);
  const double threshold = std::min(in.loose.front(), COCOeval::kIouCap);
  // A copy that no detection reaches at the loose threshold is never
  // matched, and an ignored ground truth changes nothing else: leave it out.
  const auto reached = [&](size_t column) {
    for (size_t d = 0; d < ranked; ++d) {
      if (block[(row0 + d) * width + column] >= threshold) return true;
    }
    return false;
  };
  merged->columns.clear();
  for (size_t g = g0; g < g1; ++g) {
    const int64_t k = in.gt_category[g];
    if (k == c || (related(k) && reached(g - g0))) merged->columns.push_back(g - g0);
  }
  merged->copies = merged->columns.size() > p.ground_truths.cell_size(p.Pair(i, c));
  if (!merged->copies) return;
  // File rows are distinct: no tie to keep in order.
  const int64_t* order = in.gt_order.data() + g0;
  std::sort(merged->columns.begin(), merged->columns.end(),
            [order](size_t a, size_t b) { return order[a] < order[b]; });
  merged->records.clear();
  const size_t own = p.ground_truths.offsets[p.Pair(i, c)] - g0;
  const size_t own_end = own + p.ground_truths.cell_size(p.Pair(i, c));
  for (const size_t column : merged->columns) {
    InstanceAnnotation record = p.ground_truths.records[g0 + column];
    if (column < own || column >= own_end) record.ignore = true;
    merged->records.push_back(record);
  }
  const size_t n = merged->columns.size();
  merged->block.resize(ranked * n);
  for (size_t d = 0; d < ranked; ++d) {
    for (size_t j = 0; j < n; ++j) {
      merged->block[d * n + j] = block[(row0 + d) * width + merged->columns[j]];
    }
  }
}

void Append(const ImageEvaluation& from, ImageEvaluation* to) {
  to->detection_matches.insert(to->detection_matches.end(),
                               from.detection_matches.begin(),
                               from.detection_matches.end());
  to->detection_ignores.insert(to->detection_ignores.end(),
                               from.detection_ignores.begin(),
                               from.detection_ignores.end());
}

// Appends to `record` (T thresholds of D detections) a copy of its last.
void AppendLast(size_t T, size_t D, ImageEvaluation* record) {
  const auto last = static_cast<std::ptrdiff_t>((T - 1) * D);
  const auto end = static_cast<std::ptrdiff_t>(T * D);
  auto& matches = record->detection_matches;
  matches.insert(matches.end(), matches.begin() + last, matches.begin() + end);
  auto& ignores = record->detection_ignores;
  for (std::ptrdiff_t k = last; k < end; ++k) ignores.push_back(ignores[static_cast<size_t>(k)]);
}

// Matches one pair of category c's `slot` for every area range and
// collects the strict, similar and other records as one of T + 2
// thresholds.
void MatchSlot(const Inputs& in, int64_t c, int64_t i, size_t slot,
               Worker* w) {
  const EvaluationPairs& p = in.pairs;
  const size_t pair = p.Pair(i, c);
  p.LoadOrder(pair, &w->order);
  const size_t ranked = w->order.size();
  const auto [g0, g1] = ImageGroundTruths(p, i);
  const size_t width = g1 - g0;
  const size_t row0 = p.order_offsets[pair] - p.order_offsets[p.Pair(i, 0)];
  const size_t col0 = p.ground_truths.offsets[pair] - g0;
  const bool compared = ranked > 0 && width > 0;
  const BlockRows own{compared ? in.blocks.Block(i) + row0 * width + col0 : nullptr, width};
  const int64_t group = in.groups[At(c)];
  // Without detections a copy can change nothing: the loose records then
  // add no entry to the curve.
  if (ranked > 0) {
    Merge(in, i, c, row0, ranked,
          [&](int64_t k) { return group >= 0 && in.groups[At(k)] == group; }, &w->similar);
    Merge(in, i, c, row0, ranked, [](int64_t) { return true; }, &w->other);
  }
  const InstanceAnnotation* detections = p.detections.cell_begin(pair);
  const size_t T = in.strict.size();
  const size_t first = w->accumulate.ranking.starts[slot];
  for (size_t a = 0; a < in.areas.size(); ++a) {
    ImageEvaluation& combined = w->combined;
    COCOeval::ClearKeepingCapacity(&combined);
    COCOeval::MatchCell(detections, w->order, p.ground_truths.cell_begin(pair),
                        p.ground_truths.cell_size(pair), own, in.strict, in.areas[a],
                        &w->match, &combined);
    for (Merged* merged : {&w->similar, &w->other}) {
      if (ranked == 0) break;
      if (!merged->copies) {
        // No copy: the strict record at the loose threshold, which is its last.
        AppendLast(T, ranked, &combined);
        continue;
      }
      COCOeval::ClearKeepingCapacity(&w->loose);
      const BlockRows rows{merged->block.data(), merged->records.size()};
      COCOeval::MatchCell(detections, w->order, merged->records.data(),
                          merged->records.size(), rows, in.loose, in.areas[a],
                          &w->match, &w->loose);
      Append(w->loose, &combined);
    }
    COCOeval::CollectRecord(combined, slot, static_cast<int64_t>(a),
                            static_cast<int>(T + 2), &w->accumulate);
    if (a != 0) continue;
    for (size_t d = 0; d < ranked; ++d) {
      w->slot_of[first + d] = slot;
      for (size_t t = 0; t < T; ++t) {
        // Ids are input rows + 1.
        const int64_t id = combined.detection_matches[t * ranked + d];
        w->matched[(first + d) * T + t] = id > 0 ? in.gt_file_row[At(id - 1)] : -1;
        w->ignored[(first + d) * T + t] = combined.detection_ignores[t * ranked + d];
      }
    }
  }
}

// Writes category c's strict matches in the accumulation's order.
void WriteMatches(const Inputs& in, int64_t c, const int64_t* images,
                  const Worker& w, Outputs* out) {
  const EvaluationPairs& p = in.pairs;
  const COCOeval::CategoryRanking& ranking = w.accumulate.ranking;
  const std::vector<unsigned long>& chosen = ranking.orders.back();
  const size_t T = in.strict.size(), N = out->rows.size();
  size_t n = out->category_offsets[At(c)];
  for (const unsigned long e : chosen) {
    const int64_t i = images[w.slot_of[e]];
    const size_t pair = p.Pair(i, c);
    const size_t record =
        p.detections.offsets[pair] + p.orders[p.order_offsets[pair] + ranking.ranks[e]];
    out->rows[n] = in.dt_order[record];
    out->scores[n] = p.detections.records[record].score;
    out->images[n] = i;
    for (size_t t = 0; t < T; ++t) {
      out->matched[t * N + n] = w.matched[e * T + t];
      out->ignored[t * N + n] = w.ignored[e * T + t];
    }
    ++n;
  }
  out->gt_counts[At(c)] = w.accumulate.valid_ground_truths[0];
}

void AnalyseCategories(const Inputs& in, const AccumulateSettings& settings,
                       int64_t workers, Tables* tables, Outputs* out) {
  const EvaluationPairs& p = in.pairs;
  const CategoryImages nonempty = COCOeval::NonEmptyPairs(p);
  const size_t T = in.strict.size();
  const COCOeval::TableSpans spans = COCOeval::SpansOf(tables);
  COCOeval::RunTasksWithState<Worker>(
      p.C, workers,
      [&](int64_t c, Worker* w) {
        const size_t first = nonempty.offsets[At(c)];
        const size_t count = nonempty.offsets[At(c) + 1] - first;
        const int64_t* images = nonempty.images.data() + first;
        COCOeval::StartCategory(settings, p, images, count, c, &w->accumulate);
        const size_t n = w->accumulate.ranking.scores.size();
        w->slot_of.resize(n);
        w->matched.resize(n * T);
        w->ignored.resize(n * T);
        for (size_t slot = 0; slot < count; ++slot) {
          MatchSlot(in, c, images[slot], slot, w);
        }
        COCOeval::AccumulateCategory(settings, c, &w->accumulate, spans);
        WriteMatches(in, c, images, *w, out);
      },
      [](Worker*) {});
}

std::vector<int64_t> ReadIds(const Column<int64_t>& column, size_t expected,
                             const char* name) {
  if (column.ndim() != 1 || static_cast<size_t>(column.shape(0)) != expected) {
    throw std::invalid_argument(std::string(kWhere) + ": " + name + " must hold " +
                                std::to_string(expected) + " values");
  }
  return std::vector<int64_t>(column.data(), column.data() + expected);
}

py::dict AnalysisArrays(const Columns& columns, const Parameters& parameters,
                        const SimilarityArguments& arguments, int64_t workers,
                        std::optional<bool>, const Column<int64_t>& groups,
                        const Column<int64_t>& gt_order, const Column<int64_t>& dt_order) {
  if (parameters.iou_thresholds.size() < 2 || parameters.area_ranges.empty() ||
      parameters.max_detections.size() != 1) {
    throw std::invalid_argument(std::string(kWhere) +
                                ": needs at least two IoU thresholds, an area range "
                                "and one detection limit");
  }
  GroupedColumns grouped = GroupColumns(columns, parameters);
  const CrossSimilarity similarity =
      ReadCrossSimilarity(arguments, grouped.gt_rows, grouped.dt_rows, kWhere);
  const std::vector<int64_t> group = ReadIds(groups, At(parameters.C), "groups");
  const std::vector<int64_t> gt_file_row = ReadIds(gt_order, grouped.gt_rows.size(), "gt_order");
  const std::vector<int64_t> dt_file_row = ReadIds(dt_order, grouped.dt_rows.size(), "dt_order");
  std::vector<int64_t> gt_grouped(gt_file_row.size()), dt_grouped(dt_file_row.size());
  for (size_t g = 0; g < gt_grouped.size(); ++g) gt_grouped[g] = gt_file_row[At(grouped.gt_rows[g])];
  for (size_t d = 0; d < dt_grouped.size(); ++d) dt_grouped[d] = dt_file_row[At(grouped.dt_rows[d])];
  AccumulateSettings settings = ColumnarSettings(parameters);
  settings.T += 2;
  Tables tables = COCOeval::AllocateTables(settings);
  EvaluationPairs& pairs = grouped.pairs;
  Outputs out;
  const int64_t worker_limit = std::max<int64_t>(workers, 1);
  const size_t T = parameters.iou_thresholds.size();
  {
    // Workers read only the pairs, similarities and copies made above and
    // write their own blocks, categories of the tables and output ranges;
    // no Python object is touched.
    py::gil_scoped_release release;
    COCOeval::RankPairs(parameters.max_detections.back(), [](int64_t, int64_t, size_t, size_t) {},
                        worker_limit, &pairs);
    const ImageBlocks blocks =
        ComputeImageBlocks(pairs, RankedImageDetections(pairs), similarity, worker_limit);
    const size_t N = pairs.orders.size();
    out.category_offsets.assign(At(parameters.C) + 1, 0);
    for (int64_t i = 0; i < pairs.I; ++i) {
      for (int64_t c = 0; c < pairs.C; ++c) {
        const size_t pair = pairs.Pair(i, c);
        out.category_offsets[At(c) + 1] += pairs.order_offsets[pair + 1] - pairs.order_offsets[pair];
      }
    }
    for (int64_t c = 0; c < pairs.C; ++c) out.category_offsets[At(c) + 1] += out.category_offsets[At(c)];
    out.rows.resize(N);
    out.scores.resize(N);
    out.images.resize(N);
    out.matched.resize(T * N);
    out.ignored.resize(T * N);
    out.gt_counts.assign(At(parameters.C), 0);
    const std::vector<double> strict = parameters.iou_thresholds;
    std::vector<int64_t> gt_category(pairs.ground_truths.records.size());
    for (size_t pair = 0; pair < At(pairs.I * pairs.C); ++pair) {
      for (size_t g = pairs.ground_truths.offsets[pair]; g < pairs.ground_truths.offsets[pair + 1]; ++g) {
        gt_category[g] = static_cast<int64_t>(pair % At(pairs.C));
      }
    }
    const Inputs in{pairs,       blocks,      group,
                    gt_grouped,  dt_grouped,  gt_file_row,
                    gt_category, parameters.area_ranges, strict,
                    {strict.back()}};
    AnalyseCategories(in, settings, worker_limit, &tables, &out);
  }
  const auto N = static_cast<py::ssize_t>(out.rows.size());
  const auto Tn = static_cast<py::ssize_t>(T);
  py::dict result;
  result["tables"] = ColumnarTables(settings, std::move(tables));
  result["rows"] = OwnedArray(std::move(out.rows), {N});
  result["scores"] = OwnedArray(std::move(out.scores), {N});
  result["images"] = OwnedArray(std::move(out.images), {N});
  result["matched"] = OwnedArray(std::move(out.matched), {Tn, N});
  py::array_t<bool> ignored({Tn, N});
  std::copy(out.ignored.begin(), out.ignored.end(), ignored.mutable_data());
  result["ignored"] = ignored;
  std::vector<int64_t> offsets(out.category_offsets.begin(), out.category_offsets.end());
  result["offsets"] = OwnedArray(std::move(offsets));
  result["gt_counts"] = OwnedArray(std::move(out.gt_counts));
  return result;
}

}  // namespace

void RegisterAnalysis(py::module_& m) {
  DefineColumnsFunctionWith<const Column<int64_t>&, const Column<int64_t>&,
                            const Column<int64_t>&>(
      m, "analysis_columns", &AnalysisArrays,
      "The COCO analysis of an evaluation given as evaluate_columns takes it "
      "(boxes or masks, one detection limit): `tables` (precision, recall, "
      "scores) at its IoU thresholds, then at the last one with the ground "
      "truths of the categories of the same group (`groups`, per category, "
      "-1 for none) added as ignored copies, then with those of every other "
      "category; copies join a pair in the order of their file rows "
      "(`gt_order`, per ground-truth row; `dt_order` per detection row). And "
      "the matches of the first area range at its thresholds, by category "
      "in the accumulation's order: `rows` (detection file row), `scores`, "
      "`images`, `matched` (T x N, ground-truth file row or -1), `ignored`, "
      "`offsets` (C + 1) and `gt_counts` (C).",
      py::arg("groups"), py::arg("gt_order"), py::arg("dt_order"));
}

}  // namespace coco_eval::native
