// Object keypoint similarity (OKS) for the Python front end: every
// (detection, ground truth) pair of many (image, category) groups in one call,
// on worker threads, laid out as the box IoU blocks are; and the reading of
// keypoint lists out of annotation dicts. The arithmetic lives in src/oks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

// Only the ufunc object's layout and type numbers are read: no NumPy C API
// table is imported.
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "keypoint_checks.h"
#include "kernels.h"
#include "native.h"
#include "numbers.h"
#include "oks/oks.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using oks::KeypointSets;
using oks::Problem;

// Groups handed to a worker at a time: groups are small (a few people per
// image), so single groups would make the task counter the bottleneck.
constexpr int64_t kGroupsPerTask = 32;

void CheckMatrix(const Matrix& m, const char* name, int64_t columns,
                 const char* what) {
  if (m.ndim() != 2 || m.shape(1) != columns) {
    throw std::invalid_argument(std::string("grouped_oks: ") + name +
                                " must have shape (N, " +
                                std::to_string(columns) + ") " + what);
  }
}

size_t Index(int64_t i) { return static_cast<size_t>(i); }

std::vector<double> Copy(const Matrix& m) {
  return {m.data(), m.data() + m.size()};
}

// Checks the rows of groups [first, end) and fills their blocks of `out`;
// returns what was wrong with the rows, if anything (then nothing is filled).
Problem FillGroups(const KeypointSets& sets, const int64_t* dt_offsets,
                   const int64_t* gt_offsets, const int64_t* block_offsets,
                   int64_t first, int64_t end, double* scratch, double* out) {
  const Problem problem =
      oks::CheckRows(sets, Index(dt_offsets[first]), Index(dt_offsets[end]),
                     Index(gt_offsets[first]), Index(gt_offsets[end]));
  if (problem != Problem::kNone) return problem;
  for (int64_t p = first; p < end; ++p) {
    oks::FillBlock(sets, Index(dt_offsets[p]), nullptr,
                   Index(dt_offsets[p + 1] - dt_offsets[p]),
                   Index(gt_offsets[p]),
                   Index(gt_offsets[p + 1] - gt_offsets[p]), scratch,
                   out + block_offsets[p]);
  }
  return Problem::kNone;
}

}  // namespace

void ThrowProblem(const char* function, Problem problem) {
  const std::string where = std::string(function) + ": ";
  switch (problem) {
    case Problem::kDetections:
      throw std::invalid_argument(where + "detections must be finite");
    case Problem::kGroundTruths:
      throw std::invalid_argument(where + "ground_truths must be finite");
    case Problem::kBoxes:
      throw std::invalid_argument(where + "boxes must be finite");
    case Problem::kAreas:
      throw std::invalid_argument(where + "areas must be finite");
    case Problem::kNegativeArea:
      throw std::invalid_argument(where + "areas must not be negative");
    case Problem::kNone:
      break;
  }
}

oks::Exponential NumpyExponential() {
  static_assert(sizeof(npy_intp) == sizeof(intptr_t),
                "NumPy's index type is a pointer-sized integer");
  const py::object exp = py::module_::import("numpy").attr("exp");
  const auto* ufunc = reinterpret_cast<const PyUFuncObject*>(exp.ptr());
  for (int i = 0; i < ufunc->ntypes; ++i) {
    if (ufunc->types[2 * i] == NPY_DOUBLE &&
        ufunc->types[2 * i + 1] == NPY_DOUBLE) {
      // NumPy keeps its loops for the life of the process.
      return {reinterpret_cast<oks::ExpLoop>(ufunc->functions[i]),
              ufunc->data == nullptr ? nullptr : ufunc->data[i]};
    }
  }
  throw std::runtime_error("numpy.exp has no float64 loop");
}

std::vector<double> CheckedVariances(const char* function,
                                     const Matrix& sigmas) {
  const std::string where = std::string(function) + ": ";
  if (sigmas.ndim() != 1 || sigmas.shape(0) < 1) {
    throw std::invalid_argument(
        where + "sigmas must be a 1-D array of at least one value");
  }
  const double* s = sigmas.data();
  for (int64_t j = 0; j < sigmas.shape(0); ++j) {
    if (!(s[j] > 0.0) || !std::isfinite(s[j])) {
      throw std::invalid_argument(where + "sigmas must be positive and finite");
    }
  }
  return oks::Variances(s, Index(sigmas.shape(0)));
}

namespace {

void CheckShapes(const Matrix& detections, const Matrix& ground_truths,
                 const Matrix& boxes, const Matrix& areas, int64_t k) {
  CheckMatrix(detections, "detections", 3 * k, "(x, y, v per sigma)");
  CheckMatrix(ground_truths, "ground_truths", 3 * k, "(x, y, v per sigma)");
  CheckMatrix(boxes, "boxes", 4, "([x, y, w, h] per ground truth)");
  if (boxes.shape(0) != ground_truths.shape(0) || areas.ndim() != 1 ||
      areas.shape(0) != ground_truths.shape(0)) {
    throw std::invalid_argument(
        "grouped_oks: boxes and areas must hold one entry per ground truth");
  }
}

// Group p pairs detections [dt_offsets[p], dt_offsets[p+1]) with ground
// truths [gt_offsets[p], gt_offsets[p+1]). Returns the row-major D x G blocks
// of all groups back to back, and the offset of each block in that array.
py::tuple GroupedOks(const Matrix& detections, const Matrix& ground_truths,
                     const Matrix& boxes, const Matrix& areas,
                     const Matrix& sigmas, const Offsets& dt_offsets,
                     const Offsets& gt_offsets, int64_t workers) {
  const std::vector<double> variances = CheckedVariances("grouped_oks", sigmas);
  const int64_t k = static_cast<int64_t>(variances.size());
  CheckShapes(detections, ground_truths, boxes, areas, k);
  if (workers < 1) {
    throw std::invalid_argument(
        "grouped_oks: workers must be at least 1; got " +
        std::to_string(workers));
  }
  const GroupOffsets offsets =
      CheckGroups("grouped_oks", dt_offsets, detections.shape(0), gt_offsets,
                  ground_truths.shape(0));
  const int64_t groups = offsets.size();
  const std::vector<int64_t> blocks =
      BlockOffsets("grouped_oks", offsets.dt, offsets.gt);
  const int64_t* bo = blocks.data();
  py::array_t<double> values(blocks.back());
  // Own copies of the rows: the workers read them without the interpreter
  // lock, while another thread may write to the caller's arrays.
  const std::vector<double> dt = Copy(detections), gt = Copy(ground_truths),
                            box = Copy(boxes), area = Copy(areas);
  const KeypointSets sets{Index(k),  variances.data(), dt.data(),
                          gt.data(), box.data(),       area.data(),
                          NumpyExponential()};
  double* out = values.mutable_data();
  const int64_t tasks = (groups + kGroupsPerTask - 1) / kGroupsPerTask;
  std::vector<Problem> problems(Index(tasks), Problem::kNone);
  {
    // Workers read only the copies made above (each checks the values of
    // the rows it reads) and write only the blocks of their own groups and
    // their own problem entry; no Python object is touched (NumPy's exp loop
    // reads and writes only the given buffers).
    py::gil_scoped_release release;
    COCOeval::RunTasksWithState<std::vector<double>>(
        tasks, workers,
        [&](int64_t task, std::vector<double>* scratch) {
          scratch->resize(Index(k));
          const int64_t first = task * kGroupsPerTask;
          problems[Index(task)] = FillGroups(
              sets, offsets.dt.data(), offsets.gt.data(), bo, first,
              std::min(groups, first + kGroupsPerTask), scratch->data(), out);
        },
        [](std::vector<double>*) {});
  }
  // The first task's finding, in task order, whatever the number of threads.
  for (const Problem problem : problems) ThrowProblem("grouped_oks", problem);
  return py::make_tuple(values, ToArray(blocks));
}

// A snapshot of the value of `key` in `entry` when that is a list or tuple,
// else None: a non-dict entry, a missing key and any other value all make the
// entry bad. The snapshot is a tuple holding its items, so Python code run
// later (a lookup's __eq__, a scalar's __class__ or __float__) cannot change
// or free what is read from it.
py::object NumberList(const py::handle& entry, PyObject* key) {
  if (!PyDict_Check(entry.ptr())) return py::none();
  PyObject* value = PyDict_GetItemWithError(entry.ptr(), key);
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (value == nullptr || !(PyList_Check(value) || PyTuple_Check(value))) {
    return py::none();
  }
  PyObject* items = PySequence_Tuple(value);
  if (items == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(items);
}

// Reads the numbers of the tuple `items` into out; false at the first item
// that is not a finite number.
bool ReadList(const py::tuple& items, const NumpyScalars& numpy, double* out) {
  const Py_ssize_t length = PyTuple_GET_SIZE(items.ptr());
  for (Py_ssize_t j = 0; j < length; ++j) {
    if (!ReadFinite(PyTuple_GET_ITEM(items.ptr(), j), &numpy, out + j)) {
      return false;
    }
  }
  return true;
}

// Reads entries[i][key], a list of numbers, for every entry, back to back.
// Returns (values, lengths, bad): bad is the index of an entry that is not a
// dict, lacks the key, or whose value is not a list or tuple of finite
// numbers, -1 if there is none (then values is complete). The caller finds
// the first bad entry itself, to name it.
py::tuple NumberLists(const py::list& entries, const py::str& key) {
  // Holds the interpreter lock throughout: it reads Python objects. The
  // entries and their lists are read from snapshots taken first, so no
  // callback can shrink what is indexed.
  const NumpyScalars numpy;
  const py::tuple held = py::reinterpret_steal<py::tuple>(
      PyList_AsTuple(entries.ptr()));
  if (!held) throw py::error_already_set();
  const Py_ssize_t n = PyTuple_GET_SIZE(held.ptr());
  std::vector<py::tuple> lists;
  lists.reserve(static_cast<size_t>(n));
  Offsets lengths(static_cast<int64_t>(n));
  int64_t* length = lengths.mutable_data();
  int64_t total = 0;
  int64_t bad = -1;
  for (Py_ssize_t i = 0; i < n && bad < 0; ++i) {
    py::object items = NumberList(held[static_cast<size_t>(i)], key.ptr());
    if (items.is_none()) {
      bad = i;
    } else {
      length[i] = static_cast<int64_t>(PyTuple_GET_SIZE(items.ptr()));
      total += length[i];
      lists.push_back(py::reinterpret_steal<py::tuple>(items.release()));
    }
  }
  py::array_t<double> values(bad < 0 ? total : 0);
  double* out = values.mutable_data();
  for (Py_ssize_t i = 0; i < n && bad < 0; out += length[i++]) {
    if (!ReadList(lists[static_cast<size_t>(i)], numpy, out)) bad = i;
  }
  return py::make_tuple(values, lengths, bad);
}

}  // namespace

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
