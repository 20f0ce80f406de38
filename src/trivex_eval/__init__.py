"""COCO-format front end of trivex-eval: load annotation files, evaluate
detections with the native core, print the standard summary."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ._version import distribution_version

if TYPE_CHECKING:
    from .coco import COCO, COCOFormatError
    from .cocoeval import COCOeval, Params
    from .metric import DetectionMetric

__all__ = ["COCO", "COCOFormatError", "COCOeval", "DetectionMetric", "Params", "__version__"]

__version__: str  # made on first access, by __getattr__


def __getattr__(name: str) -> Any:
    # Loaded on first use: a command or a program that needs only some of
    # the classes does not import the others (the metric, its mask code).
    if name == "__version__":
        return distribution_version()
    if name in ("COCO", "COCOFormatError"):
        from . import coco

        value = getattr(coco, name)
    elif name in ("COCOeval", "Params"):
        from . import cocoeval

        value = getattr(cocoeval, name)
    elif name == "DetectionMetric":
        from . import metric

        value = metric.DetectionMetric
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
