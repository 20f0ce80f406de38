// Tests of the JSON results reader: the texts it refuses (so that the full
// parser names the problem), numbers read exactly, and piece starts guessed
// inside strings refused at every worker count and piece size.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "results_json/results_json.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace coco_eval::results_json {
namespace {

// The text is passed as a begin and an end pointer, so its length comes from size() and not from a
// terminator. The default piece size of 2^30 bytes is far above the size of the texts read here,
// and the default of one worker gives the plain reading that the Pieces and Pages tests take as
// their reference.
bool Read(const std::string& text, DetectionColumns* out, int64_t workers = 1,
          int64_t piece_bytes = int64_t{1} << 30) {
  return ReadDetections(text.data(), text.data() + text.size(), workers,
                        piece_bytes, out);
}

// The box holds integers on purpose. The element reads without trouble, but it is also the case
// below where a number without fraction or exponent makes bare false.
const char kOne[] =
    R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 0.5})";

TEST(Reader, ReadsThePlainForm) {
  DetectionColumns c;
  ASSERT_TRUE(
      Read(std::string(" [") + kOne + ",\n" +
               R"({"score":1e-1,"bbox":[0.5,-0,1E2,2.5e+1],)"
               R"("category_id":-7,"extra":{"a":[null,true,false,"x"]},)"
               R"("image\u005fid":3}] )",
           &c));
  EXPECT_EQ(c.image_id, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(c.category_id, (std::vector<int64_t>{2, -7}));
  // The boxes lie flat, four numbers per element, so the second element starts at index 4. 1E2
  // gives 100 and 2.5e+1 gives 25. Vector equality takes -0.0 and 0.0 as equal; the sign of zero
  // is checked by the memcmp in the next test.
  EXPECT_EQ(c.bbox, (std::vector<double>{1, 2, 3, 4, 0.5, -0.0, 100, 25}));
  EXPECT_EQ(c.score, (std::vector<double>{0.5, 0.1}));
  DetectionColumns empty;
  // An empty list is a successful reading with no rows, not a refusal.
  EXPECT_TRUE(Read(" [ ] ", &empty));
  EXPECT_TRUE(empty.score.empty());
}

TEST(Reader, NumbersAreReadExactly) {
  struct Number {
    const char* text;
    double value;
  };
  // The integer 9007199254740993 is 2^53 + 1, which lies halfway between the doubles 2^53 and 2^53
  // + 2, so the tie decides the result. The two values near 2.2e-308 and 1.8e308 are the smallest
  // normal and the largest finite double.
  const Number numbers[] = {
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"1e-320", 1e-320},  // subnormal
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"9007199254740993", 9007199254740992.0},  // rounds to even
      {"-0.0", -0.0},
      {"123456789.123456789", 123456789.123456789},
  };
  for (const Number& n : numbers) {
    DetectionColumns c;
    const std::string text =
        std::string(R"([{"image_id": 1, "category_id": 1, )") +
        R"("bbox": [0, 0, 1, 1], "score": )" + n.text + "}]";
    ASSERT_TRUE(Read(text, &c)) << n.text;
    // Comparing bytes tells -0.0 from 0.0, which == would not.
    EXPECT_EQ(std::memcmp(&c.score[0], &n.value, sizeof(double)), 0) << n.text;
  }
  DetectionColumns ids;
  // The ids must be read as integers: 9223372036854775807 has no exact double and would round up
  // to 2^63, outside int64_t. The refused texts below hold that next value, 9223372036854775808.
  ASSERT_TRUE(Read(R"([{"image_id": 9223372036854775807, )"
                   R"("category_id": -9223372036854775808, )"
                   R"("bbox": [0, 0, 1, 1], "score": 1}])",
                   &ids));
  EXPECT_EQ(ids.image_id[0], std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ids.category_id[0], std::numeric_limits<int64_t>::min());
}

// Decimals of every length and point position, short and long, read as a
// full parse reads them.
TEST(Reader, DecimalsOfEveryShapeAreReadAsAFullParseReadsThem) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 1 to 18 digits. Integers above 2^53, which has 16 digits, may have no exact
    // double, so the longer texts test rounding as well as digit reading.
    const int length = 1 + static_cast<int>(random() % 18);
    std::string digits;
    for (int k = 0; k < length; ++k)
      digits += static_cast<char>('0' + static_cast<int>(random() % 10));
    // No leading zero before other digits: the JSON grammar forbids it.
    if (digits.size() > 1 && digits[0] == '0') digits[0] = '1';
    // The point may fall anywhere from 0 to the number of digits. With digits 1234, point 2 gives
    // 12.34, point 4 gives the integer 1234, and point 0 keeps only the first digit, 1.
    const size_t point = static_cast<size_t>(random()) % (digits.size() + 1);
    std::string number = digits.substr(0, point == 0 ? 1 : point);
    if (point != 0 && point < digits.size()) number += "." + digits.substr(point);
    if (random() % 2) number = "-" + number;
    double expected = 0;
    // from_chars rounds to the nearest double and serves as the reference. The sign added above
    // can produce -0, so the comparisons below are again made on bytes.
    std::from_chars(number.data(), number.data() + number.size(), expected);
    DetectionColumns c;
    const std::string text =
        std::string(R"([{"image_id": 1, "category_id": 1, "bbox": [)") +
        number + ", 0.5, 1.5, 2.5], \"score\": " + number + "}]";
    ASSERT_TRUE(Read(text, &c)) << number;
    EXPECT_EQ(std::memcmp(&c.score[0], &expected, sizeof(double)), 0) << number;
    EXPECT_EQ(std::memcmp(&c.bbox[0], &expected, sizeof(double)), 0) << number;
  }
}

// Whether the columns give every object back: the four fields only, in one
// order, with a fraction or exponent in each number of bbox and score.
TEST(Reader, TellsWhetherTheColumnsGiveEveryObjectBack) {
  // Each number in the box and score has a fraction or an exponent; 2e0 qualifies by its exponent
  // alone.
  const std::string four =
      R"({"image_id": 1, "category_id": 2, "bbox": [1.0, 2e0, 3.5, 4.0], "score": 0.5})";
  const std::string reordered =
      R"({"score": 0.5, "image_id": 1, "bbox": [1.0, 2.0, 3.5, 4.0], "category_id": 2})";
  // The expected order has one hexadecimal digit per field, first field leftmost: image_id is 1,
  // category_id 2, bbox 3 and score 4. The reordered object runs score, image_id, bbox,
  // category_id and so gives 0x4132. When objects differ in order, the expected value is that of
  // the first one and bare is false.
  struct Case {
    std::string text;
    bool bare;
    uint32_t order;
  };
  const Case cases[] = {
      {"[" + four + ", " + four + "]", true, 0x1234},
      {"[" + reordered + "]", true, 0x4132},
      {"[" + four + ", " + reordered + "]", false, 0x1234},
      {"[" + std::string(kOne) + "]", false, 0x1234},  // integers in the box
      {"[" + four.substr(0, four.size() - 1) + R"(, "id": 3})" + "]", false,
       0x1234},
  };
  for (const Case& c : cases) {
    // Pieces of 8 bytes are much shorter than an object, so the flags must come out the same
    // however the text is cut and shared among workers.
    for (const int64_t workers : {1, 3}) {
      DetectionColumns out;
      ASSERT_TRUE(Read(c.text, &out, workers, 8)) << c.text;
      EXPECT_EQ(out.bare, c.bare) << c.text;
      EXPECT_EQ(out.field_order, c.order) << c.text;
      EXPECT_FALSE(out.escaped);
    }
  }
  DetectionColumns escaped;
  ASSERT_TRUE(Read("[" + four.substr(0, four.size() - 1) +
                       R"(, "n\u0061me": "x"})" + "]",
                   &escaped));
  EXPECT_TRUE(escaped.escaped);
}

class Refused : public testing::TestWithParam<const char*> {};

TEST_P(Refused, IsNotThePlainForm) {
  DetectionColumns c;
  EXPECT_FALSE(Read(GetParam(), &c)) << GetParam();
}

// Several of these are well-formed JSON and are still refused: a repeated image_id, an id written
// 1.0, 1e3 or as a string, a box of three or five numbers, a missing score, and a non-ASCII
// character in a string. Others break the grammar, such as 01, .5, 1. and +1, or leave something
// after the closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    testing::Values(
        "", "{}", "[", "[{}]", "[1]", "[] x", "[],",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4]}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1,}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1},])",
        R"([{"image_id": 1, "image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": 1.0, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": 1e3, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": "1", "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": 9223372036854775808, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": 01, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3], "score": 1}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4, 5], "score": 1}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1e999}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": .5}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1.}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": +1}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": NaN}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": null}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1, "x": tru}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1, "x": "\q"}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1, "x": "\u12"}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1, "x": "é"}])",
        R"([{"image_id": 1 "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}])",
        R"([{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "score": 1}] [])"));

// A list whose strings hold what looks like the start of an element.
std::string Tricky(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    // Elements are parted by a space or, before each third one, by a line break and indentation,
    // so real starts come in both forms.
    if (i > 0) text += i % 3 ? ", " : ",\n  ";
    // Both decoys hold a comma and an opening brace inside a string, and the deeper one even
    // spells an image_id key. The raw string keeps the backslashes, so the quotes around that key
    // stay escaped in the JSON. The image_id equals the element's index, so lost, doubled or
    // swapped elements show up in the comparison.
    text += R"({"image_id": )" + std::to_string(i) +
            R"(, "note": "a, {", "category_id": )" + std::to_string(i % 5) +
            R"(, "x": ["q", {"deep": ", {\"image_id\": 1}"}],)"
            R"( "bbox": [)" +
            std::to_string(i) + ".25, 1, 2, 3], \"score\": 0." +
            std::to_string(i + 1) + "}";
  }
  return text + "]";
}

// Only the four data columns are compared, not bare, field_order or escaped.
void ExpectSame(const DetectionColumns& a, const DetectionColumns& b) {
  EXPECT_EQ(a.image_id, b.image_id);
  EXPECT_EQ(a.category_id, b.category_id);
  EXPECT_EQ(a.bbox, b.bbox);
  EXPECT_EQ(a.score, b.score);
}

TEST(Pieces, GuessesInsideStringsAreRefusedAtEveryWorkerCountAndPieceSize) {
  const std::string text = Tricky(12);
  DetectionColumns sequential;
  ASSERT_TRUE(Read(text, &sequential));
  ASSERT_EQ(sequential.score.size(), 12u);
  for (int64_t workers = 1; workers <= 9; ++workers) {
    // Sizes go from one byte to one more than the whole text, so cuts fall inside strings, numbers
    // and escapes, and the last round has a piece larger than the text.
    for (int64_t piece = 1; piece <= static_cast<int64_t>(text.size()) + 1;
         ++piece) {
      DetectionColumns pieces;
      ASSERT_TRUE(Read(text, &pieces, workers, piece))
          << workers << " " << piece;
      ExpectSame(pieces, sequential);
    }
  }
}

TEST(Pieces, AFaultAnywhereIsRefusedAtEveryWorkerCountAndPieceSize) {
  std::string text = Tricky(8);
  // The sixth element's score becomes a string: only a full reading sees it.
  const size_t at = text.find("\"score\": 0.6");
  ASSERT_NE(at, std::string::npos);
  // The 12 characters replaced are exactly "score": 0.6. The result is still valid JSON with
  // balanced brackets, so the type of the value is all that gives the fault away.
  text.replace(at, 12, "\"score\": \"6\"");
  for (int64_t workers = 1; workers <= 6; ++workers) {
    for (int64_t piece = 1; piece <= static_cast<int64_t>(text.size());
         piece += 7) {
      DetectionColumns c;
      EXPECT_FALSE(Read(text, &c, workers, piece)) << workers << " " << piece;
    }
  }
}

#if defined(__linux__)
TEST(Pages, AFileMapThatDropsItsPagesReadsAsTheSameBytes) {
  // Several steps of dropped pages per piece.
  const std::string text = Tricky(80000);
  char path[] = "/tmp/results_json_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // The test needs a mapping backed by a file: a dropped page is then filled again from the file
  // at the next access, while dropped anonymous memory would come back as zeros.
  void* map = mmap(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const char* begin = static_cast<const char*>(map);
  DetectionColumns expected;
  ASSERT_TRUE(Read(text, &expected));
  // Twice each: the second reading finds the pages the first one dropped.
  for (int64_t workers : {1, 3, 4, 4}) {
    DetectionColumns c;
    // The text is over ten megabytes, so 1 MiB pieces divide it into more than ten. The last
    // argument, true, is passed only here; Read leaves it at its default.
    ASSERT_TRUE(ReadDetections(begin, begin + text.size(), workers,
                               int64_t{1} << 20, &c, true))
        << workers;
    ExpectSame(c, expected);
  }
  munmap(map, text.size());
  close(fd);
  std::remove(path);
}
#endif

}  // namespace
}  // namespace coco_eval::results_json
