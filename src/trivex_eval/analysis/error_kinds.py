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

from .. import _native, _workers
from .._selection import Layout, stable_order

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


def _similarity(source: Source, layout: Layout):
    """What error_kinds reads of the IoU: for boxes, the boxes themselves
    (the workers compute each image's block: the blocks of all categories
    of an image are several times the evaluation's own); otherwise the
    strategy's blocks of `layout`."""
    sides = source.strategy.sides
    if source.iou_type == "bbox":
        return ("boxes", sides.dt.ann_bbox, layout.dt_rows, sides.gt.ann_bbox, layout.gt_rows)
    return ("blocks", source.strategy.block_values(layout)[0])


def match(source: Source, fg: float, bg: float) -> Matching:
    """The matching and error kinds of an evaluation, one block per image:
    the detections each cell keeps under the limit, ranked per image."""
    sides, width, workers = source.strategy.sides, source.num_categories, _workers.worker_count()
    dt_score = sides.dt.ann_score[source.dt_rows]
    dt_order, dt_offsets, gt_order, gt_offsets, images = _native.error_layout(
        source.dt_cell,
        source.dt_rows,
        dt_score,
        source.gt_cell,
        source.num_images,
        width,
        -1 if source.limit is None else source.limit,
        workers,
    )
    blocked = int(dt_offsets[-1])
    all_rows, cell = source.dt_rows[dt_order], source.dt_cell[dt_order]
    dt_image = cell // width
    dt_category = cell - dt_image * width
    gt_category = source.gt_cell % width
    gt_ignore = source.strategy.gt_ignore(source.gt_rows)
    layout = Layout(images, all_rows[:blocked], source.gt_rows[gt_order], dt_offsets, gt_offsets)
    kinds, targets, found = _native.error_kinds(
        _similarity(source, layout),
        dt_offsets,
        gt_offsets,
        dt_category[:blocked],
        gt_category[gt_order],
        sides.gt_crowd[layout.gt_rows],
        gt_ignore[gt_order],
        fg,
        bg,
        workers,
    )
    # Detections of images without ground truths are background errors.
    rest = len(dt_order) - blocked
    all_kinds = np.concatenate((kinds, np.full(rest, BKG, dtype=np.int8)))
    if source.dt_unmatched_ignored is not None:
        unmatched = (all_kinds != TRUE) & (all_kinds != IGNORED)
        all_kinds[unmatched & source.dt_unmatched_ignored[all_rows]] = IGNORED
    # A target of -1 picks the appended -1.
    target = np.append(gt_order, -1)[np.concatenate((targets, np.full(rest, -1)))]
    gt_found = np.zeros(len(source.gt_rows), dtype=bool)
    gt_found[gt_order] = found
    return Matching(
        source.num_images,
        width,
        all_rows,
        dt_image,
        dt_category,
        dt_score[dt_order].astype(np.float64, copy=False),
        all_kinds,
        target,
        source.gt_rows,
        source.gt_cell // width,
        gt_category,
        gt_ignore,
        gt_found,
    )
