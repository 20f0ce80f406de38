"""Boxes that results do not give, made as the official loaders make them:
from the mask of a result that has a segmentation and no box."""

import numpy as np

from .. import _segm


def missing_box(box):
    return box is None or (isinstance(box, list) and not box)


def result_boxes(res, check, detections):
    """Results' boxes; where a result has a segmentation and no box, the box
    of its mask. Sets `res.box_from_mask` and, where masks were made for
    that, `res.mask_set`; returns the boxes and the masks' areas (None where
    no box was made)."""
    raw = check.column("bbox", None, required=False)
    missing = [missing_box(b) for b in raw]
    res.box_from_mask = np.array(missing, dtype=bool)
    if not any(missing):
        return check.boxes(raw), None
    for i, d in enumerate(detections):
        if missing[i] and "segmentation" not in d:
            check.fail(i, 'missing "bbox"')
    if all(missing):
        boxes = np.zeros((len(raw), 4))
    else:
        boxes = check.boxes([[0, 0, 0, 0] if m else b for m, b in zip(missing, raw)])
    masks = _segm.build_of_annotations(res, detections, boxes)
    res.mask_set = masks
    where = np.flatnonzero(missing)
    boxes[where] = masks.boxes()[where]
    return boxes, masks.areas()


def keypoints_without_boxes(detections):
    """As the official loader decides, on the first result: keypoint results
    without a box or a segmentation take the extent of their keypoints as
    box and area."""
    first = detections[0] if detections else None
    if not isinstance(first, dict) or "keypoints" not in first or "segmentation" in first:
        return False
    return missing_box(first.get("bbox"))
