// The groups of the front end's grouped similarity calls: group p pairs the
// detections [dt_offsets[p], dt_offsets[p + 1]) with the ground truths
// [gt_offsets[p], gt_offsets[p + 1]), and its row-major D x G block follows
// the blocks of the groups before it.
#ifndef TRIVEX_EVAL_NATIVE_GROUPS_H_
#define TRIVEX_EVAL_NATIVE_GROUPS_H_

#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace coco_eval::native {

using Offsets = pybind11::array_t<int64_t, pybind11::array::c_style |
                                               pybind11::array::forcecast>;

// Throws std::invalid_argument, naming `function`, unless `offsets` runs
// from 0 to `total` without decreasing.
inline void CheckOffsets(const char* function, const Offsets& offsets,
                         const char* name, int64_t total) {
  const std::string where = std::string(function) + ": " + name;
  if (offsets.ndim() != 1 || offsets.shape(0) < 1) {
    throw std::invalid_argument(where +
                                " must be a 1-D array of at least one offset");
  }
  const int64_t* o = offsets.data();
  const int64_t n = offsets.shape(0);
  if (o[0] != 0 || o[n - 1] != total) {
    throw std::invalid_argument(where + " must run from 0 to " +
                                std::to_string(total));
  }
  for (int64_t p = 1; p < n; ++p) {
    if (o[p] < o[p - 1]) {
      throw std::invalid_argument(where + " must not decrease; offset " +
                                  std::to_string(p) + " does");
    }
  }
}

// Checks both offset arrays against their row counts and each other, and
// returns the number of groups; messages start with `function`, the caller.
inline int64_t CheckGroups(const char* function, const Offsets& dt_offsets,
                           int64_t detections, const Offsets& gt_offsets,
                           int64_t ground_truths) {
  CheckOffsets(function, dt_offsets, "dt_offsets", detections);
  CheckOffsets(function, gt_offsets, "gt_offsets", ground_truths);
  if (dt_offsets.shape(0) != gt_offsets.shape(0)) {
    throw std::invalid_argument(
        std::string(function) +
        ": dt_offsets and gt_offsets must describe the same number of groups");
  }
  return dt_offsets.shape(0) - 1;
}

// Returns where each group's block starts, and the end of the last.
inline Offsets BlockOffsets(const Offsets& dt_offsets,
                            const Offsets& gt_offsets) {
  const int64_t groups = dt_offsets.shape(0) - 1;
  const int64_t* dto = dt_offsets.data();
  const int64_t* gto = gt_offsets.data();
  Offsets blocks(groups + 1);
  int64_t* b = blocks.mutable_data();
  b[0] = 0;
  for (int64_t p = 0; p < groups; ++p) {
    b[p + 1] = b[p] + (dto[p + 1] - dto[p]) * (gto[p + 1] - gto[p]);
  }
  return blocks;
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_GROUPS_H_
