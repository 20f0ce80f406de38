// parse_detections: a results file's bytes read into NumPy columns by the
// reader of results_json/results_json.h, or None when the text is anything
// but the plain form, so that the caller's full parser names the problem.
#include "results_json/results_json.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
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

py::object ParseDetections(const py::bytes& data, int64_t workers,
                           int64_t piece_bytes) {
  char* buffer = nullptr;
  py::ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0)
    throw py::error_already_set();
  results_json::DetectionColumns columns;
  bool ok;
  {
    // The bytes object is immutable and kept alive by the caller's reference;
    // the readers touch no Python object and write only their own piece.
    py::gil_scoped_release release;
    ok = results_json::ReadDetections(
        buffer, buffer + size, std::max<int64_t>(workers, 1),
        std::max<int64_t>(piece_bytes, 1), &columns);
  }
  if (!ok) return py::none();
  const auto n = static_cast<py::ssize_t>(columns.score.size());
  py::dict result;
  result["image_id"] = ToArray(std::move(columns.image_id), {n});
  result["category_id"] = ToArray(std::move(columns.category_id), {n});
  result["bbox"] = ToArray(std::move(columns.bbox), {n, 4});
  result["score"] = ToArray(std::move(columns.score), {n});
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
      "box results, or None when the text is anything but that plain form; "
      "read in pieces of at least piece_bytes bytes on up to `workers` "
      "threads.");
}

}  // namespace coco_eval::native
