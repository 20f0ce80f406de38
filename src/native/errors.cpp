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
#include <vector>

#include "groups.h"
#include "native.h"

namespace py = pybind11;

namespace {

using coco_eval::native::BlockOffsets;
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
  std::vector<double> iou;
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

// Returns (kind per detection, the ground truth it matched or whose error
// it is, -1 for none; taken flag per ground truth).
py::tuple ErrorKinds(const Values& values, const Offsets& dt_offsets,
                     const Offsets& gt_offsets, const Ids& dt_class,
                     const Ids& gt_class, const Flags& crowd,
                     const Flags& ignore, double fg, double bg) {
  const int64_t D = dt_class.size(), G = gt_class.size();
  const GroupOffsets offsets =
      CheckGroups("error_kinds", dt_offsets, D, gt_offsets, G);
  const std::vector<int64_t> blocks =
      BlockOffsets("error_kinds", offsets.dt, offsets.gt);
  CheckRows("values", values.size(), blocks.back());
  CheckRows("crowd", crowd.size(), G);
  CheckRows("ignore", ignore.size(), G);
  // Own copies: the loop below runs without the interpreter lock.
  const Inputs in{
      std::vector<double>(values.data(), values.data() + values.size()),
      std::vector<int64_t>(dt_class.data(), dt_class.data() + D),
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
    // seen yet; no Python object is touched.
    py::gil_scoped_release release;
    for (int64_t p = 0; p < offsets.size(); ++p) {
      const Image im{in.iou.data() + blocks[At(p)], offsets.dt[At(p)],
                     offsets.dt[At(p + 1)], offsets.gt[At(p)],
                     offsets.gt[At(p + 1)]};
      ImageKinds(in, im, fg, bg, taken, kind, target);
    }
  }
  std::copy(taken.begin(), taken.end(), taken_out.mutable_data());
  return py::make_tuple(kinds, targets, taken_out);
}

}  // namespace

namespace coco_eval::native {

void RegisterErrors(py::module_& m) {
  m.def("error_kinds", &ErrorKinds, py::arg("values"), py::arg("dt_offsets"),
        py::arg("gt_offsets"), py::arg("dt_class"), py::arg("gt_class"),
        py::arg("crowd"), py::arg("ignore"), py::arg("fg"), py::arg("bg"),
        "Per image IoU blocks (detections by descending score): the error "
        "kind of each detection, its ground truth, and the taken flags.");
}

}  // namespace coco_eval::native
