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

    counts = rng.poisson(gts_per_image, num_images)
    counts[rng.random(num_images) < empty_image_fraction] = 0
    owner = np.repeat(np.arange(num_images), counts)
    boxes = _boxes(rng, widths[owner], heights[owner])
    crowd = rng.random(len(owner)) < crowd_fraction
    gt_category = category_ids[rng.integers(0, num_categories, len(owner))]
    area = np.round(boxes[:, 2] * boxes[:, 3] * rng.uniform(0.55, 0.95, len(owner)), 2)
    annotations = [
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
            zip(owner.tolist(), gt_category.tolist(), boxes.tolist(), area.tolist(), crowd.tolist())
        )
    ]

    # True detections: most objects found once, some twice (duplicates), a
    # few under the wrong class; crowds attract detections as well.
    found = rng.random(len(owner)) < 0.85
    copies = np.where(found, 1 + rng.poisson(0.3, len(owner)), 0)
    source = np.repeat(np.arange(len(owner)), copies)
    jitter = rng.normal(0.0, 0.07, (len(source), 4))
    sizes = np.repeat(boxes[source][:, 2:4], 2, axis=1)
    tp_boxes = boxes[source] + jitter * sizes
    tp_boxes[:, 2:4] = np.maximum(tp_boxes[:, 2:4], 1.0)
    tp_image = owner[source]
    tp_category = gt_category[source].copy()
    confused = rng.random(len(source)) < 0.05
    tp_category[confused] = category_ids[rng.integers(0, num_categories, confused.sum())]
    tp_score = rng.beta(5, 2, len(source))

    fp_counts = rng.poisson(false_positives_per_image, num_images)
    fp_image = np.repeat(np.arange(num_images), fp_counts)
    fp_boxes = _boxes(rng, widths[fp_image], heights[fp_image])
    fp_category = category_ids[rng.integers(0, num_categories, len(fp_image))]
    fp_score = rng.beta(2, 5, len(fp_image))

    det_image = np.concatenate([tp_image, fp_image])
    det_boxes = np.round(np.concatenate([tp_boxes, fp_boxes]), 2)
    det_category = np.concatenate([tp_category, fp_category])
    det_score = np.round(np.concatenate([tp_score, fp_score]), score_decimals)
    undetected = rng.random(num_images) < undetected_image_fraction
    keep = ~undetected[det_image]
    shuffle = rng.permutation(np.flatnonzero(keep))
    results = [
        {"image_id": int(image_ids[o]), "category_id": int(c), "bbox": b, "score": s}
        for o, c, b, s in zip(
            det_image[shuffle].tolist(),
            det_category[shuffle].tolist(),
            det_boxes[shuffle].tolist(),
            det_score[shuffle].tolist(),
        )
    ]
    ground_truth = {
        "info": {"description": f"trivex-eval synthetic data, seed {seed}"},
        "images": images,
        "annotations": annotations,
        "categories": categories,
    }
    return ground_truth, results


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
