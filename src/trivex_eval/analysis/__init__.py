"""Why a detector scores what it scores: analyses of one evaluation's
matching, each returning plain objects with arrays and names, and each able
to write its JSON, CSV and pictures and to hand a section to the report."""

from .confusion import ConfusionMatrix, confusion_matrix
from .errors import ErrorBreakdown, error_breakdown
from .images import ImageErrors, image_errors

__all__ = [
    "ConfusionMatrix",
    "ErrorBreakdown",
    "ImageErrors",
    "confusion_matrix",
    "error_breakdown",
    "image_errors",
]
