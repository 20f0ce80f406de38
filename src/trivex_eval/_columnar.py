"""The front end's native evaluation of NumPy columns: every annotation
stays in arrays from loading to the tables."""

import warnings

import numpy as np

from . import _native
from ._workers import worker_count

# The arrays each similarity kind hands to the native evaluation, by name.
_SIMILARITY_ARGUMENTS = {
    "boxes": ("gt_boxes", "dt_boxes"),
    "masks": ("gt_masks", "dt_masks", "gt_mask_rows", "dt_mask_rows"),
    "keypoints": ("gt_keypoints", "dt_keypoints", "keypoint_boxes", "keypoint_areas", "sigmas"),
    "blocks": ("block_values", "block_offsets", "block_pairs"),
}


def check_recall_thresholds(values, field):
    """Warns where recall thresholds are not in ascending order: each is
    sampled on its own here, where the official accumulate leaves 0 at
    every threshold listed after the first one a curve does not reach."""
    values = np.asarray(values, dtype=np.float64)
    if len(values) > 1 and bool((np.diff(values) < 0).any()):
        warnings.warn(
            f"{field}: the recall thresholds are not in ascending order; each is read on "
            "its own here, where the official accumulate sets every threshold after the "
            "first recall a category does not reach to 0",
            UserWarning,
            stacklevel=4,
        )


def _arguments(gt, dt, params, similarity, workers):
    kind, *arrays = similarity
    names = _SIMILARITY_ARGUMENTS.get(kind)
    if names is None or len(arrays) != len(names):
        kinds = ", ".join(f'"{k}"' for k in _SIMILARITY_ARGUMENTS)
        raise ValueError(
            f"evaluate: similarity must be one of {kinds} with its arrays; got {kind!r} "
            f"with {len(arrays)} arrays"
        )
    options = {"workers": worker_count() if workers is None else int(workers)}
    options.update(zip(names, arrays))
    mark = dt.get("mark")
    if mark is None:
        mark = np.zeros(len(dt["pair"]), dtype=bool)
    columns = (
        gt["pair"],
        gt["area"],
        gt["crowd"],
        gt["ignore"],
        dt["pair"],
        dt["score"],
        dt["area"],
        mark,
        [float(t) for t in params.iouThrs],
        [float(r) for r in params.recThrs],
        [int(m) for m in params.maxDets],
        [[float(a), float(b)] for a, b in params.areaRng],
    )
    return columns, options


def evaluate(num_images, num_categories, gt, dt, params, similarity, workers=None, fused=None):
    """The precision, recall and score tables of one evaluation.

    `gt` and `dt` are dicts of equal-length columns: "pair" (pair index
    image * num_categories + category) and "area" on both sides, "crowd" and
    "ignore" for ground truths, "score" and optionally "mark" (ignored when
    unmatched) for detections. Rows of one pair keep their given order:
    ground truths as stored, detections ranked by descending score (stable)
    and cut to params.maxDets[-1], natively. Every similarity below is of a
    ranked detection with a ground truth of its pair, crowd ones taken from
    gt["crowd"]; all but "blocks" are computed natively after that ranking.

    `similarity` is one of (G ground-truth rows, D detection rows):

    - ("boxes", gt_boxes, dt_boxes): box IoU of (G, 4) and (D, 4) boxes
      [x, y, w, h].
    - ("masks", gt_masks, dt_masks, gt_rows, dt_rows): mask IoU of two
      `_native.MaskSet`s; ground-truth row r is mask gt_rows[r] of gt_masks,
      detection row r mask dt_rows[r] of dt_masks (integer arrays of G and D
      entries). Masks compared must share their size.
    - ("keypoints", gt_keypoints, dt_keypoints, gt_boxes, gt_areas, sigmas):
      OKS of (G, 3k) and (D, 3k) keypoints (x, y, v per keypoint) with the
      k positive sigmas; gt_boxes (G, 4) and gt_areas (G,) are the ground
      truths' boxes (the region of one without labelled keypoints) and the
      areas that scale the distances.
    - ("blocks", values, block_offsets, pairs): precomputed similarities,
      the blocks of the pairs that have both sides, each the row-major
      (ranked detections x ground truths) matrix.

    Returns {"precision", "recall", "scores"}, -1 where nothing applies.
    `fused` chooses the schedule (None: by the cell count)."""
    columns, options = _arguments(gt, dt, params, similarity, workers)
    precision, recall, scores = _native.evaluate_columns(
        int(num_images), int(num_categories), *columns, fused=fused, **options
    )
    return {"precision": precision, "recall": recall, "scores": scores}


def match(num_images, num_categories, gt, dt, params, similarity, workers=None):
    """The tables of `evaluate` and the matches they accumulate, under
    params' IoU thresholds, its first area range and largest detection
    limit: the dict of _native.match_columns ("tables": precision, recall,
    scores; each ranked detection's input row, matched ground-truth row or
    -1 and ignore flag per threshold, by category and image; and the ground
    truths to find per category and image)."""
    columns, options = _arguments(gt, dt, params, similarity, workers)
    return _native.match_columns(int(num_images), int(num_categories), *columns, **options)


def accumulate_records(records, num_images, num_categories, params, workers=None):
    """The tables of the core module's per-(category, area range, image)
    records, laid out (k * A + a) * num_images + i, under params' IoU
    thresholds (those the records were matched at), recall thresholds,
    detection limits and area ranges: the curve of `evaluate`, so the
    official precision to the last bit. Returns {"precision", "recall",
    "scores"}."""
    precision, recall, scores = _native.accumulate_records(
        records,
        int(num_images),
        int(num_categories),
        [float(t) for t in params.iouThrs],
        [float(r) for r in params.recThrs],
        [int(m) for m in params.maxDets],
        [[float(a), float(b)] for a, b in params.areaRng],
        worker_count() if workers is None else int(workers),
    )
    return {"precision": precision, "recall": recall, "scores": scores}


def run(function, num_images, num_categories, gt, dt, params, similarity, workers=None, **extra):
    """A native function that takes evaluate's arguments (such as
    _native.analysis_columns), called with them and its own `extra`
    keywords."""
    columns, options = _arguments(gt, dt, params, similarity, workers)
    return function(int(num_images), int(num_categories), *columns, **options, **extra)
