"""The error kind of every detection of a box or mask evaluation, with
TIDE's definitions, on the evaluation's own matching.

Each image is matched as the official evaluation matches it at the
foreground IoU threshold: per category, detections by descending score (ties
in stored order), at most the largest detection limit per image and
category, each ground truth found once, crowds any number of times; a
detection matched to an ignored ground truth is ignored, not classified.
Every other unmatched detection is, in this order of tests, against the
image's ground truths that are not ignored:

- "loc": its best IoU with its own category is within [bg, fg];
- "cls": its best IoU with another category is at least fg;
- "dupe": its best IoU with an already found ground truth of its category
  is at least fg;
- "bkg": its best IoU with any ground truth is at most bg (or the image has
  none);
- "both": anything else.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from .. import _native
from .._selection import Cells, block_layout, rank, stable_order

KINDS = ("tp", "ignored", "cls", "loc", "both", "dupe", "bkg")
TRUE, IGNORED, CLS, LOC, BOTH, DUPE, BKG = range(len(KINDS))
MAIN = ("cls", "loc", "both", "dupe", "bkg", "miss")
SPECIAL = ("FP", "FN")
# TIDE's printed names of the types.
SHORT = {
    "cls": "Cls",
    "loc": "Loc",
    "both": "Both",
    "dupe": "Dupe",
    "bkg": "Bkg",
    "miss": "Miss",
    "FP": "FalsePos",
    "FN": "FalseNeg",
}


class Matching(NamedTuple):
    """Every evaluated detection and ground truth of one evaluation, with
    the outcome of the matching and the error kind of each detection."""

    num_images: int
    num_categories: int
    # Detections: row in the results, image and category position, score.
    dt_rows: NDArray[np.int64]
    dt_image: NDArray[np.int64]
    dt_category: NDArray[np.int64]
    dt_score: NDArray[np.float64]
    dt_kind: NDArray[np.int8]
    # The ground truth (position in the gt_ arrays) a detection found, or
    # whose error it is (cls, loc, dupe); -1 for none.
    dt_target: NDArray[np.int64]
    # Ground truths: row, image and category position, ignored, found.
    gt_rows: NDArray[np.int64]
    gt_image: NDArray[np.int64]
    gt_category: NDArray[np.int64]
    gt_ignore: NDArray[np.bool_]
    gt_found: NDArray[np.bool_]

    def ranking(self) -> NDArray[np.int64]:
        """Detection positions in the order the official accumulation ranks
        them: descending score, ties by image, then stored order."""
        by_row = stable_order(self.dt_rows)
        by_image = by_row[stable_order(self.dt_image[by_row])]
        return by_image[np.argsort(-self.dt_score[by_image], kind="stable")]


def check_thresholds(fg: float, bg: float) -> tuple[float, float]:
    """The thresholds as floats, or ValueError naming the bad one."""
    for name, value in (("fg", fg), ("bg", bg)):
        if not isinstance(value, (int, float, np.floating, np.integer)) or isinstance(value, bool):
            raise TypeError(f"error breakdown: {name} must be a number; got {value!r}")
        if not 0.0 <= float(value) <= 1.0:
            raise ValueError(f"error breakdown: {name} must lie in [0, 1]; got {value!r}")
    if float(bg) > float(fg):
        raise ValueError(f"error breakdown: bg ({bg}) must not exceed fg ({fg})")
    return float(fg), float(bg)


def prepared_of(evaluation, what: str):
    """(params, plan, strategy) of a COCOeval after evaluate() of boxes or
    masks with the categories kept apart; errors name `what`."""
    prepared = getattr(evaluation, "prepared", None)
    if prepared is None:
        if type(evaluation).__name__ == "LVISEval":
            raise ValueError(
                f"{what}: not available for LVIS evaluations (federated rules); use a COCOeval"
            )
        raise RuntimeError(f"{what}: call evaluate() first")
    params = prepared[0]
    if params.iouType not in ("bbox", "segm"):
        raise ValueError(
            f'{what}: applies to boxes and masks (iouType "bbox" or "segm"); got {params.iouType!r}'
        )
    if not params.useCats:
        raise ValueError(f"{what}: needs the categories kept apart (params.useCats=1)")
    return prepared


def match(params, plan, strategy, fg: float, bg: float) -> Matching:
    """The matching and error kinds of a prepared evaluation."""
    num_images, num_categories = plan.num_images, max(plan.num_categories, 1)
    # The official per image-and-category cut, then one block per image.
    kept = np.sort(
        rank(plan.dt.pair, strategy.sides.dt.ann_score[plan.dt.rows], params.maxDets[-1])
    )
    kept = kept[stable_order(plan.dt.rows[kept])]
    dt_rows = plan.dt.rows[kept]
    dt_fine = plan.dt.fine[kept]
    gt_rows, gt_fine = plan.gt.rows, plan.gt.fine
    score = strategy.sides.dt.ann_score[dt_rows]
    cells = Cells(
        num_images,
        None,
        gt_rows,
        gt_fine // num_categories,
        dt_rows,
        dt_fine // num_categories,
        score,
    )
    layout = block_layout(cells)
    values, _ = strategy.block_values(layout)

    dt_category = np.full(len(strategy.sides.dt.ann_score), -1, dtype=np.int64)
    dt_category[dt_rows] = dt_fine % num_categories
    gt_category = np.full(len(strategy.sides.gt_crowd), -1, dtype=np.int64)
    gt_category[gt_rows] = gt_fine % num_categories
    ignore = np.zeros(len(gt_category), dtype=bool)
    ignore[gt_rows] = strategy.gt_ignore(gt_rows)
    kinds, targets, found = _native.error_kinds(
        values,
        layout.dt_offsets,
        layout.gt_offsets,
        dt_category[layout.dt_rows],
        gt_category[layout.gt_rows],
        strategy.sides.gt_crowd[layout.gt_rows],
        ignore[layout.gt_rows],
        fg,
        bg,
    )
    # Detections of images without ground truths are background errors.
    in_blocks = np.isin(dt_fine // num_categories, layout.pairs)
    rest = dt_rows[~in_blocks]
    all_rows = np.concatenate((layout.dt_rows, rest))
    gt_position = np.full(len(gt_category), -1, dtype=np.int64)
    gt_position[gt_rows] = np.arange(len(gt_rows))
    layout_gt = gt_position[layout.gt_rows]
    target = np.where(targets >= 0, layout_gt[np.maximum(targets, 0)], -1)
    gt_found = np.zeros(len(gt_rows), dtype=bool)
    gt_found[layout_gt] = found
    dt_image = np.empty(len(dt_category), dtype=np.int64)
    dt_image[dt_rows] = dt_fine // num_categories
    return Matching(
        num_images,
        num_categories,
        all_rows,
        dt_image[all_rows],
        dt_category[all_rows],
        strategy.sides.dt.ann_score[all_rows].astype(np.float64),
        np.concatenate((kinds, np.full(len(rest), BKG, dtype=np.int8))),
        np.concatenate((target, np.full(len(rest), -1, dtype=np.int64))),
        gt_rows,
        gt_fine // num_categories,
        gt_fine % num_categories,
        ignore[gt_rows],
        gt_found,
    )
