// The mask bindings beside the MaskSet type (mask.cpp): the functions that
// make a set (mask_builders.cpp) and the mask IoU calls (mask_iou.cpp).
#ifndef TRIVEX_EVAL_NATIVE_MASK_BINDINGS_H_
#define TRIVEX_EVAL_NATIVE_MASK_BINDINGS_H_

#include <pybind11/pybind11.h>

#include <cstdint>

namespace coco_eval::native {

// Throws std::invalid_argument, naming `function`, unless workers >= 1.
int64_t CheckWorkers(const char* function, int64_t workers);

// masks_from_rles, _polygons, _boxes, _pixels, _stack and _segmentations.
void RegisterMaskBuilders(pybind11::module_& m);

// mask_iou and grouped_mask_iou.
void RegisterMaskIou(pybind11::module_& m);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_MASK_BINDINGS_H_
