"""Why a detector scores what it scores: analyses of one evaluation's
matching, each returning plain objects with arrays and names, and each able
to write its JSON, CSV and pictures and to hand a section to the report."""

from .calibration import Calibration, calibration
from .coco_analysis import COCOAnalysis, coco_analysis
from .matches import Matches, matches
from .operating import Curve, OperatingPoints, operating_points

__all__ = [
    "COCOAnalysis",
    "Calibration",
    "Curve",
    "Matches",
    "OperatingPoints",
    "calibration",
    "coco_analysis",
    "matches",
    "operating_points",
]
