// The one reader of numbers out of Python objects for the binding units.
// Its rules: a bool is never a real number (True is not a coordinate) and is
// an integer only where a flag is read; a float or int subclass reads by its
// value; NumPy integer and floating scalars read only where the caller asks
// for them, since elsewhere the Python checks own such foreign values.
#ifndef TRIVEX_EVAL_NATIVE_NUMBERS_H_
#define TRIVEX_EVAL_NATIVE_NUMBERS_H_

#include <pybind11/pybind11.h>

#include <cstdint>

namespace coco_eval::native {

enum class NumberRead {
  kOk,
  kNotNumber,   // not of a numeric type the rules take
  kOutOfRange,  // an integer beyond the target's range
};

// NumPy's abstract scalar types, looked up once per call that takes them.
class NumpyScalars {
 public:
  NumpyScalars();
  // 1 for a NumPy integer or floating scalar, 0 for anything else, -1 with
  // a Python error set.
  int Holds(PyObject* value) const;

 private:
  pybind11::tuple types_;
};

// Reads a float, an int (not a bool) or, with `numpy`, a NumPy integer or
// floating scalar as a double (maybe not finite). Only the NumPy case may run
// Python code. No Python error is left set.
NumberRead ReadReal(PyObject* value, const NumpyScalars* numpy, double* out);

// ReadReal, and finite: false for anything else.
bool ReadFinite(PyObject* value, const NumpyScalars* numpy, double* out);

// Reads an exact integer: an int, a bool only with `bools`. kOutOfRange
// beyond [-2**63, 2**63), with *out the nearest end of that range.
NumberRead ReadInteger(PyObject* value, bool bools, int64_t* out);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_NUMBERS_H_
