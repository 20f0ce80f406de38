#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <memory>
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

// Throws the "size" error of an image too large for 32-bit runs.
void CheckImage(int64_t h, int64_t w) {
  if (Problem too_big = CheckPixels(h, w); !too_big.ok()) {
    throw MaskInputError("image", -1, std::move(too_big));
  }
}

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
  const uint8_t bad =
      *std::find_if(pixels, pixels + n, [](uint8_t p) { return p > 1; });
  throw MaskInputError("mask", index,
                       {"pixels", "pixels must be 0 or 1; got " +
                                      std::to_string(static_cast<int>(bad))});
}

MaskSet FromRles(const py::list& rles, int64_t workers) {
  CheckWorkers("masks_from_rles", workers);
  std::vector<Pending> pending(rles.size());
  for (size_t i = 0; i < rles.size(); ++i) {
    py::handle item = rles[i];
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

MaskSet FromPolygons(const py::list& polygons, int64_t h, int64_t w) {
  CheckSides("masks_from_polygons", h, w);
  MaskSet set;
  std::vector<double> xy;
  for (size_t i = 0; i < polygons.size(); ++i) {
    xy.clear();
    Problem problem = ReadPolygon(polygons[i], i, &xy, true);
    if (!problem.ok()) {
      throw MaskInputError("polygon", static_cast<int64_t>(i),
                           std::move(problem));
    }
    set.Add(h, w, polygon::Rasterise(xy.data(), xy.size() / 2, h, w));
  }
  return set;
}

MaskSet FromBoxes(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& boxes,
    int64_t h, int64_t w) {
  CheckSides("masks_from_boxes", h, w);
  if (boxes.ndim() != 2 || boxes.shape(1) != 4) {
    throw std::invalid_argument(
        "masks_from_boxes: boxes must have shape (N, 4)");
  }
  MaskSet set;
  const double* b = boxes.data();
  for (int64_t i = 0; i < boxes.shape(0); ++i, b += 4) {
    if (!std::all_of(b, b + 4, [](double v) {
          return std::fabs(v) <= polygon::kMaxCoordinate;
        })) {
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
    const uint8_t* mask = pixels.data() + i * h * w;
    if (!rle::EncodePixels(mask, h * w, &counts)) ThrowPixels(i, mask, h * w);
    set.Add(h, w, counts);
  }
  return set;
}

// Masks of N x H x W uint8 pixels in row-major order, the layout training
// code holds them in, encoded on `workers` threads without a transposed copy.
MaskSet FromStack(const Pixels& pixels, int64_t workers) {
  if (pixels.ndim() != 3) {
    throw std::invalid_argument(
        "masks_from_stack: pixels must be N x H x W; got " +
        std::to_string(pixels.ndim()) + " dimensions");
  }
  const int64_t n = pixels.shape(0), h = pixels.shape(1), w = pixels.shape(2);
  CheckImage(h, w);
  CheckWorkers("masks_from_stack", workers);
  struct Encoded {
    bool valid = true;
    std::string text;
    uint64_t area = 0;
    double box[4] = {0, 0, 0, 0};
  };
  std::vector<Encoded> encoded(static_cast<size_t>(n));
  const uint8_t* data = pixels.data();
  {
    // Tasks read the pixels (kept alive by the argument) and fill their slot.
    py::gil_scoped_release release;
    COCOeval::RunTasks(n, workers, [&](int64_t i) {
      Encoded& e = encoded[static_cast<size_t>(i)];
      rle::Counts counts;
      e.valid = rle::EncodeRowMajor(data + i * h * w, h, w, &counts);
      if (!e.valid) return;
      rle::AppendCompressed(counts.data(), counts.size(), &e.text);
      e.area = rle::Area(counts);
      rle::BoundingBox(counts, std::max<int64_t>(h, 1), e.box);
    });
  }
  MaskSet set;
  for (int64_t i = 0; i < n; ++i) {
    const Encoded& e = encoded[static_cast<size_t>(i)];
    if (!e.valid) ThrowPixels(i, data + i * h * w, h * w);
    set.AddCompressed(h, w, e.text, e.area, e.box);
  }
  return set;
}

// Reads segmentation `item` of an image of h x w (-1 where the image gives
// none) into `pending`.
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

// Masks of annotations' "segmentation" values (polygon lists drawn at their
// image's size, RLE objects at their own).
MaskSet FromSegmentations(const py::list& segmentations, const Offsets& heights,
                          const Offsets& widths, int64_t workers) {
  const size_t n = segmentations.size();
  if (heights.ndim() != 1 || widths.ndim() != 1 ||
      static_cast<size_t>(heights.shape(0)) != n ||
      static_cast<size_t>(widths.shape(0)) != n) {
    throw std::invalid_argument(
        "masks_from_segmentations: heights and widths must hold one value per "
        "segmentation");
  }
  CheckWorkers("masks_from_segmentations", workers);
  const int64_t* hs = heights.data();
  const int64_t* ws = widths.data();
  std::vector<Pending> pending(n);
  for (size_t i = 0; i < n; ++i) {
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

}  // namespace

int64_t CheckWorkers(const char* function, int64_t workers) {
  if (workers < 1) {
    throw std::invalid_argument(std::string(function) +
                                ": workers must be at least 1; got " +
                                std::to_string(workers));
  }
  return workers;
}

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
}

}  // namespace coco_eval::native
