"""Why a detector scores what it scores: analyses of one evaluation's
matching, each returning plain objects with arrays and names, and each able
to write its JSON, CSV and pictures and to hand a section to the report."""

from .errors import ErrorBreakdown, error_breakdown

__all__ = ["ErrorBreakdown", "error_breakdown"]
