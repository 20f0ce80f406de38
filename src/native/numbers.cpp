/*
 * Turns Python numbers into doubles or 64-bit integers, reporting failure by return value and
 * clearing the Python errors that conversions raise. Built-in types are tested first, and the
 * slower NumPy instance check runs only for what remains and only if the caller passed a
 * NumpyScalars.
 */
#include "numbers.h"

#include <cmath>
#include <limits>

namespace py = pybind11;

namespace coco_eval::native {

NumpyScalars::NumpyScalars() {
  const py::module_ numpy = py::module_::import("numpy");
  types_ = py::make_tuple(numpy.attr("integer"), numpy.attr("floating"));
}

int NumpyScalars::Holds(PyObject* value) const {
  return PyObject_IsInstance(value, types_.ptr());
}

NumberRead ReadReal(PyObject* value, const NumpyScalars* numpy, double* out) {
  // NumPy's float64 is a subclass of float, so it is read here even when `numpy` is null.
  if (PyFloat_Check(value)) {
    *out = PyFloat_AS_DOUBLE(value);
    return NumberRead::kOk;
  }
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    *out = PyLong_AsDouble(value);
    // -1.0 is also a valid result, so only a pending error tells failure apart.
    if (*out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // OverflowError: beyond the float range
      return NumberRead::kOutOfRange;
    }
    return NumberRead::kOk;
  }
  if (numpy == nullptr) return NumberRead::kNotNumber;
  const int holds = numpy->Holds(value);
  if (holds != 1) {
    // A failed instance check counts as not a number.
    if (holds < 0) PyErr_Clear();
    return NumberRead::kNotNumber;
  }
  *out = PyFloat_AsDouble(value);
  if (*out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return NumberRead::kNotNumber;
  }
  return NumberRead::kOk;
}

bool ReadFinite(PyObject* value, const NumpyScalars* numpy, double* out) {
  return ReadReal(value, numpy, out) == NumberRead::kOk && std::isfinite(*out);
}

NumberRead ReadInteger(PyObject* value, bool bools, int64_t* out) {
  // Python's bool is a subclass of int, so it needs its own test.
  if (!PyLong_Check(value) || (!bools && PyBool_Check(value))) {
    return NumberRead::kNotNumber;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) {
    *out = overflow < 0 ? std::numeric_limits<int64_t>::min()
                        : std::numeric_limits<int64_t>::max();
    return NumberRead::kOutOfRange;
  }
  *out = static_cast<int64_t>(v);
  return NumberRead::kOk;
}

}  // namespace coco_eval::native
