"""The summary numbers of accumulated tables and their printed lines, as
the official COCO and LVIS APIs print them, and the per-category mean that
the per-category tables and the pictures use."""

from __future__ import annotations

import numpy as np

from .readers.checks import FREQUENCY_GROUPS

COCO_LINE = " {:<18} {} @[ IoU={:<9} | area={:>6s} | maxDets={:>3d} ] = {:0.3f}"
LVIS_LINE = " {:<18} {} @[ IoU={:<9} | area={:>6s} | maxDets={:>3d} catIds={:>3s}] = {:0.3f}"

# The ten keypoint lines: (average precision?, IoU threshold, area label);
# every line reads maxDets 20, whatever params.maxDets holds.
KEYPOINT_SUMMARY = (
    (1, None, "all"),
    (1, 0.5, "all"),
    (1, 0.75, "all"),
    (1, None, "medium"),
    (1, None, "large"),
    (0, None, "all"),
    (0, 0.5, "all"),
    (0, 0.75, "all"),
    (0, None, "medium"),
    (0, None, "large"),
)
KEYPOINT_MAX_DETS = 20
# Per-class pictures by default: this many of the highest and of the lowest AP.
CLASS_PLOTS = 10


def detection_selections(max_dets):
    """The twelve (ap, IoU threshold, area label, detection limit) of the
    box and mask summary."""
    m = max_dets
    if len(m) < 3:
        raise ValueError(f"summarize: needs at least three maxDets values; got {m}")
    return [
        (1, None, "all", 100),
        (1, 0.5, "all", m[2]),
        (1, 0.75, "all", m[2]),
        (1, None, "small", m[2]),
        (1, None, "medium", m[2]),
        (1, None, "large", m[2]),
        (0, None, "all", m[0]),
        (0, None, "all", m[1]),
        (0, None, "all", m[2]),
        (0, None, "small", m[2]),
        (0, None, "medium", m[2]),
        (0, None, "large", m[2]),
    ]


def keypoint_selections(max_dets):
    """The ten selections of the keypoint summary (max_dets plays no part)."""
    return [(ap, iou, area, KEYPOINT_MAX_DETS) for ap, iou, area in KEYPOINT_SUMMARY]


def coco_cells(tables, p, ap, iou=None, area="all", max_dets=100):
    """The precision (ap) or recall cells of one selection of COCO tables,
    with the category axis third (precision) or second (recall); empty where
    the selection matches nothing."""
    areas = [i for i, label in enumerate(p.areaRngLbl) if label == area]
    limits = [i for i, m in enumerate(p.maxDets) if m == max_dets]
    table = tables["precision"] if ap else tables["recall"]
    if iou is not None:
        table = table[np.where(iou == np.asarray(p.iouThrs))[0]]
    if ap:
        return table[:, :, :, areas, limits]
    return table[:, :, areas, limits]


def mean_of_valid(cells) -> float:
    """The mean of the cells above -1, as the summary takes it; -1 where
    none is."""
    valid = cells[cells > -1]
    return -1.0 if len(valid) == 0 else float(np.mean(valid))


def mean_along(cells, axis):
    """Per position of the other axes, the mean over `axis` of the cells
    above -1; -1 where none is. Each is mean_of_valid of its line, so that
    it sums in the summary's order, to the last bit."""
    lines = np.moveaxis(np.asarray(cells, dtype=np.float64), axis, -1)
    out = np.empty(lines.shape[:-1])
    for position in np.ndindex(out.shape):
        out[position] = mean_of_valid(lines[position])
    return out


def coco_line(ap, iou, iou_thrs, area, max_dets, value):
    thrs = np.asarray(iou_thrs)
    iou_text = f"{thrs[0]:0.2f}:{thrs[-1]:0.2f}" if iou is None else f"{iou:0.2f}"
    return COCO_LINE.format(
        "Average Precision" if ap else "Average Recall",
        "(AP)" if ap else "(AR)",
        iou_text,
        area,
        max_dets,
        value,
    )


def lvis_selections(max_dets):
    """The LVIS results in order: {name: (ap, IoU threshold, area label,
    frequency group position)}."""
    selections = {"AP": (True, None, "all", None)}
    selections["AP50"] = (True, 0.50, "all", None)
    selections["AP75"] = (True, 0.75, "all", None)
    for label in ("small", "medium", "large"):
        selections["AP" + label[0]] = (True, None, label, None)
    for k, group in enumerate(FREQUENCY_GROUPS):
        selections["AP" + group] = (True, None, "all", k)
    selections[f"AR@{max_dets}"] = (False, None, "all", None)
    for label in ("small", "medium", "large"):
        selections[f"AR{label[0]}@{max_dets}"] = (False, None, label, None)
    return selections


def lvis_value(tables, p, freq_groups, ap, iou=None, area="all", group=None):
    """One LVIS result: the mean of the valid cells of one selection."""
    areas = [k for k, label in enumerate(p.area_rng_lbl) if label == area]
    table = tables["precision"] if ap else tables["recall"]
    if iou is not None:
        table = table[np.where(iou == p.iou_thrs)[0]]
    if ap and group is not None:
        table = table[:, :, freq_groups[group], areas]
    elif ap:
        table = table[:, :, :, areas]
    else:
        table = table[:, :, areas]
    return mean_of_valid(table)


def lvis_line(key, value, iou_thrs, max_dets):
    """The official printed line of the LVIS result `key`."""
    ap = "AP" in key
    if len(key) > 2 and key[2].isdigit():
        iou = f"{float(key[2:]) / 100:0.2f}"
    else:
        iou = f"{iou_thrs[0]:0.2f}:{iou_thrs[-1]:0.2f}"
    group = key[2] if len(key) > 2 and key[2] in FREQUENCY_GROUPS else "all"
    area = key[2] if len(key) > 2 and key[2] in "sml" else "all"
    return LVIS_LINE.format(
        "Average Precision" if ap else "Average Recall",
        "(AP)" if ap else "(AR)",
        iou,
        area,
        max_dets,
        group,
        value,
    )
