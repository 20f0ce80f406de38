// Per-image similarity blocks across categories: boxes compared here with
// the shared box IoU, masks by the shared mask kernel over a view of the
// pairs with one cell per image.
#include "image_blocks.h"

#include <stdexcept>
#include <string>

#include "box_iou.h"

namespace coco_eval::native {
namespace {

using COCOeval::EvaluationPairs;
using COCOeval::FlatInstanceGrid;

// Turns a signed loop index into a vector index. The value must not be negative, as it would wrap
// to a huge position.
size_t At(int64_t i) { return static_cast<size_t>(i); }

// Where each image's block starts, and the total size.
std::vector<size_t> BlockStarts(const EvaluationPairs& pairs,
                                const ImageDetections& detections) {
  // One entry more than there are images, so that the last one holds the total size and an empty
  // image simply repeats the start before it.
  std::vector<size_t> start(At(pairs.I) + 1, 0);
  for (int64_t i = 0; i < pairs.I; ++i) {
    const auto [g0, g1] = ImageGroundTruths(pairs, i);
    const size_t listed =
        detections.offsets[At(i) + 1] - detections.offsets[At(i)];
    // The block has one value per listed detection and ground truth: 3 detections and 2 ground
    // truths move the next start on by 6.
    start[At(i) + 1] = start[At(i)] + listed * (g1 - g0);
  }
  return start;
}

// The grid with one cell per image: cell i holds the records of every pair
// of image i.
FlatInstanceGrid ImageGrid(const FlatInstanceGrid& grid, int64_t I,
                           int64_t C) {
  FlatInstanceGrid images;
  // The records keep their order and only the cell borders change, so a record's index means the
  // same in both grids.
  images.records = grid.records;
  images.offsets.resize(At(I) + 1);
  for (int64_t i = 0; i <= I; ++i) images.offsets[At(i)] = grid.offsets[At(i * C)];
  return images;
}

// Treats each image as a single category, so that MaskBlocks compares every listed detection with
// all ground truths of the image, whatever their categories.
ImageBlocks MaskImageBlocks(const EvaluationPairs& pairs,
                            const ImageDetections& detections,
                            const MaskInputs& masks, int64_t workers) {
  // Grouped records keep their place in the view, so the masks' rows by
  // grouped record serve it as they are.
  EvaluationPairs view;
  view.I = pairs.I;
  view.C = 1;
  view.ground_truths = ImageGrid(pairs.ground_truths, pairs.I, pairs.C);
  view.detections = ImageGrid(pairs.detections, pairs.I, pairs.C);
  // With one cell per image, pair i of the view is image i, so the per-image offsets serve
  // unchanged.
  view.order_offsets = detections.offsets;
  view.orders.resize(detections.records.size());
  for (int64_t i = 0; i < pairs.I; ++i) {
    const size_t first = view.detections.offsets[At(i)];
    for (size_t k = detections.offsets[At(i)]; k < detections.offsets[At(i) + 1]; ++k) {
      // An order counts from the first detection of its cell, while `detections` lists positions
      // among all grouped records. If the image starts at record 10, record 12 becomes order 2.
      view.orders[k] = detections.records[k] - first;
    }
  }
  Blocks blocks = MaskBlocks(view, masks, workers);
  ImageBlocks result;
  result.values = std::move(blocks.values);
  result.start.resize(At(pairs.I) + 1);
  for (int64_t i = 0; i <= pairs.I; ++i) {
    result.start[At(i)] = At(blocks.offsets[At(i)]);
  }
  return result;
}

}  // namespace

// Collects the inputs in grouped order, so that ComputeImageBlocks can index them directly by
// grouped record.
CrossSimilarity ReadCrossSimilarity(const SimilarityArguments& a,
                                    const std::vector<int64_t>& gt_rows,
                                    const std::vector<int64_t>& dt_rows,
                                    const char* where) {
  const bool boxes = a.gt_boxes && a.dt_boxes;
  const bool masks = a.gt_masks != nullptr && a.dt_masks != nullptr &&
                     a.gt_mask_rows && a.dt_mask_rows;
  const bool other = a.block_values || a.block_offsets || a.block_pairs ||
                     a.gt_keypoints || a.dt_keypoints;
  // The two flags are equal when both kinds are complete or when neither is; exactly one has to
  // be.
  if (boxes == masks || other) {
    throw std::invalid_argument(
        std::string(where) +
        ": give boxes (gt_boxes and dt_boxes) or masks (gt_masks, dt_masks, "
        "gt_mask_rows and dt_mask_rows), and no other similarity");
  }
  CrossSimilarity similarity;
  similarity.masks = masks;
  if (boxes) {
    // Four numbers per row, in the order of gt_rows: the box of grouped record r starts at 4 * r.
    similarity.gt_boxes = GatherRows(*a.gt_boxes, gt_rows, 4, "gt_boxes");
    similarity.dt_boxes = GatherRows(*a.dt_boxes, dt_rows, 4, "dt_boxes");
  } else {
    similarity.mask_inputs = ReadMasks(*a.gt_masks, *a.gt_mask_rows, gt_rows,
                                       *a.dt_masks, *a.dt_mask_rows, dt_rows);
  }
  return similarity;
}

ImageDetections RankedImageDetections(const EvaluationPairs& pairs) {
  ImageDetections detections;
  detections.offsets.resize(At(pairs.I) + 1);
  detections.records.resize(pairs.orders.size());
  for (int64_t i = 0; i <= pairs.I; ++i) {
    detections.offsets[At(i)] = pairs.order_offsets[pairs.Pair(i, 0)];
  }
  for (int64_t i = 0; i < pairs.I; ++i) {
    for (int64_t c = 0; c < pairs.C; ++c) {
      const size_t pair = pairs.Pair(i, c);
      for (size_t k = pairs.order_offsets[pair]; k < pairs.order_offsets[pair + 1]; ++k) {
        // Adds the pair's first record to the rank list's relative position, the reverse of the
        // subtraction in MaskImageBlocks.
        detections.records[k] = pairs.detections.offsets[pair] + pairs.orders[k];
      }
    }
  }
  return detections;
}

// Masks go to the shared kernel; boxes are compared here, one task per image.
ImageBlocks ComputeImageBlocks(const EvaluationPairs& pairs,
                               const ImageDetections& detections,
                               const CrossSimilarity& similarity,
                               int64_t workers) {
  if (similarity.masks) {
    return MaskImageBlocks(pairs, detections, similarity.mask_inputs, workers);
  }
  ImageBlocks blocks;
  blocks.start = BlockStarts(pairs, detections);
  // Sized in full before the tasks start: each one writes through a raw pointer into its own
  // range, so no lock is needed and the vector must not grow meanwhile.
  blocks.values.resize(blocks.start.back());
  const std::vector<COCOeval::InstanceAnnotation>& gt = pairs.ground_truths.records;
  COCOeval::RunTasks(pairs.I, workers, [&](int64_t i) {
    const auto [g0, g1] = ImageGroundTruths(pairs, i);
    double* out = blocks.values.data() + blocks.start[At(i)];
    for (size_t k = detections.offsets[At(i)]; k < detections.offsets[At(i) + 1]; ++k) {
      const double* box = similarity.dt_boxes.data() + 4 * detections.records[k];
      // Ground truths form the inner loop, which makes the block row-major: detection row d and
      // ground truth column g land at d * (g1 - g0) + g. Categories are not compared.
      for (size_t g = g0; g < g1; ++g) {
        *out++ = BoxIou(box, similarity.gt_boxes.data() + 4 * g, gt[g].is_crowd);
      }
    }
  });
  return blocks;
}

}  // namespace coco_eval::native
