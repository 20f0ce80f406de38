// The groups of the front end's grouped similarity calls: group p pairs the
// detections [dt_offsets[p], dt_offsets[p + 1]) with the ground truths
// [gt_offsets[p], gt_offsets[p + 1]), and its row-major D x G block follows
// the blocks of the groups before it.
#ifndef TRIVEX_EVAL_NATIVE_GROUPS_H_
#define TRIVEX_EVAL_NATIVE_GROUPS_H_

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace coco_eval::native {

using Offsets = pybind11::array_t<int64_t, pybind11::array::c_style |
                                               pybind11::array::forcecast>;

// The caller's offsets, copied while the interpreter lock is held: the checks
// and every later read see these values, whatever another thread does to the
// caller's array once the lock is released.
struct GroupOffsets {
  std::vector<int64_t> dt, gt;
  int64_t size() const { return static_cast<int64_t>(dt.size()) - 1; }
};

// Copies `offsets` and throws std::invalid_argument, naming `function`,
// unless the copy runs from 0 to `total` without decreasing.
inline std::vector<int64_t> CheckedOffsets(const char* function,
                                           const Offsets& offsets,
                                           const char* name, int64_t total) {
  const std::string where = std::string(function) + ": " + name;
  if (offsets.ndim() != 1 || offsets.shape(0) < 1) {
    throw std::invalid_argument(where +
                                " must be a 1-D array of at least one offset");
  }
  std::vector<int64_t> o(offsets.data(), offsets.data() + offsets.shape(0));
  const size_t n = o.size();
  if (o[0] != 0 || o[n - 1] != total) {
    throw std::invalid_argument(where + " must run from 0 to " +
                                std::to_string(total));
  }
  for (size_t p = 1; p < n; ++p) {
    if (o[p] < o[p - 1]) {
      throw std::invalid_argument(where + " must not decrease; offset " +
                                  std::to_string(p) + " does");
    }
  }
  return o;
}

// Copies and checks both offset arrays against their row counts and each
// other; messages start with `function`, the caller.
inline GroupOffsets CheckGroups(const char* function, const Offsets& dt_offsets,
                                int64_t detections, const Offsets& gt_offsets,
                                int64_t ground_truths) {
  GroupOffsets groups{
      CheckedOffsets(function, dt_offsets, "dt_offsets", detections),
      CheckedOffsets(function, gt_offsets, "gt_offsets", ground_truths)};
  if (groups.dt.size() != groups.gt.size()) {
    throw std::invalid_argument(
        std::string(function) +
        ": dt_offsets and gt_offsets must describe the same number of groups");
  }
  return groups;
}

// Returns where each group's block starts, and the end of the last; throws
// std::length_error, naming `function`, when the blocks' total would not fit
// in 64 bits.
inline std::vector<int64_t> BlockOffsets(const char* function,
                                         const std::vector<int64_t>& dt,
                                         const std::vector<int64_t>& gt) {
  std::vector<int64_t> blocks(dt.size());
  blocks[0] = 0;
  for (size_t p = 0; p + 1 < dt.size(); ++p) {
    int64_t cells = 0;
    if (__builtin_mul_overflow(dt[p + 1] - dt[p], gt[p + 1] - gt[p], &cells) ||
        __builtin_add_overflow(blocks[p], cells, &blocks[p + 1])) {
      throw std::length_error(std::string(function) +
                              ": the groups hold more pairs than fit in 64 "
                              "bits");
    }
  }
  return blocks;
}

// `values` as a NumPy array of offsets.
inline Offsets ToArray(const std::vector<int64_t>& values) {
  Offsets out(static_cast<pybind11::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_GROUPS_H_
