"""Operating points: precision, recall and F1 of the detections at or above a
score threshold, per category and overall, and the threshold that gives
each the best F1. Read from the evaluation's own matching (area "all", the
largest detection limit), so that they reconcile with its tables exactly:

- the recall of all detections is the table's recall at that IoU threshold;
- the table's precision at a recall threshold r is the largest raw
  precision at or after the first detection that reaches recall r (0 where
  none does).

A detection matched to a crowd or ignored ground truth counts neither way,
as in the evaluation. Detections of a category without ground truths are
false positives of the pooled (micro) numbers; the macro numbers average
the categories that have ground truths."""

from __future__ import annotations

import csv
import json
import pathlib
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .matches import Matches, check_iou, matches
from .sections import Section, Table

# The official precision's divisor guard: raw precisions equal the table's.
EPSILON = np.spacing(1.0)


@dataclass(frozen=True)
class Curve:
    """The raw curve of one category (or of all pooled): per counted
    detection in the accumulation's order, its score and the precision
    tp / (tp + fp + 2**-52) and recall tp / ground truths after it."""

    score: NDArray[np.float64]
    true_positives: NDArray[np.int64]
    false_positives: NDArray[np.int64]
    ground_truths: int

    @property
    def precision(self) -> NDArray[np.float64]:
        tp = self.true_positives.astype(np.float64)
        return tp / (self.false_positives + tp + EPSILON)

    @property
    def recall(self) -> NDArray[np.float64]:
        if not self.ground_truths:
            return np.full(len(self.score), np.nan)
        return self.true_positives / self.ground_truths

    def at(self, threshold) -> tuple[NDArray, NDArray, NDArray]:
        """(precision, recall, F1) of the detections scoring at least each
        of `threshold`; precision 0 where none does, recall NaN without
        ground truths."""
        thresholds = np.atleast_1d(np.asarray(threshold, dtype=np.float64))
        counted = np.searchsorted(-self.score, -thresholds, side="right")
        last = np.maximum(counted - 1, 0)
        tp = np.where(counted > 0, self.true_positives[last] if len(self.score) else 0, 0)
        fp = np.where(counted > 0, self.false_positives[last] if len(self.score) else 0, 0)
        kept = tp + fp
        precision = np.where(kept > 0, tp / np.maximum(kept, 1), 0.0)
        recall = tp / self.ground_truths if self.ground_truths else np.full(len(tp), np.nan)
        total = precision + recall
        f1 = np.where(total > 0, 2 * precision * recall / np.where(total > 0, total, 1), 0.0)
        return precision, recall, np.where(np.isnan(recall), np.nan, f1)

    def best(self) -> tuple[float, float, float, float]:
        """(threshold, precision, recall, F1) of the best F1 over the
        thresholds at the curve's scores (the highest threshold among
        equals); NaN without detections or ground truths."""
        if not len(self.score) or not self.ground_truths:
            return (np.nan,) * 4
        # A threshold keeps every detection of its score: ends of tie runs.
        ends = np.flatnonzero(np.append(self.score[1:] != self.score[:-1], True))
        thresholds = self.score[ends]
        precision, recall, f1 = self.at(thresholds)
        b = int(np.argmax(f1))
        return float(thresholds[b]), float(precision[b]), float(recall[b]), float(f1[b])


def _curve(score, true_positive, false_positive, ground_truths) -> Curve:
    counted = true_positive | false_positive
    return Curve(
        score[counted],
        np.cumsum(true_positive[counted]),
        np.cumsum(false_positive[counted]),
        int(ground_truths),
    )


@dataclass(frozen=True)
class OperatingPoints:
    """At score threshold `threshold` and IoU `iou`: precision, recall and
    F1 (K,) per category (NaN recall and F1 without ground truths), the
    pooled (micro) and the mean over categories with ground truths (macro);
    per category and pooled the best-F1 threshold and its numbers. curves:
    the raw Curve per category, and `pooled` for all together."""

    iou: float
    threshold: float
    category_ids: tuple[Any, ...]
    category_names: tuple[str, ...]
    ground_truths: NDArray[np.int64]
    precision: NDArray[np.float64]
    recall: NDArray[np.float64]
    f1: NDArray[np.float64]
    micro: dict[str, float]
    macro: dict[str, float]
    best: NDArray[np.float64]  # (K, 4): threshold, precision, recall, F1
    best_overall: dict[str, float]
    curves: tuple[Curve, ...]
    pooled: Curve

    def to_dict(self) -> dict[str, Any]:
        names = ("threshold", "precision", "recall", "f1")
        return {
            "iou": self.iou,
            "threshold": self.threshold,
            "micro": _plain(self.micro),
            "macro": _plain(self.macro),
            "best_overall": _plain(self.best_overall),
            "categories": [
                {
                    "id": category,
                    "name": self.category_names[k],
                    "ground_truths": int(self.ground_truths[k]),
                    "precision": _json_number(self.precision[k]),
                    "recall": _json_number(self.recall[k]),
                    "f1": _json_number(self.f1[k]),
                    "best": {n: _json_number(v) for n, v in zip(names, self.best[k])},
                }
                for k, category in enumerate(self.category_ids)
            ],
        }

    def csv_rows(self) -> list[list[Any]]:
        rows: list[list[Any]] = [
            ["id", "name", "ground_truths", "precision", "recall", "f1"]
            + ["best_threshold", "best_precision", "best_recall", "best_f1"]
        ]
        for k, category in enumerate(self.category_ids):
            values = [self.precision[k], self.recall[k], self.f1[k], *self.best[k]]
            rows.append([category, self.category_names[k], int(self.ground_truths[k]), *values])
        return rows

    def write(self, directory, per_category: bool = False, dpi: int = 100) -> list[pathlib.Path]:
        """operating_points.json, operating_points.csv and the P/R/F1
        against threshold figures (overall; per_category: one per category)."""
        from . import drawing

        folder = pathlib.Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        json_path, csv_path = folder / "operating_points.json", folder / "operating_points.csv"
        json_path.write_text(json.dumps(self.to_dict()), encoding="utf-8")
        with open(csv_path, "w", newline="", encoding="utf-8") as handle:
            csv.writer(handle).writerows(self.csv_rows())
        return [json_path, csv_path, *drawing.operating_figures(self, folder, per_category, dpi)]

    def section(self, directory) -> Section:
        folder = pathlib.Path(directory)
        best = self.best_overall
        text = (
            f"Detections scoring at least {self.threshold:g}, matched at IoU {self.iou:g} (area "
            f"all, the largest detection limit). Best pooled F1 {_text(best['f1'])} at threshold "
            f"{_text(best['threshold'])}. The recall of all detections is the table's recall; "
            "the table's precision at a recall is the largest raw precision from there on."
        )
        overall = Table(
            "Overall",
            ("", "precision", "recall", "F1"),
            tuple(
                (name, *(_text(v[n]) for n in ("precision", "recall", "f1")))
                for name, v in (("micro", self.micro), ("macro", self.macro))
            ),
        )
        per_class = Table(
            "Per category",
            ("category", "ground truths", "precision", "recall", "F1", "best threshold", "best F1"),
            tuple(
                (
                    name,
                    int(self.ground_truths[k]),
                    _text(self.precision[k]),
                    _text(self.recall[k]),
                    _text(self.f1[k]),
                    _text(self.best[k, 0]),
                    _text(self.best[k, 3]),
                )
                for k, name in enumerate(self.category_names)
            ),
        )
        images = [p.name for p in sorted(folder.glob("operating_points*.png"))]
        return Section("Operating points", text, (overall, per_class), tuple(images))


def _json_number(value) -> float | None:
    value = float(value)
    return None if np.isnan(value) else value


def _plain(numbers: dict[str, float]) -> dict[str, float | None]:
    return {name: _json_number(value) for name, value in numbers.items()}


def _text(value) -> str:
    value = float(value)
    return "n/a" if np.isnan(value) else f"{value:.3f}"


def _numbers(precision, recall, f1) -> dict[str, float]:
    return {"precision": float(precision), "recall": float(recall), "f1": float(f1)}


def operating_points(
    evaluation: Any, threshold: float = 0.5, iou: float = 0.5, found: Matches | None = None
) -> OperatingPoints:
    """The operating points of an evaluated COCOeval at a score threshold
    and an IoU threshold (see OperatingPoints). `found`: its matches
    (at that IoU among others), where already made."""
    iou = check_iou(iou, "operating_points")
    threshold = float(threshold)
    if np.isnan(threshold):
        raise ValueError("operating_points: threshold must be a number; got nan")
    found = None if found is None else found.at_iou(iou)
    if found is None:
        found = matches(evaluation, (iou,), "operating_points")
    params = evaluation.analysis_inputs()[0]
    tp, fp = found.true_positive(0), found.false_positive(0)
    curves = tuple(
        _curve(found.score[s], tp[s], fp[s], found.gt_count[k])
        for k, s in enumerate(_category_slices(found.category, len(params.catIds)))
    )
    pooled_order = np.argsort(-found.score, kind="stable")
    pooled = _curve(
        found.score[pooled_order], tp[pooled_order], fp[pooled_order], found.gt_count.sum()
    )
    at = np.array([np.concatenate(c.at(threshold)) for c in curves]).reshape(-1, 3)
    with_gt = found.gt_count > 0
    macro = at[with_gt].mean(axis=0) if with_gt.any() else np.full(3, np.nan)
    best_pooled = pooled.best()
    return OperatingPoints(
        iou=iou,
        threshold=threshold,
        category_ids=tuple(params.catIds),
        category_names=tuple(evaluation.cocoGt.category_name(c) for c in params.catIds),
        ground_truths=found.gt_count,
        precision=at[:, 0],
        recall=at[:, 1],
        f1=at[:, 2],
        micro=_numbers(*np.concatenate(pooled.at(threshold))),
        macro=_numbers(*macro),
        best=np.array([c.best() for c in curves]).reshape(-1, 4),
        best_overall=dict(zip(("threshold", "precision", "recall", "f1"), best_pooled)),
        curves=curves,
        pooled=pooled,
    )


def _category_slices(category: NDArray[np.int64], count: int) -> list[slice]:
    bounds = np.searchsorted(category, np.arange(count + 1))
    return [slice(int(bounds[k]), int(bounds[k + 1])) for k in range(count)]
