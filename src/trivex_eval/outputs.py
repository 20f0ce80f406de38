"""Files the command line writes, each complete or not at all: a report goes
to a temporary file beside its target, renamed over it when whole; a set of
pictures is drawn into a hidden folder inside its target folder and moved
into place only once every file is drawn, with a manifest written last."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import shutil
import tempfile
from collections.abc import Callable, Iterator, Sequence

MANIFEST = "plots.json"


def _default_mode() -> int:
    # What open() would give a new file; a temporary file is made 0600.
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def write_atomically(path: str | os.PathLike[str], write: Callable) -> None:
    """Call `write(handle)` on a text file that replaces `path` only when it
    is complete: a full disk or an interrupt leaves the old file as it was.
    A symbolic link stays one: the file it names is replaced."""
    path = os.path.realpath(path)
    folder = os.path.dirname(path)
    try:
        mode = os.stat(path).st_mode & 0o7777
    except OSError:
        mode = _default_mode()
    fd, temporary = tempfile.mkstemp(
        dir=folder, prefix=f".{os.path.basename(path)}.", suffix=".tmp"
    )
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            os.fchmod(handle.fileno(), mode)
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


@contextlib.contextmanager
def staged_folder(directory: str | os.PathLike[str]) -> Iterator[str]:
    """A hidden folder inside `directory` (made if missing) to draw into;
    removed with whatever it holds when the block ends, however it ends."""
    os.makedirs(directory, exist_ok=True)
    staging = tempfile.mkdtemp(dir=directory, prefix=".plots-")
    try:
        yield staging
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def publish(staging: str, directory: str | os.PathLike[str], names: Sequence[str]) -> list[str]:
    """Move the files `names` (relative paths) from `staging` into
    `directory`, then list them in its manifest. The old manifest goes first,
    so a set interrupted while it is moved has none; files the old manifest
    listed that the new set lacks are removed. Returns the paths moved to."""
    manifest = os.path.join(directory, MANIFEST)
    previous = _listed(manifest)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(manifest)
    written = []
    for name in names:
        target = os.path.join(directory, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.replace(os.path.join(staging, name), target)
        written.append(target)
    for name in sorted(set(previous) - set(names)):
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(directory, name))
    write_atomically(
        manifest, lambda handle: json.dump({"complete": True, "files": list(names)}, handle)
    )
    return written


def _listed(manifest):
    # Only plain relative names of a manifest this writer made are trusted
    # for removal, never a path that leaves the folder.
    try:
        with open(manifest, encoding="utf-8") as handle:
            files = json.load(handle).get("files", [])
    except (OSError, ValueError, AttributeError):
        return []
    return [
        name
        for name in files
        if isinstance(name, str)
        and not os.path.isabs(name)
        and ".." not in name.replace("\\", "/").split("/")
    ]


def probe_folder(folder: str | os.PathLike[str]) -> None:
    """OSError unless a file can be made in `folder`, or, where it does not
    exist yet, in the nearest folder above it that does (permission bits
    alone say nothing to root or on a read-only mount)."""
    folder = os.path.abspath(folder)
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
    fd, probe = tempfile.mkstemp(dir=folder, prefix=".trivex-probe-")
    os.close(fd)
    os.unlink(probe)


def same_file(a: str | os.PathLike[str], b: str | os.PathLike[str]) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def may_replace(directory: str | os.PathLike[str], path: str | os.PathLike[str]) -> bool:
    """Whether `path` is a file that a set of pictures in `directory` may
    replace."""
    try:
        relative = os.path.relpath(os.path.realpath(path), os.path.realpath(directory))
    except ValueError:
        return False
    relative = relative.replace(os.sep, "/")
    if relative in ("precision_recall.png", "ap_per_class.png", MANIFEST):
        return True
    return relative.startswith("classes/precision_recall_") and relative.endswith(".png")
