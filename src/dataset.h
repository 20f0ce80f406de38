// The annotation store behind the Python class `Dataset`: the caller's own
// annotation objects grouped under (image id, category id), a cache of their
// parsed records, the image-by-category grids the evaluation reads, and the
// pickled state. It relies on the interpreter lock for exclusion.
#ifndef TRIVEX_EVAL_DATASET_H_
#define TRIVEX_EVAL_DATASET_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "casters.h"
#include "kernels.h"

namespace coco_eval {
namespace COCOeval {

using DatasetKey = std::pair<int64_t, int64_t>;

struct hash_pair {
  size_t operator()(const DatasetKey& key) const {
    const uint64_t h0 = static_cast<uint64_t>(key.first) + 0x9e3779b9ULL;
    return static_cast<size_t>(h0 ^
                               ((h0 << 6) + static_cast<uint64_t>(key.second) +
                                0x9e3779b9ULL + (h0 >> 2)));
  }
};

// Returns the id truncated toward zero. NaN maps to 0 and ids beyond the
// signed 64-bit range saturate at its limits, so no id is undefined.
int64_t IdToKeyPart(double id);

// Reads the fields of many annotation dicts, learning which key objects they
// share (defined in dataset.cpp).
class FieldReader;

class LightweightDataset {
 public:
  LightweightDataset();

  void append_ref(double img, double cat, pybind11::object obj);
  void append(double img, double cat, const pybind11::dict& ann);
  void clean();
  std::vector<pybind11::dict> get(double img, double cat);
  size_t size() const { return store_.size(); }

  InstanceAnnotation parse_py_annotation(
      const pybind11::object& annotation) const;
  // Returns the cached records of the key, parsing them on first use.
  const std::vector<InstanceAnnotation>& get_cpp_annotations(double img,
                                                             double cat) const;
  void clear_cache_entry(double img, double cat) const;
  // Drops the cached records of every pair of the two id lists.
  void clear_cache_entries(const std::vector<double>& imgIds,
                           const std::vector<double>& catIds) const;

  std::vector<std::vector<std::vector<InstanceAnnotation>>> get_cpp_instances(
      const std::vector<double>& imgIds, const std::vector<double>& catIds,
      const bool& useCats) const;
  // Returns the grid of get_cpp_instances in one buffer, cell i * C + c
  // (C = 1 with merged categories), for the evaluation.
  FlatInstanceGrid get_flat_instances(const std::vector<double>& imgIds,
                                      const std::vector<double>& catIds,
                                      bool useCats) const;

  std::vector<std::vector<std::vector<pybind11::dict>>> get_instances(
      const std::vector<double>& imgIds, const std::vector<double>& catIds,
      const bool& useCats);

  pybind11::tuple make_tuple() const;
  void load_tuple(pybind11::tuple state);

 private:
  // get_cpp_annotations with a reader kept across the keys of a grid.
  const std::vector<InstanceAnnotation>& cached_records(
      double img, double cat, FieldReader* reader) const;

  // Calls cell(records, count) for every cell of the grid, in grid order,
  // with the key's parsed records (merged cells once per category).
  template <typename Cell, typename RowEnd>
  void walk_grid(const std::vector<double>& imgIds,
                 const std::vector<double>& catIds, bool useCats,
                 const Cell& cell, const RowEnd& row_end) const;

  std::unordered_map<DatasetKey, std::vector<pybind11::object>, hash_pair>
      store_;
  // Counts clean() calls: only they take keys out of the store, which Python
  // code run by parsing may do.
  uint64_t cleanings_ = 0;
  // Filled by the const readers; the interpreter lock guards it.
  mutable std::unordered_map<DatasetKey, std::vector<InstanceAnnotation>,
                             hash_pair>
      cache_;
};

}  // namespace COCOeval
}  // namespace coco_eval

#endif  // TRIVEX_EVAL_DATASET_H_
