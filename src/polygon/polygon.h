// Polygons and boxes drawn as masks of an h x w image, pixel for pixel as
// the official COCO API draws them. The unit is compiled without fused
// multiply-adds: the walk rounds a*b+c exactly as written.
#ifndef TRIVEX_EVAL_POLYGON_POLYGON_H_
#define TRIVEX_EVAL_POLYGON_POLYGON_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rle/rle.h"

namespace coco_eval::polygon {

// Beyond this the fine grid's integers would leave the exact range of the
// arithmetic the vertices are rounded with; callers refuse larger values.
constexpr double kMaxCoordinate = 1e8;

// Runs of the polygon of `points` vertices xy[0], xy[1], ... (x, y pairs,
// each within +-kMaxCoordinate) in an h x w image.
rle::Counts Rasterise(const double* xy, size_t points, int64_t h, int64_t w);

// Runs of the union of several polygons, polygon k's coordinates ending at
// coordinates[ends[k]]; all background when there is none.
rle::Counts RasteriseUnion(const std::vector<double>& coordinates,
                           const std::vector<size_t>& ends, int64_t h,
                           int64_t w);

// Runs of the box [x, y, width, height] (finite, within +-kMaxCoordinate),
// drawn as the polygon of its corners.
rle::Counts RasteriseBox(const double* box, int64_t h, int64_t w);

}  // namespace coco_eval::polygon

#endif  // TRIVEX_EVAL_POLYGON_POLYGON_H_
