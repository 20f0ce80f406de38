"""End to end at COCO val2017 scale: from the two JSON files to the twelve
statistics, trivex-eval against pycocotools in the same run.

    python benchmarks/bench_end_to_end.py [--images 5000] [--categories 80] [--seed 0]

The data is synthetic (trivex_eval.synthetic), written to a temporary
directory. Each implementation runs in a fresh process of its own so that its
peak resident memory is its own; phases are timed inside that process."""

import argparse
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

PHASES = ("load", "prepare", "iou", "evaluate+accumulate", "summarize")


def _rss_mib():
    # The high-water mark of this process's own memory; ru_maxrss would carry
    # over the parent's peak across fork and exec.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_ours(gt_path, res_path):
    from trivex_eval import COCO, COCOeval

    base = _rss_mib()
    t0 = time.perf_counter()
    gt = COCO(gt_path)
    dt = gt.loadRes(res_path)
    t1 = time.perf_counter()
    evaluation = COCOeval(gt, dt, "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    t2 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    t3 = time.perf_counter()
    # The columnar route computes its IoUs inside the evaluation: no "iou".
    timings = {"iou": 0.0, **evaluation.timings}
    phases = {
        "load": t1 - t0,
        "prepare": timings["prepare"],
        "iou": timings["iou"],
        "evaluate+accumulate": timings["accumulate"],
        "summarize": t3 - t2,
    }
    other = (t2 - t1) - timings["prepare"] - timings["iou"] - timings["accumulate"]
    phases["prepare"] += other  # parameter setup, a few milliseconds
    return phases, t3 - t0, evaluation.stats.tolist(), out.getvalue(), base


def run_reference(gt_path, res_path):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    base = _rss_mib()
    sink = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(sink):
        gt = COCO(gt_path)
        dt = gt.loadRes(res_path)
    t1 = time.perf_counter()
    evaluation = COCOeval(gt, dt, "bbox")
    iou_time = [0.0]
    compute = evaluation.computeIoU

    def timed_iou(*args):
        start = time.perf_counter()
        try:
            return compute(*args)
        finally:
            iou_time[0] += time.perf_counter() - start

    evaluation.computeIoU = timed_iou
    with contextlib.redirect_stdout(sink):
        evaluation.evaluate()
        evaluation.accumulate()
    t2 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    t3 = time.perf_counter()
    # The reference prepares its per-image lists inside evaluate(); that and
    # the matching are reported together, its IoU apart.
    phases = {
        "load": t1 - t0,
        "prepare": 0.0,
        "iou": iou_time[0],
        "evaluate+accumulate": (t2 - t1) - iou_time[0],
        "summarize": t3 - t2,
    }
    return phases, t3 - t0, evaluation.stats.tolist(), out.getvalue(), base


def worker(which, gt_path, res_path):
    run = run_ours if which == "ours" else run_reference
    phases, total, stats, summary, base = run(gt_path, res_path)
    json.dump({"phases": phases, "total": total, "stats": stats, "summary": summary,
               "peak_rss_mib": _rss_mib(), "import_rss_mib": base}, sys.stdout)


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

    from trivex_eval.synthetic import generate

    start = time.perf_counter()
    # about 7.3 objects per image and 100 detections per image, as in val2017
    gt, results = generate(num_images=args.images, num_categories=args.categories,
                           seed=args.seed, gts_per_image=7.3,
                           false_positives_per_image=97.0, score_decimals=3)
    with tempfile.TemporaryDirectory() as folder:
        gt_path = os.path.join(folder, "instances.json")
        res_path = os.path.join(folder, "detections.json")
        with open(gt_path, "w") as handle:
            json.dump(gt, handle)
        with open(res_path, "w") as handle:
            json.dump(results, handle)
        print(f"data: {len(gt['images'])} images, {len(gt['categories'])} categories, "
              f"{len(gt['annotations'])} ground truths "
              f"({sum(a['iscrowd'] for a in gt['annotations'])} crowds), "
              f"{len(results)} detections; files {os.path.getsize(gt_path) / 2**20:.1f} MiB + "
              f"{os.path.getsize(res_path) / 2**20:.1f} MiB "
              f"(made in {time.perf_counter() - start:.1f} s)")
        print(f"cores: {os.cpu_count()}")
        del gt, results
        runs = {}
        for which in ("ours", "reference"):
            done = subprocess.run(
                [sys.executable, __file__, "--worker", which, gt_path, res_path],
                capture_output=True, text=True, check=True)
            runs[which] = json.loads(done.stdout)

    ours, ref = runs["ours"], runs["reference"]
    print()
    print(f"{'phase':<22}{'trivex-eval':>14}{'pycocotools':>14}{'ratio':>10}")
    for phase in PHASES:
        a, b = ours["phases"][phase], ref["phases"][phase]
        ratio = f"{b / a:9.1f}x" if a > 0 and b > 0 else "        -"
        print(f"{phase:<22}{a:13.3f}s{b:13.3f}s{ratio}")
    print(f"{'total':<22}{ours['total']:13.3f}s{ref['total']:13.3f}s"
          f"{ref['total'] / ours['total']:9.1f}x")
    print(f"{'peak RSS':<22}{ours['peak_rss_mib']:11.0f}MiB{ref['peak_rss_mib']:11.0f}MiB"
          f"{ref['peak_rss_mib'] / ours['peak_rss_mib']:9.1f}x")
    print(f"{'RSS after imports':<22}{ours['import_rss_mib']:11.0f}MiB"
          f"{ref['import_rss_mib']:11.0f}MiB")
    print("(the reference has no separate prepare phase: it builds its per-image lists "
          "inside evaluate, counted under evaluate+accumulate)")
    difference = max(abs(x - y) for x, y in zip(ours["stats"], ref["stats"]))
    print()
    print(f"largest difference of the 12 statistics: {difference:.3g}; "
          f"printed summaries identical: {ours['summary'] == ref['summary']}")
    print(ours["summary"], end="")
    print(f"speed-up end to end: {ref['total'] / ours['total']:.1f}x")


if __name__ == "__main__":
    main()
