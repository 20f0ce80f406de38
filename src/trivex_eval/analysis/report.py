"""The analysis report: every piece of a registry computed from one
evaluation, its JSON, CSV and pictures written, and one HTML page that
shows them all (index.html, pictures beside it, no script, no network).

A piece is (name, compute): compute(context) returns an object with
write(directory) -> list of paths and section(directory) -> Section, or
raises ValueError or TypeError whose message says why the piece does not
apply; the page and the progress line then say so in its place. Files are
drawn into a hidden folder and moved into place only once all are made."""

from __future__ import annotations

import html
import os
import pathlib
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

from ..outputs import publish, staged_folder
from .calibration import calibration
from .coco_analysis import analysis_and_matches
from .confusion import confusion_matrix
from .errors import ErrorBreakdown, error_breakdown
from .images import image_errors
from .matches import Matches, matches
from .operating import operating_points
from .sections import Section, Table

PAGE = "index.html"
FEDERATED = (
    "does not apply under LVIS's federated rules (categories are checked only on the images "
    "that list them, so class confusions and pooled thresholds are not defined)"
)


@dataclass
class Context:
    """What the pieces compute from: the evaluation, whether it follows
    LVIS's federated rules, and its matches, made once per IoU threshold."""

    evaluation: Any
    lvis: bool = False
    _matches: dict[float, Matches] = field(default_factory=dict)
    _breakdown: ErrorBreakdown | None = None

    def matches(self, iou: float = 0.5) -> Matches:
        for found in self._matches.values():
            one = found.at_iou(iou)
            if one is not None:
                return one
        self._matches[iou] = matches(self.evaluation, (iou,))
        return self._matches[iou]

    def breakdown(self) -> ErrorBreakdown:
        """TIDE's error breakdown at its default thresholds, made once."""
        if self._breakdown is None:
            self._breakdown = error_breakdown(self.evaluation)
        return self._breakdown

    def keep(self, found: Matches) -> None:
        """Matches made by a piece on the way, for the pieces after it."""
        self._matches[float(found.iou_thresholds[0])] = found

    def coco_only(self, piece: str) -> Any:
        """The evaluation, or ValueError where the rules are LVIS's."""
        if self.lvis:
            raise ValueError(f"{piece} {FEDERATED}")
        return self.evaluation


def _coco_analysis(context: Context):
    analysis, found = analysis_and_matches(context.coco_only("the COCO analysis"))
    context.keep(found)
    return analysis


def _operating_points(context: Context):
    evaluation = context.coco_only("operating points")
    return operating_points(evaluation, found=context.matches(0.5))


def _calibration(context: Context):
    return calibration(context.coco_only("calibration"), found=context.matches(0.5))


def _confusion(context: Context):
    return confusion_matrix(context.evaluation)


def _worst_images(context: Context):
    return image_errors(context.breakdown())


Piece = tuple[str, Callable[[Context], Any]]

PIECES: list[Piece] = [
    ("COCO analysis", _coco_analysis),
    ("Operating points", _operating_points),
    ("Calibration", _calibration),
    ("Error breakdown", lambda context: context.breakdown()),
    ("Confusion matrix", _confusion),
    ("Images with the most errors", _worst_images),
]


class Progress:
    """One line per piece on stderr; on a terminal one line rewritten in
    place (with \\r) and ended when the report is done."""

    def __init__(self, stream: IO[str] | None = None, prefix: str = "trivex-eval") -> None:
        self.stream = sys.stderr if stream is None else stream
        self.prefix = prefix
        self.live = bool(getattr(self.stream, "isatty", lambda: False)())
        self.width = 0

    def __call__(self, text: str) -> None:
        line = f"{self.prefix}: analysis: {text}"
        if self.live:
            self.stream.write("\r" + line.ljust(self.width))
            self.width = len(line)
        else:
            self.stream.write(line + "\n")
        self.stream.flush()

    def note(self, text: str) -> None:
        """A line that stays, such as a piece that does not apply."""
        if self.live and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.width = 0
        self.stream.write(f"{self.prefix}: analysis: {text}\n")
        self.stream.flush()

    def done(self) -> None:
        if self.live and self.width:
            self.stream.write("\n")
            self.width = 0
        self.stream.flush()


@dataclass(frozen=True)
class Report:
    """The pages written: the folder, the files (relative to it), and per
    piece its time in seconds or the message of why it does not apply."""

    directory: pathlib.Path
    files: tuple[str, ...]
    seconds: dict[str, float]
    skipped: dict[str, str]


def write_report(
    evaluation: Any,
    directory: str | os.PathLike[str],
    pieces: Sequence[Piece] | None = None,
    lvis: bool = False,
    progress: Callable[[str], object] | None = None,
) -> Report:
    """Computes every piece (default PIECES) of an evaluated evaluation and
    writes its files and index.html into `directory`, whole or not at all."""
    context = Context(evaluation, lvis)
    pieces = PIECES if pieces is None else pieces
    say = progress if progress is not None else (lambda text: None)
    note = getattr(progress, "note", say)
    sections, seconds, skipped = [], {}, {}
    with staged_folder(directory) as staging:
        root = pathlib.Path(staging)
        for n, (name, compute) in enumerate(pieces, 1):
            say(f"[{n}/{len(pieces)}] {name}")
            start = time.perf_counter()
            try:
                piece = compute(context)
            except (ValueError, TypeError) as error:
                skipped[name] = str(error)
                note(f"{name}: {error}")
                sections.append(Section(name, f"Not made: {error}"))
                continue
            piece.write(root)
            sections.append(piece.section(root))
            seconds[name] = time.perf_counter() - start
        (root / PAGE).write_text(page(sections, evaluation, root), encoding="utf-8")
        names = sorted(str(path.relative_to(root)) for path in root.rglob("*") if path.is_file())
        publish(staging, directory, names)
    finish = getattr(progress, "done", None)
    if finish is not None:
        finish()
    return Report(pathlib.Path(directory), tuple(names), seconds, skipped)


_STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; max-width: 70em; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: right; }
th:first-child, td:first-child { text-align: left; }
caption { text-align: left; font-weight: bold; padding: 0.3em 0; }
img { max-width: 100%; margin: 0.3em; border: 1px solid #ddd; }
.files { font-size: small; color: #555; }
"""


def _table(table: Table) -> str:
    head = "".join(f"<th>{html.escape(str(cell))}</th>" for cell in table.header)
    body = "\n".join(
        "<tr>" + "".join(f"<td>{html.escape(str(cell))}</td>" for cell in row) + "</tr>"
        for row in table.rows
    )
    return (
        f"<table><caption>{html.escape(table.caption)}</caption>\n"
        f"<thead><tr>{head}</tr></thead>\n<tbody>\n{body}\n</tbody></table>"
    )


def _section(section: Section) -> str:
    parts = [f"<section><h2>{html.escape(section.title)}</h2>"]
    if section.text:
        parts.append(f"<p>{html.escape(section.text)}</p>")
    for image in section.images:
        link = html.escape(_url(image), quote=True)
        alt = html.escape(f"{section.title}: {image}", quote=True)
        parts.append(f'<a href="{link}"><img src="{link}" alt="{alt}"></a>')
    parts.extend(_table(table) for table in section.tables)
    parts.append("</section>")
    return "\n".join(parts)


_SAFE = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./")


def _url(relative: str) -> str:
    """A relative link to a file beside the page, each unusual character
    percent-encoded."""
    return "".join(
        c if c in _SAFE else "".join(f"%{b:02X}" for b in c.encode("utf-8")) for c in relative
    )


def page(sections: Sequence[Section], evaluation: Any, root: pathlib.Path) -> str:
    """The self-contained HTML page of the sections."""
    params = getattr(evaluation, "params", None)
    kind = getattr(params, "iouType", None) or getattr(params, "iou_type", "")
    files = sorted(p.name for p in root.iterdir() if p.suffix in (".json", ".csv"))
    listing = " ".join(
        f'<a href="{html.escape(_url(name), quote=True)}">{html.escape(name)}</a>' for name in files
    )
    body = "\n".join(_section(section) for section in sections)
    return (
        '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        f"<title>trivex-eval analysis ({html.escape(str(kind))})</title>\n"
        f"<style>{_STYLE}</style>\n</head>\n<body>\n"
        f"<h1>trivex-eval analysis ({html.escape(str(kind))})</h1>\n"
        f'<p class="files">Data files: {listing}</p>\n{body}\n</body>\n</html>\n'
    )
