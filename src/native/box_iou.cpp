// Box IoU for the Python front end: every (detection, ground truth) pair of
// many (image, category) groups in one call, so the front end never loops over
// pairs in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "box_iou.h"
#include "native.h"

namespace py = pybind11;

namespace {

using coco_eval::native::BoxIou;

using Boxes = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
using Offsets = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

void CheckBoxes(const Boxes& boxes, const char* name) {
  if (boxes.ndim() != 2 || boxes.shape(1) != 4) {
    throw std::invalid_argument(std::string(name) +
                                " must have shape (N, 4); got " +
                                std::to_string(boxes.ndim()) + " dimensions.");
  }
}

void CheckOffsets(const Offsets& offsets, const char* name, int64_t total) {
  if (offsets.ndim() != 1 || offsets.shape(0) < 1) {
    throw std::invalid_argument(std::string(name) +
                                " must be a 1-D array of at least one offset.");
  }
  const int64_t* o = offsets.data();
  const int64_t n = offsets.shape(0);
  if (o[0] != 0 || o[n - 1] != total) {
    throw std::invalid_argument(std::string(name) + " must run from 0 to " +
                                std::to_string(total) + ".");
  }
  for (int64_t p = 1; p < n; ++p) {
    if (o[p] < o[p - 1]) {
      throw std::invalid_argument(std::string(name) +
                                  " must not decrease; offset " +
                                  std::to_string(p) + " does.");
    }
  }
}

void CheckCrowd(const Flags& crowd, const Boxes& ground_truths) {
  if (crowd.ndim() != 1 || crowd.shape(0) != ground_truths.shape(0)) {
    throw std::invalid_argument("crowd must hold one flag per ground truth.");
  }
}

// Group p pairs detections [dt_offsets[p], dt_offsets[p+1]) with ground
// truths [gt_offsets[p], gt_offsets[p+1]). Returns the row-major D x G blocks
// of all groups back to back, and the offset of each block in that array.
py::tuple GroupedBoxIou(const Boxes& detections, const Boxes& ground_truths,
                        const Flags& crowd, const Offsets& dt_offsets,
                        const Offsets& gt_offsets) {
  CheckBoxes(detections, "detections");
  CheckBoxes(ground_truths, "ground_truths");
  CheckCrowd(crowd, ground_truths);
  CheckOffsets(dt_offsets, "dt_offsets", detections.shape(0));
  CheckOffsets(gt_offsets, "gt_offsets", ground_truths.shape(0));
  if (dt_offsets.shape(0) != gt_offsets.shape(0)) {
    throw std::invalid_argument(
        "dt_offsets and gt_offsets must describe the same number of groups.");
  }
  const int64_t groups = dt_offsets.shape(0) - 1;
  const int64_t* dto = dt_offsets.data();
  const int64_t* gto = gt_offsets.data();

  Offsets out_offsets(groups + 1);
  int64_t* oo = out_offsets.mutable_data();
  oo[0] = 0;
  for (int64_t p = 0; p < groups; ++p) {
    oo[p + 1] = oo[p] + (dto[p + 1] - dto[p]) * (gto[p + 1] - gto[p]);
  }
  py::array_t<double> out(oo[groups]);
  double* o = out.mutable_data();
  const double* dt = detections.data();
  const double* gt = ground_truths.data();
  const bool* cr = crowd.data();
  {
    py::gil_scoped_release release;
    for (int64_t p = 0; p < groups; ++p) {
      double* block = o + oo[p];
      for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
        for (int64_t g = gto[p]; g < gto[p + 1]; ++g) {
          *block++ = BoxIou(dt + 4 * d, gt + 4 * g, cr[g]);
        }
      }
    }
  }
  return py::make_tuple(out, out_offsets);
}

py::array_t<double> BoxIouMatrix(const Boxes& detections, const Boxes& ground_truths,
                                 const Flags& crowd) {
  CheckBoxes(detections, "detections");
  CheckBoxes(ground_truths, "ground_truths");
  CheckCrowd(crowd, ground_truths);
  const int64_t D = detections.shape(0);
  const int64_t G = ground_truths.shape(0);
  py::array_t<double> out({D, G});
  double* o = out.mutable_data();
  const double* dt = detections.data();
  const double* gt = ground_truths.data();
  const bool* cr = crowd.data();
  for (int64_t d = 0; d < D; ++d) {
    for (int64_t g = 0; g < G; ++g) *o++ = BoxIou(dt + 4 * d, gt + 4 * g, cr[g]);
  }
  return out;
}

}  // namespace

namespace coco_eval::native {

void RegisterBoxIou(py::module_& m) {
  m.def("box_iou", &BoxIouMatrix, py::arg("detections"), py::arg("ground_truths"),
        py::arg("crowd"),
        "IoU of every detection (rows) with every ground truth (columns); "
        "boxes are [x, y, w, h].");
  m.def("grouped_box_iou", &GroupedBoxIou, py::arg("detections"),
        py::arg("ground_truths"), py::arg("crowd"), py::arg("dt_offsets"),
        py::arg("gt_offsets"),
        "IoU blocks of many groups at once: returns (values, block_offsets).");
}

}  // namespace coco_eval::native
