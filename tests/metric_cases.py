"""Per-image predictions and targets for the metric tests, and the official
COCO API's view of the same data (the arrays written out as COCO JSON)."""

import numpy as np
from pycocotools import mask as ReferenceMask
from pycocotools.cocoeval import COCOeval as ReferenceCOCOeval

import official


def from_xywh(boxes, box_format):
    x, y, w, h = boxes.T
    if box_format == "xyxy":
        return np.stack([x, y, x + w, y + h], axis=1)
    if box_format == "cxcywh":
        return np.stack([x + w / 2, y + h / 2, w, h], axis=1)
    return boxes.copy()


def to_xywh(boxes, box_format):
    """What a user writing COCO JSON by hand would compute."""
    a, b, c, d = np.asarray(boxes, dtype=np.float64).reshape(-1, 4).T
    if box_format == "xyxy":
        return np.stack([a, b, c - a, d - b], axis=1)
    if box_format == "cxcywh":
        return np.stack([a - c / 2, b - d / 2, c, d], axis=1)
    return np.stack([a, b, c, d], axis=1)


def make_images(
    seed,
    num_images=40,
    labels=(0, 3, 17),
    box_format="xyxy",
    gts_per_image=4.0,
    extra_detections=5.0,
    crowd_fraction=0.1,
    empty_predictions=0.1,
    empty_targets=0.1,
    neither=0.05,
    area_given=0.5,
):
    """(predictions, targets): jittered copies of the ground truths (some
    relabelled), false positives, crowds, tied scores, every area range, and
    images with no predictions, no targets or neither."""
    rng = np.random.default_rng(seed)
    labels = np.asarray(labels)
    predictions, targets = [], []
    for _ in range(num_images):
        kind = rng.random()
        g = 0 if kind < empty_targets + neither else rng.poisson(gts_per_image)
        side = np.exp(rng.uniform(np.log(3), np.log(250), (g, 2)))
        gt = np.round(np.hstack([rng.uniform(0, 400, (g, 2)), side]), 1)
        gt_labels = rng.choice(labels, g)
        crowd = rng.random(g) < crowd_fraction
        target = {
            "boxes": from_xywh(gt, box_format),
            "labels": gt_labels,
            "iscrowd": crowd.astype(np.int64),
        }
        if rng.random() < area_given:
            target["area"] = np.round(gt[:, 2] * gt[:, 3] * rng.uniform(0.5, 1.0, g), 2)
        targets.append(target)
        if empty_targets <= kind < empty_targets + neither + empty_predictions:
            predictions.append(
                {"boxes": np.zeros((0, 4)), "scores": np.zeros(0), "labels": np.zeros(0, np.int64)}
            )
            continue
        source = np.repeat(np.arange(g), rng.integers(0, 3, g))
        found = gt[source] + rng.normal(0, 0.06, (len(source), 4)) * np.tile(gt[source, 2:], 2)
        found[:, 2:] = np.maximum(found[:, 2:], 1.0)
        found_labels = gt_labels[source].copy()
        wrong = rng.random(len(source)) < 0.1
        found_labels[wrong] = rng.choice(labels, int(wrong.sum()))
        f = rng.poisson(extra_detections)
        fp = np.hstack(
            [rng.uniform(0, 400, (f, 2)), np.exp(rng.uniform(np.log(3), np.log(250), (f, 2)))]
        )
        boxes = np.round(np.vstack([found, fp]), 2)
        scores = np.round(
            np.concatenate([rng.beta(5, 2, len(source)), rng.beta(2, 5, f)]), 2
        )  # ties
        predictions.append(
            {
                "boxes": from_xywh(boxes, box_format),
                "scores": scores,
                "labels": np.concatenate([found_labels, rng.choice(labels, f)]),
            }
        )
    return predictions, targets


def reference_eval(
    predictions,
    targets,
    box_format="xyxy",
    iou_thresholds=None,
    rec_thresholds=None,
    max_detection_thresholds=None,
):
    """The official COCOeval, evaluated and accumulated, on the COCO JSON of
    the arrays; images are numbered from 1 in order."""
    images = [{"id": i + 1} for i in range(len(targets))]
    annotations, detections = [], []
    for i, (p, t) in enumerate(zip(predictions, targets)):
        boxes = to_xywh(t["boxes"], box_format)
        crowd = t.get("iscrowd", np.zeros(len(boxes), int))
        areas = t.get("area", boxes[:, 2] * boxes[:, 3])
        for box, label, flag, area in zip(
            boxes.tolist(),
            np.asarray(t["labels"]).tolist(),
            np.asarray(crowd).tolist(),
            np.asarray(areas).tolist(),
        ):
            annotations.append(
                {
                    "id": len(annotations) + 1,
                    "image_id": i + 1,
                    "category_id": label,
                    "bbox": box,
                    "area": area,
                    "iscrowd": int(flag),
                }
            )
        for box, label, score in zip(
            to_xywh(p["boxes"], box_format).tolist(),
            np.asarray(p["labels"]).tolist(),
            np.asarray(p["scores"]).tolist(),
        ):
            detections.append(
                {"image_id": i + 1, "category_id": label, "bbox": box, "score": score}
            )
    return _reference_run(
        images,
        annotations,
        detections,
        "bbox",
        iou_thresholds,
        rec_thresholds,
        max_detection_thresholds,
    )


def masked_mean(cells):
    valid = cells[cells > -1]
    return float(np.mean(valid)) if len(valid) else -1.0


def reference_metrics(evaluation):
    """The metric's names over the reference's tables: its summary where it
    has one, the same selections otherwise."""
    p = evaluation.params
    precision, recall = evaluation.eval["precision"], evaluation.eval["recall"]
    limits = list(p.maxDets)
    thresholds = np.asarray(p.iouThrs)

    def at_iou(value):
        return np.flatnonzero(thresholds == value)

    expected = {
        "map": masked_mean(precision[..., 0, -1]),
        "map_50": masked_mean(precision[at_iou(0.5)][..., 0, -1]),
        "map_75": masked_mean(precision[at_iou(0.75)][..., 0, -1]),
        "map_small": masked_mean(precision[..., 1, -1]),
        "map_medium": masked_mean(precision[..., 2, -1]),
        "map_large": masked_mean(precision[..., 3, -1]),
    }
    for m, limit in enumerate(limits):
        expected[f"mar_{limit}"] = masked_mean(recall[..., 0, m])
    for a, area in enumerate(("small", "medium", "large"), start=1):
        expected[f"mar_{area}"] = masked_mean(recall[..., a, -1])
    expected["map_per_class"] = np.array(
        [masked_mean(precision[:, :, k, 0, -1]) for k in range(precision.shape[2])]
    )
    expected[f"mar_{limits[-1]}_per_class"] = np.array(
        [masked_mean(recall[:, k, 0, -1]) for k in range(recall.shape[1])]
    )
    expected["classes"] = np.array(p.catIds, dtype=np.int64)
    if limits == [1, 10, 100]:
        # With the standard limits the reference's own summary gives the
        # twelve numbers; check the selections above against it.
        official.quiet(evaluation.summarize)
        names = [
            "map",
            "map_50",
            "map_75",
            "map_small",
            "map_medium",
            "map_large",
            "mar_1",
            "mar_10",
            "mar_100",
            "mar_small",
            "mar_medium",
            "mar_large",
        ]
        for name, value in zip(names, evaluation.stats):
            assert abs(expected[name] - value) <= 1e-12, name
    return expected


def _ellipses(rng, count, height, width, centres=None, axes=None):
    """count x height x width boolean masks of ellipses (some cut by the
    image's edge, some so thin that they cover no pixel)."""
    if centres is None:
        centres = rng.uniform(0, [width, height], (count, 2))
        scale = np.exp(rng.uniform(np.log(0.5), np.log(100), (count, 1)))
        axes = scale * np.exp(rng.uniform(-0.5, 0.5, (count, 2)))
    y, x = np.mgrid[0:height, 0:width]
    cx, cy = centres[:, 0, None, None], centres[:, 1, None, None]
    a, b = axes[:, 0, None, None], axes[:, 1, None, None]
    return ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1, centres, axes


def make_mask_images(
    seed,
    num_images=24,
    labels=(1, 4, 9),
    crowd_fraction=0.15,
    empty_predictions=0.1,
    empty_targets=0.1,
    neither=0.05,
    area_given=0.4,
):
    """(predictions, targets) with "masks" (N x H x W booleans) and "boxes"
    (xyxy, the masks' own): shifted and resized copies of the target
    ellipses (some relabelled), false positives, crowds, tied scores, every
    area range, and images with no predictions, no targets or neither."""
    rng = np.random.default_rng(seed)
    labels = np.asarray(labels)
    predictions, targets = [], []
    for _ in range(num_images):
        height, width = (int(v) for v in rng.integers(60, 220, 2))
        kind = rng.random()
        g = 0 if kind < empty_targets + neither else rng.poisson(4.0)
        masks, centres, axes = _ellipses(rng, g, height, width)
        gt_labels = rng.choice(labels, g)
        target = {
            "masks": masks,
            "labels": gt_labels,
            "iscrowd": (rng.random(g) < crowd_fraction).astype(np.int64),
        }
        if rng.random() < area_given:
            target["area"] = np.round(masks.sum(axis=(1, 2)) * rng.uniform(0.6, 1.4, g), 1)
        targets.append(target)
        if empty_targets <= kind < empty_targets + neither + empty_predictions:
            predictions.append(
                {
                    "masks": np.zeros((0, height, width), bool),
                    "scores": np.zeros(0),
                    "labels": np.zeros(0, np.int64),
                }
            )
            continue
        source = np.repeat(np.arange(g), rng.integers(0, 3, g))
        found, _, _ = _ellipses(
            rng,
            len(source),
            height,
            width,
            centres[source] + rng.normal(0, 0.1, (len(source), 2)) * axes[source],
            axes[source] * rng.uniform(0.8, 1.25, (len(source), 2)),
        )
        found_labels = gt_labels[source].copy()
        wrong = rng.random(len(source)) < 0.1
        found_labels[wrong] = rng.choice(labels, int(wrong.sum()))
        f = rng.poisson(3.0)
        false, _, _ = _ellipses(rng, f, height, width)
        scores = np.round(
            np.concatenate([rng.beta(5, 2, len(source)), rng.beta(2, 5, f)]), 2
        )  # ties
        predictions.append(
            {
                "masks": np.concatenate([found, false]),
                "scores": scores,
                "labels": np.concatenate([found_labels, rng.choice(labels, f)]),
            }
        )
    for image in predictions + targets:
        image["boxes"] = from_xywh(mask_boxes(image["masks"]), "xyxy")
    return predictions, targets


def mask_boxes(masks):
    """[x, y, w, h] of each mask's pixels, zeros for an empty mask."""
    boxes = np.zeros((len(masks), 4))
    for k, mask in enumerate(masks):
        ys, xs = np.nonzero(mask)
        if len(xs):
            x, y = xs.min(), ys.min()
            boxes[k] = [x, y, xs.max() + 1 - x, ys.max() + 1 - y]
    return boxes


def reference_segm_eval(predictions, targets, **thresholds):
    """The official COCOeval "segm" on the COCO JSON of the arrays, the masks
    encoded by the official mask module; results carry no boxes, so their
    areas are their masks'."""
    images, annotations, detections = [], [], []
    for i, (p, t) in enumerate(zip(predictions, targets)):
        size = next((np.shape(m)[1:] for m in (t["masks"], p["masks"]) if len(m)), (1, 1))
        images.append({"id": i + 1, "height": int(size[0]), "width": int(size[1])})
        rles = _reference_rles(t["masks"])
        areas = t.get("area", ReferenceMask.area(rles) if rles else [])
        crowd = t.get("iscrowd", np.zeros(len(rles), int))
        for rle, label, flag, area in zip(
            rles,
            np.asarray(t["labels"]).tolist(),
            np.asarray(crowd).tolist(),
            np.asarray(areas).tolist(),
        ):
            annotations.append(
                {
                    "id": len(annotations) + 1,
                    "image_id": i + 1,
                    "category_id": label,
                    "segmentation": rle,
                    "area": area,
                    "bbox": ReferenceMask.toBbox(rle).tolist(),
                    "iscrowd": int(flag),
                }
            )
        for rle, label, score in zip(
            _reference_rles(p["masks"]),
            np.asarray(p["labels"]).tolist(),
            np.asarray(p["scores"]).tolist(),
        ):
            detections.append(
                {"image_id": i + 1, "category_id": label, "segmentation": rle, "score": score}
            )
    return _reference_run(images, annotations, detections, "segm", **thresholds)


def _reference_rles(masks):
    masks = np.asarray(masks, dtype=np.uint8)
    if len(masks) == 0:
        return []
    return ReferenceMask.encode(np.asfortranarray(masks.transpose(1, 2, 0)))


def _reference_run(
    images,
    annotations,
    detections,
    iou_type,
    iou_thresholds=None,
    rec_thresholds=None,
    max_detection_thresholds=None,
):
    labels = sorted({a["category_id"] for a in annotations + detections})
    categories = [{"id": c} for c in labels]
    gt = official.official_coco(
        {"images": images, "annotations": annotations, "categories": categories}
    )
    if detections:
        dt = official.quiet(lambda: gt.loadRes(detections))
    else:
        # loadRes fails on an empty list (it reads the first entry).
        dt = official.official_coco({"images": images, "annotations": [], "categories": categories})

    def run():
        evaluation = ReferenceCOCOeval(gt, dt, iou_type)
        if iou_thresholds is not None:
            evaluation.params.iouThrs = np.asarray(iou_thresholds, dtype=np.float64)
        if rec_thresholds is not None:
            evaluation.params.recThrs = np.asarray(rec_thresholds, dtype=np.float64)
        if max_detection_thresholds is not None:
            evaluation.params.maxDets = list(max_detection_thresholds)
        evaluation.evaluate()
        evaluation.accumulate()
        return evaluation

    return official.quiet(run)
