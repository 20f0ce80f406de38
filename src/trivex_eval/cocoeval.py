"""The COCO evaluation (boxes, masks, keypoints) driven by the native core.

COCOeval schedules: it selects the rows of both sides (_selection), leaves
everything that depends on the IoU type to its similarity strategy
(_similarity), runs one native evaluation of the columns, and reads the
summary off the tables (_summary). Python touches each annotation only on
the core module's route, to hand it to the native store."""

from __future__ import annotations

import copy
import os
import time
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import trivex_eval_api_cpp as core

from . import _columnar, _records, _summary, readers
from ._selection import Cells, Plan, select
from ._similarity import STRATEGIES, Sides
from .coco import COCO

if TYPE_CHECKING:
    from . import plot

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
        strategy = STRATEGIES.get(iouType)
        if strategy is not None:
            strategy.set_defaults(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> Params:
        # Every evaluation copies its parameters; the id lists hold thousands
        # of plain scalars, which the generic deep copy visits one by one.
        other = copy.copy(self)
        for name, value in vars(self).items():
            if type(value) is list and set(map(type, value)) <= _SCALARS:
                copied = memo.setdefault(id(value), list(value))
            else:
                copied = copy.deepcopy(value, memo)
            setattr(other, name, copied)
        return other


def _plain(value):
    """An id from params as a Python value (NumPy scalars unwrapped)."""
    return value.item() if isinstance(value, np.generic) else value


def _unique(ids):
    """Distinct ids, sorted as np.unique sorts them in the official API (in
    the given order where they do not compare)."""
    if type(ids) is list and set(map(type, ids)) <= {int}:
        # The usual ids, plain ints: no per-id call.
        return sorted(set(ids))
    ids = list(dict.fromkeys(_plain(i) for i in ids))
    try:
        return sorted(ids)
    except TypeError:
        return ids


def _is_coco_like(obj):
    return all(hasattr(obj, name) for name in ("dataset", "anns", "imgs", "cats", "loadRes"))


def _not_coco(coco, name):
    return TypeError(
        "COCOeval: needs COCO objects (this package's or the official API's); "
        f"{name} is {type(coco).__name__}"
    )


def coco_objects(coco_gt, coco_dt):
    """The ground truth and results as this package's COCO objects; the
    official API's are read as they stand, never changed."""
    gt, dt = coco_gt, coco_dt
    if gt is not None and not isinstance(gt, COCO):
        if not _is_coco_like(gt):
            raise _not_coco(gt, "cocoGt")
        gt = COCO.from_columns(readers.from_official(coco_gt))
    if dt is not None and not isinstance(dt, COCO):
        if not _is_coco_like(dt):
            raise _not_coco(dt, "cocoDt")
        if gt is None:
            raise TypeError("COCOeval: needs cocoGt to read an official results object")
        # The official loadRes has numbered the results and set their areas:
        # they are taken as they are.
        dt = COCO.from_columns(readers.from_official(coco_dt, gt))
    return gt, dt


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
        corrected: bool = False,
    ) -> None:
        if iou_type is not None:
            iouType = iou_type
        if iouType not in STRATEGIES:
            raise ValueError(
                f'COCOeval: iouType "{iouType}" is not supported; only "bbox", "segm" and '
                '"keypoints" are'
            )
        self.cocoGt, self.cocoDt = coco_objects(cocoGt, cocoDt)
        self.params = Params(iouType)
        if self.cocoGt is not None:
            self.params.imgIds = _unique(self.cocoGt.getImgIds())
            self.params.catIds = _unique(self.cocoGt.getCatIds())
        self.eval: dict[str, Any] = {}
        self.stats: NDArray[np.float64] = np.zeros(0)
        self.timings: dict[str, float] = {}
        self._progress = progress
        # The sound alternatives to relied-upon official rules (the README's
        # table of differences); the official rules by default.
        self.corrected = bool(corrected)
        self._reset()

    def _reset(self):
        self._paramsEval = None
        self._plan = None
        self._strategy = None
        self._core = None
        self._records = None
        self._evalImgs = None
        self._ious = None

    def _report(self, text):
        if self._progress is not None:
            self._progress(text)

    @property
    def evalImgs(self):
        """The official per-(category, area range, image) dicts, None where a
        cell has neither ground truths nor detections; made on first access
        from the native records."""
        if self._evalImgs is None and self._plan is not None:
            self._evalImgs = _records.official_records(self)
        return self._evalImgs

    @evalImgs.setter
    def evalImgs(self, value):
        self._evalImgs = value

    @property
    def ious(self):
        """{(imgId, catId): IoU matrix (detections by score x ground truths),
        [] where a side is empty}, as the official evaluate() leaves it."""
        if self._ious is None and self._plan is not None:
            self._ious = _records.official_ious(self)
        return self._ious

    @ious.setter
    def ious(self, value):
        self._ious = value

    @property
    def prepared(self):
        """(settled params, selection plan, similarity strategy) of the last
        evaluate(), which analyses of its matching read; None before it."""
        if self._plan is None:
            return None
        return self._paramsEval, self._plan, self._strategy

    def computeIoU(self, imgId, catId):
        """The IoU matrix of one image and category (catId -1 with
        useCats=0), as the official computeIoU."""
        return _records.cell_iou(self, imgId, catId)

    def evaluateImg(self, imgId, catId, aRng, maxDet):
        """The official dict of one image, category, area range and detection
        limit, None where the cell has neither ground truths nor detections."""
        return _records.evaluate_cell(self, imgId, catId, aRng, maxDet)

    @property
    def _gts(self):
        return _records.annotations_by_cell(self, self.cocoGt, ground_truth=True)

    @property
    def _dts(self):
        return _records.annotations_by_cell(self, self.cocoDt, ground_truth=False)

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
            raise ValueError("params.maxDets: must hold at least one detection limit")
        if p.maxDets[0] < 0:
            raise ValueError(f"params.maxDets: must not be negative; got {p.maxDets}")
        if not quiet:
            _columnar.check_recall_thresholds(p.recThrs, "params.recThrs")
        strategy = STRATEGIES.get(p.iouType)
        if strategy is not None:
            strategy.settle(p, quiet)
        return p

    def _select(self, p):
        """The rows of both sides that the evaluation reads, by cell."""
        image_keys = self.cocoGt.image_map.keys_for(p.imgIds)
        category_keys = self.cocoGt.category_map.keys_for(p.catIds)
        merged = not p.useCats

        def side(coco):
            return select(coco.ann_image, coco.ann_category, image_keys, category_keys, merged)

        num_cells = 1 if merged else len(category_keys)
        return Plan(
            len(image_keys), num_cells, len(category_keys), side(self.cocoGt), side(self.cocoDt)
        )

    def _sides(self):
        gt, dt = self.cocoGt, self.cocoDt
        # The official evaluation sets every ground truth's ignore flag to its
        # iscrowd: crowds are the flagged ones.
        return Sides(
            gt, dt, gt.ann_crowd, gt.ann_crowd, None, dt.is_results, "COCO", self.corrected
        )

    def _cells(self):
        """Both sides of the evaluation in stored order, with their cells."""
        plan, dt = self._plan, self._plan.dt
        return Cells(
            plan.num_images * plan.num_cells,
            self._paramsEval.maxDets[-1],
            plan.gt.rows,
            plan.gt.pair,
            dt.rows,
            dt.pair,
            self.cocoDt.ann_score[dt.rows],
        )

    def analysis_inputs(self) -> tuple[Params, Plan, Any, Cells]:
        """What an analysis re-runs of this evaluation: its settled
        parameters, selection, similarity strategy and cells."""
        if self._plan is None:
            raise RuntimeError("analysis: call evaluate() first")
        return self._paramsEval, self._plan, self._strategy, self._cells()

    def evaluate(self, keep_records: bool = False, route: str = "columnar") -> None:
        """Select and order the annotations of the evaluation. The default
        route keeps them as columns for one native call in accumulate();
        route="core" fills the core module's stores and IoU lists instead,
        and keep_records also runs the per-image evaluation (what `evalImgs`
        is made from). All give the same tables."""
        if route not in ("columnar", "core"):
            raise ValueError(f'evaluate: route must be "columnar" or "core"; got {route!r}')
        if self.cocoGt is None or self.cocoDt is None:
            raise RuntimeError(
                "evaluate: COCOeval needs a ground truth and results: it was made with "
                f"cocoGt={'None' if self.cocoGt is None else 'COCO'}, "
                f"cocoDt={'None' if self.cocoDt is None else 'COCO'}"
            )
        p = self._settled_params()
        if p.iouType not in STRATEGIES:
            raise ValueError(
                f'params.iouType: must be "bbox", "segm" or "keypoints"; got {p.iouType!r}'
            )
        self.eval = {}
        self._reset()
        _warn_degenerate(self.cocoGt, self.cocoDt)
        start = time.perf_counter()
        self._report("preparing annotations")
        plan = self._select(p)
        strategy = STRATEGIES[p.iouType](self._sides(), p)
        # Bad annotations are reported here, not later in accumulate.
        strategy.prepare(plan.gt.rows, plan.dt.rows)
        self._paramsEval, self._plan, self._strategy = p, plan, strategy
        self.timings = {"prepare": time.perf_counter() - start}
        if route == "core" or keep_records:
            self._core_context()
        if keep_records:
            self.records()

    def _fill_stores(self):
        """The two native stores of the selected annotations, keyed by image
        and category position, so that the core sees no id as given."""
        gt, dt, plan, strategy = self.cocoGt, self.cocoDt, self._plan, self._strategy
        gt_store, dt_store = core.Dataset(), core.Dataset()
        width = max(plan.num_categories, 1)
        gt_rows, dt_rows = plan.gt.rows, plan.dt.rows
        for image, category, ann_id, area, crowd, ignore in zip(
            (plan.gt.fine // width).tolist(),
            (plan.gt.fine % width).tolist(),
            gt.ann_ids[gt_rows].tolist(),
            gt.ann_area[gt_rows].tolist(),
            gt.ann_crowd[gt_rows].tolist(),
            strategy.gt_ignore(gt_rows).tolist(),
        ):
            gt_store.append(
                image, category, {"id": ann_id, "area": area, "iscrowd": crowd, "ignore": ignore}
            )
        for image, category, ann_id, area, score in zip(
            (plan.dt.fine // width).tolist(),
            (plan.dt.fine % width).tolist(),
            dt.ann_ids[dt_rows].tolist(),
            strategy.dt_area(dt_rows).tolist(),
            dt.ann_score[dt_rows].tolist(),
        ):
            dt_store.append(image, category, {"id": ann_id, "area": area, "score": score})
        return gt_store, dt_store

    @staticmethod
    def _nested_ious(layout, values, blocks, num_images, num_cells):
        """The blocks as the native core's nested lists, [image][category]."""
        ious = [[[] for _ in range(num_cells)] for _ in range(num_images)]
        for n, pair in enumerate(layout.pairs.tolist()):
            i, c = divmod(pair, num_cells)
            rows = int(layout.dt_offsets[n + 1] - layout.dt_offsets[n])
            ious[i][c] = values[blocks[n] : blocks[n + 1]].reshape(rows, -1).tolist()
        return ious

    def _core_context(self):
        """The core module's IoU lists and stores of the evaluation (made once)."""
        if self._core is None:
            start = time.perf_counter()
            p, plan = self._paramsEval, self._plan
            gt_store, dt_store = self._fill_stores()
            prepared = time.perf_counter()
            self._report("computing IoU")
            layout, values, blocks = self._strategy.blocks(self._cells())
            nested = self._nested_ious(layout, values, blocks, plan.num_images, plan.num_cells)
            self._core = (
                nested,
                gt_store,
                dt_store,
                [float(i) for i in range(plan.num_images)],
                [float(c) for c in range(plan.num_categories)],
                bool(p.useCats),
            )
            self.timings["stores"] = prepared - start
            self.timings["iou"] = time.perf_counter() - prepared
        return self._core

    def records(self):
        """The core module's per-(category, area range, image) records."""
        if self._records is None:
            if self._plan is None:
                raise RuntimeError("records: call evaluate() first")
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

    def accumulate(self, p: Params | None = None) -> None:
        """Accumulate into `eval`: precision (T, R, K, A, M), recall
        (T, K, A, M) and scores (T, R, K, A, M), -1 where nothing applies.

        With `p` (default: `params`) different from the parameters that
        evaluate() used, the per-image records of that evaluation are
        accumulated under `p`, as the official accumulate does."""
        if self._paramsEval is None:
            raise RuntimeError("accumulate: call evaluate() first")
        start = time.perf_counter()
        pe = self._paramsEval
        settled = self._settled_params(p, quiet=True)
        if not _same_evaluation(settled, pe):
            self._report("accumulating")
            self.eval = _records.accumulate_changed(self, self.params if p is None else p)
        elif self._records is not None or self._core is not None:
            self._report("accumulating")
            self.eval = self._record_tables()
        else:
            self._report("evaluating and accumulating")
            self.eval = self._columnar_tables()
        self.timings["accumulate"] = time.perf_counter() - start

    def _record_tables(self):
        """The tables of the core module's records with the front end's
        curve (the core's own accumulation has no official epsilon)."""
        pe, plan, records = self._paramsEval, self._plan, self.records()
        tables = _columnar.accumulate_records(records, plan.num_images, plan.num_cells, pe)
        counts = [len(pe.iouThrs), len(pe.recThrs), plan.num_cells, len(pe.areaRng)]
        return {
            "params": pe,
            "counts": [*counts, len(pe.maxDets)],
            "date": time.strftime("%Y-%m-%d %H:%M:%S"),
            "evaluations_size": len(records),
            **tables,
        }

    def _columnar_tables(self):
        pe, plan = self._paramsEval, self._plan
        gt_columns, dt_columns, similarity = self._strategy.columns(self._cells())
        tables = _columnar.evaluate(
            plan.num_images, plan.num_cells, gt_columns, dt_columns, pe, similarity
        )
        counts = [len(pe.iouThrs), len(pe.recThrs), plan.num_cells, len(pe.areaRng)]
        return {
            "params": pe,
            "counts": [*counts, len(pe.maxDets)],
            "date": time.strftime("%Y-%m-%d %H:%M:%S"),
            **tables,
        }

    # -- summaries ----------------------------------------------------------

    def mean_value(
        self, ap: bool | int, iou: float | None = None, area: str = "all", max_dets: int = 100
    ) -> float:
        """The mean of the precision (ap) or recall cells at one IoU threshold
        (None: all), area label and detection limit, as in the summary; -1
        where no cell applies."""
        cells = _summary.coco_cells(self.eval, self._paramsEval, ap, iou, area, max_dets)
        return _summary.mean_of_valid(cells)

    def summary(self) -> tuple[NDArray[np.float64], list[str]]:
        """The twelve standard numbers and their printed lines (ten for
        keypoints)."""
        if not self.eval:
            raise RuntimeError("summarize: call accumulate() first")
        p = self._paramsEval
        selections = STRATEGIES[p.iouType].summary(p.maxDets)
        values = [self.mean_value(ap, iou, area, limit) for ap, iou, area, limit in selections]
        lines = [
            _summary.coco_line(ap, iou, p.iouThrs, area, limit, value)
            for (ap, iou, area, limit), value in zip(selections, values)
        ]
        return np.array(values), lines

    def summarize(self) -> None:
        """Print the twelve standard lines (ten for keypoints) and set `stats`."""
        self.stats, lines = self.summary()
        print("\n".join(lines))

    def per_category_arrays(self) -> dict[str, NDArray[np.float64]]:
        """Per category, in params.catIds order, at the largest detection
        limit: AP over IoU 0.50:0.95, AP50, AP75 and APs/APm/APl, and AR at
        area "all"; -1 where a category has nothing to measure."""
        if not self.eval:
            raise RuntimeError("per_category: call accumulate() first")
        p = self._paramsEval
        if not p.useCats:
            raise ValueError("per_category: needs params.useCats = 1")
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
            cells = _summary.coco_cells(self.eval, p, ap, iou, area, last)
            # One row of cells per category, whatever the selection kept.
            cells = (
                np.moveaxis(cells, 2 if ap else 1, 0).reshape(num_categories, -1)
                if num_categories
                else np.zeros((0, 0))
            )
            arrays[name] = _summary.mean_along(cells, axis=1)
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
        self,
        directory: str | os.PathLike[str],
        per_class: bool = True,
        dpi: int = 100,
        all_classes: bool = False,
        progress: Callable[[int, int], None] | None = None,
    ) -> list[str]:
        """Write precision-recall curves and a per-category AP bar chart as PNG
        files into `directory` (needs matplotlib, the "plot" extra); returns
        the paths written. See trivex_eval.plot.plot_precision_recall."""
        # The plotting code is imported by the calls that draw, not by every
        # evaluation.
        from . import plot

        return plot.plot_precision_recall(
            self, directory, per_class, dpi, all_classes=all_classes, progress=progress
        )

    def curves(self) -> plot.Curves:
        """What the pictures draw, at area "all" and the largest detection
        limit: the precision cells per IoU threshold, recall threshold and
        category, and with useCats each category's name, AP and AP50."""
        if not self.eval:
            raise RuntimeError("plot_precision_recall: call accumulate() first")
        p = self._paramsEval
        area = p.areaRngLbl.index("all")
        categories = ap = ap50 = None
        if p.useCats:
            categories = [(c, self.cocoGt.category_name(c)) for c in p.catIds]
            arrays = self.per_category_arrays()
            ap, ap50 = arrays["AP"], arrays["AP50"]
        from . import plot

        return plot.Curves(
            recall=np.asarray(p.recThrs, dtype=np.float64),
            precision=self.eval["precision"][:, :, :, area, -1],
            iou_thresholds=np.asarray(p.iouThrs, dtype=np.float64),
            limit=p.maxDets[-1],
            categories=categories,
            ap=ap,
            ap50=ap50,
            similarity="OKS" if p.iouType == "keypoints" else "IoU",
        )


def _warn_degenerate(gt, dt):
    """One line for each input that gives numbers of little meaning: the
    official ones, said for what they are."""
    if not len(gt.ann_ids):
        _warn(
            "COCOeval: the ground truth has no annotations: every AP and AR is -1, as in "
            "the official API"
        )
    if not len(dt.ann_ids):
        _warn(
            "COCOeval: the results set is empty: every AP and AR with ground truths to "
            "find is 0 (the official loadRes fails on an empty list)"
        )
    first = next(iter(gt.imgs.values()), {})
    if isinstance(first, dict) and (
        "neg_category_ids" in first or "not_exhaustive_category_ids" in first
    ):
        _warn(
            "COCOeval: the ground truth is an LVIS one (its images carry neg_category_ids "
            "and not_exhaustive_category_ids): evaluated by the COCO rules, without the "
            "federated ones; trivex_eval.lvis.LVISEval or trivex-eval --lvis applies them"
        )


def _warn(message):
    warnings.warn(message, UserWarning, stacklevel=4)
