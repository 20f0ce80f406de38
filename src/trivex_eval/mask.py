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
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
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


@contextmanager
def _naming(function: str, noun: str | None = "RLE") -> Iterator[None]:
    """Words the native refusals of the block as `<function>: <noun> <index>:
    <problem>`; without a noun, or for a refusal of no one input, as
    `<function>: <problem>` (polygons name themselves)."""
    try:
        yield
    except _native.MaskError as error:
        where = function if noun is None or error.index < 0 else f"{function}: {noun} {error.index}"
        raise ValueError(f"{where}: {error.detail}") from None


def _rle_list(rleObjs, function):
    """(list of RLE dicts, was a single dict given)."""
    if isinstance(rleObjs, dict):
        return [rleObjs], True
    if isinstance(rleObjs, (list, tuple)):
        return list(rleObjs), False
    raise TypeError(
        f"{function}: rleObjs must be an RLE dict or a list of them; got {type(rleObjs).__name__}"
    )


def _masks(rles):
    return _native.masks_from_rles(rles, workers=worker_count() if len(rles) > 256 else 1)


def encode(bimask: ArrayLike) -> _Rle | list[_Rle]:
    """RLEs of an H x W mask (one dict) or an H x W x N stack (a list)."""
    array = np.asarray(bimask)
    if array.ndim not in (2, 3):
        raise ValueError(
            f"encode: bimask must be an H x W or H x W x N array; got {array.ndim} dimensions"
        )
    if array.dtype.kind not in "biu":
        raise TypeError(
            f"encode: bimask must be an array of 0 and 1 (uint8 or bool); got {array.dtype}"
        )
    if array.dtype not in (np.uint8, np.bool_):
        # Any other integers are checked before the uint8 copy could wrap them.
        bad = array[(array != 0) & (array != 1)]
        if bad.size:
            raise ValueError(f"encode: pixels must be 0 or 1; got {bad.flat[0]}")
    single = array.ndim == 2
    pixels = np.asfortranarray(
        array.reshape(array.shape + (1,)) if single else array, dtype=np.uint8
    )
    with _naming("encode", "mask"):
        rles = _native.masks_from_pixels(pixels).rles()
    return rles[0] if single else rles


def decode(rleObjs: _Rles) -> NDArray[np.uint8]:
    """H x W uint8 pixels of an RLE, or H x W x N of a list (column-major)."""
    rles, single = _rle_list(rleObjs, "decode")
    if not rles:
        raise ValueError("decode: rleObjs must hold at least one RLE; got []")
    with _naming("decode"):
        pixels = _masks(rles).decode()
    return pixels[:, :, 0] if single else pixels


def area(rleObjs: _Rles) -> np.uint64 | NDArray[np.uint64]:
    """Foreground pixels (uint32) of an RLE or of each of a list."""
    rles, single = _rle_list(rleObjs, "area")
    with _naming("area"):
        areas = _masks(rles).areas().astype(np.uint32)
    return areas[0] if single else areas


def toBbox(rleObjs: _Rles) -> NDArray[np.float64]:
    """Bounding box [x, y, w, h] of an RLE, or (N, 4) for a list."""
    rles, single = _rle_list(rleObjs, "toBbox")
    with _naming("toBbox"):
        boxes = _masks(rles).boxes()
    return boxes[0] if single else boxes


def merge(rleObjs: Sequence[_Rle], intersect: bool | int = False) -> _Rle:
    """One RLE: the union of a list of RLEs, or their intersection."""
    if not isinstance(rleObjs, (list, tuple)):
        raise TypeError(f"merge: rleObjs must be a list of RLE dicts; got {type(rleObjs).__name__}")
    with _naming("merge"):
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
        f"iou: {name} must be a list of RLE dicts, a list of boxes [x, y, w, h] or an (N, 4) "
        f"array; got {_short(objs)}"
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
        with _naming("iou", "detection"):
            dt_masks = _masks(list(dt))
        with _naming("iou", "ground truth"):
            gt_masks = _masks(list(gt))
        # A pair of different sizes is named by its detection.
        with _naming("iou", "detection"):
            ours = _native.mask_iou(dt_masks, gt_masks, crowd)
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
            return _boxes(pyobj, h, w)
        raise ValueError(f"frPyObjects: an array must hold boxes, shape (N, 4); got {pyobj.shape}")
    if isinstance(pyobj, dict):
        with _naming("frPyObjects"):
            return _masks([pyobj]).rles()[0]
    if isinstance(pyobj, (list, tuple)):
        if len(pyobj) == 0:
            return []
        if all(isinstance(o, dict) for o in pyobj):
            with _naming("frPyObjects"):
                return _masks(list(pyobj)).rles()
        if all(_is_number(v) for v in pyobj):
            return _polygons([pyobj], h, w)[0]
        if all(isinstance(o, (list, tuple, np.ndarray)) for o in pyobj):
            if _is_box_list(pyobj):
                return _boxes(pyobj, h, w)
            return _polygons(pyobj, h, w)
    raise TypeError(f"frPyObjects: input must be polygons, boxes or RLE dicts; got {_short(pyobj)}")


def _polygons(polygons, h, w):
    listed = [p.tolist() if isinstance(p, np.ndarray) else p for p in polygons]
    with _naming("frPyObjects", None):
        return _native.masks_from_polygons(listed, h, w).rles()


def _boxes(boxes, h, w):
    with _naming("frPyObjects", "box"):
        return _native.masks_from_boxes(np.asarray(boxes, dtype=np.float64), h, w).rles()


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
