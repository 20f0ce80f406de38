"""Errors per image, from an error breakdown: true positives, false
positives by error kind and missed ground truths, and the images with the
most errors, which is where labelling mistakes are found."""

from __future__ import annotations

import csv
import json
import pathlib
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import sections
from .error_kinds import KINDS, TRUE

COLUMNS = ("tp", "cls", "loc", "both", "dupe", "bkg", "miss")
ERRORS = COLUMNS[1:]


@dataclass
class ImageErrors:
    """Per image (following `image_ids`) the count of each of `COLUMNS`."""

    image_ids: list[Any]
    counts: dict[str, NDArray[np.int64]]

    @property
    def errors(self) -> NDArray[np.int64]:
        """False positives (ignored detections aside) plus misses."""
        return sum((self.counts[n] for n in ERRORS), np.zeros(len(self.image_ids), np.int64))

    def worst(self, n: int = 20) -> NDArray[np.int64]:
        """Positions of the `n` images with the most errors, most first
        (ties in image order)."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
            raise ValueError(f"worst: n must be a non-negative integer; got {n!r}")
        return np.argsort(-self.errors, kind="stable")[:n]

    def rows(self, positions=None) -> list[dict[str, Any]]:
        positions = range(len(self.image_ids)) if positions is None else positions
        errors = self.errors
        return [
            {
                "image_id": self.image_ids[i],
                **{n: int(self.counts[n][i]) for n in COLUMNS},
                "errors": int(errors[i]),
            }
            for i in positions
        ]

    def to_dict(self, worst: int = 20) -> dict[str, Any]:
        return {"columns": list(COLUMNS), "worst": self.rows(self.worst(worst))}

    def write(self, directory, worst: int = 20) -> list[pathlib.Path]:
        """images.csv (every image) and worst_images.json."""
        folder = pathlib.Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        table, ranked = folder / "images.csv", folder / "worst_images.json"
        with table.open("w", newline="") as out:
            writer = csv.DictWriter(out, ["image_id", *COLUMNS, "errors"])
            writer.writeheader()
            writer.writerows(self.rows())
        ranked.write_text(json.dumps(self.to_dict(worst), indent=1))
        return [table, ranked]

    def section(self, directory, worst: int = 20) -> sections.Section:
        self.write(directory, worst)
        rows = self.rows(self.worst(worst))
        header = ("image_id", *COLUMNS, "errors")
        table = sections.Table(
            f"The {len(rows)} images with the most errors",
            header,
            tuple(tuple(r[h] for h in header) for r in rows),
        )
        return sections.Section("Images with the most errors", "", (table,))


def image_errors(breakdown) -> ImageErrors:
    """The per-image table of an ErrorBreakdown."""
    m = breakdown.matching
    size = len(breakdown.image_ids)
    counts = {}
    for name in ("tp", *ERRORS[:-1]):
        kind = TRUE if name == "tp" else KINDS.index(name)
        counts[name] = np.bincount(m.dt_image[m.dt_kind == kind], minlength=size)
    counts["miss"] = np.bincount(m.gt_image[breakdown.missed], minlength=size)
    return ImageErrors(list(breakdown.image_ids), counts)
