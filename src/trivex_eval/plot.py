"""Pictures of an accumulated evaluation: precision-recall curves and a
per-category AP bar chart, written as PNG files with matplotlib (the optional
"plot" extra). Only matplotlib's object interface is used, never pyplot, so
no display and no global figure state is involved."""

from __future__ import annotations

import multiprocessing
import os
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
from numpy.typing import NDArray

from ._summary import CLASS_PLOTS, mean_along
from ._workers import worker_count
from .outputs import publish, staged_folder

if TYPE_CHECKING:
    from matplotlib.figure import Figure

MISSING_MATPLOTLIB = (
    "plotting needs matplotlib, which is not installed: pip install matplotlib, or "
    'install trivex-eval with its "plot" extra (pip install ".[plot]" in a checkout)'
)

CURVE_SIZE = (6.4, 4.8)  # inches; at the default 100 dpi, 640 x 480 pixels
BAR_WIDTH = 8.0
# Inches per category bar, and the cap that keeps an LVIS-size chart a
# reasonable file.
BAR_STEP, BAR_MARGIN, BAR_MAX_HEIGHT = 0.22, 1.0, 120.0
LEGEND_LEFT = 0.74  # the share of a curve picture's width left of its legend
# Pictures per worker process below which starting one costs more than it saves.
TASKS_PER_WORKER = 8


def require_matplotlib() -> type[Figure]:
    """matplotlib's Figure class, or ImportError with the way to get it."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(MISSING_MATPLOTLIB) from None
    return Figure


def bar_chart_height(num_categories: int) -> float:
    return min(BAR_MARGIN + BAR_STEP * max(num_categories, 1), BAR_MAX_HEIGHT)


@dataclass(frozen=True)
class Curves:
    """What the pictures draw of an accumulated evaluation, at area "all" and
    the largest detection limit."""

    recall: NDArray[np.float64]  # the recall thresholds (R,)
    # (T, R, K), -1 where a category has no ground truth.
    precision: NDArray[np.float64]
    iou_thresholds: NDArray[np.float64]  # (T,)
    limit: int
    # With categories kept apart: (id, name) per category, and its AP and AP50
    # (-1 where it has nothing to measure); None with the categories merged.
    categories: list[tuple[Any, str]] | None
    ap: NDArray[np.float64] | None
    ap50: NDArray[np.float64] | None
    # What the thresholds measure: "IoU", or "OKS" for keypoints.
    similarity: str = "IoU"


class _Evaluation(Protocol):
    def curves(self) -> Curves: ...


def _figure(size, dpi):
    """A figure on matplotlib's Agg canvas: no display, no pyplot state."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = require_matplotlib()(figsize=size, dpi=dpi)
    FigureCanvasAgg(figure)
    return figure


def _curves(recall, curves, thresholds, similarity, title, path, dpi):
    figure = _figure(CURVE_SIZE, dpi)
    axes = figure.add_subplot()
    colours = _colours(len(thresholds))
    for curve, threshold, colour in zip(curves, thresholds, colours):
        axes.plot(
            recall,
            curve,
            color=colour,
            linewidth=1.4,
            label=f"{similarity} {threshold:.2f}: AP {np.mean(curve):.3f}",
        )
    axes.set_xlim(0.0, 1.0)
    axes.set_ylim(0.0, 1.02)
    axes.set_xlabel("recall")
    axes.set_ylabel("precision")
    axes.set_title(title, fontsize=9)
    axes.grid(True, alpha=0.3)
    # Beside the axes, where it cannot cover a curve.
    figure.subplots_adjust(left=0.1, right=LEGEND_LEFT - 0.02)
    axes.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=7, frameon=False)
    figure.savefig(path, dpi=dpi)


def _colours(count):
    from matplotlib import colormaps

    return colormaps["viridis"](np.linspace(0.0, 0.9, max(count, 1)))


def plot_precision_recall(
    evaluation: _Evaluation,
    directory: str | os.PathLike[str],
    per_class: bool = True,
    dpi: int = 100,
    all_classes: bool = False,
    progress: Callable[[int, int], None] | None = None,
) -> list[str]:
    """Write the pictures of an accumulated evaluation (a COCOeval) into
    `directory`; see write_pictures."""
    return write_pictures(
        evaluation.curves(), directory, per_class, dpi, all_classes=all_classes, progress=progress
    )


def write_pictures(
    curves: Curves,
    directory: str | os.PathLike[str],
    per_class: bool = True,
    dpi: int = 100,
    all_classes: bool = False,
    progress: Callable[[int, int], None] | None = None,
    workers: int | None = None,
) -> list[str]:
    """Write, into `directory` (made if missing), at area "all" and the
    largest detection limit:
    - precision_recall.png: one curve per IoU threshold, the mean over the
      categories that have ground truths;
    - ap_per_class.png: AP (IoU 0.50:0.95) and AP50 per category;
    - with per_class, classes/precision_recall_<category id>.png for the
      CLASS_PLOTS categories of highest and the CLASS_PLOTS of lowest AP
      among those with ground truths, or for all of them with all_classes.
    The last two need the categories kept apart. The files are drawn aside
    and moved in only when all are drawn, then listed in plots.json, written
    last: a set without it is incomplete. Many pictures are drawn by
    `workers` processes (default: the CPUs this process may use), the same
    files whatever their number; `progress(done, total)` is called after
    each. Returns the paths written, in that order."""
    require_matplotlib()
    with staged_folder(directory) as staging:
        names, tasks = _pictures(curves, staging, per_class, dpi, all_classes)
        _draw(tasks, progress, workers)
        return publish(staging, directory, names)


def classes_to_draw(ap: NDArray[np.float64], measured: NDArray[np.bool_], all_classes: bool):
    """Positions, in category order, of the categories that get a picture of
    their own: those with ground truths (`measured`); unless all_classes,
    only the CLASS_PLOTS of lowest and the CLASS_PLOTS of highest AP (ties in
    category order)."""
    candidates = np.flatnonzero(measured)
    if all_classes or len(candidates) <= 2 * CLASS_PLOTS:
        return candidates.tolist()
    ranked = candidates[np.argsort(ap[candidates], kind="stable")]
    return sorted(np.concatenate([ranked[:CLASS_PLOTS], ranked[-CLASS_PLOTS:]]).tolist())


def _pictures(curves, folder, per_class, dpi, all_classes):
    """The paths of the pictures relative to `folder`, and the drawing tasks
    that make them (the largest first, as it takes longest)."""
    recall, thresholds, limit = curves.recall, curves.iou_thresholds, curves.limit
    per_category = curves.precision
    names = ["precision_recall.png"]
    path = os.path.join(folder, names[0])
    present = (per_category > -1).any(axis=(0, 1))
    measured = int(np.count_nonzero(present))
    if measured:
        title = f"all categories ({measured} with ground truths), area all, maxDets {limit}"
        mean = mean_along(per_category, axis=2)
        tasks = [(_curves, (recall, mean, thresholds, curves.similarity, title, path, dpi))]
    else:
        tasks = [(_empty, ("no category has ground truths", path, dpi))]
    if curves.categories is None:
        return names, tasks
    tasks.insert(0, (_bar_chart, (curves, folder, dpi)))
    names.append("ap_per_class.png")
    if per_class:
        os.makedirs(os.path.join(folder, "classes"), exist_ok=True)
        for k in classes_to_draw(curves.ap, present, all_classes):
            category, name = curves.categories[k]
            relative = f"classes/precision_recall_{category}.png"
            title = f"category {category} ({name}), area all, maxDets {limit}"
            target = os.path.join(folder, relative)
            lines = per_category[:, :, k]
            tasks.append(
                (_curves, (recall, lines, thresholds, curves.similarity, title, target, dpi))
            )
            names.append(relative)
    return names, tasks


def _draw(tasks, progress, workers):
    """Run the drawing tasks, in worker processes when there are enough of
    them to repay starting the processes."""
    count = min(workers or worker_count(), len(tasks) // TASKS_PER_WORKER)
    if count < 2:
        for done, task in enumerate(tasks, 1):
            _run(task)
            if progress is not None:
                progress(done, len(tasks))
        return
    # Spawned, not forked: this process may hold native worker threads.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(count, mp_context=context) as pool:
        for done, _ in enumerate(pool.map(_run, tasks), 1):
            if progress is not None:
                progress(done, len(tasks))


def _run(task):
    function, arguments = task
    function(*arguments)


def _empty(text, path, dpi):
    figure = _figure(CURVE_SIZE, dpi)
    figure.text(0.5, 0.5, text, ha="center", va="center")
    figure.savefig(path, dpi=dpi)


def _bar_chart(curves, directory, dpi):
    names = [f"{name} ({c})" for c, name in curves.categories]
    count = len(names)
    figure = _figure((BAR_WIDTH, bar_chart_height(count)), dpi)
    axes = figure.add_subplot()
    rows = np.arange(count)
    # -1 (nothing to measure) draws no bar; the label says n/a.
    ap50 = np.where(curves.ap50 > -1, curves.ap50, 0.0)
    ap = np.where(curves.ap > -1, curves.ap, 0.0)
    axes.barh(rows, ap50, height=0.8, color="#9ecae1", label="AP50")
    axes.barh(rows, ap, height=0.5, color="#3182bd", label="AP 0.50:0.95")
    for row, value in zip(rows, curves.ap):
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
    axes.set_xlabel(f"AP per category, area all, maxDets {curves.limit}")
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
            "showAnns: draws annotations with a segmentation, keypoints or "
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
            skeleton = coco.cats.get(ann.get("category_id"), {}).get("skeleton", [])
            _draw_keypoints(ax, keypoints, skeleton, colour)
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


def _draw_keypoints(ax, keypoints, skeleton, colour):
    """The labelled keypoints of one person and the skeleton links between
    them (links number keypoints from 1)."""
    points = np.asarray(keypoints, dtype=float).reshape(-1, 3)
    x, y, visible = points[:, 0], points[:, 1], points[:, 2] > 0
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
