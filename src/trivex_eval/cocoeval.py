"""COCO box evaluation driven by the native core.

The work per annotation is done with NumPy columns and one native IoU call;
Python touches each annotation only to hand it to the native store."""

from __future__ import annotations

import copy
import os
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

import trivex_eval_api_cpp as core

from . import _columnar, _native, _segm, keypoints, readers
from .coco import COCO

_SUMMARY_LINE = " {:<18} {} @[ IoU={:<9} | area={:>6s} | maxDets={:>3d} ] = {:0.3f}"


# Values that a deep copy need not visit one by one.
_SCALARS = frozenset((int, float, str, bool, type(None)))


class Params:
    """Evaluation settings, with the standard defaults (the official default
    iouType, "segm") or, for "keypoints", the official keypoint ones
    (maxDets [20], area ranges all/medium/large, kpt_oks_sigmas)."""

    def __init__(self, iouType: str = "segm") -> None:
        self.iouType = iouType
        self.imgIds: list[Any] = []
        self.catIds: list[Any] = []
        self.iouThrs = np.linspace(0.5, 0.95, 10, endpoint=True)
        self.recThrs = np.linspace(0.0, 1.0, 101, endpoint=True)
        self.maxDets = [1, 10, 100]
        self.areaRng = [[0.0, 1e10], [0.0, 32.0**2], [32.0**2, 96.0**2], [96.0**2, 1e10]]
        self.areaRngLbl = ["all", "small", "medium", "large"]
        self.useCats = 1
        if iouType == "keypoints":
            keypoints.set_keypoint_params(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> Params:
        # Every evaluation copies its parameters; the id lists hold thousands
        # of plain scalars, which the generic deep copy visits one by one.
        other = copy.copy(self)
        for name, value in vars(self).items():
            if type(value) is list and all(type(v) in _SCALARS for v in value):
                copied = memo.setdefault(id(value), list(value))
            else:
                copied = copy.deepcopy(value, memo)
            setattr(other, name, copied)
        return other


def _stable_order(keys):
    return np.argsort(keys, kind="stable")


def _positions(keys, values):
    """The position in `keys` (distinct) of each of `values` (all in keys)."""
    order = _stable_order(keys)
    return order[np.searchsorted(keys[order], values)]


def _plain(value):
    """An id from params as a Python value (NumPy scalars unwrapped)."""
    return value.item() if isinstance(value, np.generic) else value


def _unique(ids):
    """Distinct ids, sorted as np.unique sorts them in the official API (in
    the given order where they do not compare)."""
    ids = list(dict.fromkeys(_plain(i) for i in ids))
    try:
        return sorted(ids)
    except TypeError:
        return ids


def _is_coco_like(obj):
    return all(hasattr(obj, name) for name in ("dataset", "anns", "imgs", "cats", "loadRes"))


def _same_evaluation(p, q):
    """Whether settled parameters p and q give the same tables."""
    return (
        p.imgIds == q.imgIds
        and p.catIds == q.catIds
        and p.useCats == q.useCats
        and p.maxDets == q.maxDets
        and np.array_equal(np.asarray(p.iouThrs, float), np.asarray(q.iouThrs, float))
        and np.array_equal(np.asarray(p.recThrs, float), np.asarray(q.recThrs, float))
        and np.array_equal(np.asarray(p.areaRng, float), np.asarray(q.areaRng, float))
    )


class COCOeval:
    """Evaluate a results set against a ground truth.

    Takes this package's `COCO` objects or the official API's
    (pycocotools.coco.COCO, and any object with its `dataset`, `anns`,
    `imgs`, `cats` and `loadRes`). evaluate() selects the annotations,
    accumulate() produces `eval`, summarize() prints the twelve standard
    lines and sets `stats`. `evalImgs`, `ious`, `computeIoU` and
    `evaluateImg` give the official per-image values, made on demand."""

    def __init__(
        self,
        cocoGt: Any = None,
        cocoDt: Any = None,
        iouType: str = "segm",
        progress: Callable[[str], object] | None = None,
        *,
        iou_type: str | None = None,
    ) -> None:
        if iou_type is not None:
            iouType = iou_type
        if iouType not in ("bbox", "segm", "keypoints"):
            raise ValueError(
                f'iouType "{iouType}" is not supported; only "bbox", "segm" and "keypoints" are'
            )
        self.cocoGt = self._ground_truth(cocoGt)
        self.cocoDt = self._results(cocoDt)
        self.params = Params(iouType)
        if self.cocoGt is not None:
            self.params.imgIds = _unique(self.cocoGt.getImgIds())
            self.params.catIds = _unique(self.cocoGt.getCatIds())
        self.eval = {}
        self.stats = np.zeros(0)
        self.timings: dict[str, float] = {}
        self._progress = progress
        self._reset()

    def _reset(self):
        self._prepared = None
        self._paramsEval = None
        self._selection = None
        self._keypoints = None
        self._core = None
        self._records = None
        self._evalImgs = None
        self._ious = None

    @staticmethod
    def _ground_truth(coco):
        if coco is None or isinstance(coco, COCO):
            return coco
        if not _is_coco_like(coco):
            raise TypeError(
                "COCOeval needs COCO objects (this package's or the official API's); "
                f"cocoGt is {type(coco).__name__}"
            )
        return COCO.from_columns(readers.from_official(coco))

    def _results(self, coco):
        if coco is None or isinstance(coco, COCO):
            return coco
        if not _is_coco_like(coco):
            raise TypeError(
                "COCOeval needs COCO objects (this package's or the official API's); "
                f"cocoDt is {type(coco).__name__}"
            )
        if self.cocoGt is None:
            raise TypeError("COCOeval needs cocoGt to read an official results object")
        # The official loadRes has numbered the results and set their areas:
        # they are taken as they are.
        return COCO.from_columns(readers.from_official(coco, self.cocoGt))

    def _report(self, text):
        if self._progress is not None:
            self._progress(text)

    @property
    def evalImgs(self):
        """The official per-(category, area range, image) dicts, None where a
        cell has neither ground truths nor detections; made on first access
        from the native records."""
        if self._evalImgs is None and self._selection is not None:
            from ._records import official_records

            self._evalImgs = official_records(self)
        return self._evalImgs

    @evalImgs.setter
    def evalImgs(self, value):
        self._evalImgs = value

    @property
    def ious(self):
        """{(imgId, catId): IoU matrix (detections by score x ground truths),
        [] where a side is empty}, as the official evaluate() leaves it."""
        if self._ious is None and self._selection is not None:
            from ._records import official_ious

            self._ious = official_ious(self)
        return self._ious

    @ious.setter
    def ious(self, value):
        self._ious = value

    def computeIoU(self, imgId, catId):
        """The IoU matrix of one image and category (catId -1 with
        useCats=0), as the official computeIoU."""
        from ._records import cell_iou

        return cell_iou(self, imgId, catId)

    def evaluateImg(self, imgId, catId, aRng, maxDet):
        """The official dict of one image, category, area range and detection
        limit, None where the cell has neither ground truths nor detections."""
        from ._records import evaluate_cell

        return evaluate_cell(self, imgId, catId, aRng, maxDet)

    @property
    def _gts(self):
        from ._records import annotations_by_cell

        return annotations_by_cell(self, self.cocoGt, ground_truth=True)

    @property
    def _dts(self):
        from ._records import annotations_by_cell

        return annotations_by_cell(self, self.cocoDt, ground_truth=False)

    # -- evaluation ---------------------------------------------------------

    def _settled_params(self, p=None, quiet=False):
        """A settled copy of `p` (default: params); quiet: without the
        warnings evaluate() gives, for accumulate()'s comparison."""
        p = copy.deepcopy(self.params if p is None else p)
        p.imgIds = _unique(p.imgIds)
        p.useCats = 1 if p.useCats else 0
        if p.useCats:
            p.catIds = _unique(p.catIds)
        else:
            p.catIds = list(dict.fromkeys(_plain(c) for c in p.catIds))
        p.maxDets = sorted(int(m) for m in p.maxDets)
        if not p.maxDets:
            raise ValueError("params.maxDets must hold at least one detection limit")
        if p.maxDets[0] < 0:
            raise ValueError(f"params.maxDets must not be negative; got {p.maxDets}")
        if p.iouType == "keypoints":
            keypoints.settled_sigmas(p)
            if not quiet:
                keypoints.warn_if_merged(p)
        return p

    def _select(self, coco, p, image_keys, category_keys):
        """Rows of `coco`'s annotations that the evaluation reads, with their
        (image, category) pair and their stored order inside it."""
        num_cells = len(category_keys) if p.useCats else 1
        keep = np.isin(coco.ann_image, image_keys) & np.isin(coco.ann_category, category_keys)
        rows = np.flatnonzero(keep)
        image_index = _positions(image_keys, coco.ann_image[rows])
        # Categories by position in p.catIds: sorted with useCats, and the
        # order of the merged cells without.
        category_index = _positions(category_keys, coco.ann_category[rows])
        pair = image_index * num_cells + (category_index if p.useCats else 0)
        # Stored order within a pair: category order, then file order.
        fine = image_index * max(len(category_keys), 1) + category_index
        return rows, pair, fine

    def _gt_ignore(self, gt_rows):
        """Ground truths that need not be found: crowds (and for keypoints,
        those with "num_keypoints" 0)."""
        if self._paramsEval.iouType == "keypoints":
            return self._keypoints.ground_truth_ignore(gt_rows)
        return self.cocoGt.ann_crowd[gt_rows]

    def _fill_stores(self, selected_gt, selected_dt, num_categories):
        """The two native stores of the selected annotations, keyed by image
        and category position, so that the core sees no id as given."""
        gt, dt = self.cocoGt, self.cocoDt
        gt_store, dt_store = core.Dataset(), core.Dataset()
        width = max(num_categories, 1)
        gt_rows, _, gt_fine = selected_gt
        dt_rows, _, dt_fine = selected_dt
        for image, category, ann_id, area, crowd, ignore in zip(
            (gt_fine // width).tolist(),
            (gt_fine % width).tolist(),
            gt.ann_ids[gt_rows].tolist(),
            gt.ann_area[gt_rows].tolist(),
            gt.ann_crowd[gt_rows].tolist(),
            self._gt_ignore(gt_rows).tolist(),
        ):
            gt_store.append(
                image, category, {"id": ann_id, "area": area, "iscrowd": crowd, "ignore": ignore}
            )
        for image, category, ann_id, area, score in zip(
            (dt_fine // width).tolist(),
            (dt_fine % width).tolist(),
            dt.ann_ids[dt_rows].tolist(),
            self._dt_area()[dt_rows].tolist(),
            dt.ann_score[dt_rows].tolist(),
        ):
            dt_store.append(image, category, {"id": ann_id, "area": area, "score": score})
        return gt_store, dt_store

    def _dt_area(self):
        """The detections' areas for the area ranges: for segm the mask's
        (see _check_box_areas), else the loaded area."""
        if self._paramsEval.iouType != "segm":
            return self.cocoDt.ann_area
        return self.cocoDt.masks().areas().astype(np.float64)

    def _check_box_areas(self, dt_rows):
        """For segm the official API takes a result's area from its box when
        the results carry boxes, which puts detections into other area ranges
        than their masks; this evaluation keeps the mask area and says so."""
        dt = self.cocoDt
        if not dt.is_results or not len(dt_rows):
            return
        # ann_area is the area the official API gives the result: its box's
        # where it carries one (the mask's in its segmentation branch).
        differ = dt.ann_area[dt_rows] != self._dt_area()[dt_rows]
        if differ.any():
            warnings.warn(
                f"segm: {int(differ.sum())} results carry a box whose area differs from "
                "their mask's; the official COCO API would take the box area as the "
                "detection area for the area ranges, trivex-eval takes the mask area",
                UserWarning,
                stacklevel=3,
            )

    def _pair_blocks(self, p, selected_gt, selected_dt, num_pairs):
        """The groups of the similarity computation: for every pair with
        detections and ground truths, its ground-truth rows in stored order
        and its detection rows by descending score (stable), cut to the
        largest detection limit."""
        dt = self.cocoDt
        gt_rows, gt_pair, gt_fine = selected_gt
        dt_rows, dt_pair, dt_fine = selected_dt
        gt_sorted = _stable_order(gt_fine)
        gt_order, gt_sorted_pair = gt_rows[gt_sorted], gt_pair[gt_sorted]
        dt_base = _stable_order(dt_fine)
        by_score = dt_base[_stable_order(-dt.ann_score[dt_rows][dt_base])]
        ranked = by_score[_stable_order(dt_pair[by_score])]
        ranked_pair = dt_pair[ranked]
        dt_count = np.bincount(ranked_pair, minlength=num_pairs)
        gt_count = np.bincount(gt_sorted_pair, minlength=num_pairs)
        dt_start = np.concatenate(([0], np.cumsum(dt_count)[:-1])) if num_pairs else dt_count
        rank = np.arange(len(ranked)) - dt_start[ranked_pair]
        limit = p.maxDets[-1]
        keep = (rank < limit) & (gt_count[ranked_pair] > 0)
        used_dt = np.minimum(dt_count, limit) * (gt_count > 0)
        pairs = np.flatnonzero((used_dt > 0) & (gt_count > 0))
        gt_keep = np.isin(gt_sorted_pair, pairs)
        dt_offsets = np.concatenate(([0], np.cumsum(used_dt[pairs]))).astype(np.int64)
        gt_offsets = np.concatenate(([0], np.cumsum(gt_count[pairs]))).astype(np.int64)
        return pairs, dt_rows[ranked[keep]], gt_order[gt_keep], dt_offsets, gt_offsets

    def _similarities(self, dt_rows, gt_rows, dt_offsets, gt_offsets):
        """Similarity blocks of every group: (values, block offsets), each
        block the row-major (detections x ground truths) matrix of a group.
        The one place where the IoU type matters."""
        if self._paramsEval.iouType == "keypoints":
            return self._keypoints.similarities(dt_rows, gt_rows, dt_offsets, gt_offsets)
        gt, dt = self.cocoGt, self.cocoDt
        if self._paramsEval.iouType == "segm":
            return _segm.grouped_iou(
                gt.masks(), dt.masks(), gt.ann_crowd, dt_rows, gt_rows, dt_offsets, gt_offsets
            )
        return _native.grouped_box_iou(
            dt.ann_bbox[dt_rows],
            gt.ann_bbox[gt_rows],
            gt.ann_crowd[gt_rows],
            dt_offsets,
            gt_offsets,
        )

    @staticmethod
    def _nested_ious(pairs, values, blocks, dt_offsets, num_images, num_cells):
        """The blocks as the native core's nested lists, [image][category]."""
        ious = [[[] for _ in range(num_cells)] for _ in range(num_images)]
        for n, pair in enumerate(pairs.tolist()):
            i, c = divmod(pair, num_cells)
            rows = int(dt_offsets[n + 1] - dt_offsets[n])
            ious[i][c] = values[blocks[n] : blocks[n + 1]].reshape(rows, -1).tolist()
        return ious

    def evaluate(self, keep_records: bool = False, route: str = "columnar") -> None:
        """Select and order the annotations of the evaluation. The default
        route keeps them as columns for one native call in accumulate();
        route="core" fills the core module's stores and IoU lists instead,
        and keep_records also runs the per-image evaluation (what `evalImgs`
        is made from). All give the same tables."""
        if route not in ("columnar", "core"):
            raise ValueError(f'route must be "columnar" or "core"; got {route!r}')
        if self.cocoGt is None or self.cocoDt is None:
            raise RuntimeError(
                "COCOeval needs a ground truth and results: it was made with "
                f"cocoGt={'None' if self.cocoGt is None else 'COCO'}, "
                f"cocoDt={'None' if self.cocoDt is None else 'COCO'}"
            )
        p = self._settled_params()
        if p.iouType not in ("bbox", "segm", "keypoints"):
            raise ValueError(
                f'params.iouType must be "bbox", "segm" or "keypoints"; got {p.iouType!r}'
            )
        self.eval = {}
        self._reset()
        start = time.perf_counter()
        self._report("preparing annotations")
        image_keys = self.cocoGt.image_map.keys_for(p.imgIds)
        category_keys = self.cocoGt.category_map.keys_for(p.catIds)
        num_images = len(image_keys)
        num_cells = len(category_keys) if p.useCats else 1
        selected_gt = self._select(self.cocoGt, p, image_keys, category_keys)
        selected_dt = self._select(self.cocoDt, p, image_keys, category_keys)
        self._paramsEval = p
        self._selection = (num_images, num_cells, len(category_keys), selected_gt, selected_dt)
        if p.iouType == "keypoints":
            # Bad keypoints are reported here, not later in accumulate.
            self._keypoints = keypoints.EvaluationInputs(
                p, self.cocoGt, self.cocoDt, selected_gt[0], selected_dt[0]
            )
        if p.iouType == "segm":
            # Bad segmentations are reported here, not later in accumulate.
            self.cocoGt.masks()
            self.cocoDt.masks()
            self._check_box_areas(selected_dt[0])
        self._prepared = ("columnar", num_images, num_cells, selected_gt, selected_dt)
        self.timings = {"prepare": time.perf_counter() - start}
        if route == "core" or keep_records:
            self._core_context()
        if keep_records:
            self.records()

    def _core_context(self):
        """The core module's IoU lists and stores of the evaluation (made once)."""
        if self._core is None:
            start = time.perf_counter()
            p = self._paramsEval
            num_images, num_cells, num_categories, selected_gt, selected_dt = self._selection
            gt_store, dt_store = self._fill_stores(selected_gt, selected_dt, num_categories)
            prepared = time.perf_counter()
            self._report("computing IoU")
            pairs, dt_rows, gt_rows, dt_offsets, gt_offsets = self._pair_blocks(
                p, selected_gt, selected_dt, num_images * num_cells
            )
            values, blocks = self._similarities(dt_rows, gt_rows, dt_offsets, gt_offsets)
            nested = self._nested_ious(pairs, values, blocks, dt_offsets, num_images, num_cells)
            self._core = (
                nested,
                gt_store,
                dt_store,
                [float(i) for i in range(num_images)],
                [float(c) for c in range(num_categories)],
                bool(p.useCats),
            )
            self.timings["stores"] = prepared - start
            self.timings["iou"] = time.perf_counter() - prepared
        return self._core

    def records(self):
        """The core module's per-(category, area range, image) records."""
        if self._records is None:
            if self._selection is None:
                raise RuntimeError("call evaluate() before records()")
            context = self._core_context()
            p = self._paramsEval
            start = time.perf_counter()
            self._report("evaluating images")
            self._records = core.COCOevalEvaluateImages(
                [list(map(float, r)) for r in p.areaRng],
                p.maxDets[-1],
                [float(t) for t in p.iouThrs],
                *context,
            )
            self.timings["evaluate"] = time.perf_counter() - start
        return self._records

    def _columns(self, selected_gt, selected_dt):
        """The columns of both sides in stored order, and their similarity."""
        p = self._paramsEval
        gt, dt = self.cocoGt, self.cocoDt
        gt_rows, gt_pair, gt_fine = selected_gt
        dt_rows, dt_pair, dt_fine = selected_dt
        gt_sorted, dt_sorted = _stable_order(gt_fine), _stable_order(dt_fine)
        gt_rows, gt_pair = gt_rows[gt_sorted], gt_pair[gt_sorted]
        dt_rows, dt_pair = dt_rows[dt_sorted], dt_pair[dt_sorted]
        gt_columns = {
            "pair": gt_pair,
            "area": gt.ann_area[gt_rows],
            "crowd": gt.ann_crowd[gt_rows],
            "ignore": self._gt_ignore(gt_rows),
        }
        dt_columns = {
            "pair": dt_pair,
            "area": self._dt_area()[dt_rows],
            "score": dt.ann_score[dt_rows],
        }
        if p.iouType == "bbox":
            similarity = ("boxes", gt.ann_bbox[gt_rows], dt.ann_bbox[dt_rows])
        else:
            num_pairs = self._prepared[1] * self._prepared[2]
            pairs, block_dt, block_gt, dt_offsets, gt_offsets = self._pair_blocks(
                p, selected_gt, selected_dt, num_pairs
            )
            values, blocks = self._similarities(block_dt, block_gt, dt_offsets, gt_offsets)
            similarity = ("blocks", values, blocks, pairs)
        return gt_columns, dt_columns, similarity

    def accumulate(self, p: Params | None = None) -> None:
        """Accumulate into `eval`: precision (T, R, K, A, M), recall
        (T, K, A, M) and scores (T, R, K, A, M), -1 where nothing applies.

        With `p` (default: `params`) different from the parameters that
        evaluate() used, the per-image records of that evaluation are
        accumulated under `p`, as the official accumulate does."""
        if self._paramsEval is None:
            raise RuntimeError("call evaluate() before accumulate()")
        start = time.perf_counter()
        pe = self._paramsEval
        settled = self._settled_params(p, quiet=True)
        if not _same_evaluation(settled, pe):
            from ._records import accumulate_changed

            self._report("accumulating")
            self.eval = accumulate_changed(self, self.params if p is None else p)
        elif self._records is not None:
            self._report("accumulating")
            self.eval = core.COCOevalAccumulate(pe, self._records)
        elif self._core is not None:
            self._report("evaluating and accumulating")
            self.eval = core.COCOevalEvaluateAccumulate(pe, *self._core)
        else:
            self._report("evaluating and accumulating")
            _, num_images, num_cells, selected_gt, selected_dt = self._prepared
            gt_columns, dt_columns, similarity = self._columns(selected_gt, selected_dt)
            tables = _columnar.evaluate(
                num_images, num_cells, gt_columns, dt_columns, pe, similarity
            )
            self.eval = {
                "params": pe,
                "counts": [
                    len(pe.iouThrs),
                    len(pe.recThrs),
                    num_cells,
                    len(pe.areaRng),
                    len(pe.maxDets),
                ],
                "date": time.strftime("%Y-%m-%d %H:%M:%S"),
                **tables,
            }
        self.timings["accumulate"] = time.perf_counter() - start

    # -- summaries ----------------------------------------------------------

    def _cells(self, ap, iou=None, area="all", max_dets=100):
        """The precision (ap) or recall cells of one summary selection, with
        the category axis third (precision) or second (recall); empty where
        the selection matches nothing."""
        p = self._paramsEval
        areas = [i for i, label in enumerate(p.areaRngLbl) if label == area]
        limits = [i for i, m in enumerate(p.maxDets) if m == max_dets]
        table = self.eval["precision"] if ap else self.eval["recall"]
        if iou is not None:
            table = table[np.where(iou == np.asarray(p.iouThrs))[0]]
        if ap:
            return table[:, :, :, areas, limits]
        return table[:, :, areas, limits]

    def mean_value(
        self, ap: bool | int, iou: float | None = None, area: str = "all", max_dets: int = 100
    ) -> float:
        """The mean of the precision (ap) or recall cells at one IoU threshold
        (None: all), area label and detection limit, as in the summary; -1
        where no cell applies."""
        table = self._cells(ap, iou, area, max_dets)
        valid = table[table > -1]
        return -1.0 if len(valid) == 0 else float(np.mean(valid))

    def _summary_value(self, ap, iou=None, area="all", max_dets=100):
        p = self._paramsEval
        value = self.mean_value(ap, iou, area, max_dets)
        thrs = np.asarray(p.iouThrs)
        iou_text = f"{thrs[0]:0.2f}:{thrs[-1]:0.2f}" if iou is None else f"{iou:0.2f}"
        line = _SUMMARY_LINE.format(
            "Average Precision" if ap else "Average Recall",
            "(AP)" if ap else "(AR)",
            iou_text,
            area,
            max_dets,
            value,
        )
        return value, line

    def summary(self) -> tuple[NDArray[np.float64], list[str]]:
        """The twelve standard numbers and their printed lines (ten for
        keypoints)."""
        if not self.eval:
            raise RuntimeError("call accumulate() before summarize()")
        if self._paramsEval.iouType == "keypoints":
            results = [
                self._summary_value(ap, iou, area, keypoints.SUMMARY_MAX_DETS)
                for ap, iou, area in keypoints.KEYPOINT_SUMMARY
            ]
            return np.array([v for v, _ in results]), [line for _, line in results]
        m = self._paramsEval.maxDets
        if len(m) < 3:
            raise ValueError(f"summarize needs at least three maxDets values; got {m}")
        wanted = [
            (1, None, "all", 100),
            (1, 0.5, "all", m[2]),
            (1, 0.75, "all", m[2]),
            (1, None, "small", m[2]),
            (1, None, "medium", m[2]),
            (1, None, "large", m[2]),
            (0, None, "all", m[0]),
            (0, None, "all", m[1]),
            (0, None, "all", m[2]),
            (0, None, "small", m[2]),
            (0, None, "medium", m[2]),
            (0, None, "large", m[2]),
        ]
        results = [self._summary_value(*w) for w in wanted]
        return np.array([v for v, _ in results]), [line for _, line in results]

    def summarize(self) -> None:
        """Print the twelve standard lines (ten for keypoints) and set `stats`."""
        self.stats, lines = self.summary()
        print("\n".join(lines))

    def per_category_arrays(self) -> dict[str, NDArray[np.float64]]:
        """Per category, in params.catIds order, at the largest detection
        limit: AP over IoU 0.50:0.95, AP50, AP75 and APs/APm/APl, and AR at
        area "all"; -1 where a category has nothing to measure."""
        if not self.eval:
            raise RuntimeError("call accumulate() before per_category()")
        p = self._paramsEval
        if not p.useCats:
            raise ValueError("per-category values need params.useCats = 1")
        last = p.maxDets[-1]
        num_categories = len(p.catIds)
        selections = {
            "AP": (True, None, "all"),
            "AP50": (True, 0.5, "all"),
            "AP75": (True, 0.75, "all"),
            "APs": (True, None, "small"),
            "APm": (True, None, "medium"),
            "APl": (True, None, "large"),
            "AR": (False, None, "all"),
        }
        arrays = {}
        for name, (ap, iou, area) in selections.items():
            cells = self._cells(ap, iou, area, last)
            # One row of cells per category, whatever the selection kept.
            cells = (
                np.moveaxis(cells, 2 if ap else 1, 0).reshape(num_categories, -1)
                if num_categories
                else np.zeros((0, 0))
            )
            valid = cells > -1
            count = valid.sum(axis=1)
            total = np.where(valid, cells, 0.0).sum(axis=1)
            arrays[name] = np.where(count > 0, total / np.maximum(count, 1), -1.0)
        return arrays

    def per_category(self) -> dict[int, dict[str, Any]]:
        """Per category: {category id: {"name", "AP", "AP50", "AP75", "APs",
        "APm", "APl", "AR"}}, as per_category_arrays gives them."""
        arrays = self.per_category_arrays()
        table = {}
        for k, category in enumerate(self._paramsEval.catIds):
            table[category] = {
                "name": self.cocoGt.category_name(category),
                **{name: float(values[k]) for name, values in arrays.items()},
            }
        return table

    def format_per_category(self) -> str:
        table = self.per_category()
        names = ("AP", "AP50", "AP75", "APs", "APm", "APl", "AR")
        width = max([len("category")] + [len(v["name"]) for v in table.values()])
        lines = [f"{'id':>8}  {'category':<{width}}  " + "  ".join(f"{n:>6}" for n in names)]
        for category, v in table.items():
            cells = ["   n/a" if v[k] < 0 else f"{v[k]:6.3f}" for k in names]
            lines.append(f"{category:>8}  {v['name']:<{width}}  " + "  ".join(cells))
        return "\n".join(lines)

    def print_per_category(self) -> None:
        print(self.format_per_category())

    def plot_precision_recall(
        self, directory: str | os.PathLike[str], per_class: bool = True, dpi: int = 100
    ) -> list[str]:
        """Write precision-recall curves and a per-category AP bar chart as PNG
        files into `directory` (needs matplotlib, the "plot" extra); returns
        the paths written. See trivex_eval.plot.plot_precision_recall."""
        from .plot import plot_precision_recall

        return plot_precision_recall(self, directory, per_class=per_class, dpi=dpi)
