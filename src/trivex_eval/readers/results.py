"""Results sets: a path, a list of detection dicts or an array of rows read
into columns against a ground truth, as the official loadRes numbers them.

Three routes, each to the same columns and messages: plain box results
(the native reader of the file, or the native column pass of a list), whose
dicts are made only if `dataset` is asked for; keypoint results without
boxes, whose boxes are the extents of their keypoints; and the full route
for everything else (boxes made from masks, values the Python checks judge),
on dicts of our own, numbered at once."""

import functools
import itertools
import operator
import os
import stat
import warnings

import numpy as np

from .. import _native, _segm
from .._errors import COCOFormatError
from .._workers import worker_count
from . import ids as _ids
from .areas import coco_mask_area_rows, result_areas
from .boxes import keypoints_without_boxes, result_boxes
from .checks import MAX_ID, RESULT_FIELDS, Checker
from .columns import Columns
from .keypoints import keypoint_boxes
from .text import (
    Detection,
    check_utf8,
    collector_paused,
    opened,
    read_detections,
    read_json,
)


def results(gt, given, official=False):
    """The columns of results `given` (a path, a list of dicts or an array
    of rows) for the ground truth `gt` (an object with the columns of one).
    With `official`: results that the official loadRes has numbered
    already, whose "area" is taken as given."""
    source, check, detections, copy = _input(given)
    res = Columns(source, True, gt.image_map, gt.category_map, gt.imgs, gt.cats)
    check.objects()
    image_values = check.id_values("image_id")
    category_values = check.id_values("category_id")
    res.ann_image = check.keys(
        "image_id",
        gt.image_map,
        "an image of the ground truth (Results do not correspond to current coco set)",
        image_values,
    )
    res.ann_category = check.keys("category_id", gt.category_map, None, category_values)
    _warn_unknown_categories(res)
    sections = (list(gt.dataset.get("images", [])), list(gt.dataset.get("categories", [])))
    if (
        not official
        and check.native is not None
        and not isinstance(detections, (bytes, BareDetections))
        and keypoints_without_boxes(detections)
    ):
        return _keypoint_results(res, check, detections, sections, copy)
    if check.native is None or "bbox" in check.native[2]:
        # Boxes to make from masks, or to judge in Python: the full route.
        if isinstance(detections, bytes):
            detections = read_json(given, detections)
        if not official:
            masked = _mask_route(res, check, detections, sections, copy)
            if masked is not None:
                return masked
        return _full_route(res, detections, sections, copy, official)
    boxes = check.box_column()
    score = check.score_column()
    area = check.area_column(boxes) if official else result_areas(check, boxes)
    res.set_results(boxes, score, area)
    res.make_dataset = functools.partial(
        _dataset, *sections, detections, area, copy, source=res.source
    )
    if not isinstance(detections, (bytes, BareDetections)):
        res.mask_source = detections
    return res


def _input(given):
    """(source, checker, detections, copy) of results given as an array, a
    list or a path; `copy`: the detections are the caller's dicts, which
    `dataset` must copy."""
    if isinstance(given, np.ndarray):
        source, detections = "results array", numpy_detections(given)
        return source, _checker(source, detections), detections, False
    if isinstance(given, (list, tuple)):
        source = "results list"
        # The list as it is now; its dicts are read here, not copied.
        detections = list(given)
        check = _checker(source, detections)
        if check.native is not None:
            return source, check, detections, True
        # Dict subclasses may answer lookups their own way: read plain
        # copies, which `dataset` will then hold.
        detections = [dict(d) if isinstance(d, dict) else d for d in detections]
        return source, _checker(source, detections), detections, False
    source = str(given)
    check, detections = _read_file(source, given)
    return source, check, detections, False


def _checker(source, detections, record_type=None):
    """The checker of results, with the native pass of their columns."""
    return Checker(source, "results", detections, fields=RESULT_FIELDS, record_type=record_type)


def _warn_unknown_categories(res):
    unknown = int(np.count_nonzero(res.ann_category == _ids.UNKNOWN))
    if unknown:
        warnings.warn(
            f"{res.source}: {unknown} results have a category that the ground truth "
            "does not have; they are kept and not evaluated, as in the official "
            "COCO API",
            UserWarning,
            stacklevel=4,
        )


def _full_route(res, detections, sections, copy, official):
    """Results that are not all plain boxes (boxes made from masks or
    keypoints, as the official loadRes makes them), on dicts of our own,
    numbered in place."""
    with collector_paused():
        if copy:
            detections = [dict(d) if isinstance(d, dict) else d for d in detections]
        check = Checker(res.source, "results", detections)
        boxed = not keypoints_without_boxes(detections)
        mask_areas = None
        if boxed:
            boxes, mask_areas = result_boxes(res, check, detections)
        else:
            boxes, res.ann_keypoints = keypoint_boxes(res.source, detections)
            res.box_from_mask = np.zeros(len(detections), dtype=bool)
        score = check.numbers("score", check.column("score"))
        if official:
            area = result_areas(check, boxes, given=check.area_column(boxes))
        elif mask_areas is not None:
            from_mask = coco_mask_area_rows(detections, res.box_from_mask)
            area = result_areas(check, boxes, from_mask, mask_areas)
        else:
            area = result_areas(check, boxes)
        res.set_results(boxes, score, area)
        made = res.box_from_mask if boxed else None
        res.dataset = {
            "images": sections[0],
            "categories": sections[1],
            "annotations": _numbered(detections, area, False, boxes, made),
        }
    return res


def _mask_route(res, check, detections, sections, copy):
    """Results that all give a segmentation and no box, the form training
    code hands over: their masks, areas and boxes come from one native pass
    over the dicts, and the numbered dicts of `dataset` are made on first
    access. None where the route does not apply or a mask is refused (the
    full route then names the first bad result in its own order)."""
    if check.native is None or any(map(operator.contains, detections, itertools.repeat("bbox"))):
        return None
    masks = _segm.build_of_annotations(res, detections, strict=False)
    if masks is None:
        return None
    res.mask_set = masks
    # As loadRes makes them: each box and area is its mask's.
    res.box_from_mask = np.ones(len(detections), dtype=bool)
    boxes = masks.boxes()
    area = result_areas(check, boxes, res.box_from_mask, masks.areas())
    res.set_results(boxes, check.score_column(), area)
    res.make_dataset = functools.partial(
        _dataset, *sections, detections, area, copy, boxes, res.box_from_mask, source=res.source
    )
    return res


def _keypoint_results(res, check, detections, sections, copy):
    """Keypoint results without boxes: the box and area of each is the
    extent of its keypoints, as the official loadRes makes them. The columns
    come from the checker's pass and one read of the keypoint lists; the
    numbered dicts of `dataset` are made on first access."""
    boxes, res.ann_keypoints = keypoint_boxes(res.source, detections)
    score = check.score_column()
    area = result_areas(check, boxes)
    res.set_results(boxes, score, area)
    res.make_dataset = functools.partial(
        _dataset, *sections, detections, area, copy, boxes, source=res.source
    )
    return res


def _read_file(source, path):
    """The checker of a results file's columns, and what its `dataset` is
    made from: where the file reads as plain box results, their columns (if
    they give the parsed objects back) or the file's text, parsed only if
    the dicts are asked for; else the parsed list."""
    with opened(path) as handle:
        text = None
        if stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            # Read natively through a map whose pages go as they are read:
            # the text never stays in memory whole beside the columns.
            columns = _native.parse_detections_file(handle.fileno(), worker_count())
        else:  # a pipe, read once
            text = handle.read()
            columns = _native.parse_detections(text, worker_count())
        check, fields = plain_checker(source, columns)
        if check is not None and fields is not None:
            # The text is not kept: the columns hold all of it.
            return check, BareDetections(check.native[0], fields)
        if text is None:
            # The map does not move the file's position.
            text = handle.read()
    if check is not None:
        return check, text
    check_utf8(path, text)
    records = read_detections(text)
    if records is not None:
        check = _checker(source, records, Detection)
        if check.native is not None:
            return check, text
    detections = read_json(path, text)
    if not isinstance(detections, list):
        raise COCOFormatError(
            f"{source}: results must be a JSON list of detections; got {type(detections).__name__}"
        )
    return _checker(source, detections), detections


def plain_columns(source, text):
    """(checker, fields): a checker holding the columns of the native reader
    of plain box results (from bytes or a read-only map of them), or None
    where that reader does not decide; and the field names, in the file's
    order, where the columns give the parsed objects back exactly (see
    BareDetections), else None. The reader skips keys it does not read,
    "area" among them, which loadRes never reads (a result's area is its
    box's); a text with a \\u escape, which may spell a key it reads, is not
    plain here, nor is one with a value the checks would name."""
    return plain_checker(source, _native.parse_detections(text, worker_count()))


def plain_checker(source, columns):
    """plain_columns of the columns the native reader gave (or None)."""
    if columns is None or columns.pop("escaped"):
        return None, None
    fields = columns.pop("fields")
    boxes = columns["bbox"]
    count = len(boxes)
    # Reductions, not masks: no temporary column of a large file.
    if count and (
        any(
            abs(int(v)) > MAX_ID
            for key in ("image_id", "category_id")
            for v in (columns[key].min(), columns[key].max())
        )
        or boxes[:, 2:].min() < 0
    ):
        return None, None
    check = Checker(source, "results", None)
    columns["area"] = np.zeros(count)
    check.native = (columns, {"area": np.zeros(count, dtype=bool)}, {}, -1)
    return check, fields


class BareDetections:
    """Results whose every object held exactly `fields`, in that order,
    with a fraction or exponent in each number of bbox and score: the
    columns read give each parsed object back (the same ints and correctly
    rounded doubles), so their dicts are made of the columns, not the text."""

    def __init__(self, columns, fields):
        self.columns = {name: columns[name] for name in fields}
        self.fields = fields

    def dicts(self):
        values = [self.columns[name].tolist() for name in self.fields]
        fields = self.fields
        with collector_paused():
            return [dict(zip(fields, row)) for row in zip(*values)]


def _dataset(images, categories, detections, area, copy, boxes=None, made=None, source="results"):
    if isinstance(detections, BareDetections):
        detections = detections.dicts()
    elif isinstance(detections, bytes):  # text that parsed once already
        # By the loader's own rule, which reads what msgspec refuses (1e999).
        detections = read_json(source, detections)
    return {
        "images": images,
        "categories": categories,
        "annotations": _numbered(detections, area, copy, boxes, made),
    }


def _numbered(detections, area, copy, boxes=None, made=None):
    """The detections with "id" (from 1), "area" (as loadRes set it) and
    "iscrowd" 0 added; copies of the dicts if `copy`. "bbox" is set to
    `boxes`: in the rows `made` (boxes made from masks) first, else in all
    rows last, in the order of keys the official loader leaves."""
    numbered = []
    box_list = None if boxes is None else boxes.tolist()
    with collector_paused():
        for number, (detection, a) in enumerate(zip(detections, area.tolist()), start=1):
            if copy:
                detection = dict(detection)
            if made is not None and made[number - 1]:
                detection["bbox"] = box_list[number - 1]
            detection["id"] = number
            detection["area"] = a
            detection["iscrowd"] = 0
            numbered.append(detection)
        if box_list is not None and made is None:
            for detection, box in zip(numbered, box_list):
                detection["bbox"] = box
    return numbered


def numpy_detections(data):
    """Detection dicts from an array of rows [image_id, x, y, w, h, score,
    category_id], as the official API reads them (ids cast to int)."""
    array = np.asarray(data)
    if array.ndim != 2 or array.shape[1] != 7:
        raise ValueError(
            "loadNumpyAnnotations: needs an array of rows [image_id, x, y, w, h, "
            f"score, category_id], shape (N, 7); got shape {array.shape}"
        )
    if array.dtype.kind not in "iuf":
        raise ValueError(f"loadNumpyAnnotations: needs a numeric array; got dtype {array.dtype}")
    values = array.astype(np.float64)
    if not np.all(np.isfinite(values)):
        i = int(np.argmax(~np.all(np.isfinite(values), axis=1)))
        raise ValueError(
            f"loadNumpyAnnotations: row {i} holds a value that is not finite: {values[i].tolist()}"
        )
    image = values[:, 0].astype(np.int64).tolist()
    category = values[:, 6].astype(np.int64).tolist()
    boxes = values[:, 1:5].tolist()
    scores = values[:, 5].tolist()
    return [
        {"image_id": i, "bbox": b, "score": s, "category_id": c}
        for i, b, s, c in zip(image, boxes, scores, category)
    ]
