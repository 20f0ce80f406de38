// Masks for the Python front end, in the official COCO layout: column-major
// runs that start with background, their compressed text form, polygons and
// boxes rasterised to runs, unions and intersections taken run by run, and
// the IoU of every (detection, ground truth) pair of many groups on worker
// threads. A MaskSet keeps its masks in the compressed text form, which is a
// few times smaller than the runs and cheap to expand where they are needed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "groups.h"
#include "kernels.h"
#include "mask_set.h"
#include "native.h"

namespace py = pybind11;

namespace coco_eval::native {
namespace {

using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// Polygon vertices are placed on a grid five times finer than the pixels.
constexpr int64_t kScale = 5;
// Beyond this the fine grid's integers would leave the exact range of the
// arithmetic the vertices are rounded with.
constexpr double kMaxCoordinate = 1e8;

// Runs task(k) for k in [0, count) on up to `workers` threads with the
// interpreter lock released. Tasks must touch no Python object and write
// only their own outputs.
template <typename Task>
void RunTasks(int64_t count, int64_t workers, const Task& task) {
  // Workers read only C++ buffers filled above and write their own slots.
  py::gil_scoped_release release;
  COCOeval::RunTasks(count, workers, task);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// ---------------------------------------------------------------------------
// The compressed text form. Each count is cut into 5-bit groups, low first;
// a character carries one group plus a flag (0x20) saying that more follow,
// offset by '0'. The last group's 0x10 bit is the sign. From the fourth count
// on, what is written is the difference to the count two places back: the
// run lengths of neighbouring columns of a shape are close.

void AppendCompressed(const uint32_t* counts, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    int64_t x = counts[i];
    if (i > 2) x -= counts[i - 2];
    bool more = true;
    while (more) {
      int64_t c = x & 0x1f;
      x >>= 5;  // arithmetic: negative values keep their sign bits
      more = (c & 0x10) ? x != -1 : x != 0;
      if (more) c |= 0x20;
      out->push_back(static_cast<char>(c + 48));
    }
  }
}

// Expands a compressed string into `counts`; returns an empty string or the
// reason it is not a valid one.
std::string ParseCompressed(const char* text, size_t length, Counts* counts) {
  counts->clear();
  size_t p = 0;
  while (p < length) {
    int64_t x = 0;
    int shift = 0;
    bool more = true;
    while (more) {
      if (p == length) return "compressed counts end in the middle of a count";
      const int c = static_cast<unsigned char>(text[p]) - 48;
      if (c < 0 || c > 63) {
        return "compressed counts hold a character outside '0'..'o' at "
               "position " +
               std::to_string(p);
      }
      if (shift > 30) return "compressed counts hold a count that is too large";
      x |= static_cast<int64_t>(c & 0x1f) << shift;
      more = (c & 0x20) != 0;
      shift += 5;
      ++p;
      if (!more && (c & 0x10)) x -= int64_t{1} << shift;  // sign extension
    }
    const size_t i = counts->size();
    if (i > 2) x += (*counts)[i - 2];
    if (x < 0 || x > std::numeric_limits<uint32_t>::max()) {
      return "compressed counts decode to a count outside 0..2**32-1";
    }
    counts->push_back(static_cast<uint32_t>(x));
  }
  return {};
}

uint64_t CountsSum(const Counts& counts) {
  uint64_t sum = 0;
  for (uint32_t c : counts) sum += c;
  return sum;
}

uint64_t Area(const Counts& counts) {
  uint64_t area = 0;
  for (size_t i = 1; i < counts.size(); i += 2) area += counts[i];
  return area;
}

// Fills box[4] with [x, y, width, height] of the foreground; zeros if there
// is none.
void BoundingBox(const Counts& counts, int64_t h, double* box) {
  int64_t x0 = std::numeric_limits<int64_t>::max(), x1 = -1;
  int64_t y0 = std::numeric_limits<int64_t>::max(), y1 = -1;
  int64_t position = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const int64_t length = counts[i];
    if ((i & 1) && length > 0) {
      const int64_t first = position, last = position + length - 1;
      const int64_t c0 = first / h, c1 = last / h;
      x0 = std::min(x0, c0);
      x1 = std::max(x1, c1);
      if (c0 == c1) {
        y0 = std::min(y0, first % h);
        y1 = std::max(y1, last % h);
      } else {
        // A run over a column break covers the bottom of one column and the
        // top of the next.
        y0 = 0;
        y1 = h - 1;
      }
    }
    position += length;
  }
  if (x1 < 0) {
    box[0] = box[1] = box[2] = box[3] = 0.0;
    return;
  }
  box[0] = static_cast<double>(x0);
  box[1] = static_cast<double>(y0);
  box[2] = static_cast<double>(x1 - x0 + 1);
  box[3] = static_cast<double>(y1 - y0 + 1);
}

// Walks the runs of a mask: length of the current run, its value, and a step
// to the next non-empty run.
struct RunCursor {
  const Counts& counts;
  size_t index = 0;
  int64_t left = 0;

  explicit RunCursor(const Counts& c) : counts(c) { Skip(); }
  void Skip() {
    while (left == 0 && index < counts.size()) left = counts[index++];
  }
  bool done() const { return left == 0; }
  bool on() const { return (index - 1) & 1; }
  void Advance(int64_t step) {
    left -= step;
    Skip();
  }
};

uint64_t IntersectionArea(const Counts& a, const Counts& b) {
  RunCursor ra(a), rb(b);
  uint64_t inter = 0;
  while (!ra.done() && !rb.done()) {
    const int64_t step = std::min(ra.left, rb.left);
    if (ra.on() && rb.on()) inter += static_cast<uint64_t>(step);
    ra.Advance(step);
    rb.Advance(step);
  }
  return inter;
}

// Union (or intersection) of two masks of one size, as canonical runs: the
// first run is background (maybe empty), no other run is empty.
Counts MergePair(const Counts& a, const Counts& b, bool intersect) {
  Counts out;
  RunCursor ra(a), rb(b);
  bool value = false;
  int64_t run = 0;
  while (!ra.done() && !rb.done()) {
    const int64_t step = std::min(ra.left, rb.left);
    const bool v = intersect ? (ra.on() && rb.on()) : (ra.on() || rb.on());
    if (v != value) {
      out.push_back(static_cast<uint32_t>(run));
      value = v;
      run = 0;
    }
    run += step;
    ra.Advance(step);
    rb.Advance(step);
  }
  out.push_back(static_cast<uint32_t>(run));
  return out;
}

// Column-major runs of `n` pixels; returns false if a pixel is neither 0 nor 1.
bool EncodePixels(const uint8_t* pixels, int64_t n, Counts* counts) {
  counts->clear();
  uint8_t value = 0;
  uint32_t run = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t p = pixels[i];
    if (p > 1) return false;
    if (p != value) {
      counts->push_back(run);
      value = p;
      run = 0;
    }
    ++run;
  }
  counts->push_back(run);
  return true;
}

// ---------------------------------------------------------------------------
// Polygons. The vertices are scaled by five and rounded (half up, truncated
// toward zero, as a C cast does) onto the fine grid; every edge is walked
// one fine step at a time along its longer axis, the other coordinate
// rounded the same way. Wherever the walk passes from fine column u to u+1
// with u the centre of a pixel column (u = 5c + 2), the pixel column c
// changes state from the first pixel row whose centre lies at or below the
// lower of the two walk points. The mask is the parity of those changes
// down each column.

class PolygonRaster {
 public:
  PolygonRaster(int64_t h, int64_t w) : h_(h), w_(w) {}

  void AddEdge(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const int64_t dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0);
    if (dx == 0 && dy == 0) return;
    if (dx >= dy) {
      if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
      }
      const double s = static_cast<double>(y1 - y0) / static_cast<double>(dx);
      auto y_at = [&](int64_t t) {
        return static_cast<int64_t>(static_cast<double>(y0) +
                                    s * static_cast<double>(t) + .5);
      };
      // Only steps that leave a pixel-centre column change anything.
      int64_t u = 2 + kScale * CeilDiv(std::max<int64_t>(x0, 2) - 2, kScale);
      const int64_t last = std::min(x1 - 1, kScale * (w_ - 1) + 2);
      for (; u <= last; u += kScale) {
        const int64_t t = u - x0;
        Toggle(u, std::min(y_at(t), y_at(t + 1)));
      }
      return;
    }
    if (y0 > y1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const double s = static_cast<double>(x1 - x0) / static_cast<double>(dy);
    auto x_at = [&](int64_t t) {
      return static_cast<int64_t>(static_cast<double>(x0) +
                                  s * static_cast<double>(t) + .5);
    };
    // Steps whose lower point lies at fine row 2 or above start at pixel row
    // 0, those at fine row 5h - 2 or below at row h: there only the columns
    // passed matter, and the walk's column moves monotonically.
    const int64_t top = std::clamp<int64_t>(3 - y0, 0, dy);
    const int64_t bottom = std::clamp<int64_t>(kScale * h_ - 2 - y0, top, dy);
    ColumnsPassed(x_at(0), x_at(top), 0);
    int64_t previous = x_at(top);
    for (int64_t t = top; t < bottom; ++t) {
      const int64_t next = x_at(t + 1);
      if (next != previous) Toggle(std::min(previous, next), y0 + t);
      previous = next;
    }
    ColumnsPassed(x_at(bottom), x_at(dy), h_);
  }

  // The runs of the parity of all changes added.
  Counts Finish() {
    const int64_t n = h_ * w_;
    std::sort(toggles_.begin(), toggles_.end());
    Counts counts;
    int64_t previous = 0;
    for (size_t i = 0; i < toggles_.size();) {
      size_t j = i;
      while (j < toggles_.size() && toggles_[j] == toggles_[i]) ++j;
      // Two changes at one place cancel; a change at the very end has no
      // pixel to act on.
      if (((j - i) & 1) && toggles_[i] < n) {
        counts.push_back(static_cast<uint32_t>(toggles_[i] - previous));
        previous = toggles_[i];
      }
      i = j;
    }
    counts.push_back(static_cast<uint32_t>(n - previous));
    toggles_.clear();
    return counts;
  }

 private:
  void Toggle(int64_t u, int64_t v) {
    if (u < 2 || (u - 2) % kScale != 0) return;
    const int64_t column = (u - 2) / kScale;
    if (column >= w_) return;
    const int64_t row = std::clamp<int64_t>(CeilDiv(v - 2, kScale), 0, h_);
    toggles_.push_back(column * h_ + row);
  }

  // Every fine column boundary between a and b is passed once, at pixel row
  // `row`.
  void ColumnsPassed(int64_t a, int64_t b, int64_t row) {
    if (a > b) std::swap(a, b);
    int64_t u = 2 + kScale * CeilDiv(std::max<int64_t>(a, 2) - 2, kScale);
    const int64_t last = std::min(b - 1, kScale * (w_ - 1) + 2);
    for (; u <= last; u += kScale)
      toggles_.push_back((u - 2) / kScale * h_ + row);
  }

  int64_t h_, w_;
  std::vector<int64_t> toggles_;
};

int64_t ToFineGrid(double v) { return static_cast<int64_t>(kScale * v + .5); }

Counts RasterisePolygon(const double* xy, size_t points, int64_t h, int64_t w) {
  PolygonRaster raster(h, w);
  for (size_t j = 0; j < points; ++j) {
    const size_t k = (j + 1) % points;
    raster.AddEdge(ToFineGrid(xy[2 * j]), ToFineGrid(xy[2 * j + 1]),
                   ToFineGrid(xy[2 * k]), ToFineGrid(xy[2 * k + 1]));
  }
  return raster.Finish();
}

// ---------------------------------------------------------------------------
// The set of masks.

}  // namespace

Counts MaskSet::CountsOf(int64_t i) const {
  Counts counts;
  // Every string was checked when it was added.
  ParseCompressed(text.data() + text_offset[i],
                  static_cast<size_t>(text_offset[i + 1] - text_offset[i]),
                  &counts);
  return counts;
}

void MaskSet::Add(int64_t h, int64_t w, const Counts& counts) {
  std::string compressed;
  AppendCompressed(counts.data(), counts.size(), &compressed);
  double b[4];
  BoundingBox(counts, std::max<int64_t>(h, 1), b);
  AddCompressed(h, w, compressed, Area(counts), b);
}

void MaskSet::AddCompressed(int64_t h, int64_t w, const std::string& compressed,
                            uint64_t mask_area, const double* b) {
  height.push_back(h);
  width.push_back(w);
  text.insert(text.end(), compressed.begin(), compressed.end());
  text_offset.push_back(static_cast<int64_t>(text.size()));
  area.push_back(mask_area);
  box.insert(box.end(), b, b + 4);
}

namespace {

// One mask being built from a Python object: what the parse (with the
// interpreter lock) collected for the work without it.
struct Pending {
  enum Kind { kPolygons, kCounts, kCompressed } kind = kCounts;
  int64_t h = 0, w = 0;
  std::vector<double> coordinates;
  std::vector<size_t> polygon_end;  // in coordinates, one per polygon
  Counts counts;
  std::string compressed;
  // Results of the work.
  std::string error;
  std::string out_text;
  uint64_t out_area = 0;
  double out_box[4] = {0, 0, 0, 0};
};

std::string SizeText(int64_t h, int64_t w) {
  return "[" + std::to_string(h) + ", " + std::to_string(w) + "]";
}

std::string Repr(py::handle value) {
  std::string text = py::repr(value).cast<std::string>();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// Exact integer value of a Python int in [0, limit], or -1.
int64_t SmallInt(PyObject* item, int64_t limit) {
  if (!PyLong_Check(item) || PyBool_Check(item)) return -1;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (overflow != 0 || v < 0 || v > limit) return -1;
  return static_cast<int64_t>(v);
}

// Run lengths are 32-bit, as in the official format.
std::string CheckPixels(int64_t h, int64_t w) {
  if (static_cast<uint64_t>(h) * static_cast<uint64_t>(w) >
      std::numeric_limits<uint32_t>::max()) {
    return "size " + SizeText(h, w) + " has more than 2**32-1 pixels";
  }
  return {};
}

// Reads a size [h, w]; returns an error text or an empty string.
std::string ParseSize(py::handle size, int64_t* h, int64_t* w) {
  PyObject* p = size.ptr();
  constexpr int64_t kMaxSide = int64_t{1} << 31;
  if ((PyList_Check(p) || PyTuple_Check(p)) &&
      PySequence_Fast_GET_SIZE(p) == 2) {
    *h = SmallInt(PySequence_Fast_GET_ITEM(p, 0), kMaxSide);
    *w = SmallInt(PySequence_Fast_GET_ITEM(p, 1), kMaxSide);
    if (*h >= 0 && *w >= 0) return CheckPixels(*h, *w);
  }
  return "\"size\" must be [height, width], two non-negative integers; got " +
         Repr(size);
}

// Reads one polygon's coordinates into `out`; returns an error text.
std::string ParsePolygon(py::handle polygon, size_t index,
                         std::vector<double>* out, bool numbered) {
  const std::string name =
      numbered ? "polygon " + std::to_string(index) : "the polygon";
  PyObject* p = polygon.ptr();
  if (!PyList_Check(p) && !PyTuple_Check(p)) {
    return name + " must be a list of coordinates; got " + Repr(polygon);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
  PyObject** items = PySequence_Fast_ITEMS(p);
  if (n % 2 != 0 || n < 6) {
    return name + " has " + std::to_string(n) +
           " coordinates; a polygon needs an even number, at least 6 (three "
           "points)";
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    double v;
    if (PyFloat_Check(item)) {
      v = PyFloat_AS_DOUBLE(item);
    } else if (PyLong_Check(item) && !PyBool_Check(item)) {
      v = PyLong_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        v = HUGE_VAL;
      }
    } else {
      return name + " coordinate " + std::to_string(i) +
             " must be a number; got " + Repr(item);
    }
    if (!(std::fabs(v) <= kMaxCoordinate)) {
      return name + " coordinate " + std::to_string(i) +
             " must be a finite number within +-1e8; got " + Repr(item);
    }
    out->push_back(v);
  }
  return {};
}

// Reads an RLE object {"size": [h, w], "counts": list, str or bytes}.
std::string ParseRle(py::handle object, Pending* pending) {
  // Interned once: the lookups run for every mask of a file.
  static PyObject* const kCounts = PyUnicode_InternFromString("counts");
  static PyObject* const kSize = PyUnicode_InternFromString("size");
  PyObject* counts_item = PyDict_GetItemWithError(object.ptr(), kCounts);
  PyObject* size_item =
      counts_item ? PyDict_GetItemWithError(object.ptr(), kSize) : nullptr;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (counts_item == nullptr || size_item == nullptr) {
    return "an RLE object needs \"counts\" and \"size\"; got " + Repr(object);
  }
  std::string error = ParseSize(size_item, &pending->h, &pending->w);
  if (!error.empty()) return error;
  py::handle counts = counts_item;
  PyObject* c = counts.ptr();
  if (PyList_Check(c) || PyTuple_Check(c)) {
    pending->kind = Pending::kCounts;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(c);
    PyObject** items = PySequence_Fast_ITEMS(c);
    pending->counts.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const int64_t v =
          SmallInt(items[i], std::numeric_limits<uint32_t>::max());
      if (v < 0) {
        return "\"counts\" item " + std::to_string(i) +
               " must be an integer in 0..2**32-1; got " + Repr(items[i]);
      }
      pending->counts[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
    }
    return {};
  }
  pending->kind = Pending::kCompressed;
  if (PyBytes_Check(c)) {
    pending->compressed.assign(PyBytes_AS_STRING(c),
                               static_cast<size_t>(PyBytes_GET_SIZE(c)));
    return {};
  }
  if (PyUnicode_Check(c)) {
    Py_ssize_t length = 0;
    const char* data = PyUnicode_AsUTF8AndSize(c, &length);
    if (data == nullptr) {
      PyErr_Clear();
      return "\"counts\" is not valid text";
    }
    pending->compressed.assign(data, static_cast<size_t>(length));
    return {};
  }
  return "\"counts\" must be a list of run lengths or a compressed string; "
         "got " +
         Repr(counts);
}

// The work without the interpreter lock: rasterise, expand, check, compress.
void Build(Pending* p) {
  Counts counts;
  if (p->kind == Pending::kPolygons) {
    size_t begin = 0;
    for (size_t k = 0; k < p->polygon_end.size(); ++k) {
      const size_t end = p->polygon_end[k];
      Counts one = RasterisePolygon(p->coordinates.data() + begin,
                                    (end - begin) / 2, p->h, p->w);
      counts = k == 0 ? std::move(one) : MergePair(counts, one, false);
      begin = end;
    }
    if (p->polygon_end.empty()) counts = {static_cast<uint32_t>(p->h * p->w)};
  } else if (p->kind == Pending::kCounts) {
    counts = std::move(p->counts);
  } else {
    p->error =
        ParseCompressed(p->compressed.data(), p->compressed.size(), &counts);
    if (!p->error.empty()) return;
    p->compressed.clear();
  }
  const uint64_t sum = CountsSum(counts);
  const uint64_t pixels =
      static_cast<uint64_t>(p->h) * static_cast<uint64_t>(p->w);
  if (sum != pixels) {
    p->error = "counts sum to " + std::to_string(sum) + "; size " +
               SizeText(p->h, p->w) + " needs " + std::to_string(pixels);
    return;
  }
  AppendCompressed(counts.data(), counts.size(), &p->out_text);
  p->out_area = Area(counts);
  BoundingBox(counts, std::max<int64_t>(p->h, 1), p->out_box);
}

// Builds a MaskSet from parsed objects on `workers` threads. On failure
// returns the index of the first bad one and its message.
std::pair<int64_t, std::string> BuildAll(std::vector<Pending>* pending,
                                         int64_t workers, MaskSet* set) {
  RunTasks(
      static_cast<int64_t>(pending->size()), workers,
      [pending](int64_t k) { Build(&(*pending)[static_cast<size_t>(k)]); });
  for (size_t i = 0; i < pending->size(); ++i) {
    if (!(*pending)[i].error.empty()) {
      return {static_cast<int64_t>(i), (*pending)[i].error};
    }
  }
  for (Pending& p : *pending) {
    set->AddCompressed(p.h, p.w, p.out_text, p.out_area, p.out_box);
    std::string().swap(p.out_text);
  }
  return {-1, {}};
}

void ThrowAt(const char* what, int64_t index, const std::string& message) {
  throw std::invalid_argument(std::string(what) + " " + std::to_string(index) +
                              ": " + message + ".");
}

int64_t CheckWorkers(int64_t workers) {
  if (workers < 1) throw std::invalid_argument("workers must be at least 1.");
  return workers;
}

// ---- builders --------------------------------------------------------------

// Masks from RLE objects (compressed or not), one per item.
MaskSet FromRles(const py::list& rles, int64_t workers) {
  std::vector<Pending> pending(rles.size());
  for (size_t i = 0; i < rles.size(); ++i) {
    py::handle item = rles[i];
    std::string error =
        PyDict_Check(item.ptr())
            ? ParseRle(item, &pending[i])
            : "must be an RLE object {\"size\", \"counts\"}; got " + Repr(item);
    if (!error.empty()) ThrowAt("RLE", static_cast<int64_t>(i), error);
  }
  MaskSet set;
  auto [bad, message] = BuildAll(&pending, CheckWorkers(workers), &set);
  if (bad >= 0) ThrowAt("RLE", bad, message);
  return set;
}

// Masks from polygons of one image, one mask per polygon.
MaskSet FromPolygons(const py::list& polygons, int64_t h, int64_t w) {
  if (h < 0 || w < 0)
    throw std::invalid_argument("h and w must not be negative.");
  if (std::string error = CheckPixels(h, w); !error.empty()) {
    throw std::invalid_argument(error + ".");
  }
  MaskSet set;
  std::vector<double> xy;
  for (size_t i = 0; i < polygons.size(); ++i) {
    xy.clear();
    std::string error = ParsePolygon(polygons[i], i, &xy, true);
    if (!error.empty()) throw std::invalid_argument(error + ".");
    set.Add(h, w, RasterisePolygon(xy.data(), xy.size() / 2, h, w));
  }
  return set;
}

// Masks of boxes [x, y, width, height] of one image.
MaskSet FromBoxes(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& boxes,
    int64_t h, int64_t w) {
  if (h < 0 || w < 0)
    throw std::invalid_argument("h and w must not be negative.");
  if (std::string error = CheckPixels(h, w); !error.empty()) {
    throw std::invalid_argument(error + ".");
  }
  if (boxes.ndim() != 2 || boxes.shape(1) != 4) {
    throw std::invalid_argument("boxes must have shape (N, 4).");
  }
  MaskSet set;
  const double* b = boxes.data();
  for (int64_t i = 0; i < boxes.shape(0); ++i, b += 4) {
    for (int k = 0; k < 4; ++k) {
      if (!(std::fabs(b[k]) <= kMaxCoordinate)) {
        throw std::invalid_argument("box " + std::to_string(i) +
                                    " must hold finite numbers within +-1e8.");
      }
    }
    const double x0 = b[0], y0 = b[1], x1 = b[0] + b[2], y1 = b[1] + b[3];
    const double corners[8] = {x0, y0, x0, y1, x1, y1, x1, y0};
    set.Add(h, w, RasterisePolygon(corners, 4, h, w));
  }
  return set;
}

// Masks of H x W x N uint8 pixels in column-major order.
MaskSet FromPixels(const py::array_t<uint8_t, py::array::f_style>& pixels) {
  if (pixels.ndim() != 3)
    throw std::invalid_argument("pixels must be H x W x N.");
  const int64_t h = pixels.shape(0), w = pixels.shape(1), n = pixels.shape(2);
  if (std::string error = CheckPixels(h, w); !error.empty()) {
    throw std::invalid_argument(error + ".");
  }
  MaskSet set;
  Counts counts;
  for (int64_t i = 0; i < n; ++i) {
    if (!EncodePixels(pixels.data() + i * h * w, h * w, &counts)) {
      throw std::invalid_argument("mask " + std::to_string(i) +
                                  " holds a value other than 0 and 1.");
    }
    set.Add(h, w, counts);
  }
  return set;
}

// Runs of a row-major h x w mask taken down its columns; false if a pixel is
// neither 0 nor 1. The mask is read row by row in bands of kBand columns, so
// that every read is contiguous: each column of the band records the rows
// where its value changes, and the band's columns then become runs in
// column order.
bool EncodeRowMajor(const uint8_t* pixels, int64_t h, int64_t w,
                    Counts* counts) {
  constexpr int64_t kBand = 64;
  counts->clear();
  uint8_t value = 0;  // of the run being counted, across columns
  uint32_t run = 0;
  auto extend = [&](uint8_t v, uint32_t length) {
    if (v != value) {
      counts->push_back(run);
      value = v;
      run = 0;
    }
    run += length;
  };
  uint8_t seen = 0;
  uint8_t top[kBand];
  std::vector<uint32_t> changes[kBand];
  for (int64_t x0 = 0; x0 < w && h > 0; x0 += kBand) {
    const int64_t band = std::min(kBand, w - x0);
    const size_t bytes = static_cast<size_t>(band);
    for (int64_t j = 0; j < band; ++j) {
      top[j] = pixels[x0 + j];
      seen |= top[j];
      changes[j].clear();
    }
    for (int64_t y = 1; y < h; ++y) {
      const uint8_t* row = pixels + y * w + x0;
      const uint8_t* above = row - w;
      for (int64_t j = 0; j < band; ++j) seen |= row[j];
      // Most rows of a band repeat the one above: compare them whole first.
      if (std::memcmp(row, above, bytes) == 0) continue;
      for (int64_t j = 0; j < band; ++j) {
        if (row[j] != above[j]) changes[j].push_back(static_cast<uint32_t>(y));
      }
    }
    for (int64_t j = 0; j < band; ++j) {
      uint8_t v = top[j];
      uint32_t from = 0;
      for (uint32_t y : changes[j]) {
        extend(v, y - from);
        v = v ? 0 : 1;
        from = y;
      }
      extend(v, static_cast<uint32_t>(h) - from);
    }
  }
  counts->push_back(run);
  return seen <= 1;
}

// Masks of N x H x W uint8 pixels in row-major order, the layout training
// code holds them in, encoded on `workers` threads without a transposed copy.
MaskSet FromStack(const py::array_t<uint8_t, py::array::c_style>& pixels,
                  int64_t workers) {
  if (pixels.ndim() != 3)
    throw std::invalid_argument("pixels must be N x H x W.");
  const int64_t n = pixels.shape(0), h = pixels.shape(1), w = pixels.shape(2);
  if (std::string error = CheckPixels(h, w); !error.empty()) {
    throw std::invalid_argument(error + ".");
  }
  CheckWorkers(workers);
  struct Encoded {
    bool valid = true;
    std::string text;
    uint64_t area = 0;
    double box[4] = {0, 0, 0, 0};
  };
  std::vector<Encoded> encoded(static_cast<size_t>(n));
  const uint8_t* data = pixels.data();
  // Tasks read the pixels (kept alive by the argument) and fill their slot.
  RunTasks(n, workers, [&](int64_t i) {
    Encoded& e = encoded[static_cast<size_t>(i)];
    Counts counts;
    e.valid = EncodeRowMajor(data + i * h * w, h, w, &counts);
    if (!e.valid) return;
    AppendCompressed(counts.data(), counts.size(), &e.text);
    e.area = Area(counts);
    BoundingBox(counts, std::max<int64_t>(h, 1), e.box);
  });
  MaskSet set;
  for (int64_t i = 0; i < n; ++i) {
    const Encoded& e = encoded[static_cast<size_t>(i)];
    if (!e.valid) {
      throw std::invalid_argument("mask " + std::to_string(i) +
                                  " holds a value other than 0 and 1.");
    }
    set.AddCompressed(h, w, e.text, e.area, e.box);
  }
  return set;
}

// Masks of annotations' "segmentation" values (polygon lists or RLE
// objects), each checked against its image's size (-1 where the image gives
// none, which is an error). Returns (masks, index of the first bad one or -1,
// its message).
py::tuple FromSegmentations(const py::list& segmentations,
                            const Offsets& heights, const Offsets& widths,
                            int64_t workers) {
  const size_t n = segmentations.size();
  if (heights.ndim() != 1 || widths.ndim() != 1 ||
      static_cast<size_t>(heights.shape(0)) != n ||
      static_cast<size_t>(widths.shape(0)) != n) {
    throw std::invalid_argument(
        "heights and widths must hold one value per segmentation.");
  }
  CheckWorkers(workers);
  const int64_t* hs = heights.data();
  const int64_t* ws = widths.data();
  std::vector<Pending> pending(n);
  auto fail = [](size_t i, const std::string& message) {
    return py::make_tuple(py::none(), static_cast<int64_t>(i), message);
  };
  for (size_t i = 0; i < n; ++i) {
    py::handle item = segmentations[i];
    Pending& p = pending[i];
    std::string error;
    // Masks are drawn on, and compared within, their image: it must say its
    // size.
    if (hs[i] < 0 || ws[i] < 0) {
      return fail(i, "needs its image's \"height\" and \"width\"");
    }
    if (PyList_Check(item.ptr())) {
      p.kind = Pending::kPolygons;
      p.h = hs[i];
      p.w = ws[i];
      if (std::string too_big = CheckPixels(p.h, p.w); !too_big.empty()) {
        return fail(i, "its image's " + too_big);
      }
      py::list polygons = py::reinterpret_borrow<py::list>(item);
      if (polygons.empty())
        return fail(i, "an empty list; polygons need at least one polygon");
      const bool numbered = polygons.size() > 1;
      for (size_t k = 0; k < polygons.size() && error.empty(); ++k) {
        error = ParsePolygon(polygons[k], k, &p.coordinates, numbered);
        p.polygon_end.push_back(p.coordinates.size());
      }
    } else if (PyDict_Check(item.ptr())) {
      error = ParseRle(item, &p);
      if (error.empty() && (p.h != hs[i] || p.w != ws[i])) {
        error = "size " + SizeText(p.h, p.w) + " differs from its image's " +
                SizeText(hs[i], ws[i]) + " (height, width)";
      }
    } else {
      error =
          "must be a list of polygons or an RLE object {\"size\", \"counts\"}; "
          "got " +
          Repr(item);
    }
    if (!error.empty()) return fail(i, error);
  }
  auto set = std::make_unique<MaskSet>();
  auto [bad, message] = BuildAll(&pending, workers, set.get());
  if (bad >= 0) return fail(static_cast<size_t>(bad), message);
  return py::make_tuple(py::cast(std::move(set)), -1, "");
}

// ---- queries ---------------------------------------------------------------

py::list ToRles(const MaskSet& set) {
  py::list out;
  for (int64_t i = 0; i < set.size(); ++i) {
    py::dict rle;
    py::list size;
    size.append(set.height[i]);
    size.append(set.width[i]);
    rle["size"] = size;
    rle["counts"] = py::bytes(
        set.text.data() + set.text_offset[i],
        static_cast<size_t>(set.text_offset[i + 1] - set.text_offset[i]));
    out.append(rle);
  }
  return out;
}

py::array_t<uint64_t> Areas(const MaskSet& set) {
  py::array_t<uint64_t> out(set.size());
  std::copy(set.area.begin(), set.area.end(), out.mutable_data());
  return out;
}

py::array_t<double> Boxes(const MaskSet& set) {
  py::array_t<double> out({set.size(), int64_t{4}});
  std::copy(set.box.begin(), set.box.end(), out.mutable_data());
  return out;
}

void CheckSameSize(const MaskSet& set, const char* what) {
  for (int64_t i = 1; i < set.size(); ++i) {
    if (set.height[i] != set.height[0] || set.width[i] != set.width[0]) {
      throw std::invalid_argument(
          std::string(what) + " needs masks of one size; mask " +
          std::to_string(i) + " is " + SizeText(set.height[i], set.width[i]) +
          ", mask 0 is " + SizeText(set.height[0], set.width[0]) + ".");
    }
  }
}

// H x W x N uint8 pixels, column-major.
py::array_t<uint8_t> Decode(const MaskSet& set) {
  if (set.size() == 0)
    throw std::invalid_argument("decode needs at least one mask.");
  CheckSameSize(set, "decode");
  const int64_t h = set.height[0], w = set.width[0], n = set.size();
  py::array_t<uint8_t, py::array::f_style> out({h, w, n});
  uint8_t* pixels = out.mutable_data();
  for (int64_t i = 0; i < n; ++i) {
    const Counts counts = set.CountsOf(i);
    uint8_t value = 0;
    for (uint32_t run : counts) {
      std::fill(pixels, pixels + run, value);
      pixels += run;
      value ^= 1;
    }
  }
  return out;
}

// One mask: the union (or intersection) of all masks of the set. A single
// mask comes back as it is.
MaskSet Merge(const MaskSet& set, bool intersect) {
  MaskSet out;
  if (set.size() == 0) {
    out.Add(0, 0, Counts{});
    return out;
  }
  CheckSameSize(set, "merge");
  Counts merged = set.CountsOf(0);
  for (int64_t i = 1; i < set.size(); ++i)
    merged = MergePair(merged, set.CountsOf(i), intersect);
  out.Add(set.height[0], set.width[0], merged);
  return out;
}

inline bool BoxesMeet(const double* a, const double* b) {
  return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] &&
         b[1] < a[1] + a[3];
}

}  // namespace

double MaskIou(const MaskSet& dt, int64_t d, const Counts& dc,
               const MaskSet& gt, int64_t g, const Counts& gc, bool crowd) {
  if (!BoxesMeet(&dt.box[4 * d], &gt.box[4 * g])) return 0.0;
  const uint64_t inter = IntersectionArea(dc, gc);
  const uint64_t uni = crowd ? dt.area[d] : dt.area[d] + gt.area[g] - inter;
  return uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

namespace {

void CheckPairSize(const MaskSet& dt, int64_t d, const MaskSet& gt, int64_t g) {
  if (dt.height[d] != gt.height[g] || dt.width[d] != gt.width[g]) {
    throw std::invalid_argument(
        "a detection mask of size " + SizeText(dt.height[d], dt.width[d]) +
        " cannot be compared with a ground-truth mask of size " +
        SizeText(gt.height[g], gt.width[g]) + ".");
  }
}

py::array_t<double> IouMatrix(const MaskSet& dt, const MaskSet& gt,
                              const Flags& crowd) {
  if (crowd.ndim() != 1 || crowd.shape(0) != gt.size()) {
    throw std::invalid_argument("crowd must hold one flag per ground truth.");
  }
  const int64_t D = dt.size(), G = gt.size();
  for (int64_t d = 0; d < D; ++d) {
    for (int64_t g = 0; g < G; ++g) CheckPairSize(dt, d, gt, g);
  }
  py::array_t<double> out({D, G});
  double* o = out.mutable_data();
  std::vector<Counts> gc(static_cast<size_t>(G));
  for (int64_t g = 0; g < G; ++g) gc[g] = gt.CountsOf(g);
  const bool* cr = crowd.data();
  for (int64_t d = 0; d < D; ++d) {
    const Counts dc = dt.CountsOf(d);
    for (int64_t g = 0; g < G; ++g)
      *o++ = MaskIou(dt, d, dc, gt, g, gc[g], cr[g]);
  }
  return out;
}

void CheckRows(const Offsets& rows, const MaskSet& set, const char* name) {
  if (rows.ndim() != 1)
    throw std::invalid_argument(std::string(name) + " must be 1-D.");
  const int64_t* r = rows.data();
  for (int64_t i = 0; i < rows.shape(0); ++i) {
    if (r[i] < 0 || r[i] >= set.size()) {
      throw std::invalid_argument(std::string(name) + " " + std::to_string(i) +
                                  " is not a mask of the set.");
    }
  }
}

// Group p pairs detections dt_rows[dt_offsets[p]:dt_offsets[p+1]] with ground
// truths gt_rows[gt_offsets[p]:gt_offsets[p+1]] (crowd flags per entry of
// gt_rows). Returns the row-major D x G blocks of all groups back to back and
// the offset of each block, as grouped_box_iou does.
py::tuple GroupedMaskIou(const MaskSet& dt, const Offsets& dt_rows,
                         const MaskSet& gt, const Offsets& gt_rows,
                         const Flags& crowd, const Offsets& dt_offsets,
                         const Offsets& gt_offsets, int64_t workers) {
  CheckWorkers(workers);
  CheckRows(dt_rows, dt, "dt_rows");
  CheckRows(gt_rows, gt, "gt_rows");
  if (crowd.ndim() != 1 || crowd.shape(0) != gt_rows.shape(0)) {
    throw std::invalid_argument("crowd must hold one flag per ground truth.");
  }
  const int64_t groups =
      CheckGroups(dt_offsets, dt_rows.shape(0), gt_offsets, gt_rows.shape(0));
  const int64_t* dto = dt_offsets.data();
  const int64_t* gto = gt_offsets.data();
  const int64_t* dr = dt_rows.data();
  const int64_t* gr = gt_rows.data();
  const bool* cr = crowd.data();
  for (int64_t p = 0; p < groups; ++p) {
    for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
      for (int64_t g = gto[p]; g < gto[p + 1]; ++g) {
        if (dt.height[dr[d]] != gt.height[gr[g]] ||
            dt.width[dr[d]] != gt.width[gr[g]]) {
          throw std::invalid_argument(
              "group " + std::to_string(p) + ": a detection mask of size " +
              SizeText(dt.height[dr[d]], dt.width[dr[d]]) +
              " cannot be compared with a ground-truth mask of size " +
              SizeText(gt.height[gr[g]], gt.width[gr[g]]) + ".");
        }
      }
    }
  }
  Offsets out_offsets = BlockOffsets(dt_offsets, gt_offsets);
  const int64_t* oo = out_offsets.data();
  py::array_t<double> out(oo[groups]);
  double* values = out.mutable_data();
  RunTasks(groups, workers, [&](int64_t p) {
    std::vector<Counts> gc;
    gc.reserve(static_cast<size_t>(gto[p + 1] - gto[p]));
    for (int64_t g = gto[p]; g < gto[p + 1]; ++g)
      gc.push_back(gt.CountsOf(gr[g]));
    double* block = values + oo[p];
    for (int64_t d = dto[p]; d < dto[p + 1]; ++d) {
      const Counts dc = dt.CountsOf(dr[d]);
      for (int64_t g = gto[p]; g < gto[p + 1]; ++g) {
        *block++ = MaskIou(dt, dr[d], dc, gt, gr[g],
                           gc[static_cast<size_t>(g - gto[p])], cr[g]);
      }
    }
  });
  return py::make_tuple(out, out_offsets);
}

}  // namespace

void RegisterMask(py::module_& m) {
  py::class_<MaskSet>(
      m, "MaskSet",
      "Masks in compressed run-length form, each with its size, "
      "area and bounding box.")
      .def("__len__", &MaskSet::size)
      .def("rles", &ToRles,
           "The masks as RLE dicts {'size': [h, w], 'counts': bytes}.")
      .def("areas", &Areas, "Foreground pixels of each mask.")
      .def("boxes", &Boxes,
           "Bounding box [x, y, w, h] of each mask, zeros if empty.")
      .def("decode", &Decode, "H x W x N uint8 pixels, column-major.")
      .def("merge", &Merge, py::arg("intersect"),
           "The union (or intersection) of all masks as a set of one.");
  m.def("masks_from_rles", &FromRles, py::arg("rles"), py::arg("workers") = 1,
        "Masks from RLE dicts with compressed or uncompressed counts.");
  m.def("masks_from_polygons", &FromPolygons, py::arg("polygons"), py::arg("h"),
        py::arg("w"),
        "One mask per polygon [x0, y0, x1, y1, ...] of an h x w image.");
  m.def("masks_from_boxes", &FromBoxes, py::arg("boxes"), py::arg("h"),
        py::arg("w"), "One mask per box [x, y, w, h] of an h x w image.");
  m.def("masks_from_pixels", &FromPixels, py::arg("pixels"),
        "Masks of an H x W x N uint8 array of 0 and 1 in column-major order.");
  m.def("masks_from_stack", &FromStack, py::arg("pixels"), py::arg("workers"),
        "Masks of an N x H x W uint8 array of 0 and 1 in row-major order.");
  m.def("masks_from_segmentations", &FromSegmentations,
        py::arg("segmentations"), py::arg("heights"), py::arg("widths"),
        py::arg("workers"),
        "Masks of annotations' segmentations: (masks, bad index or -1, "
        "message).");
  m.def("mask_iou", &IouMatrix, py::arg("detections"), py::arg("ground_truths"),
        py::arg("crowd"),
        "IoU of every detection mask with every ground-truth mask.");
  m.def("grouped_mask_iou", &GroupedMaskIou, py::arg("detections"),
        py::arg("dt_rows"), py::arg("ground_truths"), py::arg("gt_rows"),
        py::arg("crowd"), py::arg("dt_offsets"), py::arg("gt_offsets"),
        py::arg("workers"),
        "Mask IoU blocks of many groups at once: returns (values, "
        "block_offsets).");
}

}  // namespace coco_eval::native
