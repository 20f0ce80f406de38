"""TIDE's error breakdown of a box or mask evaluation: how much AP at the
foreground threshold each kind of error costs.

The AP is TIDE's: per category, the detections in the official ranking
(descending score, ties by image, then stored order), precision made
non-increasing, read at the recalls 0, 0.01, ..., 1 and averaged, times 100;
the mean leaves out categories without ground truths to find, as the
official evaluation does. Fixing an error type recomputes it:

- cls, loc: each ground truth that such errors point at and that no
  detection found goes to its highest scored error (a true positive, in the
  ground truth's category); the other errors of that type are removed;
- both, dupe, bkg: those detections are removed;
- miss: ground truths that nothing found or pointed at are no longer
  counted;
- FP (special): every false positive removed;
- FN (special): every ground truth not found no longer counted.

A fix keeps every other detection where the ranking put it, so fixing
nothing leaves the AP as it is."""

from __future__ import annotations

import csv
import json
import pathlib
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _native, _workers
from . import error_kinds, sections
from .error_kinds import MAIN, SHORT, SPECIAL, Matching

# The recall grids: TIDE reads k / 100, the official evaluation
# np.linspace(0, 1, 101); ten of their values differ in the last bit.
RECALL_GRIDS = {
    "tide": np.array([r / 100 for r in range(101)]),
    "coco": np.linspace(0.0, 1.0, 101),
}
# The rows of error_aps: the AP as it is, then with each type fixed.
FIXES = (*MAIN, *SPECIAL)


def fixed_aps(m: Matching, recalls) -> tuple[NDArray[np.float64], dict, dict, NDArray[np.bool_]]:
    """(AP per category, AP per category with each type fixed, errors of
    each main type per category, which ground truths are missed) of a
    matching, read at the ascending `recalls`. A detection counts in its
    own category, a miss in its ground truth's."""
    aps, counts, missed = _native.error_aps(
        m.dt_category,
        m.dt_score,
        m.dt_image,
        m.dt_rows,
        m.dt_kind,
        m.dt_target,
        m.gt_category,
        m.gt_ignore,
        m.gt_found,
        m.num_categories,
        recalls,
        _workers.worker_count(),
    )
    return aps[0], dict(zip(FIXES, aps[1:])), dict(zip(MAIN, counts)), missed


def _mean(values):
    kept = values[~np.isnan(values)]
    return float(kept.mean()) if len(kept) else float("nan")


@dataclass
class ErrorBreakdown:
    """TIDE's breakdown of one evaluation. Per category arrays follow
    `category_ids`; APs are on TIDE's 0-100 scale, NaN where a category has
    nothing to find."""

    iou_type: str
    fg: float
    bg: float
    category_ids: list[Any]
    # The evaluated images, in the order of the matching's image positions.
    image_ids: list[Any]
    ap: float
    category_ap: NDArray[np.float64]
    # dAP of fixing each type, overall and per category (MAIN, then SPECIAL).
    dap: dict[str, float]
    category_dap: dict[str, NDArray[np.float64]]
    # Errors of each main type per category (a detection counts in its own
    # category, a miss in its ground truth's).
    counts: dict[str, NDArray[np.int64]]
    matching: Matching
    missed: NDArray[np.bool_]  # per ground truth of `matching`

    def table(self) -> str:
        """TIDE's summary: the AP and the dAP of each type."""
        head = f"{self.iou_type} AP @ {self.fg * 100:g}: {self.ap:.2f}"
        lines = [head, ""]
        for title, names in (("Main Errors", MAIN), ("Special Error", SPECIAL)):
            cells = [SHORT[n] for n in names]
            width = max(6, *(len(c) for c in cells))
            lines.append(title)
            lines.append("  Type " + " ".join(f"{c:>{width}}" for c in cells))
            lines.append("   dAP " + " ".join(f"{self.dap[n]:>{width}.2f}" for n in names))
            lines.append("")
        return "\n".join(lines).rstrip() + "\n"

    def to_dict(self) -> dict[str, Any]:
        def plain(values):
            return [None if np.isnan(v) else float(v) for v in values]

        return {
            "iou_type": self.iou_type,
            "fg": self.fg,
            "bg": self.bg,
            "ap": None if np.isnan(self.ap) else self.ap,
            "dap": {n: None if np.isnan(v) else v for n, v in self.dap.items()},
            "categories": [
                {
                    "id": cid,
                    "ap": plain([self.category_ap[k]])[0],
                    "dap": {n: plain([d[k]])[0] for n, d in self.category_dap.items()},
                    "errors": {n: int(c[k]) for n, c in self.counts.items()},
                }
                for k, cid in enumerate(self.category_ids)
            ],
        }

    def write(self, directory) -> list[pathlib.Path]:
        """errors.json, errors.csv (per category) and errors.png."""
        from . import error_plot

        folder = pathlib.Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        paths = [folder / "errors.json", folder / "errors.csv", folder / "errors.png"]
        paths[0].write_text(json.dumps(self.to_dict(), indent=1))
        with paths[1].open("w", newline="") as out:
            writer = csv.writer(out)
            names = [*MAIN, *SPECIAL]
            writer.writerow(["category_id", "ap", *(f"dap_{n}" for n in names), *MAIN])
            for k, cid in enumerate(self.category_ids):
                writer.writerow(
                    [cid, self.category_ap[k], *(self.category_dap[n][k] for n in names)]
                    + [int(self.counts[n][k]) for n in MAIN]
                )
        error_plot.draw_breakdown(self, paths[2])
        return paths

    def section(self, directory) -> sections.Section:
        paths = self.write(directory)
        names = [*MAIN, *SPECIAL]
        table = sections.Table(
            "dAP of fixing each error type",
            tuple(SHORT[n] for n in names),
            (tuple(round(self.dap[n], 2) for n in names),),
        )
        text = (
            f"TIDE error breakdown ({self.iou_type}, foreground IoU {self.fg:g}, "
            f"background IoU {self.bg:g}): AP {self.ap:.2f}."
        )
        return sections.Section("Error breakdown", text, (table,), (paths[2].name,))


def error_breakdown(
    evaluation, fg: float = 0.5, bg: float = 0.1, recall_grid: str = "tide"
) -> ErrorBreakdown:
    """TIDE's error breakdown of a COCOeval after evaluate() (bbox or segm),
    at foreground IoU `fg` and background IoU `bg`. recall_grid "coco"
    reads the APs at the official recall thresholds instead of TIDE's, which
    makes the AP the official AP50 (times 100)."""
    if recall_grid not in RECALL_GRIDS:
        raise ValueError(
            f'error breakdown: recall_grid must be "tide" or "coco"; got {recall_grid!r}'
        )
    fg, bg = error_kinds.check_thresholds(fg, bg)
    source = error_kinds.source_of(evaluation, "error breakdown")
    m = error_kinds.match(source, fg, bg)
    base, fixed, counts, missed = fixed_aps(m, RECALL_GRIDS[recall_grid])
    ap = _mean(base)
    return ErrorBreakdown(
        source.iou_type,
        fg,
        bg,
        source.category_ids,
        source.image_ids,
        ap,
        base,
        {n: _mean(fixed[n]) - ap for n in FIXES},
        {n: fixed[n] - base for n in FIXES},
        counts,
        m,
        missed,
    )
