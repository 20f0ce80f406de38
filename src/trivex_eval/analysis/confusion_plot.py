"""The confusion matrix as a heatmap, with matplotlib's object interface;
imported only when it is drawn. At LVIS size only the most confused
categories are shown, so that the labels stay readable."""

from __future__ import annotations

import numpy as np

from ..plot import require_matplotlib

DPI = 100
CELL, MARGIN = 0.32, 2.5  # inches per row or column, and for labels


def shown(confusion, top: int, normalize: bool):
    """(labels, values) of the heatmap: the `top` most confused categories
    and background, counts or row-normalised (over the full rows)."""
    keep = np.sort(confusion.most_confused(top))
    keep = np.append(keep, len(confusion.category_ids))
    values = confusion.normalized() if normalize else confusion.matrix.astype(np.float64)
    labels = [confusion.labels[i] for i in keep]
    return labels, values[np.ix_(keep, keep)]


def confusion_figure(confusion, top: int = 30, normalize: bool = False):
    labels, values = shown(confusion, top, normalize)
    side = MARGIN + CELL * len(labels)
    figure = require_matplotlib()(figsize=(side + 1.0, side), dpi=DPI)
    axes = figure.add_subplot(1, 1, 1)
    image = axes.imshow(values, cmap="Blues", interpolation="nearest")
    figure.colorbar(image, ax=axes, fraction=0.046, pad=0.04)
    axes.set_xticks(range(len(labels)), labels, rotation=90, fontsize=7)
    axes.set_yticks(range(len(labels)), labels, fontsize=7)
    axes.set_xlabel("detection")
    axes.set_ylabel("ground truth")
    kind = "row-normalised" if normalize else "counts"
    axes.set_title(f"IoU {confusion.iou_threshold:g}, score {confusion.score_threshold:g} ({kind})")
    figure.tight_layout()
    return figure


def draw_confusion(confusion, path, top: int = 30, normalize: bool = False) -> None:
    confusion_figure(confusion, top, normalize).savefig(path, dpi=DPI)
