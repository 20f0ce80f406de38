"""Seeded synthetic COCO-format data: a ground truth and a results set that
exercise every part of the evaluation (crowds, all area ranges, empty images,
images without detections, duplicates, false positives, tied scores)."""

from __future__ import annotations

from typing import Any

import numpy as np


def generate(
    num_images: int = 300,
    num_categories: int = 10,
    seed: int = 0,
    gts_per_image: float = 4.0,
    false_positives_per_image: float = 6.0,
    crowd_fraction: float = 0.05,
    empty_image_fraction: float = 0.05,
    undetected_image_fraction: float = 0.05,
    score_decimals: int = 2,
) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """Return (ground-truth dict, list of detection dicts).

    Scores are rounded to `score_decimals` places so that ties occur; gt
    areas are a fraction of their box, as segment areas are."""
    # The draws happen in a fixed order, so a seed always gives the same data.
    rng = np.random.default_rng(seed)
    widths = rng.integers(320, 641, num_images)
    heights = rng.integers(240, 481, num_images)
    image_ids = np.sort(rng.choice(10 * num_images + 10, num_images, replace=False) + 1)
    category_ids = np.arange(1, num_categories + 1) * 3  # gaps, not 0..K-1
    images = [
        {"id": int(i), "width": int(w), "height": int(h), "file_name": f"{int(i):012d}.jpg"}
        for i, w, h in zip(image_ids, widths, heights)
    ]
    categories = [
        {"id": int(c), "name": f"class_{int(c)}", "supercategory": "thing"} for c in category_ids
    ]
    objects = _objects(
        rng, widths, heights, category_ids, gts_per_image, empty_image_fraction, crowd_fraction
    )
    detections = [
        _true_detections(rng, objects, category_ids),
        _false_positives(rng, widths, heights, category_ids, false_positives_per_image),
    ]
    results = _results(
        rng, image_ids, detections, score_decimals, undetected_image_fraction, num_images
    )
    ground_truth = {
        "info": {"description": f"trivex-eval synthetic data, seed {seed}"},
        "images": images,
        "annotations": _annotations(image_ids, objects),
        "categories": categories,
    }
    return ground_truth, results


def _objects(rng, widths, heights, category_ids, per_image, empty_fraction, crowd_fraction):
    """The ground-truth objects: (image position, box, category, area, crowd)."""
    num_images = len(widths)
    counts = rng.poisson(per_image, num_images)
    counts[rng.random(num_images) < empty_fraction] = 0
    owner = np.repeat(np.arange(num_images), counts)
    boxes = _boxes(rng, widths[owner], heights[owner])
    crowd = rng.random(len(owner)) < crowd_fraction
    category = category_ids[rng.integers(0, len(category_ids), len(owner))]
    area = np.round(boxes[:, 2] * boxes[:, 3] * rng.uniform(0.55, 0.95, len(owner)), 2)
    return owner, boxes, category, area, crowd


def _annotations(image_ids, objects):
    owner, boxes, category, area, crowd = objects
    return [
        {
            "id": n + 1,
            "image_id": int(image_ids[o]),
            "category_id": int(c),
            "bbox": b,
            "area": float(a),
            "iscrowd": int(k),
            "segmentation": [],
        }
        for n, (o, c, b, a, k) in enumerate(
            zip(owner.tolist(), category.tolist(), boxes.tolist(), area.tolist(), crowd.tolist())
        )
    ]


def _true_detections(rng, objects, category_ids):
    """Most objects found once, some twice (duplicates), a few under the
    wrong class; crowds attract detections as well."""
    owner, boxes, gt_category, _, _ = objects
    found = rng.random(len(owner)) < 0.85
    copies = np.where(found, 1 + rng.poisson(0.3, len(owner)), 0)
    source = np.repeat(np.arange(len(owner)), copies)
    jitter = rng.normal(0.0, 0.07, (len(source), 4))
    sizes = np.repeat(boxes[source][:, 2:4], 2, axis=1)
    tp_boxes = boxes[source] + jitter * sizes
    tp_boxes[:, 2:4] = np.maximum(tp_boxes[:, 2:4], 1.0)
    tp_category = gt_category[source].copy()
    confused = rng.random(len(source)) < 0.05
    tp_category[confused] = category_ids[rng.integers(0, len(category_ids), confused.sum())]
    return owner[source], tp_boxes, tp_category, rng.beta(5, 2, len(source))


def _false_positives(rng, widths, heights, category_ids, per_image):
    fp_counts = rng.poisson(per_image, len(widths))
    fp_image = np.repeat(np.arange(len(widths)), fp_counts)
    fp_boxes = _boxes(rng, widths[fp_image], heights[fp_image])
    fp_category = category_ids[rng.integers(0, len(category_ids), len(fp_image))]
    return fp_image, fp_boxes, fp_category, rng.beta(2, 5, len(fp_image))


def _results(rng, image_ids, detections, score_decimals, undetected_fraction, num_images):
    """The detections as result dicts in shuffled order, none on the images
    left undetected."""
    det_image, det_boxes, det_category, det_score = (
        np.concatenate(parts) for parts in zip(*detections)
    )
    det_boxes = np.round(det_boxes, 2)
    det_score = np.round(det_score, score_decimals)
    undetected = rng.random(num_images) < undetected_fraction
    keep = ~undetected[det_image]
    shuffle = rng.permutation(np.flatnonzero(keep))
    return [
        {"image_id": int(image_ids[o]), "category_id": int(c), "bbox": b, "score": s}
        for o, c, b, s in zip(
            det_image[shuffle].tolist(),
            det_category[shuffle].tolist(),
            det_boxes[shuffle].tolist(),
            det_score[shuffle].tolist(),
        )
    ]


def _boxes(rng, width, height):
    """Boxes inside their images, sides from 4 px to most of the image, so
    that every area range is populated."""
    n = len(width)
    side = np.exp(rng.uniform(np.log(4.0), np.log(300.0), n))
    aspect = np.exp(rng.uniform(-0.7, 0.7, n))
    w = np.minimum(side * aspect, width - 1.0)
    h = np.minimum(side / aspect, height - 1.0)
    x = rng.uniform(0.0, 1.0, n) * (width - w)
    y = rng.uniform(0.0, 1.0, n) * (height - h)
    return np.round(np.stack([x, y, w, h], axis=1), 2)
