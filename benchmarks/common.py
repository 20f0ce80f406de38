"""Timing and memory for the benchmarks: the best of repeated runs, the
resident memory of this process (now, its peak, the growth during a step)
and the peak of a child process, and the way to the tests' data helpers.

Run from a checkout: `python benchmarks/bench_x.py` puts this folder first
on the path, so `import common` finds this module."""

import os
import resource
import subprocess
import sys
import threading
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
PAGE = os.sysconf("SC_PAGE_SIZE")


def use_test_helpers():
    """Makes the tests' generators (cocogen, synthetic_keypoints, the
    reference bridge) importable."""
    if TESTS not in sys.path:
        sys.path.insert(0, TESTS)


# -- timing ---------------------------------------------------------------


class Phases:
    """A line on stderr as each phase of a benchmark starts and, when it
    ends, its time, so that a long run shows where it is: `phase =
    Phases()`, then `phase("making the data")`, `phase("pycocotools")`, ...,
    and `phase.done()` after the last."""

    def __init__(self):
        self.name, self.started = None, 0.0

    def __call__(self, name):
        self.done()
        print(f"{name} ...", file=sys.stderr, flush=True)
        self.name, self.started = name, time.perf_counter()

    def done(self):
        if self.name is not None:
            elapsed = time.perf_counter() - self.started
            print(f"{self.name}: {elapsed:.2f} s", file=sys.stderr, flush=True)
        self.name = None


def best_of(repeats, call, setup=None):
    """(best seconds, last result) over `repeats` runs of call(*setup()).
    The previous result is freed and `setup` runs before each run, outside
    the timing, so no run pays for freeing the one before or for copying
    its inputs."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        args = () if setup is None else setup()
        start = time.perf_counter()
        result = call(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def seconds_of(call):
    """(seconds, result) of one run."""
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


# -- memory of this process ----------------------------------------------------


def resident_bytes():
    """This process's resident set now."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def peak_rss_bytes():
    """This process's peak resident set so far (ru_maxrss, in KiB on Linux)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def high_water_mib():
    """This process's own high-water mark, in MiB (ru_maxrss of a forked
    child would carry its parent's)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class PeakMemory:
    """Largest resident set above the starting level while the block runs,
    sampled every 5 ms."""

    _libc = None

    def __enter__(self):
        if PeakMemory._libc is None:
            # Loaded on first use: the memory of a worker that never samples
            # stays its own.
            import ctypes

            PeakMemory._libc = ctypes.CDLL(None)
        # Hand freed heap back first, so an earlier step's peak is not reused.
        PeakMemory._libc.malloc_trim(0)
        self.start = resident_bytes()
        self.peak = self.start
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, resident_bytes())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, resident_bytes())

    @property
    def growth_mib(self):
        return (self.peak - self.start) / 2**20


def timed_with_memory(step, repeat=1):
    """(best seconds, growth of the resident set in MiB, last result)."""
    with PeakMemory() as memory:
        best, result = best_of(repeat, step)
    return best, memory.growth_mib, result


# -- child processes ------------------------------------------------------------


def run_command(command):
    """Wall time and output of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    elapsed = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError(f"{command[:3]} failed: {err.decode()}")
    return elapsed, out.decode()


def child_peak_mib(command):
    """The peak resident set (MiB) of `command` alone: a wrapper process
    waits for it with wait4, whose usage is that one child's."""
    wrapper = (
        "import os, resource, subprocess, sys\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.execvp(sys.argv[1], sys.argv[1:])\n"
        "_, status, usage = os.wait4(pid, 0)\n"
        "print(usage.ru_maxrss / 1024)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", wrapper, *command], capture_output=True, text=True, check=True
    )
    return float(done.stdout.strip().splitlines()[-1])
