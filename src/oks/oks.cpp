// Object keypoint similarity, with the official evaluator's arithmetic: the
// same scale, the same order of operations and the same summation.
#include "oks/oks.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coco_eval::oks {
namespace {

// The official scale is area + eps with eps the spacing of 1.0, so that a
// zero-area ground truth gives 0 (or 1 for an exact hit), not NaN.
constexpr double kAreaEpsilon = std::numeric_limits<double>::epsilon();

// Sums as NumPy's float64 sum does (blocks of eight partial sums, halves
// above 128 values), so that the mean is bit-identical to the reference's.
double PairwiseSum(const double* a, size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum =
        ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  size_t half = n / 2;
  half -= half % 8;
  return PairwiseSum(a, half) + PairwiseSum(a + half, n - half);
}

bool AllFinite(const double* v, size_t n) {
  return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

}  // namespace

GroundTruth DescribeGroundTruth(const double* keypoints, const double* box,
                                double area, size_t k) {
  GroundTruth g;
  g.keypoints = keypoints;
  g.labelled = 0;
  for (size_t j = 0; j < k; ++j) {
    if (keypoints[3 * j + 2] > 0.0) ++g.labelled;
  }
  g.x0 = box[0] - box[2];
  g.x1 = box[0] + box[2] * 2.0;
  g.y0 = box[1] - box[3];
  g.y1 = box[1] + box[3] * 2.0;
  g.scale = area + kAreaEpsilon;
  return g;
}

std::vector<double> Variances(const double* sigmas, size_t k) {
  std::vector<double> variances(k);
  for (size_t j = 0; j < k; ++j) {
    const double twice = sigmas[j] * 2.0;
    variances[j] = twice * twice;
  }
  return variances;
}

void Exponentiate(const Exponential& exponential, double* values, size_t n) {
  if (exponential.loop == nullptr) {
    for (size_t i = 0; i < n; ++i) values[i] = std::exp(values[i]);
    return;
  }
  // In place, contiguous: as np.exp(-e) runs its loop on a fresh array.
  char* args[2] = {reinterpret_cast<char*>(values),
                   reinterpret_cast<char*>(values)};
  const intptr_t dimensions[1] = {static_cast<intptr_t>(n)};
  const intptr_t steps[2] = {sizeof(double), sizeof(double)};
  exponential.loop(args, dimensions, steps, exponential.data);
}

double Oks(const double* d, const GroundTruth& g, const double* variances,
           size_t k, double* scratch, const Exponential& exponential) {
  size_t n = 0;
  for (size_t j = 0; j < k; ++j) {
    double dx, dy;
    if (g.labelled > 0) {
      if (!(g.keypoints[3 * j + 2] > 0.0)) continue;
      dx = d[3 * j] - g.keypoints[3 * j];
      dy = d[3 * j + 1] - g.keypoints[3 * j + 1];
    } else {
      // Distance to the region: zero inside it.
      const double x = d[3 * j], y = d[3 * j + 1];
      dx = std::max(0.0, g.x0 - x) + std::max(0.0, x - g.x1);
      dy = std::max(0.0, g.y0 - y) + std::max(0.0, y - g.y1);
    }
    const double e = (dx * dx + dy * dy) / variances[j] / g.scale / 2.0;
    scratch[n++] = -e;
  }
  Exponentiate(exponential, scratch, n);
  return PairwiseSum(scratch, n) / static_cast<double>(n);
}

void FillBlock(const KeypointSets& sets, size_t first, const uint64_t* order,
               size_t dt_count, size_t gt_first, size_t gt_count,
               double* scratch, double* out) {
  const size_t width = 3 * sets.k;
  for (size_t j = 0; j < gt_count; ++j) {
    const size_t g = gt_first + j;
    const GroundTruth truth =
        DescribeGroundTruth(sets.ground_truths + width * g, sets.boxes + 4 * g,
                            sets.areas[g], sets.k);
    for (size_t d = 0; d < dt_count; ++d) {
      const size_t row = first + (order == nullptr ? d : order[d]);
      out[d * gt_count + j] = Oks(sets.detections + width * row, truth,
                                  sets.variances, sets.k, scratch,
                                  sets.exponential);
    }
  }
}

Problem CheckRows(const KeypointSets& sets, size_t d0, size_t d1, size_t g0,
                  size_t g1) {
  const size_t width = 3 * sets.k;
  if (!AllFinite(sets.detections + width * d0, width * (d1 - d0))) {
    return Problem::kDetections;
  }
  if (!AllFinite(sets.ground_truths + width * g0, width * (g1 - g0))) {
    return Problem::kGroundTruths;
  }
  if (!AllFinite(sets.boxes + 4 * g0, 4 * (g1 - g0))) return Problem::kBoxes;
  if (!AllFinite(sets.areas + g0, g1 - g0)) return Problem::kAreas;
  if (std::any_of(sets.areas + g0, sets.areas + g1,
                  [](double a) { return a < 0.0; })) {
    return Problem::kNegativeArea;
  }
  return Problem::kNone;
}

}  // namespace coco_eval::oks
