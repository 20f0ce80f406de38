"""Ground-truth and results files in the COCO JSON format.

Everything is checked once, at load time, with vectorised tests; a failure is
then located entry by entry so the message can name the file, the entry and
the field. Nothing that fails a check is dropped quietly."""

from __future__ import annotations

import json
import math
import numbers
import os
from collections import defaultdict
from collections.abc import Sequence
from functools import cached_property
from typing import TYPE_CHECKING, Any, Union

import numpy as np
from numpy.typing import NDArray

from . import _segm

if TYPE_CHECKING:
    from . import _native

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


def _read_json(path):
    try:
        with open(path, "rb") as handle:
            return json.load(handle)
    except OSError as error:
        raise COCOFormatError(f"{path}: cannot read the file: {error.strerror}") from None
    except json.JSONDecodeError as error:
        raise COCOFormatError(
            f"{path}: not valid JSON: {error.msg} (line {error.lineno}, "
            f"column {error.colno})"
        ) from None
    except (UnicodeDecodeError, RecursionError) as error:
        raise COCOFormatError(f"{path}: not valid JSON: {error}") from None


class _Checker:
    """Column extraction and checks over one list of JSON objects."""

    def __init__(self, source, section, entries, label=None):
        self.source = source
        self.section = section
        self.entries = entries
        # label(i) -> extra words naming entry i, such as its id.
        self.label = label

    def where(self, i):
        name = f"{self.section}[{i}]"
        if self.label is not None:
            name += self.label(i)
        return name

    def fail(self, i, problem):
        raise COCOFormatError(f"{self.source}: {self.where(i)}: {problem}")

    def objects(self):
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
                        self.fail(i, f'missing "{key}"')
                raise
        return [entry.get(key, default) for entry in self.entries]

    def ids(self, key, values, positive=False):
        if not values:
            return np.zeros(0, dtype=np.int64)
        array = _as_array(values)
        ok = array.dtype.kind in "iu" and array.ndim == 1
        if ok and len(array):
            ok = bool(np.all(np.abs(array) <= _MAX_ID))
            if ok and positive:
                ok = bool(np.all(array >= 1))
        if ok:
            return array.astype(np.int64)
        for i, value in enumerate(values):
            if not isinstance(value, numbers.Integral) or isinstance(value, bool):
                self.fail(i, f'"{key}" must be an integer; got {_short(value)}')
            if positive and value < 1:
                self.fail(i, f'"{key}" must be a positive integer; got {value}')
            if abs(value) > _MAX_ID:
                self.fail(i, f'"{key}" {value} is outside the supported id range '
                             f"(magnitude at most 2**53)")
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
        if ok:
            return array
        for i, value in enumerate(values):
            if (not isinstance(value, numbers.Real) or isinstance(value, bool)
                    or not math.isfinite(value)):
                self.fail(i, f'"{key}" must be a finite number; got {_short(value)}')
            if non_negative and value < 0:
                self.fail(i, f'"{key}" must not be negative; got {value}')
        raise AssertionError("unreachable: the vectorised number check failed")

    def flags(self, key, values):
        if not values:
            return np.zeros(0, dtype=bool)
        array = _as_array(values)
        if array.dtype.kind in "biu" and array.ndim == 1 and bool(
                np.all((array == 0) | (array == 1))):
            return array.astype(bool)
        for i, value in enumerate(values):
            if value not in (0, 1) or not isinstance(value, (numbers.Integral, bool)):
                self.fail(i, f'"{key}" must be 0 or 1; got {_short(value)}')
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
            ok = bool(np.all(np.isfinite(array)))
        if ok:
            bad = (array[:, 2] < 0) | (array[:, 3] < 0)
            if bad.any():
                i = int(np.argmax(bad))
                self.fail(i, f'"bbox" has a negative width or height; got '
                             f"{_short(values[i])}")
            return array
        for i, box in enumerate(values):
            if not (isinstance(box, (list, tuple)) and len(box) == 4 and all(
                    isinstance(v, numbers.Real) and not isinstance(v, bool)
                    and math.isfinite(v) for v in box)):
                self.fail(i, '"bbox" must be four finite numbers [x, y, width, '
                             f"height]; got {_short(box)}")
        raise AssertionError("unreachable: the vectorised box check failed")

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


class COCO:
    """A COCO ground truth, or a results set made by `loadRes`.

    `COCO(path_or_dict)` reads and checks a ground truth; `COCO()` is empty.
    Per-annotation values are kept as NumPy columns for the evaluation; the
    dictionaries themselves stay in `dataset`."""

    def __init__(self, annotation: str | os.PathLike[str] | dict[str, Any] | None = None) -> None:
        self.dataset: dict[str, Any] = {"images": [], "annotations": [], "categories": []}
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
        check = _Checker(self.source, "images", images)
        check.objects()
        self.image_ids = check.ids("id", check.column("id"))
        check.unique("id", self.image_ids)
        self.imgs = {int(i): image for i, image in zip(self.image_ids, images)}

    def _index_categories(self, categories):
        check = _Checker(self.source, "categories", categories)
        check.objects()
        self.category_ids = check.ids("id", check.column("id"))
        check.unique("id", self.category_ids)
        self.cats = {int(i): cat for i, cat in zip(self.category_ids, categories)}

    def _index_ground_truths(self, annotations):
        check = _Checker(self.source, "annotations", annotations)
        check.objects()
        ids = check.ids("id", check.column("id"), positive=True)
        check.label = lambda i: f" (id {int(ids[i])})"
        check.unique("id", ids)
        image = check.ids("image_id", check.column("image_id"))
        category = check.ids("category_id", check.column("category_id"))
        check.known("image_id", image, self.image_ids, 'the id of any entry of "images"')
        check.known("category_id", category, self.category_ids,
                    'the id of any entry of "categories"')
        boxes = check.boxes(check.column("bbox"))
        crowd = check.flags("iscrowd", check.column("iscrowd", 0, required=False))
        # The box area stands in for a missing segment area.
        box_area = boxes[:, 2] * boxes[:, 3]
        raw_area = check.column("area", None, required=False)
        if any(a is None for a in raw_area):
            raw_area = [b if a is None else a for a, b in zip(raw_area, box_area.tolist())]
        area = check.numbers("area", raw_area, non_negative=True)
        self.ann_ids, self.ann_image, self.ann_category = ids, image, category
        self.ann_bbox, self.ann_crowd, self.ann_area = boxes, crowd, area

    def loadRes(self, results: str | os.PathLike[str] | Sequence[dict[str, Any]]) -> COCO:
        """A results set from a results file (path) or a list of detection
        dicts: image_id, category_id, bbox [x, y, w, h], score. Ids are
        numbered from 1 in list order, iscrowd is 0, and a missing area is the
        box's w * h. Keypoint results may come without boxes (decided on the
        first result, as the official loader does): the extent of their
        keypoints is then their box, its w * h their area. A list passed in is
        copied, not modified."""
        res = COCO()
        if isinstance(results, (list, tuple)):
            res.source = "results list"
            detections = [dict(d) if isinstance(d, dict) else d for d in results]
        else:
            res.source = str(results)
            detections = _read_json(results)
            if not isinstance(detections, list):
                raise COCOFormatError(
                    f"{res.source}: results must be a JSON list of detections; "
                    f"got {type(detections).__name__}")
        res.is_results = True
        res.image_ids, res.imgs = self.image_ids, self.imgs
        res.category_ids, res.cats = self.category_ids, self.cats
        res.dataset = {
            "images": list(self.dataset.get("images", [])),
            "categories": list(self.dataset.get("categories", [])),
            "annotations": detections,
        }
        check = _Checker(res.source, "results", detections)
        check.objects()
        image = check.ids("image_id", check.column("image_id"))
        check.known("image_id", image, self.image_ids, "an image of the ground truth")
        category = check.ids("category_id", check.column("category_id"))
        check.known("category_id", category, self.category_ids,
                    "a category of the ground truth")
        res.ann_image = image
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
        res.ann_image, res.ann_category = image, category
        res.ann_bbox, res.ann_score, res.ann_area = boxes, score, area
        res.ann_crowd = np.zeros(len(detections), dtype=bool)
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
