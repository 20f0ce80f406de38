// Box IoU for the Python front end: every (detection, ground truth) pair of
// many (image, category) groups in one call, so the front end never loops over
// pairs in Python.
#include "box_iou.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "native.h"

namespace py = pybind11;

namespace {

using coco_eval::native::BoxIou;

using Boxes = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
using coco_eval::native::BlockOffsets;
using coco_eval::native::CheckGroups;
using coco_eval::native::GroupOffsets;
using coco_eval::native::Offsets;
using coco_eval::native::ToArray;

size_t At(int64_t i) { return static_cast<size_t>(i); }

// The checks of both calls; messages start with `function`, the caller.
void CheckBoxes(const char* function, const Boxes& boxes, const char* name) {
  if (boxes.ndim() != 2 || boxes.shape(1) != 4) {
    throw std::invalid_argument(std::string(function) + ": " + name +
                                " must have shape (N, 4); got " +
                                std::to_string(boxes.ndim()) + " dimensions");
  }
}

void CheckCrowd(const char* function, const Flags& crowd,
                const Boxes& ground_truths) {
  if (crowd.ndim() != 1 || crowd.shape(0) != ground_truths.shape(0)) {
    throw std::invalid_argument(std::string(function) +
                                ": crowd must hold one flag per ground truth");
  }
}

// Group p pairs detections [dt_offsets[p], dt_offsets[p+1]) with ground
// truths [gt_offsets[p], gt_offsets[p+1]). Returns the row-major D x G blocks
// of all groups back to back, and the offset of each block in that array.
py::tuple GroupedBoxIou(const Boxes& detections, const Boxes& ground_truths,
                        const Flags& crowd, const Offsets& dt_offsets,
                        const Offsets& gt_offsets) {
  CheckBoxes("grouped_box_iou", detections, "detections");
  CheckBoxes("grouped_box_iou", ground_truths, "ground_truths");
  CheckCrowd("grouped_box_iou", crowd, ground_truths);
  const GroupOffsets offsets =
      CheckGroups("grouped_box_iou", dt_offsets, detections.shape(0),
                  gt_offsets, ground_truths.shape(0));
  const std::vector<int64_t> blocks =
      BlockOffsets("grouped_box_iou", offsets.dt, offsets.gt);
  // Own copies of the inputs: the loop below runs without the interpreter
  // lock, while another thread may write to the caller's arrays.
  const std::vector<double> dt(detections.data(),
                               detections.data() + detections.size());
  const std::vector<double> gt(ground_truths.data(),
                               ground_truths.data() + ground_truths.size());
  const std::vector<char> cr(crowd.data(), crowd.data() + crowd.size());
  py::array_t<double> out(blocks.back());
  double* o = out.mutable_data();
  {
    // Reads only the copies made above and writes only `out`, which no
    // other code has seen yet; no Python object is touched.
    py::gil_scoped_release release;
    const int64_t* dto = offsets.dt.data();
    const int64_t* gto = offsets.gt.data();
    for (int64_t p = 0; p < offsets.size(); ++p) {
      double* block = o + blocks[At(p)];
      for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
        for (int64_t g = gto[p]; g < gto[p + 1]; ++g) {
          *block++ =
              BoxIou(dt.data() + 4 * d, gt.data() + 4 * g, cr[At(g)] != 0);
        }
      }
    }
  }
  Offsets out_offsets = ToArray(blocks);
  return py::make_tuple(out, out_offsets);
}

py::array_t<double> BoxIouMatrix(const Boxes& detections,
                                 const Boxes& ground_truths,
                                 const Flags& crowd) {
  CheckBoxes("box_iou", detections, "detections");
  CheckBoxes("box_iou", ground_truths, "ground_truths");
  CheckCrowd("box_iou", crowd, ground_truths);
  const int64_t D = detections.shape(0);
  const int64_t G = ground_truths.shape(0);
  py::array_t<double> out({D, G});
  double* o = out.mutable_data();
  const double* dt = detections.data();
  const double* gt = ground_truths.data();
  const bool* cr = crowd.data();
  for (int64_t d = 0; d < D; ++d) {
    for (int64_t g = 0; g < G; ++g)
      *o++ = BoxIou(dt + 4 * d, gt + 4 * g, cr[g]);
  }
  return out;
}

}  // namespace

namespace coco_eval::native {

void RegisterBoxIou(py::module_& m) {
  m.def("box_iou", &BoxIouMatrix, py::arg("detections"),
        py::arg("ground_truths"), py::arg("crowd"),
        "IoU of every detection (rows) with every ground truth (columns); "
        "boxes are [x, y, w, h].");
  m.def("grouped_box_iou", &GroupedBoxIou, py::arg("detections"),
        py::arg("ground_truths"), py::arg("crowd"), py::arg("dt_offsets"),
        py::arg("gt_offsets"),
        "IoU blocks of many groups at once: returns (values, block_offsets).");
}

}  // namespace coco_eval::native
