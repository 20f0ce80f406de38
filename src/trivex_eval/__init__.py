"""COCO-format front end of trivex-eval: load annotation files, evaluate
detections with the native core, print the standard summary."""

from ._version import __version__
from .coco import COCO, COCOFormatError
from .cocoeval import COCOeval, Params
from .metric import DetectionMetric

__all__ = ["COCO", "COCOFormatError", "COCOeval", "DetectionMetric", "Params", "__version__"]
