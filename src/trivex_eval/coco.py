"""Ground-truth and results files in the COCO JSON format.

Everything is checked once, at load time, and a failure names the file, the
entry and the field. Nothing that fails a check is dropped quietly.

Files are parsed with msgspec. The columns of a list of annotations are read
in one native pass (`_native.extract_columns`), which notes the first failing
entry of every field; the NumPy checks below serve the lists that pass leaves
to Python (dict subclasses, NumPy scalars), to the same messages."""

from __future__ import annotations

import contextlib
import functools
import gc
import json
import math
import numbers
import os
import warnings
from collections import defaultdict
from collections.abc import Sequence
from functools import cached_property
from typing import Any

import msgspec
import numpy as np
from numpy.typing import NDArray

from . import _ids, _native, _segm
from ._workers import worker_count

# Several ids, or (where a query takes it) one.
_IdList = Sequence[int] | NDArray[np.integer]
_Ids = int | _IdList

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
    except FileNotFoundError as error:
        # The official API raises FileNotFoundError here too; callers catch it.
        raise FileNotFoundError(f"{path}: cannot read the file: {error.strerror}") from None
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
            f"{path}: not valid JSON: {error.msg} (line {error.lineno}, column {error.colno})"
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
            return f'"{key}" {value} is outside the supported id range (magnitude at most 2**53)'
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
    ("id", "id", "required"),
    ("image_id", "id", "required"),
    ("category_id", "id", "required"),
    ("bbox", "box", "required"),
    ("iscrowd", "flag", "optional"),
    ("area", "non_negative", "nullable"),
]
_RESULT_FIELDS = [
    ("image_id", "id", "required"),
    ("category_id", "id", "required"),
    ("bbox", "box", "required"),
    ("score", "number", "required"),
    ("area", "non_negative", "nullable"),
]


_MISSING = object()


class _Checker:
    """Column extraction and checks over one list of JSON objects.

    With `fields`, the columns come from one native pass, which records the
    first failing entry of every field; each accessor below raises for its
    field's failure in the order the checks run. Where the native pass leaves
    the list to Python (it returns None), the columns are read and checked
    here with NumPy, to the same messages."""

    def __init__(self, source, section, entries, label=None, fields=None, record_type=None):
        self.source = source
        self.section = section
        self.entries = entries
        # label(i) -> extra words naming entry i, such as its id.
        self.label = label
        self.native = (
            None if fields is None else _native.extract_columns(entries, fields, record_type)
        )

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
                raw_area = [b if a is None else a for a, b in zip(raw_area, box_area.tolist())]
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

    def id_values(self, key):
        """The ids of `key`: an int64 array where all are integers within
        2**53 (the native pass) or int64, else the list of ids as given."""
        if self.native is not None:
            columns, _, failures, _ = self.native
            failure = failures.get(key)
            if failure is None:
                return columns[key]
            if failure[1] == "missing":
                self.fail(failure[0], _problem("id", key, "missing", None))
            values = [
                entry.get(key, _MISSING)
                if isinstance(entry, dict)
                else getattr(entry, key, _MISSING)
                for entry in self.entries
            ]
        else:
            values = self.column(key)
        for i, value in enumerate(values):
            if value is _MISSING:
                self.fail(i, _problem("id", key, "missing", None))
            words = _ids.problem(key, value)
            if words is not None:
                self.fail(i, words)
        array = _ids.plain(values)
        return values if array is None else array

    def unique_values(self, key, ids):
        """As unique(), for ids of any kind (equal ids, such as 3 and 3.0,
        are one id, as in the official API's index)."""
        if isinstance(ids, np.ndarray):
            self.unique(key, ids)
            return
        first = {}
        for i, value in enumerate(ids):
            j = first.setdefault(value, i)
            if j != i:
                self.fail(
                    i, f'duplicate "{key}" {_short(value)} (first used by {self.section}[{j}])'
                )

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
        if (
            array.dtype.kind in "biu"
            and array.ndim == 1
            and bool(np.all((array == 0) | (array == 1)))
        ):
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
        ok = (
            array is not None
            and array.ndim == 2
            and array.shape[1] == 4
            and array.dtype.kind in "iuf"
        )
        if ok:
            array = array.astype(np.float64)
            ok = bool(np.all(np.isfinite(array))) and not any(_has_bool(box) for box in values)
        if not ok:
            for i, box in enumerate(values):
                if not (
                    isinstance(box, (list, tuple))
                    and len(box) == 4
                    and all(_is_number(v) for v in box)
                ):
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
            self.fail(i, f'duplicate "{key}" {int(ids[i])} (first used by {self.section}[{first}])')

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
        raise COCOFormatError(f'{source}: "{key}" must be a list; got {type(value).__name__}')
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


def _number_results(res, check, detections, official=False):
    """Boxes, scores and areas of results that are not all plain boxes (made
    from masks or keypoints, as the official loadRes makes them), and the
    detections numbered in place. Areas as the official loadRes sets them
    (see _result_areas); with `official`, as the results give them."""
    boxed = not _keypoints_without_boxes(detections)
    if boxed:
        boxes, mask_area = _result_boxes(res, check, detections)
    else:
        from .keypoints import result_boxes

        boxes, res.ann_keypoints = result_boxes(res, detections)
        mask_area = None
        res.box_from_mask = np.zeros(len(detections), dtype=bool)
    score = check.numbers("score", check.column("score"))
    if official:
        box_area = (boxes[:, 2] * boxes[:, 3]).tolist()
        raw_area = [
            b if a is None else a
            for a, b in zip(check.column("area", None, required=False), box_area)
        ]
        area = check.numbers("area", raw_area, non_negative=True)
    else:
        area = _result_areas(check, detections, boxes, res, mask_area is not None)
    made = res.box_from_mask.any() and boxes.tolist()
    for number, (detection, a) in enumerate(zip(detections, area.tolist()), start=1):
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


def _keypoint_results(res, check, detections, images, categories, copy):
    """Keypoint results without boxes: the box and area of each is the
    extent of its keypoints, as the official loadRes makes them. The columns
    come from the checker's pass and one read of the keypoint lists; the
    numbered dicts of `dataset` are made on first access."""
    from .keypoints import result_boxes

    boxes, res.ann_keypoints = result_boxes(res, detections)
    score = check.score_column()
    area = _result_areas(check, None, boxes)
    return _columns_of_results(
        res,
        boxes,
        score,
        area,
        functools.partial(_results_dataset, images, categories, detections, area, copy, boxes),
    )


def _columns_of_results(res, boxes, score, area, make_dataset):
    """`res` with the columns of results numbered from 1 and its `dataset`
    made by `make_dataset` on first access."""
    count = len(boxes)
    res.ann_ids = np.arange(1, count + 1, dtype=np.int64)
    res.ann_bbox, res.ann_score, res.ann_area = boxes, score, area
    res.ann_crowd = np.zeros(count, dtype=bool)
    res.box_from_mask = np.zeros(count, dtype=bool)
    res._dataset = None
    res._make_dataset = make_dataset
    return res


def _result_areas(check, detections, boxes, res=None, masks=False):
    """The areas the official loadRes gives results: a box's w * h, whatever
    "area" a result carries; the mask's area where a box was made from it,
    and for every result with a segmentation where the first result has no
    box (the official loader's segmentation branch)."""
    with np.errstate(over="ignore"):  # an infinite area is named below
        area = boxes[:, 2] * boxes[:, 3]
    if masks:
        mask_area = res._mask_set.areas().astype(np.float64)
        if res.box_from_mask[0]:
            has_mask = np.array(
                [isinstance(d, dict) and "segmentation" in d for d in detections], dtype=bool
            )
            area = np.where(has_mask, mask_area, area)
        else:
            area = np.where(res.box_from_mask, mask_area, area)
    bad = np.flatnonzero(~np.isfinite(area))
    if len(bad):
        check.fail(int(bad[0]), '"bbox" width * height is not a finite number')
    return area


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
        check = _Checker(source, "results", records, fields=_RESULT_FIELDS, record_type=_Detection)
        if check.native is not None:
            return check, text
    detections = _read_json(path, text)
    if not isinstance(detections, list):
        raise COCOFormatError(
            f"{source}: results must be a JSON list of detections; got {type(detections).__name__}"
        )
    return _Checker(source, "results", detections, fields=_RESULT_FIELDS), detections


def _plain_columns(source, text):
    """A checker holding the columns of the native reader of plain box
    results, or None where that reader does not decide. It skips keys it
    does not read, "area" among them, which loadRes never reads (a result's
    area is its box's); a text with a \\u escape, which may spell a key it
    reads, is not plain here, nor is one with a value the checks would name."""
    if b"\\u" in text:
        return None
    columns = _native.parse_detections(text, worker_count())
    if columns is None:
        return None
    boxes = columns["bbox"]
    ids = np.concatenate([columns["image_id"], columns["category_id"]])
    if ((ids > _MAX_ID) | (ids < -_MAX_ID)).any() or ((boxes[:, 2] < 0) | (boxes[:, 3] < 0)).any():
        return None
    check = _Checker(source, "results", None)
    count = len(boxes)
    columns["area"] = np.zeros(count)
    check.native = (columns, {"area": np.zeros(count, dtype=bool)}, {}, -1)
    return check


def _results_dataset(images, categories, detections, area, copy, boxes=None):
    if isinstance(detections, bytes):  # text that parsed once already
        with _collector_paused():
            detections = _decode_json(detections)
    return {
        "images": images,
        "categories": categories,
        "annotations": _numbered(detections, area, copy, boxes),
    }


def _numbered(detections, area, copy, boxes=None):
    """The detections with "id" (from 1), "area" (as loadRes set it) and
    "iscrowd" 0 added, and "bbox" set to `boxes` where given; copies of the
    dicts if `copy`."""
    numbered = []
    with _collector_paused():
        for number, (detection, a) in enumerate(zip(detections, area.tolist()), start=1):
            if copy:
                detection = dict(detection)
            detection["id"] = number
            detection["area"] = a
            detection["iscrowd"] = 0
            numbered.append(detection)
        if boxes is not None:
            for detection, box in zip(numbered, boxes.tolist()):
                detection["bbox"] = box
    return numbered


class COCO:
    """A COCO ground truth, or a results set made by `loadRes`.

    `COCO(annotation_file)` reads and checks a ground truth (a path or a
    dict); `COCO()` is empty. Per-annotation values are kept as NumPy
    columns for the evaluation; the dictionaries themselves stay in
    `dataset`. Image and category ids may be integers, integral floats or
    strings; the columns hold int64 keys for them (see `_ids`)."""

    _dataset: dict[str, Any] | None

    def __init__(
        self, annotation_file: str | os.PathLike[str] | dict[str, Any] | None = None
    ) -> None:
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
        self._image_map = None
        self._category_map = None
        self._ann_id_values = None
        self._mask_set: _native.MaskSet | None = None
        # Results whose box was made from their mask (loadRes).
        self.box_from_mask = np.zeros(0, dtype=bool)
        if annotation_file is None:
            return
        self._load(annotation_file)

    def _load(self, annotation):
        if isinstance(annotation, dict):
            data, self.source = annotation, "ground-truth dict"
        else:
            self.source = str(annotation)
            data = _read_json(annotation)
        if not isinstance(data, dict):
            raise COCOFormatError(
                f"{self.source}: a ground truth must be a JSON object with "
                f'"images", "annotations" and "categories"; got '
                f"{type(data).__name__}"
            )
        images = _section(self.source, data, "images")
        annotations = _section(self.source, data, "annotations")
        categories = _section(self.source, data, "categories")
        self.dataset = data
        self._index_images(images)
        self._index_categories(categories)
        self._index_ground_truths(annotations)

    # -- ids -------------------------------------------------------------

    @property
    def image_map(self):
        """The image ids and their keys in `image_ids` and `ann_image`."""
        if self._image_map is None:
            self._image_map = _ids.IdMap(self.image_ids)
        return self._image_map

    @property
    def category_map(self):
        """The category ids and their keys in `category_ids` and `ann_category`."""
        if self._category_map is None:
            self._category_map = _ids.IdMap(self.category_ids)
        return self._category_map

    @property
    def ann_id_values(self):
        """The annotation ids as given (int64 array or list); `ann_ids` numbers
        the annotations from 1 for the evaluation."""
        return self.ann_ids if self._ann_id_values is None else self._ann_id_values

    def images_by_key(self):
        """The image dicts keyed by their int64 keys."""
        return dict(zip(self.image_ids.tolist(), self.imgs.values()))

    # -- loading ---------------------------------------------------------

    def _index_images(self, images):
        check = _Checker(self.source, "images", images, fields=_ID_FIELDS)
        check.objects()
        ids = check.id_values("id")
        check.unique_values("id", ids)
        self._image_map = _ids.IdMap.of(ids)
        self.image_ids = self._image_map.keys
        given = ids.tolist() if isinstance(ids, np.ndarray) else ids
        self.imgs = dict(zip(given, images))

    def _index_categories(self, categories):
        check = _Checker(self.source, "categories", categories, fields=_ID_FIELDS)
        check.objects()
        ids = check.id_values("id")
        check.unique_values("id", ids)
        self._category_map = _ids.IdMap.of(ids)
        self.category_ids = self._category_map.keys
        given = ids.tolist() if isinstance(ids, np.ndarray) else ids
        self.cats = dict(zip(given, categories))

    @staticmethod
    def _keys(check, key, id_map, what, values=None):
        """The keys of the ids of `key` (read now, or `values`), after raising
        for the first id not in `id_map` (what None: unknown ids get the
        UNKNOWN key)."""
        if values is None:
            values = check.id_values(key)
        keys = id_map.lookup(values)
        if what is not None:
            unknown = keys == _ids.UNKNOWN
            if unknown.any():
                i = int(np.argmax(unknown))
                value = values[i].item() if isinstance(values, np.ndarray) else values[i]
                check.fail(i, f'"{key}" {_short(value)} is not {what}')
        return keys

    def _index_ground_truths(self, annotations):
        check = _Checker(self.source, "annotations", annotations, fields=_GROUND_TRUTH_FIELDS)
        check.objects()
        ids = check.id_values("id")
        check.label = lambda i: f" (id {_short(ids[i] if isinstance(ids, list) else int(ids[i]))})"
        check.unique_values("id", ids)
        # Every id is read (and its kind checked) before any is looked up.
        image_values = check.id_values("image_id")
        category_values = check.id_values("category_id")
        image = self._keys(
            check, "image_id", self.image_map, 'the id of any entry of "images"', image_values
        )
        category = self._keys(
            check,
            "category_id",
            self.category_map,
            'the id of any entry of "categories"',
            category_values,
        )
        boxes = check.box_column()
        crowd = check.flag_column("iscrowd")
        # The box area stands in for a missing segment area.
        area = check.area_column(boxes)
        count = len(annotations)
        self._ann_id_values = ids
        self.ann_ids = np.arange(1, count + 1, dtype=np.int64)
        self.ann_image, self.ann_category = image, category
        self.ann_bbox, self.ann_crowd, self.ann_area = boxes, crowd, area
        _warn_id_zero(self.source, ids)

    def loadRes(
        self, resFile: str | os.PathLike[str] | Sequence[dict[str, Any]] | NDArray[Any]
    ) -> COCO:
        """A results set from a results file (path), a list of detection
        dicts (image_id, category_id, bbox [x, y, w, h] or segmentation,
        score) or a NumPy array of rows [image_id, x, y, w, h, score,
        category_id]. As the official loadRes makes them: ids numbered from
        1 in list order, iscrowd 0, area the box's w * h whatever a result
        gives (the mask's area for results without boxes). Results of
        categories that the ground truth lacks are kept and never evaluated
        (one warning says how many); results of unknown images are an error.

        The evaluation reads only columns taken at load time. `dataset` and
        `anns` hold the detections with "id", "area" and "iscrowd" added,
        made on first access: copies where a list was passed in, whose dicts
        are never modified. Changes made to those dicts after loadRes show
        in the copies, not in the evaluation."""
        return self._load_results(resFile)

    def _load_results(self, resFile, official=False):
        """loadRes; with `official`, results that the official loadRes has
        numbered already, whose "area" is taken as given."""
        res = COCO()
        if isinstance(resFile, np.ndarray):
            res.source = "results array"
            detections, copy = self.loadNumpyAnnotations(resFile), False
            check = _Checker(res.source, "results", detections, fields=_RESULT_FIELDS)
        elif isinstance(resFile, (list, tuple)):
            res.source = "results list"
            # The list as it is now; its dicts are read here, not copied.
            detections, copy = list(resFile), True
            check = _Checker(res.source, "results", detections, fields=_RESULT_FIELDS)
            if check.native is None:
                # Dict subclasses may answer lookups their own way: read plain
                # copies, which `dataset` will then hold.
                detections = [dict(d) if isinstance(d, dict) else d for d in detections]
                check = _Checker(res.source, "results", detections, fields=_RESULT_FIELDS)
                copy = False
        else:
            res.source = str(resFile)
            check, detections = _read_results(res.source, resFile)
            copy = False
        res.is_results = True
        res.image_ids, res.imgs, res._image_map = self.image_ids, self.imgs, self.image_map
        res.category_ids, res.cats = self.category_ids, self.cats
        res._category_map = self.category_map
        check.objects()
        image_values = check.id_values("image_id")
        category_values = check.id_values("category_id")
        image = self._keys(
            check,
            "image_id",
            self.image_map,
            "an image of the ground truth (Results do not correspond to current coco set)",
            image_values,
        )
        category = self._keys(check, "category_id", self.category_map, None, category_values)
        unknown = int(np.count_nonzero(category == _ids.UNKNOWN))
        if unknown:
            warnings.warn(
                f"{res.source}: {unknown} results have a category that the ground truth "
                "does not have; they are kept and not evaluated, as in the official "
                "COCO API",
                UserWarning,
                stacklevel=3,
            )
        res.ann_image, res.ann_category = image, category
        images = list(self.dataset.get("images", []))
        categories = list(self.dataset.get("categories", []))
        if (
            not official
            and check.native is not None
            and not isinstance(detections, bytes)
            and _keypoints_without_boxes(detections)
        ):
            return _keypoint_results(res, check, detections, images, categories, copy)
        if check.native is None or "bbox" in check.native[2]:
            # Boxes to make from masks, or to judge in Python:
            # the full route, on dicts of our own, numbered now.
            if isinstance(detections, bytes):
                detections = _read_json(resFile, detections)
            with _collector_paused():
                if copy:
                    detections = [dict(d) if isinstance(d, dict) else d for d in detections]
                res.dataset = {
                    "images": images,
                    "categories": categories,
                    "annotations": detections,
                }
                _number_results(
                    res, _Checker(res.source, "results", detections), detections, official
                )
            return res
        boxes = check.box_column()
        score = check.score_column()
        if official:
            area = check.area_column(boxes)
        else:
            area = _result_areas(check, None, boxes)
        return _columns_of_results(
            res,
            boxes,
            score,
            area,
            functools.partial(_results_dataset, images, categories, detections, area, copy),
        )

    def loadNumpyAnnotations(self, data):
        """Detection dicts from an array of rows [image_id, x, y, w, h, score,
        category_id], as the official API reads them (ids cast to int)."""
        array = np.asarray(data)
        if array.ndim != 2 or array.shape[1] != 7:
            raise ValueError(
                "loadNumpyAnnotations needs an array of rows [image_id, x, y, w, h, "
                f"score, category_id], shape (N, 7); got shape {array.shape}"
            )
        if array.dtype.kind not in "iuf":
            raise ValueError(f"loadNumpyAnnotations needs a numeric array; got dtype {array.dtype}")
        values = array.astype(np.float64)
        if not np.all(np.isfinite(values)):
            i = int(np.argmax(~np.all(np.isfinite(values), axis=1)))
            raise ValueError(
                f"loadNumpyAnnotations: row {i} holds a value that is "
                f"not finite: {values[i].tolist()}"
            )
        image = values[:, 0].astype(np.int64).tolist()
        category = values[:, 6].astype(np.int64).tolist()
        boxes = values[:, 1:5].tolist()
        scores = values[:, 5].tolist()
        return [
            {"image_id": i, "bbox": b, "score": s, "category_id": c}
            for i, b, s, c in zip(image, boxes, scores, category)
        ]

    # -- masks ---------------------------------------------------------------

    def masks(self) -> _native.MaskSet:
        """The masks of all annotations as one native set (for iou_type
        "segm"), made on first use. A result without a segmentation is its
        box, as the official API makes it."""
        if self._mask_set is None:
            if self.is_results:
                segmentations = _segm.result_segmentations(
                    self.dataset["annotations"], self.ann_bbox
                )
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

    def createIndex(self):
        """Index `dataset` again, with the checks of loading, for code that
        changed it."""
        if self.is_results:
            raise RuntimeError(
                "createIndex() indexes a ground truth; make a results set again with loadRes()"
            )
        for name in ("anns", "imgToAnns", "catToImgs"):
            self.__dict__.pop(name, None)
        self._mask_set = None
        source = self.source
        self._load(self.dataset)
        self.source = source

    def info(self):
        """Print the dataset's "info" entries, one "key: value" line each."""
        for key, value in self.dataset.get("info", {}).items():
            print(f"{key}: {value}")

    @cached_property
    def anns(self):
        ids = self.ann_id_values
        ids = ids.tolist() if isinstance(ids, np.ndarray) else ids
        return dict(zip(ids, self.dataset["annotations"]))

    @cached_property
    def imgToAnns(self) -> defaultdict[int, list[dict[str, Any]]]:
        index = defaultdict(list)
        for image, annotation in zip(
            self.image_map.ids(self.ann_image), self.dataset["annotations"]
        ):
            index[image].append(annotation)
        return index

    @cached_property
    def catToImgs(self) -> defaultdict[int, list[int]]:
        index = defaultdict(list)
        known = self.ann_category != _ids.UNKNOWN
        for image, category in zip(
            self.image_map.ids(self.ann_image[known]),
            self.category_map.ids(self.ann_category[known]),
        ):
            index[category].append(image)
        return index

    def getImgIds(self, imgIds: Any = (), catIds: Any = ()) -> list[int]:
        """Ids of the images given (all where none is) that hold annotations
        of every category in catIds; single ids, lists or arrays."""
        imgIds, catIds = _listed(imgIds), _listed(catIds)
        all_ids = self.image_map.ids(self.image_ids)
        if not imgIds and not catIds:
            return all_ids
        ids = set(imgIds) if imgIds else set(all_ids)
        for category in catIds:
            ids &= set(self.catToImgs.get(category, ()))
        if imgIds:
            return [i for i in dict.fromkeys(imgIds) if i in ids]
        return [i for i in all_ids if i in ids]

    def getCatIds(self, catNms: Any = (), supNms: Any = (), catIds: Any = ()) -> list[int]:
        """Ids of the categories named in catNms, of the supercategories in
        supNms and in catIds (each filter applies where given)."""
        catNms, supNms, catIds = _listed(catNms), _listed(supNms), _listed(catIds)
        cats = list(self.cats.items())
        if catNms:
            cats = [(i, c) for i, c in cats if c.get("name") in catNms]
        if supNms:
            cats = [(i, c) for i, c in cats if c.get("supercategory") in supNms]
        if catIds:
            cats = [(i, c) for i, c in cats if i in catIds]
        return [i for i, _ in cats]

    def getAnnIds(
        self, imgIds: Any = (), catIds: Any = (), areaRng: Any = (), iscrowd: Any = None
    ) -> list[int]:
        """Ids of the annotations of the images and categories given (all where
        none is), with area strictly inside areaRng, and of the crowd flag
        iscrowd (None: either); by image in the order of imgIds, else in
        file order."""
        imgIds, catIds, areaRng = _listed(imgIds), _listed(catIds), _listed(areaRng)
        keep = np.ones(len(self.ann_ids), dtype=bool)
        image_keys = None
        if imgIds:
            image_keys = self.image_map.lookup(list(dict.fromkeys(imgIds)))
            keep &= np.isin(self.ann_image, image_keys)
        if catIds:
            keep &= np.isin(self.ann_category, self.category_map.lookup(catIds))
        if areaRng:
            keep &= (self.ann_area > areaRng[0]) & (self.ann_area < areaRng[1])
        if iscrowd is not None:
            keep &= self.ann_crowd == bool(iscrowd)
        rows = np.flatnonzero(keep)
        if image_keys is not None and len(image_keys) > 1:
            order = np.argsort(image_keys, kind="stable")
            position = order[np.searchsorted(image_keys[order], self.ann_image[rows])]
            rows = rows[np.argsort(position, kind="stable")]
        ids = self.ann_id_values
        if isinstance(ids, np.ndarray):
            return ids[rows].tolist()
        return [ids[r] for r in rows.tolist()]

    def loadAnns(self, ids: Any = ()) -> list[dict[str, Any]]:
        return [self.anns[i] for i in _listed(ids)]

    def loadImgs(self, ids: Any = ()) -> list[dict[str, Any]]:
        return [self.imgs[i] for i in _listed(ids)]

    def loadCats(self, ids: Any = ()) -> list[dict[str, Any]]:
        return [self.cats[i] for i in _listed(ids)]

    def showAnns(self, anns, draw_bbox=False, ax=None):
        """Draw annotations on matplotlib axes (default: pyplot's current
        ones): segmentations, keypoints, and boxes with draw_bbox (needs
        matplotlib, the "plot" extra). See trivex_eval.plot.show_annotations."""
        from .plot import show_annotations

        show_annotations(self, anns, draw_bbox, ax)

    def category_name(self, category_id: int) -> str:
        return str(self.cats.get(category_id, {}).get("name", category_id))


def _listed(ids):
    """Ids as a list: a single id (a string too) or any sequence or array."""
    if isinstance(ids, (str, bytes)) or not hasattr(ids, "__iter__"):
        return [ids]
    if isinstance(ids, np.ndarray):
        return ids.reshape(-1).tolist()
    return list(ids)


def _warn_id_zero(source, ids):
    if isinstance(ids, np.ndarray):
        zero = bool(np.any(ids == 0))
    else:
        zero = any(not isinstance(v, str) and v == 0 for v in ids)
    if zero:
        warnings.warn(
            f"{source}: an annotation has id 0; trivex-eval matches it like any other, "
            "while the official COCO API counts a detection matched to it as a false "
            "positive, so their numbers differ",
            UserWarning,
            stacklevel=3,
        )
