"""LVIS files: the extra fields of a ground truth (category frequencies,
the images' negative and not-exhaustive category lists, the annotations'
"ignore" flags) and results, cut to `max_dets` per image as the official
LVIS API cuts them."""

import numbers
from types import SimpleNamespace

import numpy as np

from .. import _segm
from .._errors import COCOFormatError, short
from .areas import box_areas, result_areas
from .boxes import result_boxes
from .checks import FREQUENCY_GROUPS, MAX_ID, Checker
from .columns import Columns
from .results import plain_columns
from .text import mapped, read_bytes, read_json

IMAGE_FIELDS = ("neg_category_ids", "not_exhaustive_category_ids")


def lvis_fields(gt, data):
    """The LVIS fields of the ground truth `gt` (its COCO columns loaded from
    `data`): cat_frequency, the (image ids, category ids) of each image list
    by field name, and ann_ignore."""
    images, annotations, categories = data["images"], data["annotations"], data["categories"]
    _require_fields(gt, images, categories)
    check = Checker(
        gt.source, "categories", categories, label=lambda i: f" (id {int(gt.category_ids[i])})"
    )
    frequency = check.column("frequency")
    for i, value in enumerate(frequency):
        if not isinstance(value, str) or value not in FREQUENCY_GROUPS:
            check.fail(i, f'"frequency" must be "r", "c" or "f"; got {short(value)}')
    check = Checker(gt.source, "images", images, label=lambda i: f" (id {int(gt.image_ids[i])})")
    lists = {field: _category_lists(gt, check, field) for field in IMAGE_FIELDS}
    check = Checker(
        gt.source, "annotations", annotations, label=lambda i: f" (id {int(gt.ann_ids[i])})"
    )
    return SimpleNamespace(
        cat_frequency=np.array(frequency, dtype="<U1"),
        image_lists=lists,
        ann_ignore=check.flags("ignore", check.column("ignore", 0, required=False)),
    )


def _require_fields(gt, images, categories):
    missing = []
    for section, entries, ids, fields in (
        ("images", images, gt.image_ids, IMAGE_FIELDS),
        ("categories", categories, gt.category_ids, ("frequency",)),
    ):
        for field in fields:
            lacking = [i for i, entry in enumerate(entries) if field not in entry]
            if lacking:
                i = lacking[0]
                missing.append(
                    f'"{field}" (first missing at {section}[{i}], '
                    f"id {int(ids[i])}; {len(lacking)} of {len(entries)} "
                    f"{section} lack it)"
                )
    if missing:
        raise COCOFormatError(
            f"{gt.source}: not an LVIS ground truth: missing " + ", ".join(missing)
        )


def _category_lists(gt, check, field):
    """(image id, category id) of every entry of the images' lists `field`."""
    lists = check.column(field)
    for i, value in enumerate(lists):
        if not isinstance(value, list):
            check.fail(i, f'"{field}" must be a list of category ids; got {short(value)}')
    lengths = np.array([len(v) for v in lists], dtype=np.int64)
    flat = [c for v in lists for c in v]
    owner = np.repeat(np.arange(len(lists)), lengths)
    try:
        values = Checker(gt.source, field, flat).ids(field, flat)
    except COCOFormatError:
        for i, value in enumerate(lists):
            for c in value:
                if not isinstance(c, numbers.Integral) or isinstance(c, bool) or abs(c) > MAX_ID:
                    check.fail(i, f'"{field}" must hold category ids (integers); got {short(c)}')
        raise
    return gt.image_ids[owner], values


class LVISResultColumns:
    """The columns of an LVIS results set: `given` holds those of every
    result as given, `order` the positions of the kept ones in it."""

    def __init__(self, gt, results, source, max_dets):
        self.given = Columns(source, True, gt.image_map, gt.category_map, gt.imgs, gt.cats)
        self.detections = None
        self.path = None
        if isinstance(results, (list, tuple)):
            self.detections = list(results)
            self._check(gt, self.detections)
        else:
            self.path = results
            self._read_file(gt, results)
        self.order = kept_order(self.given.ann_image, self.given.ann_score, max_dets)

    def _read_file(self, gt, path):
        with mapped(path) as view:
            text = read_bytes(path) if view is None else view
            check = plain_columns(self.given.source, text)[0]
            del text
        if check is not None:
            columns = check.native[0]
            image, category = columns["image_id"], columns["category_id"]
            boxes, score = columns["bbox"], columns["score"]
            area = box_areas(boxes)
            # The file's integers are the images' keys only where the ground
            # truth's ids are integers themselves.
            if (
                gt.image_map.values is None
                and gt.image_map.contains(image).all()
                and gt.category_map.contains(category).all()
                and np.isfinite(area).all()
            ):
                self.given.ann_image, self.given.ann_category = image, category
                self.given.set_results(boxes, score, area)
                return
        # Anything off the plain path (results without boxes among them):
        # the full parser and the entry-by-entry checks, which name any
        # problem.
        del check
        self.detections = self._parsed()
        self._check(gt, self.detections)

    def _parsed(self):
        detections = read_json(self.path)
        if not isinstance(detections, list):
            raise COCOFormatError(
                f"{self.given.source}: results must be a JSON list of "
                f"detections; got {type(detections).__name__}"
            )
        return detections

    def _check(self, gt, detections):
        given = self.given
        check = Checker(given.source, "results", detections)
        check.objects()
        if gt.image_map.values is None:
            given.ann_image = check.ids("image_id", check.column("image_id"))
            check.known("image_id", given.ann_image, gt.image_ids, "an image of the ground truth")
        else:
            # Ids of another kind (strings): the ground truth's keys for them.
            given.ann_image = check.keys("image_id", gt.image_map, "an image of the ground truth")
        given.ann_category = check.ids("category_id", check.column("category_id"))
        check.known(
            "category_id", given.ann_category, gt.category_ids, "a category of the ground truth"
        )
        score = check.numbers("score", check.column("score"))
        # A result without a box takes its mask's box and area.
        boxes, mask_areas = result_boxes(given, check, detections)
        area = result_areas(check, boxes, given.box_from_mask, mask_areas)
        given.set_results(boxes, score, area)

    def masks(self):
        """The masks of every given result, made on first use; a result
        without a segmentation is its box."""
        if self.given.mask_set is None:
            if self.detections is None:
                self.detections = self._parsed()
            segmentations = _segm.result_segmentations(self.detections, self.given.ann_bbox)
            self.given.mask_set = _segm.build(self.given, segmentations)
        return self.given.mask_set


def kept_order(image, score, max_dets):
    """Positions of the results kept, at most `max_dets` per image (all where
    negative), in the official order: images in order of first appearance;
    within an image, the given order, or descending score (stable) where the
    image has more than max_dets results and is cut."""
    n = len(image)
    position = np.arange(n)
    if max_dets < 0 or n == 0:
        return position
    # Results written image by image, none cut: the given order.
    starts = np.flatnonzero(np.concatenate(([True], image[1:] != image[:-1])))
    if len(np.unique(image[starts])) == len(starts) and (
        np.diff(np.append(starts, n)).max() <= max_dets
    ):
        return position
    _, first, inverse, counts = np.unique(
        image, return_index=True, return_inverse=True, return_counts=True
    )
    image_rank = np.argsort(np.argsort(first, kind="stable"), kind="stable")[inverse]
    cut = counts[inverse] > max_dets
    key = np.where(cut, -score, 0.0)
    order = np.lexsort((position, key, image_rank))
    group_start = np.concatenate(([0], np.cumsum(counts[np.argsort(first)])[:-1]))
    rank = np.arange(n) - group_start[image_rank[order]]
    return order[rank < max_dets]
