"""Keypoint lists [x1, y1, v1, x2, y2, v2, ...] read into one flat column
(values back to back, a length per list), and the boxes of keypoint results
that give none: the extent of their keypoints, as the official loader
makes them."""

import math

import numpy as np

from .. import _native
from .._errors import short
from .checks import Checker


def _finite_number(value):
    # The numbers the native reader takes: int (not bool), float and NumPy's.
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond the float range
        return False


def fail_on_lists(check, count=None, start=0):
    """Fails on the first entry from `start` on whose "keypoints" is missing
    or not `count` finite numbers (with count None: a positive multiple of 3)."""
    entries = check.entries
    for i in range(start, len(entries)):
        entry = entries[i]
        if "keypoints" not in entry:
            check.fail(i, 'missing "keypoints"')
        values = entry["keypoints"]
        if not isinstance(values, (list, tuple)) or not all(map(_finite_number, values)):
            check.fail(i, f'"keypoints" must be a list of finite numbers; got {short(values)}')
        if count is None:
            if len(values) == 0 or len(values) % 3:
                check.fail(
                    i,
                    '"keypoints" must hold x, y, v for each keypoint (a '
                    f"positive multiple of 3 numbers); got {len(values)}",
                )
        elif len(values) != count:
            check.fail(
                i,
                f'"keypoints" must hold 3 x {count // 3} = {count} numbers '
                f"(x, y, v per sigma); got {len(values)}",
            )
    raise AssertionError("unreachable: the native keypoint check failed")


def read_lists(check):
    """(values, lengths) of the entries' keypoint lists, back to back."""
    values, lengths, bad = _native.number_lists(check.entries, "keypoints")
    if bad >= 0:
        fail_on_lists(check)
    return values, lengths


def keypoint_boxes(source, detections):
    """Boxes [x, y, w, h] of keypoint results given without boxes, as the
    official loader makes them: the extent of all their keypoints, labelled
    or not; and the lists read, (values, lengths)."""
    check = Checker(source, "results", detections)
    values, lengths = read_lists(check)
    if np.any(lengths == 0) or np.any(lengths % 3):
        fail_on_lists(check)
    boxes = np.zeros((len(lengths), 4))
    points = values.reshape(-1, 3)
    if len(points):
        starts = (np.cumsum(lengths) - lengths) // 3
        x0 = np.minimum.reduceat(points[:, 0], starts)
        x1 = np.maximum.reduceat(points[:, 0], starts)
        y0 = np.minimum.reduceat(points[:, 1], starts)
        y1 = np.maximum.reduceat(points[:, 1], starts)
        boxes = np.stack([x0, y0, x1 - x0, y1 - y0], axis=1)
    return boxes, (values, lengths)
