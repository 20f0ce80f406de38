"""Calibration of the scores: how often a detection of a given score is a
true positive at an IoU threshold (0.5 by default), from the evaluation's
own matching at area "all" and the largest detection limit. Detections the
evaluation ignores (on crowds and ignored ground truths) are left out.

The expected calibration error (ECE) is the mean over equal-width score
bins of |true-positive rate - mean score|, weighted by the share of the
detections in the bin; scores must lie in [0, 1]. Bin b holds the scores
from edges[b] (included) to edges[b + 1], edges = np.linspace(0, 1, B + 1);
a score of exactly 1 falls in the last bin."""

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


@dataclass(frozen=True)
class Calibration:
    """Overall: per bin (B,) counts, confidence (mean score), accuracy
    (true-positive rate), NaN in empty bins; ece. Per category (K,):
    category_ece (NaN without detections) and category_counts."""

    iou: float
    edges: NDArray[np.float64]
    counts: NDArray[np.int64]
    confidence: NDArray[np.float64]
    accuracy: NDArray[np.float64]
    ece: float
    category_ids: tuple[Any, ...]
    category_names: tuple[str, ...]
    category_counts: NDArray[np.int64]
    category_ece: NDArray[np.float64]

    def to_dict(self) -> dict[str, Any]:
        def numbers(values):
            return [None if np.isnan(v) else float(v) for v in values]

        return {
            "iou": self.iou,
            "ece": None if np.isnan(self.ece) else self.ece,
            "bins": {
                "edges": self.edges.tolist(),
                "counts": self.counts.tolist(),
                "confidence": numbers(self.confidence),
                "accuracy": numbers(self.accuracy),
            },
            "categories": [
                {
                    "id": category,
                    "name": self.category_names[k],
                    "detections": int(self.category_counts[k]),
                    "ece": numbers([self.category_ece[k]])[0],
                }
                for k, category in enumerate(self.category_ids)
            ],
        }

    def write(self, directory, dpi: int = 100) -> list[pathlib.Path]:
        """calibration.json, calibration.csv (the bins) and the reliability
        diagram calibration.png."""
        from . import drawing

        folder = pathlib.Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        json_path, csv_path = folder / "calibration.json", folder / "calibration.csv"
        json_path.write_text(json.dumps(self.to_dict()), encoding="utf-8")
        with open(csv_path, "w", newline="", encoding="utf-8") as handle:
            writer = csv.writer(handle)
            writer.writerow(["low", "high", "detections", "mean_score", "true_positive_rate"])
            for b in range(len(self.counts)):
                writer.writerow(
                    [
                        self.edges[b],
                        self.edges[b + 1],
                        int(self.counts[b]),
                        self.confidence[b],
                        self.accuracy[b],
                    ]
                )
        written = [json_path, csv_path]
        if self.counts.sum():
            written.append(drawing.reliability_diagram(self, folder / "calibration.png", dpi))
        return written

    def section(self, directory) -> Section:
        folder = pathlib.Path(directory)
        header = ("score bin", "detections", "mean score", "true-positive rate")
        rows = tuple(
            (
                f"{self.edges[b]:.2f}-{self.edges[b + 1]:.2f}",
                int(self.counts[b]),
                _text(self.confidence[b]),
                _text(self.accuracy[b]),
            )
            for b in range(len(self.counts))
        )
        per_class = Table(
            "ECE per category",
            ("category", "detections", "ECE"),
            tuple(
                (name, int(self.category_counts[k]), _text(self.category_ece[k], 4))
                for k, name in enumerate(self.category_names)
            ),
        )
        text = (
            f"Expected calibration error of the scores against being a true positive at IoU "
            f"{self.iou:g}: {_text(self.ece, 4)} over {len(self.counts)} bins."
        )
        images = ("calibration.png",) if (folder / "calibration.png").exists() else ()
        return Section("Calibration", text, (Table("Reliability", header, rows), per_class), images)


def _text(value, digits=3) -> str:
    return "n/a" if np.isnan(value) else f"{value:.{digits}f}"


def _bin_index(score, edges):
    return np.clip(np.searchsorted(edges, score, side="right") - 1, 0, len(edges) - 2)


def _ece(counts, scores, hits):
    """mean score, true-positive rate per bin and the ECE of binned sums."""
    with np.errstate(invalid="ignore", divide="ignore"):
        confidence, accuracy = scores / counts, hits / counts
    total = counts.sum()
    if not total:
        return confidence, accuracy, float("nan")
    filled = counts > 0
    gaps = np.abs(accuracy[filled] - confidence[filled])
    return confidence, accuracy, float(np.sum(counts[filled] * gaps) / total)


def _bins(score, positive, edges):
    """counts, mean score, true-positive rate per bin and the ECE."""
    bins = len(edges) - 1
    index = _bin_index(score, edges)
    counts = np.bincount(index, minlength=bins)
    scores = np.bincount(index, weights=score, minlength=bins)
    hits = np.bincount(index, weights=positive.astype(np.float64), minlength=bins)
    return (counts, *_ece(counts, scores, hits))


def _category_eces(score, positive, category, edges, num_categories):
    """The ECE per category: the sums of one binning by (category, bin),
    each bin's in the order of the detections, as _bins sums them."""
    bins = len(edges) - 1
    cell = category * bins + _bin_index(score, edges)
    size = num_categories * bins

    def per_category(weights=None):
        return np.bincount(cell, weights=weights, minlength=size).reshape(num_categories, bins)

    counts, scores = per_category(), per_category(score)
    hits = per_category(positive.astype(np.float64))
    return np.array([_ece(counts[k], scores[k], hits[k])[2] for k in range(num_categories)])


def calibration(
    evaluation: Any, bins: int = 10, iou: float = 0.5, found: Matches | None = None
) -> Calibration:
    """The calibration of an evaluated COCOeval's scores (see Calibration),
    over `bins` equal-width bins of [0, 1]. `found`: its matches at that
    IoU, where already made."""
    iou = check_iou(iou, "calibration")
    if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
        raise ValueError(f"calibration: bins must be a positive integer; got {bins!r}")
    found = None if found is None else found.at_iou(iou)
    if found is None:
        found = matches(evaluation, (iou,), "calibration")
    counted = ~found.ignored[0]
    score, positive = found.score[counted], found.true_positive(0)[counted]
    category = found.category[counted]
    if len(score) and (score.min() < 0.0 or score.max() > 1.0):
        raise ValueError(
            "calibration: scores must lie in [0, 1]; got scores from "
            f"{score.min():g} to {score.max():g}"
        )
    edges: NDArray[np.float64] = np.linspace(0.0, 1.0, int(bins) + 1, dtype=np.float64)
    counts, confidence, accuracy, ece = _bins(score, positive, edges)
    params = evaluation.analysis_inputs()[0]
    num_categories = len(params.catIds)
    category_ece = _category_eces(score, positive, category, edges, num_categories)
    return Calibration(
        iou=iou,
        edges=edges,
        counts=counts,
        confidence=confidence,
        accuracy=accuracy,
        ece=ece,
        category_ids=tuple(params.catIds),
        category_names=tuple(evaluation.cocoGt.category_name(c) for c in params.catIds),
        category_counts=np.bincount(category, minlength=num_categories),
        category_ece=category_ece,
    )
