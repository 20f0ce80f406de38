"""Segmentation masks of a COCO ground truth or results set, for the "segm"
evaluation: all of an object's segmentations turned into masks in one native
call, bad ones reported by file, entry and field."""

import math
import warnings

import numpy as np

from . import _native
from ._errors import COCOFormatError
from ._workers import worker_count


class _Missing:
    pass


MISSING = _Missing()


# The most pixels a mask holds: its runs are counted in 32 bits.
MAX_PIXELS = 2**32 - 1
_MAX_SIDE = 2**63 - 1


def _side(value):
    """`value` as an image side, None unless it is a non-negative integer
    (int, NumPy integer or integral float) that fits in 64 bits."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (float, np.floating)):
        if not (math.isfinite(value) and float(value).is_integer()):
            return None
        value = int(value)
    elif isinstance(value, np.integer):
        value = int(value)
    elif not isinstance(value, int):
        return None
    return value if 0 <= value <= _MAX_SIDE else None


def size_problem(image):
    """What is wrong with an image's "height" and "width" for its masks, or
    None: each a non-negative integer, together at most MAX_PIXELS pixels.
    A missing side is "" (the message of a missing size says enough)."""
    sides = {field: image.get(field) for field in ("height", "width")}
    for field, value in sides.items():
        if value is None:
            return ""
        if _side(value) is None:
            return f'got "{field}" {value!r}'
    h, w = (_side(v) for v in sides.values())
    if h * w > MAX_PIXELS:
        return f"got {h} x {w}, more than the 2**32-1 pixels of a mask"
    return None


def _plain_sizes(imgs):
    """The (height, width) rows of images whose sides are all plain ints
    that make a usable size, else None (size_problem then judges each)."""
    # Lists of ints: no tuple per image for the collector to count.
    sides = [i.get(field) for field in ("height", "width") for i in imgs.values()]
    if not all(type(v) is int for v in sides):
        return None
    try:
        h, w = np.array(sides, dtype=np.int64).reshape(2, -1)
    except OverflowError:
        return None
    usable = (h >= 0) & (w >= 0) & (w <= MAX_PIXELS // np.maximum(h, 1))
    return np.stack([h, w], axis=1) if usable.all() else None


def image_sizes(imgs, image_of_annotation):
    """Height and width of each annotation's image, -1 where the image gives
    no usable size (see size_problem)."""
    ids = np.fromiter(imgs.keys(), dtype=np.int64, count=len(imgs))
    sizes = _plain_sizes(imgs)
    if sizes is None:
        sizes = [
            (-1, -1) if size_problem(i) is not None else (_side(i["height"]), _side(i["width"]))
            for i in imgs.values()
        ]
        sizes = np.array(sizes, dtype=np.int64).reshape(-1, 2)
    order = np.argsort(ids)
    position = (
        order[np.searchsorted(ids[order], image_of_annotation)]
        if len(ids)
        else (np.zeros(0, dtype=np.int64))
    )
    return sizes[position, 0], sizes[position, 1]


def _where(coco, i):
    if coco.is_results:
        return f"results[{i}]"
    ids = getattr(coco, "ann_id_values", coco.ann_ids)
    return f"annotations[{i}] (id {ids[i] if isinstance(ids, list) else int(ids[i])})"


def _fail(coco, i, problem):
    raise COCOFormatError(f'{coco.source}: {_where(coco, i)}: "segmentation": {problem}')


def build(coco, segmentations):
    """The masks of `segmentations`, one per annotation of `coco`."""
    return _built(
        coco,
        lambda heights, widths: _native.masks_from_segmentations(
            segmentations, heights, widths, worker_count()
        ),
    )


def build_of_annotations(coco, annotations, boxes=None, strict=True):
    """The masks of the "segmentation" of each of `annotations` (the dicts of
    `coco`'s annotations), read straight from the dicts; with `boxes`
    (results), a result without one is its box. Unless `strict`, None
    where one is refused."""
    return _built(
        coco,
        lambda heights, widths: _native.masks_from_annotations(
            annotations, heights, widths, worker_count(), boxes
        ),
        strict,
    )


def _built(coco, make, strict=True):
    """make(heights, widths): the masks, each annotation's image's height
    and width given; a refusal raised in the words of `coco`'s source
    (unless `strict`, None then)."""
    # A COCO object keys its images by int64 keys; other holders (LVIS's
    # results) by their integer ids.
    images = coco.images_by_key() if hasattr(coco, "images_by_key") else coco.imgs
    heights, widths = image_sizes(images, coco.ann_image)
    try:
        masks = make(heights, widths)
    except _native.MaskError as error:
        refused = error
    else:
        _warn_other_sizes(coco, masks, heights, widths)
        return masks
    if not strict:
        return None
    # Worded outside the handler, so that the native error is no part of the report.
    bad = refused.index
    if refused.kind == "missing":
        _missing(coco, bad)
    if refused.kind == "image_size":
        key = int(coco.ann_image[bad])
        image = (
            coco.image_map.ids(coco.ann_image[bad : bad + 1])[0]
            if hasattr(coco, "image_map")
            else key
        )
        problem = size_problem(images[key]) if key in images else ""
        raise COCOFormatError(
            f'{coco.source}: {_where(coco, bad)}: "segmentation" needs "height" and '
            f'"width" (non-negative integers) in image {image}'
            + (f"; {problem}" if problem else "")
        )
    _fail(coco, bad, refused.detail)


def _warn_other_sizes(coco, masks, heights, widths):
    """Says where an RLE's size is not its image's: read at its own size, as
    the official API reads it, it matches no mask of another size."""
    sizes = masks.sizes()
    other = (sizes[:, 0] != heights) | (sizes[:, 1] != widths)
    if not other.any():
        return
    i = int(np.argmax(other))
    warnings.warn(
        f"{coco.source}: {_where(coco, i)}: RLE size {sizes[i].tolist()} differs from its "
        f"image's [{int(heights[i])}, {int(widths[i])}] ({int(other.sum())} such masks); "
        "each is read at its own size, as the official API reads it, and matches no mask "
        "of another size",
        UserWarning,
        stacklevel=5,
    )


def _missing(coco, i):
    raise COCOFormatError(
        f'{coco.source}: {_where(coco, i)}: missing "segmentation" (needed for iou_type "segm")'
    )


def masks_of(coco, source=None):
    """The masks of all annotations of a COCO object, read from its dicts in
    one native pass: a ground truth's segmentations, or a results set's (a
    result without one is its box, as the official API makes it), from
    `source` where given (the results as loaded, whose numbered dicts need
    not be made for this)."""
    if coco.is_results:
        annotations = coco.dataset["annotations"] if source is None else source
        return build_of_annotations(coco, annotations, coco.ann_bbox)
    return build_of_annotations(coco, coco.annotation_dicts())


def result_segmentations(detections, boxes=None):
    """Each result's segmentation; a result without one is its box, as the
    official API's loadRes makes it (`boxes` then gives them)."""
    segmentations = []
    for i, d in enumerate(detections):
        s = d.get("segmentation", MISSING)
        if s is MISSING:
            x, y, w, h = boxes[i].tolist()
            s = [[x, y, x, y + h, x + w, y + h, x + w, y]]
        segmentations.append(s)
    return segmentations


def grouped_iou(gt_masks, dt_masks, gt_crowd, dt_rows, gt_rows, dt_offsets, gt_offsets):
    """Mask IoU blocks in the layout of `_native.grouped_box_iou`."""
    return _native.grouped_mask_iou(
        dt_masks,
        np.asarray(dt_rows, dtype=np.int64),
        gt_masks,
        np.asarray(gt_rows, dtype=np.int64),
        gt_crowd[gt_rows],
        dt_offsets,
        gt_offsets,
        worker_count(),
    )
