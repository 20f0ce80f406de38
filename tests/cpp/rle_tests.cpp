// Tests of the RLE codec: pixels -> counts -> compressed text -> counts ->
// pixels round trips, the text form's known strings and refusals, and
// unions and intersections against a pixel-wise reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rle/rle.h"

namespace coco_eval::rle {
namespace {

// A mask drawn as rows of '.' and '#', stored column-major as the official
// layout is.
struct Drawn {
  // The pixel in row y and column x is at index x * h + y.
  int64_t h = 0, w = 0;
  std::vector<uint8_t> pixels;  // column-major
};

// The width is taken from the first row, and each further row must be at least that long because
// the indexing is unchecked. Only '#' sets a pixel. The rows "#." and ".." give the pixels 1, 0,
// 0, 0, first column first.
Drawn Draw(const std::vector<std::string>& rows) {
  Drawn d;
  d.h = static_cast<int64_t>(rows.size());
  d.w = rows.empty() ? 0 : static_cast<int64_t>(rows[0].size());
  for (int64_t x = 0; x < d.w; ++x) {
    for (int64_t y = 0; y < d.h; ++y) {
      d.pixels.push_back(
          rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#' ? 1 : 0);
    }
  }
  return d;
}

// Moves each pixel from index x * h + y to y * w + x, so that EncodeRowMajor can be given the same
// mask as EncodePixels and must find the same counts.
std::vector<uint8_t> RowMajor(const Drawn& d) {
  std::vector<uint8_t> out(d.pixels.size());
  for (int64_t x = 0; x < d.w; ++x) {
    for (int64_t y = 0; y < d.h; ++y) {
      out[static_cast<size_t>(y * d.w + x)] =
          d.pixels[static_cast<size_t>(x * d.h + y)];
    }
  }
  return out;
}

// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// that returns one. A refusal therefore fails the test, but the counts are still handed back.
Counts Encode(const std::vector<uint8_t>& pixels) {
  Counts counts;
  EXPECT_TRUE(EncodePixels(pixels.data(), static_cast<int64_t>(pixels.size()),
                           &counts));
  return counts;
}

std::string Compress(const Counts& counts) {
  std::string text;
  AppendCompressed(counts.data(), counts.size(), &text);
  return text;
}

// The counts are lengths of alternating runs down the columns, beginning with unset pixels, so a
// mask whose first pixel is set begins with a count of 0. The box is x, y, width, height.
struct RoundTrip {
  const char* name;
  std::vector<std::string> rows;
  Counts counts;
  double box[4];
};

class RoundTrips : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTrips, PixelsCountsTextCountsPixels) {
  const RoundTrip& c = GetParam();
  const Drawn d = Draw(c.rows);
  const Counts counts = Encode(d.pixels);
  EXPECT_EQ(counts, c.counts);
  Counts row_major;
  ASSERT_TRUE(EncodeRowMajor(RowMajor(d).data(), d.h, d.w, &row_major));
  EXPECT_EQ(row_major, c.counts);

  const std::string text = Compress(counts);
  Counts parsed;
  // ParseCompressed reports a problem as a message, and the empty string means success.
  ASSERT_EQ(ParseCompressed(text.data(), text.size(), &parsed), "");
  EXPECT_EQ(parsed, counts);

  // The buffer is filled with 7, which is no pixel value, so a pixel that DecodePixels failed to
  // write would show in the comparison.
  std::vector<uint8_t> pixels(d.pixels.size(), 7);
  DecodePixels(parsed, pixels.data());
  EXPECT_EQ(pixels, d.pixels);
  EXPECT_EQ(CheckCoverage(parsed, d.h, d.w), "");

  uint64_t area = 0;
  for (uint8_t p : d.pixels) area += p;
  EXPECT_EQ(Area(parsed), area);
  double box[4];
  BoundingBox(parsed, d.h, box);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(box[k], c.box[k]) << k;
}

// In the ring, the columns read 111, 101, 101, 111. The first column and the top of the second
// join into a run of 4, then come 1 unset, 2 set across the next break, 1 unset and 4 set, which
// gives 0, 4, 1, 2, 1, 4. A mask with no set pixel has a box of four zeros.
INSTANTIATE_TEST_SUITE_P(
    Masks, RoundTrips,
    testing::Values(
        RoundTrip{"empty", {"...", "...", "..."}, {9}, {0, 0, 0, 0}},
        RoundTrip{"full", {"##", "##"}, {0, 4}, {0, 0, 2, 2}},
        RoundTrip{"one_pixel", {"...", ".#.", "..."}, {4, 1, 4}, {1, 1, 1, 1}},
        // Down the columns: a run crossing from the bottom of one column
        // to the top of the next is one run.
        RoundTrip{
            "over_a_column_break", {".#", ".#", "##"}, {2, 4}, {0, 0, 2, 3}},
        RoundTrip{"first_pixel_set", {"#.", ".."}, {0, 1, 3}, {0, 0, 1, 1}},
        RoundTrip{"ring",
                  {"####", "#..#", "####"},
                  {0, 4, 1, 2, 1, 4},
                  {0, 0, 4, 3}}),
    [](const testing::TestParamInfo<RoundTrip>& case_info) {
      // GoogleTest builds the test's name from this string, so the names must be unique and hold
      // only letters, digits and underscores.
      return std::string(case_info.param.name);
    });

TEST(RoundTrips, OfRandomMasksAndLongRuns) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    const int64_t h = 1 + static_cast<int64_t>(random() % 40);
    const int64_t w = 1 + static_cast<int64_t>(random() % 40);
    // Density is a percentage from 0 to 99: at 0 no pixel is set, and at 99 nearly all are, so
    // both long and short runs occur.
    const auto density = random() % 100;
    std::vector<uint8_t> pixels(static_cast<size_t>(h * w));
    for (auto& p : pixels) p = random() % 100 < density ? 1 : 0;
    const Counts counts = Encode(pixels);
    const std::string text = Compress(counts);
    Counts parsed;
    ASSERT_EQ(ParseCompressed(text.data(), text.size(), &parsed), "");
    ASSERT_EQ(parsed, counts);
    std::vector<uint8_t> decoded(pixels.size());
    DecodePixels(parsed, decoded.data());
    ASSERT_EQ(decoded, pixels);
  }
  // Counts up to the 32-bit limit, and differences to the count two back
  // that are large and negative.
  const Counts big = {0, 4294967295u, 1, 5, 4294967290u, 0, 7};
  // The fourth count is stored as 5 - 4294967295 = -4294967290 and the fifth as 4294967290 - 1 =
  // 4294967289, so the differences need more than 32 bits with sign. Only the text is checked, as
  // the pixels would number over eight thousand million.
  const std::string text = Compress(big);
  Counts parsed;
  ASSERT_EQ(ParseCompressed(text.data(), text.size(), &parsed), "");
  EXPECT_EQ(parsed, big);
}

TEST(Compressed, KnownStrings) {
  // Each count in 5-bit groups with a continuation flag, offset by '0';
  // from the fourth on, the difference to the count two places back.
  EXPECT_EQ(Compress({3, 2, 59}), "32k1");
  // The fourth count is stored as 57 - 1 = 56. Its low five bits are 24; with the continuation
  // flag 32 that is 56, and 48 more gives 'h'. The remaining 1 gives '1'.
  EXPECT_EQ(Compress({5, 1, 1, 57}), "511h1");
  EXPECT_EQ(Compress({1, 2, 3, 4}), "1232");
  EXPECT_EQ(Compress({5, 1, 1, 0}), "511O");  // -1: a sign bit, no more
  EXPECT_EQ(Compress({}), "");
}

struct Refusal {
  const char* text;
  const char* reason;
};

TEST(Compressed, MalformedTextIsRefused) {
  // The character 'o' is 48 + 63, so it carries five set bits and the continuation flag. After
  // "3o" the text ends while a further group is still due, whereas eight of them in a row are
  // refused for size before the end of the text is reported. "O" alone is -1, which no first count
  // can be.
  const Refusal cases[] = {
      {"3~",
       "compressed counts hold a character outside '0'..'o' at position 1"},
      {"/",
       "compressed counts hold a character outside '0'..'o' at position 0"},
      {"3o", "compressed counts end in the middle of a count"},
      {"oooooooo", "compressed counts hold a count that is too large"},
      {"O", "compressed counts decode to a count outside 0..2**32-1"},
      // The fifth count is the third's (0) plus -1.
      {"0000O", "compressed counts decode to a count outside 0..2**32-1"},
  };
  for (const Refusal& c : cases) {
    Counts counts;
    EXPECT_EQ(ParseCompressed(c.text, std::string(c.text).size(), &counts),
              c.reason)
        << c.text;
  }
}

// What SummariseCompressed must find: the answers of the stored runs.
void ExpectSummaryOfCounts(const std::string& text, int64_t h,
                           bool canonical) {
  Counts counts;
  // A failed ASSERT leaves only this helper, not the test that called it, so a loop over masks
  // goes on to the next one.
  ASSERT_EQ(ParseCompressed(text.data(), text.size(), &counts), "") << text;
  CompressedSummary summary;
  ASSERT_EQ(SummariseCompressed(text.data(), text.size(), h, &summary), "");
  // The summary is made from the text alone, while the expected values come from the parsed
  // counts, so the two ways of computing them check each other.
  EXPECT_EQ(summary.pixels, CountsSum(counts)) << text;
  EXPECT_EQ(summary.area, Area(counts)) << text;
  double box[4];
  BoundingBox(counts, h, box);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(summary.box[k], box[k]) << text;
  EXPECT_EQ(summary.canonical, canonical) << text;
}

TEST(SummariseCompressed, FindsWhatTheStoredRunsGive) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 300; ++trial) {
    const int64_t h = 1 + static_cast<int64_t>(random() % 50);
    const int64_t w = 1 + static_cast<int64_t>(random() % 50);
    // Sparse to dense, and blobs whose runs cross column breaks.
    const auto density = random() % 101;
    std::vector<uint8_t> pixels(static_cast<size_t>(h * w));
    for (auto& p : pixels) p = random() % 100 < density ? 1 : 0;
    ExpectSummaryOfCounts(Compress(Encode(pixels)), h, true);
  }
  // The run is one pixel short of a 65536 by 65536 mask, so areas and positions near the 32-bit
  // limit are tested without storing any pixels.
  ExpectSummaryOfCounts(Compress({0, 4294967295u}), 65536, true);
  ExpectSummaryOfCounts(Compress({4294967290u, 5}), 1, true);
  // An empty text is valid: it holds no counts and is canonical.
  ExpectSummaryOfCounts("", 3, true);
}

TEST(SummariseCompressed, TellsTextThatSpellsACountTheLongWay) {
  // "P0" is 0 with a group more than needed, "oO" is -1 so.
  ExpectSummaryOfCounts("P0", 1, false);
  ExpectSummaryOfCounts("32k1", 8, true);
  // The group 'P' carries only the continuation flag, so P0 is a second count of 0. The counts are
  // 3, 0, 2 and 59, the last being a difference of 59 to that 0.
  ExpectSummaryOfCounts("3P02k1", 8, false);
  ExpectSummaryOfCounts("511O", 8, true);
  ExpectSummaryOfCounts("511oO", 8, false);
  // Values at the edges of one and of two groups, as the fourth count's
  // difference, then the same with one group more than needed.
  for (int64_t x : {15, 16, -16, -17, 511, 512, -512, -513}) {
    // The second count is 1000 so that the fourth, 1000 + x, stays positive for the lowest x of
    // -513, and its stored difference is exactly x.
    const std::string prefix = Compress({1, 1000, 1});
    const std::string text =
        Compress({1, 1000, 1, static_cast<uint32_t>(1000 + x)});
    ExpectSummaryOfCounts(text, 10, true);
    std::string longer = text;
    // Sets the continuation flag on the last group, which promises one more. For x = 15 the last
    // character '?' is 48 + 15 and becomes '_', 48 + 47.
    longer.back() = static_cast<char>(((longer.back() - 48) | 0x20) + 48);
    // The added group only repeats the sign: zero bits for a positive difference and five set bits
    // for a negative one. The value is unchanged, as the comparison of a and b confirms.
    longer.push_back(static_cast<char>((x < 0 ? 0x1f : 0) + 48));
    ExpectSummaryOfCounts(longer, 10, false);
    Counts a, b;
    ASSERT_EQ(ParseCompressed(text.data(), text.size(), &a), "");
    ASSERT_EQ(ParseCompressed(longer.data(), longer.size(), &b), "");
    EXPECT_EQ(a, b) << x;
    // The full text is longer than the first three counts alone, so the last character changed
    // above belongs to the fourth count.
    EXPECT_LT(prefix.size(), text.size());
  }
}

TEST(SummariseCompressed, RefusesWhatParseCompressedRefuses) {
  // In "32k1~" the bad character follows valid counts, so an error must still be reported after
  // part of the summary has been gathered.
  for (const char* text :
       {"3~", "/", "3o", "oooooooo", "O", "0000O", "32k1~"}) {
    Counts counts;
    const std::string expected =
        ParseCompressed(text, std::string(text).size(), &counts);
    // Without this check, two empty messages would compare as equal and the case would pass with
    // nothing refused.
    ASSERT_NE(expected, "") << text;
    CompressedSummary summary;
    EXPECT_EQ(SummariseCompressed(text, std::string(text).size(), 4, &summary),
              expected);
  }
}

TEST(Coverage, ProblemOfAPixelCount) {
  EXPECT_EQ(CoverageProblem(64, 8, 8), "");
  EXPECT_EQ(CoverageProblem(63, 8, 8),
            "counts sum to 63; size [8, 8] needs 64");
}

TEST(Coverage, CountsMustSumToTheMasksPixels) {
  EXPECT_EQ(CheckCoverage({3, 2, 59}, 8, 8), "");
  EXPECT_EQ(CheckCoverage({3, 2, 58}, 8, 8),
            "counts sum to 63; size [8, 8] needs 64");
  // A mask of height 0 needs 0 pixels, which an empty list of counts covers.
  EXPECT_EQ(CheckCoverage({}, 0, 5), "");
  // The sum must be kept in 64 bits; in 32 bits it would wrap to 4294967294.
  EXPECT_EQ(CountsSum({4294967295u, 4294967295u}), uint64_t{8589934590});
}

TEST(EncodePixels, RefusesValuesOtherThanZeroAndOne) {
  // The 2 comes after a valid 0 and 1, so the refusal must happen part of the way through the
  // pixels.
  const std::vector<uint8_t> pixels = {0, 1, 2, 1};
  Counts counts;
  EXPECT_FALSE(EncodePixels(pixels.data(), 4, &counts));
  EXPECT_FALSE(EncodeRowMajor(pixels.data(), 2, 2, &counts));
}

TEST(EncodeRowMajor, BandsOfManyColumnsAreTheColumnMajorRuns) {
  // Wider than one band of 64 columns, with runs over band edges.
  std::mt19937 random(3);
  // The widths are one column short of a band, exactly one band, one column over, and two bands
  // with two columns left.
  for (int64_t w : {63, 64, 65, 130}) {
    const int64_t h = 5;
    std::vector<uint8_t> row_major(static_cast<size_t>(h * w));
    for (auto& p : row_major) p = random() % 3 == 0 ? 1 : 0;
    std::vector<uint8_t> column_major(row_major.size());
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        column_major[static_cast<size_t>(x * h + y)] =
            row_major[static_cast<size_t>(y * w + x)];
      }
    }
    Counts counts;
    ASSERT_TRUE(EncodeRowMajor(row_major.data(), h, w, &counts));
    EXPECT_EQ(counts, Encode(column_major)) << w;
  }
}

// The pixel-wise reference of a merge.
std::vector<uint8_t> Combine(const std::vector<uint8_t>& a,
                             const std::vector<uint8_t>& b, bool intersect) {
  // Both masks must have the same number of pixels, since b is read up to the size of a. The
  // bitwise operators suffice because pixels are 0 or 1.
  std::vector<uint8_t> out(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    out[i] = intersect ? (a[i] & b[i]) : (a[i] | b[i]);
  return out;
}

// The two drawings must have the same height and width, because their pixels are combined index by
// index.
struct Pair {
  const char* name;
  std::vector<std::string> a, b;
};

class Merges : public testing::TestWithParam<Pair> {};

TEST_P(Merges, UnionAndIntersectionArePixelWise) {
  const Drawn a = Draw(GetParam().a), b = Draw(GetParam().b);
  for (bool intersect : {false, true}) {
    const Counts merged =
        MergePair(Encode(a.pixels), Encode(b.pixels), intersect);
    // Canonical runs: the merge is the encoding of the combined pixels.
    EXPECT_EQ(merged, Encode(Combine(a.pixels, b.pixels, intersect)))
        << intersect;
  }
  // IntersectionArea has to agree with the number of set pixels in the combined mask, so it is
  // checked without relying on MergePair.
  uint64_t shared = 0;
  for (uint8_t p : Combine(a.pixels, b.pixels, true)) shared += p;
  EXPECT_EQ(IntersectionArea(Encode(a.pixels), Encode(b.pixels)), shared);
}

// For the complements, a encodes as 0, 1, 2, 1 and b as 1, 2, 1. Their union must be 0, 4 and
// their intersection 4, so neighbouring pieces with the same value have to be joined into one run.
INSTANTIATE_TEST_SUITE_P(
    Masks, Merges,
    testing::Values(
        Pair{"disjoint", {"#..", "#..", "..."}, {"...", "..#", "..#"}},
        Pair{"identical", {".#.", "###"}, {".#.", "###"}},
        Pair{"contained", {"###", "###", "###"}, {"...", ".#.", "..."}},
        Pair{"overlapping", {"##..", "##.."}, {".##.", ".##."}},
        Pair{"one_empty", {"...", "..."}, {"#.#", ".#."}},
        Pair{"both_full", {"##", "##"}, {"##", "##"}},
        Pair{"complements", {"#.", ".#"}, {".#", "#."}}),
    [](const testing::TestParamInfo<Pair>& case_info) {
      return std::string(case_info.param.name);
    });

TEST(Merges, OfRandomMasksWithEmptyRuns) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = 1 + random() % 60;
    std::vector<uint8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = random() % 2 ? 1 : 0;
      b[i] = random() % 3 ? 1 : 0;
    }
    // Runs as files may hold them: with zero-length runs inside.
    Counts ca = Encode(a);
    // There is at least one pixel and so at least one count, which makes begin() + 1 valid. Two
    // zeros are inserted because a single one would swap set and unset for all later runs: 3, 2
    // becomes 3, 0, 0, 2 and describes the same pixels.
    ca.insert(ca.begin() + 1, {0, 0});
    for (bool intersect : {false, true}) {
      // The result must equal a fresh encoding, so the merge may not carry the inserted empty runs
      // into its output.
      ASSERT_EQ(MergePair(ca, Encode(b), intersect),
                Encode(Combine(a, b, intersect)));
    }
  }
}

}  // namespace
}  // namespace coco_eval::rle
