// The IoU of two boxes, shared by the box kernels and the columnar
// evaluation.
#ifndef TRIVEX_EVAL_NATIVE_BOX_IOU_H_
#define TRIVEX_EVAL_NATIVE_BOX_IOU_H_

#include <algorithm>

namespace coco_eval::native {

// Boxes are [x, y, width, height]. For a crowd ground truth the union is the
// detection's own area: a detection inside a crowd region counts as covered.
inline double BoxIou(const double* d, const double* g, bool crowd) {
  const double w = std::min(d[0] + d[2], g[0] + g[2]) - std::max(d[0], g[0]);
  if (!(w > 0.0)) return 0.0;
  const double h = std::min(d[1] + d[3], g[1] + g[3]) - std::max(d[1], g[1]);
  if (!(h > 0.0)) return 0.0;
  const double inter = w * h;
  const double detection_area = d[2] * d[3];
  const double uni =
      crowd ? detection_area : detection_area + g[2] * g[3] - inter;
  return inter / uni;
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_BOX_IOU_H_
