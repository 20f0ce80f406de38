"""Why a detector scores what it scores: analyses of one evaluation's
matching, each returning plain objects with arrays and names, and each able
to write its JSON, CSV and pictures and to hand a section to the report."""

from .calibration import Calibration, calibration
from .coco_analysis import COCOAnalysis, coco_analysis
from .confusion import ConfusionMatrix, confusion_matrix
from .errors import ErrorBreakdown, error_breakdown
from .images import ImageErrors, image_errors
from .matches import Matches, matches
from .operating import Curve, OperatingPoints, operating_points

__all__ = [
    "COCOAnalysis",
    "Calibration",
    "ConfusionMatrix",
    "Curve",
    "ErrorBreakdown",
    "ImageErrors",
    "Matches",
    "OperatingPoints",
    "calibration",
    "coco_analysis",
    "confusion_matrix",
    "error_breakdown",
    "image_errors",
    "matches",
    "operating_points",
]
