"""The reading layer: columns given as arrays evaluate as the files they
stand for, the area rules give each annotation its area, and the layers
import downwards only."""

import pathlib
import pickle
import re

import numpy as np
import pytest

import trivex_eval
from trivex_eval import COCO, COCOeval
from trivex_eval.readers import areas, from_arrays
from trivex_eval.readers.checks import Checker

PACKAGE = pathlib.Path(trivex_eval.__file__).parent

GROUND_TRUTH = {
    "images": [{"id": 3}, {"id": 7}],
    "categories": [{"id": 1}, {"id": 4}],
    "annotations": [
        {"id": 1, "image_id": 3, "category_id": 1, "bbox": [0, 0, 10, 10], "iscrowd": 0},
        {"id": 2, "image_id": 3, "category_id": 4, "bbox": [5, 5, 20, 10], "area": 150.0},
        {"id": 3, "image_id": 7, "category_id": 1, "bbox": [1, 2, 30, 40], "iscrowd": 1},
        {"id": 4, "image_id": 7, "category_id": 4, "bbox": [2, 2, 4, 4], "iscrowd": 0},
    ],
}
RESULTS = [
    {"image_id": 3, "category_id": 1, "bbox": [1, 1, 10, 9], "score": 0.9},
    {"image_id": 3, "category_id": 4, "bbox": [5, 6, 19, 10], "score": 0.4},
    {"image_id": 7, "category_id": 1, "bbox": [1, 2, 29, 41], "score": 0.7},
    {"image_id": 7, "category_id": 4, "bbox": [30, 30, 4, 4], "score": 0.8},
    {"image_id": 7, "category_id": 4, "bbox": [2, 3, 4, 4], "score": 0.3},
]


def _column(entries, key, default=None):
    return [entry.get(key, default) for entry in entries]


def _from_arrays():
    annotations = GROUND_TRUTH["annotations"]
    boxes = np.array(_column(annotations, "bbox"), dtype=np.float64)
    given = np.array(_column(annotations, "area", np.nan), dtype=np.float64)
    gt = from_arrays(
        "targets",
        [3, 7],
        [1, 4],
        _column(annotations, "image_id"),
        _column(annotations, "category_id"),
        boxes,
        areas.ground_truth_areas(given, boxes),
        crowd=np.array(_column(annotations, "iscrowd", 0), dtype=bool),
    )
    dt_boxes = np.array(_column(RESULTS, "bbox"), dtype=np.float64)
    dt = from_arrays(
        "predictions",
        [3, 7],
        [1, 4],
        _column(RESULTS, "image_id"),
        _column(RESULTS, "category_id"),
        dt_boxes,
        areas.box_areas(dt_boxes),
        score=_column(RESULTS, "score"),
    )
    return COCO.from_columns(gt), COCO.from_columns(dt)


def _tables(gt, dt):
    evaluation = COCOeval(gt, dt, "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    return evaluation.eval


def test_columns_from_arrays_evaluate_as_the_loaded_files():
    loaded_gt = COCO(GROUND_TRUTH)
    loaded = _tables(loaded_gt, loaded_gt.loadRes(RESULTS))
    gt, dt = _from_arrays()
    made = _tables(gt, dt)
    for name in ("precision", "recall", "scores"):
        assert np.array_equal(made[name], loaded[name]), name
    assert made["precision"].max() > 0


def test_columns_from_arrays_make_the_dicts_on_first_access():
    gt, dt = _from_arrays()
    assert dt._dataset is None
    copy = pickle.loads(pickle.dumps(dt))
    keys = ("id", "image_id", "category_id", "bbox", "area", "iscrowd", "score")
    loaded = COCO(GROUND_TRUTH).loadRes(RESULTS).dataset["annotations"]
    assert [{k: d[k] for k in keys} for d in dt.dataset["annotations"]] == [
        {k: d[k] for k in keys} for d in loaded
    ]
    assert [a["area"] for a in gt.dataset["annotations"]] == [100.0, 150.0, 1200.0, 16.0]
    assert copy.dataset == dt.dataset
    assert gt.getAnnIds(imgIds=7, iscrowd=False) == [4]
    assert dt.is_results and not gt.is_results
    assert gt.source == "targets" and dt.source == "predictions"


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param(
            {"image": [3, 9]}, "targets: annotation 1: image id 9 is not listed", id="image"
        ),
        pytest.param(
            {"category": [2, 1]},
            "targets: annotation 0: category id 2 is not listed",
            id="category",
        ),
        pytest.param(
            {"area": [1.0]},
            r"targets: area: needs one value per annotation \(2\); got shape \(1,\)",
            id="area-length",
        ),
        pytest.param(
            {"crowd": [0, 1, 0]},
            r"targets: crowd: needs one value per annotation \(2\); got shape \(3,\)",
            id="crowd-length",
        ),
    ],
)
def test_columns_from_arrays_name_a_bad_column(change, message):
    arguments = {
        "image": [3, 7],
        "category": [1, 4],
        "boxes": np.zeros((2, 4)),
        "area": [1.0, 2.0],
        "crowd": None,
    }
    arguments.update(change)
    with pytest.raises(ValueError, match=f"^{message}$"):
        from_arrays("targets", [3, 7], [1, 4], **arguments)


BOXES = np.array([[0, 0, 2, 3], [1, 1, 4, 5], [0, 0, 1e200, 1e200]], dtype=np.float64)


@pytest.mark.parametrize(
    "rows, from_mask, mask_areas, given, expected",
    [
        pytest.param(2, None, None, None, [6.0, 20.0], id="box"),
        pytest.param(2, [False, True], [1, 7], None, [6.0, 7.0], id="mask-where-made"),
        pytest.param(2, None, None, [5.5, 0.0], [5.5, 0.0], id="given-by-the-official-loader"),
        pytest.param(3, [False, False, True], [1, 2, 9], None, [6.0, 20.0, 9.0], id="huge-box"),
    ],
)
def test_result_areas(rows, from_mask, mask_areas, given, expected):
    check = Checker("results list", "results", [{}] * rows)
    mask = None if from_mask is None else np.array(from_mask)
    area = areas.result_areas(check, BOXES[:rows], mask, mask_areas, given)
    assert area.dtype == np.float64 and area.tolist() == expected


def test_a_result_area_that_is_not_finite_is_named():
    check = Checker("results list", "results", [{}] * 3)
    message = 'results list: results[2]: "bbox" width * height is not a finite number'
    with pytest.raises(trivex_eval.COCOFormatError, match=f"^{re.escape(message)}$"):
        areas.result_areas(check, BOXES)


def test_ground_truth_areas_stand_in_for_missing_ones():
    given = np.array([np.nan, 4.0])
    assert areas.ground_truth_areas(given, BOXES[:2]).tolist() == [6.0, 4.0]
    assert areas.ground_truth_areas(given, BOXES[:2], np.array([3, 8])).tolist() == [3.0, 4.0]
    assert np.isnan(given[0]), "the given column is not changed"


@pytest.mark.parametrize(
    "detections, made, expected",
    [
        pytest.param(
            [{"segmentation": 1}, {"bbox": [0, 0, 1, 1], "segmentation": 1}, {"bbox": [1]}],
            [True, False, False],
            [True, True, False],
            id="first-without-box-takes-every-mask",
        ),
        pytest.param(
            [{"bbox": [0, 0, 1, 1], "segmentation": 1}, {"segmentation": 1}],
            [False, True],
            [False, True],
            id="first-with-box-takes-the-made-ones",
        ),
    ],
)
def test_coco_takes_mask_areas_as_its_official_loader(detections, made, expected):
    rows = areas.coco_mask_area_rows(detections, np.array(made))
    assert rows.tolist() == expected
