"""COCO box and mask metrics as a torchmetrics metric, on the native path.

`MeanAveragePrecision` takes the constructor, inputs and result names of
torchmetrics' metric of that name and gives the official COCO API's numbers
for the same data. It keeps what each update read as compact tensor states
(concatenated boxes, scores, labels, RLE mask bytes, and per-image object
counts), so that .to(), state_dict(), merge_state() and torchmetrics' own
distributed sync work on them, and evaluates with `DetectionMetric`.

Needs torch and torchmetrics (pip install "trivex-eval[torch]"); importing
trivex_eval alone never imports them."""

from __future__ import annotations

import copy
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import torch
from torchmetrics import Metric

from .metric import DetectionMetric
from .readers.metric import (
    PREDICTION_FIELDS,
    TARGET_FIELDS,
    UpdateReader,
    empty_column,
)

BACKENDS = ("pycocotools", "faster_coco_eval")
AVERAGES = ("macro", "micro")

# The state's fields per side: the number of objects of each image stands in
# for image numbers, so that the states of several updates, processes or
# metrics join by concatenation alone.
FIELDS = {
    "pred": ("counts",) + tuple(f for f in PREDICTION_FIELDS if f != "image"),
    "target": ("counts",) + tuple(f for f in TARGET_FIELDS if f != "image"),
}
STATE_NAMES = tuple(f"{side}_{field}" for side, fields in FIELDS.items() for field in fields)


def _empty(field):
    # Crowd flags travel as uint8: not every process-group backend gathers bool.
    return np.zeros(0, np.uint8) if field == "crowd" else empty_column(field)


def _host_side(side):
    """The images of one side with their tensors detached and on the CPU,
    where NumPy can view them; anything else is left to the reader to judge."""
    if not isinstance(side, (list, tuple)):
        return side
    return [
        {
            key: value.detach().cpu() if isinstance(value, torch.Tensor) else value
            for key, value in entry.items()
        }
        if isinstance(entry, Mapping)
        else entry
        for entry in side
    ]


def _joined(state, field):
    """One state as a NumPy array: a list of update tensors (or one tensor,
    after a sync) concatenated."""
    if isinstance(state, torch.Tensor):
        tensor = state
    elif state:
        tensor = torch.cat(list(state))
    else:
        return _empty(field)
    array = tensor.detach().cpu().numpy()
    return array.astype(bool) if field == "crowd" else array


def _as_list(state):
    """A state as a list of tensors: after a sync it is one tensor."""
    return [state] if isinstance(state, torch.Tensor) else list(state)


def _flag(name, value):
    if not isinstance(value, bool):
        raise ValueError(f"MeanAveragePrecision: {name} must be a bool; got {value!r}")
    return value


def _choice(name, value, allowed):
    if value not in allowed:
        raise ValueError(
            f"MeanAveragePrecision: {name} must be one of {', '.join(map(repr, allowed))}; "
            f"got {value!r}"
        )
    return value


class MeanAveragePrecision(Metric):
    """torchmetrics' MeanAveragePrecision with the official COCO API's numbers.

    from trivex_eval.torchmetrics import MeanAveragePrecision
    metric = MeanAveragePrecision(box_format="xyxy", iou_type="bbox")
    metric.update(preds, target)   # per batch: lists of dicts of tensors
    results = metric.compute()     # {"map": tensor(...), ...}

    The arguments, inputs and result names, shapes and meanings are
    torchmetrics' (see DetectionMetric for the input fields); what differs:

    - Thresholds. By default the IoU and recall thresholds are the official
      ones, np.linspace in float64. torchmetrics builds its defaults in
      float32 (0.55 becomes 0.550000011920929), which moves figures slightly
      (map_large 0.267562 against the official 0.267805 on one set). Passing
      iou_thresholds and rec_thresholds as lists of Python floats to both
      gives the same numbers; nothing here reproduces the float32 ones.
    - Values. Results are float64 tensors holding the official numbers bit
      for bit (torchmetrics rounds them to float32); "classes" is int64
      (torchmetrics: int32). IoU matrices under "ious" are float64 too.
    - Masks. For iou_type "segm" alone torchmetrics leaves out every image
      without target masks, so the predictions on it are not counted (map
      0.28630 against the official 0.28503 on one set); they count here.
    - Areas. A given target "area" of 0 is an area of 0 here, as in the
      official API; torchmetrics takes it as missing.
    - Empty state. compute() before any update gives -1 for every figure
      and keeps the per-class names (empty with class_metrics, as there is
      no class; torchmetrics leaves those names out).
    - max_detection_thresholds may have any length (sorted, as torchmetrics
      does); map is taken at the largest limit, as DetectionMetric warns.
    - backend: "pycocotools" and "faster_coco_eval" are accepted; either way
      the native path runs, and its numbers are the official ones.
    - set_dtype() and .to(dtype) leave the state's dtypes alone (float64
      boxes and scores, int64 labels and counts): float16 boxes would move
      the figures. torchmetrics casts every state, its labels too, after
      which its compute() fails. Device moves apply as usual.
    - merge_state() works: the states concatenate (torchmetrics refuses it
      for this metric, which declares full_state_update). state_dict() is
      empty unless persistent(True) is called, as in torchmetrics.

    Logging: self.log_dict() takes scalars only. Log the scalar results with
    self.log_dict({k: v for k, v in results.items() if v.ndim == 0 and k !=
    "classes"}); log per-class values one by one, as in
    for c, v in zip(results["classes"].tolist(), results["map_per_class"]):
    self.log(f"map_class_{c}", v) (with class_metrics=True)."""

    is_differentiable = False
    higher_is_better = True
    full_state_update = False
    plot_lower_bound = 0.0
    plot_upper_bound = 1.0
    # As in torchmetrics: warn when an image has more predictions than count.
    warn_on_many_detections = True
    # torchmetrics' own, set by Metric.
    _update_count: int
    _computed: Any

    def __init__(
        self,
        box_format: str = "xyxy",
        iou_type: str | Sequence[str] = "bbox",
        iou_thresholds: Sequence[float] | None = None,
        rec_thresholds: Sequence[float] | None = None,
        max_detection_thresholds: Sequence[int] | None = None,
        class_metrics: bool = False,
        extended_summary: bool = False,
        average: str = "macro",
        backend: str = "pycocotools",
        **kwargs: Any,
    ) -> None:
        super().__init__(**kwargs)
        self.class_metrics = _flag("class_metrics", class_metrics)
        self.extended_summary = _flag("extended_summary", extended_summary)
        self.average = _choice("average", average, AVERAGES)
        self.backend = _choice("backend", backend, BACKENDS)
        if max_detection_thresholds is not None:
            max_detection_thresholds = sorted(max_detection_thresholds)
        # Checks every other argument; copied, empty, at each compute().
        try:
            self._core = DetectionMetric(
                box_format=box_format,
                iou_type=tuple(iou_type) if isinstance(iou_type, list) else iou_type,
                iou_thresholds=iou_thresholds,
                rec_thresholds=rec_thresholds,
                max_detection_thresholds=max_detection_thresholds,
            )
        except ValueError as error:
            message = str(error).replace("DetectionMetric:", "MeanAveragePrecision:", 1)
            raise ValueError(message) from None
        self.box_format = self._core.box_format
        self.iou_type = self._core.iou_type
        self.iou_thresholds = self._core.iou_thresholds.tolist()
        self.rec_thresholds = self._core.rec_thresholds.tolist()
        self.max_detection_thresholds = list(self._core.max_detection_thresholds)
        for name in STATE_NAMES:
            self.add_state(name, default=[], dist_reduce_fx="cat")

    @property
    def _types(self):
        return (self.iou_type,) if isinstance(self.iou_type, str) else self.iou_type

    def update(
        self, preds: Sequence[Mapping[str, Any]], target: Sequence[Mapping[str, Any]]
    ) -> None:
        """Add one batch: one prediction and one target dict per image."""
        columns = UpdateReader(self.box_format, self._types).read(
            _host_side(preds), _host_side(target), 0
        )
        num_images = len(preds)
        self._check_detection_count(np.bincount(columns["pred"]["image"], minlength=num_images))
        for side, fields in FIELDS.items():
            store = columns[side]
            for field in fields:
                if field == "counts":
                    array = np.bincount(store["image"], minlength=num_images)
                elif field == "crowd":
                    array = store[field].astype(np.uint8)
                else:
                    array = store[field]
                getattr(self, f"{side}_{field}").append(torch.from_numpy(array).to(self.device))

    def _check_detection_count(self, counts):
        limit = self.max_detection_thresholds[-1]
        if self.warn_on_many_detections and counts.max(initial=0) > limit:
            warnings.warn(
                f"MeanAveragePrecision: an image has {int(counts.max())} predictions, more "
                f"than the largest detection limit, {limit}: only its {limit} highest-scoring "
                "ones count, as in the official evaluation (set warn_on_many_detections = "
                "False to silence this)",
                UserWarning,
                stacklevel=3,
            )

    def _apply(self, fn: Any, *args: Any, **kwargs: Any) -> Any:
        # Device moves reach the state; dtype changes (set_dtype, .to(dtype))
        # do not: rounded boxes, scores or counts would move the figures.
        before = {name: getattr(self, name) for name in STATE_NAMES}
        this = super()._apply(fn, *args, **kwargs)
        for name, old in before.items():
            new = getattr(this, name)
            if isinstance(old, torch.Tensor):
                setattr(this, name, old.to(new.device))
            else:
                setattr(this, name, [o.to(n.device) for o, n in zip(old, new)])
        # The cached results went through `fn` too; computed again, they are exact.
        self._computed = None
        return this

    def _sync_dist(self, *args: Any, **kwargs: Any) -> None:
        # A process without updates would offer torchmetrics' float32 stand-in,
        # which cannot be gathered with the other processes' typed states.
        for side, fields in FIELDS.items():
            for field in fields:
                name = f"{side}_{field}"
                if isinstance(getattr(self, name), list) and not getattr(self, name):
                    setattr(self, name, [torch.from_numpy(_empty(field)).to(self.device)])
        super()._sync_dist(*args, **kwargs)

    def merge_state(self, incoming_state: dict[str, Any] | Metric) -> None:
        """Add the images of `incoming_state` (another such metric, or its
        metric_state) after this metric's. torchmetrics' own merge puts the
        incoming ones first, which reorders tied detections; this keeps the
        order in which a single metric would have seen the images."""
        if isinstance(incoming_state, MeanAveragePrecision):
            theirs, mine = incoming_state._core.options(), self._core.options()
            for key in mine:
                if mine[key] != theirs[key]:
                    raise ValueError(
                        f"merge_state: cannot merge metrics with different {key}; "
                        f"got {mine[key]} and {theirs[key]}"
                    )
            incoming_state = incoming_state.metric_state
        if not isinstance(incoming_state, dict) or set(incoming_state) != set(STATE_NAMES):
            raise ValueError(
                "merge_state: needs a MeanAveragePrecision or its metric_state, a dict "
                f"of {', '.join(STATE_NAMES)}"
            )
        for name in STATE_NAMES:
            setattr(self, name, _as_list(getattr(self, name)) + _as_list(incoming_state[name]))

    def _load_from_state_dict(self, state_dict: dict, prefix: str, *args: Any) -> None:
        loaded = prefix + "pred_counts" in state_dict
        super()._load_from_state_dict(state_dict, prefix, *args)
        if loaded:
            # The loaded images count as an update: compute() has data.
            self._update_count = max(self._update_count, 1)

    def _columns(self):
        """The state as the columns DetectionMetric stores, and the number of
        images."""
        columns: dict[str, dict[str, np.ndarray]] = {}
        for side, fields in FIELDS.items():
            store = {field: _joined(getattr(self, f"{side}_{field}"), field) for field in fields}
            counts = store.pop("counts").astype(np.int64)
            store["image"] = np.repeat(np.arange(len(counts), dtype=np.int64), counts)
            columns[side] = store
        # Both sides have one count per image.
        return columns, len(counts)

    def compute(self) -> dict[str, Any]:
        """The results of every image so far (see the class's description)."""
        columns, num_images = self._columns()
        micro = self.average == "micro"
        if micro:
            # torchmetrics' micro average: every object of one class.
            labels = {side: columns[side]["labels"] for side in columns}
            columns = {
                side: dict(store, labels=np.zeros_like(store["labels"]))
                for side, store in columns.items()
            }
        results = self._evaluate(columns, num_images, self.class_metrics and not micro)
        if micro:
            results["classes"] = np.union1d(labels["pred"], labels["target"])
            if self.class_metrics:
                real = {side: dict(store, labels=labels[side]) for side, store in columns.items()}
                per_class = self._evaluate(real, num_images, True, extended=False)
                results.update((k, v) for k, v in per_class.items() if k.endswith("_per_class"))
        return {name: _tensor(value) for name, value in results.items()}

    def _evaluate(self, columns, num_images, class_metrics, extended=None):
        core = copy.copy(self._core)
        core.reset()
        core.class_metrics = class_metrics
        core.extended_summary = self.extended_summary if extended is None else extended
        core.extend(columns, num_images)
        evaluations = {iou_type: core.evaluation(iou_type) for iou_type in self._types}
        results = core.results(evaluations)
        if core.extended_summary:
            for iou_type, evaluation in evaluations.items():
                prefix = "" if isinstance(self.iou_type, str) else f"{iou_type}_"
                # torchmetrics numbers images from 0.
                results[f"{prefix}ious"] = {
                    (image - 1, category): value
                    for (image, category), value in evaluation.ious.items()
                }
        return results

    def plot(self, val: Any = None, ax: Any = None) -> Any:
        """A figure of one result (compute()'s when `val` is None) or of a
        sequence of results, on `ax` if given: (figure, axes), as
        torchmetrics' metric plots them."""
        return self._plot(val, ax)


def _tensor(value):
    if isinstance(value, dict):
        return {
            key: torch.from_numpy(np.array(v)) if isinstance(v, np.ndarray) else v
            for key, v in value.items()
        }
    return torch.as_tensor(np.array(value))
