"""COCO box and mask evaluation inside a training loop.

`DetectionMetric` takes per-image predictions and targets batch by batch, as
arrays or tensors, keeps them as NumPy columns (masks as their RLE bytes) and
evaluates them on the same native path as `COCOeval`, so its numbers are the
official COCO API's for the same data. States merge, pickle and gather across
processes."""

from __future__ import annotations

import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .coco import COCO
from .cocoeval import COCOeval, Params
from .readers.metric import (
    PREDICTION_FIELDS,
    TARGET_FIELDS,
    UpdateReader,
    as_numpy,
    empty_column,
    evaluation_columns,
    holds_tensors,
)

BOX_FORMATS = ("xyxy", "xywh", "cxcywh")
IOU_TYPES = ("bbox", "segm")

_STATE_VERSION = 2


def _float_thresholds(name, values, default):
    if values is None:
        return np.array(default, dtype=np.float64)
    array = as_numpy(values, name)
    if array.dtype.kind not in "iuf" or array.ndim != 1 or len(array) == 0:
        raise ValueError(
            f"DetectionMetric: {name} must be a non-empty list of numbers; got {values!r}"
        )
    array = array.astype(np.float64)
    if not np.all((array >= 0) & (array <= 1)):
        raise ValueError(f"DetectionMetric: {name} must lie between 0 and 1; got {array.tolist()}")
    return array


def _detection_limits(values):
    if values is None:
        return [1, 10, 100]
    array = as_numpy(values, "max_detection_thresholds")
    if (
        array.dtype.kind not in "iu"
        or array.ndim != 1
        or len(array) == 0
        or not np.all(array >= 1)
        or not np.all(np.diff(array) > 0)
    ):
        raise ValueError(
            "DetectionMetric: max_detection_thresholds must be increasing positive integers, "
            "such as "
            f"[1, 10, 100]; got {values!r}"
        )
    return [int(v) for v in array]


def _iou_types(iou_type):
    """The evaluated IoU types, in the given order."""
    if isinstance(iou_type, str):
        if iou_type in IOU_TYPES:
            return (iou_type,)
    elif (
        isinstance(iou_type, (tuple, list))
        and iou_type
        and all(t in IOU_TYPES for t in iou_type)
        and len(set(iou_type)) == len(iou_type)
    ):
        return tuple(iou_type)
    raise ValueError(
        'DetectionMetric: iou_type must be "bbox", "segm" or a tuple of both, such as '
        f'("bbox", "segm"); got {iou_type!r}'
    )


def _as_tensors(results):
    """The results as torch tensors of their NumPy dtypes."""
    # Loaded already: the updates held its tensors.
    import torch

    return {name: torch.as_tensor(np.array(value)) for name, value in results.items()}


class DetectionMetric:
    """COCO box or mask metrics accumulated over batches.

    metric = DetectionMetric(box_format="xyxy")
    metric.update(predictions, targets)  # once per batch
    results = metric.compute()           # {"map": ..., "map_50": ..., ...}
    metric.reset()                       # before the next epoch

    `predictions` and `targets` are sequences with one mapping per image. A
    prediction holds "boxes" (N, 4), "scores" (N,) and "labels" (N,); a target
    holds "boxes" and "labels", and optionally "iscrowd" (0/1 or booleans) and
    "area" (else the box's width * height). Values may be NumPy arrays, nested
    lists, or tensors that NumPy can view (__array__ or DLPack); they are
    copied, never modified. Boxes are "xyxy" (default), "xywh" or "cxcywh".

    With iou_type "segm" (or ("bbox", "segm"), both at once) predictions and
    targets also hold "masks", one per object of the image: an N x H x W
    array of booleans or 0/1 integers (or a list of H x W ones), or a list
    of RLE dicts {"size": [H, W], "counts": ...} as trivex_eval.mask.encode
    gives them (compressed bytes or str, or uncompressed run lengths). All
    masks of an image, predictions and targets, have its size. For "segm" a
    target's missing "area" is its mask's and a prediction's area is always
    its mask's; for "segm" alone "boxes" may be left out. Masks are encoded
    on update: the state keeps their RLE bytes only. With a tuple of IoU
    types compute() prefixes every name but "classes" with "bbox_" or "segm_".

    Bad input raises TypeError (a value of the wrong kind) or ValueError (a
    wrong shape or value), naming the image and field, and leaves the state as
    it was before the call."""

    def __init__(
        self,
        box_format: str = "xyxy",
        iou_type: str | Sequence[str] = "bbox",
        iou_thresholds: Sequence[float] | None = None,
        rec_thresholds: Sequence[float] | None = None,
        max_detection_thresholds: Sequence[int] | None = None,
        class_metrics: bool = False,
        extended_summary: bool = False,
        *,
        corrected: bool = False,
    ) -> None:
        if box_format not in BOX_FORMATS:
            raise ValueError(
                f"DetectionMetric: box_format must be one of {', '.join(BOX_FORMATS)}; "
                f"got {box_format!r}"
            )
        types = _iou_types(iou_type)
        defaults = Params()
        self.box_format = box_format
        self.iou_type = types[0] if isinstance(iou_type, str) else types
        self.iou_thresholds = _float_thresholds("iou_thresholds", iou_thresholds, defaults.iouThrs)
        self.rec_thresholds = _float_thresholds("rec_thresholds", rec_thresholds, defaults.recThrs)
        if not np.all(np.diff(self.rec_thresholds) > 0):
            raise ValueError(
                "DetectionMetric: rec_thresholds must be increasing; "
                f"got {self.rec_thresholds.tolist()}"
            )
        self.max_detection_thresholds = _detection_limits(max_detection_thresholds)
        self.class_metrics = bool(class_metrics)
        self.extended_summary = bool(extended_summary)
        self.corrected = bool(corrected)
        if self.max_detection_thresholds[-1] != 100:
            warnings.warn(
                f"map is taken at the largest detection limit, "
                f"{self.max_detection_thresholds[-1]}; the official COCO API's summary "
                "takes its first AP at 100 detections whatever its maxDets "
                "(-1 when 100 is not among them)",
                UserWarning,
                stacklevel=2,
            )
        self.reset()

    # -- state ---------------------------------------------------------------

    def reset(self) -> None:
        """Forget every update."""
        self._predictions: dict[str, list[np.ndarray]] = {name: [] for name in PREDICTION_FIELDS}
        self._targets: dict[str, list[np.ndarray]] = {name: [] for name in TARGET_FIELDS}
        self._num_images = 0
        self._synced = False
        self._tensors = False

    @property
    def num_images(self) -> int:
        return self._num_images

    def update(
        self, predictions: Sequence[Mapping[str, Any]], targets: Sequence[Mapping[str, Any]]
    ) -> None:
        """Add one batch: one prediction and one target per image."""
        if self._synced:
            raise RuntimeError(
                "update: called after sync(): the state already holds every "
                "process's data; call reset() first"
            )
        columns = UpdateReader(self.box_format, self._types).read(
            predictions, targets, self._num_images
        )
        # Everything is checked: only now does the state change.
        for name in PREDICTION_FIELDS:
            self._predictions[name].append(columns["pred"][name])
        for name in TARGET_FIELDS:
            self._targets[name].append(columns["target"][name])
        self._num_images += len(predictions)
        self._tensors = self._tensors or holds_tensors(predictions, targets)

    @property
    def _types(self):
        return _iou_types(self.iou_type)

    def _columns(self, side):
        """The concatenated columns of one side, kept as one array each."""
        store = self._predictions if side == "pred" else self._targets
        for name, parts in store.items():
            if len(parts) != 1:
                store[name] = [np.concatenate(parts) if parts else empty_column(name)]
        return {name: parts[0] for name, parts in store.items()}

    def options(self) -> dict[str, Any]:
        """The options that decide the numbers of a state (merge() needs
        them equal): IoU type, thresholds, detection limits, the rules."""
        return self._options()

    def _options(self):
        return {
            "iou_type": self.iou_type if isinstance(self.iou_type, str) else list(self.iou_type),
            "iou_thresholds": self.iou_thresholds.tolist(),
            "rec_thresholds": self.rec_thresholds.tolist(),
            "max_detection_thresholds": list(self.max_detection_thresholds),
            "corrected": self.corrected,
        }

    def __getstate__(self) -> dict[str, Any]:
        return {
            "version": _STATE_VERSION,
            "box_format": self.box_format,
            "class_metrics": self.class_metrics,
            "extended_summary": self.extended_summary,
            **self._options(),
            "num_images": self._num_images,
            "synced": self._synced,
            "tensors": self._tensors,
            "predictions": self._columns("pred"),
            "targets": self._columns("target"),
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        if not isinstance(state, dict) or state.get("version") != _STATE_VERSION:
            raise ValueError("__setstate__: not a DetectionMetric state of this version")
        self.box_format = state["box_format"]
        self.iou_type = (
            state["iou_type"] if isinstance(state["iou_type"], str) else tuple(state["iou_type"])
        )
        self.iou_thresholds = np.array(state["iou_thresholds"], dtype=np.float64)
        self.rec_thresholds = np.array(state["rec_thresholds"], dtype=np.float64)
        self.max_detection_thresholds = list(state["max_detection_thresholds"])
        self.class_metrics = state["class_metrics"]
        self.extended_summary = state["extended_summary"]
        # States written before the option hold the official rules.
        self.corrected = bool(state.get("corrected", False))
        self._num_images = state["num_images"]
        self._synced = state["synced"]
        self._tensors = bool(state.get("tensors", False))
        self._predictions = {k: [state["predictions"][k]] for k in PREDICTION_FIELDS}
        self._targets = {k: [state["targets"][k]] for k in TARGET_FIELDS}

    def extend(
        self, columns: Mapping[str, Mapping[str, np.ndarray]], num_images: int
    ) -> DetectionMetric:
        """Add `num_images` images given as checked columns, as update()
        stores them: {"pred": {field: array}, "target": {field: array}} with
        the fields of PREDICTION_FIELDS and TARGET_FIELDS, each row's "image"
        numbered from 0. For a state kept elsewhere, such as in tensors.
        Returns self."""
        for side, fields, store in (
            ("pred", PREDICTION_FIELDS, self._predictions),
            ("target", TARGET_FIELDS, self._targets),
        ):
            if set(columns[side]) != set(fields):
                raise ValueError(
                    f"extend: {side} must have the fields {', '.join(fields)}; "
                    f"got {', '.join(columns[side])}"
                )
            for name in fields:
                column = np.asarray(columns[side][name])
                store[name].append(column + self._num_images if name == "image" else column)
        self._num_images += int(num_images)
        return self

    def merge(self, other: DetectionMetric) -> DetectionMetric:
        """Add the images of `other` (a metric with the same thresholds) after
        this one's; `other` is left as it was. Returns self."""
        if not isinstance(other, DetectionMetric):
            raise TypeError(f"merge: needs another DetectionMetric; got {type(other).__name__}")
        mine, theirs = self._options(), other._options()
        for key in mine:
            if mine[key] != theirs[key]:
                raise ValueError(
                    f"merge: cannot merge metrics with different {key}; "
                    f"got {mine[key]} and {theirs[key]}"
                )
        pred, target = other._columns("pred"), other._columns("target")
        offset = self._num_images
        for store, columns, fields in (
            (self._predictions, pred, PREDICTION_FIELDS),
            (self._targets, target, TARGET_FIELDS),
        ):
            for name in fields:
                column = columns[name] + offset if name == "image" else columns[name]
                store[name].append(column.copy())
        self._num_images += other._num_images
        self._tensors = self._tensors or other._tensors
        return self

    def sync(self) -> DetectionMetric:
        """Gather every process's state through torch.distributed, in rank
        order, so that compute() gives the same result everywhere. A no-op
        when torch is not loaded or no process group is initialised.
        Returns self."""
        import sys

        # A process group can only exist where torch was imported already.
        if "torch" not in sys.modules:
            return self
        import torch.distributed as dist

        if not dist.is_available() or not dist.is_initialized():
            return self
        if self._synced:
            raise RuntimeError(
                "sync: called already on this state; call reset() before the next round of updates"
            )
        states: list[Any] = [None] * dist.get_world_size()
        dist.all_gather_object(states, self.__getstate__())
        merged = DetectionMetric.__new__(DetectionMetric)
        merged.__setstate__(states[0])
        for state in states[1:]:
            part = DetectionMetric.__new__(DetectionMetric)
            part.__setstate__(state)
            merged.merge(part)
        self._predictions, self._targets = merged._predictions, merged._targets
        self._num_images = merged._num_images
        self._tensors = merged._tensors
        self._synced = True
        return self

    # -- evaluation ----------------------------------------------------------

    def evaluation(self, iou_type: str | None = None) -> COCOeval:
        """A COCOeval of the accumulated data, evaluated and accumulated, for
        `iou_type` (needed only when the metric evaluates both)."""
        types = self._types
        if iou_type is None:
            if len(types) != 1:
                raise ValueError(
                    'evaluation: needs iou_type ("bbox" or "segm") when the metric evaluates both'
                )
            iou_type = types[0]
        elif iou_type not in types:
            raise ValueError(
                f"evaluation: iou_type must be one of the metric's, {list(types)}; got {iou_type!r}"
            )
        gt, dt = evaluation_columns(
            self._columns("pred"), self._columns("target"), self._num_images, iou_type
        )
        evaluation = COCOeval(
            COCO.from_columns(gt), COCO.from_columns(dt), iou_type, corrected=self.corrected
        )
        evaluation.params.iouThrs = self.iou_thresholds.copy()
        evaluation.params.recThrs = self.rec_thresholds.copy()
        evaluation.params.maxDets = list(self.max_detection_thresholds)
        with warnings.catch_warnings():
            # A metric with no predictions or no targets (yet) is an ordinary
            # state, not a faulty input.
            warnings.filterwarnings("ignore", "COCOeval: the (ground truth has no|results set)")
            evaluation.evaluate()
        evaluation.accumulate()
        return evaluation

    def compute(self) -> dict[str, Any]:
        """The metrics of every image so far, as the official COCO API gives
        them for the same data (-1 where nothing applies): map, map_50,
        map_75, map_small/medium/large, mar_<limit> per detection limit,
        mar_small/medium/large, map_per_class and mar_<largest limit>_per_class
        (-1.0 unless class_metrics), classes, and with extended_summary the
        precision, recall and scores tables. With a tuple of IoU types every
        name but classes is prefixed with "bbox_" or "segm_".

        The values are NumPy scalars (float64) and arrays, or torch tensors of
        the same dtypes when any update held a torch tensor."""
        return self.results({iou_type: self.evaluation(iou_type) for iou_type in self._types})

    def results(self, evaluations: Mapping[str, COCOeval]) -> dict[str, Any]:
        """compute()'s values of `evaluations`, one per IoU type of the metric
        as evaluation() gives them."""
        if isinstance(self.iou_type, str):
            results = self._results(evaluations[self.iou_type])
        else:
            results = {}
            for iou_type in self._types:
                values = self._results(evaluations[iou_type])
                classes = values.pop("classes")
                results.update((f"{iou_type}_{k}", v) for k, v in values.items())
            results["classes"] = classes
        if self._tensors:
            return _as_tensors(results)
        return {name: np.float64(v) if isinstance(v, float) else v for name, v in results.items()}

    def _results(self, evaluation):
        p = evaluation._paramsEval
        last = p.maxDets[-1]
        results: dict[str, Any] = {
            "map": evaluation.mean_value(True, None, "all", last),
            "map_50": evaluation.mean_value(True, 0.5, "all", last),
            "map_75": evaluation.mean_value(True, 0.75, "all", last),
        }
        for area in ("small", "medium", "large"):
            results[f"map_{area}"] = evaluation.mean_value(True, None, area, last)
        for limit in p.maxDets:
            results[f"mar_{limit}"] = evaluation.mean_value(False, None, "all", limit)
        for area in ("small", "medium", "large"):
            results[f"mar_{area}"] = evaluation.mean_value(False, None, area, last)
        if self.class_metrics:
            per_class = evaluation.per_category_arrays()
            results["map_per_class"] = per_class["AP"]
            results[f"mar_{last}_per_class"] = per_class["AR"]
        else:
            results["map_per_class"] = -1.0
            results[f"mar_{last}_per_class"] = -1.0
        results["classes"] = np.asarray(p.catIds, dtype=np.int64)
        if self.extended_summary:
            for name in ("precision", "recall", "scores"):
                results[name] = evaluation.eval[name]
        return results
