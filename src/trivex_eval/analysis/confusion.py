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
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .._selection import Cells, block_layout
from . import error_kinds, sections
from .error_kinds import IGNORED, TRUE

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


def _image_blocks(strategy, num_images, gt_rows, gt_image, dt_rows, dt_image, score):
    """Per image: its IoU block (detections by descending score x ground
    truths) with the rows of each side."""
    cells = Cells(num_images, None, gt_rows, gt_image, dt_rows, dt_image, score)
    layout = block_layout(cells)
    values, offsets = strategy.block_values(layout)
    for n in range(len(layout.pairs)):
        d0, d1 = layout.dt_offsets[n], layout.dt_offsets[n + 1]
        g0, g1 = layout.gt_offsets[n], layout.gt_offsets[n + 1]
        block = values[offsets[n] : offsets[n + 1]].reshape(d1 - d0, g1 - g0)
        yield block, layout.dt_rows[d0:d1], layout.gt_rows[g0:g1]


def _coco(m, strategy, iou, score, size):
    matrix = np.zeros((size + 1, size + 1), dtype=np.int64)
    kept = m.dt_score >= score
    true = kept & (m.dt_kind == TRUE)
    np.add.at(matrix, (m.gt_category[m.dt_target[true]], m.dt_category[true]), 1)
    open_gt = ~m.gt_ignore
    open_gt[m.dt_target[true]] = False
    left = kept & (m.dt_kind != TRUE) & (m.dt_kind != IGNORED)
    gt_at = {int(r): n for n, r in enumerate(m.gt_rows)}
    dt_category = dict(zip(m.dt_rows[left].tolist(), m.dt_category[left].tolist()))
    blocks = _image_blocks(
        strategy,
        m.num_images,
        m.gt_rows[open_gt],
        m.gt_image[open_gt],
        m.dt_rows[left],
        m.dt_image[left],
        m.dt_score[left],
    )
    confused = np.zeros(size, dtype=np.int64)
    for block, dt_rows, gt_rows in blocks:
        free = np.ones(len(gt_rows), dtype=bool)
        for d, row in enumerate(dt_rows.tolist()):
            ious = np.where(free, block[d], -1.0)
            best = int(np.argmax(ious))
            if ious[best] >= min(iou, 1 - 1e-10):
                free[best] = False
                found = gt_at[int(gt_rows[best])]
                open_gt[found] = False
                matrix[m.gt_category[found], dt_category[row]] += 1
                confused[dt_category[row]] += 1
    matrix[size, :size] = np.bincount(m.dt_category[left], minlength=size) - confused
    matrix[:size, size] = np.bincount(m.gt_category[open_gt], minlength=size)
    return matrix


def _supervision(source, iou, score, size):
    matrix = np.zeros((size + 1, size + 1), dtype=np.int64)
    strategy = source.strategy
    dt_score = strategy.sides.dt.ann_score[source.dt_rows]
    kept = dt_score >= score
    dt_rows, dt_fine = source.dt_rows[kept], source.dt_cell[kept]
    gt = ~strategy.sides.gt_crowd[source.gt_rows]
    gt_rows, gt_fine = source.gt_rows[gt], source.gt_cell[gt]
    num_images, width = source.num_images, source.num_categories
    dt_category = dict(zip(dt_rows.tolist(), (dt_fine % width).tolist()))
    gt_category = dict(zip(gt_rows.tolist(), (gt_fine % width).tolist()))
    blocks = _image_blocks(
        strategy, num_images, gt_rows, gt_fine // width, dt_rows, dt_fine // width, dt_score[kept]
    )
    for block, d_rows, g_rows in blocks:
        dc = np.array([dt_category[r] for r in d_rows.tolist()])
        gc = np.array([gt_category[r] for r in g_rows.tolist()])
        g, d = np.nonzero(block.T > iou)
        same = gc[g] == dc[d]
        order = np.lexsort((-block[d, g], ~same))
        used_g, used_d = set(), set()
        for gi, di in zip(g[order].tolist(), d[order].tolist()):
            if gi not in used_g and di not in used_d:
                used_g.add(gi)
                used_d.add(di)
                matrix[gc[gi], dc[di]] += 1
    total_dt = np.bincount(dt_fine % width, minlength=size)
    total_gt = np.bincount(gt_fine % width, minlength=size)
    matrix[size, :size] = total_dt - matrix[:size, :size].sum(0)
    matrix[:size, size] = total_gt - matrix[:size, :size].sum(1)
    return matrix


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
    size = len(source.category_ids)
    if convention == "coco":
        m = error_kinds.match(source, iou, iou)
        matrix = _coco(m, source.strategy, iou, score, size)
    elif source.federated:
        raise ValueError(
            'confusion matrix: the "supervision" convention knows no federated rules; '
            'use convention="coco" for LVIS evaluations'
        )
    else:
        matrix = _supervision(source, iou, score, size)
    cats = source.strategy.sides.gt.cats
    names = [str(cats.get(c, {}).get("name", c)) for c in source.category_ids]
    return ConfusionMatrix(source.category_ids, iou, score, convention, matrix, names)
