"""Box evaluation of large COCO-format files end to end: an Objects365-like
set (80,000 images, 365 categories, about a million ground truths and 1.2
million results) and a results file of 6 million results over 20,000
images (about 500 MB of JSON), each beside the official API on a subset.

    python benchmarks/bench_scale.py [--data DIR] [--only objects365|6m]
                                     [--cpus 0,1] [--skip-reference]

Writes the synthetic files once under DIR (default /tmp/trivex-scale-bench),
then, each in a fresh process so that its peak resident memory is its own:
the command line on the full set (wall time and peak), the same phases timed
one by one in a process set up as the command line sets its own (ground
truth, results, evaluate, accumulate and summarize; each with the peak
resident memory during it), the
command line and the official API on the subset, and their ratio. With
--cpus, our processes run under `taskset -c CPUS`. The official API runs
without limits; both sides' statistics on the subset must be equal.
"""

import argparse
import json
import os
import subprocess
import sys

from common import child_peak_mib, run_command
from datasets import write_scale_files

SETS = {
    # name: (images, categories, ground truths per image, results per image,
    # subset, decimals of the results' boxes)
    "objects365": (80000, 365, 12.5, 15, 5000, None),
    "6m": (20000, 80, 7.3, 300, 1000, 2),
}

_PHASES = """
import json, sys, time
start = time.perf_counter()
from trivex_eval import COCO, COCOeval, _process
imported = time.perf_counter()


def peak_mib():
    # The peak resident set since the last reset, then reset it (Linux).
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return peak / 1024


# The process as the command line sets it up.
_process.start_program()
peaks = {"import": peak_mib()}
with _process.loading():
    gt = COCO(sys.argv[1])
loaded_gt = time.perf_counter(); peaks["gt"] = peak_mib()
with _process.loading():
    dt = gt.loadRes(sys.argv[2])
loaded_dt = time.perf_counter(); peaks["results"] = peak_mib()
evaluation = COCOeval(gt, dt, "bbox")
evaluation.evaluate(); evaluated = time.perf_counter(); peaks["evaluate"] = peak_mib()
evaluation.accumulate(); evaluation.summarize(); done = time.perf_counter()
peaks["accumulate"] = peak_mib()
print(json.dumps({"import": imported - start, "gt": loaded_gt - imported,
                  "results": loaded_dt - loaded_gt, "evaluate": evaluated - loaded_dt,
                  "accumulate": done - evaluated, "seconds": done - start,
                  "peaks": peaks}))
"""

_REFERENCE = """
import contextlib, io, json, resource, sys, time
start = time.perf_counter()
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval
with contextlib.redirect_stdout(io.StringIO()):
    gt = COCO(sys.argv[1])
    evaluation = COCOeval(gt, gt.loadRes(sys.argv[2]), "bbox")
    evaluation.evaluate(); evaluation.accumulate(); evaluation.summarize()
print(json.dumps({"seconds": time.perf_counter() - start,
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "stats": evaluation.stats.tolist()}))
"""


def _pinned(command, cpus):
    return ["taskset", "-c", cpus, *command] if cpus else command


def _child(code, gt, res, cpus=None):
    out = subprocess.run(
        _pinned([sys.executable, "-c", code, gt, res], cpus),
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def _command(gt, res, cpus, json_out):
    """(seconds, peak MiB, stats) of the command line."""
    command = _pinned([sys.executable, "-m", "trivex_eval", gt, res, "--json", json_out], cpus)
    seconds, _ = run_command(command)
    peak = child_peak_mib(command)
    with open(json_out) as handle:
        report = json.load(handle)
    return seconds, peak, report


def _stats(report):
    return [float(v) for v in report["stats"]]


def _load():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def bench(name, args):
    images, categories, per_gt, per_dt, subset, decimals = SETS[name]
    directory = os.path.join(args.data, name)
    paths = [
        os.path.join(directory, *p)
        for p in (
            ("gt.json",),
            ("results.json",),
            ("subset", "gt.json"),
            ("subset", "results.json"),
        )
    ]
    if not all(os.path.exists(p) for p in paths):
        print(f"writing the synthetic files into {directory} ...", flush=True)
        write_scale_files(directory, images, categories, per_gt, per_dt, subset, decimals=decimals)
    gt, res, sub_gt, sub_res = paths
    where = f" under taskset -c {args.cpus}" if args.cpus else ""
    print(
        f"== {name}: {images} images, {categories} categories; results file "
        f"{os.path.getsize(res) / 2**20:.0f} MiB, ground truth "
        f"{os.path.getsize(gt) / 2**20:.0f} MiB{where}; load average {_load()}",
        flush=True,
    )
    out = os.path.join(directory, "report.json")
    seconds, peak, _ = _command(gt, res, args.cpus, out)
    print(f"command line, full set: {seconds:.2f} s, peak {peak / 1024:.2f} GiB", flush=True)
    phases = _child(_PHASES, gt, res, args.cpus)
    names = {
        "import": "import",
        "gt": "ground truth",
        "results": "results",
        "evaluate": "evaluate",
        "accumulate": "accumulate and summarize",
    }
    print(
        "  phases (seconds, peak MiB during the phase): "
        + ", ".join(
            f"{words} {phases[key]:.2f} s {phases['peaks'][key]:.0f} MiB"
            for key, words in names.items()
        ),
        flush=True,
    )
    sub_seconds, sub_peak, report = _command(sub_gt, sub_res, args.cpus, out)
    print(
        f"command line, {subset}-image subset: {sub_seconds:.2f} s, peak {sub_peak / 1024:.2f} GiB",
        flush=True,
    )
    if args.skip_reference:
        return
    reference = _child(_REFERENCE, sub_gt, sub_res)
    ratio = reference["seconds"] / sub_seconds
    print(
        f"official API, {subset}-image subset: {reference['seconds']:.2f} s, "
        f"peak {reference['peak'] / 2**30:.2f} GiB; ratio {ratio:.1f}x",
        flush=True,
    )
    same = _stats(report) == reference["stats"]
    print(f"statistics on the subset equal to the official API's: {same}", flush=True)
    if not same:
        raise SystemExit(f"statistics differ: {_stats(report)} vs {reference['stats']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="/tmp/trivex-scale-bench")
    parser.add_argument("--only", choices=sorted(SETS))
    parser.add_argument("--cpus", help="run ours under taskset -c CPUS")
    parser.add_argument("--skip-reference", action="store_true")
    args = parser.parse_args()
    for name in [args.only] if args.only else list(SETS):
        bench(name, args)


if __name__ == "__main__":
    main()
