"""The matches of an evaluation, detection by detection, at chosen IoU
thresholds, area "all" and the largest detection limit: read from the native
matching that builds the tables, never from a second matching."""

from __future__ import annotations

import copy
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _columnar


def analysed_evaluation(evaluation: Any, piece: str) -> tuple[Any, Any, Any, Any]:
    """(params, plan, strategy, cells) of an evaluated COCOeval whose
    categories are kept apart: what every analysis of categories needs."""
    if not hasattr(evaluation, "analysis_inputs"):
        raise TypeError(f"{piece}: needs a trivex_eval COCOeval; got {type(evaluation).__name__}")
    params, plan, strategy, cells = evaluation.analysis_inputs()
    if not params.useCats:
        raise ValueError(f"{piece}: needs params.useCats = 1; got {params.useCats}")
    return params, plan, strategy, cells


def check_iou(iou: float, piece: str) -> float:
    value = float(iou)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"{piece}: iou must lie in [0, 1]; got {iou!r}")
    return value


@dataclass(frozen=True)
class Matches:
    """Every detection an evaluation ranks, at area "all" and the largest
    detection limit, per category in the order the accumulation sorts them
    (descending score, ties in image order, then rank).

    category: category position (N,); score (N,); image: image position
    (N,); row: the detection's annotation row in the results (N,);
    matched: the ground-truth row it matched at each IoU threshold, -1 for
    none (T, N); ignored (T, N): neither true nor false positive (matched
    to a crowd or ignored ground truth); gt_count: the ground truths to
    find per category (K,); iou_thresholds (T,)."""

    iou_thresholds: NDArray[np.float64]
    category: NDArray[np.int64]
    image: NDArray[np.int64]
    row: NDArray[np.int64]
    score: NDArray[np.float64]
    matched: NDArray[np.int64]
    ignored: NDArray[np.bool_]
    gt_count: NDArray[np.int64]

    def at_iou(self, iou: float) -> Matches | None:
        """The matches at one of the thresholds, None where it is not one."""
        hits = np.flatnonzero(self.iou_thresholds == float(iou))
        if not len(hits):
            return None
        t = int(hits[0])
        return replace(
            self,
            iou_thresholds=self.iou_thresholds[t : t + 1],
            matched=self.matched[t : t + 1],
            ignored=self.ignored[t : t + 1],
        )

    def true_positive(self, t: int = 0) -> NDArray[np.bool_]:
        return (self.matched[t] >= 0) & ~self.ignored[t]

    def false_positive(self, t: int = 0) -> NDArray[np.bool_]:
        return (self.matched[t] < 0) & ~self.ignored[t]


def all_area(params, piece: str) -> int:
    """The position of the area range "all" among params' ranges."""
    if "all" not in params.areaRngLbl:
        raise ValueError(
            f'{piece}: needs the area range "all" in params.areaRngLbl; got {params.areaRngLbl}'
        )
    return params.areaRngLbl.index("all")


def evaluate_and_match(plan, cells, columns, params):
    """(tables, Matches) of one native pass: the tables under params (their
    first area range the one the matches are taken at)."""
    gt_columns, dt_columns, similarity = columns
    found = _columnar.match(
        plan.num_images, plan.num_cells, gt_columns, dt_columns, params, similarity
    )
    offsets = found["offsets"]
    num_images, num_cells = plan.num_images, plan.num_cells
    cell = np.repeat(np.arange(num_cells * num_images), np.diff(offsets))
    category, image = cell // max(num_images, 1), cell % max(num_images, 1)
    # The native call numbers the rows of the columns it was given.
    position = found["rows"]
    score = cells.dt_score[position]
    matched = found["matched"]
    matched = np.where(matched >= 0, cells.gt_rows[np.maximum(matched, 0)], -1)
    # The accumulation's order: per category, a stable sort by descending
    # score of the images' ranked lists laid end to end.
    order = np.lexsort((-score, category))
    precision, recall, scores = found["tables"]
    tables = {"precision": precision, "recall": recall, "scores": scores}
    return tables, Matches(
        iou_thresholds=np.asarray(params.iouThrs, dtype=np.float64),
        category=category[order],
        image=image[order],
        row=cells.dt_rows[position][order],
        score=score[order],
        matched=matched[:, order],
        ignored=found["ignored"][:, order],
        gt_count=found["gt_counts"].sum(axis=1),
    )


def ranked_matches(found, iou_thresholds) -> Matches:
    """The Matches of a native pass that lists them by category in the
    accumulation's order already, in file rows: `rows`, `scores`, `images`,
    `matched` and `ignored` per threshold, category `offsets` and
    `gt_counts`."""
    return Matches(
        iou_thresholds=np.asarray(iou_thresholds, dtype=np.float64),
        category=np.repeat(np.arange(len(found["gt_counts"])), np.diff(found["offsets"])),
        image=found["images"],
        row=found["rows"],
        score=found["scores"],
        matched=found["matched"],
        ignored=found["ignored"],
        gt_count=found["gt_counts"],
    )


def matches(evaluation: Any, iou_thresholds=(0.5,), piece: str = "matches") -> Matches:
    """The matches of an evaluated COCOeval (see Matches)."""
    params, plan, strategy, cells = analysed_evaluation(evaluation, piece)
    thresholds = [check_iou(t, piece) for t in np.atleast_1d(iou_thresholds)]
    p = copy.copy(params)
    p.iouThrs = np.asarray(thresholds, dtype=np.float64)
    p.maxDets = [params.maxDets[-1]]
    p.areaRng = [params.areaRng[all_area(params, piece)]]
    return evaluate_and_match(plan, cells, strategy.columns(cells), p)[1]
