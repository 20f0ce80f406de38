// Errors of the mask bindings as structured values: which input, what kind
// of problem, and the problem in words without the input's place, so that
// each Python caller words the place once, in its own terms. Python sees
// them as trivex_eval._native.MaskError (a ValueError) with the attributes
// index, kind and detail.
#ifndef TRIVEX_EVAL_NATIVE_MASK_ERROR_H_
#define TRIVEX_EVAL_NATIVE_MASK_ERROR_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace coco_eval::native {

// What is wrong with one input; an empty detail when nothing is. Kinds:
// "image_size" (its image gives no usable size), "size", "counts",
// "polygon", "box", "form" (not the object asked for) and "pixels".
struct Problem {
  std::string kind;
  std::string detail;

  bool ok() const { return detail.empty(); }
};

// Input `index` (-1 when the problem is not one input's) has `problem`.
// what() reads "<noun> <index>: <detail>", for callers that word nothing.
class MaskInputError : public std::invalid_argument {
 public:
  MaskInputError(const char* noun, int64_t index, Problem problem);

  int64_t index() const { return index_; }
  const Problem& problem() const { return problem_; }

 private:
  int64_t index_;
  Problem problem_;
};

// Empty, or the "size" problem of an h x w image with more pixels than
// 32-bit run lengths reach (the official format's).
Problem CheckPixels(int64_t h, int64_t w);

// Adds MaskError to the module and turns MaskInputError into it.
void RegisterMaskError(pybind11::module_& m);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_MASK_ERROR_H_
