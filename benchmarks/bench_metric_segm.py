"""The training-loop metric with masks: DetectionMetric(iou_type="segm").update
per batch of N x H x W boolean masks + compute, against the official COCO API
on the same masks.

    python benchmarks/bench_metric_segm.py [--images 500] [--detections 20]
                                           [--batch 8] [--repeats 2]

Masks of a whole data set do not fit in memory as pixels, so each batch is
drawn when it is needed, from its own seed, identically for both sides; the
drawing is not timed. The reference side is what a training loop has to do to
use pycocotools: encode each batch's masks with pycocotools.mask, write COCO
dicts, then index, loadRes, evaluate, accumulate and summarize. The twelve
numbers are compared at the end."""

import argparse
import contextlib
import io
import os
import time

import numpy as np
from pycocotools import mask as reference_mask
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval

from common import Phases
from datasets import HEIGHT, WIDTH, make_batch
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


def batches(args):
    for n, first in enumerate(range(0, args.images, args.batch)):
        yield make_batch(
            args.seed * 100003 + n,
            min(args.batch, args.images - first),
            args.categories,
            args.detections,
        )


def run_ours(args):
    metric = DetectionMetric(iou_type="segm")
    updating = 0.0
    for predictions, targets in batches(args):
        start = time.perf_counter()
        metric.update(predictions, targets)
        updating += time.perf_counter() - start
    start = time.perf_counter()
    values = metric.compute()
    return updating, time.perf_counter() - start, [values[n] for n in NAMES]


def _rles(masks):
    if len(masks) == 0:
        return []
    return reference_mask.encode(np.asfortranarray(masks.transpose(1, 2, 0).view(np.uint8)))


def run_reference(args):
    images, annotations, results = [], [], []
    labels = set()
    converting = 0.0
    for predictions, targets in batches(args):
        start = time.perf_counter()
        for p, t in zip(predictions, targets):
            i = len(images) + 1
            images.append({"id": i, "height": HEIGHT, "width": WIDTH})
            for rle, label, crowd in zip(
                _rles(t["masks"]), t["labels"].tolist(), t["iscrowd"].tolist()
            ):
                annotations.append(
                    {
                        "id": len(annotations) + 1,
                        "image_id": i,
                        "category_id": label,
                        "segmentation": rle,
                        "area": float(reference_mask.area(rle)),
                        "iscrowd": crowd,
                    }
                )
                labels.add(label)
            for rle, label, score in zip(
                _rles(p["masks"]), p["labels"].tolist(), p["scores"].tolist()
            ):
                results.append(
                    {"image_id": i, "category_id": label, "score": score, "segmentation": rle}
                )
                labels.add(label)
        converting += time.perf_counter() - start
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO()
        gt.dataset = {
            "images": images,
            "annotations": annotations,
            "categories": [{"id": c} for c in sorted(labels)],
        }
        gt.createIndex()
        evaluation = COCOeval(gt, gt.loadRes(results), "segm")
        evaluation.evaluate()
        evaluation.accumulate()
        evaluation.summarize()
    return converting, time.perf_counter() - start, list(evaluation.stats)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=500)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--detections", type=int, default=20, help="per image")
    parser.add_argument("--batch", type=int, default=8, help="images per update")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=2, help="runs of our side")
    args = parser.parse_args()
    print(
        f"{args.images} images of {HEIGHT} x {WIDTH}, {args.categories} categories, "
        f"{args.detections} predictions per image; {len(os.sched_getaffinity(0))} CPUs; "
        f"batches of {args.batch} images"
    )
    phase = Phases()
    phase("trivex-eval")
    runs = [run_ours(args) for _ in range(args.repeats)]
    for n, (update, compute, _) in enumerate(runs, start=1):
        print(
            f"  trivex-eval run {n}: update {update:.3f} s + compute {compute:.3f} s "
            f"= {update + compute:.3f} s"
        )
    best = min(u + c for u, c, _ in runs)
    phase("pycocotools")
    convert, evaluate, stats = run_reference(args)
    print(
        f"  pycocotools: masks to RLE and COCO dicts {convert:.2f} s + load, evaluate, "
        f"accumulate, summarize {evaluate:.2f} s = {convert + evaluate:.2f} s"
    )
    print(
        f"ratio: {(convert + evaluate) / best:.1f}x (pycocotools total / best of ours); "
        f"{evaluate / best:.1f}x leaving out the encoding and conversion"
    )
    phase.done()
    difference = float(np.max(np.abs(np.array(runs[0][2]) - np.array(stats))))
    print(f"largest difference of the twelve numbers: {difference:.3g}")


if __name__ == "__main__":
    main()
