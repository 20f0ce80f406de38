// Vectors handed to NumPy without a copy.
#ifndef TRIVEX_EVAL_NATIVE_OWNED_ARRAY_H_
#define TRIVEX_EVAL_NATIVE_OWNED_ARRAY_H_

#include <pybind11/numpy.h>

#include <utility>
#include <vector>

namespace coco_eval::native {

// Returns an array of `shape` that owns `values` through a capsule.
template <typename T>
pybind11::array_t<T> OwnedArray(std::vector<T>&& values,
                                std::vector<pybind11::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  pybind11::capsule free_when_done(
      owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return pybind11::array_t<T>(std::move(shape), owned->data(), free_when_done);
}

// The same, one-dimensional.
template <typename T>
pybind11::array_t<T> OwnedArray(std::vector<T>&& values) {
  const auto size = static_cast<pybind11::ssize_t>(values.size());
  return OwnedArray(std::move(values), {size});
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_OWNED_ARRAY_H_
