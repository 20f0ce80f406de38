"""Masks in the COCO run-length encoding, with the functions, argument forms
and results of the official COCO API's mask module (pycocotools.mask).

An RLE is a dict {"size": [height, width], "counts": bytes}: the lengths of
alternating background and foreground runs down the columns (column-major),
starting with background, in the compressed text form. Uncompressed RLEs
({"counts": [run lengths]}) are accepted wherever an RLE is.

Where the official module quietly returns something malformed this one raises
ValueError or TypeError instead: RLEs whose counts do not add up to height x
width, masks of different sizes merged or compared, polygons with an odd
number of coordinates or fewer than three points, pixels other than 0 and 1.
It also takes C-ordered arrays in `encode`, compressed RLEs in `frPyObjects`
and a single flat polygon as one polygon.
"""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _native
from ._workers import worker_count

# {"size": [height, width], "counts": bytes, or a list of run lengths}
_Rle = dict[str, Any]
# One RLE or several.
_Rles = _Rle | Sequence[_Rle]

__all__ = ["area", "decode", "encode", "frPyObjects", "iou", "merge", "toBbox"]


def _rle_list(rleObjs, function):
    """(list of RLE dicts, was a single dict given)."""
    if isinstance(rleObjs, dict):
        return [rleObjs], True
    if isinstance(rleObjs, (list, tuple)):
        return list(rleObjs), False
    raise TypeError(f"{function} needs an RLE dict or a list of them; got {type(rleObjs).__name__}")


def _masks(rles):
    return _native.masks_from_rles(rles, workers=worker_count() if len(rles) > 256 else 1)


def encode(bimask: ArrayLike) -> _Rle | list[_Rle]:
    """RLEs of an H x W mask (one dict) or an H x W x N stack (a list)."""
    array = np.asarray(bimask)
    if array.ndim not in (2, 3):
        raise ValueError(f"encode needs an H x W or H x W x N array; got {array.ndim} dimensions")
    if array.dtype.kind not in "biu":
        raise TypeError(f"encode needs an array of 0 and 1 (uint8 or bool); got {array.dtype}")
    if array.dtype.itemsize != 1 and array.size and not np.all((array == 0) | (array == 1)):
        raise ValueError("encode needs an array of 0 and 1; it holds other values")
    single = array.ndim == 2
    pixels = np.asfortranarray(
        array.reshape(array.shape + (1,)) if single else array, dtype=np.uint8
    )
    try:
        rles = _native.masks_from_pixels(pixels).rles()
    except ValueError as error:
        raise ValueError(f"encode: {error}") from None
    return rles[0] if single else rles


def decode(rleObjs: _Rles) -> NDArray[np.uint8]:
    """H x W uint8 pixels of an RLE, or H x W x N of a list (column-major)."""
    rles, single = _rle_list(rleObjs, "decode")
    pixels = _masks(rles).decode()
    return pixels[:, :, 0] if single else pixels


def area(rleObjs: _Rles) -> np.uint64 | NDArray[np.uint64]:
    """Foreground pixels (uint32) of an RLE or of each of a list."""
    rles, single = _rle_list(rleObjs, "area")
    areas = _masks(rles).areas().astype(np.uint32)
    return areas[0] if single else areas


def toBbox(rleObjs: _Rles) -> NDArray[np.float64]:
    """Bounding box [x, y, w, h] of an RLE, or (N, 4) for a list."""
    rles, single = _rle_list(rleObjs, "toBbox")
    boxes = _masks(rles).boxes()
    return boxes[0] if single else boxes


def merge(rleObjs: Sequence[_Rle], intersect: bool | int = False) -> _Rle:
    """One RLE: the union of a list of RLEs, or their intersection."""
    if not isinstance(rleObjs, (list, tuple)):
        raise TypeError(f"merge needs a list of RLE dicts; got {type(rleObjs).__name__}")
    return _masks(list(rleObjs)).merge(bool(intersect)).rles()[0]


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _is_box_list(objs):
    return all(isinstance(o, (list, tuple, np.ndarray)) and len(o) == 4 for o in objs)


def _iou_kind(objs, name):
    if isinstance(objs, np.ndarray):
        if objs.ndim == 2 and objs.shape[1] == 4:
            return "boxes"
        raise ValueError(f"iou: {name} as an array must have shape (N, 4); got {objs.shape}")
    if isinstance(objs, (list, tuple)):
        if all(isinstance(o, dict) for o in objs):
            return "rles"
        if _is_box_list(objs):
            return "boxes"
    raise TypeError(
        f"iou: {name} must be a list of RLE dicts, a list of boxes [x, y, w, h] or an (N, 4) array"
    )


def iou(dt: Any, gt: Any, iscrowd: ArrayLike) -> NDArray[np.float64] | list[Any]:
    """IoU of every detection (rows) with every ground truth (columns), both
    RLEs or both boxes [x, y, w, h]. For a crowd ground truth the union is
    the detection's own area. An empty list when either side is empty."""
    if len(dt) == 0 or len(gt) == 0:
        return []
    kinds = _iou_kind(dt, "dt"), _iou_kind(gt, "gt")
    if kinds[0] != kinds[1]:
        raise TypeError(f"iou: dt and gt must be of one kind; got {kinds[0]} and {kinds[1]}")
    crowd = np.asarray(iscrowd)
    if crowd.ndim != 1 or len(crowd) != len(gt):
        raise ValueError(
            f"iou: iscrowd must hold one flag per ground truth ({len(gt)}); got {_short(iscrowd)}"
        )
    crowd = crowd.astype(bool)
    if kinds[0] == "boxes":
        ours = _native.box_iou(
            np.asarray(dt, dtype=np.float64), np.asarray(gt, dtype=np.float64), crowd
        )
    else:
        ours = _native.mask_iou(_masks(list(dt)), _masks(list(gt)), crowd)
    return np.asfortranarray(ours)


def frPyObjects(pyobj: Any, h: int, w: int) -> _Rle | list[_Rle]:
    """RLEs of polygons, boxes or RLEs of an h x w image.

    - a list of polygons [x0, y0, x1, y1, ...]: one RLE per polygon;
    - a single polygon (a flat list of numbers): one RLE;
    - boxes [x, y, w, h], as a list or an (N, 4) array: one RLE per box;
    - an RLE dict or a list of them, "counts" as a list of run lengths or
      compressed: the compressed form (each RLE keeps its own size).
    """
    h, w = _side(h, "h"), _side(w, "w")
    if isinstance(pyobj, np.ndarray):
        if pyobj.ndim == 2 and pyobj.shape[1] == 4:
            return _native.masks_from_boxes(pyobj.astype(np.float64), h, w).rles()
        raise ValueError(f"frPyObjects: an array must hold boxes, shape (N, 4); got {pyobj.shape}")
    if isinstance(pyobj, dict):
        return _masks([pyobj]).rles()[0]
    if isinstance(pyobj, (list, tuple)):
        if len(pyobj) == 0:
            return []
        if all(isinstance(o, dict) for o in pyobj):
            return _masks(list(pyobj)).rles()
        if all(_is_number(v) for v in pyobj):
            return _polygons([pyobj], h, w)[0]
        if all(isinstance(o, (list, tuple, np.ndarray)) for o in pyobj):
            if _is_box_list(pyobj):
                return _native.masks_from_boxes(np.asarray(pyobj, dtype=np.float64), h, w).rles()
            return _polygons(pyobj, h, w)
    raise TypeError(f"frPyObjects: input must be polygons, boxes or RLE dicts; got {_short(pyobj)}")


def _polygons(polygons, h, w):
    listed = [p.tolist() if isinstance(p, np.ndarray) else p for p in polygons]
    try:
        return _native.masks_from_polygons(listed, h, w).rles()
    except ValueError as error:
        raise ValueError(f"frPyObjects: {error}") from None


def _side(value, name):
    if (
        isinstance(value, numbers.Real)
        and not isinstance(value, bool)
        and float(value).is_integer()
        and value >= 0
    ):
        return int(value)
    raise ValueError(f"frPyObjects: {name} must be a non-negative integer; got {value!r}")


def _short(value, limit=60):
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."
