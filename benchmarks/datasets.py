"""The benchmarks' synthetic data: COCO-format dicts of boxes and of
polygon and RLE masks, the metric's per-image box and mask arrays, filled
annotation stores, and the cuts and id changes some benchmarks apply.
Each generator is seeded; the same arguments give the same data.
(LVIS-format files at full scale are written by lvis_scale.py.)"""

import copy
import json
import os
import random
import sys

import numpy as np

import trivex_eval_api_cpp as m
from trivex_eval.synthetic import generate

WIDTH, HEIGHT = 640, 480


# -- COCO-format dicts -------------------------------------------------------


def _box_detections(rng, boxes, gt_boxes, gt_cats, image_cats, categories):
    """Jittered copies of the ground truths, then background clutter, mostly
    in the image's own categories; 100 per image in total."""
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
    return dets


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
        dets = _box_detections(rng, boxes, gt_boxes, gt_cats, image_cats, categories)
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


def _polygon(rng, cx, cy, radius):
    """A star-shaped polygon, often concave, of 6 to 24 points."""
    k = int(rng.integers(6, 25))
    angles = np.sort(rng.uniform(0, 2 * np.pi, k))
    radii = radius * rng.uniform(0.5, 1.0, k)
    xs = np.clip(cx + radii * np.cos(angles), -2, WIDTH + 2)
    ys = np.clip(cy + radii * np.sin(angles), -2, HEIGHT + 2)
    return np.round(np.stack([xs, ys], axis=1).ravel(), 2)


def _uncompressed_rle(mask):
    """A crowd's segmentation as the uncompressed RLE the official API reads."""
    pixels = mask.reshape(-1, order="F")
    changes = np.flatnonzero(np.diff(pixels)) + 1
    counts = np.diff(np.concatenate(([0], changes, [pixels.size]))).tolist()
    return {"counts": ([0] + counts) if pixels[0] else counts, "size": [HEIGHT, WIDTH]}


def _add_clutter(rng, polygons, labels, cats, categories):
    """Polygons of no object up to 100 results, mostly in the image's own
    categories, with lower scores."""
    while len(polygons) < 100:
        radius = float(np.exp(rng.uniform(np.log(3), np.log(150))))
        polygons.append(
            _polygon(rng, rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT), radius).tolist()
        )
        category = (
            int(rng.choice(cats)) if rng.random() < 0.7 else int(rng.integers(1, categories + 1))
        )
        labels.append((category, float(rng.uniform(0.0, 0.7))))


def make_data(images, categories, seed):
    """Polygon ground truths (1% crowds as uncompressed RLE), about 7.3 per
    image of WIDTH x HEIGHT, and 100 compressed-RLE results per image:
    jittered copies of the objects and clutter."""
    from pycocotools import mask as mask_utils

    rng = np.random.default_rng(seed)
    image_infos, gts, results = [], [], []
    for image_id in range(1, images + 1):
        image_infos.append({"id": image_id, "width": WIDTH, "height": HEIGHT})
        cats = rng.choice(
            np.arange(1, categories + 1), size=min(categories, 1 + rng.poisson(2.0)), replace=False
        )
        polygons, labels = [], []
        for _ in range(rng.poisson(7.3)):
            radius = float(np.exp(rng.uniform(np.log(3), np.log(200))))
            cx, cy = rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT)
            polygon = _polygon(rng, cx, cy, radius)
            category = int(rng.choice(cats))
            crowd = rng.random() < 0.01
            gt = {
                "id": len(gts) + 1,
                "image_id": image_id,
                "category_id": category,
                "iscrowd": int(crowd),
            }
            rle = mask_utils.frPyObjects([polygon.tolist()], HEIGHT, WIDTH)[0]
            if crowd:
                gt["segmentation"] = _uncompressed_rle(mask_utils.decode(rle))
            else:
                gt["segmentation"] = [polygon.tolist()]
            gt["area"] = float(mask_utils.area(rle))
            gt["bbox"] = mask_utils.toBbox(rle).tolist()
            gts.append(gt)
            for _ in range(int(rng.integers(1, 4))):
                jitter = rng.normal(0, 0.06 * radius, polygon.shape)
                polygons.append((polygon + jitter).tolist())
                labels.append((category, float(rng.uniform(0.3, 1.0))))
        _add_clutter(rng, polygons, labels, cats, categories)
        rles = mask_utils.frPyObjects(polygons[:100], HEIGHT, WIDTH)
        for rle, (category, score) in zip(rles, labels[:100]):
            results.append(
                {
                    "image_id": image_id,
                    "category_id": category,
                    "segmentation": {"size": rle["size"], "counts": rle["counts"].decode("ascii")},
                    "score": round(score, 3),
                }
            )
    dataset = {
        "images": image_infos,
        "annotations": gts,
        "categories": [{"id": c, "name": str(c)} for c in range(1, categories + 1)],
    }
    return dataset, results


# The shapes of the box sets drawn by trivex_eval.synthetic: about 7 objects
# per image, with val2017's 100 results per image, or the 5-10 of a
# detector cut at a score threshold (on 5,000 images about 37,500 ground
# truths and 44,700 results).
SHAPES = {
    "val2017": dict(gts_per_image=7.3, false_positives_per_image=97.0),
    "sparse": dict(gts_per_image=7.8, false_positives_per_image=1.1),
}


def box_set(shape, images, categories, seed):
    """(ground truth, results) of one of SHAPES, scores to 3 decimals."""
    return generate(
        num_images=images,
        num_categories=categories,
        seed=seed,
        score_decimals=3,
        **SHAPES[shape],
    )


def subset(gt, results, images):
    """The data cut to its first `images` images."""
    keep = {image["id"] for image in gt["images"][:images]}
    small = dict(
        gt,
        images=gt["images"][:images],
        annotations=[a for a in gt["annotations"] if a["image_id"] in keep],
    )
    return small, [r for r in results if r["image_id"] in keep]


def as_strings(gt, results):
    """Copies with every image and category id made a string."""
    gt, results = copy.deepcopy(gt), copy.deepcopy(results)
    for image in gt["images"]:
        image["id"] = f"image-{image['id']}"
    for category in gt["categories"]:
        category["id"] = f"category-{category['id']}"
    for entry in gt["annotations"] + results:
        entry["image_id"] = f"image-{entry['image_id']}"
        entry["category_id"] = f"category-{entry['category_id']}"
    return gt, results


# -- the metric's per-image arrays -------------------------------------------


def make_arrays(images, categories, detections, seed):
    """Per image: about 7.3 ground truths, and `detections` predictions, a
    jittered copy or two of most objects plus clutter (xyxy boxes)."""
    rng = np.random.default_rng(seed)
    predictions, targets = [], []
    for _ in range(images):
        g = rng.poisson(7.3)
        wh = np.exp(rng.uniform(np.log(4), np.log(400), (g, 2)))
        xy = rng.uniform(0, 640 - wh)
        labels = rng.integers(1, categories + 1, g)
        targets.append(
            {
                "boxes": np.hstack([xy, xy + wh]),
                "labels": labels,
                "iscrowd": (rng.random(g) < 0.01).astype(np.int64),
            }
        )
        k = min(2 * g, detections)
        source = rng.integers(0, max(g, 1), k)
        if g:
            size = wh[source] * np.exp(rng.normal(0, 0.1, (k, 2)))
            corner = xy[source] + rng.normal(0, 0.05, (k, 2)) * wh[source]
            found_labels = labels[source]
        else:
            size = corner = np.zeros((0, 2))
            found_labels = np.zeros(0, np.int64)
        f = detections - k
        clutter = np.exp(rng.uniform(np.log(4), np.log(400), (f, 2)))
        clutter_xy = rng.uniform(0, 640 - clutter)
        predictions.append(
            {
                "boxes": np.vstack(
                    [
                        np.hstack([corner, corner + size]),
                        np.hstack([clutter_xy, clutter_xy + clutter]),
                    ]
                ),
                "scores": np.concatenate([rng.beta(5, 2, k), rng.beta(2, 5, f)]),
                "labels": np.concatenate([found_labels, rng.integers(1, categories + 1, f)]),
            }
        )
    return predictions, targets


def _ellipse_masks(centres, axes):
    masks = np.zeros((len(centres), HEIGHT, WIDTH), bool)
    for k, ((cx, cy), (a, b)) in enumerate(zip(centres, axes)):
        x0, x1 = max(int(cx - a), 0), min(int(cx + a) + 1, WIDTH)
        y0, y1 = max(int(cy - b), 0), min(int(cy + b) + 1, HEIGHT)
        y, x = np.mgrid[y0:y1, x0:x1]
        masks[k, y0:y1, x0:x1] = ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1
    return masks


def make_batch(seed, images, categories, detections):
    """Per image about 7.3 target ellipses and `detections` predictions: a
    jittered copy or two of most objects plus clutter."""
    rng = np.random.default_rng(seed)
    predictions, targets = [], []
    for _ in range(images):
        g = rng.poisson(7.3)
        axes = np.exp(rng.uniform(np.log(2), np.log(200), (g, 2)))
        centres = rng.uniform(0, [WIDTH, HEIGHT], (g, 2))
        labels = rng.integers(1, categories + 1, g)
        targets.append(
            {
                "masks": _ellipse_masks(centres, axes),
                "labels": labels,
                "iscrowd": (rng.random(g) < 0.01).astype(np.int64),
            }
        )
        k = min(2 * g, detections)
        source = rng.integers(0, max(g, 1), k)
        f = detections - k
        all_centres = np.vstack(
            [
                centres[source] + rng.normal(0, 0.05, (k, 2)) * axes[source]
                if g
                else np.zeros((0, 2)),
                rng.uniform(0, [WIDTH, HEIGHT], (f, 2)),
            ]
        )
        all_axes = np.vstack(
            [
                axes[source] * np.exp(rng.normal(0, 0.1, (k, 2))) if g else np.zeros((0, 2)),
                np.exp(rng.uniform(np.log(2), np.log(200), (f, 2))),
            ]
        )
        predictions.append(
            {
                "masks": _ellipse_masks(all_centres, all_axes),
                "scores": np.concatenate([rng.beta(5, 2, k), rng.beta(2, 5, f)]),
                "labels": np.concatenate(
                    [
                        labels[source] if g else np.zeros(0, np.int64),
                        rng.integers(1, categories + 1, f),
                    ]
                ),
            }
        )
    return predictions, targets


# -- annotation stores -------------------------------------------------------


def build_annotations(count, keys, seed, categories):
    """(image id, category id, dict) triples in image-major key order."""
    rng = random.Random(seed)
    per_key = count // keys
    entries = []
    next_id = 1
    for key in range(keys):
        image_id, category_id = key // categories + 1, key % categories + 1
        for _ in range(per_key):
            w, h = rng.uniform(1, 300), rng.uniform(1, 300)
            entries.append(
                (
                    float(image_id),
                    float(category_id),
                    {
                        "id": next_id,
                        "image_id": image_id,
                        "category_id": category_id,
                        "bbox": [rng.uniform(0, 600), rng.uniform(0, 400), w, h],
                        "area": w * h,
                        "iscrowd": int(rng.random() < 0.01),
                        "score": rng.random(),
                        "ignore": 0,
                    },
                )
            )
            next_id += 1
    return entries


def dict_bytes(annotation):
    return sys.getsizeof(annotation) + sum(sys.getsizeof(v) for v in annotation.values())


def lvis_stores(args, rng):
    """Ground-truth and detection stores at LVIS scale, with synthetic IoU
    rows; `args` gives images, categories and detections per image."""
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


# -- COCO-format files at scale ---------------------------------------------------


def _scale_boxes(rng, count):
    """Boxes with sides from 4 to 400 pixels, log-uniform, inside the image."""
    w = np.minimum(np.exp(rng.uniform(np.log(4), np.log(400), count)), WIDTH)
    h = np.minimum(w * np.exp(rng.uniform(-0.7, 0.7, count)), HEIGHT)
    return np.stack([rng.uniform(0, WIDTH - w), rng.uniform(0, HEIGHT - h), w, h], axis=1)


def _scale_rows(rng, images, categories, gt_per_image, results_per_image):
    """(gt image, gt category, gt boxes, crowd, dt image, dt category, dt
    boxes, score), every column a NumPy array: per image a Poisson number
    of objects in a few categories, results of about `results_per_image`
    per image, jittered copies of the objects first, then clutter."""
    gt_count = rng.poisson(gt_per_image, images)
    gt_image = np.repeat(np.arange(1, images + 1), gt_count)
    image_cats = rng.integers(1, categories + 1, (images, 4))
    gt_cat = image_cats[gt_image - 1, rng.integers(0, 4, len(gt_image))]
    gt_box = _scale_boxes(rng, len(gt_image))
    crowd = (rng.random(len(gt_image)) < 0.01).astype(np.int64)
    copies = rng.integers(0, 3, len(gt_image))
    source = np.repeat(np.arange(len(gt_image)), copies)
    side = np.repeat(gt_box[source, 2:], 2, axis=1)
    jittered = gt_box[source] + rng.normal(0.0, 0.08, (len(source), 4)) * side
    jittered[:, 2:] = np.maximum(jittered[:, 2:], 1.0)
    clutter_count = np.maximum(
        results_per_image - np.bincount(gt_image[source], minlength=images + 1)[1:], 0
    )
    clutter_image = np.repeat(np.arange(1, images + 1), clutter_count)
    own = rng.random(len(clutter_image)) < 0.7
    clutter_cat = np.where(
        own,
        image_cats[clutter_image - 1, rng.integers(0, 4, len(clutter_image))],
        rng.integers(1, categories + 1, len(clutter_image)),
    )
    dt_image = np.concatenate([gt_image[source], clutter_image])
    order = np.argsort(dt_image, kind="stable")
    dt_cat = np.concatenate([gt_cat[source], clutter_cat])[order]
    dt_box = np.concatenate([jittered, _scale_boxes(rng, len(clutter_image))])[order]
    score = np.concatenate(
        [rng.uniform(0.3, 1.0, len(source)), rng.uniform(0.0, 0.7, len(clutter_image))]
    )[order]
    return gt_image, gt_cat, gt_box, crowd, dt_image[order], dt_cat, dt_box, score


def _write_lines(handle, rows, line):
    """`rows` (a tuple of columns) written as JSON list elements by the
    format `line`, in chunks: no text of the whole file in memory."""
    count = len(rows[0])
    for start in range(0, count, 200000):
        stop = min(start + 200000, count)
        parts = [column[start:stop].tolist() for column in rows]
        text = ",\n".join(line(*values) for values in zip(*parts))
        handle.write(("," if start else "") + text)


def _float32(values):
    # Detectors write float32 values widened to double: long decimal forms.
    return values.astype(np.float32).astype(np.float64)


def _write_pair(path_gt, path_res, images, categories, rows):
    """The ground-truth and results files of `rows` (as _scale_rows makes
    them) over images 1..`images`."""
    gi, gc, gb, crowd, di, dc, db, score = rows
    with open(path_gt, "w") as handle:
        image_list = [{"id": i, "width": WIDTH, "height": HEIGHT} for i in range(1, images + 1)]
        cats = [{"id": c, "name": f"category_{c}"} for c in range(1, categories + 1)]
        handle.write('{"images": ' + json.dumps(image_list) + ', "categories": ')
        handle.write(json.dumps(cats) + ', "annotations": [')
        number = np.arange(1, len(gi) + 1)
        area = gb[:, 2] * gb[:, 3]
        _write_lines(
            handle,
            (number, gi, gc, gb[:, 0], gb[:, 1], gb[:, 2], gb[:, 3], area, crowd),
            lambda n, i, c, x, y, w, h, a, z: (
                f'{{"id": {n}, "image_id": {i}, "category_id": {c}, '
                f'"bbox": [{x!r}, {y!r}, {w!r}, {h!r}], "area": {a!r}, "iscrowd": {z}}}'
            ),
        )
        handle.write("]}")
    with open(path_res, "w") as handle:
        handle.write("[")
        _write_lines(
            handle,
            (di, dc, db[:, 0], db[:, 1], db[:, 2], db[:, 3], score),
            lambda i, c, x, y, w, h, s: (
                f'{{"image_id":{i},"category_id":{c},'
                f'"bbox":[{x!r},{y!r},{w!r},{h!r}],"score":{s!r}}}'
            ),
        )
        handle.write("]")


def write_scale_files(
    directory, images, categories, gt_per_image, results_per_image, subset, seed=0, decimals=None
):
    """Writes gt.json and results.json of the given shape into `directory`,
    and the same sets cut to the first `subset` images into
    `directory`/subset (built with NumPy, written in chunks); returns the
    four paths and the counts of ground truths and results. Results hold
    float32 values widened to double, as detectors write them, or with
    `decimals`, boxes rounded to that many places and scores to three more.
    """
    rng = np.random.default_rng(seed)
    rows = list(_scale_rows(rng, images, categories, gt_per_image, results_per_image))
    if decimals is None:
        rows[6], rows[7] = _float32(rows[6]), _float32(rows[7])
    else:
        rows[6], rows[7] = rows[6].round(decimals), rows[7].round(decimals + 3)
    os.makedirs(os.path.join(directory, "subset"), exist_ok=True)
    paths = [
        os.path.join(directory, *name)
        for name in (
            ("gt.json",),
            ("results.json",),
            ("subset", "gt.json"),
            ("subset", "results.json"),
        )
    ]
    _write_pair(paths[0], paths[1], images, categories, rows)
    keep_gt, keep_dt = rows[0] <= subset, rows[4] <= subset
    cut = [column[keep_gt if k < 4 else keep_dt] for k, column in enumerate(rows)]
    _write_pair(paths[2], paths[3], subset, categories, cut)
    return paths, len(rows[0]), len(rows[4])
