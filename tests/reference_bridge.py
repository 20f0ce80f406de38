"""Bridge from pycocotools' COCOeval to the native module.

pycocotools runs the evaluation as usual; the bridge then takes the inputs it
prepared for its own per-image step (its ground truths and detections per
(image, category) after its `_prepare`, its IoU matrices in its own order and
cut, its evaluated parameters) and hands exactly those to our module, so both
sides see the same annotations and the same IoUs whatever produced them.

Facts about pycocotools the bridge relies on:
- `evaluate()` sorts maxDets. To compare an unsorted list, `run_reference`
  runs its `evaluateImg` loop again with the list in the given order and the
  last value as the per-image limit, which is what our one-step call does.
- `accumulate()` rewrites params.catIds to [-1] when useCats is 0, so the
  evaluated parameters come from `_paramsEval`, the copy `evaluate()` keeps.
- Its IoU entry for a pair with detections but no ground truths can be an
  array of shape (D, 0); our module wants no rows whenever it has no values.
- `_prepare()` overwrites every ground truth's "ignore" with its "iscrowd".
  `keep_ignore=True` keeps an "ignore" flag given in the data as well
  (ignore = given flag or crowd), to reach ignored non-crowd ground truths.
"""

import copy
from dataclasses import dataclass
from types import SimpleNamespace

import numpy as np
from pycocotools.cocoeval import COCOeval

import official
import trivex_eval_api_cpp as m

IOU_TYPES = {"bbox": "bbox", "polygon": "segm", "rle": "segm", "keypoints": "keypoints"}


class _KeepIgnoreCOCOeval(COCOeval):
    """COCOeval whose preparation keeps the data's own "ignore" flags."""

    def _prepare(self):
        given = {ann_id: bool(ann.get("ignore", 0)) for ann_id, ann in self.cocoGt.anns.items()}
        super()._prepare()
        for anns in self._gts.values():
            for gt in anns:
                gt["ignore"] = bool(gt["ignore"]) or given[gt["id"]]


@dataclass
class ReferenceRun:
    evaluator: COCOeval
    stats: np.ndarray


def load(data):
    """COCO ground-truth and result objects from a cocogen.CocoData."""
    return official.official_sets(data.gt, data.dt)


def make_evaluator(
    data,
    kind,
    *,
    use_cats=True,
    max_dets=None,
    area_rng=None,
    area_lbl=None,
    iou_thrs=None,
    keep_ignore=False,
):
    coco_gt, coco_dt = load(data)
    cls = _KeepIgnoreCOCOeval if keep_ignore else COCOeval
    evaluator = cls(coco_gt, coco_dt, IOU_TYPES[kind])
    params = evaluator.params
    params.useCats = int(use_cats)
    if max_dets is not None:
        params.maxDets = list(max_dets)
    if area_rng is not None:
        params.areaRng = [list(r) for r in area_rng]
        params.areaRngLbl = list(area_lbl)
    if iou_thrs is not None:
        params.iouThrs = np.asarray(iou_thrs, dtype=float)
    return evaluator


def evaluated_category_ids(params):
    return list(params.catIds) if params.useCats else [-1]


def evaluate_images_in_order(evaluator, max_dets):
    """pycocotools' own per-image step with maxDets kept in the given order."""
    params = evaluator.params
    params.maxDets = list(max_dets)
    limit = params.maxDets[-1]
    evaluator.evalImgs = [
        evaluator.evaluateImg(image_id, category_id, area, limit)
        for category_id in evaluated_category_ids(params)
        for area in params.areaRng
        for image_id in params.imgIds
    ]
    evaluator._paramsEval = copy.deepcopy(params)


def run_reference(data, kind, **settings):
    """Runs pycocotools' evaluate, accumulate and summarize, quietly."""
    evaluator = make_evaluator(data, kind, **settings)
    requested = settings.get("max_dets")

    def run():
        evaluator.evaluate()
        if requested is not None and list(requested) != sorted(requested):
            evaluate_images_in_order(evaluator, requested)
        evaluator.accumulate()
        evaluator.summarize()

    official.quiet(run)
    return ReferenceRun(evaluator=evaluator, stats=np.array(evaluator.stats))


@dataclass
class BridgeInputs:
    params: SimpleNamespace
    ious: list
    gt_dataset: object
    dt_dataset: object
    image_ids: list
    category_ids: list
    use_cats: bool

    @property
    def max_detections(self):
        return self.params.maxDets[-1]

    def evaluate_images_args(self, area_ranges=None):
        area = self.params.areaRng if area_ranges is None else area_ranges
        return (
            area,
            self.max_detections,
            self.params.iouThrs,
            self.ious,
            self.gt_dataset,
            self.dt_dataset,
            self.image_ids,
            self.category_ids,
            self.use_cats,
        )

    def evaluate_accumulate_args(self, params=None):
        return (
            self.params if params is None else params,
            self.ious,
            self.gt_dataset,
            self.dt_dataset,
            self.image_ids,
            self.category_ids,
            self.use_cats,
        )


def make_params(evaluated):
    """Our parameters object from pycocotools' evaluated parameters."""
    return SimpleNamespace(
        iouThrs=[float(t) for t in evaluated.iouThrs],
        recThrs=[float(r) for r in evaluated.recThrs],
        maxDets=[int(d) for d in evaluated.maxDets],
        areaRng=[[float(lo), float(hi)] for lo, hi in evaluated.areaRng],
        imgIds=[float(i) for i in evaluated.imgIds],
        catIds=[float(c) for c in evaluated.catIds],
        useCats=int(evaluated.useCats),
    )


def iou_lists(evaluator, limit):
    """The reference's IoU matrices as our nested lists, [image][category]."""
    evaluated = evaluator._paramsEval
    nested = []
    for image_id in evaluated.imgIds:
        row = []
        for category_id in evaluated_category_ids(evaluated):
            matrix = np.asarray(evaluator.ious[image_id, category_id])
            # Rows are cut to the largest maxDets; our call is cut to the last.
            row.append(matrix[:limit].tolist() if matrix.size else [])
        nested.append(row)
    return nested


def fill_datasets(evaluator):
    """Our two stores, filled with the very dicts pycocotools prepared."""
    gt_dataset, dt_dataset = m.Dataset(), m.Dataset()
    for store, prepared in ((gt_dataset, evaluator._gts), (dt_dataset, evaluator._dts)):
        for (image_id, category_id), anns in prepared.items():
            for ann in anns:
                store.append(float(image_id), float(category_id), ann)
    return gt_dataset, dt_dataset


def bridge_inputs(evaluator):
    evaluated = evaluator._paramsEval
    params = make_params(evaluated)
    gt_dataset, dt_dataset = fill_datasets(evaluator)
    return BridgeInputs(
        params=params,
        ious=iou_lists(evaluator, params.maxDets[-1]),
        gt_dataset=gt_dataset,
        dt_dataset=dt_dataset,
        image_ids=list(params.imgIds),
        category_ids=list(params.catIds),
        use_cats=bool(evaluated.useCats),
    )


@dataclass
class OurRun:
    evaluations: list
    accumulated: dict
    one_step: dict


def run_ours(inputs):
    """COCOevalEvaluateImages + COCOevalAccumulate, and the one-step call."""
    evaluations = m.COCOevalEvaluateImages(*inputs.evaluate_images_args())
    accumulated = m.COCOevalAccumulate(inputs.params, evaluations)
    one_step = m.COCOevalEvaluateAccumulate(*inputs.evaluate_accumulate_args())
    return OurRun(evaluations=evaluations, accumulated=accumulated, one_step=one_step)


# The summaries pycocotools prints, as (average precision?, IoU threshold,
# area label, maxDets). An int in the last place names the position in
# params.maxDets, a None IoU threshold means all thresholds.
DETECTION_SUMMARY = (
    (True, None, "all", 100),
    (True, 0.5, "all", ("at", 2)),
    (True, 0.75, "all", ("at", 2)),
    (True, None, "small", ("at", 2)),
    (True, None, "medium", ("at", 2)),
    (True, None, "large", ("at", 2)),
    (False, None, "all", ("at", 0)),
    (False, None, "all", ("at", 1)),
    (False, None, "all", ("at", 2)),
    (False, None, "small", ("at", 2)),
    (False, None, "medium", ("at", 2)),
    (False, None, "large", ("at", 2)),
)
KEYPOINT_SUMMARY = (
    (True, None, "all", 20),
    (True, 0.5, "all", 20),
    (True, 0.75, "all", 20),
    (True, None, "medium", 20),
    (True, None, "large", 20),
    (False, None, "all", 20),
    (False, 0.5, "all", 20),
    (False, 0.75, "all", 20),
    (False, None, "medium", 20),
    (False, None, "large", 20),
)


def summarize(result, iou_thrs, area_labels, max_dets, iou_type):
    """The summary numbers from our tables: the mean of the reached cells
    (those above -1) of each selection, or -1 when none was reached."""
    precision = np.asarray(result["precision"])
    recall = np.asarray(result["recall"])
    iou_thrs = np.asarray(iou_thrs, dtype=float)
    selections = KEYPOINT_SUMMARY if iou_type == "keypoints" else DETECTION_SUMMARY
    numbers = []
    for is_precision, threshold, label, limit in selections:
        if isinstance(limit, tuple):
            limit = max_dets[limit[1]]
        t = np.arange(len(iou_thrs)) if threshold is None else np.flatnonzero(iou_thrs == threshold)
        a = [i for i, name in enumerate(area_labels) if name == label]
        k = [i for i, value in enumerate(max_dets) if value == limit]
        if is_precision:
            cells = precision[
                np.ix_(t, np.arange(precision.shape[1]), np.arange(precision.shape[2]), a, k)
            ]
        else:
            cells = recall[np.ix_(t, np.arange(recall.shape[1]), a, k)]
        reached = cells[cells > -1]
        numbers.append(float(np.mean(reached)) if reached.size else -1.0)
    return np.array(numbers)
