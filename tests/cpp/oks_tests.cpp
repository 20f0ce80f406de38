// Tests of the keypoint similarity unit on sets small enough to follow by
// hand: which keypoints count, the box region of a ground truth without
// labelled keypoints, the scale of a tiny area, the block layout and the
// row checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "oks/oks.h"

namespace coco_eval::oks {
namespace {

constexpr double kSigma = 0.25;  // (2 sigma)^2 = 0.25
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The similarity of one keypoint at squared distance d2 from a ground truth
// of area `area`, as the official formula gives it.
double Falloff(double d2, double area) {
  return std::exp(-(d2 / 0.25 / (area + kEps) / 2.0));
}

// OKS of one detection with one ground truth, k keypoints of sigma kSigma.
double OksOf(const std::vector<double>& detection,
             const std::vector<double>& truth, const std::vector<double>& box,
             double area) {
  const size_t k = truth.size() / 3;
  const std::vector<double> sigmas(k, kSigma);
  const std::vector<double> variances = Variances(sigmas.data(), k);
  std::vector<double> scratch(k);
  const GroundTruth g = DescribeGroundTruth(truth.data(), box.data(), area, k);
  return Oks(detection.data(), g, variances.data(), k, scratch.data());
}

// A loop of NumPy's signature that writes 1 + its input, to see that the
// similarity hands its exponents to the loop it is given.
void PlusOne(char** args, const intptr_t* dimensions, const intptr_t* steps,
             void* data) {
  *static_cast<int*>(data) += 1;
  for (intptr_t i = 0; i < dimensions[0]; ++i) {
    const double x = *reinterpret_cast<double*>(args[0] + i * steps[0]);
    *reinterpret_cast<double*>(args[1] + i * steps[1]) = 1.0 + x;
  }
}

TEST(Oks, TheGivenExponentialReceivesEveryExponentAtOnce) {
  // Two labelled keypoints, squared distances 1 and 4 at area 50: exponents
  // -(d2 / 0.25 / (50 + eps) / 2).
  const std::vector<double> truth = {5, 5, 2, 9, 9, 1, 0, 0, 0};
  const std::vector<double> detection = {6, 5, 1, 9, 11, 1, 3, 3, 1};
  const std::vector<double> sigmas(3, kSigma);
  const std::vector<double> variances = Variances(sigmas.data(), 3);
  std::vector<double> scratch(3);
  const GroundTruth g =
      DescribeGroundTruth(truth.data(), std::vector<double>{0, 0, 10, 10}.data(),
                          50.0, 3);
  int calls = 0;
  const Exponential plus_one{&PlusOne, &calls};
  const double e1 = 1.0 / 0.25 / (50.0 + kEps) / 2.0;
  const double e4 = 4.0 / 0.25 / (50.0 + kEps) / 2.0;
  EXPECT_EQ(Oks(detection.data(), g, variances.data(), 3, scratch.data(),
                plus_one),
            ((1.0 - e1) + (1.0 - e4)) / 2.0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Oks(detection.data(), g, variances.data(), 3, scratch.data()),
            (Falloff(1.0, 50.0) + Falloff(4.0, 50.0)) / 2.0);
}

TEST(Oks, IdenticalSetsAreOne) {
  const std::vector<double> points = {3, 4, 2, 10, 12, 1, 7.5, 0.5, 2};
  EXPECT_EQ(OksOf(points, points, {0, 0, 20, 20}, 100.0), 1.0);
}

TEST(Oks, OnlyLabelledKeypointsCount) {
  // The second keypoint is not labelled (v = 0): the detection's wild guess
  // there changes nothing; the first is one pixel off.
  const std::vector<double> truth = {5, 5, 2, 9, 9, 0};
  const std::vector<double> near = {6, 5, 1, 9, 9, 1};
  const std::vector<double> wild = {6, 5, 1, 500, -300, 1};
  const double expected = Falloff(1.0, 50.0);
  EXPECT_EQ(OksOf(near, truth, {0, 0, 10, 10}, 50.0), expected);
  EXPECT_EQ(OksOf(wild, truth, {0, 0, 10, 10}, 50.0), expected);
}

TEST(Oks, VisibilityOnlyDecidesWhetherAKeypointIsLabelled) {
  // A ground truth's v of 1 or 2 both label; a detection's v is not read.
  const std::vector<double> truth_one = {5, 5, 1, 8, 1, 1};
  const std::vector<double> truth_two = {5, 5, 2, 8, 1, 2};
  const std::vector<double> detection = {6, 7, 0, 8, 3, 0};
  const double expected = (Falloff(5.0, 30.0) + Falloff(4.0, 30.0)) / 2.0;
  EXPECT_EQ(OksOf(detection, truth_one, {0, 0, 10, 10}, 30.0), expected);
  EXPECT_EQ(OksOf(detection, truth_two, {0, 0, 10, 10}, 30.0), expected);
}

TEST(Oks, AGroundTruthWithoutLabelsUsesTheRegionAroundItsBox) {
  // Box [10, 20, 4, 6]: the region is x in [6, 18], y in [14, 32]; every
  // keypoint counts by its distance to it, zero inside.
  const std::vector<double> truth = {0, 0, 0, 0, 0, 0};
  const std::vector<double> box = {10, 20, 4, 6};
  EXPECT_EQ(OksOf({6, 14, 1, 18, 32, 1}, truth, box, 24.0), 1.0);
  const double outside = (Falloff(0.0, 24.0) + Falloff(9.0 + 16.0, 24.0)) / 2;
  EXPECT_EQ(OksOf({12, 20, 1, 21, 36, 1}, truth, box, 24.0), outside);
  EXPECT_EQ(OksOf({5, 20, 1, 12, 13, 1}, truth, box, 24.0),
            (Falloff(1.0, 24.0) + Falloff(1.0, 24.0)) / 2);
}

TEST(Oks, ATinyAreaIsScaledByEpsilonNotDividedByZero) {
  const std::vector<double> truth = {4, 4, 2};
  EXPECT_EQ(OksOf({4, 4, 1}, truth, {4, 4, 0, 0}, 0.0), 1.0);
  const double off = OksOf({5, 4, 1}, truth, {4, 4, 0, 0}, 0.0);
  EXPECT_FALSE(std::isnan(off));
  EXPECT_EQ(off, 0.0);
  EXPECT_GT(OksOf({5, 4, 1}, truth, {4, 4, 0, 0}, 0.1), 0.0);
}

TEST(Oks, ManyKeypointsAreAveragedAsNumPySumsThem) {
  // 17 keypoints: blocks of eight partial sums, then the rest; a plain
  // left-to-right sum of these values differs in the last bit.
  const size_t k = 17;
  std::vector<double> truth(3 * k), detection(3 * k);
  std::vector<double> falloffs(k);
  for (size_t j = 0; j < k; ++j) {
    truth[3 * j] = 0;
    truth[3 * j + 1] = 0;
    truth[3 * j + 2] = 2;
    const double d = 0.1 * static_cast<double>(j);
    detection[3 * j] = d;
    detection[3 * j + 1] = 0;
    detection[3 * j + 2] = 1;
    falloffs[j] = Falloff(d * d, 0.5);
  }
  double r[8];
  for (size_t j = 0; j < 8; ++j) r[j] = falloffs[j] + falloffs[j + 8];
  double pairwise =
      ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  pairwise += falloffs[16];
  double plain = 0.0;
  for (const double f : falloffs) plain += f;
  ASSERT_NE(plain / static_cast<double>(k), pairwise / static_cast<double>(k));
  EXPECT_EQ(OksOf(detection, truth, {0, 0, 1, 1}, 0.5),
            pairwise / static_cast<double>(k));
}

// Two detections and two ground truths of one keypoint, in rows.
struct TwoByTwo {
  std::vector<double> variances = Variances(&kSigma, 1);
  std::vector<double> detections = {0, 0, 1, 3, 0, 1};
  std::vector<double> ground_truths = {0, 0, 2, 1, 0, 2};
  std::vector<double> boxes = {0, 0, 1, 1, 0, 0, 1, 1};
  std::vector<double> areas = {10.0, 20.0};

  KeypointSets Sets() const {
    return {1,
            variances.data(),
            detections.data(),
            ground_truths.data(),
            boxes.data(),
            areas.data()};
  }
};

TEST(FillBlock, WritesRowMajorDetectionsByGroundTruths) {
  const TwoByTwo data;
  double scratch[1];
  double block[4];
  FillBlock(data.Sets(), 0, nullptr, 2, 0, 2, scratch, block);
  EXPECT_EQ(block[0], 1.0);
  EXPECT_EQ(block[1], Falloff(1.0, 20.0));
  EXPECT_EQ(block[2], Falloff(9.0, 10.0));
  EXPECT_EQ(block[3], Falloff(4.0, 20.0));
}

TEST(FillBlock, TakesDetectionsInTheGivenOrder) {
  const TwoByTwo data;
  double scratch[1];
  double block[2];
  const uint64_t order[] = {1, 0};
  FillBlock(data.Sets(), 0, order, 2, 1, 1, scratch, block);
  EXPECT_EQ(block[0], Falloff(4.0, 20.0));
  EXPECT_EQ(block[1], Falloff(1.0, 20.0));
}

TEST(CheckRows, NamesTheFirstProblemInItsOrder) {
  TwoByTwo data;
  EXPECT_EQ(CheckRows(data.Sets(), 0, 2, 0, 2), Problem::kNone);
  data.areas[1] = -1.0;
  EXPECT_EQ(CheckRows(data.Sets(), 0, 2, 0, 2), Problem::kNegativeArea);
  EXPECT_EQ(CheckRows(data.Sets(), 0, 2, 0, 1), Problem::kNone);
  data.boxes[0] = std::nan("");
  EXPECT_EQ(CheckRows(data.Sets(), 0, 2, 0, 2), Problem::kBoxes);
  data.ground_truths[4] = INFINITY;
  EXPECT_EQ(CheckRows(data.Sets(), 0, 2, 0, 2), Problem::kGroundTruths);
  data.detections[3] = std::nan("");
  EXPECT_EQ(CheckRows(data.Sets(), 0, 2, 0, 2), Problem::kDetections);
  EXPECT_EQ(CheckRows(data.Sets(), 0, 1, 0, 2), Problem::kGroundTruths);
}

}  // namespace
}  // namespace coco_eval::oks
