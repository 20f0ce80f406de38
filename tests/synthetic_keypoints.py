"""Seeded synthetic person-keypoint data: a ground truth and a results set
with visible, occluded and unlabelled keypoints, people without any labelled
keypoint, crowds, several people per image, images without people and
images without results, exact hits and tied scores."""

from __future__ import annotations

from typing import Any

import numpy as np


def generate_keypoints(
    num_images: int = 300,
    seed: int = 0,
    num_keypoints: int = 17,
    num_categories: int = 1,
    people_per_image: float = 2.2,
    results_per_image: int = 20,
    with_boxes: bool = False,
    crowd_fraction: float = 0.03,
    unlabelled_fraction: float = 0.08,
    empty_image_fraction: float = 0.1,
    undetected_image_fraction: float = 0.05,
) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """Return (ground-truth dict, list of result dicts).

    Every image with results gets exactly `results_per_image` of them: the
    detections of its people (noisy copies, duplicates, now and then the
    ground truth itself) topped up with false positives. With `with_boxes`
    the results carry a "bbox" (so their area is the box's)."""
    rng = np.random.default_rng(seed)
    k = num_keypoints
    width, height = 640.0, 480.0
    image_ids = np.sort(rng.choice(10 * num_images + 10, num_images, replace=False) + 1)
    category_ids = np.arange(1, num_categories + 1)
    images = [
        {
            "id": int(i),
            "width": int(width),
            "height": int(height),
            "file_name": f"{int(i):012d}.jpg",
        }
        for i in image_ids
    ]
    categories = [
        {
            "id": int(c),
            "name": "person" if c == 1 else f"person-{c}",
            "supercategory": "person",
            "keypoints": [f"point-{j}" for j in range(k)],
            "skeleton": [],
        }
        for c in category_ids
    ]

    counts = rng.poisson(people_per_image, num_images)
    counts[rng.random(num_images) < empty_image_fraction] = 0
    owner = np.repeat(np.arange(num_images), counts)
    n = len(owner)
    boxes = _boxes(rng, n, width, height)
    crowd = rng.random(n) < crowd_fraction
    unlabelled = crowd | (rng.random(n) < unlabelled_fraction)
    category = category_ids[rng.integers(0, num_categories, n)]
    # Segment areas are a fraction of the box; a few people have area 0.
    area = np.round(boxes[:, 2] * boxes[:, 3] * rng.uniform(0.45, 0.9, n), 2)
    area[rng.random(n) < 0.01] = 0.0
    # v: 0 unlabelled (stored as 0, 0, 0), 1 occluded, 2 visible.
    points = _inside(rng, boxes, k)
    visibility = rng.choice((0, 1, 2), (n, k), p=(0.3, 0.2, 0.5))
    visibility[unlabelled] = 0
    points[visibility == 0] = 0.0
    gt_keypoints = np.concatenate([points, visibility[:, :, None]], axis=2).reshape(n, 3 * k)
    annotations = [
        {
            "id": a + 1,
            "image_id": int(image_ids[o]),
            "category_id": int(c),
            "bbox": b,
            "area": float(s),
            "iscrowd": int(w),
            "keypoints": kp,
            "num_keypoints": int(m),
            "segmentation": [],
        }
        for a, (o, c, b, s, w, kp, m) in enumerate(
            zip(
                owner.tolist(),
                category.tolist(),
                boxes.tolist(),
                area.tolist(),
                crowd.tolist(),
                _as_numbers(gt_keypoints),
                np.count_nonzero(visibility, axis=1).tolist(),
            )
        )
    ]

    # Detections of the people: most found, some twice; noise from a
    # hundredth to half of the person's size; an exact copy now and then.
    found = rng.random(n) < 0.85
    copies = np.where(found, 1 + rng.poisson(0.4, n), 0)
    source = np.repeat(np.arange(n), copies)
    size = np.sqrt(np.maximum(boxes[source, 2] * boxes[source, 3], 1.0))
    spread = rng.choice((0.01, 0.03, 0.08, 0.2, 0.5), len(source)) * size
    guess = _inside(rng, boxes[source], k)
    base = np.where((visibility[source] > 0)[:, :, None], points[source], guess)
    tp_points = base + rng.normal(0.0, 1.0, (len(source), k, 2)) * spread[:, None, None]
    exact = rng.random(len(source)) < 0.05
    tp_points[exact] = points[source][exact]
    tp_category = category[source].copy()
    confused = rng.random(len(source)) < 0.05
    tp_category[confused] = category_ids[rng.integers(0, num_categories, confused.sum())]
    tp_score = rng.beta(5, 2, len(source))
    tp_image = owner[source]

    # Top every image up to results_per_image with false positives.
    per_image = np.bincount(tp_image, minlength=num_images)
    fp_counts = np.maximum(results_per_image - per_image, 0)
    fp_image = np.repeat(np.arange(num_images), fp_counts)
    fp_points = _inside(rng, _boxes(rng, len(fp_image), width, height), k)
    fp_category = category_ids[rng.integers(0, num_categories, len(fp_image))]
    fp_score = rng.beta(2, 5, len(fp_image))

    det_image = np.concatenate([tp_image, fp_image])
    det_points = np.round(np.concatenate([tp_points, fp_points]), 2)
    det_category = np.concatenate([tp_category, fp_category])
    det_score = np.round(np.concatenate([tp_score, fp_score]), 2)
    # Results per image cut to results_per_image, best first, as a model's.
    order = np.lexsort((-det_score, det_image))
    rank = np.arange(len(order)) - np.searchsorted(det_image[order], det_image[order])
    undetected = rng.random(num_images) < undetected_image_fraction
    keep = order[(rank < results_per_image) & ~undetected[det_image[order]]]
    keep = rng.permutation(keep)
    det_visibility = rng.choice((0, 1, 2), (len(keep), k))
    det_keypoints = np.concatenate([det_points[keep], det_visibility[:, :, None]], axis=2).reshape(
        len(keep), 3 * k
    )
    results = []
    for o, c, s, kp in zip(
        det_image[keep].tolist(),
        det_category[keep].tolist(),
        det_score[keep].tolist(),
        _as_numbers(det_keypoints),
    ):
        result = {"image_id": int(image_ids[o]), "category_id": int(c), "keypoints": kp, "score": s}
        if with_boxes:
            xs, ys = kp[0::3], kp[1::3]
            result["bbox"] = [min(xs), min(ys), max(xs) - min(xs) + 2.0, max(ys) - min(ys) + 2.0]
        results.append(result)
    ground_truth = {
        "info": {"description": f"trivex-eval synthetic person keypoints, seed {seed}"},
        "images": images,
        "annotations": annotations,
        "categories": categories,
    }
    return ground_truth, results


def _as_numbers(rows):
    """Rows of (x, y, v) triples as JSON-like lists: v as an int."""
    lists = rows.tolist()
    for row in lists:
        row[2::3] = [int(v) for v in row[2::3]]
    return lists


def _boxes(rng, n, width, height):
    # Sides from 8 to 400 px, log-uniform: small, medium and large people.
    side = np.exp(rng.uniform(np.log(8.0), np.log(400.0), n))
    aspect = np.exp(rng.uniform(-0.9, 0.3, n))
    w = np.minimum(side * aspect, width - 1.0)
    h = np.minimum(side / aspect, height - 1.0)
    x = rng.uniform(0.0, 1.0, n) * (width - w)
    y = rng.uniform(0.0, 1.0, n) * (height - h)
    return np.round(np.stack([x, y, w, h], axis=1), 2)


def _inside(rng, boxes, k):
    """k points per box, inside it: shape (len(boxes), k, 2)."""
    u = rng.uniform(0.0, 1.0, (len(boxes), k, 2))
    return np.round(boxes[:, None, :2] + u * boxes[:, None, 2:4], 2)
