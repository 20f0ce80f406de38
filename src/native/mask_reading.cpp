#include "mask_reading.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kernels.h"
#include "numbers.h"
#include "polygon/polygon.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

// Exact integer value in [0, limit] of an int (not a bool) or, with `numpy`,
// of a NumPy integer scalar, as the official reads them; else -1. Only the
// NumPy case runs Python code.
int64_t SmallInt(PyObject* item, int64_t limit,
                 const NumpyScalars* numpy = nullptr) {
  int64_t v = 0;
  NumberRead read = ReadInteger(item, /*bools=*/false, &v);
  if (read == NumberRead::kNotNumber && numpy != nullptr) {
    const int holds = numpy->Holds(item);
    if (holds == 1) {
      // NumPy floats and bools have no integer index: they stay refused.
      const py::object index =
          py::reinterpret_steal<py::object>(PyNumber_Index(item));
      if (index) read = ReadInteger(index.ptr(), /*bools=*/false, &v);
    }
    PyErr_Clear();
  }
  return read == NumberRead::kOk && v >= 0 && v <= limit ? v : -1;
}

// A tuple of the items of a list or tuple, held while they are read: reading
// a NumPy scalar runs Python code, which may change the list.
py::tuple ItemsOf(PyObject* sequence) {
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(sequence));
  if (!items) throw py::error_already_set();
  return items;
}

// Reads a size [h, w].
Problem ReadSize(py::handle size, int64_t* h, int64_t* w) {
  PyObject* p = size.ptr();
  constexpr int64_t kMaxSide = int64_t{1} << 31;
  if ((PyList_Check(p) || PyTuple_Check(p)) &&
      PySequence_Fast_GET_SIZE(p) == 2) {
    *h = SmallInt(PySequence_Fast_GET_ITEM(p, 0), kMaxSide);
    *w = SmallInt(PySequence_Fast_GET_ITEM(p, 1), kMaxSide);
    if (*h < 0 || *w < 0) {
      // Only a size of other numbers pays for NumPy's types and a snapshot.
      const NumpyScalars numpy;
      const py::tuple items = ItemsOf(p);
      *h = SmallInt(PyTuple_GET_ITEM(items.ptr(), 0), kMaxSide, &numpy);
      *w = SmallInt(PyTuple_GET_ITEM(items.ptr(), 1), kMaxSide, &numpy);
    }
    if (*h >= 0 && *w >= 0) return CheckPixels(*h, *w);
  }
  return {"size",
          "\"size\" must be [height, width], two non-negative integers; got " +
              Repr(size)};
}

// A coordinate as a double; HUGE_VAL for an int beyond a double's range, NaN
// for anything but a number (*number false then).
double Coordinate(PyObject* item, const NumpyScalars* numpy, bool* number) {
  double v = 0.0;
  *number = true;
  switch (ReadReal(item, numpy, &v)) {
    case NumberRead::kOk:
      return v;
    case NumberRead::kOutOfRange:
      return HUGE_VAL;
    case NumberRead::kNotNumber:
      break;
  }
  *number = false;
  return std::nan("");
}

Problem BadCoordinate(const std::string& name, Py_ssize_t i, PyObject* item,
                      bool number) {
  return {"polygon", name + " coordinate " + std::to_string(i) +
                         (number ? " must be a finite number within +-1e8"
                                 : " must be a number") +
                         "; got " + Repr(item)};
}

// The coordinates from `first` on where one is not a float or an int: NumPy
// scalars are numbers too, as the official reads them. Converting one runs
// Python code that may change the list, so a tuple of its items, held for
// the whole read, is read instead.
Problem ReadForeignCoordinates(PyObject* polygon, Py_ssize_t first,
                               const std::string& name,
                               std::vector<double>* out) {
  const NumpyScalars numpy;
  const py::tuple items =
      py::reinterpret_steal<py::tuple>(PySequence_Tuple(polygon));
  if (!items) throw py::error_already_set();
  // No Python code ran since the caller took the list's length.
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  for (Py_ssize_t i = first; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
    bool number = true;
    const double v = Coordinate(item, &numpy, &number);
    if (!(std::fabs(v) <= polygon::kMaxCoordinate)) {
      return BadCoordinate(name, i, item, number);
    }
    out->push_back(v);
  }
  return {};
}

constexpr int64_t kMaxRun = std::numeric_limits<uint32_t>::max();

// The run lengths from `first` on where one is not an int: NumPy integers
// are run lengths too, as the official reads them, read from a tuple of the
// items held for the whole read.
Problem ReadForeignCounts(PyObject* c, Py_ssize_t first, Pending* pending) {
  const NumpyScalars numpy;
  const py::tuple items = ItemsOf(c);
  // No Python code ran since the caller took the list's length.
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  for (Py_ssize_t i = first; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
    const int64_t v = SmallInt(item, kMaxRun, &numpy);
    if (v < 0) {
      return {"counts", "\"counts\" item " + std::to_string(i) +
                            " must be an integer in 0..2**32-1; got " +
                            Repr(item)};
    }
    pending->extra->counts[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
  }
  return {};
}

// Reads run lengths given as a list or tuple of integers.
Problem ReadCounts(PyObject* c, Pending* pending) {
  pending->kind = Pending::kCounts;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(c);
  PyObject** items = PySequence_Fast_ITEMS(c);
  pending->More().counts.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t v = SmallInt(items[i], kMaxRun);
    if (v < 0) return ReadForeignCounts(c, i, pending);
    pending->extra->counts[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
  }
  return {};
}

// Summarises a compressed string in one pass; its text is kept as it is
// unless it spells a count the long way, when the counts are written anew.
void BuildCompressed(Pending* p) {
  rle::CompressedSummary summary;
  std::string error = rle::SummariseCompressed(
      p->text, p->text_length, std::max<int64_t>(p->h, 1), &summary);
  if (error.empty()) error = rle::CoverageProblem(summary.pixels, p->h, p->w);
  if (!error.empty()) {
    p->More().problem = {"counts", std::move(error)};
    return;
  }
  p->out_area = summary.area;
  std::copy(summary.box, summary.box + 4, p->out_box);
  p->keep_text = summary.canonical;
  if (!summary.canonical) {
    rle::Counts counts;
    rle::ParseCompressed(p->text, p->text_length, &counts);
    rle::AppendCompressed(counts.data(), counts.size(), &p->More().out_text);
  }
}

// The work without the interpreter lock: rasterise, expand, check, compress.
void Build(Pending* p) {
  if (p->kind == Pending::kCompressed) return BuildCompressed(p);
  rle::Counts counts;
  if (p->kind == Pending::kPolygons) {
    counts = polygon::RasteriseUnion(p->extra->coordinates,
                                     p->extra->polygon_end, p->h, p->w);
  } else {
    counts = std::move(p->extra->counts);
  }
  if (std::string error = rle::CheckCoverage(counts, p->h, p->w);
      !error.empty()) {
    p->More().problem = {"counts", std::move(error)};
    return;
  }
  rle::AppendCompressed(counts.data(), counts.size(), &p->extra->out_text);
  rle::RunSummary runs(std::max<int64_t>(p->h, 1));
  for (uint32_t c : counts) runs.Add(c);
  p->out_area = runs.area();
  runs.Box(p->out_box);
}

}  // namespace

std::string Repr(py::handle value) {
  std::string text = py::repr(value).cast<std::string>();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

Problem ReadPolygon(py::handle polygon, size_t index, std::vector<double>* out,
                    bool numbered) {
  const std::string name =
      numbered ? "polygon " + std::to_string(index) : "the polygon";
  PyObject* p = polygon.ptr();
  if (!PyList_Check(p) && !PyTuple_Check(p)) {
    return {"polygon",
            name + " must be a list of coordinates; got " + Repr(polygon)};
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
  PyObject** items = PySequence_Fast_ITEMS(p);
  if (n % 2 != 0 || n < 6) {
    return {"polygon", name + " has " + std::to_string(n) +
                           " coordinates; a polygon needs an even number, at "
                           "least 6 (three points)"};
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Floats and ints read without running Python code.
    bool number = true;
    const double v = Coordinate(items[i], nullptr, &number);
    if (!number) return ReadForeignCoordinates(p, i, name, out);
    if (!(std::fabs(v) <= polygon::kMaxCoordinate)) {
      return BadCoordinate(name, i, items[i], number);
    }
    out->push_back(v);
  }
  return {};
}

Problem ReadPolygons(py::handle polygons, int64_t h, int64_t w,
                     Pending* pending) {
  pending->kind = Pending::kPolygons;
  pending->h = h;
  pending->w = w;
  if (Problem too_big = CheckPixels(h, w); !too_big.ok()) {
    return {"size", "its image's " + too_big.detail};
  }
  py::list list = py::reinterpret_borrow<py::list>(polygons);
  if (list.empty()) {
    return {"polygon", "an empty list; polygons need at least one polygon"};
  }
  const bool numbered = list.size() > 1;
  Pending::Extra& extra = pending->More();
  for (size_t k = 0; k < list.size(); ++k) {
    Problem problem = ReadPolygon(list[k], k, &extra.coordinates, numbered);
    if (!problem.ok()) return problem;
    extra.polygon_end.push_back(extra.coordinates.size());
  }
  return {};
}

Problem ReadRle(py::handle object, Pending* pending) {
  // Interned once: the lookups run for every mask of a file.
  static PyObject* const kCounts = PyUnicode_InternFromString("counts");
  static PyObject* const kSize = PyUnicode_InternFromString("size");
  PyObject* counts_item = PyDict_GetItemWithError(object.ptr(), kCounts);
  PyObject* size_item =
      counts_item ? PyDict_GetItemWithError(object.ptr(), kSize) : nullptr;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (counts_item == nullptr || size_item == nullptr) {
    return {"form",
            "an RLE object needs \"counts\" and \"size\"; got " + Repr(object)};
  }
  // Held: reading a size of NumPy integers runs Python code, which may
  // change the dict.
  const py::object counts = py::reinterpret_borrow<py::object>(counts_item);
  const py::object size = py::reinterpret_borrow<py::object>(size_item);
  Problem problem = ReadSize(size, &pending->h, &pending->w);
  if (!problem.ok()) return problem;
  PyObject* c = counts.ptr();
  if (PyList_Check(c) || PyTuple_Check(c)) return ReadCounts(c, pending);
  pending->kind = Pending::kCompressed;
  if (PyBytes_Check(c)) {
    pending->text = PyBytes_AS_STRING(c);
    pending->text_length = static_cast<size_t>(PyBytes_GET_SIZE(c));
    pending->text_owner = counts;
    return {};
  }
  if (PyUnicode_Check(c)) {
    Py_ssize_t length = 0;
    // The text of a str lives as long as the str (an ASCII one's is its own).
    const char* data = PyUnicode_AsUTF8AndSize(c, &length);
    if (data == nullptr) {
      PyErr_Clear();
      return {"counts", "\"counts\" is not valid text"};
    }
    pending->text = data;
    pending->text_length = static_cast<size_t>(length);
    pending->text_owner = counts;
    return {};
  }
  return {"counts",
          "\"counts\" must be a list of run lengths or a compressed string; "
          "got " +
              Repr(counts)};
}

Problem ReadSegmentation(py::handle item, int64_t h, int64_t w,
                         Pending* pending) {
  // Masks are drawn on, and compared within, their image: it must say its
  // size.
  if (h < 0 || w < 0) {
    return {"image_size", "needs its image's \"height\" and \"width\""};
  }
  if (PyList_Check(item.ptr())) return ReadPolygons(item, h, w, pending);
  if (!PyDict_Check(item.ptr())) {
    return {"form",
            "must be a list of polygons or an RLE object {\"size\", "
            "\"counts\"}; got " +
                Repr(item)};
  }
  // An RLE is read at its own size, as the official evaluation reads it,
  // also where that differs from its image's (the caller says so).
  return ReadRle(item, pending);
}

// Runs step(k) for k in [0, n) on `workers` threads, `chunk` at a time: the
// steps are too short for a task each.
template <typename Step>
void RunChunks(int64_t n, int64_t chunk, int64_t workers, const Step& step) {
  COCOeval::RunTasks((n + chunk - 1) / chunk, workers, [&](int64_t task) {
    const int64_t end = std::min(n, (task + 1) * chunk);
    for (int64_t k = task * chunk; k < end; ++k) step(k);
  });
}

void BuildAll(std::vector<Pending>* pending, int64_t workers, const char* noun,
              MaskSet* set) {
  const int64_t n = static_cast<int64_t>(pending->size());
  const auto at = [pending](int64_t k) -> Pending& {
    return (*pending)[static_cast<size_t>(k)];
  };
  {
    // Workers read only the C++ data read above (and strings held by it)
    // and write their own slots.
    py::gil_scoped_release release;
    RunChunks(n, 16, workers, [&at](int64_t k) { Build(&at(k)); });
  }
  for (int64_t k = 0; k < n; ++k) {
    if (at(k).refused()) {
      throw MaskInputError(noun, k, std::move(at(k).extra->problem));
    }
  }
  const int64_t first = set->Grow(n, [&at](int64_t k) {
    return at(k).out_length();
  });
  {
    // Each task writes the slots of its own masks, which Grow made.
    py::gil_scoped_release release;
    RunChunks(n, 2048, workers, [&at, set, first](int64_t k) {
      const Pending& p = at(k);
      set->Fill(first + k, p.h, p.w, p.out_text(), p.out_area, p.out_box);
    });
  }
}

}  // namespace coco_eval::native
