"""COCOeval(..., "segm") and the COCO object's masks against the official
COCO API, on seeded synthetic instance-segmentation sets (tests/cocogen.py:
polygon or RLE ground truths, crowds as uncompressed RLE, RLE results, images
without ground truths or results), and the errors of bad segmentations."""

import copy
import json
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import cocogen
import official
from trivex_eval import COCO, COCOeval, COCOFormatError

TABLES = official.TABLES
BOX_AREA_WARNING = (
    "results carry a box whose area differs from their mask's; they take the mask area "
    "for the area ranges, where the official COCO API takes the box area"
)

# pycocotools' decode (annToMask) warns under NumPy 2 about its own array wrapper.
pytestmark = pytest.mark.filterwarnings(
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning"
)


def _reference(gt, results, configure=lambda p: None):
    evaluation = official.official_cocoeval(gt, results, "segm", configure)
    return evaluation, official.summary(evaluation)


def _ours(gt, results, configure=lambda p: None, corrected=False):
    coco = COCO(copy.deepcopy(gt))
    evaluation = COCOeval(coco, coco.loadRes(results), "segm", corrected=corrected)
    configure(evaluation.params)
    evaluation.evaluate()
    evaluation.accumulate()
    return evaluation, official.summary(evaluation)


SETTINGS = [
    pytest.param(lambda p: None, id="defaults"),
    pytest.param(lambda p: setattr(p, "useCats", 0), id="categories-merged"),
    pytest.param(lambda p: setattr(p, "maxDets", [10, 100, 300]), id="maxdets-10-100-300"),
    pytest.param(lambda p: setattr(p, "iouThrs", np.array([0.5, 0.9, 1.0])), id="iou-up-to-1"),
]


@pytest.fixture(scope="module")
def generated():
    cache = {}

    def get(seed, kind):
        if (seed, kind) not in cache:
            cache[seed, kind] = cocogen.generate(seed, kind)
        return copy.deepcopy(cache[seed, kind])

    return get


@pytest.mark.parametrize("configure", SETTINGS)
@pytest.mark.parametrize("kind", ["polygon", "rle"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_the_reference(generated, seed, kind, configure):
    data = generated(seed, kind)
    reference, reference_text = _reference(data.gt, data.dt, configure)
    ours, ours_text = _ours(data.gt, data.dt, configure)
    official.assert_same_evaluation(ours, ours_text, reference, reference_text)


@pytest.mark.parametrize("kind", ["polygon", "rle"])
def test_both_routes_and_the_records_agree(generated, kind):
    data = generated(0, kind)
    coco = COCO(copy.deepcopy(data.gt))
    results = coco.loadRes(data.dt)
    tables = {}
    for route, keep_records in (("columnar", False), ("core", False), ("core", True)):
        evaluation = COCOeval(coco, results, "segm")
        evaluation.evaluate(keep_records=keep_records, route=route)
        evaluation.accumulate()
        tables[route, keep_records] = evaluation.eval
    for name in TABLES:
        for key in (("core", False), ("core", True)):
            np.testing.assert_array_equal(tables[key][name], tables["columnar", False][name])
    reference, _ = _reference(data.gt, data.dt)
    assert len(evaluation.evalImgs) == len(reference.evalImgs)


def test_iou_type_set_on_the_parameters(generated):
    data = generated(1, "rle")
    coco = COCO(copy.deepcopy(data.gt))
    results = coco.loadRes(data.dt)
    evaluation = COCOeval(coco, results, "bbox")
    evaluation.params.iouType = "segm"
    evaluation.evaluate()
    evaluation.accumulate()
    reference, _ = _reference(data.gt, data.dt)
    official.assert_same_tables(evaluation.eval, reference.eval)
    evaluation.params.iouType = "keypoint"
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape('params.iouType: must be "bbox", "segm" or "keypoints"; got \'keypoint\'')
        + "$",
    ):
        evaluation.evaluate()


def test_generated_sets_reach_the_corners(generated):
    data = generated(0, "polygon")
    gts = data.gt["annotations"]
    assert any(isinstance(g["segmentation"], list) for g in gts)
    crowds = [g for g in gts if g["iscrowd"]]
    assert crowds and all(isinstance(g["segmentation"]["counts"], list) for g in crowds)
    assert all(isinstance(d["segmentation"]["counts"], str) for d in data.dt)
    images = {i["id"] for i in data.gt["images"]}
    assert images - {g["image_id"] for g in gts}
    assert images - {d["image_id"] for d in data.dt}
    reference, _ = _reference(data.gt, data.dt)
    values = np.concatenate([np.ravel(v) for v in reference.ious.values() if len(v)])
    assert (values == 1.0).any() and ((values > 0) & (values < 1)).any()


def test_loaded_results_take_box_and_area_from_their_masks(generated):
    data = generated(1, "rle")
    theirs = official.official_sets(data.gt, data.dt)[1].dataset["annotations"]
    before = copy.deepcopy(data.dt)
    mine = COCO(copy.deepcopy(data.gt)).loadRes(data.dt)
    assert data.dt == before
    annotations = mine.dataset["annotations"]
    assert [a["bbox"] for a in annotations] == [a["bbox"].tolist() for a in theirs]
    assert [a["area"] for a in annotations] == [float(a["area"]) for a in theirs]
    np.testing.assert_array_equal(mine.ann_area, [a["area"] for a in theirs])


@pytest.mark.parametrize("corrected", [False, True], ids=["official", "corrected"])
def test_results_with_boxes_in_both_modes(generated, corrected):
    """With boxes in the results the official loadRes takes the box area, and
    so does the default; corrected takes the mask area, whose numbers are the
    official ones of the results without boxes."""
    data = generated(2, "polygon")
    with_boxes = copy.deepcopy(data.dt)
    for d in with_boxes:
        d["bbox"] = [float(v) for v in _box_of(d["segmentation"])]
        d["bbox"][2] += 1.0  # a box a little wider than the mask
    reference, reference_text = _reference(data.gt, data.dt if corrected else with_boxes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ours, ours_text = _ours(data.gt, with_boxes, corrected=corrected)
    told = [str(w.message) for w in caught if "area differs" in str(w.message)]
    assert told == (
        [f"segm: corrected: {len(with_boxes)} " + BOX_AREA_WARNING] if corrected else []
    )
    official.assert_same_evaluation(ours, ours_text, reference, reference_text)
    # the box evaluation of the same results keeps the box area
    assert COCO(copy.deepcopy(data.gt)).loadRes(with_boxes).ann_area.tolist() == [
        d["bbox"][2] * d["bbox"][3] for d in with_boxes
    ]


def _box_of(rle):
    from pycocotools import mask as reference_mask

    return reference_mask.toBbox(rle)


def test_results_without_segmentation_are_their_boxes(generated):
    """As in the official loadRes, a box-only result is evaluated as the mask
    of its box."""
    data = generated(0, "rle")
    boxes = [
        {
            "image_id": d["image_id"],
            "category_id": d["category_id"],
            "score": d["score"],
            "bbox": _box_of(d["segmentation"]).tolist(),
        }
        for d in data.dt
    ]
    reference, reference_text = _reference(data.gt, boxes)
    ours, ours_text = _ours(data.gt, boxes)
    official.assert_same_evaluation(ours, ours_text, reference, reference_text)


def test_ann_to_rle_and_mask_equal_the_reference(generated):
    data = generated(0, "polygon")
    theirs = official.official_coco(data.gt)
    mine = COCO(copy.deepcopy(data.gt))
    annotations = data.gt["annotations"] + [
        # a compressed RLE ground truth
        dict(data.gt["annotations"][0], segmentation=data.dt[0]["segmentation"])
    ]
    seen = set()
    for ann in annotations:
        segmentation = ann["segmentation"]
        seen.add(
            "polygon" if isinstance(segmentation, list) else type(segmentation["counts"]).__name__
        )
        before = copy.deepcopy(ann)
        assert mine.annToRLE(ann) == theirs.annToRLE(copy.deepcopy(ann))
        np.testing.assert_array_equal(mine.annToMask(ann), theirs.annToMask(copy.deepcopy(ann)))
        assert ann == before
    assert seen == {"polygon", "list", "str"}


def _gt_with(segmentation, image=None):
    # The annotation under test lies on an image of its own, changed by `image`.
    gt = {
        "images": [
            {"id": 1, "width": 8, "height": 6},
            dict({"id": 2, "width": 8, "height": 6}, **(image or {})),
        ],
        "categories": [{"id": 1, "name": "a"}],
        "annotations": [
            {
                "id": 3,
                "image_id": 1,
                "category_id": 1,
                "bbox": [0, 0, 4, 4],
                "area": 16,
                "iscrowd": 1,
                "segmentation": {"size": [6, 8], "counts": [0, 24, 24]},
            },
            {
                "id": 7,
                "image_id": 2,
                "category_id": 1,
                "bbox": [0, 0, 4, 4],
                "area": 16,
                "iscrowd": 0,
                "segmentation": segmentation,
            },
        ],
    }
    return gt


SEGMENTATION_ERRORS = [
    pytest.param(
        [[0, 0, 4, 0, 4, 4, 0]],
        None,
        '"segmentation": the polygon has 7 coordinates; '
        "a polygon needs an even number, at least 6 (three points)",
        id="odd",
    ),
    pytest.param(
        [[0, 0, 4, 0, 4, 4], [1, 1, 2, 2]],
        None,
        '"segmentation": polygon 1 has 4 '
        "coordinates; a polygon needs an even number, at least 6 (three points)",
        id="two-points",
    ),
    pytest.param(
        [],
        None,
        '"segmentation": an empty list; polygons need at least one polygon',
        id="no-polygon",
    ),
    pytest.param(
        {"size": [6, 8], "counts": [3, 2, 40]},
        None,
        '"segmentation": counts sum to 45; size [6, 8] needs 48',
        id="counts-sum",
    ),
    pytest.param(
        {"size": [6, 8], "counts": "3"},
        None,
        '"segmentation": counts sum to 3; size [6, 8] needs 48',
        id="compressed-sum",
    ),
    pytest.param(
        {"counts": [48]},
        None,
        '"segmentation": an RLE object needs "counts" and "size"; got {\'counts\': [48]}',
        id="rle-without-size",
    ),
    pytest.param(
        5,
        None,
        '"segmentation": must be a list of polygons or an RLE object {"size", "counts"}; got 5',
        id="unknown-form",
    ),
    pytest.param(
        [[0, 0, 4, 0, 4, 4]],
        {"height": None},
        '"segmentation" needs "height" and "width" (non-negative integers) in image 2',
        id="polygon-image-without-height",
    ),
    pytest.param(
        {"size": [6, 8], "counts": [48]},
        {"width": 8.5},
        '"segmentation" needs "height" and "width" (non-negative integers) in image 2; '
        'got "width" 8.5',
        id="rle-image-with-fractional-width",
    ),
    *(
        pytest.param(
            [[0, 0, 4, 0, 4, 4]],
            image,
            '"segmentation" needs "height" and "width" (non-negative integers) in image 2; '
            + problem,
            id=name,
        )
        for name, image, problem in [
            ("height-beyond-64-bits", {"height": 2**64}, f'got "height" {2**64}'),
            ("height-1e30", {"height": 1e30}, 'got "height" 1e+30'),
            ("negative-width", {"width": -8}, 'got "width" -8'),
            ("bool-height", {"height": True}, 'got "height" True'),
            (
                "pixels-beyond-32-bits",
                {"height": 2**32, "width": 2**32},
                "got 4294967296 x 4294967296, more than the 2**32-1 pixels of a mask",
            ),
        ]
    ),
]


@pytest.mark.parametrize("segmentation, image, message", SEGMENTATION_ERRORS)
def test_bad_ground_truth_segmentation(tmp_path, segmentation, image, message):
    path = tmp_path / "gt.json"
    path.write_text(json.dumps(_gt_with(segmentation, image)))
    gt = COCO(str(path))
    results = [
        {
            "image_id": 1,
            "category_id": 1,
            "score": 0.5,
            "segmentation": {"size": [6, 8], "counts": [48]},
        }
    ]
    evaluation = COCOeval(gt, gt.loadRes(results), "segm")
    with pytest.raises(
        COCOFormatError, match=re.escape(f"{path}: annotations[1] (id 7): {message}") + "$"
    ):
        evaluation.evaluate()


@pytest.mark.parametrize("segmentation, image, message", SEGMENTATION_ERRORS)
def test_bad_result_segmentation(tmp_path, segmentation, image, message):
    path = tmp_path / "results.json"
    path.write_text(
        json.dumps(
            [
                {
                    "image_id": 1,
                    "category_id": 1,
                    "score": 0.5,
                    "segmentation": [[0, 0, 2, 0, 2, 2]],
                },
                {"image_id": 2, "category_id": 1, "score": 0.5, "segmentation": segmentation},
            ]
        )
    )
    gt = COCO(_gt_with([[0, 0, 4, 0, 4, 4]], image))
    with pytest.raises(COCOFormatError, match=re.escape(f"{path}: results[1]: {message}") + "$"):
        gt.loadRes(str(path))


@pytest.mark.filterwarnings("ignore:COCOeval. the results set is empty:UserWarning")
def test_missing_segmentation_and_missing_box(tmp_path):
    gt_data = _gt_with([[0, 0, 4, 0, 4, 4]])
    del gt_data["annotations"][1]["segmentation"]
    gt = COCO(gt_data)
    evaluation = COCOeval(gt, gt.loadRes([]), "segm")
    with pytest.raises(
        COCOFormatError,
        match=re.escape(
            'ground-truth dict: annotations[1] (id 7): missing "segmentation" (needed for '
            'iou_type "segm")'
        ),
    ):
        evaluation.evaluate()
    with pytest.raises(
        COCOFormatError, match=re.escape('results list: results[1]: missing "bbox"')
    ):
        gt.loadRes(
            [
                {
                    "image_id": 1,
                    "category_id": 1,
                    "score": 0.5,
                    "segmentation": [[0, 0, 2, 0, 2, 2]],
                },
                {"image_id": 1, "category_id": 1, "score": 0.5},
            ]
        )


def test_command_line_segm_equals_the_reference(generated, tmp_path):
    data = generated(1, "polygon")
    gt_path, res_path = tmp_path / "gt.json", tmp_path / "res.json"
    gt_path.write_text(json.dumps(data.gt))
    res_path.write_text(json.dumps(data.dt))
    done = subprocess.run(
        [sys.executable, "-m", "trivex_eval", str(gt_path), str(res_path), "--iou-type", "segm"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    _, reference_text = _reference(data.gt, data.dt)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == reference_text
