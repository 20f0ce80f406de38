// The federated selection of an LVIS evaluation: which ground truths and
// detections an evaluation reads, the (image, category) cell of each, and
// which detections are ignored when unmatched. One pass over each side
// against a per-image membership of the categories that are annotated,
// known absent or not exhaustively annotated, and a counting sort by cell;
// no comparison sort of the detections.
#ifndef TRIVEX_EVAL_FEDERATED_FEDERATED_H_
#define TRIVEX_EVAL_FEDERATED_FEDERATED_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace coco_eval::federated {

// A read-only column: `size` values from `data`.
template <typename T>
struct View {
  const T* data = nullptr;
  size_t size = 0;
  const T& operator[](size_t i) const { return data[i]; }
};

// The annotations of one side: image key, category key and area per row.
struct Side {
  View<int64_t> image;
  View<int64_t> category;
  View<double> area;
};

// (image key, category key) entries, such as the images' category lists.
struct Pairs {
  View<int64_t> image;
  View<int64_t> category;
};

struct Input {
  // The evaluated images and categories, distinct keys: a row's cell is
  // (position of its image, position of its category) in these.
  View<int64_t> image_keys;
  View<int64_t> category_keys;
  Side ground_truths;
  Side detections;
  Pairs negative;
  Pairs not_exhaustive;
  // Keep rows whatever their area; otherwise only areas strictly between 0
  // and infinity are read.
  bool keep_all_areas = false;
};

struct Selection {
  // Rows kept, in cell order (by image, then category; a cell's rows in
  // their given order), and their cell numbered
  // image * measured.size() + position of the category in `measured`.
  std::vector<int64_t> gt_rows, gt_pair, dt_rows, dt_pair;
  // Per kept detection: its category is on its image's not-exhaustive list.
  std::vector<uint8_t> dt_mark;
  // Positions (in category_keys) of the categories with ground truths kept,
  // ascending: only those are measured.
  std::vector<int64_t> measured;
  // Rows of evaluated images and categories left out for their area.
  int64_t gt_left_out = 0, dt_left_out = 0;
  // The most detections kept in one cell (0 where none is).
  int64_t largest_cell = 0;
};

// Returns the selection of `input`: a ground truth is kept where its image
// and category are evaluated (and its area passes); a detection where, in
// addition, its category has a kept ground truth in its image or is on the
// image's negative list, and is measured. Runs on up to `workers` threads;
// the selection is the same for any number.
Selection Select(const Input& input, int64_t workers);

}  // namespace coco_eval::federated

#endif  // TRIVEX_EVAL_FEDERATED_FEDERATED_H_
