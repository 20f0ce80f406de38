// The run-length codec. The compressed text form cuts each count into 5-bit
// groups, low first; a character carries one group plus a flag (0x20) saying
// that more follow, offset by '0'. The last group's 0x10 bit is the sign.
// From the fourth count on, what is written is the difference to the count
// two places back: the run lengths of neighbouring columns of a shape are
// close.
#include "rle/rle.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace coco_eval::rle {

namespace {

// Calls emit(c) for each character of one value's 5-bit groups, the
// fewest that spell it.
template <typename Emit>
void EncodeValue(int64_t x, Emit emit) {
  bool more = true;
  while (more) {
    int64_t c = x & 0x1f;
    x >>= 5;  // arithmetic: negative values keep their sign bits
    more = (c & 0x10) ? x != -1 : x != 0;
    if (more) c |= 0x20;
    emit(static_cast<char>(c + 48));
  }
}

// Whether `groups` groups are the fewest that spell x: g groups spell
// -2**(5g-1) .. 2**(5g-1)-1.
bool Shortest(int64_t x, int groups) {
  if (groups == 1) return true;
  const int64_t fewer = int64_t{1} << (5 * (groups - 1) - 1);
  return x < -fewer || x >= fewer;
}

// Reads the counts of a compressed string, calling visit(count, canonical)
// for each, canonical false where the count took more characters than it
// needs; returns an empty string or the reason the text is not valid.
template <typename Visit>
std::string DecodeCounts(const char* text, size_t length, Visit visit) {
  size_t p = 0;
  size_t index = 0;
  int64_t back[2] = {0, 0};  // the counts one and two places back
  while (p < length) {
    int64_t x = 0;
    int shift = 0;
    bool more = true;
    while (more) {
      if (p == length) return "compressed counts end in the middle of a count";
      const int c = static_cast<unsigned char>(text[p]) - 48;
      if (c < 0 || c > 63) {
        return "compressed counts hold a character outside '0'..'o' at "
               "position " +
               std::to_string(p);
      }
      if (shift > 30) return "compressed counts hold a count that is too large";
      x |= static_cast<int64_t>(c & 0x1f) << shift;
      more = (c & 0x20) != 0;
      shift += 5;
      ++p;
      if (!more && (c & 0x10)) x -= int64_t{1} << shift;  // sign extension
    }
    const bool canonical = Shortest(x, shift / 5);
    if (index > 2) x += back[1];
    if (x < 0 || x > std::numeric_limits<uint32_t>::max()) {
      return "compressed counts decode to a count outside 0..2**32-1";
    }
    back[1] = back[0];
    back[0] = x;
    ++index;
    visit(static_cast<uint32_t>(x), canonical);
  }
  return {};
}

}  // namespace

void AppendCompressed(const uint32_t* counts, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    int64_t x = counts[i];
    if (i > 2) x -= counts[i - 2];
    EncodeValue(x, [out](char c) { out->push_back(c); });
  }
}

std::string ParseCompressed(const char* text, size_t length, Counts* counts) {
  counts->clear();
  return DecodeCounts(text, length, [counts](uint32_t count, bool) {
    counts->push_back(count);
  });
}

std::string SummariseCompressed(const char* text, size_t length, int64_t h,
                                CompressedSummary* summary) {
  RunSummary runs(h);
  bool canonical = true;
  std::string error =
      DecodeCounts(text, length, [&](uint32_t count, bool shortest) {
        runs.Add(count);
        canonical = canonical && shortest;
      });
  summary->pixels = runs.pixels();
  summary->area = runs.area();
  runs.Box(summary->box);
  summary->canonical = canonical;
  return error;
}

uint64_t CountsSum(const Counts& counts) {
  uint64_t sum = 0;
  for (uint32_t c : counts) sum += c;
  return sum;
}

std::string CheckCoverage(const Counts& counts, int64_t h, int64_t w) {
  return CoverageProblem(CountsSum(counts), h, w);
}

std::string CoverageProblem(uint64_t sum, int64_t h, int64_t w) {
  const uint64_t pixels = static_cast<uint64_t>(h) * static_cast<uint64_t>(w);
  if (sum == pixels) return {};
  return "counts sum to " + std::to_string(sum) + "; size " + SizeText(h, w) +
         " needs " + std::to_string(pixels);
}

std::string SizeText(int64_t h, int64_t w) {
  return "[" + std::to_string(h) + ", " + std::to_string(w) + "]";
}

uint64_t Area(const Counts& counts) {
  uint64_t area = 0;
  for (size_t i = 1; i < counts.size(); i += 2) area += counts[i];
  return area;
}

RunSummary::RunSummary(int64_t h)
    : h_(h),
      x0_(std::numeric_limits<int64_t>::max()),
      y0_(std::numeric_limits<int64_t>::max()) {}

void RunSummary::Box(double* box) const {
  if (x1_ < 0) {
    box[0] = box[1] = box[2] = box[3] = 0.0;
    return;
  }
  box[0] = static_cast<double>(x0_);
  box[1] = static_cast<double>(y0_);
  box[2] = static_cast<double>(x1_ - x0_ + 1);
  box[3] = static_cast<double>(y1_ - y0_ + 1);
}

void BoundingBox(const Counts& counts, int64_t h, double* box) {
  RunSummary runs(h);
  for (uint32_t c : counts) runs.Add(c);
  runs.Box(box);
}

namespace {

// Walks the runs of a mask: length of the current run, its value, and a step
// to the next non-empty run.
struct RunCursor {
  const Counts& counts;
  size_t index = 0;
  int64_t left = 0;

  explicit RunCursor(const Counts& c) : counts(c) { Skip(); }
  void Skip() {
    while (left == 0 && index < counts.size()) left = counts[index++];
  }
  bool done() const { return left == 0; }
  bool on() const { return (index - 1) & 1; }
  void Advance(int64_t step) {
    left -= step;
    Skip();
  }
};

}  // namespace

uint64_t IntersectionArea(const Counts& a, const Counts& b) {
  RunCursor ra(a), rb(b);
  uint64_t inter = 0;
  while (!ra.done() && !rb.done()) {
    const int64_t step = std::min(ra.left, rb.left);
    if (ra.on() && rb.on()) inter += static_cast<uint64_t>(step);
    ra.Advance(step);
    rb.Advance(step);
  }
  return inter;
}

Counts MergePair(const Counts& a, const Counts& b, bool intersect) {
  Counts out;
  RunCursor ra(a), rb(b);
  bool value = false;
  int64_t run = 0;
  while (!ra.done() && !rb.done()) {
    const int64_t step = std::min(ra.left, rb.left);
    const bool v = intersect ? (ra.on() && rb.on()) : (ra.on() || rb.on());
    if (v != value) {
      out.push_back(static_cast<uint32_t>(run));
      value = v;
      run = 0;
    }
    run += step;
    ra.Advance(step);
    rb.Advance(step);
  }
  out.push_back(static_cast<uint32_t>(run));
  return out;
}

bool EncodePixels(const uint8_t* pixels, int64_t n, Counts* counts) {
  counts->clear();
  uint8_t value = 0;
  uint32_t run = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t p = pixels[i];
    if (p > 1) return false;
    if (p != value) {
      counts->push_back(run);
      value = p;
      run = 0;
    }
    ++run;
  }
  counts->push_back(run);
  return true;
}

// The mask is read row by row in bands of kBand columns, so that every read
// is contiguous: each column of the band records the rows where its value
// changes, and the band's columns then become runs in column order.
bool EncodeRowMajor(const uint8_t* pixels, int64_t h, int64_t w,
                    Counts* counts) {
  constexpr int64_t kBand = 64;
  counts->clear();
  uint8_t value = 0;  // of the run being counted, across columns
  uint32_t run = 0;
  auto extend = [&](uint8_t v, uint32_t length) {
    if (v != value) {
      counts->push_back(run);
      value = v;
      run = 0;
    }
    run += length;
  };
  uint8_t seen = 0;
  uint8_t top[kBand];
  std::vector<uint32_t> changes[kBand];
  for (int64_t x0 = 0; x0 < w && h > 0; x0 += kBand) {
    const int64_t band = std::min(kBand, w - x0);
    const size_t bytes = static_cast<size_t>(band);
    for (int64_t j = 0; j < band; ++j) {
      top[j] = pixels[x0 + j];
      seen |= top[j];
      changes[j].clear();
    }
    for (int64_t y = 1; y < h; ++y) {
      const uint8_t* row = pixels + y * w + x0;
      const uint8_t* above = row - w;
      for (int64_t j = 0; j < band; ++j) seen |= row[j];
      // Most rows of a band repeat the one above: compare them whole first.
      if (std::memcmp(row, above, bytes) == 0) continue;
      for (int64_t j = 0; j < band; ++j) {
        if (row[j] != above[j]) changes[j].push_back(static_cast<uint32_t>(y));
      }
    }
    for (int64_t j = 0; j < band; ++j) {
      uint8_t v = top[j];
      uint32_t from = 0;
      for (uint32_t y : changes[j]) {
        extend(v, y - from);
        v = v ? 0 : 1;
        from = y;
      }
      extend(v, static_cast<uint32_t>(h) - from);
    }
  }
  counts->push_back(run);
  return seen <= 1;
}

void DecodePixels(const Counts& counts, uint8_t* pixels) {
  uint8_t value = 0;
  for (uint32_t run : counts) {
    std::fill(pixels, pixels + run, value);
    pixels += run;
    value ^= 1;
  }
}

}  // namespace coco_eval::rle
