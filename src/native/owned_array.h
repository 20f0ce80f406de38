// Vectors handed to NumPy without a copy.
#ifndef TRIVEX_EVAL_NATIVE_OWNED_ARRAY_H_
#define TRIVEX_EVAL_NATIVE_OWNED_ARRAY_H_

#include <pybind11/numpy.h>

#include <utility>
#include <vector>

namespace coco_eval::native {

// Returns a 1-D array that owns `values` through a capsule.
template <typename T>
pybind11::array_t<T> OwnedArray(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  pybind11::capsule free_when_done(
      owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return pybind11::array_t<T>({static_cast<pybind11::ssize_t>(owned->size())},
                              owned->data(), free_when_done);
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_OWNED_ARRAY_H_
