"""The COCO-format front end against the official COCO API."""

import copy
import json
import re
import warnings

import numpy as np
import pytest
from pycocotools import mask as reference_mask

import official
from frontend_cases import BAD_INPUTS, GROUND_TRUTH, RESULTS, write_case
from trivex_eval import COCO, COCOeval, COCOFormatError, _native
from trivex_eval.synthetic import generate


def _hand_made():
    """Few images, every awkward case by construction."""
    images = [{"id": i} for i in (1, 2, 3, 4)]
    categories = [{"id": 5, "name": "a"}, {"id": 7, "name": "b"}]
    gts = [
        # image 1: two objects of class 5, a crowd around them, one of class 7
        (1, 5, [10, 10, 20, 20], 0),
        (1, 5, [12, 12, 20, 20], 0),
        (1, 5, [0, 0, 80, 80], 1),
        (1, 7, [50, 50, 100, 100], 0),
        # image 2: objects but no detections at all
        (2, 5, [0, 0, 40, 40], 0),
        (2, 7, [5, 5, 5, 5], 0),
        # image 3: a large object; image 4 is empty
        (3, 7, [0, 0, 200, 150], 0),
    ]
    annotations = [
        {
            "id": n + 1,
            "image_id": i,
            "category_id": c,
            "bbox": b,
            "area": float(b[2] * b[3]),
            "iscrowd": k,
        }
        for n, (i, c, b, k) in enumerate(gts)
    ]
    dets = [
        # tied scores over the two overlapping objects: order decides
        (1, 5, [11, 11, 20, 20], 0.8),
        (1, 5, [10, 10, 20, 20], 0.8),
        (1, 5, [12, 12, 20, 20], 0.8),
        # inside the crowd: matched to it and ignored, several times
        (1, 5, [60, 60, 10, 10], 0.7),
        (1, 5, [62, 1, 10, 10], 0.7),
        (1, 7, [50, 50, 90, 95], 0.3),
        (1, 7, [0, 0, 0, 0], 0.9),
        (3, 7, [5, 5, 190, 140], 0.6),
        (3, 5, [5, 5, 10, 10], 0.6),
        (4, 7, [1, 1, 30, 30], 0.99),
    ]
    results = [{"image_id": i, "category_id": c, "bbox": b, "score": s} for i, c, b, s in dets]
    return {"images": images, "annotations": annotations, "categories": categories}, results


DATASETS = {
    "synthetic": lambda: generate(num_images=120, num_categories=6, seed=3),
    # Few categories and many false positives: more than 100 detections per
    # (image, category), so the detection limits cut.
    "crowded": lambda: generate(
        num_images=12, num_categories=2, seed=11, false_positives_per_image=260, gts_per_image=12
    ),
    "hand-made": _hand_made,
}


@pytest.fixture(scope="module", params=sorted(DATASETS))
def data(request):
    return DATASETS[request.param]()


def _reference(gt, results, configure):
    evaluation = official.official_cocoeval(gt, results, "bbox", configure)
    return evaluation, official.summary(evaluation)


def _ours(gt, results, configure, keep_records=False):
    coco = COCO(copy.deepcopy(gt))
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    configure(evaluation.params)
    evaluation.evaluate(keep_records=keep_records)
    evaluation.accumulate()
    return evaluation, official.summary(evaluation)


def _subset(params):
    params.imgIds = params.imgIds[::2]
    params.catIds = params.catIds[1:]


SETTINGS = [
    pytest.param(lambda p: None, id="defaults"),
    pytest.param(lambda p: setattr(p, "maxDets", [10, 100, 300]), id="maxdets-10-100-300"),
    pytest.param(lambda p: setattr(p, "useCats", 0), id="categories-merged"),
    pytest.param(
        lambda p: (setattr(p, "useCats", 0), setattr(p, "maxDets", [10, 100, 300])),
        id="merged-maxdets-10-100-300",
    ),
    pytest.param(_subset, id="image-and-category-subset"),
]


@pytest.mark.parametrize("configure", SETTINGS)
def test_matches_the_reference(data, configure):
    gt, results = data
    reference, reference_text = _reference(gt, results, configure)
    ours, ours_text = _ours(gt, results, configure)
    official.assert_same_evaluation(ours, ours_text, reference, reference_text)
    assert len(ours_text.splitlines()) == 12


def test_synthetic_data_covers_the_hard_cases():
    gt, results = DATASETS["synthetic"]()
    areas = np.array([a["area"] for a in gt["annotations"]])
    assert (areas < 32**2).any() and ((areas > 32**2) & (areas < 96**2)).any()
    assert (areas > 96**2).any()
    assert any(a["iscrowd"] for a in gt["annotations"])
    with_gt = {a["image_id"] for a in gt["annotations"]}
    with_dt = {d["image_id"] for d in results}
    all_images = {i["id"] for i in gt["images"]}
    assert all_images - with_gt, "no image without ground truth"
    assert with_gt - with_dt, "no annotated image without detections"
    keys = [(d["image_id"], d["category_id"], d["score"]) for d in results]
    assert len(set(keys)) < len(keys), "no tied scores within an (image, category)"


def test_files_and_records_give_the_same_result(tmp_path):
    gt, results = DATASETS["synthetic"]()
    gt_path, res_path = tmp_path / "gt.json", tmp_path / "res.json"
    gt_path.write_text(json.dumps(gt))
    res_path.write_text(json.dumps(results))
    coco = COCO(gt_path)
    from_files = COCOeval(coco, coco.loadRes(str(res_path)), "bbox")
    from_files.evaluate(keep_records=True)
    from_files.accumulate()
    text = official.summary(from_files)
    reference, reference_text = _reference(gt, results, lambda p: None)
    official.assert_same_evaluation(from_files, text, reference, reference_text)
    # one record per (category, area range, image) cell, in the core's order
    assert len(from_files.evalImgs) == 6 * 4 * 120
    assert from_files.eval["evaluations_size"] == len(from_files.evalImgs)


def test_box_iou_equals_the_reference_kernel():
    rng = np.random.default_rng(5)
    dt = np.round(rng.uniform(0, 60, (40, 4)), 1)
    gt = np.round(rng.uniform(0, 60, (25, 4)), 1)
    dt[:5, 2] = 0.0  # degenerate boxes
    gt[:3] = dt[5:8]  # identical boxes
    crowd = rng.random(25) < 0.3
    ours = _native.box_iou(dt, gt, crowd)
    expected = reference_mask.iou(dt.tolist(), gt.tolist(), crowd.astype(np.uint8).tolist())
    np.testing.assert_array_equal(ours, expected)
    # the same pairs split into groups
    values, blocks = _native.grouped_box_iou(
        dt, gt, crowd, np.array([0, 10, 10, 40]), np.array([0, 5, 9, 25])
    )
    np.testing.assert_array_equal(blocks, [0, 50, 50, 50 + 30 * 16])
    np.testing.assert_array_equal(values[:50].reshape(10, 5), ours[:10, :5])
    np.testing.assert_array_equal(values[50:].reshape(30, 16), ours[10:, 9:])


@pytest.mark.parametrize(
    "offsets, message",
    [
        pytest.param(
            ([0, 3], [0, 3]),
            "grouped_box_iou: dt_offsets must run from 0 to 2",
            id="offset-past-end",
        ),
        pytest.param(
            ([0, 2], [0, 1, 3]),
            "grouped_box_iou: dt_offsets and gt_offsets must describe the same number of groups",
            id="group-count",
        ),
        pytest.param(
            ([0, 2, 1, 2], [0, 1, 2, 3]),
            "grouped_box_iou: dt_offsets must not decrease; offset 2 does",
            id="decreasing",
        ),
    ],
)
def test_grouped_box_iou_rejects_inconsistent_offsets(offsets, message):
    boxes = np.ones((2, 4))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _native.grouped_box_iou(
            boxes, np.ones((3, 4)), np.zeros(3, bool), np.array(offsets[0]), np.array(offsets[1])
        )


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda: _native.box_iou(np.ones((2, 3)), np.ones((1, 4)), np.zeros(1, bool)),
            "box_iou: detections must have shape (N, 4); got 2 dimensions",
            id="box-of-three-values",
        ),
        pytest.param(
            lambda: _native.box_iou(np.ones((2, 4)), np.ones((1, 4)), np.zeros(2, bool)),
            "box_iou: crowd must hold one flag per ground truth",
            id="crowd-per-ground-truth",
        ),
        pytest.param(
            lambda: _native.grouped_box_iou(
                np.ones((2, 4)), np.ones(4), np.zeros(1, bool), np.array([0, 2]), np.array([0, 1])
            ),
            "grouped_box_iou: ground_truths must have shape (N, 4); got 1 dimensions",
            id="flat-ground-truths",
        ),
    ],
)
def test_box_iou_names_itself_in_its_errors(call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()


def test_per_category_values():
    gt, results = _hand_made()
    gt["categories"].append({"id": 9, "name": "never annotated"})
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    table = evaluation.per_category()
    precision = evaluation.eval["precision"][:, :, :, 0, -1]
    recall = evaluation.eval["recall"][:, :, 0, -1]
    assert list(table) == [5, 7, 9]
    for k, category in enumerate((5, 7)):
        assert table[category]["AP"] == pytest.approx(precision[:, :, k].mean(), abs=1e-12)
        assert table[category]["AR"] == pytest.approx(recall[:, k].mean(), abs=1e-12)
    names = ["AP", "AP50", "AP75", "APs", "APm", "APl", "AR"]
    assert table[9] == {"name": "never annotated", **{name: -1.0 for name in names}}
    lines = evaluation.format_per_category().splitlines()
    assert lines[0].split() == ["id", "category", *names]
    assert lines[3].split() == ["9", "never", "annotated", *["n/a"] * 7]
    assert lines[1].split() == [
        "5",
        "a",
        *["n/a" if table[5][name] < 0 else f"{table[5][name]:.3f}" for name in names],
    ]


PER_CATEGORY_SELECTIONS = {
    # name: (precision or recall, IoU threshold or None for all, area index)
    "AP": (True, None, 0),
    "AP50": (True, 0.5, 0),
    "AP75": (True, 0.75, 0),
    "APs": (True, None, 1),
    "APm": (True, None, 2),
    "APl": (True, None, 3),
    "AR": (False, None, 0),
}


@pytest.mark.parametrize(
    "configure",
    [
        pytest.param(lambda p: None, id="defaults"),
        pytest.param(lambda p: setattr(p, "maxDets", [10, 100, 300]), id="maxdets-10-100-300"),
        pytest.param(lambda p: setattr(p, "iouThrs", np.array([0.5, 0.6])), id="no-iou-0.75"),
    ],
)
def test_per_category_values_equal_the_reference(data, configure):
    gt, results = data
    reference, _ = _reference(gt, results, configure)
    ours, _ = _ours(gt, results, configure)
    table = ours.per_category()
    thresholds = list(reference.params.iouThrs)
    assert list(table) == reference.params.catIds
    for k, category in enumerate(reference.params.catIds):
        for name, (ap, iou, area) in PER_CATEGORY_SELECTIONS.items():
            cells = (
                reference.eval["precision"][:, :, k, area, -1]
                if ap
                else reference.eval["recall"][:, k, area, -1]
            )
            if iou is not None:
                cells = cells[[i for i, v in enumerate(thresholds) if v == iou]]
            valid = cells[cells > -1]
            expected = float(np.mean(valid)) if len(valid) else -1.0
            assert table[category][name] == pytest.approx(expected, abs=1e-12), (category, name)


def test_results_are_copied_and_take_their_box_area():
    gt, results = copy.deepcopy(GROUND_TRUTH), copy.deepcopy(RESULTS)
    results[1]["area"] = 5000.0
    before = copy.deepcopy(results)
    detections = COCO(gt).loadRes(results)
    assert results == before
    assert [d["id"] for d in detections.dataset["annotations"]] == [1, 2]
    # As the official loadRes: w * h, whatever area a result gives.
    assert [d["area"] for d in detections.dataset["annotations"]] == [400, 100]
    assert [d["iscrowd"] for d in detections.dataset["annotations"]] == [0, 0]


def test_no_detections_at_all():
    gt, _ = _hand_made()
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes([]), "bbox")
    with pytest.warns(UserWarning, match="^COCOeval: the results set is empty: every AP"):
        evaluation.evaluate()
    evaluation.accumulate()
    evaluation.stats, _ = evaluation.summary()
    # every category has ground truths: precision and recall are 0, not -1
    assert evaluation.stats.tolist() == [0.0] * 12


def test_degenerate_inputs_say_so_once_each(tmp_path):
    """A ground truth without annotations, an empty results list and an LVIS
    ground truth through COCOeval: the official numbers and one line each."""
    gt, _ = _hand_made()
    gt["annotations"] = []
    for image in gt["images"]:
        image.update(neg_category_ids=[], not_exhaustive_category_ids=[])
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes([]), "bbox")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        evaluation.evaluate()
    assert [str(w.message).split(":")[1] for w in caught] == [
        " the ground truth has no annotations",
        " the results set is empty",
        " the ground truth is an LVIS one (its images carry neg_category_ids and "
        "not_exhaustive_category_ids)",
    ]
    assert "trivex_eval.lvis.LVISEval or trivex-eval --lvis applies them" in str(caught[2].message)
    evaluation.accumulate()
    assert evaluation.summary()[0].tolist() == [-1.0] * 12


@pytest.mark.parametrize("build, message", BAD_INPUTS)
def test_bad_input_is_rejected_with_its_place(tmp_path, build, message):
    gt_path, res_path = write_case(tmp_path, build)
    with pytest.raises(COCOFormatError, match=re.escape(message.format(gt=gt_path, res=res_path))):
        COCO(gt_path).loadRes(res_path)


def test_in_memory_input_is_named_as_such():
    bad = copy.deepcopy(RESULTS)
    bad[0]["bbox"] = [1, 2]
    with pytest.raises(
        COCOFormatError,
        match=re.escape(
            'results list: results[0]: "bbox" must be four finite numbers '
            "[x, y, width, height]; got [1, 2]"
        ),
    ):
        COCO(copy.deepcopy(GROUND_TRUTH)).loadRes(bad)
    with pytest.raises(
        COCOFormatError, match=re.escape('ground-truth dict: missing "images" (a list of images)')
    ):
        COCO({"annotations": [], "categories": []})


@pytest.mark.parametrize(
    "load",
    [
        pytest.param(COCO, id="ground-truth"),
        pytest.param(lambda path: COCO(copy.deepcopy(GROUND_TRUTH)).loadRes(path), id="results"),
    ],
)
def test_missing_file(tmp_path, load):
    path = tmp_path / "absent.json"
    with pytest.raises(
        FileNotFoundError,
        match=re.escape(f"{path}: cannot read the file: No such file or directory"),
    ):
        load(str(path))


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            lambda gt, dt: COCOeval(gt, dt, "mask"),
            ValueError,
            'COCOeval: iouType "mask" is not supported; only "bbox", "segm" and "keypoints" are',
            id="mask",
        ),
        pytest.param(
            lambda gt, dt: COCOeval(gt, dt).accumulate(),
            RuntimeError,
            "accumulate: call evaluate() first",
            id="accumulate-first",
        ),
        pytest.param(
            lambda gt, dt: COCOeval(gt, dt).summarize(),
            RuntimeError,
            "summarize: call accumulate() first",
            id="summarize-first",
        ),
    ],
)
def test_misuse(call, error, message):
    gt = COCO(copy.deepcopy(GROUND_TRUTH))
    with pytest.raises(error, match=re.escape(message)):
        call(gt, gt.loadRes(RESULTS))
