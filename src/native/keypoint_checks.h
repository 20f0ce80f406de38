// The checks of keypoint arguments shared by the grouped OKS call and the
// columnar evaluation, so that both word a bad argument alike.
#ifndef TRIVEX_EVAL_NATIVE_KEYPOINT_CHECKS_H_
#define TRIVEX_EVAL_NATIVE_KEYPOINT_CHECKS_H_

#include <pybind11/numpy.h>

#include <vector>

#include "oks/oks.h"

namespace coco_eval::native {

using Matrix =
    pybind11::array_t<double, pybind11::array::c_style |
                                  pybind11::array::forcecast>;

// The (2 sigma)^2 of positive, finite sigmas, one per keypoint; throws
// std::invalid_argument, naming `function`, for any other sigmas.
std::vector<double> CheckedVariances(const char* function,
                                     const Matrix& sigmas);

// NumPy's own float64 loop of np.exp, the exponential of the official OKS
// (on SIMD machines it differs from std::exp in the last bit). Needs the
// interpreter lock; the loop it returns does not. Throws std::runtime_error
// when np.exp has no float64 loop.
oks::Exponential NumpyExponential();

// Throws std::invalid_argument naming `function` and what a check of the rows
// found wrong, if anything.
void ThrowProblem(const char* function, oks::Problem problem);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_KEYPOINT_CHECKS_H_
