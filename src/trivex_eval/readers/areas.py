"""The area of every annotation at load time.

A ground truth's area is the one it gives, else its box's width * height
(or its mask's, where the caller evaluates masks): `checks.Checker.area_column`
reads a file's "area" fields so, `ground_truth_areas` arrays. A result's area
is what the official loaders give it, whatever "area" the result itself
carries (`result_areas`): its box's width * height, or its mask's where the
loader took it from the mask (`coco_mask_area_rows` says where loadRes
does). The evaluation of masks takes every result's mask area for the area
ranges; that choice belongs to the evaluation, not to loading."""

import numpy as np


def box_areas(boxes):
    """width * height of boxes [x, y, w, h] (infinite where it overflows)."""
    with np.errstate(over="ignore"):  # an infinite area is named by the caller
        return boxes[:, 2] * boxes[:, 3]


def ground_truth_areas(given, boxes, mask_areas=None):
    """Areas as given, NaN where none was: the mask's there where
    `mask_areas` holds them, else the box's."""
    area = np.array(given, dtype=np.float64)
    missing = np.isnan(area)
    stand_in = box_areas(boxes) if mask_areas is None else mask_areas
    area[missing] = np.asarray(stand_in, dtype=np.float64)[missing]
    return area


def result_areas(check, boxes, from_mask=None, mask_areas=None, given=None):
    """The areas results are given at load time.

    `given`: the areas the official loadRes set already (the box's where
    None); else the box's w * h. Where `from_mask` is set, the mask's
    (`mask_areas`). `check` names a result whose box area is not finite
    (None: such an area stays)."""
    if given is not None:
        area = np.array(given, dtype=np.float64)
    else:
        area = box_areas(boxes)
    if from_mask is not None and from_mask.any():
        area = np.where(from_mask, np.asarray(mask_areas, dtype=np.float64), area)
    if check is None:
        return area
    bad = np.flatnonzero(~np.isfinite(area))
    if len(bad):
        check.fail(int(bad[0]), '"bbox" width * height is not a finite number')
    return area


def coco_mask_area_rows(detections, box_from_mask):
    """The results whose area the official COCO loadRes takes from the mask:
    those whose box it made from the mask, and where the first result has no
    box (its segmentation branch), every result with a segmentation."""
    if len(box_from_mask) and box_from_mask[0]:
        return np.array(
            [isinstance(d, dict) and "segmentation" in d for d in detections], dtype=bool
        )
    return box_from_mask
