// Per image, the similarity of its listed detections of every category with
// its ground truths of every category: what the analyses that compare a
// detection with the ground truths of other categories read (the COCO
// analysis, the confusion matrix). Boxes and masks, from the shared box and
// mask IoU.
#ifndef TRIVEX_EVAL_NATIVE_IMAGE_BLOCKS_H_
#define TRIVEX_EVAL_NATIVE_IMAGE_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "columnar.h"
#include "kernels.h"
#include "similarities.h"

namespace coco_eval::native {

// The boxes or the masks of both sides, by grouped record.
struct CrossSimilarity {
  bool masks = false;
  std::vector<double> gt_boxes, dt_boxes;
  MaskInputs mask_inputs;
};

// Reads the boxes or masks of `arguments` for the grouped rows, with the
// interpreter lock held; throws std::invalid_argument naming `where` for
// any other similarity.
CrossSimilarity ReadCrossSimilarity(const SimilarityArguments& arguments,
                                    const std::vector<int64_t>& gt_rows,
                                    const std::vector<int64_t>& dt_rows,
                                    const char* where);

// Per image i, the grouped detection records it lists, in order:
// records[offsets[i]] up to records[offsets[i + 1]].
struct ImageDetections {
  std::vector<size_t> offsets;
  std::vector<size_t> records;
};

// The ranked detections of every image: category after category, each
// pair's ranked list (so pair (i, c) lists its own from row
// order_offsets[pair] - order_offsets[i * C] of its image on).
ImageDetections RankedImageDetections(const COCOeval::EvaluationPairs& pairs);

// Block i starts at values[start[i]]: the row-major (listed detections x
// ground truths of image i in grouped order) similarity.
struct ImageBlocks {
  std::vector<double> values;
  std::vector<size_t> start;
  const double* Block(int64_t i) const {
    return values.data() + start[static_cast<size_t>(i)];
  }
};

// Touches no Python object: runs without the interpreter lock.
ImageBlocks ComputeImageBlocks(const COCOeval::EvaluationPairs& pairs,
                               const ImageDetections& detections,
                               const CrossSimilarity& similarity,
                               int64_t workers);

// The first and end grouped ground truth of image i.
inline std::pair<size_t, size_t> ImageGroundTruths(
    const COCOeval::EvaluationPairs& pairs, int64_t i) {
  return {pairs.ground_truths.offsets[pairs.Pair(i, 0)],
          pairs.ground_truths.offsets[pairs.Pair(i, pairs.C)]};
}

}  // namespace coco_eval::native

#endif  // TRIVEX_EVAL_NATIVE_IMAGE_BLOCKS_H_
