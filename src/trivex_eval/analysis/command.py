"""The command line's --analyze DIR: its checks before any work, and the
report written after the evaluation, with a progress line on stderr."""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping
from typing import Any

from .._errors import OptionError
from ..outputs import probe_folder
from ..plot import require_matplotlib
from .report import PAGE, Progress, write_report


def check(directory: str | None, inputs: Mapping[str, Any]) -> None:
    """OptionError unless the report can be written into `directory`
    without replacing an input; nothing to check without the option."""
    if directory is None:
        return
    try:
        require_matplotlib()
    except ImportError as error:
        raise OptionError(f"--analyze: {error}") from None
    for role, path in inputs.items():
        if isinstance(path, str) and _inside(directory, path):
            raise OptionError(
                f"--analyze: {directory} holds the {role} file {path}; the report could replace it"
            )
    if os.path.lexists(directory) and not os.path.isdir(directory):
        raise OptionError(f"{directory}: cannot write the analysis: File exists")
    try:
        probe_folder(directory)
    except OSError as error:
        raise OptionError(f"{directory}: cannot write the analysis: {error.strerror}") from None


def _inside(directory: str, path: str) -> bool:
    try:
        relative = os.path.relpath(os.path.realpath(path), os.path.realpath(directory))
    except ValueError:
        return False
    return not relative.startswith("..")


def write(evaluation: Any, directory: str | None, lvis: bool = False) -> None:
    """Writes the report of an evaluated evaluation into `directory`."""
    if directory is None:
        return
    progress = Progress(sys.stderr)
    try:
        report = write_report(evaluation, directory, lvis=lvis, progress=progress)
    except OSError as error:
        progress.done()
        raise OptionError(
            f"{directory}: cannot write the analysis: {error.strerror or error}"
        ) from None
    page = os.path.join(directory, PAGE)
    print(
        f"trivex-eval: wrote {len(report.files)} analysis files to {directory} (open {page})",
        file=sys.stderr,
    )
