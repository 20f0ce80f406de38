"""Instance segmentation at COCO val2017 scale: from the two JSON files to the
twelve statistics of iou_type "segm", trivex-eval against pycocotools in the
same run, per phase, with each side's peak memory.

    python benchmarks/bench_segm.py [--images 5000] [--categories 80] [--seed 0]

Synthetic data, written to a temporary directory: images of 640 x 480, about
7.3 polygon ground truths per image (1% crowds, as uncompressed RLE), 100
results per image as compressed RLE (jittered copies of the objects and
clutter), made with pycocotools.mask. Each implementation runs in a fresh
process of its own so that its peak resident memory is its own.

Phases: load (both JSON files, the results' areas and boxes from their
masks), masks (the ground truths' polygons and RLEs to masks; pycocotools
does this in its _prepare), iou (the mask IoU of all pairs), evaluation (the
rest of evaluate and accumulate). Ours computes the mask IoU inside its one
native evaluation call, after its own ranking, so its evaluation line holds
it; its iou line is the same IoU computed once more on its own, ranking
included, and the "IoU kernel" line the grouped mask IoU call alone, beside
the reference's whole computeIoU. "to stats" is everything after loading."""

import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

from common import Phases, high_water_mib
from datasets import HEIGHT, WIDTH, make_data

PHASES = ("load", "masks", "iou", "evaluation", "summarize")


def run_ours(gt_path, res_path):
    from trivex_eval import COCO, COCOeval, _similarity

    t0 = time.perf_counter()
    gt = COCO(gt_path)
    dt = gt.loadRes(res_path)
    t1 = time.perf_counter()
    gt.masks()
    dt.masks()  # made by loadRes already: the results have no boxes
    t2 = time.perf_counter()
    evaluation = COCOeval(gt, dt, "segm")
    evaluation.evaluate()
    evaluation.accumulate()
    t3 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    t4 = time.perf_counter()
    # The same IoU once more on its own: the groups of the ranked detections,
    # then the grouped mask IoU.
    cells = evaluation._cells()
    t5 = time.perf_counter()
    layout = _similarity.block_layout(cells)
    t6 = time.perf_counter()
    evaluation._strategy.block_values(layout)
    t7 = time.perf_counter()
    phases = {
        "load": t1 - t0,
        "masks": t2 - t1,
        "iou": t7 - t5,
        "evaluation": t3 - t2,
        "summarize": t4 - t3,
        "mask IoU kernel": t7 - t6,
    }
    return phases, t4 - t1, evaluation.stats.tolist(), out.getvalue()


def run_reference(gt_path, res_path):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    sink = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(sink):
        gt = COCO(gt_path)
        dt = gt.loadRes(res_path)
    t1 = time.perf_counter()
    evaluation = COCOeval(gt, dt, "segm")
    spent = {"masks": 0.0, "iou": 0.0}

    def timed(name, call):
        def run(*args):
            start = time.perf_counter()
            try:
                return call(*args)
            finally:
                spent[name] += time.perf_counter() - start

        return run

    # _prepare turns every segmentation into an RLE; computeIoU compares them.
    evaluation._prepare = timed("masks", evaluation._prepare)
    evaluation.computeIoU = timed("iou", evaluation.computeIoU)
    with contextlib.redirect_stdout(sink):
        evaluation.evaluate()
        evaluation.accumulate()
    t2 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    t3 = time.perf_counter()
    phases = {
        "load": t1 - t0,
        "masks": spent["masks"],
        "iou": spent["iou"],
        "evaluation": (t2 - t1) - spent["masks"] - spent["iou"],
        "summarize": t3 - t2,
    }
    return phases, t3 - t1, evaluation.stats.tolist(), out.getvalue()


def worker(which, gt_path, res_path):
    run = run_ours if which == "ours" else run_reference
    phases, to_stats, stats, summary = run(gt_path, res_path)
    json.dump(
        {
            "phases": phases,
            "to_stats": to_stats,
            "stats": stats,
            "summary": summary,
            "peak_rss_mib": high_water_mib(),
        },
        sys.stdout,
    )


def print_table(ours, ref):
    """The phases side by side, the peaks, and whether the numbers agree."""
    print()
    print(f"{'phase':<14}{'trivex-eval':>14}{'pycocotools':>14}{'ratio':>10}")
    for phase in PHASES:
        a, b = ours["phases"][phase], ref["phases"][phase]
        ratio = f"{b / a:9.1f}x" if a > 0 and b > 0 else "        -"
        print(f"{phase:<14}{a:13.3f}s{b:13.3f}s{ratio}")
    kernel = ours["phases"]["mask IoU kernel"]
    print(
        f"{'  IoU kernel':<14}{kernel:13.3f}s{ref['phases']['iou']:13.3f}s"
        f"{ref['phases']['iou'] / kernel:9.1f}x  (ours: the grouped mask IoU call alone)"
    )
    print(
        f"{'to stats':<14}{ours['to_stats']:13.3f}s{ref['to_stats']:13.3f}s"
        f"{ref['to_stats'] / ours['to_stats']:9.1f}x"
    )
    print(
        f"{'peak RSS':<14}{ours['peak_rss_mib']:11.0f}MiB{ref['peak_rss_mib']:11.0f}MiB"
        f"{ref['peak_rss_mib'] / ours['peak_rss_mib']:9.1f}x"
    )
    difference = max(abs(x - y) for x, y in zip(ours["stats"], ref["stats"]))
    print()
    print(
        f"largest difference of the 12 statistics: {difference:.3g}; "
        f"printed summaries identical: {ours['summary'] == ref['summary']}"
    )
    print(ours["summary"], end="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    start = time.perf_counter()
    phase = Phases()
    phase("making and writing the data")
    gt, results = make_data(args.images, args.categories, args.seed)
    with tempfile.TemporaryDirectory() as folder:
        gt_path = os.path.join(folder, "instances.json")
        res_path = os.path.join(folder, "segmentations.json")
        with open(gt_path, "w") as handle:
            json.dump(gt, handle)
        with open(res_path, "w") as handle:
            json.dump(results, handle)
        print(
            f"data: {len(gt['images'])} images of {WIDTH}x{HEIGHT}, "
            f"{len(gt['categories'])} categories, {len(gt['annotations'])} ground truths "
            f"({sum(a['iscrowd'] for a in gt['annotations'])} crowds), "
            f"{len(results)} RLE results; files {os.path.getsize(gt_path) / 2**20:.1f} MiB"
            f" + {os.path.getsize(res_path) / 2**20:.1f} MiB "
            f"(made in {time.perf_counter() - start:.1f} s)"
        )
        print(f"cores usable: {len(os.sched_getaffinity(0))}")
        del gt, results
        phase("both sides, each in its own process")
        runs = {}
        for which in ("ours", "reference"):
            done = subprocess.run(
                [sys.executable, __file__, "--worker", which, gt_path, res_path],
                capture_output=True,
                text=True,
                check=True,
            )
            runs[which] = json.loads(done.stdout)

    phase.done()
    print_table(runs["ours"], runs["reference"])


if __name__ == "__main__":
    main()
