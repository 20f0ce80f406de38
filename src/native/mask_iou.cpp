// The mask IoU calls: one detections x ground truths matrix, and the blocks
// of many groups on worker threads, computed by src/mask_iou.
#include "mask_iou/mask_iou.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "groups.h"
#include "mask_bindings.h"
#include "mask_error.h"
#include "mask_set.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;

size_t At(int64_t i) { return static_cast<size_t>(i); }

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
      if (dt.SameSize(d, gt, g)) continue;
      throw MaskInputError(
          "detection", d,
          {"size", "size " + dt.SizeText(d) + " differs from ground truth " +
                       std::to_string(g) + "'s " + gt.SizeText(g) +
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

void CheckRows(const std::vector<int64_t>& rows, const MaskSet& set,
               const char* name) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 0 || rows[i] >= set.size()) {
      throw std::invalid_argument(
          std::string("grouped_mask_iou: ") + name + "[" + std::to_string(i) +
          "] is not a mask of the set; got " + std::to_string(rows[i]));
    }
  }
}

// Masks of different sizes (RLEs of another size than their image) get the
// official IoU of such masks, whatever their runs gave.
void MarkMismatchedSizes(const MaskSet& dt, const MaskSet& gt,
                         const mask_iou::Groups& groups,
                         const std::vector<int64_t>& blocks, double* values) {
  const auto& dto = groups.dt_offsets;
  const auto& gto = groups.gt_offsets;
  for (size_t p = 0; p + 1 < dto.size(); ++p) {
    double* block = values + blocks[p];
    for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
      for (int64_t g = gto[p]; g < gto[p + 1]; ++g, ++block) {
        const int64_t dr = groups.dt_rows[At(d)], gr = groups.gt_rows[At(g)];
        if (dt.SameSize(dr, gt, gr)) continue;
        *block = mask_iou::MismatchedIou(&dt.box[At(4 * dr)], &gt.box[At(4 * gr)]);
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
  if (dt_rows.ndim() != 1 || gt_rows.ndim() != 1) {
    throw std::invalid_argument(std::string("grouped_mask_iou: ") +
                                (dt_rows.ndim() != 1 ? "dt_rows" : "gt_rows") +
                                " must be 1-D");
  }
  if (crowd.ndim() != 1 || crowd.shape(0) != gt_rows.shape(0)) {
    throw std::invalid_argument(
        "grouped_mask_iou: crowd must hold one flag per entry of gt_rows (" +
        std::to_string(gt_rows.shape(0)) + ")");
  }
  // Plain copies, made before the checks: the workers read them without the
  // interpreter lock, while another thread may write to the caller's arrays.
  GroupOffsets offsets =
      CheckGroups("grouped_mask_iou", dt_offsets, dt_rows.shape(0), gt_offsets,
                  gt_rows.shape(0));
  mask_iou::Groups groups{ToVector(dt_rows),
                          ToVector(gt_rows),
                          {crowd.data(), crowd.data() + crowd.size()},
                          std::move(offsets.dt),
                          std::move(offsets.gt)};
  CheckRows(groups.dt_rows, dt, "dt_rows");
  CheckRows(groups.gt_rows, gt, "gt_rows");
  const std::vector<int64_t> blocks =
      BlockOffsets("grouped_mask_iou", groups.dt_offsets, groups.gt_offsets);
  py::array_t<double> out(blocks.back());
  double* values = out.mutable_data();
  {
    // The workers read the two sets and the groups' plain copies, and write
    // only their own blocks of `out`.
    py::gil_scoped_release release;
    mask_iou::GroupedIou(dt.View(), gt.View(), groups, blocks, workers, values);
  }
  MarkMismatchedSizes(dt, gt, groups, blocks, values);
  return py::make_tuple(out, ToArray(blocks));
}

}  // namespace

void RegisterMaskIou(py::module_& m) {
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
