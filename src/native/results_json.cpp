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
#include "owned_array.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/stat.h>
#endif

namespace py = pybind11;

namespace coco_eval::native {
namespace {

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

// The columns as parse_detections returns them.
py::object ColumnsObject(results_json::DetectionColumns&& columns) {
  const py::object fields = FieldOrder(columns);
  const bool escaped = columns.escaped;
  const auto n = static_cast<py::ssize_t>(columns.score.size());
  py::dict result;
  result["image_id"] = OwnedArray(std::move(columns.image_id), {n});
  result["category_id"] = OwnedArray(std::move(columns.category_id), {n});
  result["bbox"] = OwnedArray(std::move(columns.bbox), {n, 4});
  result["score"] = OwnedArray(std::move(columns.score), {n});
  result["escaped"] = py::bool_(escaped);
  result["fields"] = fields;
  return std::move(result);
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
  return ColumnsObject(std::move(columns));
}

// A read-only private map of the open file `fd`, unmapped when it goes;
// empty where the file is empty or cannot be mapped.
class FileMap {
 public:
  explicit FileMap(int fd) {
#if defined(__linux__)
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size <= 0)
      return;
    const auto size = static_cast<size_t>(status.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
    size_ = size;
#else
    (void)fd;
#endif
  }
  ~FileMap() {
#if defined(__linux__)
    if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
#endif
  }
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

py::object ParseDetectionsFile(int fd, int64_t workers, int64_t piece_bytes) {
  results_json::DetectionColumns columns;
  bool ok;
  {
    // The map is this call's own; the readers touch no Python object and
    // write only their own piece.
    py::gil_scoped_release release;
    const FileMap text(fd);
    ok = !text.empty() &&
         results_json::ReadDetections(
             text.begin(), text.end(), std::max<int64_t>(workers, 1),
             std::max<int64_t>(piece_bytes, 1), &columns, true);
  }
  if (!ok) return py::none();
  return ColumnsObject(std::move(columns));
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
  m.def("parse_detections_file", &ParseDetectionsFile, py::arg("fd"),
        py::arg("workers") = 1, py::arg("piece_bytes") = int64_t{8} << 20,
        "parse_detections of the regular file open at descriptor `fd`, read "
        "through a map of its own whose pages go as they are read, so that "
        "the file never stays in memory whole; None also where the file is "
        "empty or cannot be mapped.");
}

}  // namespace coco_eval::native
