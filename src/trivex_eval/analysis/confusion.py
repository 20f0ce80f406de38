"""A confusion matrix over the categories and background, at one IoU and
one score threshold, of a box or mask evaluation.

Rows are the ground truths' categories, then "background" (a detection that
found nothing); columns the detections' categories, then "background" (a
ground truth that nothing found). Only detections scored at least the score
threshold take part. Two matching conventions:

- "coco" (the default): first the evaluation's own matching at the IoU
  threshold (per category, greedy by score, the detection limit per image
  and category, each ground truth found once; a detection on a crowd or an
  ignored ground truth is left out, and ignored ground truths count
  nowhere); then each detection still unmatched, by descending score, takes
  the not yet found ground truth of another category with its highest IoU,
  at least the threshold (a confusion);
- "supervision": that package's ConfusionMatrix.from_detections: per image,
  every (ground truth, detection) pair with IoU above the threshold, pairs of
  the same category first, then by descending IoU, each side matched once;
  every detection counts, crowd regions are left out.
"""

from __future__ import annotations

import csv
import json
import pathlib
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _columnar, _native
from .._selection import Cells
from . import error_kinds, sections

CONVENTIONS = ("coco", "supervision")


@dataclass
class ConfusionMatrix:
    """matrix[i, j]: ground truths of category i (or background, the last
    row) found by a detection of category j (or by none, the last column)."""

    category_ids: list[Any]
    iou_threshold: float
    score_threshold: float
    convention: str
    matrix: NDArray[np.int64]
    # The categories' names, in the order of category_ids.
    category_names: list[str]

    @property
    def labels(self) -> list[str]:
        return [*self.category_names, "background"]

    def normalized(self) -> NDArray[np.float64]:
        """Each row divided by its sum (rows without any entry stay 0)."""
        sums = self.matrix.sum(axis=1, keepdims=True)
        return np.divide(self.matrix, sums, out=np.zeros(self.matrix.shape), where=sums > 0)

    def most_confused(self, k: int = 20) -> NDArray[np.int64]:
        """Positions of the k categories with the most off-diagonal entries
        (row and column), most first, ties in category order."""
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
            raise ValueError(f"most_confused: k must be a positive integer; got {k!r}")
        off = self.matrix[:-1, :-1].copy()
        np.fill_diagonal(off, 0)
        weight = off.sum(0) + off.sum(1) + self.matrix[-1, :-1] + self.matrix[:-1, -1]
        return np.argsort(-weight, kind="stable")[:k]

    def to_dict(self) -> dict[str, Any]:
        return {
            "iou_threshold": self.iou_threshold,
            "score_threshold": self.score_threshold,
            "convention": self.convention,
            "category_ids": self.category_ids,
            "labels": self.labels,
            "matrix": self.matrix.tolist(),
        }

    def write(self, directory, top: int = 30, normalize: bool = False) -> list[pathlib.Path]:
        """confusion.json, confusion.csv and confusion.png (the `top` most
        confused categories and background)."""
        from . import confusion_plot

        folder = pathlib.Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        paths = [folder / "confusion.json", folder / "confusion.csv", folder / "confusion.png"]
        paths[0].write_text(json.dumps(self.to_dict()))
        with paths[1].open("w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(["ground truth \\ detection", *self.labels])
            for label, row in zip(self.labels, self.matrix.tolist()):
                writer.writerow([label, *row])
        confusion_plot.draw_confusion(self, paths[2], top, normalize)
        return paths

    def section(self, directory, top: int = 30) -> sections.Section:
        paths = self.write(directory, top)
        text = (
            f"Confusion matrix at IoU {self.iou_threshold:g} and score "
            f"{self.score_threshold:g} ({self.convention} convention); rows: ground truth, "
            "columns: detection."
        )
        return sections.Section("Confusion matrix", text, (), (paths[2].name,))


def _check(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"confusion matrix: {name} must be a number; got {value!r}")
    if not 0.0 <= float(value) <= 1.0:
        raise ValueError(f"confusion matrix: {name} must lie in [0, 1]; got {value!r}")
    return float(value)


def _matrix(source, iou, score, convention):
    """The native matrix of a Source at the thresholds: every image in one
    parallel pass over the evaluation's own columns."""
    width = source.num_categories
    strategy = source.strategy
    cells = Cells(
        source.num_images * width,
        source.limit,
        source.gt_rows,
        source.gt_cell,
        source.dt_rows,
        source.dt_cell,
        strategy.sides.dt.ann_score[source.dt_rows],
    )
    gt_columns, dt_columns, similarity = strategy.columns(cells)
    if source.dt_unmatched_ignored is not None:
        dt_columns["mark"] = source.dt_unmatched_ignored[source.dt_rows]
    # Nothing in the matching depends on area: every detection and ground
    # truth keeps its place whatever its size.
    params = SimpleNamespace(
        iouThrs=[iou],
        recThrs=[],
        maxDets=[np.iinfo(np.int32).max if source.limit is None else source.limit],
        areaRng=[[-np.inf, np.inf]],
    )
    return _columnar.run(
        _native.confusion_columns,
        source.num_images,
        width,
        gt_columns,
        dt_columns,
        params,
        similarity,
        score_threshold=score,
        supervision=convention == "supervision",
        dt_order=source.dt_rows,
    )[: len(source.category_ids) + 1, : len(source.category_ids) + 1]


def confusion_matrix(
    evaluation, iou_threshold: float = 0.5, score_threshold: float = 0.5, convention: str = "coco"
) -> ConfusionMatrix:
    """The confusion matrix of a COCOeval after evaluate() (bbox or segm)."""
    iou = _check(iou_threshold, "iou_threshold")
    score = _check(score_threshold, "score_threshold")
    if convention not in CONVENTIONS:
        raise ValueError(
            f'confusion matrix: convention must be "coco" or "supervision"; got {convention!r}'
        )
    source = error_kinds.source_of(evaluation, "confusion matrix")
    if convention == "supervision" and source.federated:
        raise ValueError(
            'confusion matrix: the "supervision" convention knows no federated rules; '
            'use convention="coco" for LVIS evaluations'
        )
    matrix = _matrix(source, iou, score, convention)
    cats = source.strategy.sides.gt.cats
    names = [str(cats.get(c, {}).get("name", c)) for c in source.category_ids]
    return ConfusionMatrix(source.category_ids, iou, score, convention, matrix, names)
