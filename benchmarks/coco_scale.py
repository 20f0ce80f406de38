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


def parse_args(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--repeats", type=int, default=3, help="runs of each of our calls; the best is printed"
    )
    return parser.parse_args()


def synthetic_annotations(images, categories, seed):
    """About 7 ground truths and exactly 100 detections per image."""
    rng = np.random.default_rng(seed)
    width, height = 640.0, 480.0

    def boxes(count):
        # Side lengths from 4 to 400 pixels, log-uniform: all three COCO
        # area ranges are well populated.
        w = np.exp(rng.uniform(np.log(4), np.log(400), count))
        h = w * np.exp(rng.uniform(-0.7, 0.7, count))
        w, h = np.minimum(w, width), np.minimum(h, height)
        x = rng.uniform(0, width - w)
        y = rng.uniform(0, height - h)
        return np.stack([x, y, w, h], axis=1)

    image_infos, gt_anns, dt_anns = [], [], []
    for image_id in range(1, images + 1):
        image_infos.append({"id": image_id, "width": int(width), "height": int(height)})
        gt_count = rng.poisson(7.3)
        image_cats = rng.choice(
            np.arange(1, categories + 1), size=min(categories, 1 + rng.poisson(2.0)), replace=False
        )
        gt_cats = rng.choice(image_cats, size=gt_count)
        gt_boxes = boxes(gt_count)
        for box, cat in zip(gt_boxes, gt_cats):
            gt_anns.append(
                {
                    "id": len(gt_anns) + 1,
                    "image_id": image_id,
                    "category_id": int(cat),
                    "bbox": [float(v) for v in box],
                    "area": float(box[2] * box[3]),
                    "iscrowd": int(rng.random() < 0.01),
                }
            )
        # Jittered copies of the ground truths, then background clutter, mostly
        # in the image's own categories; 100 per image in total.
        dets = []
        for box, cat in zip(gt_boxes, gt_cats):
            for _ in range(rng.integers(1, 4)):
                jitter = rng.normal(0.0, 0.08, 4) * np.array([box[2], box[3]] * 2)
                jittered = box + jitter
                jittered[2:] = np.maximum(jittered[2:], 1.0)
                dets.append((jittered, int(cat), rng.uniform(0.3, 1.0)))
        clutter = max(0, 100 - len(dets))
        clutter_cats = np.where(
            rng.random(clutter) < 0.7,
            rng.choice(image_cats, size=clutter),
            rng.integers(1, categories + 1, clutter),
        )
        for box, cat in zip(boxes(clutter), clutter_cats):
            dets.append((box, int(cat), rng.uniform(0.0, 0.7)))
        for box, cat, score in dets[:100]:
            dt_anns.append(
                {
                    "image_id": image_id,
                    "category_id": cat,
                    "bbox": [float(v) for v in box],
                    "score": float(score),
                }
            )
    dataset = {
        "images": image_infos,
        "annotations": gt_anns,
        "categories": [{"id": c, "name": str(c)} for c in range(1, categories + 1)],
    }
    return dataset, dt_anns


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
