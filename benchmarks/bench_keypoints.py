"""Keypoint evaluation at COCO person-keypoints val2017 scale: from loaded
objects (the ground truth loaded, the results a list of dicts in memory) to
the ten statistics, trivex-eval against pycocotools in the same run.

    python benchmarks/bench_keypoints.py [--images 5000] [--people 2.45]
                                          [--results 20] [--seed 0] [--repeats 3]

The data is synthetic (tests/synthetic_keypoints.py): about 11,000 people
on 5,000 images and 20 results per image, without boxes, so both loaders
derive boxes and areas from the keypoints. Each side gets its own deep copy of
the inputs; the best of `repeats` runs of ours is printed beside the one run
of the reference."""

import argparse
import contextlib
import copy
import io
import os
import time

import numpy as np

from common import Phases, use_test_helpers

# The keypoint generator lives with the tests.
use_test_helpers()


def run(gt, results, evaluator, oks_method, oks_owner=None):
    """One evaluation from loaded objects, timed by phase; the OKS time is
    that spent in the method `oks_method` of `oks_owner` (default: the
    evaluator object; None: not timed inside the run). `run.last` keeps the
    evaluation."""
    sink = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(sink):
        dt = gt.loadRes(results)
    t1 = time.perf_counter()
    evaluation = evaluator(gt, dt, "keypoints")
    run.last = evaluation
    oks_time = [0.0]
    owner = evaluation if oks_owner is None else oks_owner
    compute = None if oks_method is None else getattr(owner, oks_method)

    def timed_oks(*args):
        start = time.perf_counter()
        try:
            return compute(*args)
        finally:
            oks_time[0] += time.perf_counter() - start

    if compute is not None:
        setattr(owner, oks_method, timed_oks)
    try:
        with contextlib.redirect_stdout(sink):
            evaluation.evaluate()
            evaluation.accumulate()
    finally:
        if compute is not None:
            setattr(owner, oks_method, compute)
    t2 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    t3 = time.perf_counter()
    phases = {
        "loadRes": t1 - t0,
        "OKS": oks_time[0],
        "evaluate+accumulate": t2 - t1 - oks_time[0],
        "summarize": t3 - t2,
    }
    return phases, t3 - t0, np.array(evaluation.stats), out.getvalue()


def run_ours(gt, results):
    """Ours computes the OKS inside its one native evaluation call, so its
    OKS line is the same similarity computed once more on its own (ranking
    and groups included), and its evaluate+accumulate line holds the OKS."""
    from trivex_eval import COCOeval, _similarity

    phases, total, stats, summary = run(gt, results, COCOeval, None)
    evaluation = run.last
    start = time.perf_counter()
    layout = _similarity.block_layout(evaluation._cells())
    evaluation._strategy.block_values(layout)
    phases["OKS"] = time.perf_counter() - start
    return phases, total, stats, summary


def run_reference(gt, results):
    from pycocotools.cocoeval import COCOeval

    return run(gt, results, COCOeval, "computeOks")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument(
        "--people", type=float, default=2.45, help="mean people per image (default 2.45)"
    )
    parser.add_argument("--results", type=int, default=20, help="results per image")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    from pycocotools.coco import COCO as ReferenceCOCO

    from synthetic_keypoints import generate_keypoints
    from trivex_eval import COCO

    phase = Phases()
    phase("making the data")
    gt_dict, results = generate_keypoints(
        num_images=args.images,
        seed=args.seed,
        people_per_image=args.people,
        results_per_image=args.results,
    )
    print(
        f"{len(gt_dict['images'])} images, {len(gt_dict['annotations'])} people, "
        f"{len(results)} results; {len(os.sched_getaffinity(0))} CPUs available"
    )

    with contextlib.redirect_stdout(io.StringIO()):
        reference_gt = ReferenceCOCO()
        reference_gt.dataset = copy.deepcopy(gt_dict)
        reference_gt.createIndex()
    phase("pycocotools")
    theirs = run_reference(reference_gt, copy.deepcopy(results))

    phase("trivex-eval")
    ours_gt = COCO(copy.deepcopy(gt_dict))
    best = None
    for _ in range(args.repeats):
        run = run_ours(ours_gt, copy.deepcopy(results))
        if best is None or run[1] < best[1]:
            best = run

    phase.done()
    print(f"{'phase':<22}{'pycocotools':>14}{'trivex-eval':>14}{'ratio':>10}")
    for phase in theirs[0]:
        a, b = theirs[0][phase], best[0][phase]
        ratio = f"{a / b:.0f}x" if b > 0 else "-"
        print(f"{phase:<22}{a:>12.3f} s{b:>12.3f} s{ratio:>10}")
    print(
        f"{'loaded objects to stats':<22}{theirs[1]:>12.3f} s{best[1]:>12.3f} s"
        f"{theirs[1] / best[1]:>9.1f}x"
    )
    same = best[3] == theirs[3]
    difference = float(np.max(np.abs(best[2] - theirs[2])))
    print(f"printed summaries identical: {same}; largest stats difference {difference:.3g}")
    print(best[3], end="")


if __name__ == "__main__":
    main()
