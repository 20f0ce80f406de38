// The per-image layout of an analysis of one evaluation's matching: the
// detections each (image, category) cell keeps under the detection limit,
// ranked per image across categories, against the image's ground truths.
// Any analysis that compares a detection with every ground truth of its
// image (the error breakdown, the confusion matrix) starts from it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "kernels.h"
#include "native.h"

namespace py = pybind11;

namespace {

using coco_eval::native::ToArray;

using Ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Scores = py::array_t<double, py::array::c_style | py::array::forcecast>;

size_t At(int64_t i) { return static_cast<size_t>(i); }

struct Detections {
  std::vector<int64_t> cell, row;
  std::vector<double> score;
};

// Positions 0..n-1 grouped by key (keys in [0, groups)), each group in
// position order; `offsets` gets groups + 1 entries.
std::vector<int64_t> GroupBy(const std::vector<int64_t>& key, int64_t groups,
                             std::vector<int64_t>* offsets) {
  offsets->assign(At(groups) + 1, 0);
  for (const int64_t k : key) ++(*offsets)[At(k) + 1];
  for (size_t g = 0; g < At(groups); ++g) (*offsets)[g + 1] += (*offsets)[g];
  std::vector<int64_t> next(offsets->begin(), offsets->end() - 1);
  std::vector<int64_t> order(key.size());
  for (size_t p = 0; p < key.size(); ++p) {
    order[At(next[At(key[p])]++)] = static_cast<int64_t>(p);
  }
  return order;
}

// One image's detections (positions): the first `limit` of each cell by
// descending score (ties by position), as the evaluation cuts them (limit
// < 0: no cut), then all by descending score, ties by row, as the
// evaluation's accumulation ranks them.
void RankImage(const Detections& dt, int64_t limit, int64_t* first,
               int64_t* last, int64_t* kept_end) {
  if (limit >= 0) {
    std::sort(first, last, [&dt](int64_t a, int64_t b) {
      if (dt.cell[At(a)] != dt.cell[At(b)]) {
        return dt.cell[At(a)] < dt.cell[At(b)];
      }
      if (dt.score[At(a)] != dt.score[At(b)]) {
        return dt.score[At(a)] > dt.score[At(b)];
      }
      return a < b;
    });
    int64_t* out = first;
    for (int64_t* p = first; p < last;) {
      int64_t* end = p;
      while (end < last && dt.cell[At(*end)] == dt.cell[At(*p)]) ++end;
      const int64_t keep = std::min<int64_t>(limit, end - p);
      out = std::copy(p, p + keep, out);
      p = end;
    }
    last = out;
  }
  std::sort(first, last, [&dt](int64_t a, int64_t b) {
    if (dt.score[At(a)] != dt.score[At(b)]) {
      return dt.score[At(a)] > dt.score[At(b)];
    }
    return dt.row[At(a)] < dt.row[At(b)];
  });
  *kept_end = last - first;
}

std::vector<int64_t> Copy(const Ids& values, const char* name, int64_t size) {
  if (values.ndim() != 1 || values.shape(0) != size) {
    throw std::invalid_argument(std::string("error_layout: ") + name +
                                " must be a 1-D array of " +
                                std::to_string(size) + " entries");
  }
  return std::vector<int64_t>(values.data(), values.data() + size);
}

void CheckCells(const std::vector<int64_t>& cell, const char* name,
                int64_t cells) {
  for (size_t p = 0; p < cell.size(); ++p) {
    if (cell[p] < 0 || cell[p] >= cells) {
      throw std::invalid_argument(std::string("error_layout: ") + name + "[" +
                                  std::to_string(p) + "] must lie in [0, " +
                                  std::to_string(cells) + "); got " +
                                  std::to_string(cell[p]));
    }
  }
}

struct Layout {
  std::vector<int64_t> dt_order, dt_offsets, gt_order, gt_offsets, images;
};

// Lays out the ranked images: those with ground truths as blocks, in image
// order, then the detections of images without any, by row.
Layout Assemble(const Detections& dt, const std::vector<int64_t>& ranked,
                const std::vector<int64_t>& dt_start,
                const std::vector<int64_t>& kept,
                const std::vector<int64_t>& gt_order,
                const std::vector<int64_t>& gt_start) {
  Layout out;
  out.dt_offsets.push_back(0);
  out.gt_offsets.push_back(0);
  std::vector<int64_t> rest;
  for (size_t i = 0; i + 1 < dt_start.size(); ++i) {
    const auto first = ranked.begin() + dt_start[i];
    const auto last = first + kept[i];
    if (gt_start[i + 1] == gt_start[i]) {
      rest.insert(rest.end(), first, last);
      continue;
    }
    if (kept[i] == 0) continue;
    out.dt_order.insert(out.dt_order.end(), first, last);
    out.gt_order.insert(out.gt_order.end(), gt_order.begin() + gt_start[i],
                        gt_order.begin() + gt_start[i + 1]);
    out.dt_offsets.push_back(static_cast<int64_t>(out.dt_order.size()));
    out.gt_offsets.push_back(static_cast<int64_t>(out.gt_order.size()));
    out.images.push_back(static_cast<int64_t>(i));
  }
  std::sort(rest.begin(), rest.end(), [&dt](int64_t a, int64_t b) {
    return dt.row[At(a)] < dt.row[At(b)];
  });
  out.dt_order.insert(out.dt_order.end(), rest.begin(), rest.end());
  return out;
}

// Returns (dt_order, dt_offsets, gt_order, gt_offsets, images): positions of
// the kept detections and of the ground truths, block b pairing image
// images[b]'s detections dt_order[dt_offsets[b]:dt_offsets[b + 1]] with its
// ground truths; the detections of images without ground truths follow the
// last block.
py::tuple ErrorLayout(const Ids& dt_cell, const Ids& dt_row,
                      const Scores& dt_score, const Ids& gt_cell,
                      int64_t num_images, int64_t width, int64_t limit,
                      int64_t workers) {
  if (num_images < 0 || width < 1) {
    throw std::invalid_argument(
        "error_layout: num_images must not be negative and width must be "
        "positive");
  }
  const int64_t cells = num_images * width;
  const int64_t D = dt_cell.size();
  Detections dt{Copy(dt_cell, "dt_cell", D), Copy(dt_row, "dt_row", D), {}};
  if (dt_score.ndim() != 1 || dt_score.shape(0) != D) {
    throw std::invalid_argument(
        "error_layout: dt_score must be a 1-D array of " + std::to_string(D) +
        " entries");
  }
  dt.score.assign(dt_score.data(), dt_score.data() + D);
  std::vector<int64_t> gt = Copy(gt_cell, "gt_cell", gt_cell.size());
  CheckCells(dt.cell, "dt_cell", cells);
  CheckCells(gt, "gt_cell", cells);
  Layout out;
  {
    // Works on the copies above only; no Python object is touched.
    py::gil_scoped_release release;
    std::vector<int64_t> dt_image(At(D)), dt_start, gt_start;
    for (size_t p = 0; p < At(D); ++p) dt_image[p] = dt.cell[p] / width;
    for (int64_t& c : gt) c /= width;
    std::vector<int64_t> ranked = GroupBy(dt_image, num_images, &dt_start);
    const std::vector<int64_t> gt_order = GroupBy(gt, num_images, &gt_start);
    std::vector<int64_t> kept(At(num_images));
    // Each task sorts its own image's slice of `ranked`.
    coco_eval::COCOeval::RunTasks(num_images, workers, [&](int64_t i) {
      RankImage(dt, limit, ranked.data() + dt_start[At(i)],
                ranked.data() + dt_start[At(i) + 1], &kept[At(i)]);
    });
    out = Assemble(dt, ranked, dt_start, kept, gt_order, gt_start);
  }
  return py::make_tuple(ToArray(out.dt_order), ToArray(out.dt_offsets),
                        ToArray(out.gt_order), ToArray(out.gt_offsets),
                        ToArray(out.images));
}

}  // namespace

namespace coco_eval::native {

void RegisterErrorLayout(py::module_& m) {
  m.def("error_layout", &ErrorLayout, py::arg("dt_cell"), py::arg("dt_row"),
        py::arg("dt_score"), py::arg("gt_cell"), py::arg("num_images"),
        py::arg("width"), py::arg("limit"), py::arg("workers"),
        "Per image, the detections each cell keeps under the limit, ranked "
        "across categories, against the image's ground truths: (dt_order, "
        "dt_offsets, gt_order, gt_offsets, images).");
}

}  // namespace coco_eval::native
