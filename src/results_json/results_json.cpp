// The reader of results_json.h. Pieces start at a guessed element boundary,
// and the guesses are accepted only when each piece ends exactly where the
// next begins, which makes the pieces one sequential reading.
#include "results_json/results_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "kernels.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace coco_eval::results_json {
namespace {

// The columns of a piece read on a worker thread live in pages of their own,
// given back whole when the piece goes: from the heap, the freed pieces
// stayed in the workers' arenas, a third more memory than the columns.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  explicit PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) {
#if defined(__linux__)
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
#else
    return std::allocator<T>().allocate(n);
#endif
  }
  void deallocate(T* p, size_t n) {
#if defined(__linux__)
    munmap(p, n * sizeof(T));
#else
    std::allocator<T>().deallocate(p, n);
#endif
  }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const PageAllocator<U>&) const {
    return false;
  }
};

// DetectionColumns of a piece, in pages of its own.
struct Piece {
  template <typename T>
  using Column = std::vector<T, PageAllocator<T>>;
  Column<int64_t> image_id;
  Column<int64_t> category_id;
  Column<double> bbox;
  Column<double> score;
  bool escaped = false;
  bool bare = true;
  uint32_t field_order = 0;
};

// Drops the pages of a read-only file map behind the reader as it goes
// (they are read from the file again if touched): the text then never
// stays in memory whole. Inactive for text in any other memory.
class PageRelease {
 public:
  PageRelease(const char* from, bool active) : active_(active) {
    released_ = PageStart(from);
  }

  void Upto(const char* p) {
#if defined(__linux__)
    if (!active_ || p - released_ < kStep) return;
    const char* upto = PageStart(p);
    // Refusal is harmless: the pages then stay until the map is closed.
    madvise(const_cast<char*>(released_), static_cast<size_t>(upto - released_),
            MADV_DONTNEED);
    released_ = upto;
#else
    (void)p;
#endif
  }

 private:
  static constexpr std::ptrdiff_t kStep = std::ptrdiff_t{4} << 20;

  static const char* PageStart(const char* p) {
#if defined(__linux__)
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) &
                                         ~(page - 1));
#else
    return p;
#endif
  }

  bool active_;
  const char* released_;
};

// The value of a number already checked by the JSON grammar, in [begin,
// end), where it has no exponent and at most 15 digits: the digits then
// make an integer below 2**53 and the power of ten is exact, so one
// division rounds correctly, as a full parse does. False (and nothing set) for any other form.
bool ShortDecimal(const char* begin, const char* end, double* value) {
  static constexpr double kPowers[] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = begin;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t digits = 0;
  int count = 0, after_point = 0;
  bool point = false;
  for (; p < end; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    if (*p < '0' || *p > '9') return false;  // an exponent
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    // Leading zeros count too: a bound on the digits, never too low.
    if (++count > 15) return false;
    if (point) ++after_point;
  }
  const double magnitude = static_cast<double>(digits) / kPowers[after_point];
  *value = negative ? -magnitude : magnitude;
  return true;
}

// A recursive-descent reader over one buffer. Every Read... returns false on
// anything the fast path does not take; the caller then gives up.
class Reader {
 public:
  // With `release`, [begin, end) is a read-only file map whose pages may
  // be dropped once read.
  Reader(const char* begin, const char* end, bool release = false)
      : p_(begin), end_(end), release_(begin, release) {}

  // Reads the opening bracket; `*empty` tells whether the list is [].
  bool ReadOpening(bool* empty) {
    SkipSpace();
    if (!Take('[')) return false;
    SkipSpace();
    *empty = Take(']');
    return !*empty || AtEndAfterSpace();
  }

  const char* position() const { return p_; }

  // Reads elements from the current position, which must start one, until
  // the next element would start at or after `stop`, or the list ends.
  // `*next` receives where that next element starts (or nullptr at the
  // end of the list).
  template <typename Columns>
  bool ReadElements(const char* stop, Columns* out, const char** next) {
    while (true) {
      if (!ReadDetection(out)) return false;
      release_.Upto(p_);
      out->escaped = out->escaped || escaped_;
      SkipSpace();
      if (Take(',')) {
        SkipSpace();
        if (p_ >= stop) {
          *next = p_;
          return true;
        }
        continue;
      }
      if (Take(']')) {
        *next = nullptr;
        return AtEndAfterSpace();
      }
      return false;
    }
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool AtEndAfterSpace() {
    SkipSpace();
    return p_ == end_;
  }

  void SkipSpace() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool Take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Reads a string made of ASCII bytes, escapes included; `*key` views its
  // raw contents.
  bool ReadString(std::string_view* key) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *key = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        ++p_;
        if (p_ >= end_) return false;
        const char e = *p_;
        if (e == 'u') {
          escaped_ = true;
          if (end_ - p_ < 5) return false;
          for (int k = 1; k <= 4; ++k) {
            const char h = p_[k];
            const bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') ||
                             (h >= 'A' && h <= 'F');
            if (!hex) return false;
          }
          p_ += 4;
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
      }
      ++p_;
    }
    return false;
  }

  // Checks the JSON number grammar and returns its extent; from_chars alone
  // would also take forms JSON forbids (leading zeros, "inf").
  bool ScanNumber(const char** start, bool* integral) {
    *start = p_;
    *integral = true;
    Take('-');
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      *integral = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      *integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    return true;
  }

  // A number read as the full parser reads it, correctly rounded; values
  // that overflow to infinity are left to that parser.
  bool ReadDouble(double* value, bool* integral_seen) {
    const char* start;
    bool integral;
    if (!ScanNumber(&start, &integral)) return false;
    *integral_seen = *integral_seen || integral;
    if (ShortDecimal(start, p_, value)) return true;
    const auto [ptr, ec] = std::from_chars(start, p_, *value);
    return ec == std::errc() && ptr == p_ && std::isfinite(*value);
  }

  // An integer literal that fits 64 bits; 1.0 or 1e3 are not ids.
  bool ReadInteger(int64_t* value) {
    const char* start;
    bool integral;
    if (!ScanNumber(&start, &integral) || !integral) return false;
    const auto [ptr, ec] = std::from_chars(start, p_, *value);
    return ec == std::errc() && ptr == p_;
  }

  bool ReadLiteral(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
      return false;
    p_ += n;
    return true;
  }

  // Skips any JSON value, checking its syntax.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth || p_ >= end_) return false;
    std::string_view ignored;
    const char* start;
    bool integral;
    switch (*p_) {
      case '"':
        return ReadString(&ignored);
      case '{':
        ++p_;
        SkipSpace();
        if (Take('}')) return true;
        while (true) {
          SkipSpace();
          if (!ReadString(&ignored)) return false;
          SkipSpace();
          if (!Take(':')) return false;
          SkipSpace();
          if (!SkipValue(depth + 1)) return false;
          SkipSpace();
          if (Take(',')) continue;
          return Take('}');
        }
      case '[':
        ++p_;
        SkipSpace();
        if (Take(']')) return true;
        while (true) {
          SkipSpace();
          if (!SkipValue(depth + 1)) return false;
          SkipSpace();
          if (Take(',')) continue;
          return Take(']');
        }
      case 't':
        return ReadLiteral("true");
      case 'f':
        return ReadLiteral("false");
      case 'n':
        return ReadLiteral("null");
      default:
        return ScanNumber(&start, &integral);
    }
  }

  // Returns the key with its escapes resolved, checked already by
  // ReadString; a character beyond ASCII becomes '\0', which no field name
  // holds.
  static std::string DecodeAsciiKey(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      const char e = raw[++i];
      if (e == 'u') {
        const unsigned code = static_cast<unsigned>(
            std::stoul(std::string(raw.substr(i + 1, 4)), nullptr, 16));
        out += code < 0x80 ? static_cast<char>(code) : '\0';
        i += 4;
      } else {
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        out += kTo[kFrom.find(e)];
      }
    }
    return out;
  }

  bool ReadBox(double* box, bool* integral_seen) {
    if (!Take('[')) return false;
    for (int k = 0; k < 4; ++k) {
      SkipSpace();
      if (!ReadDouble(box + k, integral_seen)) return false;
      SkipSpace();
      if (!Take(k < 3 ? ',' : ']')) return false;
    }
    return true;
  }

  // The fields of one detection being read; `seen` has a bit per field.
  struct Detection {
    enum : unsigned {
      kImage = 1,
      kCategory = 2,
      kBox = 4,
      kScore = 8,
      kAll = 15
    };
    unsigned seen = 0;
    // The fields in the order read, 4 bits each; whether another key or an
    // integer literal in bbox or score was met.
    uint32_t order = 0;
    bool other = false, integral = false;
    int64_t image = 0, category = 0;
    double box[4] = {0, 0, 0, 0};
    double score = 0.0;
  };

  // Reads the value of the field `key`; other keys' values are skipped.
  bool ReadField(std::string_view key, Detection* d) {
    unsigned field = 0;
    uint32_t code = 0;
    bool ok;
    if (key == "image_id") {
      field = Detection::kImage;
      code = 1;
      ok = ReadInteger(&d->image);
    } else if (key == "category_id") {
      field = Detection::kCategory;
      code = 2;
      ok = ReadInteger(&d->category);
    } else if (key == "bbox") {
      field = Detection::kBox;
      code = 3;
      ok = ReadBox(d->box, &d->integral);
    } else if (key == "score") {
      field = Detection::kScore;
      code = 4;
      ok = ReadDouble(&d->score, &d->integral);
    } else {
      d->other = true;
      ok = SkipValue(1);
    }
    // A repeated field is left to the full parser, whose last value wins.
    if (!ok || (d->seen & field) != 0) return false;
    d->seen |= field;
    if (code != 0) d->order = (d->order << 4) | code;
    return true;
  }

  template <typename Columns>
  bool ReadDetection(Columns* out) {
    if (!Take('{')) return false;
    Detection d;
    SkipSpace();
    if (Take('}')) return false;
    while (true) {
      SkipSpace();
      std::string_view key;
      if (!ReadString(&key)) return false;
      // An escaped key may spell a field name ("image\u005fid").
      std::string decoded;
      if (key.find('\\') != std::string_view::npos) {
        decoded = DecodeAsciiKey(key);
        key = decoded;
      }
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!ReadField(key, &d)) return false;
      SkipSpace();
      if (Take(',')) continue;
      if (!Take('}')) return false;
      break;
    }
    if (d.seen != Detection::kAll) return false;
    if (out->score.empty()) out->field_order = d.order;
    out->bare = out->bare && !d.other && !d.integral &&
                d.order == out->field_order;
    out->image_id.push_back(d.image);
    out->category_id.push_back(d.category);
    out->bbox.insert(out->bbox.end(), d.box, d.box + 4);
    out->score.push_back(d.score);
    return true;
  }

  const char* p_;
  const char* end_;
  PageRelease release_;
  bool escaped_ = false;
};

// Returns a guessed element start at or after `from`: a '{' preceded, past
// white space, by a ','. Returns `end` when there is none.
const char* GuessElementStart(const char* from, const char* begin,
                              const char* end) {
  for (const char* p = from; p < end; ++p) {
    p = static_cast<const char*>(
        std::memchr(p, '{', static_cast<size_t>(end - p)));
    if (p == nullptr) return end;
    const char* q = p;
    while (q > begin &&
           (q[-1] == ' ' || q[-1] == '\n' || q[-1] == '\r' || q[-1] == '\t'))
      --q;
    if (q > begin && q[-1] == ',') return p;
  }
  return end;
}

// The fewest bytes a detection takes: {"image_id":0,"category_id":0,
// "bbox":[0,0,0,0],"score":0}.
constexpr std::ptrdiff_t kLeastDetectionBytes = 57;

// Room for every detection that the text in [begin, end) can hold, taken
// at once: columns grown step by step would leave the freed steps behind
// in the worker's heap, a large share of the columns' size. Room never
// written to takes no memory.
template <typename Columns>
void Reserve(const char* begin, const char* end, Columns* piece) {
  const size_t most = static_cast<size_t>((end - begin) / kLeastDetectionBytes) + 1;
  piece->image_id.reserve(most);
  piece->category_id.reserve(most);
  piece->bbox.reserve(4 * most);
  piece->score.reserve(most);
}

// Reads the whole list on one thread.
bool ReadSequentially(const char* begin, const char* end, bool release,
                      DetectionColumns* out) {
  Reader reader(begin, end, release);
  bool empty;
  if (!reader.ReadOpening(&empty)) return false;
  if (empty) return true;
  Reserve(reader.position(), end, out);
  const char* next = nullptr;
  return reader.ReadElements(end, out, &next) && next == nullptr;
}

// Guessed starts of up to `wanted` pieces, the first being `first`, in
// increasing order.
std::vector<const char*> GuessStarts(const char* first, const char* begin,
                                     const char* end, int64_t wanted) {
  const std::ptrdiff_t size = end - begin;
  std::vector<const char*> starts{first};
  for (int64_t k = 1; k < wanted; ++k) {
    const char* guess =
        GuessElementStart(begin + size * k / wanted, begin, end);
    if (guess >= end) break;
    if (guess > starts.back()) starts.push_back(guess);
  }
  return starts;
}

// Moves the pieces' columns, in order, to the end of `out`.
void Concatenate(std::vector<Piece>* pieces, DetectionColumns* out) {
  size_t total = 0;
  for (const auto& piece : *pieces) total += piece.score.size();
  out->image_id.reserve(total);
  out->category_id.reserve(total);
  out->bbox.reserve(4 * total);
  out->score.reserve(total);
  for (auto& piece : *pieces) {
    if (piece.score.empty()) continue;
    if (out->score.empty()) out->field_order = piece.field_order;
    out->escaped = out->escaped || piece.escaped;
    out->bare = out->bare && piece.bare && piece.field_order == out->field_order;
    out->image_id.insert(out->image_id.end(), piece.image_id.begin(),
                         piece.image_id.end());
    out->category_id.insert(out->category_id.end(), piece.category_id.begin(),
                            piece.category_id.end());
    out->bbox.insert(out->bbox.end(), piece.bbox.begin(), piece.bbox.end());
    out->score.insert(out->score.end(), piece.score.begin(), piece.score.end());
    piece = Piece();
  }
}

}  // namespace

// The list is read in pieces of at least `piece_bytes` bytes, one per worker
// at most.
bool ReadDetections(const char* begin, const char* end, int64_t workers,
                    int64_t piece_bytes, DetectionColumns* out, bool release) {
  const int64_t wanted = std::min<int64_t>(
      workers, std::max<int64_t>((end - begin) / piece_bytes, 1));
  Reader opening(begin, end);
  bool empty;
  if (!opening.ReadOpening(&empty)) return false;
  if (empty) return true;
  const std::vector<const char*> starts =
      GuessStarts(opening.position(), begin, end, wanted);
  if (starts.size() == 1) return ReadSequentially(begin, end, release, out);
  const size_t n = starts.size();
  std::vector<Piece> pieces(n);
  std::vector<char> ok(n, 0);
  std::vector<const char*> next(n, nullptr);
  // Each task reads the shared text and writes only its own piece.
  COCOeval::RunTasks(static_cast<int64_t>(n), workers, [&](int64_t task) {
    const size_t k = static_cast<size_t>(task);
    Reserve(starts[k], k + 1 < n ? starts[k + 1] : end, &pieces[k]);
    Reader reader(starts[k], end, release);
    ok[k] = reader.ReadElements(k + 1 < n ? starts[k + 1] : end, &pieces[k],
                                &next[k]);
  });
  bool chained = true;
  for (size_t k = 0; k < n && chained; ++k) {
    chained = ok[k] && next[k] == (k + 1 < n ? starts[k + 1] : nullptr);
  }
  // A guess inside a string or a nested value breaks the chain; one reading
  // from the start then decides.
  if (!chained) return ReadSequentially(begin, end, release, out);
  Concatenate(&pieces, out);
  return true;
}

}  // namespace coco_eval::results_json
