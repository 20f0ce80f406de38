// A results file read straight into columns: a JSON list of detection
// objects becomes image ids, category ids, boxes and scores. Only the plain,
// well-formed case is taken; anything else (a missing or repeated field, a
// value of another kind, non-ASCII bytes, a syntax error) is refused, so
// that the caller's full parser can name the problem exactly.
#ifndef TRIVEX_EVAL_RESULTS_JSON_RESULTS_JSON_H_
#define TRIVEX_EVAL_RESULTS_JSON_RESULTS_JSON_H_

#include <cstdint>
#include <vector>

namespace coco_eval::results_json {

struct DetectionColumns {
  std::vector<int64_t> image_id;
  std::vector<int64_t> category_id;
  std::vector<double> bbox;  // four per detection
  std::vector<double> score;
  // Whether some string holds a \u escape.
  bool escaped = false;
  // Whether every detection holds the four fields and nothing else, in the
  // order `field_order`, with a fraction or exponent in every number of its
  // bbox and score: the columns then give each parsed object back exactly.
  bool bare = true;
  // The fields of the first detection, in order: 4 bits each (1 image_id,
  // 2 category_id, 3 bbox, 4 score), the first in the highest bits.
  uint32_t field_order = 0;
};

// Reads the list in [begin, end) into `out`; false if it is not the plain
// form. Large texts are read in pieces of at least `piece_bytes` bytes on
// up to `workers` threads (both at least 1); the columns are the same for
// any number of workers and any piece size. With `release`, the text is a
// read-only map of a file, whose pages are dropped as they are read (the
// text then never takes the file's size in memory); never set it for text
// in other memory, which dropping would erase.
bool ReadDetections(const char* begin, const char* end, int64_t workers,
                    int64_t piece_bytes, DetectionColumns* out,
                    bool release = false);

}  // namespace coco_eval::results_json

#endif  // TRIVEX_EVAL_RESULTS_JSON_RESULTS_JSON_H_
