// parse_detections: a results file's bytes read into NumPy columns by the
// reader of results_json/results_json.h, or None when the text is anything
// but the plain form, so that the caller's full parser names the problem.
#include "results_json/results_json.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

// Hands a vector to NumPy without a copy: the array owns it through a capsule.
template <typename T>
py::array_t<T> ToArray(std::vector<T>&& values,
                       std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule free_when_done(
      owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, owned->data(), free_when_done);
}

// A read-only view of the bytes of `data`, released when it goes.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(const py::object& data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
    if (!view_.readonly) {
      PyBuffer_Release(&view_);
      throw py::type_error(
          "parse_detections: data must be bytes or a read-only buffer (a "
          "memory map opened for reading); got " +
          std::string(py::str(data.get_type().attr("__name__"))));
    }
  }
  ~ReadOnlyView() { PyBuffer_Release(&view_); }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  const char* begin() const { return static_cast<const char*>(view_.buf); }
  const char* end() const { return begin() + view_.len; }

 private:
  Py_buffer view_;
};

// The field names of a bare reading, in the order of the file, or None.
py::object FieldOrder(const results_json::DetectionColumns& columns) {
  if (!columns.bare || columns.escaped || columns.score.empty())
    return py::none();
  static const char* const kNames[] = {"", "image_id", "category_id", "bbox",
                                       "score"};
  py::list names;
  for (int shift = 12; shift >= 0; shift -= 4)
    names.append(kNames[(columns.field_order >> shift) & 15U]);
  return py::tuple(names);
}

py::object ParseDetections(const py::object& data, int64_t workers,
                           int64_t piece_bytes) {
  const ReadOnlyView text(data);
  results_json::DetectionColumns columns;
  bool ok;
  {
    // The view is read-only and holds the buffer (which cannot be closed or
    // resized meanwhile); the readers touch no Python object and write only
    // their own piece.
    py::gil_scoped_release release;
    ok = results_json::ReadDetections(
        text.begin(), text.end(), std::max<int64_t>(workers, 1),
        std::max<int64_t>(piece_bytes, 1), &columns);
  }
  if (!ok) return py::none();
  const py::object fields = FieldOrder(columns);
  const bool escaped = columns.escaped;
  const auto n = static_cast<py::ssize_t>(columns.score.size());
  py::dict result;
  result["image_id"] = ToArray(std::move(columns.image_id), {n});
  result["category_id"] = ToArray(std::move(columns.category_id), {n});
  result["bbox"] = ToArray(std::move(columns.bbox), {n, 4});
  result["score"] = ToArray(std::move(columns.score), {n});
  result["escaped"] = py::bool_(escaped);
  result["fields"] = fields;
  return std::move(result);
}

}  // namespace

void RegisterResultsJson(py::module_& m) {
  // Pieces of 8 MiB or more: below that, starting threads costs more than
  // it saves.
  m.def(
      "parse_detections", &ParseDetections, py::arg("data"),
      py::arg("workers") = 1, py::arg("piece_bytes") = int64_t{8} << 20,
      "Columns image_id, category_id, bbox (N, 4) and score of a JSON list of "
      "box results (bytes or a read-only buffer), or None when the text is "
      "anything but that plain form; read in pieces of at least piece_bytes "
      "bytes on up to `workers` threads. Also \"escaped\": whether a string "
      "holds a \\u escape, and \"fields\": the four field names in the "
      "file's order where every detection holds exactly those, with a "
      "fraction or exponent in each number of bbox and score (so that the "
      "columns give the parsed objects back), else None.");
}

}  // namespace coco_eval::native
