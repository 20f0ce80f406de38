"""Seeded synthetic COCO-format data: a ground truth and a results set that
exercise every part of the evaluation (crowds, all area ranges, empty images,
images without detections, duplicates, false positives, tied scores), for
boxes, masks, person keypoints and the LVIS format."""

from __future__ import annotations

import copy
import json
import os
from collections.abc import Iterator
from typing import Any

import numpy as np

from . import mask as mask_api
from .outputs import write_atomically

KINDS = ("bbox", "segm", "keypoints")
# The 17 COCO person keypoints and their skeleton (links number them from 1).
KEYPOINT_NAMES = [
    "nose", "left_eye", "right_eye", "left_ear", "right_ear", "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist",
    "left_hip", "right_hip", "left_knee", "right_knee", "left_ankle", "right_ankle",
]  # fmt: skip
SKELETON = [
    [16, 14], [14, 12], [17, 15], [15, 13], [12, 13], [6, 12], [7, 13], [6, 7], [6, 8],
    [7, 9], [8, 10], [9, 11], [2, 3], [1, 2], [1, 3], [2, 4], [3, 5], [4, 6], [5, 7],
]  # fmt: skip


def dataset(
    kind: str = "bbox", num_images: int = 300, seed: int = 0, lvis: bool = False
) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """(ground-truth dict, results list) for an evaluation of `kind` ("bbox",
    "segm" or "keypoints"); with `lvis`, in the LVIS format (boxes or masks).
    The boxes are those of `generate` for the same seed."""
    if kind not in KINDS:
        raise ValueError(f'kind: {kind!r} is not one of "bbox", "segm" and "keypoints"')
    if kind == "keypoints":
        if lvis:
            raise ValueError('kind: LVIS data has no keypoints; use "bbox" or "segm"')
        return generate_keypoints(num_images, seed)
    gt, results = generate(num_images=num_images, seed=seed)
    if kind == "segm":
        gt, results = with_masks(gt, results)
    if lvis:
        gt = as_lvis(gt, seed)
    return gt, results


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


def batches(
    num_images: int = 64, batch_size: int = 16, seed: int = 0
) -> Iterator[tuple[list[dict[str, Any]], list[dict[str, Any]]]]:
    """`generate`'s boxes as a training loop sees them: per batch of images,
    (predictions, targets), lists of per-image dicts of NumPy arrays, boxes
    as x, y, width, height (predictions: "boxes", "scores", "labels";
    targets: "boxes", "labels", "iscrowd", "area"). Each image's results keep
    their order in the results list, so that tied scores rank as there."""
    gt, results = generate(num_images=num_images, seed=seed)
    per_image: dict[Any, tuple[list, list]] = {image["id"]: ([], []) for image in gt["images"]}
    for annotation in gt["annotations"]:
        per_image[annotation["image_id"]][0].append(annotation)
    for result in results:
        per_image[result["image_id"]][1].append(result)
    images = list(per_image.values())
    for start in range(0, len(images), batch_size):
        chunk = images[start : start + batch_size]
        yield [_prediction(found) for _, found in chunk], [_target(known) for known, _ in chunk]


def _prediction(results):
    return {
        "boxes": np.array([r["bbox"] for r in results], dtype=np.float64).reshape(-1, 4),
        "scores": np.array([r["score"] for r in results], dtype=np.float64),
        "labels": np.array([r["category_id"] for r in results], dtype=np.int64),
    }


def _target(annotations):
    return {
        "boxes": np.array([a["bbox"] for a in annotations], dtype=np.float64).reshape(-1, 4),
        "labels": np.array([a["category_id"] for a in annotations], dtype=np.int64),
        "iscrowd": np.array([a["iscrowd"] for a in annotations], dtype=np.int64),
        "area": np.array([a["area"] for a in annotations], dtype=np.float64),
    }


def write_files(
    folder: str | os.PathLike[str], gt: dict[str, Any], results: list[dict[str, Any]]
) -> list[str]:
    """Write `gt` and `results` as folder/gt.json and folder/results.json
    (the folder made if missing); returns the two paths."""
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, "gt.json"), os.path.join(folder, "results.json")]
    for path, document in zip(paths, (gt, results)):
        write_atomically(path, lambda handle, document=document: json.dump(document, handle))
    return paths


def _octagon(box):
    """The octagon inscribed in a box, as a flat polygon."""
    x, y, w, h = box
    xs = [x + w / 3, x + 2 * w / 3, x + w, x + w, x + 2 * w / 3, x + w / 3, x, x]
    ys = [y, y, y + h / 3, y + 2 * h / 3, y + h, y + h, y + 2 * h / 3, y + h / 3]
    return [round(v, 2) for pair in zip(xs, ys) for v in pair]


def with_masks(
    gt: dict[str, Any], results: list[dict[str, Any]]
) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """Copies with masks: each ground truth the octagon inside its box as a
    polygon, each result that octagon as a compressed RLE in place of its box
    (its area and box then come from the mask, as for mask-only results)."""
    gt = copy.deepcopy(gt)
    sizes = {image["id"]: (image["height"], image["width"]) for image in gt["images"]}
    for annotation in gt["annotations"]:
        annotation["segmentation"] = [_octagon(annotation["bbox"])]
    masked = []
    for result in results:
        height, width = sizes[result["image_id"]]
        parts = mask_api.frPyObjects([_octagon(result["bbox"])], height, width)
        rle = mask_api.merge(parts if isinstance(parts, list) else [parts])
        entry = {k: v for k, v in result.items() if k != "bbox"}
        entry["segmentation"] = {"size": rle["size"], "counts": rle["counts"].decode("ascii")}
        masked.append(entry)
    return gt, masked


def as_lvis(gt: dict[str, Any], seed: int = 0) -> dict[str, Any]:
    """A copy of a COCO ground truth in the LVIS format: categories of all
    three frequencies, per image a list of negative categories (some not
    present there) and of not exhaustively annotated ones; crowd flags go, as
    LVIS has none."""
    rng = np.random.default_rng(seed + 1)
    gt = copy.deepcopy(gt)
    for n, category in enumerate(gt["categories"]):
        category["frequency"] = "rcf"[n % 3]
    category_ids = [c["id"] for c in gt["categories"]]
    present: dict[Any, set] = {image["id"]: set() for image in gt["images"]}
    for annotation in gt["annotations"]:
        annotation.pop("iscrowd", None)
        present[annotation["image_id"]].add(annotation["category_id"])
    for image in gt["images"]:
        here = present[image["id"]]
        image["neg_category_ids"] = [
            c for c in category_ids if c not in here and rng.random() < 0.3
        ]
        image["not_exhaustive_category_ids"] = [c for c in sorted(here) if rng.random() < 0.15]
    return gt


def generate_keypoints(
    num_images: int = 300, seed: int = 0, people_per_image: float = 3.0
) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """(ground truth, results) of person keypoints: people with labelled and
    unlabelled keypoints, some crowds and people without keypoints, results
    without boxes near most people and a few elsewhere."""
    rng = np.random.default_rng(seed)
    gt, _ = generate(num_images=num_images, seed=seed, num_categories=1, gts_per_image=0.0)
    gt["categories"] = [
        {"id": 1, "name": "person", "supercategory": "person", "keypoints": KEYPOINT_NAMES,
         "skeleton": SKELETON}
    ]  # fmt: skip
    widths = np.array([image["width"] for image in gt["images"]])
    heights = np.array([image["height"] for image in gt["images"]])
    owner = np.repeat(np.arange(num_images), rng.poisson(people_per_image, num_images))
    boxes = _boxes(rng, widths[owner], heights[owner])
    points = _points_inside(rng, boxes)
    labelled = rng.random((len(owner), len(KEYPOINT_NAMES))) < 0.7
    labelled[rng.random(len(owner)) < 0.05] = False  # people without keypoints
    crowd = rng.random(len(owner)) < 0.03
    image_ids = [image["id"] for image in gt["images"]]
    gt["annotations"] = [
        _person(n + 1, image_ids[o], boxes[n], points[n], labelled[n], crowd[n])
        for n, o in enumerate(owner.tolist())
    ]
    return gt, _keypoint_results(rng, owner, boxes, points, widths, heights, image_ids)


def _points_inside(rng, boxes):
    """17 (x, y) points per box, inside it."""
    fraction = rng.uniform(0.0, 1.0, (len(boxes), len(KEYPOINT_NAMES), 2))
    return np.round(boxes[:, None, :2] + fraction * boxes[:, None, 2:], 2)


def _person(ann_id, image_id, box, points, labelled, crowd):
    visibility = np.where(labelled, 2, 0)
    keypoints = np.concatenate([np.where(labelled[:, None], points, 0.0), visibility[:, None]], 1)
    return {
        "id": ann_id,
        "image_id": int(image_id),
        "category_id": 1,
        "bbox": box.tolist(),
        "area": float(round(box[2] * box[3] * 0.6, 2)),
        "iscrowd": int(crowd),
        "num_keypoints": int(labelled.sum()),
        "keypoints": [float(v) if i % 3 < 2 else int(v) for i, v in enumerate(keypoints.ravel())],
    }


def _keypoint_results(rng, owner, boxes, points, widths, heights, image_ids):
    """Most people found once, with keypoints moved by a few percent of their
    size; false positives at random places. Scores of two decimals tie."""
    found = rng.random(len(owner)) < 0.85
    scale = np.sqrt(boxes[:, 2] * boxes[:, 3])[:, None, None]
    moved = points + rng.normal(0.0, 0.06, points.shape) * scale
    fp_owner = np.repeat(np.arange(len(widths)), rng.poisson(1.0, len(widths)))
    fp_points = _points_inside(rng, _boxes(rng, widths[fp_owner], heights[fp_owner]))
    where = np.concatenate([owner[found], fp_owner])
    people = np.concatenate([moved[found], fp_points])
    scores = np.concatenate([rng.beta(5, 2, found.sum()), rng.beta(2, 5, len(fp_owner))])
    results = []
    for n in rng.permutation(len(where)).tolist():
        flat = np.concatenate([np.round(people[n], 2), np.ones((len(KEYPOINT_NAMES), 1))], 1)
        results.append(
            {
                "image_id": int(image_ids[where[n]]),
                "category_id": 1,
                "keypoints": flat.ravel().tolist(),
                "score": float(round(scores[n], 2)),
            }
        )
    return results
