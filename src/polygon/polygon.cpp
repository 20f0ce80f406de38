// The vertices are scaled by five and rounded (half up, truncated toward
// zero, as a C cast does) onto the fine grid; every edge is walked one fine
// step at a time along its longer axis, the other coordinate rounded the
// same way. Wherever the walk passes from fine column u to u+1 with u the
// centre of a pixel column (u = 5c + 2), the pixel column c changes state
// from the first pixel row whose centre lies at or below the lower of the
// two walk points. The mask is the parity of those changes down each column.
#include "polygon/polygon.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace coco_eval::polygon {
namespace {

// Polygon vertices are placed on a grid five times finer than the pixels.
constexpr int64_t kScale = 5;

// Steep edges spanning at most this many fine rows are walked row by row.
constexpr int64_t kShortWalk = 64;

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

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
      AddFlatEdge(x0, y0, x1, y1, dx);
    } else {
      if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
      }
      AddSteepEdge(x0, y0, x1, dy);
    }
  }

  // The runs of the parity of all changes added.
  rle::Counts Finish() {
    const int64_t n = h_ * w_;
    std::sort(toggles_.begin(), toggles_.end());
    rle::Counts counts;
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
  // An edge walked along x, from x0 < x1.
  void AddFlatEdge(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t dx) {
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
  }

  // An edge walked along y, from y0 down by dy fine rows to x1.
  void AddSteepEdge(int64_t x0, int64_t y0, int64_t x1, int64_t dy) {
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
    if (bottom - top <= kShortWalk) {
      int64_t previous = x_at(top);
      for (int64_t t = top; t < bottom; ++t) {
        const int64_t next = x_at(t + 1);
        if (next != previous) Toggle(std::min(previous, next), y0 + t);
        previous = next;
      }
    } else {
      StepsAtCentres(x_at, top, bottom, s > 0, y0);
    }
    ColumnsPassed(x_at(bottom), x_at(dy), h_);
  }

  // The steps of the walk above that toggle something, found without
  // walking every row: x_at never decreases (or never increases) along t,
  // so the step past each pixel-centre column u is found by bisection. A
  // step toggles at the lower of its two columns, so for a rising walk the
  // step leaves u, for a falling one it lands on u. The work follows the
  // columns the edge crosses, not the rows it spans.
  template <typename XAt>
  void StepsAtCentres(const XAt& x_at, int64_t top, int64_t bottom,
                      bool rising, int64_t y0) {
    const int64_t a = std::min(x_at(top), x_at(bottom));
    const int64_t b = std::max(x_at(top), x_at(bottom));
    int64_t u = 2 + kScale * CeilDiv(std::max<int64_t>(a, 2) - 2, kScale);
    const int64_t last = std::min(b, kScale * (w_ - 1) + 2);
    for (; u <= last; u += kScale) {
      // The first t in (top, bottom] past u: above it rising, at or below
      // it falling.
      int64_t lo = top + 1, hi = bottom + 1;
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t x = x_at(mid);
        if (rising ? x > u : x <= u) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      if (lo > bottom) continue;
      const int64_t before = x_at(lo - 1), after = x_at(lo);
      if (before != after && std::min(before, after) == u) {
        Toggle(u, y0 + lo - 1);
      }
    }
  }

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

}  // namespace

rle::Counts Rasterise(const double* xy, size_t points, int64_t h, int64_t w) {
  PolygonRaster raster(h, w);
  for (size_t j = 0; j < points; ++j) {
    const size_t k = (j + 1) % points;
    raster.AddEdge(ToFineGrid(xy[2 * j]), ToFineGrid(xy[2 * j + 1]),
                   ToFineGrid(xy[2 * k]), ToFineGrid(xy[2 * k + 1]));
  }
  return raster.Finish();
}

rle::Counts RasteriseUnion(const std::vector<double>& coordinates,
                           const std::vector<size_t>& ends, int64_t h,
                           int64_t w) {
  if (ends.empty()) return {static_cast<uint32_t>(h * w)};
  rle::Counts counts;
  size_t begin = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    rle::Counts one =
        Rasterise(coordinates.data() + begin, (ends[k] - begin) / 2, h, w);
    counts = k == 0 ? std::move(one) : rle::MergePair(counts, one, false);
    begin = ends[k];
  }
  return counts;
}

rle::Counts RasteriseBox(const double* box, int64_t h, int64_t w) {
  const double x0 = box[0], y0 = box[1], x1 = box[0] + box[2],
               y1 = box[1] + box[3];
  const double corners[8] = {x0, y0, x0, y1, x1, y1, x1, y0};
  return Rasterise(corners, 4, h, w);
}

}  // namespace coco_eval::polygon
