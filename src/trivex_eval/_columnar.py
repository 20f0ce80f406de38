"""The front end's native evaluation of NumPy columns: every annotation
stays in arrays from loading to the tables."""

import numpy as np

from . import _native
from ._workers import worker_count


def evaluate(num_images, num_categories, gt, dt, params, similarity, workers=None, fused=None):
    """The precision, recall and score tables of one evaluation.

    `gt` and `dt` are dicts of equal-length columns: "pair" (pair index
    image * num_categories + category) and "area" on both sides, "crowd" and
    "ignore" for ground truths, "score" and optionally "mark" (ignored when
    unmatched) for detections. Rows of one pair keep their given order:
    ground truths as stored, detections ranked by descending score (stable)
    and cut to params.maxDets[-1].

    `similarity` is ("boxes", gt_boxes, dt_boxes), boxes [x, y, w, h], or
    ("blocks", values, block_offsets, pairs), the blocks of the pairs that
    have both sides, each the row-major (ranked detections x ground truths)
    matrix. Returns {"precision", "recall", "scores"}, -1 where nothing
    applies. `fused` chooses the schedule (None: by the cell count)."""
    kind, *arrays = similarity
    options = {"workers": worker_count() if workers is None else int(workers), "fused": fused}
    if kind == "boxes":
        options.update(gt_boxes=arrays[0], dt_boxes=arrays[1])
    elif kind == "blocks":
        options.update(block_values=arrays[0], block_offsets=arrays[1], block_pairs=arrays[2])
    else:
        raise ValueError(f'similarity must be "boxes" or "blocks"; got {kind!r}')
    mark = dt.get("mark")
    if mark is None:
        mark = np.zeros(len(dt["pair"]), dtype=bool)
    precision, recall, scores = _native.evaluate_columns(
        int(num_images),
        int(num_categories),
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
        **options,
    )
    return {"precision": precision, "recall": recall, "scores": scores}
