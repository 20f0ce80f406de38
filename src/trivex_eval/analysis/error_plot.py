"""Pictures of the error breakdown and the per-image errors, with
matplotlib's object interface (no pyplot, no global state); imported only
when a picture is drawn."""

from __future__ import annotations

from ..plot import require_matplotlib
from .error_kinds import MAIN, SHORT, SPECIAL

BREAKDOWN_SIZE = (8.0, 3.6)  # inches; at 100 dpi, 800 x 360 pixels
DPI = 100


def breakdown_figure(breakdown):
    """Two bar charts: the dAP of each main error type, and of the special
    ones."""
    figure = require_matplotlib()(figsize=BREAKDOWN_SIZE, dpi=DPI)
    for index, (title, names) in enumerate((("Main errors", MAIN), ("Special errors", SPECIAL))):
        axes = figure.add_subplot(1, 2, index + 1)
        values = [breakdown.dap[n] for n in names]
        axes.barh([SHORT[n] for n in names], values, color="tab:red" if index else "tab:blue")
        axes.invert_yaxis()
        axes.set_title(title)
        axes.set_xlabel("dAP")
    figure.suptitle(f"{breakdown.iou_type} AP@{breakdown.fg * 100:g} = {breakdown.ap:.2f}")
    figure.tight_layout()
    return figure


def draw_breakdown(breakdown, path) -> None:
    breakdown_figure(breakdown).savefig(path, dpi=DPI)
