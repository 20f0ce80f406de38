// federated_select: the LVIS federated selection of federated/federated.h
// on NumPy columns.
#include "federated/federated.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "native.h"
#include "owned_array.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using Keys = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Areas = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Borrows the array's own buffer without copying, so the view is good only while the array lives.
// Keys and Areas arrive contiguous and already converted to T, which is why a pointer and a length
// are enough to describe them.
template <typename T, typename Array>
federated::View<T> ViewOf(const Array& array, const char* name) {
  // Tested before shape(0) is read, which a 0-D array does not have. A 2-D array has to be refused
  // too, as the view would cover only as many values as it has rows.
  if (array.ndim() != 1) {
    throw std::invalid_argument(std::string("federated_select: ") + name +
                                " must be a 1-D array; got " +
                                std::to_string(array.ndim()) + " dimensions");
  }
  return {array.data(), static_cast<size_t>(array.shape(0))};
}

// `expected` is the length of the image column, so the message names the other column as the one
// that is off.
void CheckSameLength(size_t expected, size_t got, const char* name) {
  if (got != expected) {
    throw std::invalid_argument(std::string("federated_select: ") + name +
                                " must hold " + std::to_string(expected) +
                                " values; got " + std::to_string(got));
  }
}

// Builds one side from three parallel columns: entry r of each describes the same row. The prefix
// "gt" or "dt" makes the messages use the Python argument names, such as gt_area.
federated::Side SideOf(const Keys& image, const Keys& category,
                       const Areas& area, const char* side) {
  const std::string prefix(side);
  // The joined names are temporaries, which is enough because ViewOf uses them only for its
  // message and does not store them.
  const federated::Side s{
      ViewOf<int64_t>(image, (prefix + "_image").c_str()),
      ViewOf<int64_t>(category, (prefix + "_category").c_str()),
      ViewOf<double>(area, (prefix + "_area").c_str())};
  // With 5 values in gt_image and 4 in gt_area, the call ends with "gt_area must hold 5 values;
  // got 4".
  CheckSameLength(s.image.size, s.category.size,
                  (prefix + "_category").c_str());
  CheckSameLength(s.image.size, s.area.size, (prefix + "_area").c_str());
  return s;
}

// The counterpart of SideOf for a list of (image, category) pairs, which has no area column.
federated::Pairs PairsOf(const Keys& image, const Keys& category,
                         const char* list) {
  const std::string prefix(list);
  const federated::Pairs p{
      ViewOf<int64_t>(image, (prefix + "_image").c_str()),
      ViewOf<int64_t>(category, (prefix + "_category").c_str())};
  CheckSameLength(p.image.size, p.category.size,
                  (prefix + "_category").c_str());
  return p;
}

// Checks and wraps the columns while the interpreter lock is held, runs the selection without it,
// then builds the dict with the lock held again.
py::dict FederatedSelect(
    const Keys& image_keys, const Keys& category_keys, const Keys& gt_image,
    const Keys& gt_category, const Areas& gt_area, const Keys& dt_image,
    const Keys& dt_category, const Areas& dt_area, const Keys& negative_image,
    const Keys& negative_category, const Keys& not_exhaustive_image,
    const Keys& not_exhaustive_category, bool keep_all_areas, int64_t workers) {
  federated::Input input;
  input.image_keys = ViewOf<int64_t>(image_keys, "image_keys");
  input.category_keys = ViewOf<int64_t>(category_keys, "category_keys");
  input.ground_truths = SideOf(gt_image, gt_category, gt_area, "gt");
  input.detections = SideOf(dt_image, dt_category, dt_area, "dt");
  input.negative = PairsOf(negative_image, negative_category, "negative");
  input.not_exhaustive =
      PairsOf(not_exhaustive_image, not_exhaustive_category, "not_exhaustive");
  input.keep_all_areas = keep_all_areas;
  federated::Selection s;
  {
    // The arrays above stay alive in this frame; the selection writes only
    // vectors of its own and every position it uses comes from its own key
    // tables, so no Python object is touched and no read leaves a buffer.
    py::gil_scoped_release release;
    // A worker count of zero or below runs as 1 instead of raising an error.
    s = federated::Select(input, std::max<int64_t>(workers, 1));
  }
  // The lock is back since the end of the block above, which creating Python objects requires.
  py::dict result;
  // The moves give up the vectors of `s`, so none of them may be read from here on; the plain
  // values further down are not moved.
  result["gt_rows"] = OwnedArray(std::move(s.gt_rows));
  result["gt_pair"] = OwnedArray(std::move(s.gt_pair));
  result["dt_rows"] = OwnedArray(std::move(s.dt_rows));
  result["dt_pair"] = OwnedArray(std::move(s.dt_pair));
  // ndarray.view reinterprets the bytes in place instead of converting each value, so there is one
  // bool per row only while the elements of dt_mark are one byte wide.
  result["dt_mark"] = OwnedArray(std::move(s.dt_mark)).attr("view")("bool");
  result["measured"] = OwnedArray(std::move(s.measured));
  result["gt_left_out"] = s.gt_left_out;
  result["dt_left_out"] = s.dt_left_out;
  result["largest_cell"] = s.largest_cell;
  return result;
}

}  // namespace

// pybind11 matches the py::arg names to the parameters of FederatedSelect by position. Most
// columns share the type Keys, so two names in the wrong order would still compile and would swap
// the data silently.
void RegisterFederated(py::module_& m) {
  m.def("federated_select", &FederatedSelect, py::arg("image_keys"),
        py::arg("category_keys"), py::arg("gt_image"), py::arg("gt_category"),
        py::arg("gt_area"), py::arg("dt_image"), py::arg("dt_category"),
        py::arg("dt_area"), py::arg("negative_image"),
        py::arg("negative_category"), py::arg("not_exhaustive_image"),
        py::arg("not_exhaustive_category"), py::arg("keep_all_areas"),
        py::arg("workers") = 1,
        "The LVIS federated selection: the ground truths and detections of "
        "the evaluated images (image_keys) and categories (category_keys) "
        "whose area is strictly between 0 and infinity (any with "
        "keep_all_areas), detections only where their category is annotated "
        "in the image or on its negative list and has ground truths; rows in "
        "cell order, a cell's in given order. Returns a dict: gt_rows, "
        "gt_pair, dt_rows, dt_pair "
        "(image position * len(measured) + measured position), dt_mark (on "
        "the image's not-exhaustive list), measured (category positions with "
        "ground truths), gt_left_out and dt_left_out (rows left out for "
        "their area), largest_cell (most detections of one cell).");
}

}  // namespace coco_eval::native
