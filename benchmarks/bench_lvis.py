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
import time

import numpy as np

import trivex_eval_api_cpp as m
from common import Phases, peak_rss_bytes, resident_bytes
from datasets import lvis_stores

COCO_IOU_THRESHOLDS = [0.5 + 0.05 * i for i in range(10)]
COCO_RECALL_THRESHOLDS = [0.01 * i for i in range(101)]
AREA_RANGES = [[0.0, 1e10], [0.0, 1024.0], [1024.0, 9216.0], [9216.0, 1e10]]


class Params:
    pass


def parse_args():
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
    return args


def evaluation_params(args, image_ids, category_ids):
    params = Params()
    params.iouThrs = COCO_IOU_THRESHOLDS
    params.recThrs = COCO_RECALL_THRESHOLDS
    params.maxDets = [args.detections]
    params.areaRng = AREA_RANGES[: args.area_ranges]
    params.imgIds = image_ids
    params.catIds = category_ids
    params.useCats = 1
    return params


def main():
    args = parse_args()
    limit = int(args.memory_limit_gb * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    rng = np.random.default_rng(args.seed)
    started = time.perf_counter()
    phase = Phases()
    phase("building the stores")
    gt, dt, image_ids, category_ids, ious, input_bytes, iou_values, gts, dts = lvis_stores(
        args, rng
    )
    built = time.perf_counter() - started

    params = evaluation_params(args, image_ids, category_ids)
    before = resident_bytes()
    started = time.perf_counter()
    phase("evaluating")
    result = m.COCOevalEvaluateAccumulate(params, ious, gt, dt, image_ids, category_ids, True)
    elapsed = time.perf_counter() - started
    phase.done()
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
