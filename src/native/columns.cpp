// Column extraction for the front end's loader: one pass over a list of
// annotation dicts fills NumPy columns and notes, for every field, the first
// entry that fails its check, so that the loader can name that entry exactly as
// its own checks would. The pass touches Python objects, so it holds the
// interpreter lock throughout.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "native.h"
#include "numbers.h"

namespace py = pybind11;

namespace {

using coco_eval::native::NumberRead;
using coco_eval::native::ReadInteger;
using coco_eval::native::ReadReal;

// Ids reach the native store as doubles; beyond 2**53 two ids could collide.
constexpr long long kMaxId = 1LL << 53;

enum class Kind { kId, kPositiveId, kNumber, kNonNegative, kFlag, kBox };

// kOptional: a missing key reads as 0 and null is a bad value (iscrowd);
// kNullable: a missing key and null both mean "not given" (area).
enum class Presence { kRequired, kOptional, kNullable };

// What reading one value found. kForeign: a type no JSON parser produces
// (a NumPy scalar, a list subclass...), whose meaning the Python checks own.
enum class Verdict { kOk, kBad, kPositive, kRange, kNegative, kForeign };

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPositive:
      return "positive";
    case Verdict::kRange:
      return "range";
    case Verdict::kNegative:
      return "negative";
    default:
      return "type";
  }
}

Kind ParseKind(const std::string& text) {
  if (text == "id") return Kind::kId;
  if (text == "positive_id") return Kind::kPositiveId;
  if (text == "number") return Kind::kNumber;
  if (text == "non_negative") return Kind::kNonNegative;
  if (text == "flag") return Kind::kFlag;
  if (text == "box") return Kind::kBox;
  throw std::invalid_argument("extract_columns: unknown field kind; got \"" +
                              text + "\"");
}

Presence ParsePresence(const std::string& text) {
  if (text == "required") return Presence::kRequired;
  if (text == "optional") return Presence::kOptional;
  if (text == "nullable") return Presence::kNullable;
  throw std::invalid_argument(
      "extract_columns: unknown field presence; got \"" + text + "\"");
}

// Values a JSON parser can produce. Subclasses of int (bool among them) and of
// float count, as NumPy reads them by their value; each reader below decides
// whether a bool is welcome.
bool IsJsonValue(PyObject* value) {
  return value == Py_None || PyLong_Check(value) || PyFloat_Check(value) ||
         PyUnicode_Check(value) || PyList_Check(value) ||
         PyTuple_Check(value) || PyDict_Check(value);
}

Verdict ReadId(PyObject* value, bool positive, int64_t* out) {
  int64_t v = 0;
  const NumberRead read = ReadInteger(value, /*bools=*/false, &v);
  if (read == NumberRead::kNotNumber) {
    return IsJsonValue(value) ? Verdict::kBad : Verdict::kForeign;
  }
  if (read == NumberRead::kOutOfRange) {
    return positive && v < 0 ? Verdict::kPositive : Verdict::kRange;
  }
  if (positive && v < 1) return Verdict::kPositive;
  if (v > kMaxId || v < -kMaxId) return Verdict::kRange;
  *out = v;
  return Verdict::kOk;
}

Verdict ReadFiniteNumber(PyObject* value, bool non_negative, double* out) {
  const NumberRead read = ReadReal(value, nullptr, out);
  if (read == NumberRead::kNotNumber) {
    return IsJsonValue(value) ? Verdict::kBad : Verdict::kForeign;
  }
  if (read != NumberRead::kOk || !std::isfinite(*out)) return Verdict::kBad;
  if (non_negative && *out < 0.0) return Verdict::kNegative;
  return Verdict::kOk;
}

Verdict ReadFlag(PyObject* value, bool* out) {
  int64_t v = 0;
  // A bool is an int here: True and False count.
  const NumberRead read = ReadInteger(value, /*bools=*/true, &v);
  if (read == NumberRead::kNotNumber) {
    return IsJsonValue(value) ? Verdict::kBad : Verdict::kForeign;
  }
  if (read != NumberRead::kOk || (v != 0 && v != 1)) return Verdict::kBad;
  *out = v == 1;
  return Verdict::kOk;
}

// A box is an exact list or tuple of four finite numbers; kNegative for a
// negative width or height, which ranks below any malformed box.
Verdict ReadBox(PyObject* value, double* out) {
  const bool list = PyList_CheckExact(value);
  if (!list && !PyTuple_CheckExact(value)) {
    return IsJsonValue(value) && !PyList_Check(value) && !PyTuple_Check(value)
               ? Verdict::kBad
               : Verdict::kForeign;
  }
  const Py_ssize_t size =
      list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
  if (size != 4) return Verdict::kBad;
  Verdict verdict = Verdict::kOk;
  for (Py_ssize_t k = 0; k < 4; ++k) {
    PyObject* item =
        list ? PyList_GET_ITEM(value, k) : PyTuple_GET_ITEM(value, k);
    const NumberRead read = ReadReal(item, nullptr, &out[k]);
    if (read == NumberRead::kNotNumber && !IsJsonValue(item)) {
      return Verdict::kForeign;
    }
    if (read != NumberRead::kOk || !std::isfinite(out[k])) {
      // Later items may still be foreign.
      verdict = Verdict::kBad;
    }
  }
  if (verdict != Verdict::kOk) return verdict;
  return out[2] < 0.0 || out[3] < 0.0 ? Verdict::kNegative : Verdict::kOk;
}

struct Field {
  py::str key;
  Kind kind;
  Presence presence;
  py::array column;
  py::array_t<bool> present;
  void* data = nullptr;  // the column's buffer, written entry by entry
  bool* present_data = nullptr;
  Py_ssize_t first_missing = -1;
  Py_ssize_t first_bad = -1;
  const char* bad_kind = nullptr;
  // Boxes only: a negative size counts only where no box is malformed.
  Py_ssize_t first_negative = -1;

  bool Done() const {
    if (first_missing >= 0) return true;  // a missing key outranks all else
    return first_bad >= 0 && presence != Presence::kRequired;
  }
};

void Fail(Field& field, Py_ssize_t i, Verdict verdict) {
  if (verdict == Verdict::kNegative && field.kind == Kind::kBox) {
    if (field.first_negative < 0) field.first_negative = i;
    return;
  }
  field.first_bad = i;
  field.bad_kind = VerdictName(verdict);
}

// Reads entry i's value of `field` into its column; returns false when the
// value is foreign. Once a value failed, later ones of the field only matter
// for a missing key, which the caller looks for.
bool ReadValue(Field& field, Py_ssize_t i, PyObject* value) {
  if (field.first_bad >= 0) return true;
  Verdict verdict = Verdict::kOk;
  switch (field.kind) {
    case Kind::kId:
    case Kind::kPositiveId:
      verdict = ReadId(value, field.kind == Kind::kPositiveId,
                       static_cast<int64_t*>(field.data) + i);
      break;
    case Kind::kNumber:
    case Kind::kNonNegative:
      verdict = ReadFiniteNumber(value, field.kind == Kind::kNonNegative,
                                 static_cast<double*>(field.data) + i);
      break;
    case Kind::kFlag:
      verdict = ReadFlag(value, static_cast<bool*>(field.data) + i);
      break;
    case Kind::kBox:
      verdict = ReadBox(value, static_cast<double*>(field.data) + 4 * i);
      break;
  }
  if (verdict == Verdict::kForeign) return false;
  if (verdict != Verdict::kOk) Fail(field, i, verdict);
  return true;
}

// Columns start zeroed: absent optional values read as 0, and nothing is left
// uninitialised where a scan stops early.
template <typename T>
py::array Zeros(std::vector<Py_ssize_t> shape) {
  py::array_t<T> column(shape);
  std::fill_n(column.mutable_data(), column.size(), T{});
  return std::move(column);
}

py::array MakeColumn(Kind kind, Py_ssize_t n) {
  switch (kind) {
    case Kind::kId:
    case Kind::kPositiveId:
      return Zeros<int64_t>({n});
    case Kind::kFlag:
      return Zeros<bool>({n});
    case Kind::kBox:
      return Zeros<double>({n, 4});
    default:
      return Zeros<double>({n});
  }
}

Py_ssize_t Size(PyObject* entries) {
  return PyList_Check(entries) ? PyList_GET_SIZE(entries)
                               : PyTuple_GET_SIZE(entries);
}

// Returns entry's value of `key`, or an empty object where it has none. A
// record (made by a typed parser, whose missing values are None) is read by
// attribute.
py::object Lookup(const py::object& entry, const py::str& key, bool record) {
  if (record) {
    PyObject* value = PyObject_GetAttr(entry.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }
  PyObject* found = PyDict_GetItemWithError(entry.ptr(), key.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

// The fields of a call, each with its zeroed columns for n entries.
std::vector<Field> MakeFields(const py::sequence& field_list, Py_ssize_t n) {
  std::vector<Field> fields;
  for (const py::handle item : field_list) {
    const auto parts = py::cast<py::tuple>(item);
    if (parts.size() != 3) {
      throw std::invalid_argument(
          "extract_columns: each field must be (key, kind, presence)");
    }
    Field field;
    field.key = py::str(py::cast<std::string>(parts[0]));
    field.kind = ParseKind(py::cast<std::string>(parts[1]));
    field.presence = ParsePresence(py::cast<std::string>(parts[2]));
    field.column = MakeColumn(field.kind, n);
    field.data = field.column.mutable_data();
    if (field.presence != Presence::kRequired) {
      field.present = py::array_t<bool>(n);
      field.present_data = field.present.mutable_data();
      std::fill_n(field.present_data, n, false);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

void CheckUnchanged(PyObject* list, Py_ssize_t n) {
  if (Size(list) != n) {
    throw std::runtime_error(
        "extract_columns: the list of entries changed while it was read");
  }
}

// Reads every entry's fields; false where the Python checks must decide.
// Sets *not_object to the first entry that is not a dict, where the scan
// stops.
bool ScanEntries(PyObject* list, const PyTypeObject* records,
                 std::vector<Field>* fields, Py_ssize_t* not_object) {
  const Py_ssize_t n = Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A key's __eq__ may run Python code during a lookup and change the list
    // or the dict: hold the entry, and re-read the list's size every time.
    CheckUnchanged(list, n);
    const py::object entry = py::reinterpret_borrow<py::object>(
        PyList_Check(list) ? PyList_GET_ITEM(list, i)
                           : PyTuple_GET_ITEM(list, i));
    const bool record = records != nullptr && Py_TYPE(entry.ptr()) == records;
    if (!record && !PyDict_Check(entry.ptr())) {
      *not_object = i;
      break;
    }
    if (!record && !PyDict_CheckExact(entry.ptr())) return false;
    for (Field& field : *fields) {
      if (field.Done()) continue;
      const py::object value = Lookup(entry, field.key, record);
      const bool absent =
          !value || (field.presence == Presence::kNullable && value.is_none());
      if (absent) {
        if (field.presence == Presence::kRequired) field.first_missing = i;
        continue;
      }
      if (field.presence != Presence::kRequired) field.present_data[i] = true;
      if (!ReadValue(field, i, value.ptr())) return false;
    }
  }
  CheckUnchanged(list, n);
  return true;
}

// (columns, present, failures, not_object) of the scanned fields.
py::tuple Collect(const std::vector<Field>& fields, Py_ssize_t not_object) {
  py::dict columns, present, failures;
  for (const Field& field : fields) {
    columns[field.key] = field.column;
    if (field.presence != Presence::kRequired)
      present[field.key] = field.present;
    if (field.first_missing >= 0) {
      failures[field.key] = py::make_tuple(field.first_missing, "missing");
    } else if (field.first_bad >= 0) {
      failures[field.key] = py::make_tuple(field.first_bad, field.bad_kind);
    } else if (field.first_negative >= 0) {
      failures[field.key] = py::make_tuple(field.first_negative, "negative");
    }
  }
  return py::make_tuple(columns, present, failures, not_object);
}

// Returns None when the entries are not an exact list or tuple of exact dicts
// (or records of exactly `record_type`) holding JSON values: the caller's own
// checks then decide. Otherwise returns (columns, present, failures,
// not_object): failures maps a field to (first failing entry, kind) and
// not_object is the first entry that is not a dict (-1 if none; the scan
// stops there).
py::object ExtractColumns(const py::handle& entries,
                          const py::sequence& field_list,
                          const py::object& record_type) {
  if (!record_type.is_none() && !PyType_Check(record_type.ptr())) {
    throw std::invalid_argument(
        "extract_columns: record_type must be a type or None");
  }
  const PyTypeObject* records =
      record_type.is_none()
          ? nullptr
          : reinterpret_cast<PyTypeObject*>(record_type.ptr());
  PyObject* list = entries.ptr();
  if (!PyList_CheckExact(list) && !PyTuple_CheckExact(list)) return py::none();
  std::vector<Field> fields = MakeFields(field_list, Size(list));
  Py_ssize_t not_object = -1;
  if (!ScanEntries(list, records, &fields, &not_object)) return py::none();
  return Collect(fields, not_object);
}

}  // namespace

namespace coco_eval::native {

void RegisterColumns(py::module_& m) {
  m.def(
      "extract_columns", &ExtractColumns, py::arg("entries"), py::arg("fields"),
      py::arg("record_type") = py::none(),
      "Columns of a list of annotation dicts (or records of exactly "
      "record_type, read by attribute) in one pass. fields: (key, kind, "
      "presence) with kind id, positive_id, number, non_negative, flag or box "
      "and presence required, optional or nullable. Returns (columns, present, "
      "failures, not_object), or None where the Python checks must decide.");
}

}  // namespace coco_eval::native
