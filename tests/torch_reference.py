"""torchmetrics' MeanAveragePrecision (pycocotools backend) as a reference
for the torch metric's tests, and helpers to hand it tensors.

torchmetrics takes one function from torchvision, the box conversion. Where
torchvision is not installed (no CPU build of it matches this machine's
torch) a stand-in does the same arithmetic as torchvision, in the boxes' own
dtype: corners first for "cxcywh" (x1 = cx - 0.5 * w, x2 = cx + 0.5 * w),
then the width x2 - x1."""

import sys
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
mean_ap = pytest.importorskip("torchmetrics.detection.mean_ap")

DEFAULT_IOUS = np.linspace(0.5, 0.95, 10).tolist()
DEFAULT_RECALLS = np.linspace(0.0, 1.0, 101).tolist()


def box_convert(boxes, in_fmt, out_fmt):
    assert out_fmt == "xywh", out_fmt
    if in_fmt == "xywh":
        return boxes.clone()
    if in_fmt == "cxcywh":
        cx, cy, w, h = boxes.unbind(-1)
        boxes = torch.stack((cx - 0.5 * w, cy - 0.5 * h, cx + 0.5 * w, cy + 0.5 * h), dim=-1)
    x1, y1, x2, y2 = boxes.unbind(-1)
    return torch.stack((x1, y1, x2 - x1, y2 - y1), dim=-1)


def reference_maker(monkeypatch):
    """A function making torchmetrics' metric with the official float64
    thresholds unless given, on the pycocotools backend; `monkeypatch`
    installs the box conversion's stand-in where torchvision is absent."""
    try:
        import torchvision.ops  # noqa: F401
    except ImportError:
        stand_in = types.ModuleType("torchvision")
        stand_in.ops = types.ModuleType("torchvision.ops")
        stand_in.ops.box_convert = box_convert
        monkeypatch.setitem(sys.modules, "torchvision", stand_in)
        monkeypatch.setitem(sys.modules, "torchvision.ops", stand_in.ops)
        monkeypatch.setattr(mean_ap, "_TORCHVISION_AVAILABLE", True)

    def make(**options):
        options.setdefault("iou_thresholds", DEFAULT_IOUS)
        options.setdefault("rec_thresholds", DEFAULT_RECALLS)
        return mean_ap.MeanAveragePrecision(backend="pycocotools", **options)

    return make


def as_tensors(side, float_dtype=torch.float64):
    """The images of one side as tensors: floats in `float_dtype`, integers
    as int64, masks as bool."""
    out = []
    for entry in side:
        image = {}
        for key, value in entry.items():
            array = np.asarray(value)
            tensor = torch.from_numpy(array.copy())
            if key == "masks":
                tensor = tensor.bool()
            elif array.dtype.kind == "f" or key in ("boxes", "scores", "area"):
                tensor = tensor.to(float_dtype)
            else:
                tensor = tensor.long()
            image[key] = tensor
        out.append(image)
    return out
