"""What an analysis hands to the report: a titled section of text, tables
and pictures, so that the report needs to know nothing of the analysis."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Table:
    caption: str
    header: tuple[str, ...]
    rows: tuple[tuple[object, ...], ...]


@dataclass(frozen=True)
class Section:
    title: str
    text: str = ""
    tables: tuple[Table, ...] = ()
    # PNG files, relative to the folder the report is written in.
    images: tuple[str, ...] = ()
