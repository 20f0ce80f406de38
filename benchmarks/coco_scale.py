"""A synthetic bbox evaluation at COCO val2017 scale, shared by the benchmarks.

Builds ground truths and detections, lets pycocotools prepare them and compute
its IoU matrices once, and derives this module's inputs from the very same
annotation dicts and IoUs, so both sides evaluate identical data.
"""

import argparse
import contextlib
import io
import time

import numpy as np
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval

import trivex_eval_api_cpp as m
from datasets import synthetic_annotations


def parse_args(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--repeats", type=int, default=3, help="runs of each of our calls; the best is printed"
    )
    return parser.parse_args()


class Workload:
    """pycocotools' evaluator after _prepare and computeIoU, and our inputs."""

    def __init__(self, images, categories, seed):
        dataset, dt_anns = synthetic_annotations(images, categories, seed)
        with contextlib.redirect_stdout(io.StringIO()):
            coco_gt = COCO()
            coco_gt.dataset = dataset
            coco_gt.createIndex()
            coco_dt = coco_gt.loadRes(dt_anns)
        self.gt_count = len(dataset["annotations"])
        self.dt_count = len(dt_anns)

        start = time.perf_counter()
        evaluator = COCOeval(coco_gt, coco_dt, "bbox")
        params = evaluator.params
        params.imgIds = sorted(coco_gt.getImgIds())
        params.catIds = sorted(coco_gt.getCatIds())
        params.maxDets = sorted(params.maxDets)
        evaluator._prepare()
        evaluator.ious = {
            (img, cat): evaluator.computeIoU(img, cat)
            for img in params.imgIds
            for cat in params.catIds
        }
        self.reference_prepare_seconds = time.perf_counter() - start
        self.evaluator = evaluator
        self.params = params

        # Same dicts, same order per (image, category); ignore already set
        # from iscrowd by _prepare.
        self.gt_dataset, self.dt_dataset = m.Dataset(), m.Dataset()
        for (img, cat), anns in evaluator._gts.items():
            for ann in anns:
                self.gt_dataset.append(img, cat, ann)
        for (img, cat), anns in evaluator._dts.items():
            for ann in anns:
                self.dt_dataset.append(img, cat, ann)
        self.image_ids = [float(i) for i in params.imgIds]
        self.category_ids = [float(c) for c in params.catIds]
        # Arrays without elements (no ground truths, or no detections) have
        # no rows in our contract.
        self.ious = [
            [self._rows(evaluator.ious[img, cat]) for cat in params.catIds] for img in params.imgIds
        ]
        self.iou_values = sum(len(r) * len(r[0]) for row in self.ious for r in row if r)
        self.area_ranges = [list(r) for r in params.areaRng]
        self.iou_thresholds = [float(t) for t in params.iouThrs]
        self.max_detections = int(params.maxDets[-1])

    @staticmethod
    def _rows(matrix):
        array = np.asarray(matrix, dtype=np.float64)
        return array.tolist() if array.size else []

    def evaluate_images(self, area_ranges=None, image_ids=None):
        return m.COCOevalEvaluateImages(
            self.area_ranges if area_ranges is None else area_ranges,
            self.max_detections,
            self.iou_thresholds,
            self.ious,
            self.gt_dataset,
            self.dt_dataset,
            self.image_ids if image_ids is None else image_ids,
            self.category_ids,
            True,
        )

    def reference_evaluate_images(self):
        """pycocotools' per-image matching over every (category, range, image)."""
        evaluator, params = self.evaluator, self.params
        return [
            evaluator.evaluateImg(img, cat, area_range, self.max_detections)
            for cat in params.catIds
            for area_range in params.areaRng
            for img in params.imgIds
        ]

    def describe(self):
        pairs = sum(1 for row in self.ious for r in row if r)
        return (
            f"{len(self.image_ids)} images, {len(self.category_ids)} categories, "
            f"{self.gt_count} ground truths ({self.gt_count / len(self.image_ids):.2f}"
            f" per image), {self.dt_count} detections "
            f"({self.dt_count / len(self.image_ids):.1f} per image), "
            f"{pairs} (image, category) pairs with IoU rows, "
            f"{self.iou_values} IoU values"
        )
