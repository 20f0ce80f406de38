"""Settings of a process that runs the command line, which holds nothing
but the evaluation: importing the library changes neither."""

from __future__ import annotations

import contextlib
import gc
from collections.abc import Iterator

from . import _native

# Allocations from this size up get pages of their own, given back whole
# when freed. Left to adjust itself, glibc's threshold rises to 32 MiB after
# the first large free: the columns' temporaries then come from the heap,
# whose freed pages stay (a worker thread's arena keeps them) or are given
# back and faulted in again, the kernel's time several times the work's.
MMAP_THRESHOLD = 1 << 20

_program = False


def start_program() -> None:
    """Called once by the command line run as a program."""
    global _program
    _program = True
    _native.set_mmap_threshold(MMAP_THRESHOLD)


@contextlib.contextmanager
def loading() -> Iterator[None]:
    """In a program: the objects made while loading (the dicts of a ground
    truth) live as long as the process, so the cycle collector is paused
    meanwhile and leaves them out of its passes afterwards; each pass over
    the dicts of a million annotations takes a large part of a second.
    Elsewhere the collector stays as the caller set it."""
    if not _program:
        yield
        return
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        gc.freeze()
        if enabled:
            gc.enable()
