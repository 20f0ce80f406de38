#include "mask_error.h"

#include <exception>
#include <limits>
#include <utility>

#include "rle/rle.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

std::string Where(const char* noun, int64_t index) {
  return index < 0 ? std::string()
                   : noun + (" " + std::to_string(index)) + ": ";
}

// The Python type, made once when the module is imported and kept for the
// life of the process, as extension types are.
PyObject* mask_error_type = nullptr;

}  // namespace

MaskInputError::MaskInputError(const char* noun, int64_t index, Problem problem)
    : std::invalid_argument(Where(noun, index) + problem.detail),
      index_(index),
      problem_(std::move(problem)) {}

Problem CheckPixels(int64_t h, int64_t w) {
  // Divides rather than multiplies: h * w of two large sides wraps.
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint64_t uh = static_cast<uint64_t>(h), uw = static_cast<uint64_t>(w);
  if (uw != 0 && uh > kMax / uw) {
    return {"size",
            "size " + rle::SizeText(h, w) + " has more than 2**32-1 pixels"};
  }
  return {};
}

void RegisterMaskError(py::module_& m) {
  mask_error_type = PyErr_NewExceptionWithDoc(
      "trivex_eval._native.MaskError",
      "A mask input refused: index (-1 if not one input's), kind and detail.",
      PyExc_ValueError, nullptr);
  if (mask_error_type == nullptr) throw py::error_already_set();
  m.add_object("MaskError", py::handle(mask_error_type));
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const MaskInputError& e) {
      // Translators run with the interpreter lock held.
      py::object error = py::handle(mask_error_type)(e.what());
      error.attr("index") = e.index();
      error.attr("kind") = e.problem().kind;
      error.attr("detail") = e.problem().detail;
      PyErr_SetObject(mask_error_type, error.ptr());
    }
  });
}

}  // namespace coco_eval::native
