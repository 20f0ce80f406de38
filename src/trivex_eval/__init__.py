"""COCO-format front end of trivex-eval: load annotation files, evaluate
detections with the native core, print the standard summary."""

from ._version import distribution_version
from .coco import COCO, COCOFormatError
from .cocoeval import COCOeval, Params
from .metric import DetectionMetric

__all__ = ["COCO", "COCOFormatError", "COCOeval", "DetectionMetric", "Params", "__version__"]

__version__: str  # made on first access, by __getattr__


def __getattr__(name: str) -> str:
    if name == "__version__":
        return distribution_version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
