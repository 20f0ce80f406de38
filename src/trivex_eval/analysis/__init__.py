"""Why a detector scores what it scores: analyses of one evaluation's
matching, each returning plain objects with arrays and names, and each able
to write its JSON, CSV and pictures and to hand a section to the report."""

from .coco_analysis import COCOAnalysis, coco_analysis
from .matches import Matches, matches

__all__ = ["COCOAnalysis", "Matches", "coco_analysis", "matches"]
