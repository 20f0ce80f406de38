// Object keypoint similarity (OKS) for the Python front end: every
// (detection, ground truth) pair of many (image, category) groups in one call,
// on worker threads, laid out as the box IoU blocks are.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "kernels.h"
#include "native.h"

namespace py = pybind11;

namespace {

using coco_eval::native::BlockOffsets;
using coco_eval::native::CheckGroups;
using coco_eval::native::Offsets;

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Groups handed to a worker at a time: groups are small (a few people per
// image), so single groups would make the task counter the bottleneck.
constexpr int64_t kGroupsPerTask = 32;

// The official scale is area + eps with eps the spacing of 1.0, so that a
// zero-area ground truth gives 0 (or 1 for an exact hit), not NaN.
constexpr double kAreaEpsilon = std::numeric_limits<double>::epsilon();

// Sums as NumPy's float64 sum does (blocks of eight partial sums, halves
// above 128 values), so that the mean is bit-identical to the reference's.
double PairwiseSum(const double* a, int64_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum =
        ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  int64_t half = n / 2;
  half -= half % 8;
  return PairwiseSum(a, half) + PairwiseSum(a + half, n - half);
}

// A ground truth as the similarity reads it: its labelled keypoints, or for
// one without any, the region of three times its box around it.
struct GroundTruth {
  const double* keypoints;
  int64_t labelled;
  double x0, x1, y0, y1;
  double scale;  // area + eps
};

GroundTruth DescribeGroundTruth(const double* keypoints, const double* box,
                                double area, int64_t k) {
  GroundTruth g;
  g.keypoints = keypoints;
  g.labelled = 0;
  for (int64_t j = 0; j < k; ++j) g.labelled += keypoints[3 * j + 2] > 0.0;
  g.x0 = box[0] - box[2];
  g.x1 = box[0] + box[2] * 2.0;
  g.y0 = box[1] - box[3];
  g.y1 = box[1] + box[3] * 2.0;
  g.scale = area + kAreaEpsilon;
  return g;
}

// `variances` holds (2 sigma)^2 per keypoint; `scratch` has room for k values.
double Oks(const double* d, const GroundTruth& g, const double* variances,
           int64_t k, double* scratch) {
  int64_t n = 0;
  for (int64_t j = 0; j < k; ++j) {
    double dx, dy;
    if (g.labelled > 0) {
      if (!(g.keypoints[3 * j + 2] > 0.0)) continue;
      dx = d[3 * j] - g.keypoints[3 * j];
      dy = d[3 * j + 1] - g.keypoints[3 * j + 1];
    } else {
      // Distance to the region: zero inside it.
      const double x = d[3 * j], y = d[3 * j + 1];
      dx = std::max(0.0, g.x0 - x) + std::max(0.0, x - g.x1);
      dy = std::max(0.0, g.y0 - y) + std::max(0.0, y - g.y1);
    }
    const double e = (dx * dx + dy * dy) / variances[j] / g.scale / 2.0;
    scratch[n++] = std::exp(-e);
  }
  return PairwiseSum(scratch, n) / static_cast<double>(n);
}

void CheckMatrix(const Matrix& m, const char* name, int64_t columns,
                 const char* what) {
  if (m.ndim() != 2 || m.shape(1) != columns) {
    throw std::invalid_argument(std::string(name) + " must have shape (N, " +
                                std::to_string(columns) + ") " + what + ".");
  }
}

// What a task found wrong in the rows of its groups; the first task's
// finding (in task order) is reported, whatever the number of threads.
enum class Problem : int8_t {
  kNone,
  kDetections,
  kGroundTruths,
  kBoxes,
  kAreas,
  kNegativeArea
};

bool AllFinite(const double* v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

const char* ProblemText(Problem problem) {
  switch (problem) {
    case Problem::kDetections:
      return "detections must be finite.";
    case Problem::kGroundTruths:
      return "ground_truths must be finite.";
    case Problem::kBoxes:
      return "boxes must be finite.";
    case Problem::kAreas:
      return "areas must be finite.";
    case Problem::kNegativeArea:
      return "areas must not be negative.";
    case Problem::kNone:
      break;
  }
  return "";
}

// The arrays of one call, as the workers read them.
struct OksInputs {
  int64_t k;
  const double* detections;
  const double* ground_truths;
  const double* boxes;
  const double* areas;
  const double* variances;
  const int64_t* dt_offsets;
  const int64_t* gt_offsets;
  const int64_t* block_offsets;
};

// Checks the rows of groups [first, end) and fills their blocks of `out`;
// returns what was wrong with the rows, if anything (then nothing is filled).
Problem FillGroups(const OksInputs& in, int64_t first, int64_t end,
                   double* scratch, double* out) {
  const int64_t k = in.k;
  const int64_t d0 = in.dt_offsets[first], d1 = in.dt_offsets[end];
  const int64_t g0 = in.gt_offsets[first], g1 = in.gt_offsets[end];
  if (!AllFinite(in.detections + 3 * k * d0, 3 * k * (d1 - d0)))
    return Problem::kDetections;
  if (!AllFinite(in.ground_truths + 3 * k * g0, 3 * k * (g1 - g0))) {
    return Problem::kGroundTruths;
  }
  if (!AllFinite(in.boxes + 4 * g0, 4 * (g1 - g0))) return Problem::kBoxes;
  if (!AllFinite(in.areas + g0, g1 - g0)) return Problem::kAreas;
  if (std::any_of(in.areas + g0, in.areas + g1,
                  [](double a) { return a < 0.0; })) {
    return Problem::kNegativeArea;
  }
  for (int64_t p = first; p < end; ++p) {
    const int64_t columns = in.gt_offsets[p + 1] - in.gt_offsets[p];
    for (int64_t g = in.gt_offsets[p]; g < in.gt_offsets[p + 1]; ++g) {
      const GroundTruth truth = DescribeGroundTruth(
          in.ground_truths + 3 * k * g, in.boxes + 4 * g, in.areas[g], k);
      double* cell = out + in.block_offsets[p] + (g - in.gt_offsets[p]);
      for (int64_t d = in.dt_offsets[p]; d < in.dt_offsets[p + 1];
           ++d, cell += columns) {
        *cell = Oks(in.detections + 3 * k * d, truth, in.variances, k, scratch);
      }
    }
  }
  return Problem::kNone;
}

// Group p pairs detections [dt_offsets[p], dt_offsets[p+1]) with ground
// truths [gt_offsets[p], gt_offsets[p+1]). Returns the row-major D x G blocks
// of all groups back to back, and the offset of each block in that array.
py::tuple GroupedOks(const Matrix& detections, const Matrix& ground_truths,
                     const Matrix& boxes, const Matrix& areas,
                     const Matrix& sigmas, const Offsets& dt_offsets,
                     const Offsets& gt_offsets, int64_t workers) {
  if (sigmas.ndim() != 1 || sigmas.shape(0) < 1) {
    throw std::invalid_argument(
        "sigmas must be a 1-D array of at least one value.");
  }
  const int64_t k = sigmas.shape(0);
  for (int64_t j = 0; j < k; ++j) {
    if (!(sigmas.data()[j] > 0.0) || !std::isfinite(sigmas.data()[j])) {
      throw std::invalid_argument("sigmas must be positive and finite.");
    }
  }
  CheckMatrix(detections, "detections", 3 * k, "(x, y, v per sigma)");
  CheckMatrix(ground_truths, "ground_truths", 3 * k, "(x, y, v per sigma)");
  CheckMatrix(boxes, "boxes", 4, "([x, y, w, h] per ground truth)");
  if (boxes.shape(0) != ground_truths.shape(0) || areas.ndim() != 1 ||
      areas.shape(0) != ground_truths.shape(0)) {
    throw std::invalid_argument(
        "boxes and areas must hold one entry per ground truth.");
  }
  if (workers < 1) throw std::invalid_argument("workers must be at least 1.");
  const int64_t groups = CheckGroups(dt_offsets, detections.shape(0),
                                     gt_offsets, ground_truths.shape(0));
  const int64_t* dto = dt_offsets.data();
  const int64_t* gto = gt_offsets.data();
  Offsets block_offsets = BlockOffsets(dt_offsets, gt_offsets);
  const int64_t* bo = block_offsets.data();
  py::array_t<double> values(bo[groups]);
  std::vector<double> variances(static_cast<size_t>(k));
  for (int64_t j = 0; j < k; ++j) {
    const double twice = sigmas.data()[j] * 2.0;
    variances[static_cast<size_t>(j)] = twice * twice;
  }
  const OksInputs in{k,
                     detections.data(),
                     ground_truths.data(),
                     boxes.data(),
                     areas.data(),
                     variances.data(),
                     dto,
                     gto,
                     bo};
  double* out = values.mutable_data();
  const int64_t tasks = (groups + kGroupsPerTask - 1) / kGroupsPerTask;
  std::vector<Problem> problems(static_cast<size_t>(tasks), Problem::kNone);
  {
    // Workers read only the arrays whose shapes are checked above (each
    // checks the values of the rows it reads) and write only the blocks of
    // their own groups and their own problem entry; no Python object is
    // touched.
    py::gil_scoped_release release;
    coco_eval::COCOeval::RunTasksWithState<std::vector<double>>(
        tasks, workers,
        [&](int64_t task, std::vector<double>* scratch) {
          scratch->resize(static_cast<size_t>(k));
          const int64_t first = task * kGroupsPerTask;
          problems[static_cast<size_t>(task)] =
              FillGroups(in, first, std::min(groups, first + kGroupsPerTask),
                         scratch->data(), out);
        },
        [](std::vector<double>*) {});
  }
  for (const Problem problem : problems) {
    if (problem != Problem::kNone)
      throw std::invalid_argument(ProblemText(problem));
  }
  return py::make_tuple(values, block_offsets);
}

// Reads one number of a keypoint list; false for anything but a finite int
// or float (bool excluded) or a NumPy integer or floating scalar.
bool ReadNumber(PyObject* item, const py::handle& numpy_number, double* value) {
  if (PyFloat_Check(item)) {
    *value = PyFloat_AS_DOUBLE(item);
  } else if (PyLong_Check(item) && !PyBool_Check(item)) {
    *value = PyLong_AsDouble(item);
    if (*value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // beyond the float range
      return false;
    }
  } else {
    const int is_number = PyObject_IsInstance(item, numpy_number.ptr());
    if (is_number != 1) {
      if (is_number < 0) PyErr_Clear();
      return false;
    }
    *value = PyFloat_AsDouble(item);
    if (*value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  return std::isfinite(*value);
}

// Reads entries[i][key], a list of numbers, for every entry, back to back.
// Returns (values, lengths, bad): bad is the index of an entry that is not a
// dict, lacks the key, or whose value is not a list or tuple of finite
// numbers, -1 if there is none (then values is complete). The caller finds
// the first bad entry itself, to name it.
py::tuple NumberLists(const py::list& entries, const py::str& key) {
  // Holds the interpreter lock throughout: it reads Python objects.
  const py::object numpy = py::module_::import("numpy");
  const py::tuple numpy_number =
      py::make_tuple(numpy.attr("integer"), numpy.attr("floating"));
  const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
  Offsets lengths(static_cast<int64_t>(n));
  int64_t* length = lengths.mutable_data();
  int64_t total = 0;
  int64_t first_bad = -1;
  for (Py_ssize_t i = 0; i < n && first_bad < 0; ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.ptr(), i);
    PyObject* value = PyDict_Check(entry)
                          ? PyDict_GetItemWithError(entry, key.ptr())
                          : nullptr;
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      first_bad = i;
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      length[i] = static_cast<int64_t>(PySequence_Fast_GET_SIZE(value));
      total += length[i];
    } else {
      first_bad = i;
    }
  }
  py::array_t<double> values(first_bad < 0 ? total : 0);
  double* out = values.mutable_data();
  for (Py_ssize_t i = 0; i < n && first_bad < 0; ++i) {
    PyObject* value =
        PyDict_GetItemWithError(PyList_GET_ITEM(entries.ptr(), i), key.ptr());
    // A number's __class__ lookup may run Python code that changes the
    // lists: hold them, and check the list again after such a read.
    if (value == nullptr) {
      PyErr_Clear();
      first_bad = i;
      break;
    }
    const py::object held = py::reinterpret_borrow<py::object>(value);
    if (!(PyList_Check(value) || PyTuple_Check(value)) ||
        PySequence_Fast_GET_SIZE(value) != length[i]) {
      first_bad = i;
      break;
    }
    for (int64_t j = 0; j < length[i]; ++j, ++out) {
      PyObject* item = PySequence_Fast_GET_ITEM(value, j);
      // Exact floats and ints run no Python code: the common, fast case.
      if (PyFloat_CheckExact(item)) {
        *out = PyFloat_AS_DOUBLE(item);
        if (std::isfinite(*out)) continue;
      } else if (PyLong_CheckExact(item)) {
        *out = PyLong_AsDouble(item);
        if (!(*out == -1.0 && PyErr_Occurred()) && std::isfinite(*out))
          continue;
        PyErr_Clear();  // beyond the float range
      } else {
        const py::object held_item = py::reinterpret_borrow<py::object>(item);
        const bool read = ReadNumber(item, numpy_number, out);
        if (read && (PyList_Check(value) || PyTuple_Check(value)) &&
            PySequence_Fast_GET_SIZE(value) == length[i]) {
          continue;
        }
      }
      first_bad = i;
      break;
    }
  }
  return py::make_tuple(values, lengths, first_bad);
}

}  // namespace

namespace coco_eval::native {

void RegisterOks(py::module_& m) {
  m.def("grouped_oks", &GroupedOks, py::arg("detections"),
        py::arg("ground_truths"), py::arg("boxes"), py::arg("areas"),
        py::arg("sigmas"), py::arg("dt_offsets"), py::arg("gt_offsets"),
        py::arg("workers"),
        "OKS blocks of many groups at once, keypoints as rows of (x, y, v) "
        "triples and ground-truth boxes [x, y, w, h]: returns (values, "
        "block_offsets).");
  m.def("number_lists", &NumberLists, py::arg("entries"), py::arg("key"),
        "entries[i][key] for a list of dicts, each a list of finite numbers: "
        "returns (values, lengths, index of a bad entry or -1).");
}

}  // namespace coco_eval::native
