// Tests of the federated selection: a hand-checked case rule by rule, keys
// at both ends of the int64 range (whose span overflows a signed
// difference), and the same selection for any number of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "federated/federated.h"

namespace coco_eval::federated {
namespace {

template <typename T>
View<T> ViewOf(const std::vector<T>& values) {
  return {values.data(), values.size()};
}

struct Columns {
  std::vector<int64_t> image_keys, category_keys;
  std::vector<int64_t> gt_image, gt_category, dt_image, dt_category;
  std::vector<double> gt_area, dt_area;
  std::vector<int64_t> negative_image, negative_category;
  std::vector<int64_t> not_exhaustive_image, not_exhaustive_category;

  Input MakeInput() const {
    Input input;
    input.image_keys = ViewOf(image_keys);
    input.category_keys = ViewOf(category_keys);
    input.ground_truths = {ViewOf(gt_image), ViewOf(gt_category),
                           ViewOf(gt_area)};
    input.detections = {ViewOf(dt_image), ViewOf(dt_category), ViewOf(dt_area)};
    input.negative = {ViewOf(negative_image), ViewOf(negative_category)};
    input.not_exhaustive = {ViewOf(not_exhaustive_image),
                            ViewOf(not_exhaustive_category)};
    return input;
  }
};

// Images A, B (C not evaluated) and categories x, y, z given as keys.
Columns HandCase(int64_t a, int64_t b, int64_t c, int64_t x, int64_t y,
                 int64_t z) {
  Columns k;
  k.image_keys = {b, a};
  k.category_keys = {x, y, z};
  // Ground truths: (A, y), (B, x), (B, x) of area 0, (C, x).
  k.gt_image = {a, b, b, c};
  k.gt_category = {y, x, x, x};
  k.gt_area = {5, 5, 0, 5};
  // Detections: (A, y) kept, (A, x) unknown there, (A, z) negative but z
  // has no ground truth, (B, x) of infinite area, (B, y) negative, (B, x).
  k.dt_image = {a, a, a, b, b, b};
  k.dt_category = {y, x, z, x, y, x};
  k.dt_area = {1, 1, 1, INFINITY, 1, 1};
  k.negative_image = {a, b};
  k.negative_category = {z, y};
  k.not_exhaustive_image = {b};
  k.not_exhaustive_category = {x};
  return k;
}

void ExpectHandCase(const Selection& s) {
  // Measured: x (position 0) and y (position 1); cells image * 2 + measured.
  EXPECT_EQ(s.measured, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(s.gt_rows, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(s.gt_pair, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(s.dt_rows, (std::vector<int64_t>{5, 4, 0}));
  EXPECT_EQ(s.dt_pair, (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(s.dt_mark, (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(s.gt_left_out, 1);
  EXPECT_EQ(s.dt_left_out, 1);
  EXPECT_EQ(s.largest_cell, 1);
}

TEST(Federated, AppliesEachRule) {
  const Columns k = HandCase(10, 20, 30, 1, 2, 3);
  ExpectHandCase(Select(k.MakeInput(), 1));
}

TEST(Federated, KeysAtBothEndsOfTheRange) {
  constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
  const Columns k = HandCase(kLow, kHigh, 0, kHigh, kLow, -1);
  ExpectHandCase(Select(k.MakeInput(), 2));
}

TEST(Federated, SameSelectionForAnyWorkerCount) {
  std::mt19937_64 random(7);
  Columns k;
  for (int64_t i = 0; i < 50; ++i) k.image_keys.push_back(i * 7);
  for (int64_t c = 0; c < 9; ++c) k.category_keys.push_back(100 - c);
  auto image = [&] { return static_cast<int64_t>(random() % 60) * 7; };
  auto category = [&] { return 100 - static_cast<int64_t>(random() % 11); };
  auto area = [&] { return random() % 10 == 0 ? 0.0 : 1.0; };
  for (int r = 0; r < 2000; ++r) {
    k.gt_image.push_back(image());
    k.gt_category.push_back(category());
    k.gt_area.push_back(area());
  }
  // Several pieces of rows per worker.
  for (int r = 0; r < 300000; ++r) {
    k.dt_image.push_back(image());
    k.dt_category.push_back(category());
    k.dt_area.push_back(area());
  }
  for (int r = 0; r < 200; ++r) {
    k.negative_image.push_back(image());
    k.negative_category.push_back(category());
    k.not_exhaustive_image.push_back(image());
    k.not_exhaustive_category.push_back(category());
  }
  const Selection one = Select(k.MakeInput(), 1);
  ASSERT_GT(one.dt_rows.size(), 1000U);
  for (int64_t workers : {2, 5, 16}) {
    const Selection many = Select(k.MakeInput(), workers);
    EXPECT_EQ(many.gt_rows, one.gt_rows);
    EXPECT_EQ(many.gt_pair, one.gt_pair);
    EXPECT_EQ(many.dt_rows, one.dt_rows);
    EXPECT_EQ(many.dt_pair, one.dt_pair);
    EXPECT_EQ(many.dt_mark, one.dt_mark);
    EXPECT_EQ(many.dt_left_out, one.dt_left_out);
    EXPECT_EQ(many.largest_cell, one.largest_cell);
  }
}

}  // namespace
}  // namespace coco_eval::federated
