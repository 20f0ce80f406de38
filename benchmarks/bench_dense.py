"""Dense scenes (SKU-110K-like: one category, about 150 objects and 300
detections per image, maxDets [1, 10, 300]), from loaded objects to the
stats: trivex-eval against pycocotools in the same run.

    python benchmarks/bench_dense.py [--images 2900] [--reference-images 100]

pycocotools matches every (detection, ground truth) pair of an image in
Python, several minutes per thousand such images; it runs on the first
--reference-images images, and so does ours for the ratio. Ours also runs
on the whole set."""

import argparse
import contextlib
import copy
import io
import os
import time

import numpy as np

from common import Phases
from datasets import subset

MAX_DETS = [1, 10, 300]


def ours(gt, results):
    from trivex_eval import COCO, COCOeval

    coco = COCO(gt)
    start = time.perf_counter()
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    evaluation.params.maxDets = MAX_DETS
    evaluation.evaluate()
    evaluation.accumulate()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    return time.perf_counter() - start, evaluation, out.getvalue()


def reference(gt, results):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    coco = COCO()
    coco.dataset = copy.deepcopy(gt)
    with contextlib.redirect_stdout(io.StringIO()):
        coco.createIndex()
    results = copy.deepcopy(results)  # loadRes writes into them
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
        evaluation.params.maxDets = MAX_DETS
        evaluation.evaluate()
        evaluation.accumulate()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        evaluation.summarize()
    return time.perf_counter() - start, evaluation, out.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=2900)
    parser.add_argument("--reference-images", type=int, default=100)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    from trivex_eval.synthetic import generate

    phase = Phases()
    phase("making the data")
    gt, results = generate(
        num_images=args.images,
        num_categories=1,
        seed=args.seed,
        gts_per_image=150.0,
        false_positives_per_image=135.0,
        empty_image_fraction=0.0,
        undetected_image_fraction=0.0,
        score_decimals=3,
    )
    print(
        f"data: {len(gt['images'])} images, {len(gt['annotations'])} ground truths, "
        f"{len(results)} detections; usable cores: {len(os.sched_getaffinity(0))}"
    )
    phase("trivex-eval, all images")
    full_seconds, _, _ = ours(gt, results)
    print(f"ours, all {args.images} images: {full_seconds:.2f} s")

    phase("trivex-eval, the subset")
    small_gt, small_results = subset(gt, results, args.reference_images)
    ours_seconds, ours_eval, ours_text = ours(small_gt, small_results)
    phase("pycocotools, the subset")
    reference_seconds, reference_eval, reference_text = reference(small_gt, small_results)
    phase.done()
    for name in ("precision", "recall", "scores"):
        np.testing.assert_allclose(
            ours_eval.eval[name], reference_eval.eval[name], rtol=0, atol=1e-12
        )
    print(
        f"first {args.reference_images} images ({len(small_results)} detections): "
        f"ours {ours_seconds:.3f} s, pycocotools {reference_seconds:.1f} s, "
        f"ratio {reference_seconds / ours_seconds:.0f}x (target >= 100x); "
        f"summaries identical: {ours_text == reference_text}"
    )


if __name__ == "__main__":
    main()
