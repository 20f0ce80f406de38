// set_mmap_threshold: the heap's rule for large allocations, for a process
// that runs the command line (the library leaves the allocator as it is).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "native.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

bool SetMmapThreshold(int64_t bytes) {
#if defined(__GLIBC__)
  if (bytes <= 0 || bytes > std::numeric_limits<int>::max()) return false;
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
#else
  (void)bytes;
  return false;
#endif
}

}  // namespace

void RegisterProcess(py::module_& m) {
  m.def("set_mmap_threshold", &SetMmapThreshold, py::arg("bytes"),
        "Allocations of at least `bytes` bytes get pages of their own, given "
        "back when freed (glibc's mallopt M_MMAP_THRESHOLD, which also stops "
        "its own adjustment of that threshold); False where the allocator "
        "has no such setting or refuses it.");
}

}  // namespace coco_eval::native
