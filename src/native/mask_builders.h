// The functions that make a MaskSet: from RLE objects, polygons, boxes,
// pixels in either order, and annotations' segmentations.
#ifndef TRIVEX_EVAL_NATIVE_MASK_BUILDERS_H_
#define TRIVEX_EVAL_NATIVE_MASK_BUILDERS_H_

#include <pybind11/pybind11.h>

#include <cstdint>

namespace coco_eval::native {

// Throws std::invalid_argument, naming `function`, unless workers >= 1.
int64_t CheckWorkers(const char* function, int64_t workers);

void RegisterMaskBuilders(pybind11::module_& m);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_MASK_BUILDERS_H_
