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
(the official API would take the box's; see LVISEval._check_box_areas).

Everything per annotation stays in NumPy columns; the matching and the
accumulation run in the native core.
"""

from __future__ import annotations

import copy
import datetime
import numbers
import os
import time
import warnings
from collections import OrderedDict
from collections.abc import Sequence
from typing import Any, Union

import numpy as np

from . import _columnar, _native, _segm
from .coco import COCO
from .readers.lvis import FREQUENCY_GROUPS, LVISResultColumns, lvis_fields

_Path = Union[str, "os.PathLike[str]"]

_RESULT_LINE = " {:<18} {} @[ IoU={:<9} | area={:>6s} | maxDets={:>3d} catIds={:>3s}] = {:0.3f}"


class LVIS(COCO):
    """An LVIS ground truth: a COCO ground truth whose images carry
    `neg_category_ids` and `not_exhaustive_category_ids` and whose categories
    carry a `frequency` ("r", "c" or "f"). Takes a path or a dict."""

    kind = "an LVIS ground truth"

    def __init__(self, annotation: _Path | dict[str, Any]) -> None:
        if not isinstance(annotation, (dict, str, os.PathLike)):
            raise TypeError(
                f"an LVIS ground truth is a path or a dict; got {type(annotation).__name__}"
            )
        super().__init__(annotation)
        fields = lvis_fields(self, self.dataset)
        self.cat_frequency = fields.cat_frequency
        self.ann_ignore = fields.ann_ignore
        # (image ids, category ids) of every entry of the images' lists.
        self._neg_category_ids = fields.image_lists["neg_category_ids"]
        self._not_exhaustive_category_ids = fields.image_lists["not_exhaustive_category_ids"]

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
        if isinstance(results, (list, tuple)):
            self.source = "results list"
        elif isinstance(results, (str, os.PathLike)):
            self.source = str(results)
        else:
            raise TypeError(
                f"results must be a path or a list of detection dicts; got {type(results).__name__}"
            )
        self._columns = LVISResultColumns(lvis_gt, results, self.source, self.max_dets)
        # The columns of every given result, before the cut.
        self._all = self._columns.given
        order = self._columns.order
        given = self._all
        self.ann_image, self.ann_category = given.ann_image[order], given.ann_category[order]
        self.ann_bbox, self.ann_score = given.ann_bbox[order], given.ann_score[order]
        self.ann_area = given.ann_area[order]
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


class Params:
    """Evaluation settings with the official LVIS defaults. `max_dets` only
    labels the summary: the per-image cap is LVISResults' `max_dets`."""

    def __init__(self, iou_type: str) -> None:
        self.img_ids: list[Any] = []
        self.cat_ids: list[Any] = []
        self.iou_thrs = np.linspace(0.5, 0.95, 10, endpoint=True)
        self.rec_thrs = np.linspace(0.0, 1.0, 101, endpoint=True)
        self.max_dets = 300
        self.area_rng = [[0.0, 1e10], [0.0, 32.0**2], [32.0**2, 96.0**2], [96.0**2, 1e10]]
        self.area_rng_lbl = ["all", "small", "medium", "large"]
        self.use_cats = 1
        self.img_count_lbl = list(FREQUENCY_GROUPS)
        self.iou_type = iou_type


class _CoreParams:
    """The settings under the names the columnar evaluation reads."""

    def __init__(self, p, limit):
        self.iouThrs, self.recThrs = p.iou_thrs, p.rec_thrs
        self.maxDets = [limit]
        self.areaRng = p.area_rng


def _pair_keys(images, categories, image_ids, category_ids, category_order):
    """Pair index (image position * K + category position) of each row, and a
    mask of the rows whose image and category are both evaluated."""
    image_pos = np.searchsorted(image_ids, images)
    image_pos = np.minimum(image_pos, max(len(image_ids) - 1, 0))
    keep = (image_ids[image_pos] == images) if len(image_ids) else np.zeros(len(images), bool)
    sorted_cats = category_ids[category_order]
    cat_pos = np.searchsorted(sorted_cats, categories)
    cat_pos = np.minimum(cat_pos, max(len(sorted_cats) - 1, 0))
    if len(sorted_cats):
        keep &= sorted_cats[cat_pos] == categories
    else:
        keep[:] = False
    category_index = category_order[cat_pos] if len(sorted_cats) else cat_pos
    return image_pos.astype(np.int64) * len(category_ids) + category_index, keep


class LVISEval:
    """LVIS evaluation of a results set against a ground truth.

    `LVISEval(gt, dt, iou_type)` with gt an LVIS or a path, dt an LVISResults,
    a path or a list; evaluate(), accumulate() and summarize() (or run())
    fill `eval` (precision (T, R, K, A) and recall (T, K, A), -1 where a
    category has nothing to measure) and `results`; print_results() prints
    the official lines."""

    def __init__(
        self,
        lvis_gt: LVIS | _Path,
        lvis_dt: LVISResults | _Path | Sequence[dict[str, Any]],
        iou_type: str = "segm",
    ) -> None:
        if iou_type not in ("bbox", "segm"):
            raise ValueError(f'iou_type "{iou_type}" is not supported; use "bbox" or "segm"')
        if isinstance(lvis_gt, LVIS):
            self.lvis_gt = lvis_gt
        elif isinstance(lvis_gt, (str, os.PathLike)):
            self.lvis_gt = LVIS(lvis_gt)
        else:
            raise TypeError(
                f"lvis_gt must be an LVIS object or a path; got {type(lvis_gt).__name__}"
            )
        if isinstance(lvis_dt, LVISResults):
            if lvis_dt.gt is not self.lvis_gt:
                raise ValueError("lvis_dt was made for another ground truth")
            self.lvis_dt = lvis_dt
        elif isinstance(lvis_dt, (str, os.PathLike, list)):
            self.lvis_dt = LVISResults(self.lvis_gt, lvis_dt)
        else:
            raise TypeError(
                f"lvis_dt must be an LVISResults object, a path or a list; "
                f"got {type(lvis_dt).__name__}"
            )
        self.params = Params(iou_type)
        self.params.img_ids = sorted(self.lvis_gt.get_img_ids())
        self.params.cat_ids = sorted(self.lvis_gt.get_cat_ids())
        self.eval: dict[str, Any] = {}
        self.results: OrderedDict[str, float] = OrderedDict()
        self.freq_groups: list[Any] = []
        self.timings: dict[str, float] = {}
        self._prepared: dict[str, Any] | None = None
        # The settled copy of params that evaluate() used; Params from then on.
        self._params_eval: Any = None

    # -- evaluation ------------------------------------------------------

    def _settled_params(self):
        p = copy.deepcopy(self.params)
        if not p.use_cats:
            raise ValueError("LVIS evaluation is per category: params.use_cats must be 1")
        image_ids = np.unique(np.asarray(p.img_ids, dtype=np.int64))
        unknown = np.setdiff1d(image_ids, self.lvis_gt.image_ids)
        if len(unknown):
            raise ValueError(
                f"params.img_ids: {int(unknown[0])} is not an image of the ground truth"
            )
        category_ids = np.asarray(list(p.cat_ids), dtype=np.int64)
        unknown = np.setdiff1d(category_ids, self.lvis_gt.category_ids)
        if len(unknown):
            raise ValueError(
                f"params.cat_ids: {int(unknown[0])} is not a category of the ground truth"
            )
        if len(np.unique(category_ids)) != len(category_ids):
            raise ValueError("params.cat_ids must not repeat a category")
        p.img_ids, p.cat_ids = image_ids.tolist(), category_ids.tolist()
        p.iou_thrs = np.asarray(p.iou_thrs, dtype=np.float64)
        p.rec_thrs = np.asarray(p.rec_thrs, dtype=np.float64)
        if len(p.area_rng) != len(p.area_rng_lbl):
            raise ValueError(
                f"params.area_rng has {len(p.area_rng)} ranges but "
                f"params.area_rng_lbl {len(p.area_rng_lbl)} labels"
            )
        return p

    def _frequency_groups(self, p):
        frequency = dict(
            zip(self.lvis_gt.category_ids.tolist(), self.lvis_gt.cat_frequency.tolist())
        )
        groups = [[] for _ in p.img_count_lbl]
        for k, category in enumerate(p.cat_ids):
            groups[p.img_count_lbl.index(frequency[category])].append(k)
        return groups

    def _federated_pairs(self, field, image_ids, category_ids, category_order):
        images, categories = getattr(self.lvis_gt, "_" + field)
        pair, keep = _pair_keys(images, categories, image_ids, category_ids, category_order)
        return np.unique(pair[keep])

    def evaluate(self) -> None:
        """Select the annotations of the evaluation and apply the federated
        rules; accumulate() computes the similarities, matches and
        accumulates, natively."""
        p = self._settled_params()
        self.eval, self.results = {}, OrderedDict()
        gt, dt = self.lvis_gt, self.lvis_dt
        start = time.perf_counter()
        image_ids = np.asarray(p.img_ids, dtype=np.int64)
        category_ids = np.asarray(p.cat_ids, dtype=np.int64)
        order = np.argsort(category_ids, kind="stable")

        gt_pair, gt_keep = _pair_keys(gt.ann_image, gt.ann_category, image_ids, category_ids, order)
        gt_rows = np.flatnonzero(gt_keep)
        gt_pair = gt_pair[gt_rows]
        dt_pair, dt_keep = _pair_keys(dt.ann_image, dt.ann_category, image_ids, category_ids, order)
        # Keep a detection only where its category is annotated in the image
        # or known to be absent from it.
        known = np.union1d(
            gt_pair, self._federated_pairs("neg_category_ids", image_ids, category_ids, order)
        )
        dt_keep &= np.isin(dt_pair, known)
        dt_rows = np.flatnonzero(dt_keep)
        dt_pair = dt_pair[dt_rows]
        dt_mark = np.isin(
            dt_pair,
            self._federated_pairs("not_exhaustive_category_ids", image_ids, category_ids, order),
        )

        # A category without ground truths in the evaluated images has
        # nothing to measure (its tables stay -1) and its detections touch no
        # other category: the native evaluation sees only the others.
        num_categories = len(category_ids)
        measured = np.unique(gt_pair % num_categories) if num_categories else gt_pair
        compact = np.full(num_categories, -1, dtype=np.int64)
        compact[measured] = np.arange(len(measured))
        dt_compact = compact[dt_pair % num_categories] if len(dt_pair) else dt_pair
        keep = dt_compact >= 0
        dt_rows, dt_mark = dt_rows[keep], dt_mark[keep]
        dt_pair = dt_pair[keep] // num_categories * len(measured) + dt_compact[keep]
        gt_pair = (
            gt_pair // num_categories * len(measured) + compact[gt_pair % num_categories]
            if len(gt_pair)
            else gt_pair
        )

        if p.iou_type == "segm":
            # Bad segmentations are reported here, not later in accumulate.
            gt.masks()
            dt.masks()
            self._check_box_areas(p, dt_rows)

        # Rows of a pair in stored order (file order); the detections are
        # ranked natively by descending score, ties in that order.
        gt_sorted = np.argsort(gt_pair, kind="stable")
        dt_sorted = np.argsort(dt_pair, kind="stable")
        gt_rows, gt_pair = gt_rows[gt_sorted], gt_pair[gt_sorted]
        dt_rows, dt_pair, dt_mark = dt_rows[dt_sorted], dt_pair[dt_sorted], dt_mark[dt_sorted]
        dt_count = np.bincount(dt_pair) if len(dt_pair) else np.zeros(0, dtype=np.int64)
        self.freq_groups = self._frequency_groups(p)
        self._params_eval = p
        self._prepared = dict(
            num_images=len(image_ids),
            measured=measured,
            # No cut inside a pair: the only cap is the per-image one.
            limit=max(1, int(dt_count.max()) if len(dt_count) else 1),
            gt={
                "pair": gt_pair,
                "area": gt.ann_area[gt_rows],
                "crowd": np.zeros(len(gt_rows), dtype=bool),
                "ignore": gt.ann_ignore[gt_rows],
            },
            dt={
                "pair": dt_pair,
                "score": dt.ann_score[dt_rows],
                "area": self._dt_area(p, dt_rows),
                "mark": dt_mark,
            },
            rows=(gt_rows, dt_rows),
        )
        self.timings = {"prepare": time.perf_counter() - start}

    def _dt_area(self, p, dt_rows):
        """The detections' areas for the area ranges: for segm the mask's
        (see _check_box_areas)."""
        dt = self.lvis_dt
        if p.iou_type != "segm":
            return dt.ann_area[dt_rows]
        return dt.masks().areas()[dt.source_index[dt_rows]].astype(np.float64)

    def _check_box_areas(self, p, dt_rows):
        """For segm the official API takes every result's area from its box
        when the results carry boxes, which puts detections into other area
        ranges than their masks; this evaluation keeps the mask area and says
        so."""
        dt = self.lvis_dt
        has_box = ~dt._all.box_from_mask[dt.source_index[dt_rows]]
        box_area = dt.ann_bbox[dt_rows, 2] * dt.ann_bbox[dt_rows, 3]
        differ = has_box & (box_area != self._dt_area(p, dt_rows))
        if differ.any():
            warnings.warn(
                f"segm: {int(differ.sum())} results carry a box whose area differs from "
                "their mask's; the official LVIS API would take the box area as the "
                "detection area for the area ranges, trivex-eval takes the mask area",
                UserWarning,
                stacklevel=3,
            )

    def _similarity(self, prepared):
        """The similarity argument of the columnar evaluation. LVIS has no
        crowd regions: every ground truth is an ordinary one."""
        gt, dt = self.lvis_gt, self.lvis_dt
        gt_rows, dt_rows = prepared["rows"]
        if self._params_eval.iou_type != "segm":
            return ("boxes", gt.ann_bbox[gt_rows], dt.ann_bbox[dt_rows])
        # Blocks of the pairs with both sides: detections ranked by
        # descending score (stable) against the ground truths in stored order.
        gt_pair, dt_pair = prepared["gt"]["pair"], prepared["dt"]["pair"]
        num_pairs = prepared["num_images"] * len(prepared["measured"])
        gt_count = np.bincount(gt_pair, minlength=num_pairs)
        ranked = np.argsort(-prepared["dt"]["score"], kind="stable")
        ranked = ranked[np.argsort(dt_pair[ranked], kind="stable")]
        dt_count = np.bincount(dt_pair, minlength=num_pairs)
        pairs = np.flatnonzero((gt_count > 0) & (dt_count > 0))
        both = np.zeros(num_pairs, dtype=bool)
        both[pairs] = True
        block_dt = ranked[both[dt_pair[ranked]]]
        block_gt = np.flatnonzero(both[gt_pair])
        dt_offsets = np.concatenate(([0], np.cumsum(dt_count[pairs]))).astype(np.int64)
        gt_offsets = np.concatenate(([0], np.cumsum(gt_count[pairs]))).astype(np.int64)
        values, blocks = _segm.grouped_iou(
            gt.masks(),
            dt.masks(),
            np.zeros(len(gt.ann_ids), dtype=bool),
            dt.source_index[dt_rows[block_dt]],
            gt_rows[block_gt],
            dt_offsets,
            gt_offsets,
        )
        return ("blocks", values, blocks, pairs)

    def accumulate(self) -> None:
        """Compute the similarities, match and accumulate into `eval`."""
        if self._params_eval is None:
            raise RuntimeError("call evaluate() before accumulate()")
        if self._prepared is None:
            raise RuntimeError("call evaluate() again: its prepared data was used")
        start = time.perf_counter()
        p, prepared = self._params_eval, self._prepared
        self._prepared = None
        measured = prepared["measured"]
        tables = _columnar.evaluate(
            prepared["num_images"],
            len(measured),
            prepared["gt"],
            prepared["dt"],
            _CoreParams(p, prepared["limit"]),
            self._similarity(prepared),
        )
        T, R, K, A = len(p.iou_thrs), len(p.rec_thrs), len(p.cat_ids), len(p.area_rng)
        precision, recall = -np.ones((T, R, K, A)), -np.ones((T, K, A))
        precision[:, :, measured] = tables["precision"][..., 0]
        recall[:, measured] = tables["recall"][..., 0]
        self.eval = {
            "params": p,
            "counts": [T, R, K, A],
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
            "precision": precision,
            "recall": recall,
        }
        self.timings["accumulate"] = time.perf_counter() - start

    # -- summaries -------------------------------------------------------

    def _summarize(self, ap, iou_thr=None, area_rng="all", freq_group_idx=None):
        p = self._params_eval
        area = [k for k, label in enumerate(p.area_rng_lbl) if label == area_rng]
        table = self.eval["precision"] if ap else self.eval["recall"]
        if iou_thr is not None:
            table = table[np.where(iou_thr == p.iou_thrs)[0]]
        if ap and freq_group_idx is not None:
            table = table[:, :, self.freq_groups[freq_group_idx], area]
        elif ap:
            table = table[:, :, :, area]
        else:
            table = table[:, :, area]
        valid = table[table > -1]
        return -1.0 if len(valid) == 0 else float(np.mean(valid))

    def summarize(self) -> None:
        """Fill `results`: AP, AP50, AP75, APs, APm, APl, APr, APc, APf, then
        AR, ARs, ARm, ARl at max_dets."""
        if not self.eval:
            raise RuntimeError("call accumulate() before summarize()")
        max_dets = self._params_eval.max_dets
        results = OrderedDict()
        results["AP"] = self._summarize(True)
        results["AP50"] = self._summarize(True, iou_thr=0.50)
        results["AP75"] = self._summarize(True, iou_thr=0.75)
        for label in ("small", "medium", "large"):
            results["AP" + label[0]] = self._summarize(True, area_rng=label)
        for k, group in enumerate(FREQUENCY_GROUPS):
            results["AP" + group] = self._summarize(True, freq_group_idx=k)
        results[f"AR@{max_dets}"] = self._summarize(False)
        for label in ("small", "medium", "large"):
            results[f"AR{label[0]}@{max_dets}"] = self._summarize(False, area_rng=label)
        self.results = results

    def run(self) -> None:
        self.evaluate()
        self.accumulate()
        self.summarize()

    def result_lines(self) -> list[str]:
        """The official printed lines, one per entry of `results`."""
        p = self._params_eval if self._params_eval is not None else self.params
        lines = []
        for key, value in self.results.items():
            ap = "AP" in key
            if len(key) > 2 and key[2].isdigit():
                iou = f"{float(key[2:]) / 100:0.2f}"
            else:
                iou = f"{p.iou_thrs[0]:0.2f}:{p.iou_thrs[-1]:0.2f}"
            group = key[2] if len(key) > 2 and key[2] in FREQUENCY_GROUPS else "all"
            area = key[2] if len(key) > 2 and key[2] in "sml" else "all"
            lines.append(
                _RESULT_LINE.format(
                    "Average Precision" if ap else "Average Recall",
                    "(AP)" if ap else "(AR)",
                    iou,
                    area,
                    p.max_dets,
                    group,
                    value,
                )
            )
        return lines

    def print_results(self) -> None:
        print("\n".join(self.result_lines()))

    def get_results(self) -> OrderedDict[str, float]:
        return self.results
