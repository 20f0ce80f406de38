"""Bad COCO input shared by the library and command-line tests: a small valid
ground truth and results set, and the ways of breaking them with the message
each must produce ({gt} and {res} stand for the two file paths)."""

import copy
import json

import pytest

GROUND_TRUTH = {
    "images": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 100, "height": 100}],
    "categories": [{"id": 1, "name": "cat"}, {"id": 2, "name": "dog"}],
    "annotations": [
        {
            "id": 1,
            "image_id": 1,
            "category_id": 1,
            "bbox": [10, 10, 20, 20],
            "area": 400,
            "iscrowd": 0,
        },
        {
            "id": 2,
            "image_id": 2,
            "category_id": 2,
            "bbox": [0, 0, 50, 40],
            "area": 2000,
            "iscrowd": 1,
        },
    ],
}
RESULTS = [
    {"image_id": 1, "category_id": 1, "bbox": [11, 11, 20, 20], "score": 0.9},
    {"image_id": 2, "category_id": 2, "bbox": [0, 0, 10, 10], "score": 0.5},
]


def _gt(change):
    def build():
        data = copy.deepcopy(GROUND_TRUTH)
        change(data)
        return json.dumps(data), json.dumps(RESULTS)

    return build


def _res(change):
    def build():
        data = copy.deepcopy(RESULTS)
        change(data)
        return json.dumps(GROUND_TRUTH), json.dumps(data)

    return build


def _set(path, value):
    def change(data):
        target = data
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return change


def _delete(path):
    def change(data):
        target = data
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]

    return change


def _raw(gt_text, res_text):
    return lambda: (gt_text, res_text)


BAD_INPUTS = [
    pytest.param(
        _raw('{"images": [', json.dumps(RESULTS)),
        "{gt}: not valid JSON: Expecting value (line 1, column 13)",
        id="gt-not-json",
    ),
    pytest.param(
        _raw(json.dumps(GROUND_TRUTH), "[{]"),
        "{res}: not valid JSON: Expecting property name enclosed in double "
        "quotes (line 1, column 3)",
        id="results-not-json",
    ),
    pytest.param(
        _raw("[]", json.dumps(RESULTS)),
        '{gt}: a ground truth must be a JSON object with "images", '
        '"annotations" and "categories"; got list',
        id="gt-is-a-list",
    ),
    pytest.param(
        _raw(json.dumps(GROUND_TRUTH), "{}"),
        "{res}: results must be a JSON list of detections; got dict",
        id="results-is-an-object",
    ),
    *[
        pytest.param(
            _gt(_delete([key])),
            f'{{gt}}: missing "{key}" (a list of {key})',
            id=f"gt-missing-{key}",
        )
        for key in ("images", "annotations", "categories")
    ],
    pytest.param(
        _gt(_set(["categories"], {"id": 1})),
        '{gt}: "categories" must be a list; got dict',
        id="gt-categories-not-a-list",
    ),
    pytest.param(
        _gt(_set(["annotations", 1, "bbox"], [0, 0, 5])),
        '{gt}: annotations[1] (id 2): "bbox" must be four finite numbers '
        "[x, y, width, height]; got [0, 0, 5]",
        id="gt-box-three-numbers",
    ),
    pytest.param(
        _gt(_set(["annotations", 0, "bbox"], [0, "1", 5, 5])),
        '{gt}: annotations[0] (id 1): "bbox" must be four finite numbers '
        "[x, y, width, height]; got [0, '1', 5, 5]",
        id="gt-box-string",
    ),
    pytest.param(
        _gt(_set(["annotations", 1, "bbox"], [0, 0, -5, 5])),
        '{gt}: annotations[1] (id 2): "bbox" has a negative width or height; got [0, 0, -5, 5]',
        id="gt-box-negative-width",
    ),
    pytest.param(
        _res(_set([1, "bbox"], [0, 0, float("nan"), 5])),
        '{res}: results[1]: "bbox" must be four finite numbers '
        "[x, y, width, height]; got [0, 0, nan, 5]",
        id="results-box-nan",
    ),
    pytest.param(
        _res(_set([0, "bbox"], [0, 0, 5, -0.5])),
        '{res}: results[0]: "bbox" has a negative width or height; got [0, 0, 5, -0.5]',
        id="results-box-negative-height",
    ),
    pytest.param(
        _res(_delete([1, "bbox"])), '{res}: results[1]: missing "bbox"', id="results-missing-bbox"
    ),
    pytest.param(
        _res(_set([0, "score"], "high")),
        "{res}: results[0]: \"score\" must be a finite number; got 'high'",
        id="results-score-string",
    ),
    pytest.param(
        _res(_set([1, "image_id"], 7)),
        '{res}: results[1]: "image_id" 7 is not an image of the ground truth (Results do '
        "not correspond to current coco set)",
        id="results-unknown-image",
    ),
    pytest.param(
        _res(_set([0, "image_id"], 1.5)),
        '{res}: results[0]: "image_id" must be an integer or a string; got 1.5',
        id="results-fractional-image-id",
    ),
    pytest.param(
        _res(lambda d: d.append(3)),
        "{res}: results[2]: must be a JSON object; got 3",
        id="results-entry-not-object",
    ),
    pytest.param(
        _gt(_set(["images", 1, "id"], 1)),
        '{gt}: images[1]: duplicate "id" 1 (first used by images[0])',
        id="gt-duplicate-image-id",
    ),
    pytest.param(
        _gt(_set(["annotations", 1, "id"], 1)),
        '{gt}: annotations[1] (id 1): duplicate "id" 1 (first used by annotations[0])',
        id="gt-duplicate-annotation-id",
    ),
    pytest.param(
        _gt(_set(["categories", 1, "id"], 1)),
        '{gt}: categories[1]: duplicate "id" 1 (first used by categories[0])',
        id="gt-duplicate-category-id",
    ),
    pytest.param(
        _gt(_set(["annotations", 1, "image_id"], 5)),
        '{gt}: annotations[1] (id 2): "image_id" 5 is not the id of any entry of "images"',
        id="gt-annotation-unknown-image",
    ),
    pytest.param(
        _gt(_set(["annotations", 0, "iscrowd"], 2)),
        '{gt}: annotations[0] (id 1): "iscrowd" must be 0 or 1; got 2',
        id="gt-iscrowd-two",
    ),
    pytest.param(
        _gt(_set(["annotations", 0, "area"], -1)),
        '{gt}: annotations[0] (id 1): "area" must not be negative; got -1',
        id="gt-negative-area",
    ),
    pytest.param(
        _gt(_delete(["images", 0, "id"])), '{gt}: images[0]: missing "id"', id="gt-image-without-id"
    ),
]


def write_case(tmp_path, build):
    """Write a case's two files; return their paths as strings."""
    gt_text, res_text = build()
    gt_path, res_path = tmp_path / "gt.json", tmp_path / "results.json"
    gt_path.write_text(gt_text)
    res_path.write_text(res_text)
    return str(gt_path), str(res_path)
