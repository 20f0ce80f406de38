"""Why a detector scores what it scores: analyses of one evaluation's
matching, each returning plain objects with arrays and names, and each able
to write its JSON, CSV and pictures and to hand a section to the report."""

from .errors import ErrorBreakdown, error_breakdown
from .images import ImageErrors, image_errors

__all__ = ["ErrorBreakdown", "ImageErrors", "error_breakdown", "image_errors"]
