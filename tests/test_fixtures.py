"""Fixtures of other projects that the official evaluators accept: RLE masks
of another size than their image (read at their own size; masks of different
sizes never match, the official IoU -1 where their boxes meet)."""

import copy
import json
import warnings

import numpy as np
import pytest
from pycocotools import mask as mask_utils

import official
from trivex_eval import COCO, COCOeval, COCOFormatError
from trivex_eval.lvis import LVIS, LVISEval, LVISResults

pytestmark = pytest.mark.filterwarnings(
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning"
)


def _rle(height, width, box):
    pixels = np.zeros((height, width), dtype=np.uint8, order="F")
    x, y, w, h = box
    pixels[y : y + h, x : x + w] = 1
    rle = mask_utils.encode(pixels)
    return {"size": [height, width], "counts": rle["counts"].decode()}


def _square(x, y, side):
    return [[x, y, x + side, y, x + side, y + side, x, y + side]]


def _data(seed):
    """Images of 64 x 64 with polygon ground truths and 10 x 10 RLE ones;
    results of either size, some on the small masks' pixels."""
    rng = np.random.default_rng(seed)
    images, annotations, results = [], [], []
    for image in range(1, 5):
        images.append({"id": image, "height": 64, "width": 64})
        for k in range(3):
            x, y = (int(v) for v in rng.integers(0, 40, 2))
            small = k == 0
            box = [int(v) for v in rng.integers(0, 4, 2)] + [5, 5]
            annotations.append(
                {
                    "id": len(annotations) + 1,
                    "image_id": image,
                    "category_id": int(rng.integers(1, 3)),
                    "segmentation": _rle(10, 10, box) if small else _square(x, y, 12),
                    "area": 25.0 if small else 144.0,
                    "bbox": [float(v) for v in (box if small else [x, y, 12, 12])],
                    "iscrowd": 0,
                }
            )
            for size in (10, 64):
                jitter = [int(v) for v in rng.integers(0, 2, 2)]
                shape = box if small else [x, y, 12, 12]
                shape = [shape[0] + jitter[0], shape[1] + jitter[1], shape[2], shape[3]]
                if size == 10 and not small:
                    shape = [jitter[0], jitter[1], 6, 6]
                results.append(
                    {
                        "image_id": image,
                        "category_id": annotations[-1]["category_id"],
                        "segmentation": _rle(size, size, shape),
                        "score": float(rng.uniform(0.1, 1)),
                    }
                )
    categories = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
    return {"images": images, "annotations": annotations, "categories": categories}, results


def _ours(gt, results, route):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coco = COCO(copy.deepcopy(gt))
        evaluation = COCOeval(coco, coco.loadRes(copy.deepcopy(results)), "segm")
        evaluation.evaluate(route=route)
        evaluation.accumulate()
    return evaluation, official.summary(evaluation), [str(w.message) for w in caught]


@pytest.mark.parametrize("route", ["columnar", "core"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rle_of_another_size_than_its_image_as_the_official_api(seed, route):
    gt, results = _data(seed)
    reference = official.official_cocoeval(gt, results, "segm")
    ours, text, told = _ours(gt, results, route)
    official.assert_same_evaluation(ours, text, reference, official.summary(reference))
    # The official IoU of masks of different sizes: -1 where their boxes meet.
    for key, theirs in reference.ious.items():
        mine = ours.ious[key]
        assert np.array_equal(np.asarray(mine), np.asarray(theirs)), key
    assert any((np.asarray(v) == -1).any() for v in reference.ious.values())
    # The results' masks are made as they load (for their boxes), the ground
    # truth's by the evaluation.
    assert [m for m in told if "RLE size" in m] == [
        "results list: results[0]: RLE size [10, 10] differs from its image's [64, 64] "
        "(12 such masks); each is read at its own size, as the official API reads it, and "
        "matches no mask of another size",
        "ground-truth dict: annotations[0] (id 1): RLE size [10, 10] differs from its "
        "image's [64, 64] (4 such masks); each is read at its own size, as the official API "
        "reads it, and matches no mask of another size",
    ]


def test_lvis_rle_of_another_size_as_the_official_api(tmp_path, monkeypatch):
    official.lvis_numpy(monkeypatch)
    gt, results = _data(3)
    for image in gt["images"]:
        image.update(neg_category_ids=[], not_exhaustive_category_ids=[])
    for category in gt["categories"]:
        category["frequency"] = "f"
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    expected = official.official_lvis(str(gt_path), results, iou_type="segm")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        lvis_gt = LVIS(str(gt_path))
        evaluation = LVISEval(lvis_gt, LVISResults(lvis_gt, copy.deepcopy(results)), "segm")
        evaluation.run()
    official.assert_same_lvis(evaluation, official.printed(evaluation.print_results), *expected)


@pytest.mark.filterwarnings("ignore:results list. results.0.. RLE size:UserWarning")
def test_polygons_still_need_their_image_size():
    gt, results = _data(0)
    results = [r for r in results if r["image_id"] != 1]
    del gt["images"][0]["height"]
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "segm")
    with pytest.raises(COCOFormatError, match='"segmentation" needs "height" and "width"'):
        evaluation.evaluate()


def _coco_area_zero(data):
    """Every 10th ground truth given area 0; results of zero width, of zero
    height, or with an empty mask."""
    for annotation in data.gt["annotations"][::10]:
        annotation["area"] = 0.0
    for n, result in enumerate(data.dt):
        if "bbox" in result and n % 7 in (0, 3):
            result["bbox"][2 if n % 7 == 0 else 3] = 0.0
        elif "segmentation" in result and n % 7 == 0:
            height, width = result["segmentation"]["size"]
            result["segmentation"] = _rle(height, width, [0, 0, 0, 0])


@pytest.mark.parametrize("corrected", [False, True], ids=["official", "corrected"])
@pytest.mark.parametrize(
    "seed, kind, iou_type",
    [(0, "bbox", "bbox"), (1, "bbox", "bbox"), (2, "rle", "segm"), (3, "rle", "segm")],
)
def test_coco_keeps_annotations_of_area_zero_in_both_modes(seed, kind, iou_type, corrected):
    # The official COCO API keeps them (a ground truth of area 0 is a small
    # one, a result of area 0 a false positive); so do both modes.
    import cocogen

    data = cocogen.generate(seed, kind)
    _coco_area_zero(data)
    reference = official.official_cocoeval(data.gt, data.dt, iou_type)
    coco = COCO(copy.deepcopy(data.gt))
    ours = COCOeval(coco, coco.loadRes(copy.deepcopy(data.dt)), iou_type, corrected=corrected)
    ours.evaluate()
    ours.accumulate()
    official.assert_same_evaluation(
        ours, official.summary(ours), reference, official.summary(reference)
    )
