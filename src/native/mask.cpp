// Masks for the Python front end: the MaskSet type with its queries (RLE
// dicts, areas, boxes, pixels, merges). The codec, the rasteriser and the
// IoU are the pure units of src/rle, src/polygon and src/mask_iou; the
// bindings check arguments and build results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mask_bindings.h"
#include "mask_error.h"
#include "mask_set.h"
#include "native.h"
#include "rle/rle.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

size_t At(int64_t i) { return static_cast<size_t>(i); }

py::list ToRles(const MaskSet& set) {
  py::list out;
  for (int64_t i = 0; i < set.size(); ++i) {
    py::dict rle;
    py::list size;
    size.append(set.height[At(i)]);
    size.append(set.width[At(i)]);
    rle["size"] = size;
    const int64_t begin = set.text_offset[At(i)];
    rle["counts"] = py::bytes(set.text.data() + begin,
                              At(set.text_offset[At(i + 1)] - begin));
    out.append(rle);
  }
  return out;
}

py::array_t<uint64_t> Areas(const MaskSet& set) {
  py::array_t<uint64_t> out(set.size());
  std::copy(set.area.begin(), set.area.end(), out.mutable_data());
  return out;
}

py::array_t<double> Boxes(const MaskSet& set) {
  py::array_t<double> out({set.size(), int64_t{4}});
  std::copy(set.box.begin(), set.box.end(), out.mutable_data());
  return out;
}

// [height, width] of each mask.
py::array_t<int64_t> Sizes(const MaskSet& set) {
  py::array_t<int64_t> out({set.size(), int64_t{2}});
  int64_t* size = out.mutable_data();
  for (int64_t i = 0; i < set.size(); ++i) {
    size[2 * i] = set.height[static_cast<size_t>(i)];
    size[2 * i + 1] = set.width[static_cast<size_t>(i)];
  }
  return out;
}

// Throws the "size" error of the first mask whose size is not mask 0's.
void CheckSameSize(const MaskSet& set) {
  for (int64_t i = 1; i < set.size(); ++i) {
    if (!set.SameSize(i, set, 0)) {
      throw MaskInputError("mask", i,
                           {"size", "size " + set.SizeText(i) +
                                        " differs from the first mask's " +
                                        set.SizeText(0) + " (height, width)"});
    }
  }
}

// H x W x N uint8 pixels, column-major.
py::array_t<uint8_t> Decode(const MaskSet& set) {
  if (set.size() == 0) {
    throw std::invalid_argument("MaskSet.decode: the set holds no mask");
  }
  CheckSameSize(set);
  const int64_t h = set.height[0], w = set.width[0], n = set.size();
  py::array_t<uint8_t, py::array::f_style> out({h, w, n});
  uint8_t* pixels = out.mutable_data();
  for (int64_t i = 0; i < n; ++i)
    rle::DecodePixels(set.CountsOf(i), pixels + i * h * w);
  return out;
}

// One mask: the union (or intersection) of all masks of the set. A single
// mask comes back as it is.
MaskSet Merge(const MaskSet& set, bool intersect) {
  MaskSet out;
  if (set.size() == 0) {
    out.Add(0, 0, rle::Counts{});
    return out;
  }
  CheckSameSize(set);
  rle::Counts merged = set.CountsOf(0);
  for (int64_t i = 1; i < set.size(); ++i)
    merged = rle::MergePair(merged, set.CountsOf(i), intersect);
  out.Add(set.height[0], set.width[0], merged);
  return out;
}

}  // namespace

void RegisterMask(py::module_& m) {
  RegisterMaskError(m);
  py::class_<MaskSet>(
      m, "MaskSet",
      "Masks in compressed run-length form, each with its size, "
      "area and bounding box.")
      .def("__len__", &MaskSet::size)
      .def("rles", &ToRles,
           "The masks as RLE dicts {'size': [h, w], 'counts': bytes}.")
      .def("areas", &Areas, "Foreground pixels of each mask.")
      .def("sizes", &Sizes, "[height, width] of each mask.")
      .def("boxes", &Boxes,
           "Bounding box [x, y, w, h] of each mask, zeros if empty.")
      .def("decode", &Decode, "H x W x N uint8 pixels, column-major.")
      .def("merge", &Merge, py::arg("intersect"),
           "The union (or intersection) of all masks as a set of one.");
  RegisterMaskBuilders(m);
  RegisterMaskIou(m);
}

}  // namespace coco_eval::native
