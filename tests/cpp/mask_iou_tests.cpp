// Tests of the mask IoU: one pair (disjoint, identical, contained, crowd,
// empty), and the grouped blocks' layout and worker independence.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mask_iou/mask_iou.h"
#include "rle/rle.h"

namespace coco_eval::mask_iou {
namespace {

// A mask of a 4 x 4 image drawn as rows, with what the IoU needs of it.
struct Mask {
  rle::Counts counts;
  uint64_t area = 0;
  double box[4] = {0, 0, 0, 0};

  explicit Mask(const std::vector<std::string>& rows) {
    std::vector<uint8_t> pixels;
    // Pixels go in column by column, the order the run lengths follow, so x is the outer loop.
    // kMiddle becomes the runs 5, 2, 2, 2, 5, starting with the zeros.
    for (size_t x = 0; x < 4; ++x) {
      for (size_t y = 0; y < 4; ++y) pixels.push_back(rows[y][x] == '#');
    }
    // The counts must be filled first, since the area and the box below are both computed from
    // them.
    EXPECT_TRUE(rle::EncodePixels(pixels.data(), 16, &counts));
    area = rle::Area(counts);
    rle::BoundingBox(counts, 4, box);
  }
  MaskRef ref() const { return {counts, area, box}; }
};

const Mask kLeft({"##..", "##..", "##..", "##.."});    // 8 pixels
const Mask kRight({"..##", "..##", "..##", "..##"});   // 8 pixels
const Mask kCorner({"#...", "....", "....", "...."});  // 1 pixel, in kLeft
const Mask kMiddle({"....", ".##.", ".##.", "...."});  // 4 pixels
// With itself this mask has an intersection and a union of zero pixels; the table expects 0.0 for
// that pair, not the NaN of 0 / 0.
const Mask kEmpty({"....", "....", "....", "...."});
// Boxes that meet although the masks share no pixel.
const Mask kDiagonal({"#...", ".#..", "..#.", "...#"});
const Mask kAntiDiagonal({"...#", "..#.", ".#..", "#..."});

// One row of the table. Without crowd the divisor is the union: kLeft and kMiddle share 2 pixels,
// so 2 / (8 + 4 - 2) = 0.2. With crowd, swapping dt and gt can change the result, because only the
// detection's area divides.
struct Case {
  const char* name;
  // Points at a mask of namespace scope, which outlives the tests.
  const Mask* dt;
  const Mask* gt;
  bool crowd;
  double iou;
};

class Pairs : public testing::TestWithParam<Case> {};

TEST_P(Pairs, Iou) {
  const Case& c = GetParam();
  // Compared exactly, without a tolerance, so the table writes its expectations as quotients of
  // pixel counts.
  EXPECT_EQ(Iou(c.dt->ref(), c.gt->ref(), c.crowd), c.iou);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pairs,
    testing::Values(
        Case{"disjoint", &kLeft, &kRight, false, 0.0},
        Case{"identical", &kMiddle, &kMiddle, false, 1.0},
        Case{"contained_detection", &kCorner, &kLeft, false, 1.0 / 8.0},
        Case{"containing_detection", &kLeft, &kCorner, false, 1.0 / 8.0},
        Case{"overlapping", &kLeft, &kMiddle, false, 2.0 / 10.0},
        Case{"boxes_meet_pixels_do_not", &kDiagonal, &kAntiDiagonal, false,
             0.0},
        // A crowd's union is the detection's own area.
        Case{"crowd_contains_detection", &kCorner, &kLeft, true, 1.0},
        Case{"crowd_inside_detection", &kLeft, &kCorner, true, 1.0 / 8.0},
        Case{"crowd_overlapping", &kMiddle, &kLeft, true, 2.0 / 4.0},
        Case{"crowd_disjoint", &kLeft, &kRight, true, 0.0},
        Case{"empty_detection", &kEmpty, &kLeft, false, 0.0},
        Case{"both_empty", &kEmpty, &kEmpty, false, 0.0},
        Case{"empty_detection_crowd", &kEmpty, &kEmpty, true, 0.0}),
    [](const testing::TestParamInfo<Case>& case_info) {
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters, digits and underscores.
      return std::string(case_info.param.name);
    });

// Masks stored as a mask store keeps them.
struct Store {
  std::vector<char> text;
  // Mask i is text[text_offset[i]] up to text_offset[i + 1]. The leading 0 gives the first mask
  // its start, so there is one entry more than there are masks.
  std::vector<int64_t> text_offset{0};
  std::vector<uint64_t> area;
  std::vector<double> box;

  void Add(const Mask& m) {
    std::string compressed;
    rle::AppendCompressed(m.counts.data(), m.counts.size(), &compressed);
    text.insert(text.end(), compressed.begin(), compressed.end());
    // Pushed after the insert, as it records where this mask ends and the next begins.
    text_offset.push_back(static_cast<int64_t>(text.size()));
    area.push_back(m.area);
    box.insert(box.end(), m.box, m.box + 4);
  }
  CompressedMasks View() const { return {text, text_offset, area, box}; }
};

TEST(Grouped, BlocksAreEachGroupsRowMajorMatrix) {
  const std::vector<const Mask*> masks = {&kLeft,   &kRight, &kCorner,
                                          &kMiddle, &kEmpty, &kDiagonal};
  Store store;
  for (const Mask* m : masks) store.Add(*m);
  // Row 3 starts at a nonzero offset, so this checks the slicing of the text as well as the
  // decoding.
  EXPECT_EQ(store.View().CountsOf(3), kMiddle.counts);
  // Group 0: detections {0, 2} with ground truths {3, 1, 0}; group 1 has no
  // detection; group 2: detection {5} with ground truths {2} (a crowd).
  Groups groups;
  groups.dt_rows = {0, 2, 5};
  groups.gt_rows = {3, 1, 0, 4, 2};
  // Runs parallel to gt_rows, not to the rows of the store.
  groups.crowd = {0, 0, 0, 0, 1};
  groups.dt_offsets = {0, 2, 2, 3};
  groups.gt_offsets = {0, 3, 4, 5};
  const std::vector<int64_t> blocks = BlockOffsets(groups);
  // The block sizes are 2 x 3, 0 x 1 and 1 x 1. This has to stop the test on a mismatch, because
  // out below is sized for exactly 7 values.
  ASSERT_EQ(blocks, (std::vector<int64_t>{0, 6, 6, 7}));
  // No IoU is negative, so a cell left unwritten stays visible as -1.
  std::vector<double> out(7, -1.0);
  GroupedIou(store.View(), store.View(), groups, blocks, 1, out.data());
  std::vector<double> expected;
  for (int64_t d : {0, 2}) {
    for (int64_t g : {3, 1, 0}) {
      expected.push_back(Iou(masks[static_cast<size_t>(d)]->ref(),
                             masks[static_cast<size_t>(g)]->ref(), false));
    }
  }
  // One shared pixel over the detection's 4 gives 0.25.
  expected.push_back(Iou(kDiagonal.ref(), kCorner.ref(), true));
  EXPECT_EQ(out, expected);
}

TEST(Grouped, TheSameOnAnyNumberOfWorkers) {
  // The fixed seed makes every run draw the same groups.
  std::mt19937 random(5);
  Store store;
  const std::vector<const Mask*> masks = {
      &kLeft, &kRight, &kCorner, &kMiddle, &kEmpty, &kDiagonal, &kAntiDiagonal};
  for (const Mask* m : masks) store.Add(*m);
  Groups groups;
  groups.dt_offsets = {0};
  groups.gt_offsets = {0};
  for (int p = 0; p < 40; ++p) {
    // Each count is 0 to 4, so a group may lack detections, ground truths or both.
    const auto d = random() % 5, g = random() % 5;
    for (size_t k = 0; k < d; ++k)
      groups.dt_rows.push_back(static_cast<int64_t>(random() % 7));
    for (size_t k = 0; k < g; ++k) {
      groups.gt_rows.push_back(static_cast<int64_t>(random() % 7));
      groups.crowd.push_back(random() % 4 == 0);
    }
    // Pushed even when the group added no rows, which keeps one offset pair per group.
    groups.dt_offsets.push_back(static_cast<int64_t>(groups.dt_rows.size()));
    groups.gt_offsets.push_back(static_cast<int64_t>(groups.gt_rows.size()));
  }
  const std::vector<int64_t> blocks = BlockOffsets(groups);
  // Starts at 0 while many starts at -1, so a cell that both runs skip still shows as a
  // difference.
  std::vector<double> one(static_cast<size_t>(blocks.back()));
  GroupedIou(store.View(), store.View(), groups, blocks, 1, one.data());
  for (int64_t workers : {2, 3, 8}) {
    std::vector<double> many(one.size(), -1.0);
    GroupedIou(store.View(), store.View(), groups, blocks, workers,
               many.data());
    EXPECT_EQ(many, one) << workers;
  }
}

}  // namespace
}  // namespace coco_eval::mask_iou
