"""Instance segmentation at COCO val2017 scale: the twelve statistics of
iou_type "segm", trivex-eval against pycocotools in the same run, per phase,
with each side's peak memory; in two shapes of work:

- from the files: both JSON files to the statistics;
- from loaded objects, as training code calls it: the ground truth loaded,
  the results a list of dicts in memory; then loadRes(list), evaluate,
  accumulate and summarize.

    python benchmarks/bench_segm.py [--images 1000 5000] [--shape loaded]
    taskset -c 0,1 python benchmarks/bench_segm.py   # two cores

Synthetic data, written to a temporary directory: images of 640 x 480, about
7.3 polygon ground truths per image (1% crowds, as uncompressed RLE), 100
results per image as compressed RLE (jittered copies of the objects and
clutter), made with pycocotools.mask; a smaller size is the first images of
the largest. Each implementation runs in a fresh process of its own so that
its peak resident memory is its own; each prints its phases as it goes.

Phases from the files: load (both JSON files, the results' areas and boxes
from their masks), masks (the ground truths' polygons and RLEs to masks;
pycocotools does this in its _prepare), iou (the mask IoU of all pairs),
evaluation (the rest of evaluate and accumulate). Ours computes the mask IoU
inside its one native evaluation call, after its own ranking, so its
evaluation line holds it; its iou line is the same IoU computed once more on
its own, ranking included, and the "IoU kernel" line the grouped mask IoU
call alone, beside the reference's whole computeIoU. "to stats" is
everything after loading. From loaded objects: loadRes (the results' masks,
areas and boxes), evaluate (the ground truths' masks included), accumulate,
summarize; the total is everything from the list to the statistics."""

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
from datasets import HEIGHT, WIDTH, make_data, subset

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


class Laps:
    """Seconds since the last lap, per phase, each printed as it ends."""

    def __init__(self, label):
        self.label = label
        self.phases = {}
        self.start = self.last = time.perf_counter()

    def lap(self, phase):
        now = time.perf_counter()
        self.phases[phase] = now - self.last
        self.last = now
        print(
            f"  {self.label:<12}{phase:<14}{self.phases[phase]:9.3f} s", file=sys.stderr, flush=True
        )

    def total(self):
        return self.last - self.start


def loaded_ours(gt_path, results):
    from trivex_eval import COCO, COCOeval

    gt = COCO(gt_path)
    laps = Laps("trivex-eval")
    dt = gt.loadRes(results)
    laps.lap("loadRes")
    evaluation = COCOeval(gt, dt, "segm")
    evaluation.evaluate()
    laps.lap("evaluate")
    evaluation.accumulate()
    laps.lap("accumulate")
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    laps.lap("summarize")
    return laps.phases, laps.total(), evaluation.stats.tolist(), out.getvalue()


def loaded_reference(gt_path, results):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        gt = COCO(gt_path)
    laps = Laps("pycocotools")
    with contextlib.redirect_stdout(sink):
        dt = gt.loadRes(results)
        laps.lap("loadRes")
        evaluation = COCOeval(gt, dt, "segm")
        evaluation.evaluate()
        laps.lap("evaluate")
        evaluation.accumulate()
        laps.lap("accumulate")
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    laps.lap("summarize")
    return laps.phases, laps.total(), evaluation.stats.tolist(), out.getvalue()


RUNS = {
    ("files", "ours"): run_ours,
    ("files", "reference"): run_reference,
    ("loaded", "ours"): loaded_ours,
    ("loaded", "reference"): loaded_reference,
}


def worker(shape, which, gt_path, res_path):
    if shape == "loaded":
        with open(res_path) as handle:
            res_path = json.load(handle)  # the list, read outside the timing
    phases, to_stats, stats, summary = RUNS[shape, which](gt_path, res_path)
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


def print_files_table(ours, ref):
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
    print_agreement(ours, ref)


def print_loaded_table(ours, ref):
    """The phases from loaded objects side by side, the total against its
    target, the peaks, and whether the numbers agree."""
    print()
    print(f"{'phase':<14}{'trivex-eval':>14}{'pycocotools':>14}{'ratio':>10}")
    for phase, a in ours["phases"].items():
        b = ref["phases"][phase]
        print(f"{phase:<14}{a:13.3f}s{b:13.3f}s{b / a:9.1f}x")
    a, b = ours["to_stats"], ref["to_stats"]
    print(f"{'total':<14}{a:13.3f}s{b:13.3f}s{b / a:9.1f}x  (target >= 50x)")
    slowest = max(ours["phases"], key=ours["phases"].get)
    print(f"ours spends most in {slowest} ({ours['phases'][slowest] / a:.0%} of the total)")
    print_agreement(ours, ref)


def print_agreement(ours, ref):
    print(
        f"{'peak RSS':<14}{ours['peak_rss_mib']:11.0f}MiB{ref['peak_rss_mib']:11.0f}MiB"
        f"{ref['peak_rss_mib'] / ours['peak_rss_mib']:9.1f}x"
    )
    same = ours["stats"] == ref["stats"]
    print(
        f"the 12 statistics identical: {same}; "
        f"printed summaries identical: {ours['summary'] == ref['summary']}"
    )
    if not same:
        print(ours["summary"], end="")


def compare(shape, gt_path, res_path):
    """Both sides in fresh processes, their phases printed as they go."""
    print(f"\n{shape}:", flush=True)
    runs = {}
    for which in ("ours", "reference"):
        done = subprocess.run(
            [sys.executable, __file__, "--worker", shape, which, gt_path, res_path],
            stdout=subprocess.PIPE,
            text=True,
            check=True,
        )
        runs[which] = json.loads(done.stdout)
    table = print_loaded_table if shape == "loaded" else print_files_table
    table(runs["ours"], runs["reference"])


def write_data(folder, gt, results):
    gt_path = os.path.join(folder, f"instances{len(gt['images'])}.json")
    res_path = os.path.join(folder, f"segmentations{len(gt['images'])}.json")
    with open(gt_path, "w") as handle:
        json.dump(gt, handle)
    with open(res_path, "w") as handle:
        json.dump(results, handle)
    print(
        f"\ndata: {len(gt['images'])} images of {WIDTH}x{HEIGHT}, "
        f"{len(gt['categories'])} categories, {len(gt['annotations'])} ground truths "
        f"({sum(a['iscrowd'] for a in gt['annotations'])} crowds), "
        f"{len(results)} RLE results; files {os.path.getsize(gt_path) / 2**20:.1f} MiB"
        f" + {os.path.getsize(res_path) / 2**20:.1f} MiB",
        flush=True,
    )
    return gt_path, res_path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, nargs="+", default=[1000, 5000])
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--shape", choices=("files", "loaded", "both"), default="both")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    start = time.perf_counter()
    phase = Phases()
    phase("making the data")
    gt, results = make_data(max(args.images), args.categories, args.seed)
    print(f"data made in {time.perf_counter() - start:.1f} s")
    print(f"cores usable: {len(os.sched_getaffinity(0))}")
    shapes = ("files", "loaded") if args.shape == "both" else (args.shape,)
    with tempfile.TemporaryDirectory() as folder:
        for images in sorted(args.images):
            phase(f"{images} images: writing the files")
            paths = write_data(folder, *subset(gt, results, images))
            for shape in shapes:
                phase(f"{images} images: {shape}, both sides")
                compare(shape, *paths)
    phase.done()


if __name__ == "__main__":
    main()
