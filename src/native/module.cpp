// trivex_eval._native: the native kernels of the Python front end. The core
// module trivex_eval_api_cpp keeps exactly its own names; everything the
// front end needs beyond them is registered here.
#include <pybind11/pybind11.h>

#include "native.h"

PYBIND11_MODULE(_native, m) {
  m.doc() = "Native kernels of the trivex_eval front end.";
  coco_eval::native::RegisterBoxIou(m);
  coco_eval::native::RegisterColumnar(m);
  coco_eval::native::RegisterMatches(m);
  coco_eval::native::RegisterAnalysis(m);
  coco_eval::native::RegisterConfusion(m);
  coco_eval::native::RegisterMask(m);
  coco_eval::native::RegisterOks(m);
  coco_eval::native::RegisterResultsJson(m);
  coco_eval::native::RegisterColumns(m);
  coco_eval::native::RegisterErrors(m);
  coco_eval::native::RegisterErrorLayout(m);
  coco_eval::native::RegisterErrorAps(m);
  coco_eval::native::RegisterProcess(m);
  coco_eval::native::RegisterFederated(m);
}
