// The annotation store behind the Python class `Dataset`: the caller's own
// annotation objects grouped under (image id, category id), a cache of their
// parsed records, the image-by-category grids the evaluation reads, and the
// pickled state. It relies on the interpreter lock for exclusion.
#ifndef TRIVEX_EVAL_DATASET_H_
#define TRIVEX_EVAL_DATASET_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <iterator>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cocoeval.h"

namespace coco_eval {
namespace COCOeval {

using DatasetKey = std::pair<int64_t, int64_t>;

struct hash_pair {
  size_t operator()(const DatasetKey& key) const {
    const uint64_t h0 = static_cast<uint64_t>(key.first) + 0x9e3779b9ULL;
    return static_cast<size_t>(
        h0 ^ ((h0 << 6) + static_cast<uint64_t>(key.second) + 0x9e3779b9ULL +
              (h0 >> 2)));
  }
};

// Returns the id truncated toward zero. NaN maps to 0 and ids beyond the
// signed 64-bit range saturate at its limits, so no id is undefined.
int64_t IdToKeyPart(double id);

// An image-by-category grid of parsed records in one buffer, for the
// evaluation: cell k (row k / columns, column k % columns) holds the records
// from offsets[k] up to offsets[k + 1].
struct FlatInstanceGrid {
  std::vector<InstanceAnnotation> records;
  std::vector<size_t> offsets{0};

  size_t cell_size(size_t cell) const { return offsets[cell + 1] - offsets[cell]; }
  // Copies the records of `cell` into `*out`.
  void copy_cell(size_t cell, std::vector<InstanceAnnotation>* out) const {
    out->assign(records.begin() + static_cast<std::ptrdiff_t>(offsets[cell]),
                records.begin() + static_cast<std::ptrdiff_t>(offsets[cell + 1]));
  }
};

class LightweightDataset {
 public:
  LightweightDataset();

  void append_ref(double img, double cat, pybind11::object obj);
  void append(double img, double cat, const pybind11::dict& ann);
  void clean();
  std::vector<pybind11::dict> get(double img, double cat);
  size_t size() const { return store_.size(); }

  InstanceAnnotation parse_py_annotation(const pybind11::object& annotation) const;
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
  // Returns the grid that get_cpp_instances would return, flat, for an
  // evaluation that drops the parse-cache entries of all these pairs once it
  // has checked its inputs: keys that were not cached are parsed straight
  // into the grid. `*fresh` receives the indices of those cells, for
  // cache_fresh_cells should the evaluation stop before its clearing; should
  // parsing fail, they are cached here already.
  FlatInstanceGrid parse_instances(const std::vector<double>& imgIds,
                                   const std::vector<double>& catIds, bool useCats,
                                   std::vector<size_t>* fresh) const;
  // Caches the grid cells listed in `fresh`, as get_cpp_instances would
  // have left them.
  void cache_fresh_cells(const FlatInstanceGrid& grid,
                         const std::vector<double>& imgIds,
                         const std::vector<double>& catIds,
                         const std::vector<size_t>& fresh) const;

  std::vector<std::vector<std::vector<pybind11::dict>>> get_instances(
      const std::vector<double>& imgIds, const std::vector<double>& catIds,
      const bool& useCats);

  pybind11::tuple make_tuple() const;
  void load_tuple(pybind11::tuple state);

 private:
  // Appends the parsed objects stored under `key`, in stored order.
  void parse_stored(const DatasetKey& key,
                    const std::vector<pybind11::object>* objects,
                    std::vector<InstanceAnnotation>* parsed) const;

  std::unordered_map<DatasetKey, std::vector<pybind11::object>, hash_pair>
      store_;
  // Counts the changes of the store: parsing may run Python code that
  // changes it, and a reader must then look its sequence up again.
  uint64_t generation_ = 0;
  // Filled by the const readers; the interpreter lock guards it.
  mutable std::unordered_map<DatasetKey, std::vector<InstanceAnnotation>,
                             hash_pair>
      cache_;
};

}  // namespace COCOeval
}  // namespace coco_eval

#endif  // TRIVEX_EVAL_DATASET_H_
