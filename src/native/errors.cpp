// The error kinds of an error breakdown: per image, every detection is
// matched as the official evaluation matches it (greedy by score, each
// ground truth once, crowds any number of times), then every unmatched
// detection gets the kind of error that explains it, from its IoU with the
// image's other ground truths. The IoU blocks come from the shared box and
// mask kernels.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "box_iou.h"
#include "groups.h"
#include "kernels.h"
#include "native.h"

namespace py = pybind11;

namespace {

using coco_eval::native::BlockOffsets;
using coco_eval::native::BoxIou;
using coco_eval::native::CheckGroups;
using coco_eval::native::GroupOffsets;
using coco_eval::native::Offsets;

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// Kinds, in the order the Python side names them.
enum Kind : int8_t {
  kTrue = 0,
  kIgnored = 1,
  kClass = 2,
  kLocation = 3,
  kBoth = 4,
  kDuplicate = 5,
  kBackground = 6,
};

size_t At(int64_t i) { return static_cast<size_t>(i); }

struct Inputs {
  std::vector<int64_t> dt_class, gt_class;
  std::vector<char> crowd, ignore;
};

// One image: detections [d0, d1) by descending score against ground truths
// [g0, g1); `block` is its row-major IoU matrix.
struct Image {
  const double* block;
  int64_t d0, d1, g0, g1;
  double Iou(int64_t d, int64_t g) const {
    return block[(d - d0) * (g1 - g0) + (g - g0)];
  }
};

// The official greedy match of detection d: the ground truth of its class
// with the highest IoU at or above the threshold (the last of equals), not
// yet taken unless a crowd; ground truths to be found before ignored ones.
int64_t Match(const Inputs& in, const Image& im, int64_t d, double threshold,
              const std::vector<char>& taken) {
  double best = std::min(threshold, 1.0 - 1e-10);
  int64_t m = -1;
  for (int pass = 0; pass < 2 && m < 0; ++pass) {
    for (int64_t g = im.g0; g < im.g1; ++g) {
      if ((in.ignore[At(g)] != 0) != (pass == 1)) continue;
      if (in.gt_class[At(g)] != in.dt_class[At(d)]) continue;
      if (taken[At(g)] && !in.crowd[At(g)]) continue;
      const double v = im.Iou(d, g);
      if (v < best) continue;
      best = v;
      m = g;
    }
  }
  return m;
}

struct Best {
  double value = -1.0;
  int64_t gt = -1;
  void Offer(double v, int64_t g) {
    if (v > value) {
      value = v;
      gt = g;
    }
  }
};

// Why unmatched detection d is a false positive, tested in this order:
// localisation, classification, duplicate, background, both. Ignored
// ground truths take no part.
Kind Classify(const Inputs& in, const Image& im, int64_t d, double fg,
              double bg, const std::vector<char>& taken, int64_t* target) {
  Best same, other, same_taken, any;
  for (int64_t g = im.g0; g < im.g1; ++g) {
    if (in.ignore[At(g)]) continue;
    const double v = im.Iou(d, g);
    any.Offer(v, g);
    if (in.gt_class[At(g)] == in.dt_class[At(d)]) {
      same.Offer(v, g);
      if (taken[At(g)]) same_taken.Offer(v, g);
    } else {
      other.Offer(v, g);
    }
  }
  *target = -1;
  if (any.gt < 0) return kBackground;
  if (same.gt >= 0 && bg <= same.value && same.value <= fg) {
    *target = same.gt;
    return kLocation;
  }
  if (other.gt >= 0 && other.value >= fg) {
    *target = other.gt;
    return kClass;
  }
  if (same_taken.gt >= 0 && same_taken.value >= fg) {
    *target = same_taken.gt;
    return kDuplicate;
  }
  if (any.value <= bg) return kBackground;
  return kBoth;
}

void ImageKinds(const Inputs& in, const Image& im, double fg, double bg,
                std::vector<char>& taken, int8_t* kind, int64_t* target) {
  for (int64_t d = im.d0; d < im.d1; ++d) {
    const int64_t m = Match(in, im, d, fg, taken);
    target[d] = m;
    if (m < 0) continue;
    taken[At(m)] = 1;
    kind[d] = in.ignore[At(m)] ? kIgnored : kTrue;
  }
  for (int64_t d = im.d0; d < im.d1; ++d) {
    if (target[d] < 0) kind[d] = Classify(in, im, d, fg, bg, taken, target + d);
  }
}

void CheckRows(const char* name, int64_t rows, int64_t expected) {
  if (rows != expected) {
    throw std::invalid_argument(std::string("error_kinds: ") + name +
                                " must hold " + std::to_string(expected) +
                                " entries; got " + std::to_string(rows));
  }
}

// Where the IoU of the blocks comes from: given values, or boxes whose IoU
// each worker computes per image (the blocks of all categories of an image
// would be several times the evaluation's own).
struct Similarity {
  std::vector<double> values;   // the blocks, back to back
  std::vector<double> dt, gt;   // or boxes, 4 per layout row
  std::vector<int64_t> blocks;  // where each block starts
  bool boxes = false;
};

// Returns the boxes of `rows` (positions into `boxes`), copied.
std::vector<double> Gathered(const Values& boxes, const Ids& rows,
                             const char* name) {
  if (boxes.ndim() != 2 || boxes.shape(1) != 4) {
    throw std::invalid_argument(std::string("error_kinds: ") + name +
                                " boxes must have shape (N, 4)");
  }
  const int64_t n = boxes.shape(0);
  std::vector<double> out(At(rows.size()) * 4);
  for (int64_t k = 0; k < rows.size(); ++k) {
    const int64_t r = rows.data()[k];
    if (r < 0 || r >= n) {
      throw std::invalid_argument(std::string("error_kinds: ") + name +
                                  " row " + std::to_string(r) +
                                  " is not a row of the boxes");
    }
    std::copy(boxes.data() + 4 * r, boxes.data() + 4 * r + 4,
              out.begin() + 4 * k);
  }
  return out;
}

// ("blocks", values) or ("boxes", dt_boxes, dt_rows, gt_boxes, gt_rows).
Similarity ReadSimilarity(const py::tuple& description, int64_t D, int64_t G,
                          std::vector<int64_t> blocks) {
  const std::string kind =
      description.empty() ? "" : description[0].cast<std::string>();
  Similarity s;
  s.blocks = std::move(blocks);
  if (kind == "blocks" && description.size() == 2) {
    const auto values = description[1].cast<Values>();
    CheckRows("values", values.size(), s.blocks.back());
    s.values.assign(values.data(), values.data() + values.size());
    return s;
  }
  if (kind == "boxes" && description.size() == 5) {
    const auto dt_rows = description[2].cast<Ids>();
    const auto gt_rows = description[4].cast<Ids>();
    CheckRows("dt_rows", dt_rows.size(), D);
    CheckRows("gt_rows", gt_rows.size(), G);
    s.dt = Gathered(description[1].cast<Values>(), dt_rows, "dt");
    s.gt = Gathered(description[3].cast<Values>(), gt_rows, "gt");
    s.boxes = true;
    return s;
  }
  throw std::invalid_argument(
      "error_kinds: similarity must be (\"blocks\", values) or (\"boxes\", "
      "dt_boxes, dt_rows, gt_boxes, gt_rows)");
}

// Image p's block: the given one, or its box IoU computed into `scratch`.
const double* BlockOf(const Similarity& s, const Inputs& in,
                      const GroupOffsets& offsets, int64_t p,
                      std::vector<double>* scratch) {
  if (!s.boxes) return s.values.data() + s.blocks[At(p)];
  scratch->clear();
  for (int64_t d = offsets.dt[At(p)]; d < offsets.dt[At(p + 1)]; ++d) {
    for (int64_t g = offsets.gt[At(p)]; g < offsets.gt[At(p + 1)]; ++g) {
      scratch->push_back(BoxIou(s.dt.data() + 4 * d, s.gt.data() + 4 * g,
                                in.crowd[At(g)] != 0));
    }
  }
  return scratch->data();
}

// Returns (kind per detection, the ground truth it matched or whose error
// it is, -1 for none; taken flag per ground truth).
py::tuple ErrorKinds(const py::tuple& similarity, const Offsets& dt_offsets,
                     const Offsets& gt_offsets, const Ids& dt_class,
                     const Ids& gt_class, const Flags& crowd,
                     const Flags& ignore, double fg, double bg,
                     int64_t workers) {
  const int64_t D = dt_class.size(), G = gt_class.size();
  const GroupOffsets offsets =
      CheckGroups("error_kinds", dt_offsets, D, gt_offsets, G);
  const Similarity s = ReadSimilarity(
      similarity, D, G, BlockOffsets("error_kinds", offsets.dt, offsets.gt));
  CheckRows("crowd", crowd.size(), G);
  CheckRows("ignore", ignore.size(), G);
  // Own copies: the loop below runs without the interpreter lock.
  const Inputs in{std::vector<int64_t>(dt_class.data(), dt_class.data() + D),
                  std::vector<int64_t>(gt_class.data(), gt_class.data() + G),
                  std::vector<char>(crowd.data(), crowd.data() + G),
                  std::vector<char>(ignore.data(), ignore.data() + G)};
  py::array_t<int8_t> kinds(D);
  py::array_t<int64_t> targets(D);
  py::array_t<bool> taken_out(G);
  int8_t* kind = kinds.mutable_data();
  int64_t* target = targets.mutable_data();
  std::vector<char> taken(At(G), 0);
  {
    // Reads only the copies above and writes only arrays no other code has
    // seen yet, each image its own detections and ground truths; no Python
    // object is touched.
    py::gil_scoped_release release;
    coco_eval::COCOeval::RunTasksWithState<std::vector<double>>(
        offsets.size(), workers,
        [&](int64_t p, std::vector<double>* scratch) {
          const Image im{BlockOf(s, in, offsets, p, scratch), offsets.dt[At(p)],
                         offsets.dt[At(p + 1)], offsets.gt[At(p)],
                         offsets.gt[At(p + 1)]};
          ImageKinds(in, im, fg, bg, taken, kind, target);
        },
        [](std::vector<double>*) {});
  }
  std::copy(taken.begin(), taken.end(), taken_out.mutable_data());
  return py::make_tuple(kinds, targets, taken_out);
}

}  // namespace

namespace coco_eval::native {

void RegisterErrors(py::module_& m) {
  m.def("error_kinds", &ErrorKinds, py::arg("similarity"),
        py::arg("dt_offsets"), py::arg("gt_offsets"), py::arg("dt_class"),
        py::arg("gt_class"), py::arg("crowd"), py::arg("ignore"), py::arg("fg"),
        py::arg("bg"), py::arg("workers"),
        "Per image IoU blocks (detections by descending score), given or "
        "computed from boxes: the error kind of each detection, its ground "
        "truth, and the taken flags.");
}

}  // namespace coco_eval::native
