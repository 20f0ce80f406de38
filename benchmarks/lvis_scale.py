"""Synthetic LVIS-format files at LVIS v1 val scale, for the benchmarks.

19,809 images, 1,203 categories (337 rare, 461 common, 405 frequent), about
245,000 ground truths with polygon outlines, negative and not-exhaustive
category lists on every image, and 300 box results per image (about 5.9
million), written as the two JSON files a user evaluates. Results are
jittered copies of the ground truths, detections of the image's negative
categories and of categories the image says nothing about (which the
federated rules drop), with float32-like coordinates and scores as detectors
write them. Built with NumPy and written in chunks, so making the files costs
far less memory than reading them back.
"""

import json
import os

import numpy as np

FREQUENCIES = {"r": 337, "c": 461, "f": 405}


def _float32_text(values):
    # Detectors write float32 values widened to double: long decimal forms.
    return [repr(v) for v in values.astype(np.float32).astype(np.float64).tolist()]


def write_files(directory, images=19809, per_image=300, seed=0, subset=2000):
    """Writes gt.json and results.json into `directory`, and the same files
    cut to the first `subset` images into `directory`/subset; returns the
    four paths (full gt, full results, subset gt, subset results)."""
    os.makedirs(directory, exist_ok=True)
    gt_path = os.path.join(directory, "gt.json")
    res_path = os.path.join(directory, "results.json")
    os.makedirs(os.path.join(directory, "subset"), exist_ok=True)
    sub_gt_path = os.path.join(directory, "subset", "gt.json")
    sub_res_path = os.path.join(directory, "subset", "results.json")
    sub_results = []
    rng = np.random.default_rng(seed)
    frequency = np.repeat(list(FREQUENCIES), list(FREQUENCIES.values()))
    rng.shuffle(frequency)
    num_cats = len(frequency)
    weight = np.select([frequency == "f", frequency == "c"], [30.0, 3.0], 0.3)
    weight /= weight.sum()
    categories = [
        {
            "id": c + 1,
            "name": f"category_{c + 1}",
            "synset": f"synset_{c + 1}.n.01",
            "frequency": str(frequency[c]),
            "image_count": 1,
            "instance_count": 1,
        }
        for c in range(num_cats)
    ]
    image_ids = np.sort(rng.choice(600000, size=images, replace=False) + 1)
    width, height = 640.0, 480.0

    image_entries, annotations = [], []
    res_chunks = []
    ann_id = 1
    with open(res_path, "w", encoding="utf-8") as res_file:
        res_file.write("[")
        first = True
        for index, image_id in enumerate(image_ids.tolist()):
            if index == subset:
                sub_annotations, sub_images = list(annotations), list(image_entries)
            present = rng.choice(
                num_cats, size=min(num_cats, 1 + rng.poisson(2.6)), replace=False, p=weight
            )
            counts = rng.geometric(0.4, size=len(present)) + rng.poisson(0.9, size=len(present))
            gt_cat = np.repeat(present, counts)
            g = len(gt_cat)
            w = np.exp(rng.uniform(np.log(4), np.log(400), g))
            h = np.minimum(w * np.exp(rng.uniform(-0.7, 0.7, g)), height)
            w = np.minimum(w, width)
            x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
            for k in range(g):
                x0, y0, x1, y1 = x[k], y[k], x[k] + w[k], y[k] + h[k]
                outline = [
                    x0,
                    y0,
                    (x0 + x1) / 2,
                    y0 - 0.0,
                    x1,
                    y0,
                    x1,
                    (y0 + y1) / 2,
                    x1,
                    y1,
                    (x0 + x1) / 2,
                    y1,
                    x0,
                    y1,
                    x0,
                    (y0 + y1) / 2,
                ]
                annotations.append(
                    {
                        "id": ann_id,
                        "image_id": image_id,
                        "category_id": int(gt_cat[k]) + 1,
                        "bbox": [round(float(v), 2) for v in (x[k], y[k], w[k], h[k])],
                        "area": round(float(w[k] * h[k] * rng.uniform(0.5, 0.9)), 2),
                        "segmentation": [[round(float(v), 2) for v in outline]],
                    }
                )
                ann_id += 1
            others = np.setdiff1d(np.arange(num_cats), present)
            negative = rng.choice(others, size=min(len(others), rng.integers(2, 12)), replace=False)
            not_exhaustive = present[rng.random(len(present)) < 0.2]
            image_entries.append(
                {
                    "id": image_id,
                    "width": int(width),
                    "height": int(height),
                    "neg_category_ids": sorted(int(c) + 1 for c in negative),
                    "not_exhaustive_category_ids": sorted(int(c) + 1 for c in not_exhaustive),
                    "file_name": f"{image_id:012d}.jpg",
                }
            )

            # Results: jittered ground truths, then detections of negative,
            # present and unrelated categories, 300 in all.
            near = min(per_image, 4 * g)
            source = rng.integers(0, g, size=near)
            jitter = rng.normal(0, 0.08, size=(near, 4))
            bx = x[source] + jitter[:, 0] * w[source]
            by = y[source] + jitter[:, 1] * h[source]
            bw = w[source] * np.exp(jitter[:, 2])
            bh = h[source] * np.exp(jitter[:, 3])
            cat = gt_cat[source].copy()
            wrong = rng.random(near) < 0.1
            cat[wrong] = rng.integers(0, num_cats, size=int(wrong.sum()))
            rest = per_image - near
            rw = np.exp(rng.uniform(np.log(4), np.log(400), rest))
            rh = np.minimum(rw * np.exp(rng.uniform(-0.7, 0.7, rest)), height)
            rw = np.minimum(rw, width)
            rx, ry = rng.uniform(0, width - rw), rng.uniform(0, height - rh)
            pool = np.concatenate([present, negative])
            rc = np.where(
                rng.random(rest) < 0.5,
                rng.choice(pool, size=rest),
                rng.integers(0, num_cats, size=rest),
            )
            bx, by = np.concatenate([bx, rx]), np.concatenate([by, ry])
            bw, bh = np.concatenate([bw, rw]), np.concatenate([bh, rh])
            cat = np.concatenate([cat, rc])
            score = np.concatenate([rng.uniform(0.3, 1.0, near), rng.uniform(0, 0.6, rest)])
            columns = [_float32_text(v) for v in (bx, by, bw, bh, score)]
            start = len(res_chunks)
            for a, b, c, d, s, k in zip(*columns, cat.tolist()):
                res_chunks.append(
                    f'{{"image_id": {image_id}, "category_id": {k + 1}, '
                    f'"bbox": [{a}, {b}, {c}, {d}], "score": {s}}}'
                )
            if index < subset:
                sub_results.extend(res_chunks[start:])
            if len(res_chunks) > 200000:
                res_file.write(("" if first else ", ") + ", ".join(res_chunks))
                first = False
                res_chunks = []
        if res_chunks:
            res_file.write(("" if first else ", ") + ", ".join(res_chunks))
        res_file.write("]")
    if images <= subset:
        sub_annotations, sub_images = annotations, image_entries
    for path, entries, anns in (
        (gt_path, image_entries, annotations),
        (sub_gt_path, sub_images, sub_annotations),
    ):
        with open(path, "w", encoding="utf-8") as gt_file:
            json.dump(
                {
                    "info": {"description": "synthetic LVIS-format set"},
                    "images": entries,
                    "annotations": anns,
                    "categories": categories,
                    "licenses": [],
                },
                gt_file,
            )
    with open(sub_res_path, "w", encoding="utf-8") as handle:
        handle.write("[" + ", ".join(sub_results) + "]")
    return gt_path, res_path, sub_gt_path, sub_res_path
