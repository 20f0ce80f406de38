// Masks for the Python front end: the MaskSet type with its queries (RLE
// dicts, areas, boxes, pixels, merges) and the mask IoU of one matrix or
// of many groups. The codec, the rasteriser and the IoU are the pure units
// of src/rle, src/polygon and src/mask_iou; this unit checks arguments and
// builds results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "mask_builders.h"
#include "mask_error.h"
#include "mask_iou/mask_iou.h"
#include "mask_set.h"
#include "native.h"
#include "rle/rle.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;

size_t At(int64_t i) { return static_cast<size_t>(i); }

std::string SizeOf(const MaskSet& set, int64_t i) {
  return rle::SizeText(set.height[At(i)], set.width[At(i)]);
}

bool SameSize(const MaskSet& a, int64_t i, const MaskSet& b, int64_t j) {
  return a.height[At(i)] == b.height[At(j)] && a.width[At(i)] == b.width[At(j)];
}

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

// Throws the "size" error of the first mask whose size is not mask 0's.
void CheckSameSize(const MaskSet& set) {
  for (int64_t i = 1; i < set.size(); ++i) {
    if (!SameSize(set, i, set, 0)) {
      throw MaskInputError("mask", i,
                           {"size", "size " + SizeOf(set, i) +
                                        " differs from the first mask's " +
                                        SizeOf(set, 0) + " (height, width)"});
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

std::vector<int64_t> ToVector(const Offsets& values) {
  return {values.data(), values.data() + values.size()};
}

py::array_t<double> IouMatrix(const MaskSet& dt, const MaskSet& gt,
                              const Flags& crowd) {
  if (crowd.ndim() != 1 || crowd.shape(0) != gt.size()) {
    throw std::invalid_argument(
        "mask_iou: crowd must hold one flag per ground truth (" +
        std::to_string(gt.size()) + ")");
  }
  const int64_t D = dt.size(), G = gt.size();
  for (int64_t d = 0; d < D; ++d) {
    for (int64_t g = 0; g < G; ++g) {
      if (SameSize(dt, d, gt, g)) continue;
      throw MaskInputError(
          "detection", d,
          {"size", "size " + SizeOf(dt, d) + " differs from ground truth " +
                       std::to_string(g) + "'s " + SizeOf(gt, g) +
                       " (height, width)"});
    }
  }
  // All pairs are one group.
  mask_iou::Groups groups;
  groups.dt_rows.resize(At(D));
  groups.gt_rows.resize(At(G));
  for (int64_t d = 0; d < D; ++d) groups.dt_rows[At(d)] = d;
  for (int64_t g = 0; g < G; ++g) groups.gt_rows[At(g)] = g;
  groups.crowd.assign(crowd.data(), crowd.data() + G);
  groups.dt_offsets = {0, D};
  groups.gt_offsets = {0, G};
  py::array_t<double> out({D, G});
  mask_iou::GroupedIou(dt.View(), gt.View(), groups,
                       mask_iou::BlockOffsets(groups), 1, out.mutable_data());
  return out;
}

void CheckRows(const Offsets& rows, const MaskSet& set, const char* name) {
  if (rows.ndim() != 1) {
    throw std::invalid_argument(std::string("grouped_mask_iou: ") + name +
                                " must be 1-D");
  }
  const int64_t* r = rows.data();
  for (int64_t i = 0; i < rows.shape(0); ++i) {
    if (r[i] < 0 || r[i] >= set.size()) {
      throw std::invalid_argument(
          std::string("grouped_mask_iou: ") + name + "[" + std::to_string(i) +
          "] is not a mask of the set; got " + std::to_string(r[i]));
    }
  }
}

// Throws unless every pair of every group is of one size.
void CheckGroupSizes(const MaskSet& dt, const MaskSet& gt,
                     const mask_iou::Groups& groups) {
  const auto& dto = groups.dt_offsets;
  const auto& gto = groups.gt_offsets;
  for (size_t p = 0; p + 1 < dto.size(); ++p) {
    for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
      for (int64_t g = gto[p]; g < gto[p + 1]; ++g) {
        const int64_t dr = groups.dt_rows[At(d)], gr = groups.gt_rows[At(g)];
        if (SameSize(dt, dr, gt, gr)) continue;
        throw std::invalid_argument(
            "grouped_mask_iou: group " + std::to_string(p) +
            ": detection mask " + std::to_string(dr) + " is " + SizeOf(dt, dr) +
            ", ground-truth mask " + std::to_string(gr) + " is " +
            SizeOf(gt, gr) + "; compared masks must be of one size");
      }
    }
  }
}

// Group p pairs detections dt_rows[dt_offsets[p]:dt_offsets[p+1]] with ground
// truths gt_rows[gt_offsets[p]:gt_offsets[p+1]] (crowd flags per entry of
// gt_rows). Returns the row-major D x G blocks of all groups back to back and
// the offset of each block, as grouped_box_iou does.
py::tuple GroupedMaskIou(const MaskSet& dt, const Offsets& dt_rows,
                         const MaskSet& gt, const Offsets& gt_rows,
                         const Flags& crowd, const Offsets& dt_offsets,
                         const Offsets& gt_offsets, int64_t workers) {
  CheckWorkers("grouped_mask_iou", workers);
  CheckRows(dt_rows, dt, "dt_rows");
  CheckRows(gt_rows, gt, "gt_rows");
  if (crowd.ndim() != 1 || crowd.shape(0) != gt_rows.shape(0)) {
    throw std::invalid_argument(
        "grouped_mask_iou: crowd must hold one flag per entry of gt_rows (" +
        std::to_string(gt_rows.shape(0)) + ")");
  }
  CheckGroups(dt_offsets, dt_rows.shape(0), gt_offsets, gt_rows.shape(0));
  mask_iou::Groups groups{ToVector(dt_rows),
                          ToVector(gt_rows),
                          {crowd.data(), crowd.data() + crowd.size()},
                          ToVector(dt_offsets),
                          ToVector(gt_offsets)};
  CheckGroupSizes(dt, gt, groups);
  const std::vector<int64_t> blocks = mask_iou::BlockOffsets(groups);
  py::array_t<double> out(blocks.back());
  double* values = out.mutable_data();
  {
    // The workers read the two sets and the groups' plain copies, and write
    // only their own blocks of `out`.
    py::gil_scoped_release release;
    mask_iou::GroupedIou(dt.View(), gt.View(), groups, blocks, workers, values);
  }
  Offsets out_offsets(static_cast<py::ssize_t>(blocks.size()));
  std::copy(blocks.begin(), blocks.end(), out_offsets.mutable_data());
  return py::make_tuple(out, out_offsets);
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
      .def("boxes", &Boxes,
           "Bounding box [x, y, w, h] of each mask, zeros if empty.")
      .def("decode", &Decode, "H x W x N uint8 pixels, column-major.")
      .def("merge", &Merge, py::arg("intersect"),
           "The union (or intersection) of all masks as a set of one.");
  RegisterMaskBuilders(m);
  m.def("mask_iou", &IouMatrix, py::arg("detections"), py::arg("ground_truths"),
        py::arg("crowd"),
        "IoU of every detection mask with every ground-truth mask.");
  m.def("grouped_mask_iou", &GroupedMaskIou, py::arg("detections"),
        py::arg("dt_rows"), py::arg("ground_truths"), py::arg("gt_rows"),
        py::arg("crowd"), py::arg("dt_offsets"), py::arg("gt_offsets"),
        py::arg("workers"),
        "Mask IoU blocks of many groups at once: returns (values, "
        "block_offsets).");
}

}  // namespace coco_eval::native
