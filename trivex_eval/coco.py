"""Ground-truth and results files in the COCO JSON format.

Everything is checked once, at load time, and a failure names the file, the
entry and the field. Nothing that fails a check is dropped quietly.

Files are parsed with msgspec. The columns of a list of annotations are read
in one native pass (`_native.extract_columns`), which notes the first failing
entry of every field; the NumPy checks below serve the lists that pass leaves
to Python (dict subclasses, NumPy scalars), to the same messages."""

from __future__ import annotations

import contextlib
import gc
import json
import math
import numbers
import os
from collections import defaultdict
import functools
from collections.abc import Sequence
from functools import cached_property
from typing import Any, Union

import msgspec
import numpy as np
from numpy.typing import NDArray

from . import _native, _segm
from ._columnar import worker_count

# Several ids, or (where a query takes it) one.
_IdList = Union[Sequence[int], NDArray[np.integer]]
_Ids = Union[int, _IdList]

# Image and category ids reach the native store as doubles; beyond 2**53 two
# different ids could share a key.
_MAX_ID = 2**53


class COCOFormatError(ValueError):
    """A ground-truth or results file that does not follow the COCO format."""


def _short(value, limit=60):
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


@contextlib.contextmanager
def _collector_paused():
    # Parsing a file or copying many small dicts makes no reference cycles,
    # yet it sets off the cycle collector again and again: pause it meanwhile.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


_decode_json = msgspec.json.Decoder().decode


class _Detection(msgspec.Struct, gc=False):
    """The fields of one result that the evaluation reads, as a typed parse
    makes them without a dict per result; the values are whatever JSON holds
    (the checks judge them), and the file's other keys stay in its text."""

    image_id: Any
    category_id: Any
    bbox: Any
    score: Any
    area: Any = None


_decode_detections = msgspec.json.Decoder(list[_Detection]).decode


def _read_bytes(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise COCOFormatError(f"{path}: cannot read the file: {error.strerror}") from None


def _read_detections(text):
    """The results of a file as _Detection records, or None where it is not
    a list of objects with the four fields: the general parse decides then."""
    try:
        with _collector_paused():
            return _decode_detections(text)
    except (msgspec.DecodeError, RecursionError):
        return None


def _read_json(path, text=None):
    if text is None:
        text = _read_bytes(path)
    try:
        with _collector_paused():
            return _decode_json(text)
    except (msgspec.DecodeError, RecursionError):  # deep nesting raises the latter
        pass
    # The standard library reads every document msgspec reads to the same
    # values; it also reads what msgspec refuses and this loader has always
    # taken (NaN, Infinity, UTF-16 text, numbers beyond a double), and it words
    # the error, with line and column, for a document that is not JSON.
    try:
        with _collector_paused():
            return json.loads(text)
    except json.JSONDecodeError as error:
        raise COCOFormatError(
            f"{path}: not valid JSON: {error.msg} (line {error.lineno}, "
            f"column {error.colno})"
        ) from None
    except (UnicodeDecodeError, RecursionError) as error:
        raise COCOFormatError(f"{path}: not valid JSON: {error}") from None


def _problem(check, key, kind, value):
    """The words for a value of `key` that fails `check` ("id", "number",
    "flag" or "box") in the way `kind` says."""
    if kind == "missing":
        return f'missing "{key}"'
    if check == "id":
        if kind == "positive":
            return f'"{key}" must be a positive integer; got {value}'
        if kind == "range":
            return (f'"{key}" {value} is outside the supported id range '
                    f"(magnitude at most 2**53)")
        return f'"{key}" must be an integer; got {_short(value)}'
    if check == "number":
        if kind == "negative":
            return f'"{key}" must not be negative; got {value}'
        return f'"{key}" must be a finite number; got {_short(value)}'
    if check == "flag":
        return f'"{key}" must be 0 or 1; got {_short(value)}'
    if kind == "negative":
        return f'"{key}" has a negative width or height; got {_short(value)}'
    return f'"{key}" must be four finite numbers [x, y, width, height]; got {_short(value)}'


def _is_number(value):
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond the range of a double
        return False


def _has_bool(values):
    return any(v.__class__ is bool for v in values)


# The fields each list is read for: (key, kind, presence), as
# _native.extract_columns takes them.
_ID_FIELDS = [("id", "id", "required")]
_GROUND_TRUTH_FIELDS = [
    ("id", "positive_id", "required"), ("image_id", "id", "required"),
    ("category_id", "id", "required"), ("bbox", "box", "required"),
    ("iscrowd", "flag", "optional"), ("area", "non_negative", "nullable")]
_RESULT_FIELDS = [
    ("image_id", "id", "required"), ("category_id", "id", "required"),
    ("bbox", "box", "required"), ("score", "number", "required"),
    ("area", "non_negative", "nullable")]


class _Checker:
    """Column extraction and checks over one list of JSON objects.

    With `fields`, the columns come from one native pass, which records the
    first failing entry of every field; each accessor below raises for its
    field's failure in the order the checks run. Where the native pass leaves
    the list to Python (it returns None), the columns are read and checked
    here with NumPy, to the same messages."""

    def __init__(self, source, section, entries, label=None, fields=None,
                 record_type=None):
        self.source = source
        self.section = section
        self.entries = entries
        # label(i) -> extra words naming entry i, such as its id.
        self.label = label
        self.native = None if fields is None else _native.extract_columns(
            entries, fields, record_type)

    def where(self, i):
        name = f"{self.section}[{i}]"
        if self.label is not None:
            name += self.label(i)
        return name

    def fail(self, i, problem):
        raise COCOFormatError(f"{self.source}: {self.where(i)}: {problem}")

    def _recorded(self, check, key):
        """The native column of `key`, after raising for its recorded failure."""
        columns, _, failures, _ = self.native
        if key in failures:
            i, kind = failures[key]
            entry = self.entries[i]
            value = entry.get(key) if isinstance(entry, dict) else getattr(entry, key)
            self.fail(i, _problem(check, key, kind, value))
        return columns[key]

    def objects(self):
        if self.native is not None:
            i = self.native[3]
            if i >= 0:
                self.fail(i, f"must be a JSON object; got {_short(self.entries[i])}")
            return
        for i, entry in enumerate(self.entries):
            if type(entry) is not dict and not isinstance(entry, dict):
                self.fail(i, f"must be a JSON object; got {_short(entry)}")

    def column(self, key, default=None, required=True):
        if required:
            try:
                return [entry[key] for entry in self.entries]
            except KeyError:
                for i, entry in enumerate(self.entries):
                    if key not in entry:
                        self.fail(i, _problem("id", key, "missing", None))
                raise
        return [entry.get(key, default) for entry in self.entries]

    # The columns of the native pass, each after raising for its field's
    # recorded failure; without the pass, the Python checks below.

    def id_column(self, key, positive=False):
        if self.native is not None:
            return self._recorded("id", key)
        return self.ids(key, self.column(key), positive)

    def score_column(self):
        if self.native is not None:
            return self._recorded("number", "score")
        return self.numbers("score", self.column("score"))

    def flag_column(self, key):
        if self.native is not None:
            return self._recorded("flag", key)
        return self.flags(key, self.column(key, 0, required=False))

    def box_column(self):
        if self.native is not None:
            return self._recorded("box", "bbox")
        return self.boxes(self.column("bbox"))

    def area_column(self, boxes):
        """Areas as given, or the box's w * h where "area" is missing or null."""
        with np.errstate(over="ignore"):  # an infinite box area is named below
            box_area = boxes[:, 2] * boxes[:, 3]
        if self.native is None:
            raw_area = self.column("area", None, required=False)
            if any(a is None for a in raw_area):
                raw_area = [b if a is None else a
                            for a, b in zip(raw_area, box_area.tolist())]
            return self.numbers("area", raw_area, non_negative=True)
        columns, present, failures, _ = self.native
        given = present["area"]
        area = np.where(given, columns["area"], box_area)
        # A box area can overflow to infinity; it is checked as if given.
        overflow = np.flatnonzero(~given & ~np.isfinite(area))
        if len(overflow) and ("area" not in failures or overflow[0] < failures["area"][0]):
            i = int(overflow[0])
            self.fail(i, _problem("number", "area", "type", float(area[i])))
        self._recorded("number", "area")
        return area

    # The Python checks of one column of values.

    def ids(self, key, values, positive=False):
        if not values:
            return np.zeros(0, dtype=np.int64)
        array = _as_array(values)
        ok = array.dtype.kind in "iu" and array.ndim == 1
        if ok and len(array):
            ok = bool(np.all(np.abs(array) <= _MAX_ID))
            if ok and positive:
                ok = bool(np.all(array >= 1))
        if ok and not _has_bool(values):
            return array.astype(np.int64)
        for i, value in enumerate(values):
            if not isinstance(value, numbers.Integral) or isinstance(value, bool):
                self.fail(i, _problem("id", key, "type", value))
            if positive and value < 1:
                self.fail(i, _problem("id", key, "positive", value))
            if abs(value) > _MAX_ID:
                self.fail(i, _problem("id", key, "range", value))
        raise AssertionError("unreachable: the vectorised id check failed")

    def numbers(self, key, values, non_negative=False):
        if not values:
            return np.zeros(0)
        array = _as_array(values)
        ok = array.dtype.kind in "iuf" and array.ndim == 1
        if ok:
            array = array.astype(np.float64)
            ok = bool(np.all(np.isfinite(array)))
            if ok and non_negative:
                ok = bool(np.all(array >= 0))
        if ok and not _has_bool(values):
            return array
        for i, value in enumerate(values):
            if not _is_number(value):
                self.fail(i, _problem("number", key, "type", value))
            if non_negative and value < 0:
                self.fail(i, _problem("number", key, "negative", value))
        # Numbers NumPy keeps as objects, such as integers beyond 64 bits.
        return np.array([float(v) for v in values])

    def flags(self, key, values):
        if not values:
            return np.zeros(0, dtype=bool)
        array = _as_array(values)
        if array.dtype.kind in "biu" and array.ndim == 1 and bool(
                np.all((array == 0) | (array == 1))):
            return array.astype(bool)
        for i, value in enumerate(values):
            if value not in (0, 1) or not isinstance(value, (numbers.Integral, bool)):
                self.fail(i, _problem("flag", key, "type", value))
        raise AssertionError("unreachable: the vectorised flag check failed")

    def boxes(self, values):
        try:
            array = np.array(values) if values else np.zeros((0, 4))
        except (ValueError, TypeError, OverflowError):
            array = None
        ok = (array is not None and array.ndim == 2 and array.shape[1] == 4
              and array.dtype.kind in "iuf")
        if ok:
            array = array.astype(np.float64)
            ok = bool(np.all(np.isfinite(array))) and not any(
                _has_bool(box) for box in values)
        if not ok:
            for i, box in enumerate(values):
                if not (isinstance(box, (list, tuple)) and len(box) == 4
                        and all(_is_number(v) for v in box)):
                    self.fail(i, _problem("box", "bbox", "type", box))
            # Numbers NumPy keeps as objects, such as integers beyond 64 bits.
            array = np.array([[float(v) for v in box] for box in values])
        bad = (array[:, 2] < 0) | (array[:, 3] < 0)
        if bad.any():
            i = int(np.argmax(bad))
            self.fail(i, _problem("box", "bbox", "negative", values[i]))
        return array

    def unique(self, key, ids):
        if len(ids) < 2:
            return
        order = np.argsort(ids, kind="stable")
        same = ids[order[1:]] == ids[order[:-1]]
        if same.any():
            # The earliest entry in file order that repeats an id seen before.
            later = order[1:][same]
            i = int(later.min())
            first = int(np.flatnonzero(ids == ids[i])[0])
            self.fail(i, f'duplicate "{key}" {int(ids[i])} (first used by '
                         f"{self.section}[{first}])")

    def known(self, key, values, known_ids, what):
        present = np.isin(values, known_ids)
        if not present.all():
            i = int(np.argmin(present))
            self.fail(i, f'"{key}" {int(values[i])} is not {what}')


def _result_boxes(res, check, detections):
    """Results' boxes and, where a result has a segmentation and no box, the
    box and area of its mask (None elsewhere), as the official loadRes does."""
    raw = check.column("bbox", None, required=False)
    missing = [b is None or (isinstance(b, list) and not b) for b in raw]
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
    masks = _segm.build(res, _segm.result_segmentations(detections, boxes))
    res._mask_set = masks
    mask_boxes, areas = masks.boxes(), masks.areas()
    where = np.flatnonzero(missing)
    boxes[where] = mask_boxes[where]
    area = [None] * len(detections)
    for i in where.tolist():
        area[i] = float(areas[i])
    return boxes, area


def _as_array(values):
    try:
        return np.array(values)
    except (ValueError, TypeError, OverflowError):
        return np.array(values, dtype=object)


def _section(source, data, key):
    if key not in data:
        raise COCOFormatError(f'{source}: missing "{key}" (a list of {key})')
    value = data[key]
    if not isinstance(value, list):
        raise COCOFormatError(
            f'{source}: "{key}" must be a list; got {type(value).__name__}')
    return value


def _keypoints_without_boxes(detections):
    # As the official loader decides, on the first result: keypoint results
    # without a box or a segmentation take the extent of their keypoints as
    # box and area.
    first = detections[0] if detections else None
    if not isinstance(first, dict) or "keypoints" not in first or "segmentation" in first:
        return False
    box = first.get("bbox")
    return box is None or (isinstance(box, list) and not box)


def _number_results(res, check, detections):
    """Boxes, scores and areas of results that are not all plain boxes (made
    from masks or keypoints, as the official loadRes makes them), and the
    detections numbered in place."""
    boxed = not _keypoints_without_boxes(detections)
    if boxed:
        boxes, mask_area = _result_boxes(res, check, detections)
    else:
        from .keypoints import result_boxes

        boxes, res.ann_keypoints = result_boxes(res, detections)
        mask_area = None
        res.box_from_mask = np.zeros(len(detections), dtype=bool)
    score = check.numbers("score", check.column("score"))
    box_area = (boxes[:, 2] * boxes[:, 3]).tolist()
    if mask_area is not None:
        box_area = [b if a is None else a for a, b in zip(mask_area, box_area)]
    raw_area = check.column("area", None, required=False)
    has_area = [a is not None for a in raw_area]
    if any(has_area) and boxed:
        raw_area = [a if h else b for a, h, b in zip(raw_area, has_area, box_area)]
    else:
        raw_area = box_area
    area = check.numbers("area", raw_area, non_negative=True)
    made = res.box_from_mask.any() and boxes.tolist()
    for number, (detection, a) in enumerate(zip(detections, raw_area), start=1):
        if made and res.box_from_mask[number - 1]:
            detection["bbox"] = made[number - 1]
        detection["id"] = number
        detection["area"] = a
        detection["iscrowd"] = 0
    if not boxed:
        for detection, box in zip(detections, boxes.tolist()):
            detection["bbox"] = box
    res.ann_ids = np.arange(1, len(detections) + 1, dtype=np.int64)
    res.ann_bbox, res.ann_score, res.ann_area = boxes, score, area
    res.ann_crowd = np.zeros(len(detections), dtype=bool)


def _read_results(source, path):
    """The checker of a results file's columns, and what its `dataset` is
    made from: the file's text where it reads as plain box results (its dicts
    are parsed only if asked for), else the parsed list."""
    text = _read_bytes(path)
    check = _plain_columns(source, text)
    if check is not None:
        return check, text
    records = _read_detections(text)
    if records is not None:
        check = _Checker(source, "results", records, fields=_RESULT_FIELDS,
                         record_type=_Detection)
        if check.native is not None:
            return check, text
    detections = _read_json(path, text)
    if not isinstance(detections, list):
        raise COCOFormatError(
            f"{source}: results must be a JSON list of detections; "
            f"got {type(detections).__name__}")
    return _Checker(source, "results", detections, fields=_RESULT_FIELDS), detections


def _plain_columns(source, text):
    """A checker holding the columns of the native reader of plain box
    results, or None where that reader does not decide: it skips keys it
    does not read, so a text that has or may spell an "area" key is not
    plain here, nor is one with a value the checks would name."""
    if b'"area"' in text or b"\\u" in text:
        return None
    columns = _native.parse_detections(text, worker_count())
    if columns is None:
        return None
    boxes = columns["bbox"]
    ids = np.concatenate([columns["image_id"], columns["category_id"]])
    if ((ids > _MAX_ID) | (ids < -_MAX_ID)).any() or (
            (boxes[:, 2] < 0) | (boxes[:, 3] < 0)).any():
        return None
    check = _Checker(source, "results", None)
    count = len(boxes)
    columns["area"] = np.zeros(count)
    check.native = (columns, {"area": np.zeros(count, dtype=bool)}, {}, -1)
    return check


def _results_dataset(images, categories, detections, boxes, copy):
    if isinstance(detections, bytes):  # text that parsed once already
        with _collector_paused():
            detections = _decode_json(detections)
    return {"images": images, "categories": categories,
            "annotations": _numbered(detections, boxes, copy)}


def _numbered(detections, boxes, copy):
    """The detections with "id" (from 1), "area" (the given one, else the
    box's w * h) and "iscrowd" 0 added; copies of the dicts if `copy`."""
    with np.errstate(over="ignore"):  # never needed: the areas were checked
        box_area = (boxes[:, 2] * boxes[:, 3]).tolist()
    numbered = []
    with _collector_paused():
        for number, (detection, b) in enumerate(zip(detections, box_area), start=1):
            if copy:
                detection = dict(detection)
            a = detection.get("area")
            detection["id"] = number
            detection["area"] = b if a is None else a
            detection["iscrowd"] = 0
            numbered.append(detection)
    return numbered


class COCO:
    """A COCO ground truth, or a results set made by `loadRes`.

    `COCO(path_or_dict)` reads and checks a ground truth; `COCO()` is empty.
    Per-annotation values are kept as NumPy columns for the evaluation; the
    dictionaries themselves stay in `dataset`."""

    _dataset: dict[str, Any] | None

    def __init__(self, annotation: str | os.PathLike[str] | dict[str, Any] | None = None) -> None:
        self.dataset = {"images": [], "annotations": [], "categories": []}
        # What builds `dataset` on first access (a callable), or None.
        self._make_dataset: Any = None
        self.source = "ground truth"
        self.is_results = False
        empty = np.zeros(0, dtype=np.int64)
        self.image_ids = empty
        self.category_ids = empty
        self.ann_ids = empty
        self.ann_image = empty
        self.ann_category = empty
        self.ann_bbox = np.zeros((0, 4))
        self.ann_area = np.zeros(0)
        self.ann_crowd = np.zeros(0, dtype=bool)
        self.ann_score = None
        # (values, lengths) of keypoint lists read at load time, or None.
        self.ann_keypoints = None
        self.imgs: dict[Any, dict[str, Any]] = {}
        self.cats: dict[Any, dict[str, Any]] = {}
        self._mask_set: _native.MaskSet | None = None
        # Results whose box was made from their mask (loadRes).
        self.box_from_mask = np.zeros(0, dtype=bool)
        if annotation is None:
            return
        if isinstance(annotation, dict):
            data, self.source = annotation, "ground-truth dict"
        else:
            self.source = str(annotation)
            data = _read_json(annotation)
        if not isinstance(data, dict):
            raise COCOFormatError(
                f"{self.source}: a ground truth must be a JSON object with "
                f'"images", "annotations" and "categories"; got '
                f"{type(data).__name__}")
        images = _section(self.source, data, "images")
        annotations = _section(self.source, data, "annotations")
        categories = _section(self.source, data, "categories")
        self.dataset = data
        self._index_images(images)
        self._index_categories(categories)
        self._index_ground_truths(annotations)

    # -- loading ---------------------------------------------------------

    def _index_images(self, images):
        check = _Checker(self.source, "images", images, fields=_ID_FIELDS)
        check.objects()
        self.image_ids = check.id_column("id")
        check.unique("id", self.image_ids)
        self.imgs = {int(i): image for i, image in zip(self.image_ids, images)}

    def _index_categories(self, categories):
        check = _Checker(self.source, "categories", categories, fields=_ID_FIELDS)
        check.objects()
        self.category_ids = check.id_column("id")
        check.unique("id", self.category_ids)
        self.cats = {int(i): cat for i, cat in zip(self.category_ids, categories)}

    def _index_ground_truths(self, annotations):
        check = _Checker(self.source, "annotations", annotations,
                         fields=_GROUND_TRUTH_FIELDS)
        check.objects()
        ids = check.id_column("id", positive=True)
        check.label = lambda i: f" (id {int(ids[i])})"
        check.unique("id", ids)
        image = check.id_column("image_id")
        category = check.id_column("category_id")
        check.known("image_id", image, self.image_ids, 'the id of any entry of "images"')
        check.known("category_id", category, self.category_ids,
                    'the id of any entry of "categories"')
        boxes = check.box_column()
        crowd = check.flag_column("iscrowd")
        # The box area stands in for a missing segment area.
        area = check.area_column(boxes)
        self.ann_ids, self.ann_image, self.ann_category = ids, image, category
        self.ann_bbox, self.ann_crowd, self.ann_area = boxes, crowd, area

    def loadRes(self, results: str | os.PathLike[str] | Sequence[dict[str, Any]]) -> COCO:
        """A results set from a results file (path) or a list of detection
        dicts: image_id, category_id, bbox [x, y, w, h], score. Ids are
        numbered from 1 in list order, iscrowd is 0, and a missing area is the
        box's w * h. Keypoint results may come without boxes (decided on the
        first result, as the official loader does): the extent of their
        keypoints is then their box, its w * h their area. A list passed in is
        never modified.

        Where every result has a box, the evaluation reads only columns taken
        at load time, and `dataset` and `anns` hold the detections with "id",
        "area" and "iscrowd" added, made on first access (copies where a list
        was passed in, so changes made to its dicts after loadRes show in the
        copies, not in the evaluation)."""
        res = COCO()
        if isinstance(results, (list, tuple)):
            res.source = "results list"
            # The list as it is now; its dicts are read here, not copied.
            detections, copy = list(results), True
            check = _Checker(res.source, "results", detections, fields=_RESULT_FIELDS)
            if check.native is None:
                # Dict subclasses may answer lookups their own way: read plain
                # copies, which `dataset` will then hold.
                detections = [dict(d) if isinstance(d, dict) else d for d in detections]
                check = _Checker(res.source, "results", detections, fields=_RESULT_FIELDS)
                copy = False
        else:
            res.source = str(results)
            check, detections = _read_results(res.source, results)
            copy = False
        res.is_results = True
        res.image_ids, res.imgs = self.image_ids, self.imgs
        res.category_ids, res.cats = self.category_ids, self.cats
        check.objects()
        image = check.id_column("image_id")
        check.known("image_id", image, self.image_ids, "an image of the ground truth")
        category = check.id_column("category_id")
        check.known("category_id", category, self.category_ids,
                    "a category of the ground truth")
        res.ann_image, res.ann_category = image, category
        images = list(self.dataset.get("images", []))
        categories = list(self.dataset.get("categories", []))
        if check.native is None or "bbox" in check.native[2]:
            # Boxes to make from masks or keypoints, or to judge in Python:
            # the full route, on dicts of our own, numbered now.
            if isinstance(detections, bytes):
                detections = _read_json(results, detections)
            with _collector_paused():
                if copy:
                    detections = [dict(d) if isinstance(d, dict) else d for d in detections]
                res.dataset = {"images": images, "categories": categories,
                               "annotations": detections}
                _number_results(res, _Checker(res.source, "results", detections),
                                detections)
            return res
        boxes = check.box_column()
        score = check.score_column()
        area = check.area_column(boxes)
        count = len(boxes)
        res.ann_ids = np.arange(1, count + 1, dtype=np.int64)
        res.ann_bbox, res.ann_score, res.ann_area = boxes, score, area
        res.ann_crowd = np.zeros(count, dtype=bool)
        res.box_from_mask = np.zeros(count, dtype=bool)
        res._dataset = None
        res._make_dataset = functools.partial(
            _results_dataset, images, categories, detections, boxes, copy)
        return res

    # -- masks ---------------------------------------------------------------

    def masks(self) -> _native.MaskSet:
        """The masks of all annotations as one native set (for iou_type
        "segm"), made on first use. A result without a segmentation is its
        box, as the official API makes it."""
        if self._mask_set is None:
            if self.is_results:
                segmentations = _segm.result_segmentations(
                    self.dataset["annotations"], self.ann_bbox)
            else:
                segmentations = _segm.ground_truth_segmentations(self)
            self._mask_set = _segm.build(self, segmentations)
        return self._mask_set

    def annToRLE(self, ann: dict[str, Any]) -> dict[str, Any]:
        """The annotation's segmentation as a compressed RLE dict."""
        from . import _native

        image = self.imgs[ann["image_id"]]
        h, w = image["height"], image["width"]
        segmentation = ann["segmentation"]
        if isinstance(segmentation, list):
            return _native.masks_from_polygons(segmentation, h, w).merge(False).rles()[0]
        masks = _native.masks_from_rles([segmentation])
        if isinstance(segmentation["counts"], list):
            return masks.rles()[0]
        return dict(segmentation)

    def annToMask(self, ann: dict[str, Any]) -> NDArray[np.uint8]:
        """The annotation's mask: H x W uint8 pixels."""
        from . import _native

        return _native.masks_from_rles([self.annToRLE(ann)]).decode()[:, :, 0]

    # -- indexes and queries -------------------------------------------------

    @property
    def dataset(self) -> dict[str, Any]:
        """The ground truth as loaded, or the results set's images, categories
        and numbered detections (see `loadRes`)."""
        if self._dataset is None:
            self._dataset, self._make_dataset = self._make_dataset(), None
        return self._dataset

    @dataset.setter
    def dataset(self, value: dict[str, Any]) -> None:
        self._dataset, self._make_dataset = value, None

    @cached_property
    def anns(self) -> dict[int, dict[str, Any]]:
        return {int(i): a for i, a in zip(self.ann_ids, self.dataset["annotations"])}

    @cached_property
    def imgToAnns(self) -> defaultdict[int, list[dict[str, Any]]]:
        index = defaultdict(list)
        for image, annotation in zip(self.ann_image.tolist(), self.dataset["annotations"]):
            index[image].append(annotation)
        return index

    @cached_property
    def catToImgs(self) -> defaultdict[int, list[int]]:
        index = defaultdict(list)
        for image, category in zip(self.ann_image.tolist(), self.ann_category.tolist()):
            index[category].append(image)
        return index

    def getImgIds(self, imgIds: _IdList = (), catIds: _Ids = ()) -> list[int]:
        ids = set(self.image_ids.tolist()) if not imgIds else set(imgIds)
        for category in ([catIds] if isinstance(catIds, int) else catIds):
            ids &= set(self.catToImgs[category])
        return sorted(ids) if catIds else [i for i in self.image_ids.tolist() if i in ids]

    def getCatIds(self) -> list[int]:
        return self.category_ids.tolist()

    def getAnnIds(self, imgIds: _Ids = (), catIds: _Ids = (),
                  iscrowd: bool | int | None = None) -> list[int]:
        keep = np.ones(len(self.ann_ids), dtype=bool)
        if imgIds:
            keep &= np.isin(self.ann_image, np.atleast_1d(imgIds))
        if catIds:
            keep &= np.isin(self.ann_category, np.atleast_1d(catIds))
        if iscrowd is not None:
            keep &= self.ann_crowd == bool(iscrowd)
        return self.ann_ids[keep].tolist()

    def loadAnns(self, ids: _Ids = ()) -> list[dict[str, Any]]:
        return [self.anns[i] for i in ([ids] if isinstance(ids, int) else ids)]

    def loadImgs(self, ids: _Ids = ()) -> list[dict[str, Any]]:
        return [self.imgs[i] for i in ([ids] if isinstance(ids, int) else ids)]

    def loadCats(self, ids: _Ids = ()) -> list[dict[str, Any]]:
        return [self.cats[i] for i in ([ids] if isinstance(ids, int) else ids)]

    def category_name(self, category_id: int) -> str:
        return str(self.cats.get(category_id, {}).get("name", category_id))
