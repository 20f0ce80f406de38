"""One evaluation at LVIS scale: time, peak memory and memory per input byte.

Synthetic data: 20,000 images, 1,203 categories in all but only a few per
image, 300 detections per image, IoU matrices made with NumPy. The whole
evaluation runs in one COCOevalEvaluateAccumulate call, as a front end makes
it. Run by hand:

    python benchmarks/bench_lvis.py [--images N] [--area-ranges 1|4]

Peak memory is the process's maximum resident set (getrusage); the input's
own size is its IoU values as doubles plus the annotation dicts with their
values, measured with sys.getsizeof. Every (category, image) pair costs the
evaluation a nested IoU entry and two grid offsets even when it holds
nothing; records exist only for the (category, area range) cells being
worked on, so area ranges add little.
"""

import argparse
import resource
import sys
import time

import numpy as np

import trivex_eval_api_cpp as m
from common import peak_rss_bytes, resident_bytes

COCO_IOU_THRESHOLDS = [0.5 + 0.05 * i for i in range(10)]
COCO_RECALL_THRESHOLDS = [0.01 * i for i in range(101)]
AREA_RANGES = [[0.0, 1e10], [0.0, 1024.0], [1024.0, 9216.0], [9216.0, 1e10]]


class Params:
    pass


def dict_bytes(annotation):
    return sys.getsizeof(annotation) + sum(sys.getsizeof(v) for v in annotation.values())


def build(args, rng):
    gt, dt = m.Dataset(), m.Dataset()
    image_ids = [float(i + 1) for i in range(args.images)]
    category_ids = [float(c + 1) for c in range(args.categories)]
    empty = []  # shared by every pair without an IoU matrix
    ious = []
    input_bytes = 0
    iou_values = 0
    next_id = 1
    gt_count = dt_count = 0
    for img in image_ids:
        row = [empty] * args.categories
        gt_cats = rng.choice(args.categories, size=int(rng.integers(1, 9)), replace=False)
        extra = rng.choice(args.categories, size=int(rng.integers(5, 21)), replace=False)
        dt_cats = np.unique(np.concatenate([gt_cats, extra]))
        per_cat = rng.multinomial(args.detections, np.full(len(dt_cats), 1 / len(dt_cats)))
        gt_per_cat = dict.fromkeys(gt_cats.tolist(), 0)
        for c in gt_cats.tolist():
            g = int(rng.integers(1, 7))
            gt_per_cat[c] = g
            for area in rng.uniform(16, 40000, g).tolist():
                annotation = {"id": next_id, "area": area, "iscrowd": 0}
                gt.append(img, category_ids[c], annotation)
                input_bytes += dict_bytes(annotation)
                next_id += 1
            gt_count += g
        for c, d in zip(dt_cats.tolist(), per_cat.tolist()):
            scores = rng.random(d)
            for score, area in zip(scores.tolist(), rng.uniform(16, 40000, d).tolist()):
                annotation = {"id": next_id, "score": score, "area": area}
                dt.append(img, category_ids[c], annotation)
                input_bytes += dict_bytes(annotation)
                next_id += 1
            dt_count += d
            g = gt_per_cat.get(c, 0)
            if g and d:
                # Rows follow the detections by descending score (stable),
                # cut to the detection limit; the values are synthetic.
                ranked = min(d, args.detections)
                row[c] = (rng.random((ranked, g)) ** 2).tolist()
                iou_values += ranked * g
        ious.append(row)
    input_bytes += iou_values * 8
    return gt, dt, image_ids, category_ids, ious, input_bytes, iou_values, gt_count, dt_count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=20000)
    parser.add_argument("--categories", type=int, default=1203)
    parser.add_argument("--detections", type=int, default=300)
    parser.add_argument("--area-ranges", type=int, choices=[1, 4], default=1)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--memory-limit-gb",
        type=float,
        default=14.0,
        help="address-space limit, so a shared machine survives a "
        "run that needs too much (MemoryError instead)",
    )
    args = parser.parse_args()
    limit = int(args.memory_limit_gb * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    rng = np.random.default_rng(args.seed)
    started = time.perf_counter()
    gt, dt, image_ids, category_ids, ious, input_bytes, iou_values, gts, dts = build(args, rng)
    built = time.perf_counter() - started

    params = Params()
    params.iouThrs = COCO_IOU_THRESHOLDS
    params.recThrs = COCO_RECALL_THRESHOLDS
    params.maxDets = [args.detections]
    params.areaRng = AREA_RANGES[: args.area_ranges]
    params.imgIds = image_ids
    params.catIds = category_ids
    params.useCats = 1

    before = resident_bytes()
    started = time.perf_counter()
    result = m.COCOevalEvaluateAccumulate(params, ious, gt, dt, image_ids, category_ids, True)
    elapsed = time.perf_counter() - started
    peak = peak_rss_bytes()

    cells = args.categories * args.area_ranges * args.images
    precision = result["precision"]
    reached = precision[precision >= 0]
    gib = 2**30
    print(
        f"images {args.images}, categories {args.categories}, area ranges "
        f"{args.area_ranges}, detections per image {args.detections}"
    )
    print(
        f"ground truths {gts}, detections {dts}, IoU values {iou_values}, "
        f"records {result['evaluations_size']} (expected {cells})"
    )
    print(f"input built in {built:.1f} s; evaluation in {elapsed:.1f} s")
    print(
        f"input size {input_bytes / gib:.2f} GiB (IoU values as doubles "
        f"{iou_values * 8 / gib:.2f} GiB, annotation dicts "
        f"{(input_bytes - iou_values * 8) / gib:.2f} GiB)"
    )
    print(
        f"resident before the call {before / gib:.2f} GiB, peak {peak / gib:.2f} GiB, "
        f"added by the call {(peak - before) / gib:.2f} GiB"
    )
    print(
        f"peak / input = {peak / input_bytes:.2f}; "
        f"added by the call / input = {(peak - before) / input_bytes:.2f}; "
        f"added per (category, area range, image) cell "
        f"{(peak - before) / cells:.0f} bytes"
    )
    print(
        f"mean precision over reached cells {reached.mean():.4f} "
        f"({reached.size} of {precision.size} cells)"
    )
    assert result["evaluations_size"] == cells


if __name__ == "__main__":
    main()
