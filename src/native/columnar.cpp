// The front end's evaluation: NumPy columns of both sides in, the precision,
// recall and score tables out, with no Python object per annotation and no
// similarity list in between. It runs the core's kernels and schedules:
// records are grouped by (image, category) pair, ranked, matched and
// accumulated as the core module's one-step call does, with the official
// epsilon in the precision, so the tables are pycocotools' bit for bit. Box
// IoU, mask IoU and OKS are computed here, after this ranking; precomputed
// blocks are taken as given. The core module's records are accumulated here
// too, with the same curve.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "box_iou.h"
#include "casters.h"
#include "columnar.h"
#include "kernels.h"
#include "mask_set.h"
#include "native.h"
#include "similarities.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

// Every message of these checks reaches Python from this call.
constexpr char kWhere[] = "evaluate_columns: ";

using COCOeval::AccumulateSettings;
using COCOeval::BlockRows;
using COCOeval::EvaluationPairs;
using COCOeval::FlatInstanceGrid;
using COCOeval::ImageEvaluation;
using COCOeval::InstanceAnnotation;
using COCOeval::TableSpans;
using COCOeval::Tables;
using COCOeval::UnfilledTables;

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

size_t Index(int64_t i) { return static_cast<size_t>(i); }

enum class Kind { kBoxes, kMasks, kKeypoints, kBlocks };

// What the similarity rows of a pair come from, in grouped record order.
struct Similarity {
  Kind kind = Kind::kBoxes;
  // The caller's (G, 4) and (D, 4) boxes, read in place: a record's id - 1
  // is its row.
  const double* gt_boxes = nullptr;
  const double* dt_boxes = nullptr;
  MaskInputs masks;
  KeypointInputs keypoints;
  Blocks blocks;
};

void CheckLength(const py::array& column, int64_t expected, const char* name,
                 const char* side) {
  if (column.ndim() != 1 || column.shape(0) != expected) {
    throw std::invalid_argument(std::string(kWhere) + name +
                                " must hold one value per " + side + " (" +
                                std::to_string(expected) + ")");
  }
}

void CheckColumns(const Columns& columns) {
  const int64_t G = columns.gt_pair.ndim() == 1 ? columns.gt_pair.shape(0) : -1;
  const int64_t D = columns.dt_pair.ndim() == 1 ? columns.dt_pair.shape(0) : -1;
  CheckLength(columns.gt_pair, G, "gt_pair", "ground truth");
  CheckLength(columns.gt_area, G, "gt_area", "ground truth");
  CheckLength(columns.gt_crowd, G, "gt_crowd", "ground truth");
  CheckLength(columns.gt_ignore, G, "gt_ignore", "ground truth");
  CheckLength(columns.dt_pair, D, "dt_pair", "detection");
  CheckLength(columns.dt_score, D, "dt_score", "detection");
  CheckLength(columns.dt_area, D, "dt_area", "detection");
  CheckLength(columns.dt_mark, D, "dt_mark", "detection");
}

// a * b * ... of non-negative factors, or -1 when the product does not fit
// in 64 bits.
int64_t CheckedProduct(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (const int64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) return -1;
  }
  return product;
}

// The machine's memory in bytes, or the largest count when it is unknown.
int64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return std::numeric_limits<int64_t>::max();
  const int64_t bytes = CheckedProduct({pages, size});
  return bytes < 0 ? std::numeric_limits<int64_t>::max() : bytes;
}

[[noreturn]] void ThrowMemoryError(const std::string& message) {
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  throw py::error_already_set();
}

// Checks the sizes that allocations depend on, before any is made: every
// product in overflow-safe arithmetic, and the memory the grid of cells and
// the tables need against the machine's.
// `where` names the call in the messages.
void CheckParameters(const Parameters& parameters,
                     const char* where = kWhere) {
  if (parameters.I < 0 || parameters.C < 0) {
    throw std::invalid_argument(
        std::string(where) +
        "num_images and num_categories must not be negative");
  }
  if (parameters.max_detections.empty()) {
    throw std::invalid_argument(
        std::string(where) +
        "max_detections must hold at least one detection limit");
  }
  const auto size = [](const auto& v) { return static_cast<int64_t>(v.size()); };
  const int64_t A = size(parameters.area_ranges);
  const int64_t cells = CheckedProduct({parameters.I, parameters.C});
  const int64_t cells_by_range = CheckedProduct({parameters.I, parameters.C, A});
  const int64_t category_ranges = CheckedProduct({parameters.C, A});
  if (cells < 0 || cells > kMaxCount || cells_by_range < 0 ||
      cells_by_range > kMaxCount || category_ranges < 0 ||
      category_ranges > kMaxCount) {
    throw std::length_error(
        std::string(where) + "the evaluation has too many cells: " +
        std::to_string(parameters.I) + " num_images x " +
        std::to_string(parameters.C) + " num_categories x " +
        std::to_string(A) + " area ranges; at most " +
        std::to_string(kMaxCount));
  }
  // Per (image, category): an offset and a count per side. Per table entry:
  // precision and scores, and a share of recall.
  const int64_t entries = CheckedProduct(
      {size(parameters.iou_thresholds), size(parameters.recall_thresholds) + 1,
       category_ranges, size(parameters.max_detections), 2});
  int64_t words = -1;
  if (entries >= 0 && __builtin_add_overflow(4 * cells, entries, &words)) {
    words = -1;
  }
  const int64_t bytes = words < 0 ? -1 : CheckedProduct({words, 8});
  const int64_t memory = PhysicalMemory();
  if (bytes < 0 || bytes > memory) {
    ThrowMemoryError(
        std::string(where) + "num_images x num_categories (" +
        std::to_string(parameters.I) + " x " + std::to_string(parameters.C) +
        ") with these thresholds, area ranges and limits need " +
        (bytes < 0 ? std::string("more than 2**63") : std::to_string(bytes)) +
        " bytes; the machine has " + std::to_string(memory));
  }
}

// Groups rows by pair, keeping their order inside a pair: a stable counting
// sort into the layout of `layout` (given pair i * C + c). Fills `*rows`
// with the rows in grouped order and sets the grid's offsets and filled
// pairs; `*copy` is room for the pairs. Every buffer keeps its capacity.
void GroupByPair(const Column<int64_t>& pair, const EvaluationPairs& layout,
                 const char* name, FlatInstanceGrid* grid,
                 std::vector<int64_t>* rows, std::vector<int64_t>* copy) {
  const int64_t n = pair.shape(0);
  const int64_t pairs = layout.I * layout.C;
  // An own copy: the check and the counts below must see the same values.
  copy->assign(pair.data(), pair.data() + n);
  int64_t* p = copy->data();
  // The data are checked before the grid, sized by the pairs, is allocated.
  for (int64_t r = 0; r < n; ++r) {
    if (p[r] < 0 || p[r] >= pairs) {
      throw std::invalid_argument(
          std::string(kWhere) + name + "[" + std::to_string(r) +
          "] is outside the " + std::to_string(pairs) +
          " pairs of the evaluation; got " + std::to_string(p[r]));
    }
  }
  if (layout.category_major) {
    for (int64_t r = 0; r < n; ++r) {
      p[r] = static_cast<int64_t>(layout.Pair(p[r] / layout.C, p[r] % layout.C));
    }
  }
  // Counts gather in offsets[p]; their running sums end each pair, and
  // placing the rows back to front from those ends leaves every offset at
  // its pair's start, the rows of a pair in their given order.
  std::vector<size_t>& offsets = grid->offsets;
  COCOeval::AssignLarge(&offsets, Index(pairs) + 1, size_t{0});
  for (int64_t r = 0; r < n; ++r) ++offsets[Index(p[r])];
  for (size_t k = 1; k < Index(pairs); ++k) offsets[k] += offsets[k - 1];
  offsets[Index(pairs)] = Index(n);
  rows->resize(Index(n));
  for (int64_t r = n; r-- > 0;) (*rows)[--offsets[Index(p[r])]] = r;
  // The filled pairs from the rows, not from a pass over every pair.
  if (!grid->filled) grid->filled.emplace();
  std::vector<size_t>& filled = *grid->filled;
  filled.clear();
  for (int64_t r : *rows) {
    const size_t at = Index(p[r]);
    if (filled.empty() || filled.back() != at) filled.push_back(at);
  }
}

// Whether the pairs are laid out category by category, the order in which
// the fused schedule walks them. Masks and keypoints keep the image-major
// order, in which their rows are checked and the first bad one is named;
// their similarities, not the walk, dominate their time.
bool ByCategory(const SimilarityArguments& a) {
  return a.gt_masks == nullptr && a.dt_masks == nullptr && !a.gt_keypoints &&
         !a.dt_keypoints;
}

// The records of both sides, grouped by pair, into `*pairs`; sets the
// grouped row orders. Ids are only identities here: row numbers from 1,
// since 0 means no match. The buffers of `*pairs`, the row orders and
// `*copy` keep their capacity.
void ReadPairs(const Columns& columns, int64_t I, int64_t C,
               bool category_major, EvaluationPairs* pairs,
               std::vector<int64_t>* gt_rows, std::vector<int64_t>* dt_rows,
               std::vector<int64_t>* copy) {
  pairs->I = I;
  pairs->C = C;
  pairs->category_major = category_major;
  GroupByPair(columns.gt_pair, *pairs, "gt_pair", &pairs->ground_truths,
              gt_rows, copy);
  std::vector<InstanceAnnotation>& gt = pairs->ground_truths.records;
  gt.clear();
  gt.reserve(gt_rows->size());
  for (int64_t r : *gt_rows) {
    gt.emplace_back(static_cast<uint64_t>(r) + 1, 0.0,
                    columns.gt_area.data()[r], columns.gt_crowd.data()[r],
                    columns.gt_ignore.data()[r], false);
  }
  GroupByPair(columns.dt_pair, *pairs, "dt_pair", &pairs->detections, dt_rows,
              copy);
  std::vector<InstanceAnnotation>& dt = pairs->detections.records;
  dt.clear();
  dt.reserve(dt_rows->size());
  for (int64_t r : *dt_rows) {
    dt.emplace_back(static_cast<uint64_t>(r) + 1, columns.dt_score.data()[r],
                    columns.dt_area.data()[r], false, false,
                    columns.dt_mark.data()[r]);
  }
}

EvaluationPairs ReadPairs(const Columns& columns, int64_t I, int64_t C,
                          bool category_major, std::vector<int64_t>* gt_rows,
                          std::vector<int64_t>* dt_rows) {
  EvaluationPairs pairs;
  std::vector<int64_t> copy;
  ReadPairs(columns, I, C, category_major, &pairs, gt_rows, dt_rows, &copy);
  return pairs;
}

// What an evaluation of columns builds and drops again, kept from one call
// to the next: a training loop evaluates the same shape every epoch, and
// giving these megabytes back and faulting them in again costs more than a
// sparse evaluation's own work. One workspace is kept, if small enough;
// concurrent calls take a fresh one.
struct Workspace {
  EvaluationPairs pairs;
  std::vector<int64_t> gt_rows, dt_rows, copy;

  size_t Bytes() const {
    const auto bytes = [](const auto& v) {
      return v.capacity() * sizeof(typename std::decay_t<decltype(v)>::value_type);
    };
    const FlatInstanceGrid& g = pairs.ground_truths;
    const FlatInstanceGrid& d = pairs.detections;
    return bytes(g.records) + bytes(g.offsets) + bytes(d.records) +
           bytes(d.offsets) + bytes(pairs.order_offsets) + bytes(pairs.orders) +
           bytes(gt_rows) + bytes(dt_rows) + bytes(copy) +
           (g.filled ? bytes(*g.filled) : 0) + (d.filled ? bytes(*d.filled) : 0);
  }
};

class KeptWorkspace {
 public:
  // The sparse set's 5,000 x 80 pairs take about 14 MiB.
  static constexpr size_t kLimit = size_t{64} << 20;

  // The kept workspace, or a new one. Neither call waits for the lock: a
  // process forked while another thread held it must not hang here, and a
  // busy lock only costs the reuse.
  static std::unique_ptr<Workspace> Take() {
    KeptWorkspace& kept = Instance();
    const std::unique_lock<std::mutex> lock(kept.mutex_, std::try_to_lock);
    if (lock.owns_lock() && kept.workspace_) return std::move(kept.workspace_);
    return std::make_unique<Workspace>();
  }
  // Keeps `workspace` for the next call, unless one is kept or it is large.
  static void Give(std::unique_ptr<Workspace> workspace) {
    if (workspace->Bytes() > kLimit) return;
    KeptWorkspace& kept = Instance();
    const std::unique_lock<std::mutex> lock(kept.mutex_, std::try_to_lock);
    if (lock.owns_lock() && !kept.workspace_) {
      kept.workspace_ = std::move(workspace);
    }
  }

 private:
  // Never destroyed: a call still running at exit finds it.
  static KeptWorkspace& Instance() {
    static KeptWorkspace* kept = new KeptWorkspace;
    return *kept;
  }
  std::mutex mutex_;
  std::unique_ptr<Workspace> workspace_;
};

// The one kind whose arguments are all given; no argument of another kind
// may be given.
Kind ChooseKind(const SimilarityArguments& a) {
  const std::array<std::pair<Kind, std::vector<bool>>, 4> kinds = {{
      {Kind::kBoxes, {bool(a.gt_boxes), bool(a.dt_boxes)}},
      {Kind::kMasks,
       {a.gt_masks != nullptr, a.dt_masks != nullptr, bool(a.gt_mask_rows),
        bool(a.dt_mask_rows)}},
      {Kind::kKeypoints,
       {bool(a.gt_keypoints), bool(a.dt_keypoints), bool(a.keypoint_boxes),
        bool(a.keypoint_areas), bool(a.sigmas)}},
      {Kind::kBlocks,
       {bool(a.block_values), bool(a.block_offsets), bool(a.block_pairs)}},
  }};
  std::optional<Kind> chosen;
  bool stray = false;
  for (const auto& [kind, given] : kinds) {
    const auto count = std::count(given.begin(), given.end(), true);
    if (count == static_cast<std::ptrdiff_t>(given.size()) && !chosen) {
      chosen = kind;
    } else if (count > 0) {
      stray = true;
    }
  }
  if (!chosen || stray) {
    throw std::invalid_argument(
        std::string(kWhere) +
        "give one similarity: gt_boxes and dt_boxes; gt_masks, dt_masks, "
        "gt_mask_rows and dt_mask_rows; gt_keypoints, dt_keypoints, "
        "keypoint_boxes, keypoint_areas and sigmas; or block_values, "
        "block_offsets and block_pairs");
  }
  return *chosen;
}

// Given blocks indexed by the pairs' layout instead of the caller's
// numbering i * C + c.
void PlaceBlocks(const EvaluationPairs& pairs, Blocks* blocks) {
  if (!pairs.category_major) return;
  std::vector<int64_t> placed(blocks->pair_block.size());
  for (int64_t i = 0, given = 0; i < pairs.I; ++i) {
    for (int64_t c = 0; c < pairs.C; ++c, ++given) {
      placed[pairs.Pair(i, c)] = blocks->pair_block[Index(given)];
    }
  }
  blocks->pair_block = std::move(placed);
}

// Reads the similarity's arrays in grouped record order (boxes are only
// checked), with the interpreter lock held.
Similarity ReadSimilarity(const SimilarityArguments& a,
                          const std::vector<int64_t>& gt_rows,
                          const std::vector<int64_t>& dt_rows,
                          const EvaluationPairs& pairs) {
  Similarity similarity;
  similarity.kind = ChooseKind(a);
  switch (similarity.kind) {
    case Kind::kBoxes:
      similarity.gt_boxes = RowMatrix(*a.gt_boxes, gt_rows.size(), 4, "gt_boxes");
      similarity.dt_boxes = RowMatrix(*a.dt_boxes, dt_rows.size(), 4, "dt_boxes");
      break;
    case Kind::kMasks:
      similarity.masks = ReadMasks(*a.gt_masks, *a.gt_mask_rows, gt_rows,
                                   *a.dt_masks, *a.dt_mask_rows, dt_rows);
      break;
    case Kind::kKeypoints:
      similarity.keypoints =
          ReadKeypoints(*a.gt_keypoints, gt_rows, *a.dt_keypoints, dt_rows,
                        *a.keypoint_boxes, *a.keypoint_areas, *a.sigmas);
      break;
    case Kind::kBlocks:
      similarity.blocks = ReadBlocks(*a.block_values, *a.block_offsets,
                                     *a.block_pairs, pairs.I * pairs.C);
      PlaceBlocks(pairs, &similarity.blocks);
      break;
  }
  return similarity;
}

// Throws unless every given block fits its pair's ranked detections, the
// first misfit in pair order named: checked before the parallel ranking, so
// that the error does not depend on which worker meets a misfit first.
void CheckBlocks(int max_detections, const Blocks& blocks,
                 const EvaluationPairs& pairs) {
  const size_t limit =
      max_detections < 0 ? 0 : static_cast<size_t>(max_detections);
  for (int64_t given = 0; given < pairs.I * pairs.C; ++given) {
    // Named and visited by the caller's numbering, whatever the layout.
    const size_t pair = pairs.Pair(given / pairs.C, given % pairs.C);
    const size_t ranked = std::min(pairs.detections.cell_size(pair), limit);
    const size_t g = pairs.ground_truths.cell_size(pair);
    const int64_t b = blocks.pair_block[pair];
    const size_t expected = ranked * g;
    if (expected == 0 && b == -1) continue;
    if (b == -1 || Index(blocks.offsets[Index(b) + 1] -
                         blocks.offsets[Index(b)]) != expected) {
      throw std::invalid_argument(std::string(kWhere) +
                                  "the similarity block of pair " +
                                  std::to_string(given) + " must hold " +
                                  std::to_string(ranked) + " x " +
                                  std::to_string(g) + " values");
    }
  }
}

// Ranks the detections of every pair; given blocks must fit the ranking.
void Rank(int max_detections, const Blocks& blocks, bool given_blocks,
          int64_t workers, EvaluationPairs* pairs) {
  if (given_blocks && max_detections >= 0) {
    CheckBlocks(max_detections, blocks, *pairs);
  }
  COCOeval::RankDetectionPairs(max_detections, workers, pairs);
}

// The box IoUs of the ranked detections of a pair, computed where they are
// used.
BlockRows BoxRows(const EvaluationPairs& pairs, const Similarity& similarity,
                  size_t pair, std::vector<double>* buffer) {
  const size_t g = pairs.ground_truths.cell_size(pair);
  const size_t first = pairs.order_offsets[pair];
  const size_t ranked = pairs.order_offsets[pair + 1] - first;
  buffer->resize(ranked * g);
  const InstanceAnnotation* gt_records = pairs.ground_truths.cell_begin(pair);
  const InstanceAnnotation* dt_records = pairs.detections.cell_begin(pair);
  double* out = buffer->data();
  for (size_t d = 0; d < ranked; ++d) {
    const double* box =
        similarity.dt_boxes + 4 * (dt_records[pairs.orders[first + d]].id - 1);
    for (size_t j = 0; j < g; ++j) {
      *out++ = BoxIou(box, similarity.gt_boxes + 4 * (gt_records[j].id - 1),
                      gt_records[j].is_crowd);
    }
  }
  return BlockRows{buffer->data(), g};
}

AccumulateSettings MakeSettings(const Parameters& parameters) {
  AccumulateSettings settings;
  settings.recall_thresholds = parameters.recall_thresholds;
  settings.max_detections = parameters.max_detections;
  settings.T = static_cast<int>(parameters.iou_thresholds.size());
  settings.R = static_cast<int>(parameters.recall_thresholds.size());
  settings.K = static_cast<int>(parameters.C);
  settings.A = static_cast<int>(parameters.area_ranges.size());
  settings.M = static_cast<int>(parameters.max_detections.size());
  settings.I = static_cast<int>(parameters.I);
  // The front end's tables are the official ones, to the last bit.
  settings.official_epsilon = true;
  return settings;
}

// Ranks the detections and computes the similarities that are not given;
// then calls then(rows_of), rows_of(i, c, &buffer) giving a pair's rows.
// Touches no Python object: the caller may release the interpreter lock.
template <typename Then>
void RankAndCompare(const Parameters& parameters, int64_t workers,
                    Similarity* similarity, EvaluationPairs* pairs,
                    const Then& then) {
  Rank(parameters.max_detections.back(), similarity->blocks,
       similarity->kind == Kind::kBlocks, workers, pairs);
  if (similarity->kind == Kind::kMasks) {
    similarity->blocks = MaskBlocks(*pairs, similarity->masks, workers);
  } else if (similarity->kind == Kind::kKeypoints) {
    similarity->blocks = KeypointBlocks(*pairs, similarity->keypoints, workers);
  }
  const Similarity& s = *similarity;
  const EvaluationPairs& p = *pairs;
  const auto rows_of = [&](int64_t i, int64_t c, std::vector<double>* buffer) {
    const size_t pair = p.Pair(i, c);
    if (s.kind == Kind::kBoxes) return BoxRows(p, s, pair, buffer);
    const int64_t b = s.blocks.pair_block[pair];
    return BlockRows{
        b < 0 ? nullptr : s.blocks.values.data() + s.blocks.offsets[Index(b)],
        p.ground_truths.cell_size(pair)};
  };
  then(rows_of);
}

// Ranks, computes the similarities, matches and accumulates on the fused
// schedule, which writes every cell of the tables.
// Touches no Python object: the caller may release the interpreter lock.
void Evaluate(const Parameters& parameters, const AccumulateSettings& settings,
              int64_t workers, Similarity* similarity, EvaluationPairs* pairs,
              UnfilledTables* tables) {
  const EvaluationPairs& p = *pairs;
  RankAndCompare(parameters, workers, similarity, pairs, [&](const auto& rows_of) {
    COCOeval::MatchAndAccumulateCells<COCOeval::NoState>(
        p, parameters.area_ranges, parameters.iou_thresholds, rows_of, settings,
        COCOeval::NoRecords{}, workers,
        tables->Spans());
  });
}

// The same through the records of every pair, whose accumulation writes the
// cells that apply into tables of -1s.
void Evaluate(const Parameters& parameters, const AccumulateSettings& settings,
              int64_t workers, Similarity* similarity, EvaluationPairs* pairs,
              Tables* tables) {
  const EvaluationPairs& p = *pairs;
  RankAndCompare(parameters, workers, similarity, pairs, [&](const auto& rows_of) {
    const std::vector<ImageEvaluation> records = COCOeval::MatchPairs(
        p, parameters.area_ranges, parameters.iou_thresholds, rows_of, workers);
    COCOeval::AccumulateRecords(settings, records, workers, tables);
  });
}

TableSpans Spans(Tables* tables) { return COCOeval::SpansOf(tables); }
TableSpans Spans(UnfilledTables* tables) { return tables->Spans(); }

// The tables as NumPy arrays over their own storage, which the arrays keep
// alive: no copy of tables that can run to many megabytes.
template <typename Owned>
py::tuple TableArrays(const AccumulateSettings& settings, Owned&& tables) {
  const std::vector<py::ssize_t> table_shape = {
      settings.T, settings.R, settings.K, settings.A, settings.M};
  const std::vector<py::ssize_t> recall_shape = {settings.T, settings.K,
                                                 settings.A, settings.M};
  using Held = std::decay_t<Owned>;
  auto owned = std::make_unique<Held>(std::move(tables));
  py::capsule owner(owned.get(),
                    [](void* held) { delete static_cast<Held*>(held); });
  const TableSpans spans = Spans(owned.release());
  return py::make_tuple(
      py::array_t<double>(table_shape, spans.precision, owner),
      py::array_t<double>(recall_shape, spans.recall, owner),
      py::array_t<double>(table_shape, spans.scores, owner));
}

py::tuple EvaluateColumns(const Columns& columns, const Parameters& parameters,
                          const SimilarityArguments& arguments, int64_t workers,
                          std::optional<bool> fused) {
  CheckParameters(parameters);
  CheckColumns(columns);
  std::unique_ptr<Workspace> workspace = KeptWorkspace::Take();
  EvaluationPairs& pairs = workspace->pairs;
  ReadPairs(columns, parameters.I, parameters.C, ByCategory(arguments), &pairs,
            &workspace->gt_rows, &workspace->dt_rows, &workspace->copy);
  Similarity similarity =
      ReadSimilarity(arguments, workspace->gt_rows, workspace->dt_rows, pairs);
  if (workspace->Bytes() > KeptWorkspace::kLimit) {
    // Not to be kept: the row orders served only that reading, and at
    // scale they are a large part of the peak.
    std::vector<int64_t>().swap(workspace->gt_rows);
    std::vector<int64_t>().swap(workspace->dt_rows);
    std::vector<int64_t>().swap(workspace->copy);
  }
  const AccumulateSettings settings = MakeSettings(parameters);
  const int64_t worker_limit = std::max<int64_t>(workers, 1);
  const auto run = [&](auto tables) {
    {
      // Workers read only the grids, keypoints and blocks copied above and
      // the boxes and mask sets checked above, which stay alive in the
      // caller's arguments, and write their own blocks and cells of the
      // tables; no Python object is touched (NumPy's exp loop of the OKS
      // reads and writes only our buffers).
      py::gil_scoped_release release;
      Evaluate(parameters, settings, worker_limit, &similarity, &pairs,
               &tables);
    }
    return TableArrays(settings, std::move(tables));
  };
  // The fused schedule runs one task per category; with fewer categories
  // than half the workers, matching pair by pair keeps more of them busy.
  const bool use_fused =
      fused.value_or(parameters.C >= worker_limit / 2 + worker_limit % 2);
  py::tuple tables = use_fused ? run(COCOeval::AllocateUnfilledTables(settings))
                               : run(COCOeval::AllocateTables(settings));
  KeptWorkspace::Give(std::move(workspace));
  return tables;
}

// The tables of the core module's records, laid out (k * A + a) * I + i,
// with the front end's curve.
py::tuple AccumulateRecordsBinding(
    const COCOeval::EvaluationList& records, int64_t num_images,
    int64_t num_categories, std::vector<double> iou_thresholds,
    std::vector<double> recall_thresholds, std::vector<int> max_detections,
    std::vector<std::array<double, 2>> area_ranges, int64_t workers) {
  const Parameters parameters{num_images,
                              num_categories,
                              std::move(iou_thresholds),
                              std::move(recall_thresholds),
                              std::move(max_detections),
                              std::move(area_ranges)};
  CheckParameters(parameters, "accumulate_records: ");
  const AccumulateSettings settings = MakeSettings(parameters);
  const int64_t expected =
      parameters.C * settings.A * parameters.I;
  if (static_cast<int64_t>(records.records.size()) != expected) {
    throw std::invalid_argument(
        "accumulate_records: records must hold num_categories x area ranges "
        "x num_images entries (" +
        std::to_string(expected) + "); got " +
        std::to_string(records.records.size()));
  }
  std::vector<ImageEvaluation> evaluations;
  evaluations.reserve(records.records.size());
  for (const ImageEvaluation* record : records.records)
    evaluations.push_back(*record);
  Tables tables = COCOeval::AllocateTables(settings);
  {
    // Workers read only the records and settings copied above and write
    // their own cells of the tables.
    py::gil_scoped_release release;
    COCOeval::AccumulateRecords(settings, evaluations,
                                std::max<int64_t>(workers, 1), &tables);
  }
  return TableArrays(settings, std::move(tables));
}

}  // namespace

ColumnarMatches MatchColumns(const Columns& columns,
                             const Parameters& parameters,
                             const SimilarityArguments& arguments,
                             int64_t workers) {
  CheckParameters(parameters);
  CheckColumns(columns);
  ColumnarMatches matches;
  matches.pairs = ReadPairs(columns, parameters.I, parameters.C,
                            ByCategory(arguments), &matches.gt_rows,
                            &matches.dt_rows);
  Similarity similarity = ReadSimilarity(arguments, matches.gt_rows,
                                         matches.dt_rows, matches.pairs);
  const int64_t worker_limit = std::max<int64_t>(workers, 1);
  const AccumulateSettings settings = MakeSettings(parameters);
  Tables tables = COCOeval::AllocateTables(settings);
  const std::vector<std::array<double, 2>> first_range = {
      parameters.area_ranges.front()};
  {
    // As in evaluate_columns: workers read only what was copied or checked
    // above and write their own blocks, records and cells of the tables.
    py::gil_scoped_release release;
    RankAndCompare(
        parameters, worker_limit, &similarity, &matches.pairs,
        [&](const auto& rows_of) {
          // The tables on the fused schedule, as evaluate_columns makes
          // them; the records of the first area range kept apart.
          COCOeval::MatchAndAccumulateCells<COCOeval::NoState>(
              matches.pairs, parameters.area_ranges,
              parameters.iou_thresholds, rows_of, settings,
              COCOeval::NoRecords{}, worker_limit,
              &tables);
          matches.records =
              COCOeval::MatchPairs(matches.pairs, first_range,
                                   parameters.iou_thresholds, rows_of,
                                   worker_limit);
        });
  }
  matches.tables = TableArrays(settings, std::move(tables));
  return matches;
}

GroupedColumns GroupColumns(const Columns& columns,
                            const Parameters& parameters) {
  CheckParameters(parameters);
  CheckColumns(columns);
  GroupedColumns grouped;
  // Image-major: the analyses read each image's pairs as one run.
  grouped.pairs = ReadPairs(columns, parameters.I, parameters.C,
                            /*category_major=*/false, &grouped.gt_rows,
                            &grouped.dt_rows);
  return grouped;
}

AccumulateSettings ColumnarSettings(const Parameters& parameters) {
  return MakeSettings(parameters);
}

py::tuple ColumnarTables(const AccumulateSettings& settings, Tables&& tables) {
  return TableArrays(settings, std::move(tables));
}

void RegisterColumnar(py::module_& m) {
  DefineColumnsFunction(
      m, "evaluate_columns", &EvaluateColumns,
      "The precision, recall and score tables of an evaluation given as "
      "columns, with one similarity (boxes, masks, keypoints or blocks): "
      "returns (precision, recall, scores).");
  m.def("accumulate_records", &AccumulateRecordsBinding, py::arg("records"),
        py::arg("num_images"), py::arg("num_categories"),
        py::arg("iou_thresholds"), py::arg("recall_thresholds"),
        py::arg("max_detections"), py::arg("area_ranges"),
        py::arg("workers") = 1,
        "The precision, recall and score tables of the core module's "
        "per-(category, area range, image) records, with the front end's "
        "curve: returns (precision, recall, scores).");
}

}  // namespace coco_eval::native
