"""Seeded synthetic LVIS-format sets for the tests: every federated case by
construction (categories of all three frequencies, negative and
not-exhaustive lists, detections of categories an image says nothing about,
ignored ground truths, images without annotations, tied scores, images with
more detections than the per-image cap). With `segm`, objects are octagons
inside their boxes: polygons for the ground truths, RLEs for the results,
which keep their boxes only when `segm` is "with-boxes"."""

import numpy as np
from pycocotools import mask as reference_mask

HEIGHT, WIDTH = 480, 640


def _octagon(box):
    x, y, w, h = box
    return [
        x + w / 3,
        y,
        x + 2 * w / 3,
        y,
        x + w,
        y + h / 3,
        x + w,
        y + 2 * h / 3,
        x + 2 * w / 3,
        y + h,
        x + w / 3,
        y + h,
        x,
        y + 2 * h / 3,
        x,
        y + h / 3,
    ]


def _rle(box):
    rle = reference_mask.merge(reference_mask.frPyObjects([_octagon(box)], HEIGHT, WIDTH))
    return {"size": rle["size"], "counts": rle["counts"].decode("ascii")}


def generate(seed, num_images=40, num_categories=24, max_results=60, ignore_rate=0.1, segm=None):
    rng = np.random.default_rng(seed)
    frequency = np.array(["r", "c", "f"])[rng.integers(0, 3, num_categories)]
    frequency[:3] = ["r", "c", "f"]
    # Sparse, shuffled ids: positions and ids must never be confused.
    category_ids = rng.choice(np.arange(1, 10 * num_categories), num_categories, replace=False)
    image_ids = rng.choice(np.arange(1, 50 * num_images), num_images, replace=False)
    categories = [
        {"id": int(c), "name": f"c{c}", "frequency": str(f)}
        for c, f in zip(category_ids, frequency)
    ]
    images, annotations, results = [], [], []

    def boxes(count):
        w = np.exp(rng.uniform(np.log(3), np.log(300), count))
        h = w * np.exp(rng.uniform(-0.6, 0.6, count))
        return np.stack([rng.uniform(0, 400, count), rng.uniform(0, 300, count), w, h], 1)

    for n, image_id in enumerate(image_ids.tolist()):
        empty = n % 7 == 3
        present = (
            []
            if empty
            else rng.choice(category_ids, size=int(rng.integers(1, 5)), replace=False).tolist()
        )
        others = [int(c) for c in category_ids if c not in present]
        negative = rng.choice(others, size=int(rng.integers(0, 5)), replace=False).tolist()
        not_exhaustive = [c for c in present if rng.random() < 0.35]
        if rng.random() < 0.1 and negative:
            not_exhaustive.append(negative[0])
        images.append(
            {
                "id": image_id,
                "width": WIDTH,
                "height": HEIGHT,
                "neg_category_ids": negative,
                "not_exhaustive_category_ids": not_exhaustive,
            }
        )
        gt_boxes = []
        for category in present:
            for box in boxes(int(rng.integers(1, 5))):
                annotation = {
                    "id": len(annotations) + 1,
                    "image_id": image_id,
                    "category_id": int(category),
                    "bbox": box.round(2).tolist(),
                    "area": float(round(box[2] * box[3] * rng.uniform(0.4, 1), 2)),
                }
                if rng.random() < 2 * ignore_rate:
                    annotation["ignore"] = int(rng.random() < 0.5)
                if segm:
                    annotation["segmentation"] = [[round(v, 2) for v in _octagon(box)]]
                annotations.append(annotation)
                gt_boxes.append((category, box))
        count = int(rng.integers(0, max_results + 1))
        pool = present + negative
        for _k in range(count):
            kind = rng.random()
            if gt_boxes and kind < 0.45:
                category, box = gt_boxes[int(rng.integers(len(gt_boxes)))]
                box = box + rng.normal(0, 0.1, 4) * np.repeat(box[2:], 2)
                box[2:] = np.abs(box[2:])
            else:
                box = boxes(1)[0]
                category = (
                    pool[int(rng.integers(len(pool)))]
                    if pool and kind < 0.8
                    else int(rng.choice(category_ids))
                )
            result = {
                "image_id": image_id,
                "category_id": int(category),
                "bbox": box.round(2).tolist(),
                # Two decimals: many ties, within and across images.
                "score": float(round(rng.uniform(0.01, 1), 2)),
            }
            if segm:
                result["segmentation"] = _rle(result["bbox"])
                if segm != "with-boxes":
                    del result["bbox"]
            results.append(result)
    order = rng.permutation(len(results))
    results = [results[i] for i in order]
    gt = {"images": images, "annotations": annotations, "categories": categories}
    return gt, results
