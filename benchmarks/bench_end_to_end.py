"""The front end against pycocotools at COCO val2017 scale, in one run:

1. the command line, `trivex-eval GT RES`, from the two JSON files to the
   twelve numbers, against the same steps with pycocotools (a fresh process
   each; wall time and the process's own peak resident set), and the
   phases of our command: start-up with its imports, then each step;
2. from loaded objects, as training frameworks call it: the ground truth
   loaded, the results a list of dicts in memory; then loadRes, evaluate,
   accumulate and summarize, each phase timed, and evaluate + accumulate
   again in the same process (best of five).

    python benchmarks/bench_end_to_end.py [--shape val2017|sparse] [--images 5000]
                                          [--categories 80] [--seed 0]
    taskset -c 0,1 python benchmarks/bench_end_to_end.py   # two cores

The data is synthetic (benchmarks/datasets.py SHAPES: about 7.3 objects and
100 detections per image, or with --shape sparse 7.8 objects and 5-10
detections), written to a temporary directory."""

import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

from common import Phases, best_of, child_peak_mib, run_command
from datasets import box_set

REFERENCE_CLI = """
import sys
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval
import contextlib, io
with contextlib.redirect_stdout(io.StringIO()):
    gt = COCO(sys.argv[1])
    dt = gt.loadRes(sys.argv[2])
    evaluation = COCOeval(gt, dt, "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
evaluation.summarize()
"""


# What each side's command does after its imports, phase by phase.
COMMAND_PHASES = """
import contextlib, io, json, sys, time
start = time.perf_counter()
{imports}
seconds = {{"imports": time.perf_counter() - start}}

def phase(name, step):
    begin = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        value = step()
    seconds[name] = time.perf_counter() - begin
    return value

gt = phase("ground truth", lambda: COCO(sys.argv[1]))
dt = phase("loadRes", lambda: gt.loadRes(sys.argv[2]))
evaluation = COCOeval(gt, dt, "bbox")
phase("evaluate", evaluation.evaluate)
phase("accumulate", evaluation.accumulate)
phase("summarize", evaluation.summarize)
json.dump(seconds, sys.stdout)
"""
IMPORTS = {
    "ours": "from trivex_eval import COCO, COCOeval",
    "reference": "from pycocotools.coco import COCO\nfrom pycocotools.cocoeval import COCOeval",
}
STARTUP = {
    "ours": "import trivex_eval.cli",
    "reference": "import pycocotools.coco, pycocotools.cocoeval",
}


def command_phases(which, gt_path, res_path):
    """The phases of one side's command in a fresh process, with the
    interpreter's start and the imports (best of three) in front."""
    script = COMMAND_PHASES.format(imports=IMPORTS[which])
    done = subprocess.run(
        [sys.executable, "-c", script, gt_path, res_path],
        capture_output=True,
        text=True,
        check=True,
    )
    phases = json.loads(done.stdout)
    startup = [sys.executable, "-c", STARTUP[which]]
    phases = {"start-up and imports": min(run_command(startup)[0] for _ in range(3)), **phases}
    del phases["imports"]
    return phases


def loaded_run(which, gt_path, results):
    """(seconds from loadRes to the stats, summary, phases, best repeated
    evaluate + accumulate) of one side, the ground truth loaded first."""
    if which == "ours":
        from trivex_eval import COCO, COCOeval
    else:
        from pycocotools.coco import COCO
        from pycocotools.cocoeval import COCOeval

    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO(gt_path)
    phases = {}

    def phase(name, step):
        begin = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()) as out:
            value = step()
        phases[name] = time.perf_counter() - begin
        return value, out.getvalue()

    dt, _ = phase("loadRes", lambda: gt.loadRes(results))
    evaluation = COCOeval(gt, dt, "bbox")
    phase("evaluate", evaluation.evaluate)
    phase("accumulate", evaluation.accumulate)
    _, summary = phase("summarize", evaluation.summarize)
    total = sum(phases.values())

    def again():
        with contextlib.redirect_stdout(io.StringIO()):
            evaluation.evaluate()
            evaluation.accumulate()

    if which == "reference":
        # Its runs take seconds to minutes and vary little: its first counts.
        return total, summary, phases, phases["evaluate"] + phases["accumulate"]
    return total, summary, phases, best_of(5, again)[0]


def loaded_worker(which, gt_path, res_path):
    with open(res_path) as handle:
        results = json.load(handle)
    seconds, summary, phases, again = loaded_run(which, gt_path, results)
    json.dump(
        {"seconds": seconds, "summary": summary, "phases": phases, "again": again}, sys.stdout
    )


def print_phases(title, ours, reference):
    print(f"{title:<36}{'trivex-eval':>12}{'pycocotools':>13}")
    for name in ours:
        print(f"  {name:<34}{ours[name]:11.4f}s{reference[name]:12.3f}s")
    dominant = max(ours, key=ours.get)
    print(f"  dominant phase of ours: {dominant} ({ours[dominant] / sum(ours.values()):.0%})")


# Targets per shape: command-line ratio, loaded-objects ratio, and for the
# sparse set evaluate + accumulate and the whole command in seconds.
TARGETS = {
    "val2017": {"command": 30, "loaded": 150},
    "sparse": {"command": 60, "loaded": 250, "evaluate": 0.025, "command seconds": 0.35},
}


def print_table(shape, ours_time, reference_time, ours_peak, reference_peak, loaded):
    target = TARGETS[shape]
    print()
    print(f"{'':<36}{'trivex-eval':>12}{'pycocotools':>13}{'ratio':>9}  target")
    print(
        f"{'command line, wall (ours best of 3)':<36}{ours_time:11.2f}s{reference_time:12.2f}s"
        f"{reference_time / ours_time:8.1f}x  >= {target['command']}x"
        + (f", <= {target['command seconds']} s" if "command seconds" in target else "")
    )
    print(
        f"{'command line, peak resident set':<36}{ours_peak:9.0f}MiB{reference_peak:10.0f}MiB"
        f"{ours_peak / reference_peak:8.2f}   <= 0.5"
    )
    a, b = loaded["ours"]["seconds"], loaded["reference"]["seconds"]
    print(
        f"{'from loaded objects to the stats':<36}{a:11.3f}s{b:12.2f}s{b / a:8.1f}x"
        f"  >= {target['loaded']}x"
    )
    first = loaded["ours"]["phases"]["evaluate"] + loaded["ours"]["phases"]["accumulate"]
    again = loaded["ours"]["again"]
    reference = loaded["reference"]["again"]
    limit = f"  <= {target['evaluate'] * 1000:.0f} ms" if "evaluate" in target else ""
    print(
        f"{'evaluate + accumulate, first':<36}{first:11.4f}s{reference:12.2f}s"
        f"{reference / first:8.1f}x{limit}"
    )
    print(
        f"{'evaluate + accumulate, best of 5':<36}{again:11.4f}s{reference:12.2f}s"
        f"{reference / again:8.1f}x{limit}"
    )
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=("val2017", "sparse"), default="val2017")
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        loaded_worker(*args.worker)
        return

    phase = Phases()
    phase("making and writing the data")
    gt, results = box_set(args.shape, args.images, args.categories, args.seed)
    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as folder:
        gt_path = os.path.join(folder, "instances.json")
        res_path = os.path.join(folder, "detections.json")
        with open(gt_path, "w") as handle:
            json.dump(gt, handle)
        with open(res_path, "w") as handle:
            json.dump(results, handle)
        print(
            f"data: {len(gt['images'])} images, {len(gt['categories'])} categories, "
            f"{len(gt['annotations'])} ground truths, {len(results)} detections; files "
            f"{os.path.getsize(gt_path) / 2**20:.1f} MiB + "
            f"{os.path.getsize(res_path) / 2**20:.1f} MiB; usable cores: {cores}"
        )
        del gt, results

        ours_cli = [sys.executable, "-m", "trivex_eval", gt_path, res_path]
        reference_cli = [sys.executable, "-c", REFERENCE_CLI, gt_path, res_path]
        phase("the command line, both sides")
        ours_runs = [run_command(ours_cli) for _ in range(3)]
        ours_time, ours_out = min(t for t, _ in ours_runs), ours_runs[0][1]
        reference_time, reference_out = run_command(reference_cli)
        ours_peak, reference_peak = child_peak_mib(ours_cli), child_peak_mib(reference_cli)

        phase("from loaded objects, both sides")
        loaded = {}
        for which in ("ours", "reference"):
            done = subprocess.run(
                [sys.executable, __file__, "--worker", which, gt_path, res_path],
                capture_output=True,
                text=True,
                check=True,
            )
            loaded[which] = json.loads(done.stdout)

        phase("the phases of both sides")
        phases = {which: command_phases(which, gt_path, res_path) for which in IMPORTS}

    phase.done()
    print_table(args.shape, ours_time, reference_time, ours_peak, reference_peak, loaded)
    print_phases("command line, phases", phases["ours"], phases["reference"])
    print_phases(
        "from loaded objects, phases", loaded["ours"]["phases"], loaded["reference"]["phases"]
    )
    print(
        f"printed summaries identical: command line {ours_out == reference_out}, "
        f"from loaded objects {loaded['ours']['summary'] == loaded['reference']['summary']}"
    )
    print(ours_out, end="")


if __name__ == "__main__":
    main()
