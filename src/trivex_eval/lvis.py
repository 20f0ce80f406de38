"""LVIS federated evaluation on the native core.

LVIS annotates each category only on some images: an image lists the
categories known to be absent (`neg_category_ids`) and those whose instances
are not all annotated (`not_exhaustive_category_ids`). The rules, as the
official LVIS API applies them:

- a results set keeps at most `max_dets` (300) detections per image, the
  highest-scoring ones;
- a detection of a category that is neither annotated in its image nor on the
  image's negative list is dropped: nothing is known about it;
- an unmatched detection of a category on the image's not-exhaustive list is
  ignored (the core's `lvis_mark`);
- a ground truth's own "ignore" flag is read where present; "iscrowd" plays
  no part;
- APr, APc and APf average precision over the categories of one frequency
  group ("r", "c", "f").

For "segm" a detection's area is its mask's, also where it carries a box
(the official API would take the box's; see _similarity.Masks).

This module reads LVIS files; the evaluation is trivex_eval.lvis_eval's.
Everything per annotation stays in NumPy columns; the matching and the
accumulation run in the native core.
"""

from __future__ import annotations

import numbers
import os
from collections.abc import Sequence
from types import SimpleNamespace
from typing import Any, Union

import numpy as np

from . import _native, _segm
from ._summary import FREQUENCY_GROUPS
from ._workers import worker_count
from .coco import COCO, COCOFormatError, _Checker, _read_json, _result_boxes, _short
from .lvis_eval import FederatedEvaluation, strategy_for
from .lvis_eval import Params as Params  # the LVIS settings, as before the move

_Path = Union[str, "os.PathLike[str]"]

_LVIS_IMAGE_FIELDS = ("neg_category_ids", "not_exhaustive_category_ids")


class LVIS(COCO):
    """An LVIS ground truth: a COCO ground truth whose images carry
    `neg_category_ids` and `not_exhaustive_category_ids` and whose categories
    carry a `frequency` ("r", "c" or "f"). Takes a path or a dict."""

    def __init__(self, annotation: _Path | dict[str, Any]) -> None:
        super().__init__()
        if isinstance(annotation, dict):
            data, self.source = annotation, "ground-truth dict"
        elif isinstance(annotation, (str, os.PathLike)):
            self.source = str(annotation)
            data = _read_json(annotation)
        else:
            raise TypeError(
                f"an LVIS ground truth is a path or a dict; got {type(annotation).__name__}"
            )
        if not isinstance(data, dict):
            raise COCOFormatError(
                f"{self.source}: an LVIS ground truth must be a JSON object with "
                f'"images", "annotations" and "categories"; got {type(data).__name__}'
            )
        sections = [data.get(key) for key in ("images", "annotations", "categories")]
        for key, value in zip(("images", "annotations", "categories"), sections):
            if key not in data:
                raise COCOFormatError(f'{self.source}: missing "{key}" (a list of {key})')
            if not isinstance(value, list):
                raise COCOFormatError(
                    f'{self.source}: "{key}" must be a list; got {type(value).__name__}'
                )
        images, annotations, categories = sections
        self.dataset = data
        self._index_images(images)
        self._index_categories(categories)
        self._index_ground_truths(annotations)
        self._index_lvis(images, annotations, categories)

    def _index_lvis(self, images, annotations, categories):
        missing = []
        for section, entries, ids, fields in (
            ("images", images, self.image_ids, _LVIS_IMAGE_FIELDS),
            ("categories", categories, self.category_ids, ("frequency",)),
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
                f"{self.source}: not an LVIS ground truth: missing " + ", ".join(missing)
            )

        check = _Checker(
            self.source,
            "categories",
            categories,
            label=lambda i: f" (id {int(self.category_ids[i])})",
        )
        frequency = check.column("frequency")
        for i, value in enumerate(frequency):
            if not isinstance(value, str) or value not in FREQUENCY_GROUPS:
                check.fail(i, f'"frequency" must be "r", "c" or "f"; got {_short(value)}')
        self.cat_frequency = np.array(frequency, dtype="<U1")

        check = _Checker(
            self.source, "images", images, label=lambda i: f" (id {int(self.image_ids[i])})"
        )
        for field in _LVIS_IMAGE_FIELDS:
            lists = check.column(field)
            for i, value in enumerate(lists):
                if not isinstance(value, list):
                    check.fail(i, f'"{field}" must be a list of category ids; got {_short(value)}')
            lengths = np.array([len(v) for v in lists], dtype=np.int64)
            flat = [c for v in lists for c in v]
            owner = np.repeat(np.arange(len(lists)), lengths)
            try:
                values = _Checker(self.source, field, flat).ids(field, flat)
            except COCOFormatError:
                for i, value in enumerate(lists):
                    for c in value:
                        if (
                            not isinstance(c, numbers.Integral)
                            or isinstance(c, bool)
                            or abs(c) > 2**53
                        ):
                            check.fail(
                                i, f'"{field}" must hold category ids (integers); got {_short(c)}'
                            )
                raise
            setattr(self, "_" + field, (self.image_ids[owner], values))

        check = _Checker(
            self.source, "annotations", annotations, label=lambda i: f" (id {int(self.ann_ids[i])})"
        )
        self.ann_ignore = check.flags("ignore", check.column("ignore", 0, required=False))

    # -- the official API's queries -------------------------------------

    def get_img_ids(self) -> list[int]:
        return self.image_ids.tolist()

    def get_cat_ids(self) -> list[int]:
        return self.category_ids.tolist()

    def get_ann_ids(
        self, img_ids: Sequence[int] | None = None, cat_ids: Sequence[int] | None = None
    ) -> list[int]:
        keep = np.ones(len(self.ann_ids), dtype=bool)
        if img_ids is not None:
            keep &= np.isin(self.ann_image, np.asarray(list(img_ids), dtype=np.int64))
        if cat_ids is not None:
            keep &= np.isin(self.ann_category, np.asarray(list(cat_ids), dtype=np.int64))
        return self.ann_ids[keep].tolist()

    def load_anns(self, ids: Sequence[int] | None = None) -> list[dict[str, Any]]:
        return list(self.anns.values()) if ids is None else self.loadAnns(list(ids))

    def load_cats(self, ids: Sequence[int] | None = None) -> list[dict[str, Any]]:
        return list(self.cats.values()) if ids is None else self.loadCats(list(ids))

    def load_imgs(self, ids: Sequence[int] | None = None) -> list[dict[str, Any]]:
        return list(self.imgs.values()) if ids is None else self.loadImgs(list(ids))


class LVISResults:
    """Results for an LVIS ground truth, from a results file (path) or a list
    of dicts with image_id, category_id, score and a bbox [x, y, w, h], a
    segmentation (RLE) or both.

    At most `max_dets` per image are kept (a negative value keeps all): the
    highest-scoring ones, ties in file order. As in the official API, a
    detection's area is its box's w * h, or its mask's where it has no box
    (its box is then the mask's), and ids number the kept detections from 1,
    image by image in the order images first appear. A list passed in is
    read, never modified."""

    def __init__(
        self,
        lvis_gt: LVIS | _Path | dict[str, Any],
        results: _Path | Sequence[dict[str, Any]],
        max_dets: int = 300,
    ) -> None:
        if not isinstance(lvis_gt, LVIS):
            lvis_gt = LVIS(lvis_gt)
        self.gt = lvis_gt
        self.max_dets = int(max_dets)
        # What masks() needs of the whole given list (before the cut).
        self._all = SimpleNamespace(
            imgs=lvis_gt.imgs,
            is_results=True,
            source=None,
            ann_image=None,
            box_from_mask=None,
            _mask_set=None,
        )
        self._detections = None
        if isinstance(results, (list, tuple)):
            self.source = "results list"
            self._detections = list(results)
            columns = self._checked_columns(self._detections)
        elif isinstance(results, (str, os.PathLike)):
            self.source = str(results)
            columns = self._read_file(results)
        else:
            raise TypeError(
                f"results must be a path or a list of detection dicts; got {type(results).__name__}"
            )
        image, category, boxes, score, area = columns
        self._all.source, self._all.ann_image, self._all_boxes = self.source, image, boxes
        if self._all.box_from_mask is None:
            self._all.box_from_mask = np.zeros(len(image), dtype=bool)
        order = self._kept_order(image, score)
        self.ann_image, self.ann_category = image[order], category[order]
        self.ann_bbox, self.ann_score, self.ann_area = boxes[order], score[order], area[order]
        self.ann_ids = np.arange(1, len(order) + 1, dtype=np.int64)
        # Position in the given list of each kept detection.
        self.source_index = order

    def _read_file(self, path):
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except FileNotFoundError as error:
            raise FileNotFoundError(f"{path}: cannot read the file: {error.strerror}") from None
        except OSError as error:
            raise COCOFormatError(f"{path}: cannot read the file: {error.strerror}") from None
        columns = _native.parse_detections(data, worker_count())
        if columns is not None:
            image, category = columns["image_id"], columns["category_id"]
            boxes, score = columns["bbox"], columns["score"]
            gt = self.gt
            if (
                np.isin(image, gt.image_ids).all()
                and np.isin(category, gt.category_ids).all()
                and not ((boxes[:, 2] < 0) | (boxes[:, 3] < 0)).any()
            ):
                return image, category, boxes, score, boxes[:, 2] * boxes[:, 3]
        # Anything off the plain path (results without boxes among them):
        # the full parser and the entry-by-entry checks, which name any
        # problem.
        del columns, data
        self._detections = self._parsed(path)
        return self._checked_columns(self._detections)

    def _parsed(self, path):
        detections = _read_json(path)
        if not isinstance(detections, list):
            raise COCOFormatError(
                f"{self.source}: results must be a JSON list of "
                f"detections; got {type(detections).__name__}"
            )
        return detections

    def _checked_columns(self, detections):
        gt = self.gt
        check = _Checker(self.source, "results", detections)
        check.objects()
        image = check.ids("image_id", check.column("image_id"))
        check.known("image_id", image, gt.image_ids, "an image of the ground truth")
        category = check.ids("category_id", check.column("category_id"))
        check.known("category_id", category, gt.category_ids, "a category of the ground truth")
        score = check.numbers("score", check.column("score"))
        self._all.source, self._all.ann_image = self.source, image
        # A result without a box takes its mask's box and area.
        boxes, mask_area = _result_boxes(self._all, check, detections)
        area = boxes[:, 2] * boxes[:, 3]
        if mask_area is not None:
            made = self._all.box_from_mask
            area[made] = np.array([mask_area[i] for i in np.flatnonzero(made)], dtype=float)
        return image, category, boxes, score, area

    def masks(self) -> _native.MaskSet:
        """The masks of all given results (index them with `source_index`),
        made on first use; a result without a segmentation is its box."""
        if self._all._mask_set is None:
            if self._detections is None:
                self._detections = self._parsed(self.source)
            self._all._mask_set = _segm.build(
                self._all, _segm.result_segmentations(self._detections, self._all_boxes)
            )
        return self._all._mask_set

    def _kept_order(self, image, score):
        n = len(image)
        position = np.arange(n)
        if self.max_dets < 0 or n == 0:
            return position
        # The official order: images in order of first appearance; within an
        # image, the given order, or descending score (stable) where the image
        # has more than max_dets detections and is cut.
        _, first, inverse, counts = np.unique(
            image, return_index=True, return_inverse=True, return_counts=True
        )
        image_rank = np.argsort(np.argsort(first, kind="stable"), kind="stable")[inverse]
        cut = counts[inverse] > self.max_dets
        key = np.where(cut, -score, 0.0)
        order = np.lexsort((position, key, image_rank))
        group_start = np.concatenate(([0], np.cumsum(counts[np.argsort(first)])[:-1]))
        rank = np.arange(n) - group_start[image_rank[order]]
        return order[rank < self.max_dets]

    def __len__(self) -> int:
        return len(self.ann_ids)

    # ids: one integral id, several, or None for all.
    def load_anns(self, ids: Any = None) -> list[dict[str, Any]]:
        """Detections as dicts (image_id, category_id, bbox, score, area, id)."""
        if ids is None:
            rows = np.arange(len(self.ann_ids))
        else:
            ids = [ids] if isinstance(ids, numbers.Integral) else list(ids)
            for i in ids:
                if not isinstance(i, numbers.Integral) or not 1 <= i <= len(self.ann_ids):  # type: ignore[operator]
                    raise KeyError(f"no detection has id {i!r}")
            rows = np.asarray(ids, dtype=np.int64) - 1
        return [
            {
                "image_id": int(self.ann_image[r]),
                "category_id": int(self.ann_category[r]),
                "bbox": self.ann_bbox[r].tolist(),
                "score": float(self.ann_score[r]),
                "area": float(self.ann_area[r]),
                "id": int(self.ann_ids[r]),
            }
            for r in rows.tolist()
        ]


class LVISEval(FederatedEvaluation):
    """LVIS evaluation of a results set against a ground truth.

    `LVISEval(gt, dt, iou_type)` with gt an LVIS or a path, dt an LVISResults,
    a path or a list; evaluate(), accumulate() and summarize() (or run())
    fill `eval` (precision (T, R, K, A) and recall (T, K, A), -1 where a
    category has nothing to measure) and `results`; print_results() prints
    the official lines."""

    lvis_gt: LVIS
    lvis_dt: LVISResults

    def __init__(
        self,
        lvis_gt: LVIS | _Path,
        lvis_dt: LVISResults | _Path | Sequence[dict[str, Any]],
        iou_type: str = "segm",
    ) -> None:
        strategy_for(iou_type)
        if isinstance(lvis_gt, (str, os.PathLike)):
            lvis_gt = LVIS(lvis_gt)
        elif not isinstance(lvis_gt, LVIS):
            raise TypeError(
                f"lvis_gt must be an LVIS object or a path; got {type(lvis_gt).__name__}"
            )
        if isinstance(lvis_dt, LVISResults):
            if lvis_dt.gt is not lvis_gt:
                raise ValueError("lvis_dt was made for another ground truth")
        elif isinstance(lvis_dt, (str, os.PathLike, list)):
            lvis_dt = LVISResults(lvis_gt, lvis_dt)
        else:
            raise TypeError(
                f"lvis_dt must be an LVISResults object, a path or a list; "
                f"got {type(lvis_dt).__name__}"
            )
        super().__init__(lvis_gt, lvis_dt, iou_type)
