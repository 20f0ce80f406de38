/*
 * Turns Python descriptions of masks (RLE dicts, polygons, boxes, pixel arrays, annotation dicts)
 * into a MaskSet, with mask i made from input i. Functions for RLEs, segmentations and annotations
 * work in two passes: they first read each entry into a Pending slot, then hand all slots to
 * BuildAll with the worker count. Polygons, boxes and column-major pixels are encoded one at a
 * time on the calling thread, while a row-major stack is encoded by parallel tasks with the
 * interpreter lock released. Bad entries end the call with a MaskInputError that carries their
 * index, and wrongly shaped arguments with std::invalid_argument, so no partly filled set is
 * returned.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "kernels.h"
#include "mask_bindings.h"
#include "mask_error.h"
#include "mask_reading.h"
#include "mask_set.h"
#include "polygon/polygon.h"
#include "rle/rle.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using Pixels = py::array_t<uint8_t, py::array::c_style>;
using Boxes = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Throws the "size" error of an image too large for 32-bit runs.
void CheckImage(int64_t h, int64_t w) {
  // The index is -1 because the fault lies in the image size and not in one of the masks.
  if (Problem too_big = CheckPixels(h, w); !too_big.ok()) {
    throw MaskInputError("image", -1, std::move(too_big));
  }
}

// Zero is accepted for either side. The sign is tested first, so CheckImage sees only sizes that
// are not negative.
void CheckSides(const char* function, int64_t h, int64_t w) {
  if (h < 0 || w < 0) {
    throw std::invalid_argument(std::string(function) +
                                ": h and w must not be negative; got " +
                                rle::SizeText(h, w));
  }
  CheckImage(h, w);
}

// The pixel problem of mask `index`, whose n pixels hold a value above 1.
[[noreturn]] void ThrowPixels(int64_t index, const uint8_t* pixels, int64_t n) {
  // The search result is dereferenced without a test against the end, so this may be called only
  // for a mask the encoder has refused.
  const uint8_t bad =
      *std::find_if(pixels, pixels + n, [](uint8_t p) { return p > 1; });
  throw MaskInputError("mask", index,
                       {"pixels", "pixels must be 0 or 1; got " +
                                      std::to_string(static_cast<int>(bad))});
}

// Every RLE is read before any mask is built, so a malformed one stops the call before BuildAll
// starts.
MaskSet FromRles(const py::list& rles, int64_t workers) {
  CheckWorkers("masks_from_rles", workers);
  std::vector<Pending> pending(rles.size());
  for (size_t i = 0; i < rles.size(); ++i) {
    py::handle item = rles[i];
    // PyDict_Check also accepts subclasses of dict; anything else is reported with its repr.
    Problem problem =
        PyDict_Check(item.ptr())
            ? ReadRle(item, &pending[i])
            : Problem{"form",
                      "must be an RLE object {\"size\", \"counts\"}; got " +
                          Repr(item)};
    if (!problem.ok()) {
      throw MaskInputError("RLE", static_cast<int64_t>(i), std::move(problem));
    }
  }
  MaskSet set;
  BuildAll(&pending, workers, "RLE", &set);
  return set;
}

// Each polygon becomes a mask of its own; they are not joined as the parts of one object.
MaskSet FromPolygons(const py::list& polygons, int64_t h, int64_t w) {
  CheckSides("masks_from_polygons", h, w);
  MaskSet set;
  std::vector<double> xy;
  for (size_t i = 0; i < polygons.size(); ++i) {
    // The buffer is reused from polygon to polygon, so the points of the one before must be
    // dropped first.
    xy.clear();
    Problem problem = ReadPolygon(polygons[i], i, &xy, true);
    if (!problem.ok()) {
      throw MaskInputError("polygon", static_cast<int64_t>(i),
                           std::move(problem));
    }
    // x and y alternate in the buffer, so 8 numbers make 4 points.
    set.Add(h, w, polygon::Rasterise(xy.data(), xy.size() / 2, h, w));
  }
  return set;
}

MaskSet FromBoxes(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& boxes,
    int64_t h, int64_t w) {
  CheckSides("masks_from_boxes", h, w);
  // The pointer below moves on by 4 for each row, which is right only for exactly four columns.
  if (boxes.ndim() != 2 || boxes.shape(1) != 4) {
    throw std::invalid_argument(
        "masks_from_boxes: boxes must have shape (N, 4)");
  }
  MaskSet set;
  const double* b = boxes.data();
  for (int64_t i = 0; i < boxes.shape(0); ++i, b += 4) {
    // Written as "all within the limit" because a comparison with NaN is false: this one test
    // refuses NaN, both infinities and numbers that are too large.
    if (!std::all_of(b, b + 4, [](double v) {
          return std::fabs(v) <= polygon::kMaxCoordinate;
        })) {
      // Copied into a Python list only so that Repr can show the whole box in the message.
      py::list box;
      for (int k = 0; k < 4; ++k) box.append(b[k]);
      throw MaskInputError(
          "box", i,
          {"box", "numbers must be finite and within +-1e8; got " + Repr(box)});
    }
    set.Add(h, w, polygon::RasteriseBox(b, h, w));
  }
  return set;
}

// Masks of H x W x N uint8 pixels in column-major order.
MaskSet FromPixels(const py::array_t<uint8_t, py::array::f_style>& pixels) {
  // The argument type leaves out forcecast, so an array that cannot be cast safely to uint8, such
  // as int64, is refused by pybind11 instead of being narrowed, which would turn 256 into 0.
  if (pixels.ndim() != 3) {
    throw std::invalid_argument(
        "masks_from_pixels: pixels must be H x W x N; got " +
        std::to_string(pixels.ndim()) + " dimensions");
  }
  const int64_t h = pixels.shape(0), w = pixels.shape(1), n = pixels.shape(2);
  CheckImage(h, w);
  MaskSet set;
  rle::Counts counts;
  for (int64_t i = 0; i < n; ++i) {
    // With N as the last axis of a column-major array, each mask is one contiguous run. For 2 x 3
    // images, mask 1 starts at pixel 6.
    const uint8_t* mask = pixels.data() + i * h * w;
    // The encoder checks the values as it goes; only after a failure are the pixels scanned again
    // to find the value to report.
    if (!rle::EncodePixels(mask, h * w, &counts)) ThrowPixels(i, mask, h * w);
    set.Add(h, w, counts);
  }
  return set;
}

// Masks of N x H x W uint8 pixels in row-major order, the layout training
// code holds them in, encoded on `workers` threads without a transposed copy.
MaskSet FromStack(const Pixels& pixels, int64_t workers) {
  // Checked before the three shapes are read. N comes first here, unlike in FromPixels, so that
  // each mask is again contiguous in row-major order.
  if (pixels.ndim() != 3) {
    throw std::invalid_argument(
        "masks_from_stack: pixels must be N x H x W; got " +
        std::to_string(pixels.ndim()) + " dimensions");
  }
  const int64_t n = pixels.shape(0), h = pixels.shape(1), w = pixels.shape(2);
  CheckImage(h, w);
  CheckWorkers("masks_from_stack", workers);
  // What one task produces, in plain C++ values, so that it can be filled without the interpreter
  // lock.
  struct Encoded {
    bool valid = true;
    std::string text;
    uint64_t area = 0;
    double box[4] = {0, 0, 0, 0};
  };
  // One slot per mask, allocated before the tasks start: each task writes only its own slot, so
  // they need no lock among themselves.
  std::vector<Encoded> encoded(static_cast<size_t>(n));
  const uint8_t* data = pixels.data();
  {
    // Tasks read the pixels (kept alive by the argument) and fill their slot.
    py::gil_scoped_release release;
    COCOeval::RunTasks(n, workers, [&](int64_t i) {
      Encoded& e = encoded[static_cast<size_t>(i)];
      rle::Counts counts;
      e.valid = rle::EncodeRowMajor(data + i * h * w, h, w, &counts);
      // A bad mask is only marked here. The error is raised in the loop below, which goes by
      // index, so the lowest bad mask is reported whichever task ends first.
      if (!e.valid) return;
      rle::AppendCompressed(counts.data(), counts.size(), &e.text);
      e.area = rle::Area(counts);
      // For images of height 0 the column height is passed as 1, so BoundingBox never receives 0.
      rle::BoundingBox(counts, std::max<int64_t>(h, 1), e.box);
    });
  }
  MaskSet set;
  for (int64_t i = 0; i < n; ++i) {
    const Encoded& e = encoded[static_cast<size_t>(i)];
    if (!e.valid) ThrowPixels(i, data + i * h * w, h * w);
    // Text, area and box were already worked out in the tasks, so this serial loop only appends
    // them in input order.
    set.AddCompressed(h, w, e.text.data(), e.text.size(), e.area, e.box);
  }
  return set;
}

// Throws unless there is one height and one width per `noun`.
void CheckSizes(const char* function, const char* noun, size_t n,
                const Offsets& heights, const Offsets& widths) {
  // The dimensions are tested first, since shape(0) may be asked only of an array that has an
  // axis. Callers rely on this check when they index both arrays up to n without further tests.
  if (heights.ndim() != 1 || widths.ndim() != 1 ||
      static_cast<size_t>(heights.shape(0)) != n ||
      static_cast<size_t>(widths.shape(0)) != n) {
    throw std::invalid_argument(std::string(function) +
                                ": heights and widths must hold one value per " +
                                noun);
  }
}

// Masks of annotations' "segmentation" values (polygon lists drawn at their
// image's size, RLE objects at their own).
MaskSet FromSegmentations(const py::list& segmentations, const Offsets& heights,
                          const Offsets& widths, int64_t workers) {
  const size_t n = segmentations.size();
  CheckSizes("masks_from_segmentations", "segmentation", n, heights, widths);
  CheckWorkers("masks_from_segmentations", workers);
  const int64_t* hs = heights.data();
  const int64_t* ws = widths.data();
  std::vector<Pending> pending(n);
  for (size_t i = 0; i < n; ++i) {
    // hs[i] and ws[i] are the size of the image that segmentation i belongs to. As in FromRles,
    // the first bad entry stops the call before anything is built.
    Problem problem =
        ReadSegmentation(segmentations[i], hs[i], ws[i], &pending[i]);
    if (!problem.ok()) {
      throw MaskInputError("segmentation", static_cast<int64_t>(i),
                           std::move(problem));
    }
  }
  MaskSet set;
  BuildAll(&pending, workers, "segmentation", &set);
  return set;
}

// The "segmentation" of annotation dict `entry`, or an empty object where it
// has none. A dict subclass answers by its own get().
py::object SegmentationOf(PyObject* entry) {
  // Created on the first call and kept for the life of the process, so later lookups do not build
  // the string again.
  static PyObject* const kKey = PyUnicode_InternFromString("segmentation");
  if (PyDict_CheckExact(entry)) {
    PyObject* found = PyDict_GetItemWithError(entry, kKey);
    // A null result has two meanings: with an error set the lookup itself failed, without one the
    // key is absent. Absent becomes the empty object that callers test for.
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
  }
  // A fresh list serves as the default because no stored value can be that same object. An entry
  // whose segmentation is None is therefore told apart from one without the key.
  const py::object missing = py::reinterpret_steal<py::object>(PyList_New(0));
  py::object found = py::handle(entry).attr("get")(py::handle(kKey), missing);
  return found.is(missing) ? py::object() : found;
}

// The segmentation a result without one stands for: the polygon of its box
// [x, y, w, h], as the official loadRes draws it.
py::list BoxPolygon(const double* b) {
  // The corners are (x, y), (x, y1), (x1, y1), (x1, y). The box [10, 20, 30, 40] gives 10, 20, 10,
  // 60, 40, 60, 40, 20.
  const double x = b[0], y = b[1], x1 = b[0] + b[2], y1 = b[1] + b[3];
  py::list polygon;
  for (double v : {x, y, x, y1, x1, y1, x1, y}) polygon.append(v);
  // Wrapped in a second list because a segmentation is a list of polygons, here with a single one.
  py::list polygons;
  polygons.append(polygon);
  return polygons;
}

// Masks of the "segmentation" of each annotation dict, read straight from
// the list (a snapshot of it, held while it is read). Where one has none:
// with `boxes` (results), the polygon of its box; else a "missing" problem.
MaskSet FromAnnotations(const py::list& annotations, const Offsets& heights,
                        const Offsets& widths, int64_t workers,
                        const std::optional<Boxes>& boxes) {
  // Reading an entry can run Python code, such as a subclass's get(), that changes the caller's
  // list. The tuple holds its own references, so the entries and their number stay fixed.
  const py::tuple entries = py::reinterpret_steal<py::tuple>(
      PySequence_Tuple(annotations.ptr()));
  if (!entries) throw py::error_already_set();
  const size_t n = entries.size();
  // Compared with the length of the snapshot, which is what the loop below goes through.
  CheckSizes("masks_from_annotations", "annotation", n, heights, widths);
  if (boxes && (boxes->ndim() != 2 || boxes->shape(1) != 4 ||
                static_cast<size_t>(boxes->shape(0)) != n)) {
    throw std::invalid_argument(
        "masks_from_annotations: boxes must have shape (N, 4), one per "
        "annotation");
  }
  CheckWorkers("masks_from_annotations", workers);
  const int64_t* hs = heights.data();
  const int64_t* ws = widths.data();
  std::vector<Pending> pending(n);
  for (size_t i = 0; i < n; ++i) {
    // A borrowed reference, kept alive by the tuple.
    PyObject* entry = PyTuple_GET_ITEM(entries.ptr(), static_cast<Py_ssize_t>(i));
    // The branches are tried in order, and the box is used only when the key is absent. A
    // segmentation that is present but None is a non-null object, so it goes to ReadSegmentation
    // and does not fall back to the box.
    Problem problem;
    if (!PyDict_Check(entry)) {
      problem = {"form", "must be a JSON object; got " + Repr(entry)};
    } else if (py::object segmentation = SegmentationOf(entry)) {
      problem = ReadSegmentation(segmentation, hs[i], ws[i], &pending[i]);
    } else if (boxes) {
      // The box takes the same path as a written polygon, so it is read by the same rules; row i
      // starts at 4 * i.
      problem = ReadSegmentation(BoxPolygon(boxes->data() + 4 * i), hs[i],
                                 ws[i], &pending[i]);
    } else {
      problem = {"missing", "missing \"segmentation\""};
    }
    if (!problem.ok()) {
      throw MaskInputError("annotation", static_cast<int64_t>(i),
                           std::move(problem));
    }
  }
  MaskSet set;
  BuildAll(&pending, workers, "annotation", &set);
  return set;
}

}  // namespace

// Declared in mask_bindings.h and so kept outside the unnamed namespace. It returns the count
// unchanged, which lets a caller check it within an expression.
int64_t CheckWorkers(const char* function, int64_t workers) {
  if (workers < 1) {
    throw std::invalid_argument(std::string(function) +
                                ": workers must be at least 1; got " +
                                std::to_string(workers));
  }
  return workers;
}

// Only masks_from_rles gives `workers` a default. A `boxes` of None reaches FromAnnotations as an
// empty optional, through the converter in pybind11/stl.h.
void RegisterMaskBuilders(py::module_& m) {
  m.def("masks_from_rles", &FromRles, py::arg("rles"), py::arg("workers") = 1,
        "Masks from RLE dicts with compressed or uncompressed counts.");
  m.def("masks_from_polygons", &FromPolygons, py::arg("polygons"), py::arg("h"),
        py::arg("w"),
        "One mask per polygon [x0, y0, x1, y1, ...] of an h x w image.");
  m.def("masks_from_boxes", &FromBoxes, py::arg("boxes"), py::arg("h"),
        py::arg("w"), "One mask per box [x, y, w, h] of an h x w image.");
  m.def("masks_from_pixels", &FromPixels, py::arg("pixels"),
        "Masks of an H x W x N uint8 array of 0 and 1 in column-major order.");
  m.def("masks_from_stack", &FromStack, py::arg("pixels"), py::arg("workers"),
        "Masks of an N x H x W uint8 array of 0 and 1 in row-major order.");
  m.def("masks_from_segmentations", &FromSegmentations,
        py::arg("segmentations"), py::arg("heights"), py::arg("widths"),
        py::arg("workers"),
        "Masks of annotations' segmentations; a bad one raises MaskError.");
  m.def("masks_from_annotations", &FromAnnotations, py::arg("annotations"),
        py::arg("heights"), py::arg("widths"), py::arg("workers"),
        py::arg("boxes") = py::none(),
        "Masks of the \"segmentation\" of each annotation dict; a bad one "
        "raises MaskError.");
}

}  // namespace coco_eval::native
