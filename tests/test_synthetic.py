"""The seeded data of the demo and the README: every kind evaluates to the
official numbers (see test_cli for the command), and the metric's batches
hold the same data as the files."""

import numpy as np
import pytest

import official
from trivex_eval import DetectionMetric, synthetic


def test_batches_give_the_official_numbers():
    metric = DetectionMetric(box_format="xywh")
    shapes = []
    for predictions, targets in synthetic.batches(num_images=50, batch_size=16, seed=4):
        shapes.append(len(targets))
        metric.update(predictions, targets)
    assert shapes == [16, 16, 16, 2]
    results = metric.compute()
    gt, detections = synthetic.generate(num_images=50, seed=4)
    expected = official.official_cocoeval(gt, detections, "bbox")
    official.quiet(expected.summarize)
    names = ["map", "map_50", "map_75", "map_small", "map_medium", "map_large"]
    names += ["mar_1", "mar_10", "mar_100", "mar_small", "mar_medium", "mar_large"]
    official.assert_same_numbers([float(results[n]) for n in names], expected.stats)


@pytest.mark.parametrize("kind", ["bbox", "segm"])
def test_lvis_form_keeps_the_boxes(kind):
    coco, _ = synthetic.dataset(kind, 30, 7)
    lvis, results = synthetic.dataset(kind, 30, 7, lvis=True)
    assert [a["bbox"] for a in lvis["annotations"]] == [a["bbox"] for a in coco["annotations"]]
    assert not any("iscrowd" in a for a in lvis["annotations"])
    assert {c["frequency"] for c in lvis["categories"]} == {"r", "c", "f"}
    present = {}
    for a in lvis["annotations"]:
        present.setdefault(a["image_id"], set()).add(a["category_id"])
    for image in lvis["images"]:
        here = present.get(image["id"], set())
        assert not here & set(image["neg_category_ids"])
        assert set(image["not_exhaustive_category_ids"]) <= here
    assert any(image["neg_category_ids"] for image in lvis["images"])
    assert any(image["not_exhaustive_category_ids"] for image in lvis["images"])
    assert all(("segmentation" in r) == (kind == "segm") for r in results)


def test_masks_lie_inside_their_boxes():
    gt, results = synthetic.dataset("segm", 20, 1)
    polygon = np.array(gt["annotations"][0]["segmentation"][0]).reshape(-1, 2)
    x, y, w, h = gt["annotations"][0]["bbox"]
    assert (polygon >= [x - 0.01, y - 0.01]).all() and (
        polygon <= [x + w + 0.01, y + h + 0.01]
    ).all()
    assert all(set(r) == {"image_id", "category_id", "score", "segmentation"} for r in results)


@pytest.mark.parametrize(
    "kind, lvis, message",
    [
        pytest.param(
            "boxes",
            False,
            'kind: \'boxes\' is not one of "bbox", "segm" and "keypoints"',
            id="unknown",
        ),
        pytest.param(
            "keypoints",
            True,
            'kind: LVIS data has no keypoints; use "bbox" or "segm"',
            id="lvis-keypoints",
        ),
    ],
)
def test_bad_kinds(kind, lvis, message):
    with pytest.raises(ValueError) as raised:
        synthetic.dataset(kind, 5, 0, lvis=lvis)
    assert str(raised.value) == message
