// The federated selection of federated.h. Each side is filtered in pieces
// on worker threads, in two passes (decide and count, then write at the
// piece's offset), so that kept rows stay in their given order for any
// number of workers.
#include "federated/federated.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels.h"

namespace coco_eval::federated {
namespace {

using COCOeval::RunTasks;

// Rows per task of a filtering pass: large enough that the task counter is
// not contended, small enough to spread over the workers.
constexpr size_t kPieceRows = size_t{1} << 16;

size_t At(int64_t i) { return static_cast<size_t>(i); }

// What an image's membership entry says of its category.
constexpr uint8_t kAnnotated = 1;
constexpr uint8_t kNegative = 2;
constexpr uint8_t kNotExhaustive = 4;

// The position of each key of a distinct key list: a table over the keys'
// span where that is not much larger than the keys and the lookups (ids
// are mostly numbered densely), else a binary search of the sorted keys.
class KeyIndex {
 public:
  KeyIndex(View<int64_t> keys, size_t lookups) {
    if (keys.size == 0) return;
    const auto [low, high] =
        std::minmax_element(keys.data, keys.data + keys.size);
    low_ = *low;
    // Unsigned, so that a span over the whole int64 range does not overflow.
    const uint64_t span =
        static_cast<uint64_t>(*high) - static_cast<uint64_t>(low_);
    if (span < 4 * (uint64_t{keys.size} + lookups)) {
      table_.assign(static_cast<size_t>(span) + 1, -1);
      for (size_t i = 0; i < keys.size; ++i)
        table_[Offset(keys[i])] = Position(i);
      return;
    }
    sorted_.reserve(keys.size);
    for (size_t i = 0; i < keys.size; ++i)
      sorted_.emplace_back(keys[i], Position(i));
    std::sort(sorted_.begin(), sorted_.end());
  }

  // Returns the position of `key`, or -1 where it is not a key.
  int64_t Find(int64_t key) const {
    if (!table_.empty()) {
      if (key < low_) return -1;
      const uint64_t offset =
          static_cast<uint64_t>(key) - static_cast<uint64_t>(low_);
      return offset < table_.size() ? table_[static_cast<size_t>(offset)] : -1;
    }
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(),
                                     std::make_pair(key, int64_t{-1}));
    return it != sorted_.end() && it->first == key ? it->second : -1;
  }

 private:
  static int64_t Position(size_t i) { return static_cast<int64_t>(i); }
  size_t Offset(int64_t key) const {
    return static_cast<size_t>(static_cast<uint64_t>(key) -
                               static_cast<uint64_t>(low_));
  }

  int64_t low_ = 0;
  std::vector<int64_t> table_;
  std::vector<std::pair<int64_t, int64_t>> sorted_;
};

// A row's cell by positions, or image -1 where it is not evaluated.
struct Cell {
  int64_t image = -1;
  int64_t category = -1;
};

Cell CellOf(const KeyIndex& images, const KeyIndex& categories, int64_t image,
            int64_t category) {
  Cell cell{images.Find(image), categories.Find(category)};
  if (cell.category < 0) cell.image = -1;
  return cell;
}

bool AreaRead(double area, bool keep_all) {
  return keep_all || (area > 0 && area < INFINITY);
}

// Per evaluated image, the categories something is known of (sorted, each
// once) and what is known: annotated, negative, not exhaustive.
class Membership {
 public:
  // Entries are (image, category, flag) with image and category positions.
  struct Entry {
    int64_t image;
    int64_t category;
    uint8_t flag;
  };

  Membership(size_t images, std::vector<Entry> entries)
      : offsets_(images + 1, 0) {
    // Grouped by image, then each image's few entries sorted and merged.
    for (const Entry& e : entries) ++offsets_[At(e.image) + 1];
    for (size_t i = 0; i < images; ++i) offsets_[i + 1] += offsets_[i];
    std::vector<std::pair<int64_t, uint8_t>> grouped(entries.size());
    std::vector<size_t> next(offsets_.begin(), offsets_.end() - 1);
    for (const Entry& e : entries)
      grouped[next[At(e.image)]++] = {e.category, e.flag};
    size_t kept = 0;
    for (size_t i = 0; i < images; ++i) {
      const auto begin =
          grouped.begin() + static_cast<std::ptrdiff_t>(offsets_[i]);
      const auto end =
          grouped.begin() + static_cast<std::ptrdiff_t>(offsets_[i + 1]);
      std::sort(begin, end);
      offsets_[i] = kept;
      for (auto it = begin; it != end; ++it) {
        if (kept > offsets_[i] && category_.back() == it->first) {
          flags_.back() = static_cast<uint8_t>(flags_.back() | it->second);
        } else {
          image_.push_back(static_cast<int64_t>(i));
          category_.push_back(it->first);
          flags_.push_back(it->second);
          ++kept;
        }
      }
    }
    offsets_[images] = kept;
  }

  // Returns the entry of `cell`, or -1 where nothing is known of it.
  int64_t Find(Cell cell) const {
    const auto begin = category_.begin() +
                       static_cast<std::ptrdiff_t>(offsets_[At(cell.image)]);
    const auto end = category_.begin() +
                     static_cast<std::ptrdiff_t>(offsets_[At(cell.image) + 1]);
    const auto it = std::lower_bound(begin, end, cell.category);
    return it != end && *it == cell.category
               ? static_cast<int64_t>(it - category_.begin())
               : -1;
  }

  size_t size() const { return category_.size(); }
  uint8_t flags(int64_t entry) const { return flags_[At(entry)]; }
  Cell cell(int64_t entry) const {
    return {image_[At(entry)], category_[At(entry)]};
  }

 private:
  std::vector<size_t> offsets_;
  std::vector<int64_t> image_, category_;
  std::vector<uint8_t> flags_;
};

// Keeps the rows r of [0, rows) for which decide(r, &left_out) is true and
// hands each, in order, to write(r, output position). Decisions are made on
// up to `workers` threads; returns (kept, left out), the sum of what the
// decisions counted.
template <typename Decide, typename Write>
std::pair<size_t, int64_t> Filter(size_t rows, int64_t workers,
                                  const Decide& decide, const Write& write) {
  const size_t pieces = (rows + kPieceRows - 1) / kPieceRows;
  std::vector<uint8_t> keep(rows);
  std::vector<size_t> kept(pieces + 1, 0);
  std::vector<int64_t> left_out(pieces, 0);
  auto range = [rows](int64_t piece) {
    const size_t begin = static_cast<size_t>(piece) * kPieceRows;
    return std::make_pair(begin, std::min(rows, begin + kPieceRows));
  };
  const auto count = static_cast<int64_t>(pieces);
  RunTasks(count, workers, [&](int64_t piece) {
    const auto [begin, end] = range(piece);
    size_t n = 0;
    int64_t out = 0;
    for (size_t r = begin; r < end; ++r) {
      keep[r] = decide(r, &out) ? 1 : 0;
      n += keep[r];
    }
    kept[static_cast<size_t>(piece) + 1] = n;
    left_out[static_cast<size_t>(piece)] = out;
  });
  for (size_t p = 0; p < pieces; ++p) kept[p + 1] += kept[p];
  RunTasks(count, workers, [&](int64_t piece) {
    const auto [begin, end] = range(piece);
    size_t position = kept[static_cast<size_t>(piece)];
    for (size_t r = begin; r < end; ++r) {
      if (keep[r]) write(r, position++);
    }
  });
  int64_t total = 0;
  for (int64_t n : left_out) total += n;
  return {kept[pieces], total};
}

void AddPairs(const Pairs& pairs, const KeyIndex& images,
              const KeyIndex& categories, uint8_t flag,
              std::vector<Membership::Entry>* entries) {
  for (size_t r = 0; r < pairs.image.size; ++r) {
    const Cell cell =
        CellOf(images, categories, pairs.image[r], pairs.category[r]);
    if (cell.image >= 0) entries->push_back({cell.image, cell.category, flag});
  }
}

// The ground truths kept, with their cells by positions; fills `selection`'s
// gt_rows and gt_left_out.
std::vector<Cell> SelectGroundTruths(const Input& input, const KeyIndex& images,
                                     const KeyIndex& categories,
                                     int64_t workers, Selection* selection) {
  const Side& side = input.ground_truths;
  std::vector<Cell> cells(side.image.size);
  auto decide = [&](size_t r, int64_t* left_out) {
    cells[r] = CellOf(images, categories, side.image[r], side.category[r]);
    if (cells[r].image < 0) return false;
    if (AreaRead(side.area[r], input.keep_all_areas)) return true;
    ++*left_out;
    return false;
  };
  // Sized after the count: the first pass decides, the second writes.
  std::vector<int64_t>& rows = selection->gt_rows;
  rows.resize(side.image.size);
  const auto [kept, left_out] =
      Filter(side.image.size, workers, decide,
             [&](size_t r, size_t at) { rows[at] = static_cast<int64_t>(r); });
  rows.resize(kept);
  selection->gt_left_out = left_out;
  std::vector<Cell> kept_cells(kept);
  for (size_t i = 0; i < kept; ++i)
    kept_cells[i] = cells[static_cast<size_t>(rows[i])];
  return kept_cells;
}

// Rows grouped by membership entry, which is cell order, since entries
// are sorted by image and then category.
struct Grouped {
  std::vector<int64_t> rows;
  // The rows of entry e are [offsets[e], offsets[e + 1]).
  std::vector<size_t> offsets;
  int64_t largest = 0;
};

// Returns `rows` (ascending) stably grouped by entry[row].
Grouped InCellOrder(const std::vector<int64_t>& rows,
                    const std::vector<int64_t>& entry, size_t entries) {
  Grouped g;
  g.offsets.assign(entries + 1, 0);
  for (int64_t r : rows) ++g.offsets[At(entry[At(r)]) + 1];
  for (size_t e = 0; e < entries; ++e) {
    g.largest = std::max(g.largest, static_cast<int64_t>(g.offsets[e + 1]));
    g.offsets[e + 1] += g.offsets[e];
  }
  std::vector<size_t> next(g.offsets.begin(), g.offsets.end() - 1);
  g.rows.resize(rows.size());
  for (int64_t r : rows) g.rows[next[At(entry[At(r)])]++] = r;
  return g;
}

// Returns the cell of each grouped row, numbered over the measured
// categories; one value per entry, written over its rows.
std::vector<int64_t> PairsOf(const Grouped& g, const Membership& membership,
                             const std::vector<int64_t>& compact,
                             int64_t measured) {
  std::vector<int64_t> pair(g.rows.size());
  for (size_t e = 0; e + 1 < g.offsets.size(); ++e) {
    const Cell cell = membership.cell(static_cast<int64_t>(e));
    const int64_t value = cell.image * measured + compact[At(cell.category)];
    std::fill(pair.begin() + static_cast<std::ptrdiff_t>(g.offsets[e]),
              pair.begin() + static_cast<std::ptrdiff_t>(g.offsets[e + 1]),
              value);
  }
  return pair;
}

// Fills dt_rows (in cell order), dt_pair, dt_mark, dt_left_out and
// largest_cell.
void SelectDetections(const Input& input, const KeyIndex& images,
                      const KeyIndex& categories, const Membership& membership,
                      const std::vector<int64_t>& compact, int64_t workers,
                      Selection* selection) {
  const Side& side = input.detections;
  // Per row, its membership entry where it is kept.
  std::vector<int64_t> entry(side.image.size);
  auto decide = [&](size_t r, int64_t* left_out) {
    const Cell cell =
        CellOf(images, categories, side.image[r], side.category[r]);
    if (cell.image < 0) return false;
    if (!AreaRead(side.area[r], input.keep_all_areas)) {
      ++*left_out;
      return false;
    }
    // Nothing is known of a category neither annotated nor absent in the
    // image; one without ground truths anywhere has nothing to measure.
    entry[r] = membership.Find(cell);
    return entry[r] >= 0 &&
           (membership.flags(entry[r]) & (kAnnotated | kNegative)) &&
           compact[static_cast<size_t>(cell.category)] >= 0;
  };
  std::vector<int64_t> rows(side.image.size);
  const auto [kept, left_out] =
      Filter(side.image.size, workers, decide,
             [&](size_t r, size_t at) { rows[at] = static_cast<int64_t>(r); });
  rows.resize(kept);
  Selection& s = *selection;
  s.dt_left_out = left_out;
  Grouped grouped = InCellOrder(rows, entry, membership.size());
  s.largest_cell = grouped.largest;
  s.dt_pair = PairsOf(grouped, membership, compact,
                      static_cast<int64_t>(s.measured.size()));
  s.dt_mark.assign(kept, 0);
  for (size_t e = 0; e < membership.size(); ++e) {
    if (membership.flags(static_cast<int64_t>(e)) & kNotExhaustive) {
      std::fill(
          s.dt_mark.begin() + static_cast<std::ptrdiff_t>(grouped.offsets[e]),
          s.dt_mark.begin() +
              static_cast<std::ptrdiff_t>(grouped.offsets[e + 1]),
          uint8_t{1});
    }
  }
  s.dt_rows = std::move(grouped.rows);
}

}  // namespace

Selection Select(const Input& input, int64_t workers) {
  Selection selection;
  const size_t lookups =
      input.ground_truths.image.size + input.detections.image.size;
  const KeyIndex images(input.image_keys, lookups);
  const KeyIndex categories(input.category_keys, lookups);
  const std::vector<Cell> gt_cells =
      SelectGroundTruths(input, images, categories, workers, &selection);

  // The categories with ground truths kept, renumbered in key order.
  std::vector<int64_t> compact(input.category_keys.size, -1);
  for (const Cell& cell : gt_cells)
    compact[static_cast<size_t>(cell.category)] = 0;
  for (size_t k = 0; k < compact.size(); ++k) {
    if (compact[k] == 0) {
      compact[k] = static_cast<int64_t>(selection.measured.size());
      selection.measured.push_back(static_cast<int64_t>(k));
    }
  }

  std::vector<Membership::Entry> entries;
  entries.reserve(gt_cells.size() + input.negative.image.size +
                  input.not_exhaustive.image.size);
  for (const Cell& cell : gt_cells)
    entries.push_back({cell.image, cell.category, kAnnotated});
  AddPairs(input.negative, images, categories, kNegative, &entries);
  AddPairs(input.not_exhaustive, images, categories, kNotExhaustive, &entries);
  const Membership membership(input.image_keys.size, std::move(entries));

  // Ground truths in cell order too, rows of a cell in their given order.
  std::vector<int64_t> entry(input.ground_truths.image.size, -1);
  for (size_t i = 0; i < gt_cells.size(); ++i) {
    entry[static_cast<size_t>(selection.gt_rows[i])] =
        membership.Find(gt_cells[i]);
  }
  Grouped grouped = InCellOrder(selection.gt_rows, entry, membership.size());
  selection.gt_pair = PairsOf(grouped, membership, compact,
                              static_cast<int64_t>(selection.measured.size()));
  selection.gt_rows = std::move(grouped.rows);

  SelectDetections(input, images, categories, membership, compact, workers,
                   &selection);
  return selection;
}

}  // namespace coco_eval::federated
