"""How many worker threads the native calls may use."""

import os


def worker_count() -> int:
    """The CPUs this process may run on: `taskset -c 0,1` means two."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # macOS and Windows have no affinity call
        return os.cpu_count() or 1
