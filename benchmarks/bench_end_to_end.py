"""The front end against pycocotools at COCO val2017 scale, in one run:

1. the command line, `trivex-eval GT RES`, from the two JSON files to the
   twelve numbers, against the same steps with pycocotools (a fresh process
   each; wall time and the process's own peak resident set);
2. from loaded objects, as training frameworks call it: the ground truth
   loaded, the results a list of dicts in memory; then loadRes, evaluate,
   accumulate and summarize.

    python benchmarks/bench_end_to_end.py [--images 5000] [--categories 80] [--seed 0]
    taskset -c 0,1 python benchmarks/bench_end_to_end.py   # two cores

The data is synthetic (trivex_eval.synthetic: about 7.3 objects and 100
detections per image), written to a temporary directory."""

import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

from common import Phases, child_peak_mib, run_command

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


def loaded_ours(gt_path, results):
    from trivex_eval import COCO, COCOeval

    gt = COCO(gt_path)
    start = time.perf_counter()
    evaluation = COCOeval(gt, gt.loadRes(results), "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    return time.perf_counter() - start, out.getvalue()


def loaded_reference(gt_path, results):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO(gt_path)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        evaluation = COCOeval(gt, gt.loadRes(results), "bbox")
        evaluation.evaluate()
        evaluation.accumulate()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    return time.perf_counter() - start, out.getvalue()


def loaded_worker(which, gt_path, res_path):
    with open(res_path) as handle:
        results = json.load(handle)
    run = loaded_ours if which == "ours" else loaded_reference
    seconds, summary = run(gt_path, results)
    json.dump({"seconds": seconds, "summary": summary}, sys.stdout)


def print_table(ours_time, reference_time, ours_peak, reference_peak, loaded):
    print()
    print(f"{'':<36}{'trivex-eval':>12}{'pycocotools':>13}{'ratio':>9}  target")
    print(
        f"{'command line, wall time':<36}{ours_time:11.2f}s{reference_time:12.2f}s"
        f"{reference_time / ours_time:8.1f}x  >= 30x"
    )
    print(
        f"{'command line, peak resident set':<36}{ours_peak:9.0f}MiB{reference_peak:10.0f}MiB"
        f"{ours_peak / reference_peak:8.2f}   <= 0.5"
    )
    a, b = loaded["ours"]["seconds"], loaded["reference"]["seconds"]
    print(f"{'from loaded objects to the stats':<36}{a:11.3f}s{b:12.2f}s{b / a:8.1f}x  >= 100x")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        loaded_worker(*args.worker)
        return

    from trivex_eval.synthetic import generate

    phase = Phases()
    phase("making and writing the data")
    gt, results = generate(
        num_images=args.images,
        num_categories=args.categories,
        seed=args.seed,
        gts_per_image=7.3,
        false_positives_per_image=97.0,
        score_decimals=3,
    )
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
        ours_time, ours_out = run_command(ours_cli)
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

    phase.done()
    print_table(ours_time, reference_time, ours_peak, reference_peak, loaded)
    print(
        f"printed summaries identical: command line {ours_out == reference_out}, "
        f"from loaded objects {loaded['ours']['summary'] == loaded['reference']['summary']}"
    )
    print(ours_out, end="")


if __name__ == "__main__":
    main()
