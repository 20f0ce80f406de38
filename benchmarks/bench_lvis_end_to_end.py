"""LVIS box evaluation end to end, from the two JSON files to the results, at
LVIS v1 val scale, beside the official LVIS API on a subset.

    python benchmarks/bench_lvis_end_to_end.py [--data DIR] [--images N]
                                               [--subset N] [--skip-reference]
                                               [--cpus 0,1]

Writes the synthetic files once into DIR (default /tmp/trivex-lvis-bench;
see lvis_scale.py), then runs, each in a fresh process so that its peak
resident memory is its own: the command line on the full set, ours from
Python on the full set (phase by phase), ours on the subset and the
official API on the subset. The official API needs NumPy's removed `np.float`
alias, which its process gets back before the call. Prints times, peaks and
the ratio, and checks that both sides give the same results on the subset.
With --cpus, our processes run under `taskset -c CPUS` (the reference runs
without limits).
"""

import argparse
import json
import os
import subprocess
import sys

import lvis_scale
from common import Phases

_OURS = """
import json, resource, sys, time
start = time.perf_counter()
from trivex_eval.lvis import LVIS, LVISEval, LVISResults
gt = LVIS(sys.argv[1]); loaded_gt = time.perf_counter()
dt = LVISResults(gt, sys.argv[2]); loaded_dt = time.perf_counter()
evaluation = LVISEval(gt, dt, "bbox")
evaluation.evaluate(); evaluated = time.perf_counter()
evaluation.accumulate(); evaluation.summarize(); done = time.perf_counter()
print(json.dumps({"seconds": done - start, "gt": loaded_gt - start,
                  "results": loaded_dt - loaded_gt, "prepare": evaluated - loaded_dt,
                  "evaluate": done - evaluated, "detections": len(dt),
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "results_table": evaluation.results}))
"""

# The command line, timed from outside: its child is the only one, so the
# children's peak is the command's.
_COMMAND = """
import json, resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run([sys.executable, "-m", "trivex_eval", "--lvis", sys.argv[1], sys.argv[2],
                "--iou-type", "bbox"], check=True, stdout=subprocess.DEVNULL)
print(json.dumps({"seconds": time.perf_counter() - start,
                  "peak": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024}))
"""

_REFERENCE = """
import json, logging, resource, sys, time, warnings
import numpy as np
np.float = float  # removed in NumPy 1.24; the official API still calls it
warnings.simplefilter("ignore")
start = time.perf_counter()
from lvis import LVIS, LVISEval, LVISResults
gt = LVIS(sys.argv[1])
evaluation = LVISEval(gt, LVISResults(gt, sys.argv[2]), "bbox")
evaluation.run()
done = time.perf_counter()
print(json.dumps({"seconds": done - start,
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "results_table": {k: float(v) for k, v in evaluation.results.items()}}))
"""


def run(code, gt, res, cpus=None):
    command = [sys.executable, "-c", code, gt, res]
    if cpus:
        command = ["taskset", "-c", cpus, *command]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="/tmp/trivex-lvis-bench")
    parser.add_argument("--images", type=int, default=19809)
    parser.add_argument("--subset", type=int, default=2000)
    parser.add_argument("--skip-reference", action="store_true")
    parser.add_argument("--cpus", help="run ours under taskset -c CPUS")
    args = parser.parse_args()

    paths = [
        os.path.join(args.data, name)
        for name in ("gt.json", "results.json", "subset/gt.json", "subset/results.json")
    ]
    if not all(os.path.exists(p) for p in paths):
        print(f"writing the synthetic files into {args.data} ...", flush=True)
        paths = lvis_scale.write_files(args.data, images=args.images, subset=args.subset)
    gt, res, sub_gt, sub_res = paths
    gib = 2**30
    print(
        f"results file {os.path.getsize(res) / 2**20:.0f} MiB, ground truth "
        f"{os.path.getsize(gt) / 2**20:.0f} MiB"
    )

    phase = Phases()
    phase("trivex-eval, the command line on the full set")
    command = run(_COMMAND, gt, res, args.cpus)
    print(
        f"ours, command line, full set: {command['seconds']:.2f} s, "
        f"peak {command['peak'] / gib:.2f} GiB",
        flush=True,
    )
    phase("trivex-eval, the full set")
    full = run(_OURS, gt, res, args.cpus)
    print(
        f"ours, full set ({full['detections']} detections): {full['seconds']:.2f} s "
        f"(ground truth {full['gt']:.2f} s, results {full['results']:.2f} s, "
        f"federated selection {full['prepare']:.2f} s, IoU, matching and "
        f"accumulation {full['evaluate']:.2f} s), peak {full['peak'] / gib:.2f} GiB",
        flush=True,
    )
    phase("trivex-eval, the subset")
    ours = run(_OURS, sub_gt, sub_res, args.cpus)
    print(
        f"ours, {args.subset}-image subset: {ours['seconds']:.2f} s, "
        f"peak {ours['peak'] / gib:.2f} GiB",
        flush=True,
    )
    if args.skip_reference:
        return
    phase("the LVIS API, the subset")
    reference = run(_REFERENCE, sub_gt, sub_res)
    print(
        f"official LVIS API, {args.subset}-image subset: {reference['seconds']:.2f} s, "
        f"peak {reference['peak'] / gib:.2f} GiB"
    )
    phase.done()
    print(f"ratio on the subset: {reference['seconds'] / ours['seconds']:.1f}x")
    worst = max(abs(ours["results_table"][k] - v) for k, v in reference["results_table"].items())
    print(f"largest difference of the results on the subset: {worst:.3g}")


if __name__ == "__main__":
    main()
