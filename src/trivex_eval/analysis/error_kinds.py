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

from typing import Any, NamedTuple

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


class Source(NamedTuple):
    """What an analysis reads of an evaluation after evaluate()."""

    iou_type: str
    category_ids: list[Any]
    image_ids: list[Any]
    # Cells are image position * num_categories + category position.
    num_images: int
    num_categories: int
    # Detections a cell keeps by score (None: all).
    limit: int | None
    gt_rows: NDArray[np.int64]
    gt_cell: NDArray[np.int64]
    dt_rows: NDArray[np.int64]
    dt_cell: NDArray[np.int64]
    strategy: Any
    # Per detection row: unmatched, it is ignored rather than a false
    # positive (LVIS's not-exhaustive categories); None: none is.
    dt_unmatched_ignored: NDArray[np.bool_] | None
    federated: bool


def _coco_source(prepared, what):
    params, plan, strategy = prepared
    if params.iouType not in ("bbox", "segm"):
        raise ValueError(
            f'{what}: applies to boxes and masks (iouType "bbox" or "segm"); got {params.iouType!r}'
        )
    if not params.useCats:
        raise ValueError(f"{what}: needs the categories kept apart (params.useCats=1)")
    return Source(
        params.iouType,
        list(params.catIds),
        list(params.imgIds),
        plan.num_images,
        max(plan.num_categories, 1),
        params.maxDets[-1],
        plan.gt.rows,
        plan.gt.fine,
        plan.dt.rows,
        plan.dt.fine,
        strategy,
        None,
        False,
    )


def _lvis_source(prepared):
    """LVIS's federated selection: detections only where their category is
    verified present or absent in the image; categories without ground
    truths left out; unmatched detections of not-exhaustive categories
    ignored."""
    params, cells, strategy = prepared["params"], prepared["cells"], prepared["strategy"]
    measured = prepared["measured"]
    mark = np.zeros(len(strategy.sides.dt.ann_score), dtype=bool)
    mark[cells.dt_rows] = prepared["mark"]
    return Source(
        params.iou_type,
        [params.cat_ids[k] for k in measured.tolist()],
        list(params.img_ids),
        prepared["num_images"],
        max(len(measured), 1),
        None,
        cells.gt_rows,
        cells.gt_pair,
        cells.dt_rows,
        cells.dt_pair,
        strategy,
        mark,
        True,
    )


def source_of(evaluation, what: str) -> Source:
    """The Source of a COCOeval (bbox or segm, categories kept apart) or an
    LVISEval after evaluate(); errors name `what`."""
    prepared = getattr(evaluation, "prepared", None)
    if prepared is None:
        raise RuntimeError(f"{what}: call evaluate() first")
    if isinstance(prepared, dict):
        return _lvis_source(prepared)
    return _coco_source(prepared, what)


def _kept(source: Source):
    """Detection positions in source order after the per-cell cut, in
    stored order."""
    score = source.strategy.sides.dt.ann_score[source.dt_rows]
    kept: NDArray[np.int64] = np.arange(len(source.dt_rows), dtype=np.int64)
    if source.limit is not None:
        kept = np.sort(rank(source.dt_cell, score, source.limit))
    return kept[stable_order(source.dt_rows[kept])]


def _by_row(size, rows, values, fill=-1):
    out = np.full(size, fill, dtype=np.asarray(values).dtype)
    out[rows] = values
    return out


def match(source: Source, fg: float, bg: float) -> Matching:
    """The matching and error kinds of an evaluation, one block per image."""
    sides, width = source.strategy.sides, source.num_categories
    kept = _kept(source)
    dt_rows, dt_cell = source.dt_rows[kept], source.dt_cell[kept]
    gt_rows, gt_cell = source.gt_rows, source.gt_cell
    cells = Cells(
        source.num_images,
        None,
        gt_rows,
        gt_cell // width,
        dt_rows,
        dt_cell // width,
        sides.dt.ann_score[dt_rows],
    )
    layout = block_layout(cells)
    values, _ = source.strategy.block_values(layout)
    dt_count, gt_count = len(sides.dt.ann_score), len(sides.gt_crowd)
    dt_category = _by_row(dt_count, dt_rows, dt_cell % width)
    gt_category = _by_row(gt_count, gt_rows, gt_cell % width)
    ignore = _by_row(gt_count, gt_rows, source.strategy.gt_ignore(gt_rows), False)
    kinds, targets, found = _native.error_kinds(
        values,
        layout.dt_offsets,
        layout.gt_offsets,
        dt_category[layout.dt_rows],
        gt_category[layout.gt_rows],
        sides.gt_crowd[layout.gt_rows],
        ignore[layout.gt_rows],
        fg,
        bg,
    )
    # Detections of images without ground truths are background errors.
    rest = dt_rows[~np.isin(dt_cell // width, layout.pairs)]
    all_rows = np.concatenate((layout.dt_rows, rest))
    all_kinds = np.concatenate((kinds, np.full(len(rest), BKG, dtype=np.int8)))
    if source.dt_unmatched_ignored is not None:
        unmatched = (all_kinds != TRUE) & (all_kinds != IGNORED)
        all_kinds[unmatched & source.dt_unmatched_ignored[all_rows]] = IGNORED
    gt_position = _by_row(gt_count, gt_rows, np.arange(len(gt_rows)))
    layout_gt = gt_position[layout.gt_rows]
    target = np.where(targets >= 0, layout_gt[np.maximum(targets, 0)], -1)
    gt_found = np.zeros(len(gt_rows), dtype=bool)
    gt_found[layout_gt] = found
    dt_image = _by_row(dt_count, dt_rows, dt_cell // width)
    return Matching(
        source.num_images,
        width,
        all_rows,
        dt_image[all_rows],
        dt_category[all_rows],
        sides.dt.ann_score[all_rows].astype(np.float64),
        all_kinds,
        np.concatenate((target, np.full(len(rest), -1, dtype=np.int64))),
        gt_rows,
        gt_cell // width,
        gt_cell % width,
        ignore[gt_rows],
        gt_found,
    )
