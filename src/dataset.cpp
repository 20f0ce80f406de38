#include "dataset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace py = pybind11;

namespace coco_eval {
namespace COCOeval {
namespace {

constexpr size_t kInitialKeys = 8192;

DatasetKey MakeKey(double img, double cat) {
  return {IdToKeyPart(img), IdToKeyPart(cat)};
}

// Interned once and kept for the life of the process: the parser looks up
// the same six keys in every annotation.
PyObject* InternedKey(const char* text) {
  PyObject* key = PyUnicode_InternFromString(text);
  if (key == nullptr) throw py::error_already_set();
  return key;
}

// Returns a new reference to the value under `key`, or null when the key is
// absent or reading it failed (the error is discarded: parsing is lenient).
PyObject* LookUp(PyObject* dict, PyObject* key) {
  if (PyDict_CheckExact(dict)) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    Py_INCREF(value);
    return value;
  }
  // A dict subclass answers `in` and item access its own way.
  const int present = PySequence_Contains(dict, key);
  if (present != 1) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* value = PyObject_GetItem(dict, key);
  if (value == nullptr) PyErr_Clear();
  return value;
}

// Converts with the binding library's implicit conversions; exact ints and
// floats take a shortcut that gives the same values.
template <typename T>
bool Convert(PyObject* value, T* out) {
  if constexpr (std::is_same_v<T, double>) {
    if (PyFloat_CheckExact(value)) {
      *out = PyFloat_AS_DOUBLE(value);
      return true;
    }
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (PyLong_CheckExact(value)) {
      const unsigned long long converted = PyLong_AsUnsignedLongLong(value);
      if (converted == static_cast<unsigned long long>(-1) &&
          PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      *out = converted;
      return true;
    }
  }
  py::detail::make_caster<T> caster;
  const bool loaded = caster.load(py::handle(value), true);
  PyErr_Clear();
  if (!loaded) return false;
  *out = py::detail::cast_op<T>(caster);
  return true;
}

template <typename T>
void ReadField(PyObject* dict, PyObject* key, T* field) {
  PyObject* value = LookUp(dict, key);
  if (value == nullptr) return;
  if (!Convert(value, field)) *field = T{};
  Py_DECREF(value);
}

// The keys the parser reads, in the order it reads them.
enum Field {
  kIdField,
  kScoreField,
  kAreaField,
  kIsCrowdField,
  kIscrowdField,
  kIgnoreField,
  kLvisMarkField,
  kFieldCount
};
constexpr const char* kFieldNames[kFieldCount] = {
    "id", "score", "area", "is_crowd", "iscrowd", "ignore", "lvis_mark"};

}  // namespace

// Annotation dicts of one file share their key objects, so one pass over a
// dict's entries, telling keys apart by identity once each key object is
// known, replaces seven hash lookups. Only exact dicts whose keys are all
// exact strs take this way: nothing in it can run Python code, and it finds
// exactly what the lookups would find. The known key objects are held, so
// none of them can be freed and its address reused meanwhile.
class FieldReader {
 public:
  FieldReader() = default;
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;
  ~FieldReader() {
    for (const Known& known : known_) Py_DECREF(known.key);
  }

  // Fills `values` with borrowed references to the fields' values (null
  // when absent) and returns true, or returns false when the dict is not
  // one this reader handles.
  bool Read(PyObject* dict, PyObject* values[kFieldCount]) {
    if (!PyDict_CheckExact(dict)) return false;
    std::fill(values, values + kFieldCount, nullptr);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
      const int field = FieldOf(key);
      if (field == kNotAStr) return false;
      if (field >= 0) values[field] = value;
    }
    return true;
  }

 private:
  static constexpr int kNotAStr = -2;
  static constexpr int kOther = -1;
  // Dicts built key by key from fresh strings share no key objects; a cap
  // keeps the table small for them.
  static constexpr size_t kMaxKnown = 32;

  struct Known {
    PyObject* key;
    int field;
  };

  int FieldOf(PyObject* key) {
    for (const Known& known : known_) {
      if (known.key == key) return known.field;
    }
    if (!PyUnicode_CheckExact(key)) return kNotAStr;
    int field = kOther;
    for (int f = 0; f < kFieldCount; ++f) {
      if (PyUnicode_CompareWithASCIIString(key, kFieldNames[f]) == 0) field = f;
    }
    if (known_.size() < kMaxKnown) {
      Py_INCREF(key);
      known_.push_back({key, field});
    }
    return field;
  }

  std::vector<Known> known_;

 public:
  // The objects of the key being parsed, held by the reader: parsing may run
  // Python code that appends to, empties or drops the store. Reused from key
  // to key.
  std::vector<py::object> snapshot;
};

namespace {

py::list AsList(const py::handle& value) {
  if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::list>(value);
  return py::list(py::reinterpret_borrow<py::object>(value));
}

}  // namespace

int64_t IdToKeyPart(double id) {
  if (std::isnan(id)) return 0;
  if (id >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (id <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(id);
}

LightweightDataset::LightweightDataset() {
  store_.max_load_factor(1.0f);
  cache_.max_load_factor(1.0f);
  store_.reserve(kInitialKeys);
}

void LightweightDataset::append_ref(double img, double cat, py::object obj) {
  store_[MakeKey(img, cat)].push_back(std::move(obj));
}

void LightweightDataset::append(double img, double cat, const py::dict& ann) {
  store_[MakeKey(img, cat)].push_back(ann);
}

void LightweightDataset::clean() {
  // Released references may run finalizers that touch this store, so the
  // tables are swapped out before anything is destroyed.
  ++cleanings_;
  decltype(store_) old_store;
  decltype(cache_) old_cache;
  old_store.swap(store_);
  old_cache.swap(cache_);
  store_.max_load_factor(1.0f);
  cache_.max_load_factor(1.0f);
}

std::vector<py::dict> LightweightDataset::get(double img, double cat) {
  const auto found = store_.find(MakeKey(img, cat));
  if (found == store_.end()) return {};
  // A snapshot: dict() may run Python code that appends to this store.
  const std::vector<py::object> objects = found->second;
  std::vector<py::dict> result;
  result.reserve(objects.size());
  for (const py::object& obj : objects) {
    if (PyDict_Check(obj.ptr())) {
      result.push_back(py::reinterpret_borrow<py::dict>(obj));
    } else {
      result.push_back(py::dict(obj));
    }
  }
  return result;
}

InstanceAnnotation LightweightDataset::parse_py_annotation(
    const py::object& annotation) const {
  static PyObject* const kId = InternedKey("id");
  static PyObject* const kScore = InternedKey("score");
  static PyObject* const kArea = InternedKey("area");
  static PyObject* const kIsCrowd = InternedKey("is_crowd");
  static PyObject* const kIscrowd = InternedKey("iscrowd");
  static PyObject* const kIgnore = InternedKey("ignore");
  static PyObject* const kLvisMark = InternedKey("lvis_mark");

  py::object view =
      PyDict_Check(annotation.ptr()) ? annotation : py::dict(annotation);
  PyObject* dict = view.ptr();
  uint64_t id = 0;
  double score = 0.0;
  double area = 0.0;
  bool is_crowd = false;
  bool ignore = false;
  bool lvis_mark = false;
  ReadField(dict, kId, &id);
  ReadField(dict, kScore, &score);
  ReadField(dict, kArea, &area);
  // "is_crowd" alone decides when present, even when it does not convert.
  const int has_is_crowd = PyDict_CheckExact(dict)
                               ? PyDict_Contains(dict, kIsCrowd)
                               : PySequence_Contains(dict, kIsCrowd);
  if (has_is_crowd < 0) PyErr_Clear();
  ReadField(dict, has_is_crowd == 1 ? kIsCrowd : kIscrowd, &is_crowd);
  ReadField(dict, kIgnore, &ignore);
  ReadField(dict, kLvisMark, &lvis_mark);
  return InstanceAnnotation(id, score, area, is_crowd, ignore, lvis_mark);
}

namespace {

// Converts the values the reader found, as ReadField converts looked-up
// ones. The values are held while converting: a conversion may run Python
// code that changes the dict.
InstanceAnnotation ConvertFields(PyObject* const found[kFieldCount]) {
  py::object values[kFieldCount];
  for (int f = 0; f < kFieldCount; ++f) {
    if (found[f] != nullptr)
      values[f] = py::reinterpret_borrow<py::object>(found[f]);
  }
  auto read = [&values](int field, auto* out) {
    using T = std::remove_pointer_t<decltype(out)>;
    if (values[field] && !Convert(values[field].ptr(), out)) *out = T{};
  };
  uint64_t id = 0;
  double score = 0.0;
  double area = 0.0;
  bool is_crowd = false;
  bool ignore = false;
  bool lvis_mark = false;
  read(kIdField, &id);
  read(kScoreField, &score);
  read(kAreaField, &area);
  read(values[kIsCrowdField] ? kIsCrowdField : kIscrowdField, &is_crowd);
  read(kIgnoreField, &ignore);
  read(kLvisMarkField, &lvis_mark);
  return InstanceAnnotation(id, score, area, is_crowd, ignore, lvis_mark);
}

}  // namespace

const std::vector<InstanceAnnotation>& LightweightDataset::get_cpp_annotations(
    double img, double cat) const {
  FieldReader reader;
  return cached_records(img, cat, &reader);
}

const std::vector<InstanceAnnotation>& LightweightDataset::cached_records(
    double img, double cat, FieldReader* reader) const {
  static const std::vector<InstanceAnnotation> kEmpty;
  const DatasetKey key = MakeKey(img, cat);
  // The cache only ever holds keys of the store, so most absent keys of a
  // grid cost one lookup.
  const auto stored = store_.find(key);
  if (stored == store_.end()) return kEmpty;
  const auto cached = cache_.find(key);
  if (cached != cache_.end()) return cached->second;
  std::vector<py::object>& objects = reader->snapshot;
  objects.assign(stored->second.begin(), stored->second.end());
  const uint64_t cleanings = cleanings_;
  std::vector<InstanceAnnotation> parsed;
  parsed.reserve(objects.size());
  PyObject* values[kFieldCount];
  for (const py::object& annotation : objects) {
    parsed.push_back(reader->Read(annotation.ptr(), values)
                         ? ConvertFields(values)
                         : parse_py_annotation(annotation));
  }
  objects.clear();
  // Keys that the store no longer holds are not cached: a later append
  // under the key must not find stale records.
  if (cleanings_ != cleanings && store_.find(key) == store_.end())
    return kEmpty;
  // An entry made meanwhile by re-entrant code wins.
  return cache_.emplace(key, std::move(parsed)).first->second;
}

void LightweightDataset::clear_cache_entry(double img, double cat) const {
  cache_.erase(MakeKey(img, cat));
}

void LightweightDataset::clear_cache_entries(
    const std::vector<double>& imgIds,
    const std::vector<double>& catIds) const {
  if (cache_.empty() || imgIds.empty() || catIds.empty()) return;
  if (imgIds.size() <= cache_.size() / catIds.size()) {
    for (double img : imgIds) {
      for (double cat : catIds) clear_cache_entry(img, cat);
    }
    return;
  }
  // Fewer entries than pairs: test each entry instead of each pair.
  std::unordered_set<int64_t> images;
  std::unordered_set<int64_t> categories;
  for (double img : imgIds) images.insert(IdToKeyPart(img));
  for (double cat : catIds) categories.insert(IdToKeyPart(cat));
  for (auto entry = cache_.begin(); entry != cache_.end();) {
    if (images.count(entry->first.first) != 0 &&
        categories.count(entry->first.second) != 0) {
      entry = cache_.erase(entry);
    } else {
      ++entry;
    }
  }
}

template <typename Cell, typename RowEnd>
void LightweightDataset::walk_grid(const std::vector<double>& imgIds,
                                   const std::vector<double>& catIds,
                                   bool useCats, const Cell& cell,
                                   const RowEnd& row_end) const {
  // Room for every key the grid may parse, instead of growing step by step.
  const size_t pairs = imgIds.size() * catIds.size();
  cache_.reserve(cache_.size() + std::min(store_.size(), pairs));
  FieldReader reader;
  // Each cached sequence is copied by `cell` before the next key is parsed,
  // whose Python code could drop it.
  for (double img : imgIds) {
    if (useCats) {
      for (double cat : catIds) {
        cell(cached_records(img, cat, &reader));
        row_end(false);
      }
    } else {
      for (double cat : catIds) cell(cached_records(img, cat, &reader));
      row_end(false);
    }
    row_end(true);
  }
}

std::vector<std::vector<std::vector<InstanceAnnotation>>>
LightweightDataset::get_cpp_instances(const std::vector<double>& imgIds,
                                      const std::vector<double>& catIds,
                                      const bool& useCats) const {
  std::vector<std::vector<std::vector<InstanceAnnotation>>> grid;
  grid.reserve(imgIds.size());
  const size_t columns = useCats ? catIds.size() : 1;
  std::vector<std::vector<InstanceAnnotation>> row;
  row.reserve(columns);
  std::vector<InstanceAnnotation> cell;
  walk_grid(
      imgIds, catIds, useCats,
      [&cell](const std::vector<InstanceAnnotation>& records) {
        cell.insert(cell.end(), records.begin(), records.end());
      },
      [&](bool row_done) {
        if (!row_done) {
          row.push_back(std::move(cell));
          cell = {};
          return;
        }
        grid.push_back(std::move(row));
        row = {};
        row.reserve(columns);
      });
  return grid;
}

FlatInstanceGrid LightweightDataset::get_flat_instances(
    const std::vector<double>& imgIds, const std::vector<double>& catIds,
    bool useCats) const {
  FlatInstanceGrid grid;
  grid.offsets.reserve(imgIds.size() * (useCats ? catIds.size() : 1) + 1);
  walk_grid(
      imgIds, catIds, useCats,
      [&grid](const std::vector<InstanceAnnotation>& records) {
        grid.records.insert(grid.records.end(), records.begin(), records.end());
      },
      [&grid](bool row_done) {
        if (!row_done) grid.offsets.push_back(grid.records.size());
      });
  return grid;
}

std::vector<std::vector<std::vector<py::dict>>>
LightweightDataset::get_instances(const std::vector<double>& imgIds,
                                  const std::vector<double>& catIds,
                                  const bool& useCats) {
  std::vector<std::vector<std::vector<py::dict>>> grid;
  grid.reserve(imgIds.size());
  for (double img : imgIds) {
    std::vector<std::vector<py::dict>> row;
    if (useCats) {
      row.reserve(catIds.size());
      for (double cat : catIds) row.push_back(get(img, cat));
    } else {
      std::vector<py::dict> merged;
      for (double cat : catIds) {
        std::vector<py::dict> cell = get(img, cat);
        merged.insert(merged.end(), std::make_move_iterator(cell.begin()),
                      std::make_move_iterator(cell.end()));
      }
      row.push_back(std::move(merged));
    }
    grid.push_back(std::move(row));
  }
  return grid;
}

py::tuple LightweightDataset::make_tuple() const {
  // A snapshot first: every Python object made below may start the garbage
  // collector, whose finalizers may change or empty this store, and the
  // table must not be walked across such a change.
  const std::vector<std::pair<DatasetKey, std::vector<py::object>>> snapshot(
      store_.begin(), store_.end());
  py::list entries;
  for (const auto& entry : snapshot) {
    py::list objects;
    for (const py::object& obj : entry.second) objects.append(obj);
    entries.append(py::make_tuple(static_cast<double>(entry.first.first),
                                  static_cast<double>(entry.first.second),
                                  std::move(objects)));
  }
  return py::make_tuple(static_cast<int32_t>(snapshot.size()),
                        std::move(entries));
}

void LightweightDataset::load_tuple(py::tuple state) {
  if (state.size() != 2) {
    throw std::runtime_error("Invalid state! Tuple must have 2 elements.");
  }
  const int count = state[0].cast<int>();
  const py::list entries = AsList(state[1]);
  clean();
  // The count only sizes the reservation; never trust it beyond the entries.
  const size_t entry_count =
      static_cast<size_t>(PyList_GET_SIZE(entries.ptr()));
  store_.reserve(
      std::min(static_cast<size_t>(std::max(count, 0)), entry_count));
  // Indexed afresh each time: tuple() and list() may run Python code that
  // changes the entries list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
    const py::object item =
        py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
    const py::tuple entry = PyTuple_Check(item.ptr())
                                ? py::reinterpret_borrow<py::tuple>(item)
                                : py::tuple(item);
    if (entry.size() != 3) continue;
    const double img = entry[0].cast<double>();
    const double cat = entry[1].cast<double>();
    const py::list objects = AsList(entry[2]);
    std::vector<py::object> sequence;
    sequence.reserve(static_cast<size_t>(PyList_GET_SIZE(objects.ptr())));
    for (py::handle obj : objects)
      sequence.push_back(py::reinterpret_borrow<py::object>(obj));
    std::vector<py::object> replaced;
    replaced.swap(store_[MakeKey(img, cat)]);
    store_[MakeKey(img, cat)] = std::move(sequence);
    // `replaced` dies here, after the table is consistent again.
  }
}

}  // namespace COCOeval
}  // namespace coco_eval
