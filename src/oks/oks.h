// Object keypoint similarity (OKS) of keypoint sets given as plain arrays:
// one (detection, ground truth) pair, or the row-major block of one group.
// Keypoints are rows of k (x, y, v) triples, boxes [x, y, w, h].
#ifndef TRIVEX_EVAL_OKS_OKS_H_
#define TRIVEX_EVAL_OKS_OKS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace coco_eval::oks {

// An exponential loop with NumPy's inner-loop signature: writes exp of the
// dimensions[0] doubles at args[0] (stride steps[0]) to args[1] (steps[1]).
using ExpLoop = void (*)(char** args, const intptr_t* dimensions,
                         const intptr_t* steps, void* data);

// The exponential of the similarity: `loop` with `data` when given (the
// official's np.exp, so that every last bit agrees), else std::exp.
struct Exponential {
  ExpLoop loop = nullptr;
  void* data = nullptr;
};

// Replaces values[0..n) by their exponentials.
void Exponentiate(const Exponential& exponential, double* values, size_t n);

// A ground truth as the similarity reads it: its labelled keypoints, or for
// one without any, the region of three times its box around it.
struct GroundTruth {
  const double* keypoints;
  size_t labelled;
  double x0, x1, y0, y1;
  double scale;  // area + eps
};

GroundTruth DescribeGroundTruth(const double* keypoints, const double* box,
                                double area, size_t k);

// (2 sigma)^2 per keypoint, the denominators of the similarity.
std::vector<double> Variances(const double* sigmas, size_t k);

// The OKS of detection keypoints `d` with `g`; `scratch` has room for k
// values.
double Oks(const double* d, const GroundTruth& g, const double* variances,
           size_t k, double* scratch,
           const Exponential& exponential = Exponential{});

// The rows of one evaluation's keypoint sets: detections and ground truths
// 3 * k values each, one box and area per ground truth.
struct KeypointSets {
  size_t k;
  const double* variances;  // k values, from Variances
  const double* detections;
  const double* ground_truths;
  const double* boxes;
  const double* areas;
  Exponential exponential = {};
};

// Fills the row-major (detections x ground truths) block `out` of one group:
// detection rows first + order[d] (first + d without an order) for d in
// [0, dt_count), ground truths [gt_first, gt_first + gt_count).
void FillBlock(const KeypointSets& sets, size_t first, const uint64_t* order,
               size_t dt_count, size_t gt_first, size_t gt_count,
               double* scratch, double* out);

// What is wrong with some rows of the sets, the first found in this order.
enum class Problem : int8_t {
  kNone,
  kDetections,
  kGroundTruths,
  kBoxes,
  kAreas,
  kNegativeArea
};

// Checks detections [d0, d1) and ground truths [g0, g1) (with their boxes and
// areas): every value finite, no area negative.
Problem CheckRows(const KeypointSets& sets, size_t d0, size_t d1, size_t g0,
                  size_t g1);

}  // namespace coco_eval::oks

#endif  // TRIVEX_EVAL_OKS_OKS_H_
