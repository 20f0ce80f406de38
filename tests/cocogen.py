"""Seeded generator of COCO-format ground truth and results.

The data is built to reach the corners of the evaluation rule, not to look
like a real detector: crowds with several detections inside them, explicit
"ignore" flags, heavily tied scores, images without ground truths and images
without detections, categories that have detections but no ground truths,
objects whose area lies exactly on the 32**2 and 96**2 range bounds, exact
copies of ground truths (IoU 1.0) and images flooded with more detections
than the usual detection limits.

`generate(seed, kind=...)` returns a ground-truth dataset dict (as a COCO
annotation file holds it) and a list of result dicts (as a results file
holds it). Every call builds new objects, because pycocotools changes the
dicts it is given. Kinds:

- "bbox": boxes only.
- "polygon": segmentation masks; non-crowd ground truths are polygons,
  crowds uncompressed RLE, results compressed RLE.
- "rle": the same shapes, non-crowd ground truths as compressed RLE.
- "keypoints": 17 keypoints per object, some ground truths without any
  visible keypoint (pycocotools ignores those).

`VAL2017` holds the sizes of the COCO val2017 detection set for benchmarks.
"""

from dataclasses import dataclass

import numpy as np

KINDS = ("bbox", "polygon", "rle", "keypoints")
KEYPOINT_COUNT = 17

# Widths x heights whose products are exactly the bounds of the standard
# area ranges, 32**2 = 1024 and 96**2 = 9216.
EDGE_SIZES = ((32, 32), (16, 64), (64, 16), (96, 96), (48, 192), (192, 48))

# A coarse score grid: ties inside an image and across images are common.
SCORE_GRID = np.round(np.linspace(0.05, 1.0, 20), 2)


@dataclass(frozen=True)
class Sizes:
    images: int = 30
    categories: int = 6
    gts_per_image: float = 4.0
    dets_per_image: float = 10.0
    # Extra detections for a few images, beyond the detection limits 100 and
    # 300 (one category gets most of them).
    floods: tuple = (110, 310)
    image_size: tuple = (200, 320)


SMALL = Sizes()
VAL2017 = Sizes(
    images=5000,
    categories=80,
    gts_per_image=8.0,
    dets_per_image=108.0,
    floods=tuple(101 + (7 * i) % 60 for i in range(50)),
    image_size=(320, 640),
)


@dataclass
class CocoData:
    gt: dict
    dt: list


def _box_size(rng, integral):
    """(w, h) drawn evenly from small, medium, large and on-the-bound sizes."""
    band = rng.integers(4)
    if band == 0:
        return EDGE_SIZES[rng.integers(len(EDGE_SIZES))]
    low, high = ((3, 31), (33, 95), (97, 180))[band - 1]
    w, h = rng.uniform(low, high, size=2)
    if integral:
        return int(w), int(h)
    return float(w), float(h)


def _place(rng, w, h, width, height, integral):
    x = rng.uniform(0, max(width - w, 0))
    y = rng.uniform(0, max(height - h, 0))
    if integral:
        return int(x), int(y)
    return float(x), float(y)


def _jitter_box(rng, box, width, height, integral):
    """A detection near `box`; the spread varies so IoUs cover 0 to 1."""
    x, y, w, h = box
    spread = rng.choice((0.02, 0.05, 0.1, 0.2, 0.4))
    nx = x + rng.normal(0, spread * w)
    ny = y + rng.normal(0, spread * h)
    nw = max(1.0, w * np.exp(rng.normal(0, spread)))
    nh = max(1.0, h * np.exp(rng.normal(0, spread)))
    nx = min(max(nx, 0.0), max(width - nw, 0.0))
    ny = min(max(ny, 0.0), max(height - nh, 0.0))
    if integral:
        nx, ny = int(nx), int(ny)
        nw = max(1, min(int(round(nw)), width - nx))
        nh = max(1, min(int(round(nh)), height - ny))
        return [nx, ny, nw, nh]
    return [float(nx), float(ny), float(nw), float(nh)]


def _inside(rng, box, integral):
    """A box that lies within `box` (for detections inside a crowd)."""
    x, y, w, h = box
    fw, fh = rng.uniform(0.15, 0.6, size=2)
    iw, ih = max(1.0, w * fw), max(1.0, h * fh)
    ix = x + rng.uniform(0, w - iw)
    iy = y + rng.uniform(0, h - ih)
    if integral:
        ix, iy = int(np.ceil(ix)), int(np.ceil(iy))
        iw = max(1, min(int(iw), x + w - ix))
        ih = max(1, min(int(ih), y + h - iy))
        return [ix, iy, iw, ih]
    return [float(ix), float(iy), float(iw), float(ih)]


# ----------------------------------------------------------------------------
# Masks, for the segmentation kinds. Shapes are integer-aligned rectangles
# with an optional notch cut from one corner (an L shape), so the polygon
# and the mask describe exactly the same pixels.


def _shape(rng, box):
    x, y, w, h = box
    notch = None
    if w >= 4 and h >= 4 and rng.random() < 0.4:
        notch = (int(rng.integers(1, w // 2 + 1)), int(rng.integers(1, h // 2 + 1)))
    return (x, y, w, h, notch)


def _mask(shape, width, height):
    x, y, w, h, notch = shape
    mask = np.zeros((height, width), dtype=np.uint8, order="F")
    mask[y : y + h, x : x + w] = 1
    if notch is not None:
        nw, nh = notch
        mask[y : y + nh, x + w - nw : x + w] = 0
    return mask


def _polygon(shape):
    x, y, w, h, notch = shape
    if notch is None:
        return [[x, y, x + w, y, x + w, y + h, x, y + h]]
    nw, nh = notch
    return [[x, y, x + w - nw, y, x + w - nw, y + nh, x + w, y + nh, x + w, y + h, x, y + h]]


def _uncompressed_rle(mask):
    flat = np.asfortranarray(mask).reshape(-1, order="F")
    changes = np.flatnonzero(np.diff(flat)) + 1
    bounds = np.concatenate(([0], changes, [flat.size]))
    counts = np.diff(bounds).tolist()
    if flat[0] == 1:
        counts = [0] + counts
    return {"counts": counts, "size": list(mask.shape)}


def _compressed_rle(mask):
    from pycocotools import mask as mask_utils

    rle = mask_utils.encode(np.asfortranarray(mask))
    return {"counts": rle["counts"].decode("ascii"), "size": list(rle["size"])}


# ----------------------------------------------------------------------------
# Keypoints.


def _gt_keypoints(rng, box, visible):
    x, y, w, h = box
    xs = rng.uniform(x, x + w, KEYPOINT_COUNT)
    ys = rng.uniform(y, y + h, KEYPOINT_COUNT)
    if visible:
        vs = rng.choice((0, 1, 2), KEYPOINT_COUNT, p=(0.3, 0.2, 0.5))
    else:
        vs = np.zeros(KEYPOINT_COUNT, dtype=int)
    keypoints = []
    for kx, ky, kv in zip(xs, ys, vs):
        keypoints += [float(kx), float(ky), int(kv)] if kv else [0, 0, 0]
    return keypoints, int(np.count_nonzero(vs))


def _dt_keypoints(rng, box, gt_keypoints):
    x, y, w, h = box
    spread = rng.choice((0.01, 0.03, 0.08, 0.2, 0.5)) * np.sqrt(max(w * h, 1.0))
    keypoints = []
    for k in range(KEYPOINT_COUNT):
        gx, gy, gv = gt_keypoints[3 * k : 3 * k + 3] if gt_keypoints else (0, 0, 0)
        if not gv:
            gx, gy = rng.uniform(x, x + w), rng.uniform(y, y + h)
        keypoints += [float(gx + rng.normal(0, spread)), float(gy + rng.normal(0, spread)), 1]
    return keypoints


# ----------------------------------------------------------------------------


def generate(seed, kind="bbox", sizes=SMALL):
    """Ground truth and results for one seed; see the module docstring."""
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}")
    rng = np.random.default_rng(seed)
    integral = kind in ("polygon", "rle")
    masks = integral

    category_ids = sorted(
        int(c)
        for c in rng.choice(np.arange(1, 4 * sizes.categories + 1), sizes.categories, replace=False)
    )
    # One category in six (at least one) has detections but never a ground truth.
    no_gt = set(category_ids[::6])
    gt_categories = [c for c in category_ids if c not in no_gt]
    weights = rng.uniform(0.2, 1.0, len(gt_categories))
    weights /= weights.sum()

    image_ids = sorted(
        int(i) for i in rng.choice(np.arange(1, 20 * sizes.images + 1), sizes.images, replace=False)
    )
    images, gts, dts = [], [], []
    # A tenth of the images (at least one) without ground truths, another
    # tenth without detections, and one image with neither.
    order = [int(i) for i in rng.permutation(image_ids)]
    tenth = max(1, len(order) // 10)
    without_gts = set(order[:tenth])
    without_dts = set(order[tenth - 1 : 2 * tenth])
    floods = dict(zip(order[2 * tenth :], sizes.floods))

    def add_detection(image, category, box, shape=None, gt_keypoints=None):
        det = {
            "image_id": image["id"],
            "category_id": int(category),
            "score": float(rng.choice(SCORE_GRID)),
        }
        if kind == "bbox":
            det["bbox"] = box
        elif masks:
            det["segmentation"] = _compressed_rle(
                _mask(shape or _shape(rng, box), image["width"], image["height"])
            )
        else:
            det["keypoints"] = _dt_keypoints(rng, box, gt_keypoints)
        dts.append(det)

    for image_id in image_ids:
        width, height = (int(v) for v in rng.integers(*sizes.image_size, size=2))
        image = {
            "id": image_id,
            "width": width,
            "height": height,
            "file_name": f"{image_id:012d}.jpg",
        }
        images.append(image)
        first_dt = len(dts)

        gt_count = 0 if image_id in without_gts else int(rng.poisson(sizes.gts_per_image))
        for _ in range(gt_count):
            category = int(rng.choice(gt_categories, p=weights))
            crowd = rng.random() < 0.06
            w, h = _box_size(rng, integral)
            if crowd:
                w, h = (min(2 * w, width), min(2 * h, height))
            w, h = min(w, width), min(h, height)
            x, y = _place(rng, w, h, width, height, integral)
            box = [x, y, w, h]
            gt = {
                "id": len(gts) + 1,
                "image_id": image_id,
                "category_id": category,
                "iscrowd": int(crowd),
                "bbox": box,
                "area": float(w * h),
            }
            if rng.random() < 0.06:
                gt["ignore"] = 1
            shape = None
            gt_keypoints = None
            if masks:
                shape = _shape(rng, box) if not crowd else (x, y, w, h, None)
                mask = _mask(shape, width, height)
                gt["area"] = float(mask.sum())
                if crowd:
                    gt["segmentation"] = _uncompressed_rle(mask)
                elif kind == "polygon":
                    gt["segmentation"] = _polygon(shape)
                else:
                    gt["segmentation"] = _compressed_rle(mask)
            elif kind == "keypoints":
                gt_keypoints, visible = _gt_keypoints(
                    rng, box, visible=not crowd and rng.random() > 0.15
                )
                gt["keypoints"] = gt_keypoints
                gt["num_keypoints"] = visible
            gts.append(gt)

            if crowd:
                # Several detections inside the crowd region.
                for _ in range(int(rng.integers(2, 6))):
                    add_detection(image, category, _inside(rng, box, integral))
                continue
            if rng.random() < 0.2:
                continue  # a missed object
            copies = int(rng.integers(1, 4))
            for copy in range(copies):
                if copy == 0 and rng.random() < 0.2:
                    # The object itself: IoU exactly 1 (also the shape).
                    add_detection(
                        image, category, list(box), shape=shape, gt_keypoints=gt_keypoints
                    )
                    continue
                detected = category if rng.random() > 0.1 else int(rng.choice(category_ids))
                add_detection(
                    image,
                    detected,
                    _jitter_box(rng, box, width, height, integral),
                    gt_keypoints=gt_keypoints if detected == category else None,
                )

        false_positives = int(rng.poisson(max(sizes.dets_per_image - 1.5 * gt_count, 1.0)))
        flooded = None
        if image_id in floods:
            false_positives += floods[image_id]
            flooded = int(rng.choice(category_ids))
        for _ in range(false_positives):
            w, h = _box_size(rng, integral)
            w, h = min(w, width), min(h, height)
            x, y = _place(rng, w, h, width, height, integral)
            category = (
                flooded
                if flooded is not None and rng.random() < 0.8
                else int(rng.choice(category_ids))
            )
            add_detection(image, category, [x, y, w, h])

        if image_id in without_dts:
            del dts[first_dt:]  # an image without detections

    categories = [
        {"id": c, "name": f"category-{c}", "supercategory": "thing"} for c in category_ids
    ]
    if kind == "keypoints":
        for category in categories:
            category["keypoints"] = [f"point-{k}" for k in range(KEYPOINT_COUNT)]
            category["skeleton"] = []
    gt = {
        "info": {"description": f"cocogen seed {seed} kind {kind}"},
        "images": images,
        "annotations": gts,
        "categories": categories,
    }
    return CocoData(gt=gt, dt=dts)
