"""The training-loop metric at COCO val2017 scale: DetectionMetric.update per
batch + compute against the official COCO API on the same per-image arrays.

    python benchmarks/bench_metric.py [--images 5000] [--categories 80]
                                      [--detections 100] [--batch 16] [--repeats 3]

The reference side is what a training loop has to do to use pycocotools:
write the arrays out as COCO dicts, index them, loadRes, evaluate,
accumulate and summarize. Both sides get identical arrays; the twelve numbers
are compared at the end."""

import argparse
import contextlib
import io
import os
import time

import numpy as np
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval

from common import Phases
from datasets import make_arrays
from trivex_eval import DetectionMetric

NAMES = [
    "map",
    "map_50",
    "map_75",
    "map_small",
    "map_medium",
    "map_large",
    "mar_1",
    "mar_10",
    "mar_100",
    "mar_small",
    "mar_medium",
    "mar_large",
]


def run_ours(predictions, targets, batch):
    start = time.perf_counter()
    metric = DetectionMetric()
    for first in range(0, len(predictions), batch):
        metric.update(predictions[first : first + batch], targets[first : first + batch])
    updated = time.perf_counter()
    values = metric.compute()
    done = time.perf_counter()
    return updated - start, done - updated, [values[n] for n in NAMES]


def run_reference(predictions, targets):
    start = time.perf_counter()
    images, annotations, results = [], [], []
    labels = set()
    for i, (p, t) in enumerate(zip(predictions, targets), start=1):
        images.append({"id": i})
        boxes = t["boxes"]
        for box, label, crowd in zip(boxes.tolist(), t["labels"].tolist(), t["iscrowd"].tolist()):
            w, h = box[2] - box[0], box[3] - box[1]
            annotations.append(
                {
                    "id": len(annotations) + 1,
                    "image_id": i,
                    "category_id": label,
                    "bbox": [box[0], box[1], w, h],
                    "area": w * h,
                    "iscrowd": crowd,
                }
            )
            labels.add(label)
        for box, label, score in zip(
            p["boxes"].tolist(), p["labels"].tolist(), p["scores"].tolist()
        ):
            results.append(
                {
                    "image_id": i,
                    "category_id": label,
                    "score": score,
                    "bbox": [box[0], box[1], box[2] - box[0], box[3] - box[1]],
                }
            )
            labels.add(label)
    converted = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO()
        gt.dataset = {
            "images": images,
            "annotations": annotations,
            "categories": [{"id": c} for c in sorted(labels)],
        }
        gt.createIndex()
        evaluation = COCOeval(gt, gt.loadRes(results), "bbox")
        evaluation.evaluate()
        evaluation.accumulate()
        evaluation.summarize()
    done = time.perf_counter()
    return converted - start, done - converted, list(evaluation.stats)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--detections", type=int, default=100, help="per image")
    parser.add_argument("--batch", type=int, default=16, help="images per update")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=3, help="runs of our side")
    args = parser.parse_args()

    phase = Phases()
    phase("making the arrays")
    predictions, targets = make_arrays(args.images, args.categories, args.detections, args.seed)
    num_gt = sum(len(t["labels"]) for t in targets)
    num_dt = sum(len(p["labels"]) for p in predictions)
    print(
        f"{args.images} images, {args.categories} categories, {num_gt} ground truths, "
        f"{num_dt} predictions; {len(os.sched_getaffinity(0))} CPUs; "
        f"batches of {args.batch} images"
    )
    phase("trivex-eval")
    runs = [run_ours(predictions, targets, args.batch) for _ in range(args.repeats)]
    for n, (update, compute, _) in enumerate(runs, start=1):
        print(
            f"  trivex-eval run {n}: update {update:.3f} s + compute {compute:.3f} s "
            f"= {update + compute:.3f} s"
        )
    best = min(u + c for u, c, _ in runs)
    phase("pycocotools")
    convert, evaluate, stats = run_reference(predictions, targets)
    print(
        f"  pycocotools: arrays to COCO dicts {convert:.2f} s + load, evaluate, "
        f"accumulate, summarize {evaluate:.2f} s = {convert + evaluate:.2f} s"
    )
    print(
        f"ratio: {(convert + evaluate) / best:.1f}x (pycocotools total / best of ours); "
        f"{evaluate / best:.1f}x leaving out the conversion to dicts"
    )
    phase.done()
    difference = float(np.max(np.abs(np.array(runs[0][2]) - np.array(stats))))
    print(f"largest difference of the twelve numbers: {difference:.3g}")


if __name__ == "__main__":
    main()
