"""COCO box and mask evaluation inside a training loop.

`DetectionMetric` takes per-image predictions and targets batch by batch, as
arrays or tensors, keeps them as NumPy columns (masks as their RLE bytes) and
evaluates them on the same native path as `COCOeval`, so its numbers are the
official COCO API's for the same data. States merge, pickle and gather across
processes."""

from __future__ import annotations

import numbers
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from . import _metric_masks
from .coco import COCO
from .cocoeval import COCOeval, Params

BOX_FORMATS = ("xyxy", "xywh", "cxcywh")
IOU_TYPES = ("bbox", "segm")

# Label values become category ids, which reach the native store as doubles.
_MAX_LABEL = 2**53

# Masks are kept as their compressed RLE bytes, back to back, with a length
# and a [height, width] per mask; the mask columns are empty unless "segm" is
# evaluated.
_MASK_FIELDS = ("mask_size", "mask_length", "mask_bytes")
_PREDICTION_FIELDS = ("image", "boxes", "scores", "labels") + _MASK_FIELDS
# A target's "area" is NaN where none was given: the box's or the mask's
# area stands in, depending on what is evaluated.
_TARGET_FIELDS = ("image", "boxes", "labels", "crowd", "area") + _MASK_FIELDS
_EMPTY = {
    "boxes": ((0, 4), np.float64),
    "scores": (0, np.float64),
    "area": (0, np.float64),
    "crowd": (0, bool),
    "mask_size": ((0, 2), np.int64),
    "mask_bytes": (0, np.uint8),
}
_STATE_VERSION = 2


def _as_numpy(value, where):
    """A NumPy view of `value` (an array, anything with __array__, a
    DLPack-capable tensor, or nested lists of numbers)."""
    if isinstance(value, np.ndarray):
        return value
    try:
        if hasattr(value, "__array__") or isinstance(value, (list, tuple, numbers.Number)):
            return np.asarray(value)
        if hasattr(value, "__dlpack__"):
            return np.from_dlpack(value)
    except (TypeError, ValueError, RuntimeError, BufferError) as error:
        message = " ".join(str(error).split())
        raise TypeError(f"{where} cannot be viewed as a NumPy array: {message}") from None
    raise TypeError(
        f"{where} must be an array or tensor (anything NumPy can view through "
        f"__array__ or __dlpack__); got {type(value).__name__}"
    )


def _float_thresholds(name, values, default):
    if values is None:
        return np.array(default, dtype=np.float64)
    array = _as_numpy(values, name)
    if array.dtype.kind not in "iuf" or array.ndim != 1 or len(array) == 0:
        raise ValueError(f"{name} must be a non-empty list of numbers; got {values!r}")
    array = array.astype(np.float64)
    if not np.all((array >= 0) & (array <= 1)):
        raise ValueError(f"{name} must lie between 0 and 1; got {array.tolist()}")
    return array


def _detection_limits(values):
    if values is None:
        return [1, 10, 100]
    array = _as_numpy(values, "max_detection_thresholds")
    if (
        array.dtype.kind not in "iu"
        or array.ndim != 1
        or len(array) == 0
        or not np.all(array >= 1)
        or not np.all(np.diff(array) > 0)
    ):
        raise ValueError(
            "max_detection_thresholds must be increasing positive integers, such as "
            f"[1, 10, 100]; got {values!r}"
        )
    return [int(v) for v in array]


class _Batch:
    """The fields of one update, gathered image by image and checked at once."""

    def __init__(self, side, fields):
        self.side = side
        self.fields = fields
        self.columns = {name: [] for name in fields}
        self.counts = []

    def where(self, image, name, row=None):
        text = f'{self.side}[{image}]["{name}"]'
        return text if row is None else f"{text}[{row}]"

    def locate(self, flat_row):
        """(image, row within the image) of a row of the batch's columns."""
        ends = np.cumsum(self.counts)
        image = int(np.searchsorted(ends, flat_row, side="right"))
        return image, int(flat_row - (ends[image] - self.counts[image]))

    def fail(self, flat_row, name, problem, shown):
        image, row = self.locate(flat_row)
        raise ValueError(f"{self.where(image, name, row)} {problem}; got {shown}")

    def array(self, entry, image, name, kinds, what, rows=None, required=True, per="box"):
        if name not in entry:
            if required:
                raise ValueError(f'{self.side}[{image}]: missing "{name}"')
            return None
        array = _as_numpy(entry[name], self.where(image, name))
        if array.size == 0:
            # An empty list or tensor has no values, whatever its dtype says.
            array = np.zeros(
                (0, 4) if name == "boxes" else 0, dtype=np.int64 if "i" in kinds else np.float64
            )
        elif array.dtype.kind not in kinds:
            raise TypeError(f"{self.where(image, name)} must hold {what}; got dtype {array.dtype}")
        elif array.dtype == np.uint64 and array.ndim == 1 and (array > _MAX_LABEL).any():
            # Checked here: the int64 columns would wrap such a value around.
            row = int(np.argmax(array > _MAX_LABEL))
            raise ValueError(
                f"{self.where(image, name, row)} is outside the supported "
                f"range (magnitude at most 2**53); got {int(array[row])}"
            )
        if rows is None:
            if array.ndim != 2 or array.shape[1] != 4:
                raise ValueError(
                    f"{self.where(image, name)} must have shape (N, 4); got {tuple(array.shape)}"
                )
        elif array.shape != (rows,):
            raise ValueError(
                f"{self.where(image, name)} must have shape ({rows},), one "
                f"value per {per}; got {tuple(array.shape)}"
            )
        return array

    def joined(self, name, dtype=None):
        parts = self.columns[name]
        if not parts:
            shape, default = _EMPTY.get(name, (0, np.int64))
            return np.zeros(shape, dtype=dtype or default)
        # concatenate copies: the state never shares memory with the caller.
        joined = np.concatenate(parts)
        return joined if dtype is None else joined.astype(dtype, copy=False)


def _to_xywh(boxes, box_format, batch):
    """Boxes as [x, y, width, height], with the same arithmetic a conversion to
    COCO JSON would use."""
    bad = ~np.isfinite(boxes).all(axis=1)
    if bad.any():
        row = int(np.argmax(bad))
        batch.fail(row, "boxes", "must be finite", boxes[row].tolist())
    if box_format == "xyxy":
        out = np.empty_like(boxes)
        out[:, :2] = boxes[:, :2]
        out[:, 2:] = boxes[:, 2:] - boxes[:, :2]
    elif box_format == "cxcywh":
        out = np.empty_like(boxes)
        out[:, :2] = boxes[:, :2] - boxes[:, 2:] / 2
        out[:, 2:] = boxes[:, 2:]
    else:
        out = boxes.copy()
    bad = (out[:, 2] < 0) | (out[:, 3] < 0)
    if bad.any():
        row = int(np.argmax(bad))
        problem = (
            "has x2 < x1 or y2 < y1" if box_format == "xyxy" else "has a negative width or height"
        )
        batch.fail(row, "boxes", f"{problem} ({box_format})", boxes[row].tolist())
    return out


def _from_xywh(boxes, box_format):
    """Boxes [x, y, width, height] in `box_format` (exact for the integer
    boxes of masks)."""
    out = boxes.copy()
    if box_format == "xyxy":
        out[:, 2:] += boxes[:, :2]
    elif box_format == "cxcywh":
        out[:, :2] += boxes[:, 2:] / 2
    return out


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
        'iou_type must be "bbox", "segm" or a tuple of both, such as '
        f'("bbox", "segm"); got {iou_type!r}'
    )


def _check_labels(labels, batch):
    bad = np.abs(labels) > _MAX_LABEL
    if bad.any():
        row = int(np.argmax(bad))
        batch.fail(
            row,
            "labels",
            "is outside the supported range (magnitude at most 2**53)",
            int(labels[row]),
        )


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
    ) -> None:
        if box_format not in BOX_FORMATS:
            raise ValueError(
                f"box_format must be one of {', '.join(BOX_FORMATS)}; got {box_format!r}"
            )
        types = _iou_types(iou_type)
        defaults = Params()
        self.box_format = box_format
        self.iou_type = types[0] if isinstance(iou_type, str) else types
        self.iou_thresholds = _float_thresholds("iou_thresholds", iou_thresholds, defaults.iouThrs)
        self.rec_thresholds = _float_thresholds("rec_thresholds", rec_thresholds, defaults.recThrs)
        if not np.all(np.diff(self.rec_thresholds) > 0):
            raise ValueError(
                f"rec_thresholds must be increasing; got {self.rec_thresholds.tolist()}"
            )
        self.max_detection_thresholds = _detection_limits(max_detection_thresholds)
        self.class_metrics = bool(class_metrics)
        self.extended_summary = bool(extended_summary)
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
        self._predictions: dict[str, list[np.ndarray]] = {name: [] for name in _PREDICTION_FIELDS}
        self._targets: dict[str, list[np.ndarray]] = {name: [] for name in _TARGET_FIELDS}
        self._num_images = 0
        self._synced = False

    @property
    def num_images(self) -> int:
        return self._num_images

    def update(
        self, predictions: Sequence[Mapping[str, Any]], targets: Sequence[Mapping[str, Any]]
    ) -> None:
        """Add one batch: one prediction and one target per image."""
        if self._synced:
            raise RuntimeError(
                "update() after sync(): the state already holds every "
                "process's data; call reset() first"
            )
        for name, value in (("predictions", predictions), ("targets", targets)):
            if isinstance(value, (str, bytes, Mapping)) or not hasattr(value, "__len__"):
                raise TypeError(
                    f"{name} must be a list with one mapping per image; got {type(value).__name__}"
                )
        if len(predictions) != len(targets):
            raise ValueError(
                "predictions and targets must have one entry per image each; "
                f"got {len(predictions)} and {len(targets)}"
            )
        pred, target = _Batch("predictions", _PREDICTION_FIELDS), _Batch("targets", _TARGET_FIELDS)
        area_missing = []
        for image, (p, t) in enumerate(zip(predictions, targets)):
            for batch, entry in ((pred, p), (target, t)):
                if not isinstance(entry, Mapping):
                    raise TypeError(
                        f"{batch.side}[{image}] must be a mapping (such as a "
                        f"dict); got {type(entry).__name__}"
                    )
            n, per, pred_masks = self._objects(pred, p, image)
            pred.columns["scores"].append(
                pred.array(p, image, "scores", "iuf", "numbers", rows=n, per=per)
            )
            pred.columns["labels"].append(
                pred.array(p, image, "labels", "iu", "integers", rows=n, per=per)
            )
            pred.counts.append(n)
            n, per, target_masks = self._objects(target, t, image)
            if pred_masks is not None:
                _metric_masks.check_sizes(pred_masks, target_masks, image)
            target.columns["labels"].append(
                target.array(t, image, "labels", "iu", "integers", rows=n, per=per)
            )
            crowd = target.array(
                t, image, "iscrowd", "biu", "0/1 flags", rows=n, required=False, per=per
            )
            target.columns["crowd"].append(np.zeros(n, bool) if crowd is None else crowd)
            area = target.array(t, image, "area", "iuf", "numbers", rows=n, required=False, per=per)
            target.columns["area"].append(np.zeros(n) if area is None else area)
            area_missing.append(area is None)
            target.counts.append(n)

        columns: dict[str, dict[str, np.ndarray]] = {}
        for batch, store in (
            (pred, columns.setdefault("pred", {})),
            (target, columns.setdefault("target", {})),
        ):
            store["boxes"] = _to_xywh(batch.joined("boxes", np.float64), self.box_format, batch)
            store["labels"] = batch.joined("labels", np.int64)
            _check_labels(store["labels"], batch)
            store["image"] = np.repeat(
                np.arange(self._num_images, self._num_images + len(batch.counts), dtype=np.int64),
                batch.counts,
            )
        scores = pred.joined("scores", np.float64)
        bad = ~np.isfinite(scores)
        if bad.any():
            row = int(np.argmax(bad))
            pred.fail(row, "scores", "must be finite", float(scores[row]))
        columns["pred"]["scores"] = scores
        crowd = target.joined("crowd", np.int64)
        bad = (crowd != 0) & (crowd != 1)
        if bad.any():
            row = int(np.argmax(bad))
            target.fail(row, "iscrowd", "must be 0 or 1", int(crowd[row]))
        columns["target"]["crowd"] = crowd.astype(bool)
        area = target.joined("area", np.float64)
        missing = np.repeat(np.array(area_missing, dtype=bool), target.counts)
        bad = ~missing & (~np.isfinite(area) | (area < 0))
        if bad.any():
            row = int(np.argmax(bad))
            target.fail(row, "area", "must be finite and not negative", float(area[row]))
        # Filled in by evaluation(): the box's area or the mask's.
        area[missing] = np.nan
        columns["target"]["area"] = area
        for batch, store in ((pred, columns["pred"]), (target, columns["target"])):
            for name in _MASK_FIELDS:
                store[name] = batch.joined(name)

        # Everything is checked: only now does the state change.
        for name in _PREDICTION_FIELDS:
            self._predictions[name].append(columns["pred"][name])
        for name in _TARGET_FIELDS:
            self._targets[name].append(columns["target"][name])
        self._num_images += len(predictions)

    @property
    def _types(self):
        return _iou_types(self.iou_type)

    def _objects(self, batch, entry, image):
        """Adds the boxes and masks of one side of an image to `batch`:
        (number of objects, what a value per object is called, the encoded
        masks or None when masks are not evaluated)."""
        segm = "segm" in self._types
        given = "bbox" in self._types or not segm or "boxes" in entry
        boxes = batch.array(entry, image, "boxes", "iuf", "numbers") if given else None
        masks = None
        if segm:
            if "masks" not in entry:
                raise ValueError(f'{batch.side}[{image}]: missing "masks"')
            where = batch.where(image, "masks")
            masks = _metric_masks.encode(entry["masks"], where, _as_numpy)
            if given and masks.count != len(boxes):
                raise ValueError(
                    f"{where} must hold {len(boxes)} masks, one per box; got {masks.count}"
                )
            if not given:
                # Unused by "segm", stored so that every object has a box.
                boxes = _from_xywh(masks.masks.boxes(), self.box_format)
            batch.columns["mask_size"].append(masks.sizes)
            batch.columns["mask_length"].append(masks.lengths)
            batch.columns["mask_bytes"].append(masks.bytes)
        batch.columns["boxes"].append(boxes)
        return len(boxes), "box" if given else "mask", masks

    def _columns(self, side):
        """The concatenated columns of one side, kept as one array each."""
        store = self._predictions if side == "pred" else self._targets
        for name, parts in store.items():
            if len(parts) != 1:
                shape, dtype = _EMPTY.get(name, (0, np.int64))
                store[name] = [np.concatenate(parts) if parts else np.zeros(shape, dtype)]
        return {name: parts[0] for name, parts in store.items()}

    def _options(self):
        return {
            "iou_type": self.iou_type if isinstance(self.iou_type, str) else list(self.iou_type),
            "iou_thresholds": self.iou_thresholds.tolist(),
            "rec_thresholds": self.rec_thresholds.tolist(),
            "max_detection_thresholds": list(self.max_detection_thresholds),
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
            "predictions": self._columns("pred"),
            "targets": self._columns("target"),
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        if not isinstance(state, dict) or state.get("version") != _STATE_VERSION:
            raise ValueError("not a DetectionMetric state of this version")
        self.box_format = state["box_format"]
        self.iou_type = (
            state["iou_type"] if isinstance(state["iou_type"], str) else tuple(state["iou_type"])
        )
        self.iou_thresholds = np.array(state["iou_thresholds"], dtype=np.float64)
        self.rec_thresholds = np.array(state["rec_thresholds"], dtype=np.float64)
        self.max_detection_thresholds = list(state["max_detection_thresholds"])
        self.class_metrics = state["class_metrics"]
        self.extended_summary = state["extended_summary"]
        self._num_images = state["num_images"]
        self._synced = state["synced"]
        self._predictions = {k: [state["predictions"][k]] for k in _PREDICTION_FIELDS}
        self._targets = {k: [state["targets"][k]] for k in _TARGET_FIELDS}

    def merge(self, other: DetectionMetric) -> DetectionMetric:
        """Add the images of `other` (a metric with the same thresholds) after
        this one's; `other` is left as it was. Returns self."""
        if not isinstance(other, DetectionMetric):
            raise TypeError(f"merge needs another DetectionMetric; got {type(other).__name__}")
        mine, theirs = self._options(), other._options()
        for key in mine:
            if mine[key] != theirs[key]:
                raise ValueError(
                    f"cannot merge metrics with different {key}: {mine[key]} and {theirs[key]}"
                )
        pred, target = other._columns("pred"), other._columns("target")
        offset = self._num_images
        for store, columns, fields in (
            (self._predictions, pred, _PREDICTION_FIELDS),
            (self._targets, target, _TARGET_FIELDS),
        ):
            for name in fields:
                column = columns[name] + offset if name == "image" else columns[name]
                store[name].append(column.copy())
        self._num_images += other._num_images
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
                "sync() was called already on this state; call reset() "
                "before the next round of updates"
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
                    'evaluation() needs iou_type ("bbox" or "segm") when the metric evaluates both'
                )
            iou_type = types[0]
        elif iou_type not in types:
            raise ValueError(
                f"iou_type must be one of the metric's, {list(types)}; got {iou_type!r}"
            )
        pred, target = self._columns("pred"), self._columns("target")
        categories = np.union1d(pred["labels"], target["labels"])
        image_ids = np.arange(1, self._num_images + 1, dtype=np.int64)
        area, missing = target["area"].copy(), np.isnan(target["area"])
        boxes = pred["boxes"]
        if iou_type == "segm":
            gt_masks = _metric_masks.mask_set(target)
            dt_masks = _metric_masks.mask_set(pred)
            area[missing] = gt_masks.areas()[missing]
            dt_area = dt_masks.areas().astype(np.float64)
        else:
            target_boxes = target["boxes"]
            area[missing] = target_boxes[missing, 2] * target_boxes[missing, 3]
            dt_area = boxes[:, 2] * boxes[:, 3]
        gt = _columns_coco(
            "metric targets",
            image_ids,
            categories,
            target["image"] + 1,
            target["labels"],
            target["boxes"],
            area,
            target["crowd"],
        )
        dt = _columns_coco(
            "metric predictions",
            image_ids,
            categories,
            pred["image"] + 1,
            pred["labels"],
            boxes,
            dt_area,
            np.zeros(len(boxes), dtype=bool),
            pred["scores"],
        )
        if iou_type == "segm":
            gt._mask_set, dt._mask_set = gt_masks, dt_masks
            # The detections' areas are their masks' (see COCOeval._check_box_areas).
            dt.box_from_mask = np.ones(len(boxes), dtype=bool)
        evaluation = COCOeval(gt, dt, iou_type)
        evaluation.params.iouThrs = self.iou_thresholds.copy()
        evaluation.params.recThrs = self.rec_thresholds.copy()
        evaluation.params.maxDets = list(self.max_detection_thresholds)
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
        name but classes is prefixed with "bbox_" or "segm_"."""
        types = self._types
        if not isinstance(self.iou_type, str):
            results: dict[str, Any] = {}
            for iou_type in types:
                values = self._results(self.evaluation(iou_type))
                classes = values.pop("classes")
                results.update((f"{iou_type}_{k}", v) for k, v in values.items())
            results["classes"] = classes
            return results
        return self._results(self.evaluation())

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


def _columns_coco(source, image_ids, category_ids, image, category, boxes, area, crowd, score=None):
    """A front-end COCO object made straight from annotation columns."""
    coco = COCO()
    coco.source = source
    coco.image_ids = image_ids
    coco.imgs = {i: {"id": i} for i in image_ids.tolist()}
    coco.category_ids = np.asarray(category_ids, dtype=np.int64)
    coco.cats = {c: {"id": c} for c in coco.category_ids.tolist()}
    coco.ann_ids = np.arange(1, len(image) + 1, dtype=np.int64)
    coco.ann_image, coco.ann_category = image, category
    coco.ann_bbox, coco.ann_area, coco.ann_crowd = boxes, area, crowd
    coco.ann_score = score
    coco.is_results = score is not None
    return coco
