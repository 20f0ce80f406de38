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

For "segm" a detection's area is its box's where it carries one, as in the
official API; with corrected=True its mask's (see _similarity.Masks).

This module reads LVIS files; the evaluation is trivex_eval.lvis_eval's.
Everything per annotation stays in NumPy columns; the matching and the
accumulation run in the native core.
"""

from __future__ import annotations

import numbers
import os
from collections.abc import Sequence
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

from . import _native
from ._summary import FREQUENCY_GROUPS as FREQUENCY_GROUPS  # public, as before
from .coco import COCO
from .lvis_eval import FederatedEvaluation, strategy_for
from .lvis_eval import Params as Params  # the LVIS settings, as before the move
from .readers.lvis import LVISResultColumns, lvis_fields

_Path = Union[str, "os.PathLike[str]"]


class LVIS(COCO):
    """An LVIS ground truth: a COCO ground truth whose images carry
    `neg_category_ids` and `not_exhaustive_category_ids` and whose categories
    carry a `frequency` ("r", "c" or "f"). Takes a path or a dict."""

    kind = "an LVIS ground truth"

    def __init__(self, annotation: _Path | dict[str, Any]) -> None:
        if not isinstance(annotation, (dict, str, os.PathLike)):
            raise TypeError(
                f"LVIS: an LVIS ground truth is a path or a dict; got {type(annotation).__name__}"
            )
        super().__init__(annotation)
        fields = lvis_fields(self, self.dataset)
        self.cat_frequency = fields.cat_frequency
        self.ann_ignore = fields.ann_ignore
        self._image_lists = fields.image_lists

    def category_lists(self, field: str) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
        """(image keys, category ids) of every entry of the images' lists
        `field`: "neg_category_ids" or "not_exhaustive_category_ids"."""
        return self._image_lists[field]

    # -- the official API's queries -------------------------------------

    def get_img_ids(self) -> list[Any]:
        return self.image_map.ids(self.image_ids)

    def get_cat_ids(self) -> list[Any]:
        return self.category_map.ids(self.category_ids)

    def get_ann_ids(
        self,
        img_ids: Sequence[Any] | None = None,
        cat_ids: Sequence[Any] | None = None,
        area_rng: Sequence[float] | None = None,
    ) -> list[int]:
        """The annotations of img_ids (by image in their order; all where
        None); given cat_ids or area_rng, only those of the categories (all
        where None; the official API fails there) whose area is strictly
        inside area_rng (default [0, inf]), as the official evaluation
        selects them."""
        img_ids = None if img_ids is None else list(img_ids)
        cat_ids = None if cat_ids is None else list(cat_ids)
        if img_ids == [] or cat_ids == []:
            return []
        if cat_ids is not None or area_rng is not None:
            area_rng = [0.0, float("inf")] if area_rng is None else list(area_rng)
        return self.getAnnIds(img_ids or [], cat_ids or [], area_rng or [])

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
        if isinstance(results, (list, tuple)):
            self.source = "results list"
        elif isinstance(results, (str, os.PathLike)):
            self.source = str(results)
        else:
            raise TypeError(
                f"LVISResults: results must be a path or a list of detection dicts; "
                f"got {type(results).__name__}"
            )
        self._columns = LVISResultColumns(lvis_gt, results, self.source, self.max_dets)
        # The columns of every given result, before the cut.
        self._all = self._columns.given
        order = self._columns.order
        given = self._all
        # Where every result is kept in the given order, the kept columns
        # are the given ones, not a second copy.
        kept = (
            (lambda column: column)
            if np.array_equal(order, np.arange(len(given.ann_image)))
            else (lambda column: column[order])
        )
        self.ann_image, self.ann_category = kept(given.ann_image), kept(given.ann_category)
        self.ann_bbox, self.ann_score = kept(given.ann_bbox), kept(given.ann_score)
        self.ann_area = kept(given.ann_area)
        self.ann_ids = np.arange(1, len(order) + 1, dtype=np.int64)
        # Position in the given list of each kept detection.
        self.source_index = order

    def masks(self) -> _native.MaskSet:
        """The masks of all given results (index them with `source_index`),
        made on first use; a result without a segmentation is its box."""
        return self._columns.masks()

    def __len__(self) -> int:
        return len(self.ann_ids)

    # ids: one integral id, several, or None for all.
    def load_anns(self, ids: Any = None) -> list[dict[str, Any]]:
        """Detections as dicts (image_id, category_id, bbox, score, area, id)."""
        rows: NDArray[np.int64]
        if ids is None:
            rows = np.arange(len(self.ann_ids))
        else:
            ids = [ids] if isinstance(ids, numbers.Integral) else list(ids)
            for i in ids:
                if not isinstance(i, numbers.Integral) or not 1 <= i <= len(self.ann_ids):  # type: ignore[operator]
                    raise KeyError(f"load_anns: no detection has id {i!r}")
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
        *,
        corrected: bool = False,
    ) -> None:
        strategy_for(iou_type)
        if isinstance(lvis_gt, (str, os.PathLike)):
            lvis_gt = LVIS(lvis_gt)
        elif not isinstance(lvis_gt, LVIS):
            raise TypeError(
                f"LVISEval: lvis_gt must be an LVIS object or a path; got {type(lvis_gt).__name__}"
            )
        if isinstance(lvis_dt, LVISResults):
            if lvis_dt.gt is not lvis_gt:
                raise ValueError("LVISEval: lvis_dt was made for another ground truth")
        elif isinstance(lvis_dt, (str, os.PathLike, list)):
            lvis_dt = LVISResults(lvis_gt, lvis_dt)
        else:
            raise TypeError(
                f"LVISEval: lvis_dt must be an LVISResults object, a path or a list; "
                f"got {type(lvis_dt).__name__}"
            )
        super().__init__(lvis_gt, lvis_dt, iou_type, corrected=corrected)
