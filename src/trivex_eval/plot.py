"""Pictures of an accumulated evaluation: precision-recall curves and a
per-category AP bar chart, written as PNG files with matplotlib (the optional
"plot" extra). Only matplotlib's object interface is used, never pyplot, so
no display and no global figure state is involved."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .cocoeval import COCOeval

MISSING_MATPLOTLIB = (
    "plotting needs matplotlib, which is not installed: pip install matplotlib, or "
    'install trivex-eval with its "plot" extra (pip install ".[plot]" in a checkout)'
)

CURVE_SIZE = (6.4, 4.8)  # inches; at the default 100 dpi, 640 x 480 pixels
BAR_WIDTH = 8.0
# Inches per category bar, and the cap that keeps an LVIS-size chart a
# reasonable file.
BAR_STEP, BAR_MARGIN, BAR_MAX_HEIGHT = 0.22, 1.0, 120.0


def require_matplotlib() -> type[Figure]:
    """matplotlib's Figure class, or ImportError with the way to get it."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(MISSING_MATPLOTLIB) from None
    return Figure


def bar_chart_height(num_categories: int) -> float:
    return min(BAR_MARGIN + BAR_STEP * max(num_categories, 1), BAR_MAX_HEIGHT)


def precision_recall_curves(
    evaluation: COCOeval,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """The curves the pictures draw, at area "all" and the largest detection
    limit: (recall thresholds (R,), per-category precision (T, R, K) with -1
    where a category has no ground truth, the mean over the categories that
    have one (T, R), -1 where none has)."""
    p = evaluation._paramsEval
    area = p.areaRngLbl.index("all")
    per_class = evaluation.eval["precision"][:, :, :, area, -1]
    valid = per_class > -1
    count = valid.sum(axis=2)
    total = np.where(valid, per_class, 0.0).sum(axis=2)
    mean = np.where(count > 0, total / np.maximum(count, 1), -1.0)
    return np.asarray(p.recThrs, dtype=np.float64), per_class, mean


def _curves(figure_class, recall, curves, thresholds, title, path, dpi):
    figure = figure_class(figsize=CURVE_SIZE, dpi=dpi)
    axes = figure.add_subplot()
    colours = _colours(len(thresholds))
    for curve, threshold, colour in zip(curves, thresholds, colours):
        axes.plot(
            recall,
            curve,
            color=colour,
            linewidth=1.4,
            label=f"IoU {threshold:.2f}: AP {np.mean(curve):.3f}",
        )
    axes.set_xlim(0.0, 1.0)
    axes.set_ylim(0.0, 1.02)
    axes.set_xlabel("recall")
    axes.set_ylabel("precision")
    axes.set_title(title, fontsize=10)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="lower left", fontsize=7, ncol=2)
    figure.savefig(path, dpi=dpi)


def _colours(count):
    from matplotlib import colormaps

    return colormaps["viridis"](np.linspace(0.0, 0.9, max(count, 1)))


def plot_precision_recall(
    evaluation: COCOeval, directory: str | os.PathLike[str], per_class: bool = True, dpi: int = 100
) -> list[str]:
    """Write, into `directory` (made if missing), at area "all" and the
    largest detection limit:
    - precision_recall.png: one curve per IoU threshold, the mean over the
      categories that have ground truths;
    - ap_per_class.png: AP (IoU 0.50:0.95) and AP50 per category;
    - with per_class, classes/precision_recall_<category id>.png for every
      category with ground truths.
    Returns the paths written, in that order."""
    if not evaluation.eval:
        raise RuntimeError("call accumulate() before plot_precision_recall()")
    figure_class = require_matplotlib()
    p = evaluation._paramsEval
    recall, per_category, mean = precision_recall_curves(evaluation)
    thresholds = np.asarray(p.iouThrs, dtype=np.float64)
    limit = p.maxDets[-1]
    os.makedirs(directory, exist_ok=True)
    written = []

    path = os.path.join(directory, "precision_recall.png")
    measured = int(np.count_nonzero((per_category > -1).any(axis=(0, 1))))
    if measured:
        title = f"all categories ({measured} with ground truths), area all, maxDets {limit}"
        _curves(figure_class, recall, mean, thresholds, title, path, dpi)
    else:
        _empty(figure_class, "no category has ground truths", path, dpi)
    written.append(path)

    if p.useCats:
        written.append(_bar_chart(figure_class, evaluation, directory, dpi))
    if per_class and p.useCats:
        folder = os.path.join(directory, "classes")
        os.makedirs(folder, exist_ok=True)
        for k, category in enumerate(p.catIds):
            curves = per_category[:, :, k]
            if not (curves > -1).any():
                continue
            path = os.path.join(folder, f"precision_recall_{category}.png")
            name = evaluation.cocoGt.category_name(category)
            title = f"category {category} ({name}), area all, maxDets {limit}"
            _curves(figure_class, recall, curves, thresholds, title, path, dpi)
            written.append(path)
    return written


def _empty(figure_class, text, path, dpi):
    figure = figure_class(figsize=CURVE_SIZE, dpi=dpi)
    figure.text(0.5, 0.5, text, ha="center", va="center")
    figure.savefig(path, dpi=dpi)


def _bar_chart(figure_class, evaluation, directory, dpi):
    p = evaluation._paramsEval
    arrays = evaluation.per_category_arrays()
    names = [f"{evaluation.cocoGt.category_name(c)} ({c})" for c in p.catIds]
    count = len(names)
    figure = figure_class(figsize=(BAR_WIDTH, bar_chart_height(count)), dpi=dpi)
    axes = figure.add_subplot()
    rows = np.arange(count)
    # -1 (nothing to measure) draws no bar; the label says n/a.
    ap50 = np.where(arrays["AP50"] > -1, arrays["AP50"], 0.0)
    ap = np.where(arrays["AP"] > -1, arrays["AP"], 0.0)
    axes.barh(rows, ap50, height=0.8, color="#9ecae1", label="AP50")
    axes.barh(rows, ap, height=0.5, color="#3182bd", label="AP 0.50:0.95")
    for row, value in zip(rows, arrays["AP"]):
        axes.text(
            min(max(value, 0.0), 1.0) + 0.01,
            row,
            "n/a" if value <= -1 else f"{value:.3f}",
            va="center",
            fontsize=6,
        )
    axes.set_yticks(rows, names, fontsize=7)
    axes.set_ylim(count - 0.5, -0.5)
    axes.set_xlim(0.0, 1.1)
    axes.set_xlabel(f"AP per category, area all, maxDets {p.maxDets[-1]}")
    axes.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=2, fontsize=7, frameon=False)
    # Margins in inches, so that labels fit whatever the chart's height.
    height = figure.get_figheight()
    figure.subplots_adjust(left=0.25, right=0.97, bottom=0.55 / height, top=1.0 - 0.35 / height)
    path = os.path.join(directory, "ap_per_class.png")
    figure.savefig(path, dpi=dpi)
    return path


def show_annotations(coco, anns, draw_bbox=False, ax=None):
    """Draw annotations on `ax` (default: pyplot's current axes), as the
    official showAnns: segmentations (polygons filled and outlined, masks as
    translucent layers), keypoints with their skeleton, boxes with
    draw_bbox; captions are printed. Colours are seeded, so a picture can be
    drawn again the same."""
    require_matplotlib()
    if len(anns) == 0:
        return
    first = anns[0]
    if "caption" in first and "segmentation" not in first and "keypoints" not in first:
        for ann in anns:
            print(ann["caption"])
        return
    if "segmentation" not in first and "keypoints" not in first and "bbox" not in first:
        raise ValueError(
            "showAnns draws annotations with a segmentation, keypoints or "
            f"a box; the first has the keys {sorted(first)}"
        )
    from matplotlib.collections import PatchCollection
    from matplotlib.patches import Polygon

    if ax is None:
        import matplotlib.pyplot as plt

        ax = plt.gca()
    ax.set_autoscale_on(False)
    rng = np.random.default_rng(0)
    shapes, colours = [], []
    for ann in anns:
        colour = rng.random(3) * 0.6 + 0.4
        segmentation = ann.get("segmentation")
        if isinstance(segmentation, list):
            for polygon in segmentation:
                shapes.append(Polygon(np.asarray(polygon, dtype=float).reshape(-1, 2)))
                colours.append(colour)
        elif isinstance(segmentation, dict):
            mask = coco.annToMask(ann)
            tint = np.array([178, 102, 255]) / 255 if ann.get("iscrowd") else colour
            layer = np.ones(mask.shape + (4,))
            layer[:, :, :3] = tint
            layer[:, :, 3] = mask * 0.5
            ax.imshow(layer)
        keypoints = ann.get("keypoints")
        if isinstance(keypoints, list) and keypoints:
            points = np.asarray(keypoints, dtype=float).reshape(-1, 3)
            x, y, visible = points[:, 0], points[:, 1], points[:, 2] > 0
            skeleton = coco.cats.get(ann.get("category_id"), {}).get("skeleton", [])
            for link in np.asarray(skeleton, dtype=int).reshape(-1, 2) - 1:
                if visible[link].all():
                    ax.plot(x[link], y[link], linewidth=3, color=colour)
            ax.plot(
                x[visible],
                y[visible],
                "o",
                markersize=8,
                markerfacecolor=colour,
                markeredgecolor="k",
                markeredgewidth=2,
            )
        if draw_bbox and "bbox" in ann:
            bx, by, bw, bh = ann["bbox"]
            shapes.append(
                Polygon(np.array([[bx, by], [bx, by + bh], [bx + bw, by + bh], [bx + bw, by]]))
            )
            colours.append(colour)
    if shapes:
        ax.add_collection(PatchCollection(shapes, facecolor=colours, linewidths=0, alpha=0.4))
        ax.add_collection(
            PatchCollection(shapes, facecolor="none", edgecolors=colours, linewidths=2)
        )
