// Reading masks out of Python objects: RLE dicts and polygon lists become
// plain data (with the interpreter lock), which is then turned into masks
// on worker threads (without it).
#ifndef TRIVEX_EVAL_NATIVE_MASK_READING_H_
#define TRIVEX_EVAL_NATIVE_MASK_READING_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mask_error.h"
#include "mask_set.h"
#include "rle/rle.h"

namespace coco_eval::native {

// One mask being built from a Python object: what the reading collected for
// the work without the interpreter lock, and the results of that work. Kept
// small: a file's compressed strings are read in place, and only polygons,
// lists of run lengths and refusals need the extra part.
struct Pending {
  enum Kind : uint8_t { kPolygons, kCounts, kCompressed } kind = kCounts;
  // Whether `text` is the compressed form to keep, else extra->out_text is.
  bool keep_text = false;
  int64_t h = 0, w = 0;
  // A compressed string: its bytes, which belong to `text_owner` (str and
  // bytes are immutable, and the reference keeps them alive).
  const char* text = nullptr;
  size_t text_length = 0;
  pybind11::object text_owner;
  struct Extra {
    std::vector<double> coordinates;
    std::vector<size_t> polygon_end;  // in coordinates, one per polygon
    rle::Counts counts;
    std::string out_text;
    Problem problem;
  };
  std::unique_ptr<Extra> extra;
  uint64_t out_area = 0;
  double out_box[4] = {0, 0, 0, 0};

  Extra& More() {
    if (!extra) extra = std::make_unique<Extra>();
    return *extra;
  }
  bool refused() const { return extra && !extra->problem.ok(); }
  // The compressed text of the built mask.
  const char* out_text() const {
    return keep_text ? text : extra->out_text.data();
  }
  size_t out_length() const {
    return keep_text ? text_length : extra->out_text.size();
  }
};

// repr(value), cut to about 60 characters.
std::string Repr(pybind11::handle value);

// Reads one polygon's coordinates onto `out`; named "polygon <index>" when
// `numbered`, else "the polygon".
Problem ReadPolygon(pybind11::handle polygon, size_t index,
                    std::vector<double>* out, bool numbered);

// Reads a list of polygons (one object's) into `pending`, for an h x w image.
Problem ReadPolygons(pybind11::handle polygons, int64_t h, int64_t w,
                     Pending* pending);

// Reads an RLE object {"size": [h, w], "counts": list, str or bytes}.
Problem ReadRle(pybind11::handle object, Pending* pending);

// Reads segmentation `item` of an image of h x w (-1 where the image gives
// none): a list of polygons drawn at that size, or an RLE object read at its
// own.
Problem ReadSegmentation(pybind11::handle item, int64_t h, int64_t w,
                         Pending* pending);

// Builds all pending masks into `set` on `workers` threads. Throws the
// MaskInputError of the first bad one, named `noun` and its position.
void BuildAll(std::vector<Pending>* pending, int64_t workers, const char* noun,
              MaskSet* set);

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_MASK_READING_H_
