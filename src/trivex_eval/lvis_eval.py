"""LVIS federated evaluation of loaded LVIS objects, on the native columnar
evaluation. The federated rules (see trivex_eval.lvis) decide which
detections count and which are ignored; a similarity strategy per IoU type
decides the rest, as for COCO."""

from __future__ import annotations

import copy
import datetime
import time
import warnings
from collections import OrderedDict
from typing import Any

import numpy as np

from . import _columnar, _native, _summary
from ._selection import Cells
from ._similarity import STRATEGIES, Sides
from ._summary import FREQUENCY_GROUPS
from ._workers import worker_count
from .readers.ids import UNKNOWN

# The IoU types of the official LVIS API.
IOU_TYPES = ("bbox", "segm")


def strategy_for(iou_type):
    """The similarity strategy of an LVIS IoU type."""
    if iou_type not in IOU_TYPES:
        raise ValueError(f'LVISEval: iou_type "{iou_type}" is not supported; use "bbox" or "segm"')
    return STRATEGIES[iou_type]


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


class FederatedEvaluation:
    """The LVIS evaluation of an LVIS ground truth and its LVISResults:
    evaluate(), accumulate() and summarize() (or run()) fill `eval`
    (precision (T, R, K, A) and recall (T, K, A), -1 where a category has
    nothing to measure) and `results`; print_results() prints the official
    lines."""

    def __init__(
        self, lvis_gt: Any, lvis_dt: Any, iou_type: str = "segm", *, corrected: bool = False
    ) -> None:
        self._strategy_type = strategy_for(iou_type)
        # The sound alternatives to relied-upon official rules: mask areas for
        # segm results, and annotations of area 0 kept.
        self.corrected = bool(corrected)
        self.lvis_gt, self.lvis_dt = lvis_gt, lvis_dt
        self.params = Params(iou_type)
        self.params.img_ids = sorted(self.lvis_gt.get_img_ids())
        self.params.cat_ids = sorted(self.lvis_gt.get_cat_ids())
        self.eval: dict[str, Any] = {}
        self.results: OrderedDict[str, float] = OrderedDict()
        self.freq_groups: list[Any] = []
        self.timings: dict[str, float] = {}
        self._prepared: dict[str, Any] | None = None
        # The same, kept after accumulate() for the analyses of the matching.
        self._analysed: dict[str, Any] | None = None
        # Per side, how many annotations the area rule left out.
        self._left_out: list[int] = []
        # The settled copy of params that evaluate() used; Params from then on.
        self._params_eval: Any = None

    # -- evaluation ------------------------------------------------------

    def _settled_params(self):
        p = copy.deepcopy(self.params)
        if not p.use_cats:
            raise ValueError("params.use_cats: must be 1; LVIS evaluation is per category")
        # The images in sorted order of their ids, as the official np.unique.
        image_ids = sorted(set(p.img_ids))
        keys = self.lvis_gt.image_map.lookup(image_ids)
        if (keys == UNKNOWN).any():
            unknown = image_ids[int(np.argmax(keys == UNKNOWN))]
            shown = repr(unknown) if isinstance(unknown, str) else int(unknown)
            raise ValueError(f"params.img_ids: {shown} is not an image of the ground truth")
        category_ids = np.asarray(list(p.cat_ids), dtype=np.int64)
        unknown = np.setdiff1d(category_ids, self.lvis_gt.category_ids)
        if len(unknown):
            raise ValueError(
                f"params.cat_ids: {int(unknown[0])} is not a category of the ground truth"
            )
        if len(np.unique(category_ids)) != len(category_ids):
            raise ValueError("params.cat_ids: must not repeat a category")
        p.img_ids, p.cat_ids = image_ids, category_ids.tolist()
        self._image_keys = keys
        p.iou_thrs = np.asarray(p.iou_thrs, dtype=np.float64)
        p.rec_thrs = np.asarray(p.rec_thrs, dtype=np.float64)
        _columnar.check_recall_thresholds(p.rec_thrs, "params.rec_thrs")
        if len(p.area_rng) != len(p.area_rng_lbl):
            raise ValueError(
                f"params.area_rng: has {len(p.area_rng)} ranges but "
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

    def _sides(self):
        gt, dt = self.lvis_gt, self.lvis_dt
        # LVIS has no crowd regions: every ground truth is an ordinary one,
        # needed unless its own "ignore" flag says otherwise.
        crowd = np.zeros(len(gt.ann_ids), dtype=bool)
        return Sides(gt, dt, crowd, gt.ann_ignore, dt.source_index, True, "LVIS", self.corrected)

    def _warn_left_out(self):
        left_out, self._left_out = self._left_out, []
        if any(left_out):
            warnings.warn(
                f"LVISEval: {left_out[0]} ground truths and {left_out[1]} results of area 0 "
                "(or not finite) are left out of the evaluation, as the official LVIS API "
                "leaves them out; corrected=True (--corrected) keeps them",
                UserWarning,
                stacklevel=4,
            )

    def _federated(self, image_ids, category_ids):
        """Both sides' rows under the federated rules, in stored order, with
        their cells over the measured categories (those with ground truths
        in the evaluated images: the others have nothing to measure and
        their detections touch no other category), and per kept detection
        whether an unmatched one is ignored. Annotations whose area is not
        strictly between 0 and infinity are left out, as the official API's
        get_ann_ids leaves them out of every evaluation (corrected: all
        kept)."""
        gt, dt = self.lvis_gt, self.lvis_dt
        selection = _native.federated_select(
            image_ids,
            category_ids,
            gt.ann_image,
            gt.ann_category,
            gt.ann_area,
            dt.ann_image,
            dt.ann_category,
            dt.ann_area,
            *gt.category_lists("neg_category_ids"),
            *gt.category_lists("not_exhaustive_category_ids"),
            keep_all_areas=self.corrected,
            workers=worker_count(),
        )
        self._left_out = [selection["gt_left_out"], selection["dt_left_out"]]
        self._warn_left_out()
        return selection

    def evaluate(self) -> None:
        """Select the annotations of the evaluation and apply the federated
        rules; accumulate() computes the similarities, matches and
        accumulates, natively."""
        p = self._settled_params()
        self.eval, self.results = {}, OrderedDict()
        if not len(self.lvis_dt.ann_ids):
            warnings.warn(
                "LVISEval: the results set is empty: every AP and AR is 0 (the official "
                "LVISResults fails on an empty list)",
                UserWarning,
                stacklevel=3,
            )
        start = time.perf_counter()
        image_ids = self._image_keys
        category_ids = np.asarray(p.cat_ids, dtype=np.int64)
        selection = self._federated(image_ids, category_ids)
        gt_rows, gt_pair = selection["gt_rows"], selection["gt_pair"]
        dt_rows, dt_pair = selection["dt_rows"], selection["dt_pair"]
        measured = selection["measured"]
        strategy = self._strategy_type(self._sides(), p)
        # Bad annotations are reported here, not later in accumulate.
        strategy.prepare(gt_rows, dt_rows)
        # No cut inside a cell: the only cap is the per-image one.
        limit = max(1, int(selection["largest_cell"]))
        score = self.lvis_dt.ann_score[dt_rows]
        num_pairs = len(image_ids) * len(measured)
        cells = Cells(num_pairs, limit, gt_rows, gt_pair, dt_rows, dt_pair, score)
        self.freq_groups = self._frequency_groups(p)
        self._params_eval = p
        self._prepared = dict(
            num_images=len(image_ids),
            measured=measured,
            limit=limit,
            cells=cells,
            mark=selection["dt_mark"],
            strategy=strategy,
        )
        self._analysed = dict(self._prepared, params=p)
        self.timings = {"prepare": time.perf_counter() - start}

    @property
    def prepared(self) -> dict[str, Any] | None:
        """The selection that the last evaluate() prepared (params, cells,
        marks of not-exhaustive detections, measured categories, strategy),
        which analyses of its matching read; None before it."""
        return self._analysed

    def accumulate(self) -> None:
        """Compute the similarities, match and accumulate into `eval`."""
        if self._params_eval is None:
            raise RuntimeError("accumulate: call evaluate() first")
        if self._prepared is None:
            raise RuntimeError("accumulate: call evaluate() again: its prepared data was used")
        start = time.perf_counter()
        p, prepared = self._params_eval, self._prepared
        self._prepared = None
        measured = prepared["measured"]
        gt_columns, dt_columns, similarity = prepared["strategy"].columns(prepared["cells"])
        dt_columns["mark"] = prepared["mark"]
        tables = _columnar.evaluate(
            prepared["num_images"],
            len(measured),
            gt_columns,
            dt_columns,
            _CoreParams(p, prepared["limit"]),
            similarity,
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

    def summarize(self) -> None:
        """Fill `results`: AP, AP50, AP75, APs, APm, APl, APr, APc, APf, then
        AR, ARs, ARm, ARl at max_dets."""
        if not self.eval:
            raise RuntimeError("summarize: call accumulate() first")
        p = self._params_eval
        self.results = OrderedDict(
            (name, _summary.lvis_value(self.eval, p, self.freq_groups, *selection))
            for name, selection in _summary.lvis_selections(p.max_dets).items()
        )

    def run(self) -> None:
        self.evaluate()
        self.accumulate()
        self.summarize()

    def result_lines(self) -> list[str]:
        """The official printed lines, one per entry of `results`."""
        p = self._params_eval if self._params_eval is not None else self.params
        return [
            _summary.lvis_line(key, value, p.iou_thrs, p.max_dets)
            for key, value in self.results.items()
        ]

    def print_results(self) -> None:
        print("\n".join(self.result_lines()))

    def get_results(self) -> OrderedDict[str, float]:
        return self.results
