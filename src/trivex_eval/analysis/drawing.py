"""The analyses' pictures, drawn with matplotlib's object interface (never
pyplot: no display, no global state). Imported only where a picture is
drawn, so that computing an analysis never imports matplotlib."""

from __future__ import annotations

import pathlib

import numpy as np

from ..plot import CURVE_SIZE, require_matplotlib
from .naming import file_stem

# One colour per kind of error, C75 to FN, as the original figure layers them.
KIND_COLOURS = (
    (1.0, 1.0, 1.0),
    (0.31, 0.51, 0.74),
    (0.67, 0.82, 0.95),
    (0.5, 0.7, 0.4),
    (0.95, 0.77, 0.25),
    (0.95, 0.35, 0.25),
    (0.6, 0.4, 0.7),
)


def _save(figure, path: pathlib.Path, dpi: int) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=dpi)
    return path


def stacked_areas(recall, curves, aps, kinds, title, path, dpi):
    """The stacked-area figure: each kind's curve, the area between one
    kind and the next filled, the legend giving each kind's AP."""
    figure = require_matplotlib()(figsize=CURVE_SIZE, dpi=dpi)
    axes = figure.add_subplot()
    below = np.zeros_like(recall)
    for curve, ap, kind, colour in zip(curves, aps, kinds, KIND_COLOURS):
        axes.fill_between(
            recall, below, curve, facecolor=colour, edgecolor="none", label=f"[{ap:.3f}] {kind}"
        )
        axes.plot(recall, curve, color="black", linewidth=0.6)
        below = np.maximum(below, curve)
    axes.set_xlim(0.0, 1.0)
    axes.set_ylim(0.0, 1.0)
    axes.set_xlabel("recall")
    axes.set_ylabel("precision")
    axes.set_title(title)
    axes.legend(loc="lower left", fontsize="small")
    figure.tight_layout()
    return _save(figure, path, dpi)


def analysis_figures(analysis, folder: pathlib.Path, per_category: bool, dpi: int):
    """Overall per area range; each supercategory and (per_category) each
    category at area "all". Cells without ground truths are not drawn."""
    written = []
    all_area = analysis.area_labels.index("all") if "all" in analysis.area_labels else 0
    for a, area in enumerate(analysis.area_labels):
        if analysis.group_ap[0, 0, a] < 0:
            continue
        written.append(
            stacked_areas(
                analysis.recall,
                analysis.group_precision[:, :, 0, a],
                analysis.group_ap[:, 0, a],
                analysis.kinds,
                f"{analysis.iou_type}: overall, area {area}",
                folder / f"coco_analysis_overall_{file_stem(area)}.png",
                dpi,
            )
        )
    jobs = [
        (
            analysis.group_precision[:, :, g, all_area],
            analysis.group_ap[:, g, all_area],
            name,
            f"coco_analysis/supercategory_{file_stem(name)}.png",
        )
        for g, name in enumerate(analysis.groups)
        if g > 0
    ]
    if per_category:
        jobs += [
            (
                analysis.precision[:, :, k, all_area],
                analysis.ap[:, k, all_area],
                name,
                f"coco_analysis/category_{file_stem(category)}_{file_stem(name)}.png",
            )
            for k, (category, name) in enumerate(
                zip(analysis.category_ids, analysis.category_names)
            )
        ]
    for curves, aps, name, relative in jobs:
        if aps[0] < 0:
            continue
        title = f"{analysis.iou_type}: {name}, area {analysis.area_labels[all_area]}"
        written.append(
            stacked_areas(
                analysis.recall, curves, aps, analysis.kinds, title, folder / relative, dpi
            )
        )
    return written


def threshold_curves(curve, title, path, dpi):
    """Precision, recall and F1 of the detections at or above each score
    (the ends of tie runs) against that score."""
    figure = require_matplotlib()(figsize=CURVE_SIZE, dpi=dpi)
    axes = figure.add_subplot()
    ends = np.flatnonzero(np.append(curve.score[1:] != curve.score[:-1], True))
    thresholds = curve.score[ends]
    precision, recall, f1 = curve.at(thresholds)
    for values, name, colour in (
        (precision, "precision", "tab:blue"),
        (recall, "recall", "tab:orange"),
        (f1, "F1", "tab:green"),
    ):
        axes.plot(thresholds, values, color=colour, linewidth=1.4, label=name)
    axes.set_ylim(0.0, 1.02)
    axes.set_xlabel("score threshold")
    axes.set_title(title)
    axes.legend(loc="best", fontsize="small")
    figure.tight_layout()
    return _save(figure, path, dpi)


def operating_figures(points, folder: pathlib.Path, per_category: bool, dpi: int):
    written = []
    if len(points.pooled.score) and points.pooled.ground_truths:
        title = f"all categories pooled, IoU {points.iou:g}"
        written.append(threshold_curves(points.pooled, title, folder / "operating_points.png", dpi))
    if per_category:
        for category, name, curve in zip(points.category_ids, points.category_names, points.curves):
            if len(curve.score) and curve.ground_truths:
                relative = f"operating_points/category_{file_stem(category)}_{file_stem(name)}.png"
                written.append(
                    threshold_curves(curve, f"{name}, IoU {points.iou:g}", folder / relative, dpi)
                )
    return written


def reliability_diagram(calibration, path, dpi):
    """Accuracy per score bin against the bin's mean score, the diagonal
    of perfect calibration, and the share of detections per bin."""
    figure = require_matplotlib()(figsize=CURVE_SIZE, dpi=dpi)
    axes = figure.add_subplot()
    edges = calibration.edges
    centres = (edges[:-1] + edges[1:]) / 2
    filled = calibration.counts > 0
    axes.bar(
        centres,
        np.where(filled, calibration.accuracy, 0.0),
        width=np.diff(edges),
        color="tab:blue",
        alpha=0.7,
        edgecolor="black",
        label="true-positive rate",
    )
    axes.plot([0.0, 1.0], [0.0, 1.0], color="grey", linestyle="--", linewidth=1.0)
    axes.plot(
        calibration.confidence[filled],
        calibration.accuracy[filled],
        "o",
        color="tab:red",
        label="mean score, rate",
    )
    axes.set_xlim(0.0, 1.0)
    axes.set_ylim(0.0, 1.02)
    axes.set_xlabel("score")
    axes.set_ylabel(f"true positives at IoU {calibration.iou:g}")
    axes.set_title(f"reliability: ECE {calibration.ece:.4f}")
    axes.legend(loc="upper left", fontsize="small")
    figure.tight_layout()
    return _save(figure, path, dpi)
