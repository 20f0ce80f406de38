"""Masks of the training-loop metric. Each image's masks arrive as an
N x H x W array or a list of RLE dicts; they are checked and encoded once, on
update, and the state keeps only their compressed RLE bytes (back to back,
with a length and a size per mask), which concatenate and pickle like the
other columns."""

from collections.abc import Mapping

import numpy as np

from . import _native
from ._workers import worker_count

_PIXELS_PER_WORKER = 1 << 21


class ImageMasks:
    """One image's masks, encoded: the native set, its RLE bytes and the
    common size (None when there are no masks)."""

    def __init__(self, masks, size):
        rles = masks.rles()
        self.masks = masks
        self.size = size
        self.count = len(rles)
        self.lengths = np.array([len(r["counts"]) for r in rles], dtype=np.int64)
        self.bytes = np.frombuffer(b"".join(r["counts"] for r in rles), dtype=np.uint8)
        self.sizes = np.array([r["size"] for r in rles], dtype=np.int64).reshape(-1, 2)


def _size_text(size):
    return f"{size[0]} x {size[1]}"


def _from_rles(value, where):
    try:
        masks = _native.masks_from_rles([dict(v) for v in value])
    except _native.MaskError as error:
        raise ValueError(f"{where}[{error.index}]: {error.detail}") from None
    sizes = [tuple(r["size"]) for r in masks.rles()]
    for row, size in enumerate(sizes):
        if size != sizes[0]:
            raise ValueError(
                f"{where}[{row}]: is {_size_text(size)} (height x width), "
                f"mask 0 of the same image is {_size_text(sizes[0])}"
            )
    return ImageMasks(masks, sizes[0])


def encode(value, where, as_numpy):
    """The masks of one image, from an N x H x W array of booleans or 0/1
    integers (anything `as_numpy` can view, such as a list of H x W arrays)
    or a list of RLE dicts."""
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, Mapping) for v in value):
        return _from_rles(value, where)
    array = as_numpy(value, where)
    if array.ndim != 3:
        if array.size == 0:
            return ImageMasks(_native.masks_from_rles([]), None)
        raise ValueError(
            f"{where}: must be an N x H x W array or a list of RLE dicts; "
            f"got shape {tuple(array.shape)}"
        )
    if array.dtype.kind == "b":
        pixels = array.view(np.uint8)
    elif array.dtype.kind in "iu":
        bad = (array != 0) & (array != 1)
        if bad.any():
            row = int(np.argmax(bad.reshape(len(array), -1).any(axis=1)))
            raise ValueError(f"{where}[{row}]: holds a value other than 0 and 1")
        pixels = array.astype(np.uint8)
    else:
        raise TypeError(f"{where}: must hold booleans or 0/1 integers; got dtype {array.dtype}")
    # A thread pays off for a few million pixels; fewer encode faster on fewer.
    workers = max(1, min(worker_count(), pixels.size // _PIXELS_PER_WORKER))
    masks = _native.masks_from_stack(np.ascontiguousarray(pixels), workers)
    return ImageMasks(masks, tuple(array.shape[1:]) if len(array) else None)


def check_sizes(pred, target, image):
    """Prediction and target masks of one image are drawn on the same image."""
    if pred.size is not None and target.size is not None and pred.size != target.size:
        raise ValueError(
            f'predictions[{image}]["masks"]: are {_size_text(pred.size)} (height x width) '
            f'but targets[{image}]["masks"] are {_size_text(target.size)}'
        )


def mask_set(columns):
    """The native set of a side's stored masks."""
    counts = columns["mask_bytes"].tobytes()
    ends = np.cumsum(columns["mask_length"]).tolist()
    starts = [0] + ends[:-1]
    rles = [
        {"size": size, "counts": counts[a:b]}
        for size, a, b in zip(columns["mask_size"].tolist(), starts, ends)
    ]
    return _native.masks_from_rles(rles, workers=worker_count())
