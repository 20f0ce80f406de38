// Tests of the polygon rasteriser on small shapes whose masks are drawn by
// hand. The official rule, as these shapes show it: a pixel is inside when
// its centre is, and a centre on an edge counts as inside on the right and
// bottom edges only; an outline without area draws nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "polygon/polygon.h"

namespace coco_eval::polygon {
namespace {

// The mask of the runs as rows of '.' and '#'.
std::vector<std::string> Picture(const rle::Counts& counts, int64_t h,
                                 int64_t w) {
  std::vector<uint8_t> pixels(static_cast<size_t>(h * w));
  EXPECT_EQ(rle::CheckCoverage(counts, h, w), "");
  rle::DecodePixels(counts, pixels.data());
  std::vector<std::string> rows(static_cast<size_t>(h),
                                std::string(static_cast<size_t>(w), '.'));
  for (int64_t x = 0; x < w; ++x) {
    for (int64_t y = 0; y < h; ++y) {
      if (pixels[static_cast<size_t>(x * h + y)])
        rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = '#';
    }
  }
  return rows;
}

struct Shape {
  const char* name;
  std::vector<double> xy;
  int64_t h, w;
  std::vector<std::string> mask;
};

class Shapes : public testing::TestWithParam<Shape> {};

TEST_P(Shapes, DrawTheKnownMask) {
  const Shape& s = GetParam();
  const rle::Counts counts = Rasterise(s.xy.data(), s.xy.size() / 2, s.h, s.w);
  EXPECT_EQ(Picture(counts, s.h, s.w), s.mask);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Shapes,
    testing::Values(
        Shape{"square",
              {1, 1, 5, 1, 5, 5, 1, 5},
              7,
              7,
              {".......", ".####..", ".####..", ".####..", ".####..", ".......",
               "......."}},
        Shape{"triangle",
              {0, 0, 6, 0, 0, 6},
              7,
              7,
              {"#####..", "####...", "###....", "##.....", "#......", ".......",
               "......."}},
        // Vertices on pixel edges (whole numbers), the left one inside a
        // pixel.
        Shape{"diamond_with_vertices_on_pixel_edges",
              {2, 0, 6, 3, 2, 6, 0.5, 3},
              7,
              7,
              {"..#....", ".###...", ".####..", ".####..", ".###...", "..#....",
               "......."}},
        // Edges through pixel centres: the left column and the top row
        // stay out, the right column and the bottom row come in.
        Shape{"edges_through_pixel_centres",
              {1.5, 0.5, 4.5, 0.5, 4.5, 3.5, 1.5, 3.5},
              5,
              6,
              {"......", "..###.", "..###.", "..###.", "......"}},
        Shape{"degenerate_diagonal_line",
              {1, 1, 5, 5, 1, 1},
              7,
              7,
              {".......", ".......", ".......", ".......", ".......", ".......",
               "......."}},
        Shape{"degenerate_flat_line",
              {1, 1, 5, 1, 3, 1},
              4,
              7,
              {".......", ".......", ".......", "......."}},
        // Partly outside the image: only the pixels inside are drawn.
        Shape{"clipped_by_the_image",
              {-3, -3, 3, -3, 3, 2, -3, 2},
              4,
              5,
              {"###..", "###..", ".....", "....."}}),
    [](const testing::TestParamInfo<Shape>& case_info) {
      return std::string(case_info.param.name);
    });

TEST(Boxes, AreThePolygonsOfTheirCorners) {
  const double box[4] = {1, 1, 4, 4};
  const double corners[8] = {1, 1, 1, 5, 5, 5, 5, 1};
  EXPECT_EQ(RasteriseBox(box, 7, 7), Rasterise(corners, 4, 7, 7));
  EXPECT_EQ(
      Picture(RasteriseBox(box, 7, 7), 7, 7),
      (std::vector<std::string>{".......", ".####..", ".####..", ".####..",
                                ".####..", ".......", "......."}));
}

TEST(Union, OfSeveralPolygonsAndOfNone) {
  // Two squares that overlap in one pixel column, back to back.
  const std::vector<double> xy = {0, 0, 3, 0, 3, 2, 0, 2,
                                  2, 1, 5, 1, 5, 3, 2, 3};
  const rle::Counts both = RasteriseUnion(xy, {8, 16}, 4, 5);
  EXPECT_EQ(Picture(both, 4, 5),
            (std::vector<std::string>{"###..", "#####", "..###", "....."}));
  EXPECT_EQ(RasteriseUnion({}, {}, 3, 2), (rle::Counts{6}));
}

TEST(Images, WithoutPixels) {
  const double xy[6] = {0, 0, 4, 0, 4, 4};
  EXPECT_EQ(Rasterise(xy, 3, 0, 0), (rle::Counts{0}));
  EXPECT_EQ(Rasterise(xy, 3, 0, 5), (rle::Counts{0}));
}

}  // namespace
}  // namespace coco_eval::polygon
