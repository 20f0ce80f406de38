// The APs of an error breakdown: per category, TIDE's AP of the detections
// as the evaluation ranks them, and the AP once each error type is fixed,
// all from one sort of the category's detections. Categories are
// independent, so they run on the workers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.h"
#include "native.h"

namespace py = pybind11;

namespace {

using Ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Kinds = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;

size_t At(int64_t i) { return static_cast<size_t>(i); }

// Kinds as the Python side names them.
enum Kind : int8_t { kTrue, kIgnored, kClass, kLocation, kBoth, kDupe, kBkg };
// The variants, in the order of the rows returned: the detections as they
// are, then fixed cls, loc, both, dupe, bkg, miss, FP, FN.
enum Variant {
  kBase,
  kFixClass,
  kFixLocation,
  kFixBoth,
  kFixDupe,
  kFixBkg,
  kFixMiss,
  kFixFalsePositive,
  kFixFalseNegative,
  kVariants
};
constexpr int8_t kDrop = -1;

struct Inputs {
  std::vector<int64_t> category, image, row, target, gt_category;
  std::vector<double> score, recalls;
  std::vector<int8_t> kind;
  std::vector<char> gt_ignore, gt_found;
};

// The ranking of the evaluation's accumulation: descending score, ties by
// image, then row.
bool Before(const Inputs& in, int64_t a, int64_t b) {
  if (in.score[At(a)] != in.score[At(b)])
    return in.score[At(a)] > in.score[At(b)];
  if (in.image[At(a)] != in.image[At(b)])
    return in.image[At(a)] < in.image[At(b)];
  return in.row[At(a)] < in.row[At(b)];
}

// NumPy's pairwise sum of float64 values (up to 128: eight running sums,
// then the rest in order; beyond: both halves), so that an AP is bit for
// bit the one NumPy's `sum` gives.
double PairwiseSum(const double* a, size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n > 128) {
    const size_t half = n / 2 - (n / 2) % 8;
    return PairwiseSum(a, half) + PairwiseSum(a + half, n - half);
  }
  std::array<double, 8> r{};
  std::copy(a, a + 8, r.begin());
  size_t i = 8;
  for (; i < n - n % 8; i += 8) {
    for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
  }
  double sum =
      ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (; i < n; ++i) sum += a[i];
  return sum;
}

// Per ground truth, the cls or loc error a fix turns into its true
// positive: of the errors pointing at it while nothing found it, the first
// in the ranking; -1 for none.
std::vector<int64_t> BestErrors(const Inputs& in) {
  std::vector<int64_t> best(in.gt_category.size(), -1);
  for (size_t d = 0; d < in.kind.size(); ++d) {
    if (in.kind[d] != kClass && in.kind[d] != kLocation) continue;
    const int64_t g = in.target[d];
    if (in.gt_found[At(g)]) continue;
    const int64_t b = best[At(g)];
    if (b < 0 || Before(in, static_cast<int64_t>(d), b))
      best[At(g)] = static_cast<int64_t>(d);
  }
  return best;
}

int8_t BaseLabel(int8_t kind) {
  return kind == kTrue ? 1 : kind == kIgnored ? kDrop : 0;
}

// The label of detection d (`moved`: a best cls error in the category of
// its ground truth) under variant v; `best` marks a best error.
int8_t Label(int v, int8_t kind, bool moved, bool best) {
  if (moved) return v == kFixClass ? 1 : kDrop;
  const int8_t base = BaseLabel(kind);
  switch (v) {
    case kFixClass:
      return kind == kClass ? kDrop : base;
    case kFixLocation:
      return kind == kLocation ? (best ? 1 : kDrop) : base;
    case kFixBoth:
      return kind == kBoth ? kDrop : base;
    case kFixDupe:
      return kind == kDupe ? kDrop : base;
    case kFixBkg:
      return kind == kBkg ? kDrop : base;
    case kFixFalsePositive:
      return base == 0 ? kDrop : base;
    default:
      return base;
  }
}

struct Category {
  std::vector<int64_t> own, moved;  // detections, and best cls errors moving in
  std::array<int64_t, kVariants> count{};
};

// A detection of one category's ranking, with what its labels depend on.
struct Entry {
  double score;
  int64_t image, row;
  int8_t kind;
  bool moved, best;
};

struct Scratch {
  std::vector<Entry> ranked;
  std::vector<int64_t> tp;
  std::vector<double> envelope, picked;
};

// TIDE's AP of n ranked detections, those at the ascending positions `tp`
// true, with `count` ground truths: precision made non-increasing, read at
// each (ascending) recall threshold reached, summed, averaged over all
// thresholds, times 100; NaN without ground truths. Precision rises only at
// a true positive and a recall threshold is first reached at one, so only
// those are visited: the values are those of the whole curve.
double RankedAp(const std::vector<int64_t>& tp, int64_t n, int64_t count,
                const std::vector<double>& recalls, Scratch* s) {
  if (count <= 0) return std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return 0.0;
  const size_t H = tp.size();
  std::vector<double>& envelope = s->envelope;
  envelope.resize(H);
  for (size_t h = H; h-- > 0;) {
    const double p =
        static_cast<double>(h + 1) / static_cast<double>(tp[h] + 1);
    envelope[h] = h + 1 < H ? std::max(p, envelope[h + 1]) : p;
  }
  s->picked.clear();
  size_t h = 0;
  for (const double r : recalls) {
    if (r <= 0) {
      // Reached at the first detection, whatever it is.
      s->picked.push_back(H ? envelope[0] : 0.0);
      continue;
    }
    while (h < H &&
           static_cast<double>(h + 1) / static_cast<double>(count) < r) {
      ++h;
    }
    if (h == H) break;
    s->picked.push_back(envelope[h]);
  }
  return PairwiseSum(s->picked.data(), s->picked.size()) /
         static_cast<double>(recalls.size()) * 100;
}

// Fills ap[v * stride] of one category for every variant v.
void CategoryAps(const Inputs& in, const std::vector<int64_t>& best,
                 const Category& c, Scratch* s, double* ap, int64_t stride) {
  s->ranked.clear();
  for (const int64_t d : c.own) {
    const int8_t kind = in.kind[At(d)];
    const bool is_best = kind == kLocation && best[At(in.target[At(d)])] == d;
    s->ranked.push_back({in.score[At(d)], in.image[At(d)], in.row[At(d)], kind,
                         false, is_best});
  }
  for (const int64_t d : c.moved) {
    s->ranked.push_back({in.score[At(d)], in.image[At(d)], in.row[At(d)],
                         in.kind[At(d)], true, false});
  }
  // The evaluation's ranking: descending score, ties by image, then row.
  std::sort(s->ranked.begin(), s->ranked.end(),
            [](const Entry& a, const Entry& b) {
              if (a.score != b.score) return a.score > b.score;
              if (a.image != b.image) return a.image < b.image;
              return a.row < b.row;
            });
  for (int v = 0; v < kVariants; ++v) {
    s->tp.clear();
    int64_t n = 0;
    for (const Entry& e : s->ranked) {
      const int8_t label = Label(v, e.kind, e.moved, e.best);
      if (label == 1) s->tp.push_back(n);
      n += label != kDrop;
    }
    ap[v * stride] = RankedAp(s->tp, n, c.count[At(v)], in.recalls, s);
  }
}

template <typename T, typename Array>
std::vector<T> Copy(const Array& a, int64_t size, const char* name) {
  if (a.ndim() != 1 || a.shape(0) != size) {
    throw std::invalid_argument(std::string("error_aps: ") + name +
                                " must be a 1-D array of " +
                                std::to_string(size) + " entries");
  }
  return std::vector<T>(a.data(), a.data() + size);
}

void CheckRange(const std::vector<int64_t>& v, int64_t low, int64_t high,
                const char* name) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] < low || v[i] >= high) {
      throw std::invalid_argument(
          std::string("error_aps: ") + name + "[" + std::to_string(i) +
          "] must lie in [" + std::to_string(low) + ", " +
          std::to_string(high) + "); got " + std::to_string(v[i]));
    }
  }
}

// The detections and ground-truth counts of every category and variant.
std::vector<Category> Categories(const Inputs& in,
                                 const std::vector<int64_t>& best, int64_t K,
                                 std::vector<char>* missed) {
  std::vector<Category> cats(At(K));
  for (size_t d = 0; d < in.kind.size(); ++d) {
    cats[At(in.category[d])].own.push_back(static_cast<int64_t>(d));
  }
  for (size_t g = 0; g < best.size(); ++g) {
    const int64_t b = best[g];
    if (b >= 0 && in.kind[At(b)] == kClass)
      cats[At(in.gt_category[g])].moved.push_back(b);
  }
  for (size_t g = 0; g < best.size(); ++g) {
    if (in.gt_ignore[g]) continue;
    Category& c = cats[At(in.gt_category[g])];
    const bool found = in.gt_found[g] != 0;
    (*missed)[g] = !found && best[g] < 0;
    for (int v = 0; v < kVariants; ++v) {
      if (v == kFixMiss && (*missed)[g]) continue;
      if (v == kFixFalseNegative && !found) continue;
      ++c.count[At(v)];
    }
  }
  return cats;
}

// Fills the (6, K) `counts`: the cls, loc, both, dupe and bkg errors per
// detection category, the misses per ground-truth category.
void CountErrors(const Inputs& in, const std::vector<char>& missed, int64_t K,
                 int64_t* counts) {
  for (size_t d = 0; d < in.kind.size(); ++d) {
    if (in.kind[d] >= kClass)
      ++counts[(in.kind[d] - kClass) * K + in.category[d]];
  }
  for (size_t g = 0; g < missed.size(); ++g) {
    if (missed[g]) ++counts[(kBkg - kClass + 1) * K + in.gt_category[g]];
  }
}

// Returns (aps (9, K), error counts (6, K), missed per ground truth).
py::tuple ErrorAps(const Ids& category, const Values& score, const Ids& image,
                   const Ids& row, const Kinds& kind, const Ids& target,
                   const Ids& gt_category, const Flags& gt_ignore,
                   const Flags& gt_found, int64_t num_categories,
                   const Values& recalls, int64_t workers) {
  const int64_t D = category.size(), G = gt_category.size(), K = num_categories;
  if (K < 0)
    throw std::invalid_argument(
        "error_aps: num_categories must not be negative");
  Inputs in{Copy<int64_t>(category, D, "category"),
            Copy<int64_t>(image, D, "image"),
            Copy<int64_t>(row, D, "row"),
            Copy<int64_t>(target, D, "target"),
            Copy<int64_t>(gt_category, G, "gt_category"),
            Copy<double>(score, D, "score"),
            Copy<double>(recalls, recalls.size(), "recalls"),
            Copy<int8_t>(kind, D, "kind"),
            Copy<char>(gt_ignore, G, "gt_ignore"),
            Copy<char>(gt_found, G, "gt_found")};
  CheckRange(in.category, 0, K, "category");
  CheckRange(in.gt_category, 0, K, "gt_category");
  CheckRange(in.target, -1, G, "target");
  for (size_t d = 0; d < in.kind.size(); ++d) {
    if (in.kind[d] < kTrue || in.kind[d] > kBkg) {
      throw std::invalid_argument("error_aps: kind[" + std::to_string(d) +
                                  "] must lie in [0, 7)");
    }
    if ((in.kind[d] == kClass || in.kind[d] == kLocation) && in.target[d] < 0) {
      throw std::invalid_argument(
          "error_aps: target[" + std::to_string(d) +
          "] of a cls or loc error must be a ground truth");
    }
  }
  py::array_t<double> aps({static_cast<int64_t>(kVariants), K});
  py::array_t<int64_t> counts({int64_t{6}, K});
  py::array_t<bool> missed_out(G);
  double* ap = aps.mutable_data();
  int64_t* count = counts.mutable_data();
  std::fill(count, count + counts.size(), 0);
  std::vector<char> missed(At(G), 0);
  {
    // Reads only the copies above and writes arrays no other code has seen
    // yet, each category its own column of `aps`; no Python object is
    // touched.
    py::gil_scoped_release release;
    const std::vector<int64_t> best = BestErrors(in);
    const std::vector<Category> cats = Categories(in, best, K, &missed);
    CountErrors(in, missed, K, count);
    coco_eval::COCOeval::RunTasksWithState<Scratch>(
        K, workers,
        [&](int64_t k, Scratch* s) {
          CategoryAps(in, best, cats[At(k)], s, ap + k, K);
        },
        [](Scratch*) {});
  }
  std::copy(missed.begin(), missed.end(), missed_out.mutable_data());
  return py::make_tuple(aps, counts, missed_out);
}

}  // namespace

namespace coco_eval::native {

void RegisterErrorAps(py::module_& m) {
  m.def("error_aps", &ErrorAps, py::arg("category"), py::arg("score"),
        py::arg("image"), py::arg("row"), py::arg("kind"), py::arg("target"),
        py::arg("gt_category"), py::arg("gt_ignore"), py::arg("gt_found"),
        py::arg("num_categories"), py::arg("recalls"), py::arg("workers"),
        "TIDE's AP per category of ranked detections and of each fix "
        "(rows: base, cls, loc, both, dupe, bkg, miss, FP, FN), the errors "
        "of each main type per category, and which ground truths are "
        "missed.");
}

}  // namespace coco_eval::native
