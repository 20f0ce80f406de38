"""Loading ground truths and results: the native column pass and the Python
checks word every bad field alike, result copies are made on first access
and never touch the caller's data, and files read as the standard library
reads them."""

import collections
import copy
import enum
import gc
import json
import math
import pickle
import re
import sys

import numpy as np
import pytest

from trivex_eval import COCO, COCOeval, COCOFormatError, _native
from trivex_eval.readers import checks

MISSING = object()


@pytest.fixture(params=["native", "python"])
def route(request, monkeypatch):
    """Run a test through the native pass, and again with every list left to
    the Python checks (as the pass leaves lists of dict subclasses)."""
    if request.param == "python":
        monkeypatch.setattr(
            _native, "extract_columns", lambda entries, fields, record_type=None: None
        )
    return request.param


def _ground_truth():
    return {
        "images": [{"id": i} for i in range(1, 6)],
        "categories": [{"id": 1}, {"id": 2}],
        "annotations": [
            {
                "id": n + 1,
                "image_id": n + 1,
                "category_id": 1 + n % 2,
                "bbox": [n, n, 10 + n, 20],
                "area": 100.0 + n,
                "iscrowd": 0,
            }
            for n in range(5)
        ],
    }


def _results():
    return [
        {
            "image_id": n + 1,
            "category_id": 1 + n % 2,
            "bbox": [n, n, 10, 10 + n],
            "score": 0.125 * n,
        }
        for n in range(5)
    ]


def _put(entry, key, value):
    if value is MISSING:
        del entry[key]
    else:
        entry[key] = value


POSITIONS = [pytest.param(0, id="first"), pytest.param(2, id="middle"), pytest.param(4, id="last")]

HUGE = 10**400  # beyond a double
HUGE_TEXT = "1" + "0" * 56 + "..."
BOX = "four finite numbers [x, y, width, height]"

# {at}: the entry with its id; {bare}: the entry alone (its id is not valid yet).
GROUND_TRUTH_FIELDS = [
    pytest.param("id", MISSING, '{bare}: missing "id"', id="id-missing"),
    pytest.param(
        "id", 2.5, '{bare}: "id" must be an integer or a string; got 2.5', id="id-fractional"
    ),
    pytest.param(
        "id", math.inf, '{bare}: "id" must be an integer or a string; got inf', id="id-infinite"
    ),
    pytest.param("id", True, '{bare}: "id" must be an integer or a string; got True', id="id-bool"),
    pytest.param("id", None, '{bare}: "id" must be an integer or a string; got None', id="id-null"),
    pytest.param("id", [3], '{bare}: "id" must be an integer or a string; got [3]', id="id-list"),
    pytest.param("image_id", MISSING, '{at}: missing "image_id"', id="image-missing"),
    pytest.param(
        "image_id", [1], '{at}: "image_id" must be an integer or a string; got [1]', id="image-list"
    ),
    pytest.param(
        "image_id",
        -(2**53) - 1,
        '{at}: "image_id" -9007199254740993 is not the id of any entry of "images"',
        id="image-past-minus-2-53",
    ),
    pytest.param(
        "image_id",
        "1",
        '{at}: "image_id" \'1\' is not the id of any entry of "images"',
        id="image-string-of-an-integer-id",
    ),
    pytest.param(
        "category_id",
        False,
        '{at}: "category_id" must be an integer or a string; got False',
        id="category-bool",
    ),
    pytest.param("bbox", MISSING, '{at}: missing "bbox"', id="box-missing"),
    pytest.param("bbox", [0, 0, 5], f'{{at}}: "bbox" must be {BOX}; got [0, 0, 5]', id="box-three"),
    pytest.param(
        "bbox", [0, 0, 5, 5, 5], f'{{at}}: "bbox" must be {BOX}; got [0, 0, 5, 5, 5]', id="box-five"
    ),
    pytest.param(
        "bbox", "0 0 5 5", f"{{at}}: \"bbox\" must be {BOX}; got '0 0 5 5'", id="box-string"
    ),
    pytest.param(
        "bbox", {"x": 0}, f"{{at}}: \"bbox\" must be {BOX}; got {{{{'x': 0}}}}", id="box-object"
    ),
    pytest.param(
        "bbox",
        [0, "1", 5, 5],
        f"{{at}}: \"bbox\" must be {BOX}; got [0, '1', 5, 5]",
        id="box-string-item",
    ),
    pytest.param(
        "bbox",
        [0, 0, None, 5],
        f'{{at}}: "bbox" must be {BOX}; got [0, 0, None, 5]',
        id="box-null-item",
    ),
    pytest.param(
        "bbox",
        [0, 0, math.nan, 5],
        f'{{at}}: "bbox" must be {BOX}; got [0, 0, nan, 5]',
        id="box-nan",
    ),
    pytest.param(
        "bbox",
        [0, -math.inf, 5, 5],
        f'{{at}}: "bbox" must be {BOX}; got [0, -inf, 5, 5]',
        id="box-infinite",
    ),
    pytest.param(
        "bbox",
        [0, True, 5, 5],
        f'{{at}}: "bbox" must be {BOX}; got [0, True, 5, 5]',
        id="box-bool-item",
    ),
    pytest.param(
        "bbox",
        [0, 0, HUGE, 5],
        f'{{at}}: "bbox" must be {BOX}; got [0, 0, 1' + "0" * 49 + "...",
        id="box-huge-int",
    ),
    pytest.param(
        "bbox",
        [0, 0, -5, 5],
        '{at}: "bbox" has a negative width or height; got [0, 0, -5, 5]',
        id="box-negative-width",
    ),
    pytest.param(
        "bbox",
        (0, 0, 5, -0.5),
        '{at}: "bbox" has a negative width or height; got (0, 0, 5, -0.5)',
        id="box-tuple-negative-height",
    ),
    pytest.param("iscrowd", 2, '{at}: "iscrowd" must be 0 or 1; got 2', id="crowd-two"),
    pytest.param("iscrowd", None, '{at}: "iscrowd" must be 0 or 1; got None', id="crowd-null"),
    pytest.param("iscrowd", 1.0, '{at}: "iscrowd" must be 0 or 1; got 1.0', id="crowd-float"),
    pytest.param("iscrowd", "1", "{at}: \"iscrowd\" must be 0 or 1; got '1'", id="crowd-string"),
    pytest.param(
        "iscrowd",
        2**64 + 1,
        '{at}: "iscrowd" must be 0 or 1; got 18446744073709551617',
        id="crowd-huge",
    ),
    pytest.param("area", -1, '{at}: "area" must not be negative; got -1', id="area-negative"),
    pytest.param(
        "area", -0.5, '{at}: "area" must not be negative; got -0.5', id="area-negative-float"
    ),
    pytest.param("area", math.nan, '{at}: "area" must be a finite number; got nan', id="area-nan"),
    pytest.param(
        "area", "big", "{at}: \"area\" must be a finite number; got 'big'", id="area-string"
    ),
    pytest.param("area", True, '{at}: "area" must be a finite number; got True', id="area-bool"),
    pytest.param(
        "area", HUGE, f'{{at}}: "area" must be a finite number; got {HUGE_TEXT}', id="area-huge-int"
    ),
]


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("key, value, message", GROUND_TRUTH_FIELDS)
def test_a_bad_ground_truth_field_is_named(route, position, key, value, message):
    gt = _ground_truth()
    _put(gt["annotations"][position], key, value)
    expected = message.format(
        at=f"annotations[{position}] (id {position + 1})", bare=f"annotations[{position}]"
    )
    with pytest.raises(COCOFormatError, match=re.escape(f"ground-truth dict: {expected}")):
        COCO(gt)


RESULT_FIELDS = [
    pytest.param("image_id", MISSING, 'missing "image_id"', id="image-missing"),
    pytest.param(
        "category_id",
        1.5,
        '"category_id" must be an integer or a string; got 1.5',
        id="category-fractional",
    ),
    pytest.param("bbox", MISSING, 'missing "bbox"', id="box-missing"),
    pytest.param("bbox", [1, 2], f'"bbox" must be {BOX}; got [1, 2]', id="box-two"),
    pytest.param(
        "bbox",
        [0, 0, 5, -1],
        '"bbox" has a negative width or height; got [0, 0, 5, -1]',
        id="box-negative",
    ),
    pytest.param("score", MISSING, 'missing "score"', id="score-missing"),
    pytest.param(
        "score", "high", "\"score\" must be a finite number; got 'high'", id="score-string"
    ),
    pytest.param("score", math.nan, '"score" must be a finite number; got nan', id="score-nan"),
    pytest.param(
        "score", -math.inf, '"score" must be a finite number; got -inf', id="score-infinite"
    ),
    pytest.param("score", False, '"score" must be a finite number; got False', id="score-bool"),
    pytest.param(
        "score", HUGE, f'"score" must be a finite number; got {HUGE_TEXT}', id="score-huge-int"
    ),
]


@pytest.mark.parametrize("given", ["list", "file"])
@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("key, value, message", RESULT_FIELDS)
def test_a_bad_result_field_is_named(route, tmp_path, given, position, key, value, message):
    results = _results()
    _put(results[position], key, value)
    before = copy.deepcopy(results)
    source = "results list"
    if given == "file":
        source = tmp_path / "results.json"
        source.write_text(json.dumps(results))
        results = source = str(source)
    with pytest.raises(
        COCOFormatError, match=re.escape(f"{source}: results[{position}]: {message}")
    ):
        COCO(_ground_truth()).loadRes(results)
    if given == "list":
        assert results == before


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("section", ["images", "categories", "annotations", "results"])
@pytest.mark.parametrize(
    "entry, text",
    [
        pytest.param(3, "3", id="number"),
        pytest.param(None, "None", id="null"),
        pytest.param([1, 2], "[1, 2]", id="list"),
        pytest.param("x", "'x'", id="string"),
    ],
)
def test_an_entry_that_is_not_an_object_is_named(route, position, section, entry, text):
    gt, results = _ground_truth(), _results()
    entries = results if section == "results" else gt[section]
    index = min(position, len(entries))
    entries.insert(index, entry)
    # Fields of other entries fail too: the kind of entry is checked first.
    entries[-1 if index == 0 else 0]["id" if section != "results" else "score"] = "x"
    where = (
        f"results list: results[{index}]"
        if section == "results"
        else (f"ground-truth dict: {section}[{index}]")
    )
    with pytest.raises(
        COCOFormatError, match=re.escape(f"{where}: must be a JSON object; got {text}")
    ):
        COCO(gt).loadRes(results)


def _break(*changes):
    def apply(gt):
        for n, key, value in changes:
            _put(gt["annotations"][n], key, value)

    return apply


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param(
            _break((0, "id", "x"), (3, "id", MISSING)),
            'annotations[3]: missing "id"',
            id="missing-later-before-bad-earlier",
        ),
        pytest.param(
            _break((0, "bbox", [0, 0, -1, 1]), (3, "bbox", [0, 0, 1])),
            f'annotations[3] (id 4): "bbox" must be {BOX}; got [0, 0, 1]',
            id="malformed-box-later-before-negative-earlier",
        ),
        pytest.param(
            _break((0, "bbox", [0]), (4, "image_id", 1.5)),
            'annotations[4] (id 5): "image_id" must be an integer or a string; got 1.5',
            id="earlier-field-before-earlier-entry",
        ),
        pytest.param(
            _break((0, "image_id", [1]), (1, "id", 1)),
            'annotations[1] (id 1): duplicate "id" 1 (first used by annotations[0])',
            id="duplicate-id-before-image-id",
        ),
        pytest.param(
            _break((0, "image_id", 9), (1, "category_id", 1.5)),
            'annotations[1] (id 2): "category_id" must be an integer or a string; got 1.5',
            id="category-type-before-unknown-image",
        ),
        pytest.param(
            _break((1, "bbox", [0, 0, 1e200, 1e200]), (1, "area", MISSING), (3, "area", -1)),
            'annotations[1] (id 2): "area" must be a finite number; got inf',
            id="box-area-overflow-before-later-area",
        ),
        pytest.param(
            _break((1, "area", -1), (3, "bbox", [0, 0, 1e200, 1e200]), (3, "area", None)),
            'annotations[1] (id 2): "area" must not be negative; got -1',
            id="area-before-later-box-area-overflow",
        ),
    ],
)
def test_the_first_failure_in_check_order_is_named(route, change, message):
    gt = _ground_truth()
    change(gt)
    with pytest.raises(COCOFormatError, match=re.escape(f"ground-truth dict: {message}")):
        COCO(gt)


class Label(enum.IntEnum):
    THREE = 3


def _unusual(change):
    def build():
        gt, results = _ground_truth(), _results()
        change(gt, results)
        return gt, results

    return build


def _set_all(entries, key, convert):
    for entry in entries:
        entry[key] = convert(entry[key])


def _retype(entries, kind):
    entries[:] = [kind(entry) for entry in entries]


COLUMNS = ("ann_ids", "ann_image", "ann_category", "ann_bbox", "ann_area", "ann_crowd", "ann_score")


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(_unusual(lambda gt, r: _set_all(r, "bbox", tuple)), id="tuple-boxes"),
        pytest.param(
            _unusual(lambda gt, r: _set_all(gt["annotations"], "iscrowd", bool)),
            id="bool-crowd-flags",
        ),
        pytest.param(
            _unusual(lambda gt, r: gt["annotations"][2].update(id=Label.THREE)),
            id="int-subclass-id",
        ),
        pytest.param(
            _unusual(lambda gt, r: _set_all(r, "score", np.float64)), id="float-subclass-scores"
        ),
        pytest.param(
            _unusual(lambda gt, r: _set_all(r, "score", np.float32)), id="numpy-float32-scores"
        ),
        pytest.param(
            _unusual(lambda gt, r: _set_all(r, "image_id", np.int64)), id="numpy-int64-image-ids"
        ),
        pytest.param(
            _unusual(lambda gt, r: _set_all(gt["annotations"], "bbox", np.array)), id="array-boxes"
        ),
        pytest.param(
            _unusual(lambda gt, r: _retype(gt["annotations"], collections.OrderedDict)),
            id="dict-subclass-annotations",
        ),
        pytest.param(
            _unusual(lambda gt, r: _retype(r, collections.OrderedDict)), id="dict-subclass-results"
        ),
        pytest.param(
            _unusual(
                lambda gt, r: gt.update(
                    annotations=type("Annotations", (list,), {})(gt["annotations"])
                )
            ),
            id="list-subclass-annotations",
        ),
    ],
)
def test_unusual_but_valid_values_load_as_their_plain_equal(route, build):
    gt, results = build()
    plain_gt, plain_results = _ground_truth(), _results()
    loaded, plain = COCO(gt), COCO(plain_gt)
    pairs = [(loaded, plain), (loaded.loadRes(results), plain.loadRes(plain_results))]
    for ours, expected in pairs:
        for name in COLUMNS:
            a, b = getattr(ours, name), getattr(expected, name)
            if b is None:
                assert a is None, name
            else:
                assert a.dtype == b.dtype, name
                np.testing.assert_array_equal(a, b, err_msg=name)


@pytest.mark.parametrize(
    "area, ground_truth_area, result_area",
    [
        # As the official loadRes: a result's area is its box's, whatever it gives.
        pytest.param(MISSING, 200.0, 100.0, id="missing-is-box-area"),
        pytest.param(None, 200.0, 100.0, id="null-is-box-area"),
        pytest.param(10**30, 1e30, 100.0, id="integer-beyond-64-bits"),
        pytest.param(7, 7.0, 100.0, id="integer"),
    ],
)
def test_areas(route, area, ground_truth_area, result_area):
    gt, results = _ground_truth(), _results()  # first boxes 10 x 20 and 10 x 10
    _put(gt["annotations"][0], "area", area)
    if area is not MISSING:
        results[0]["area"] = area
    assert COCO(gt).ann_area[0] == ground_truth_area
    assert COCO(_ground_truth()).loadRes(results).ann_area[0] == result_area


def test_a_list_changed_while_it_is_read_is_an_error():
    gt = _ground_truth()

    class Meddler:
        # Sits in a dict beside the keys the pass looks up, with the hash of
        # one of them, so the lookup compares it and runs this.
        armed = False

        def __hash__(self):
            return hash("image_id")

        def __eq__(self, other):
            if self.armed:
                gt["annotations"].clear()
            return False

    # First in the dict, so the lookup of "image_id" meets it before the key.
    meddler = Meddler()
    gt["annotations"][1] = {meddler: 0, **gt["annotations"][1]}
    meddler.armed = True
    with pytest.raises(
        RuntimeError,
        match="^"
        + re.escape("extract_columns: the list of entries changed while it was read")
        + "$",
    ):
        _native.extract_columns(gt["annotations"], checks.GROUND_TRUTH_FIELDS, None)
    # COCO reads a list of its own, which the caller's list does not reach.
    gt, meddler.armed = _ground_truth(), False
    gt["annotations"][1] = {meddler: 0, **gt["annotations"][1]}
    meddler.armed = True
    coco = COCO(gt)
    assert gt["annotations"] == []
    assert coco.getAnnIds() == [1, 2, 3, 4, 5]


# -- result copies ------------------------------------------------------------


def _detections():
    return [
        {"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 20], "score": 0.9},
        {
            "image_id": 2,
            "category_id": 2,
            "bbox": [5, 5, 4.5, 2],
            "score": 0.5,
            "area": 7,
            "segmentation": [[5, 5, 9, 5, 9, 7]],
        },
        {"image_id": 2, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.25, "area": None},
    ]


NUMBERED = [
    {
        "image_id": 1,
        "category_id": 1,
        "bbox": [0, 0, 10, 20],
        "score": 0.9,
        "id": 1,
        "area": 200.0,
        "iscrowd": 0,
    },
    {
        "image_id": 2,
        "category_id": 2,
        "bbox": [5, 5, 4.5, 2],
        "score": 0.5,
        "area": 9.0,
        "segmentation": [[5, 5, 9, 5, 9, 7]],
        "id": 2,
        "iscrowd": 0,
    },
    {
        "image_id": 2,
        "category_id": 1,
        "bbox": [1, 1, 2, 2],
        "score": 0.25,
        "area": 4.0,
        "id": 3,
        "iscrowd": 0,
    },
]


@pytest.mark.parametrize(
    "given",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(lambda d: [collections.OrderedDict(e) for e in d], id="dict-subclasses"),
        pytest.param("file", id="file"),
    ],
)
def test_result_copies_are_made_on_first_access(route, tmp_path, given):
    detections = _detections()
    if given == "file":
        source = tmp_path / "results.json"
        source.write_text(json.dumps(detections))
        source = str(source)
    else:
        source = given(detections)
        entries, before = list(source), copy.deepcopy(list(source))
    gt = COCO(_ground_truth())
    res = gt.loadRes(source)
    evaluation = COCOeval(gt, res, "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    if route == "native":  # the Python checks number the dicts at once
        assert res._dataset is None, "the evaluation built the copies"
        if given == "file":
            # Only the text is kept until the dicts are asked for.
            assert isinstance(res._make_dataset.args[2], bytes)
    annotations = res.dataset["annotations"]
    assert annotations == NUMBERED
    assert [list(a) for a in annotations] == [list(a) for a in NUMBERED]  # key order too
    assert res.anns[2] is annotations[1]
    assert res.dataset["images"] == gt.dataset["images"]
    assert res.imgToAnns[2] == NUMBERED[1:]
    if given != "file":
        assert list(source) == before, "the caller's dicts changed"
        assert all(a is b for a, b in zip(source, entries))
        assert not any(a is b for a, b in zip(annotations, source))


def test_results_are_read_at_load_time():
    gt = COCO(_ground_truth())
    detections = _detections()
    res = gt.loadRes(detections)
    detections[0]["bbox"] = [50, 50, 1, 1]
    detections.append({"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 1.0})
    np.testing.assert_array_equal(res.ann_bbox[0], [0, 0, 10, 20])
    assert len(res.dataset["annotations"]) == 3
    # The copies are made when first asked for: they show the changed box.
    assert res.dataset["annotations"][0]["bbox"] == [50, 50, 1, 1]


def test_a_results_set_pickles_before_its_copies_are_made():
    res = COCO(_ground_truth()).loadRes(_detections())
    clone = pickle.loads(pickle.dumps(res))
    assert clone.dataset["annotations"] == NUMBERED
    np.testing.assert_array_equal(clone.ann_bbox, res.ann_bbox)


def test_a_dataset_can_be_replaced():
    res = COCO(_ground_truth()).loadRes(_detections())
    replacement = {"images": [], "categories": [], "annotations": []}
    res.dataset = replacement
    assert res.dataset is replacement


# -- files ---------------------------------------------------------------------


def _results_text(score="0.5"):
    return '[{"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 20], "score": ' + score + "}]"


@pytest.mark.parametrize(
    "content, message",
    [
        pytest.param(b"", "not valid JSON: Expecting value (line 1, column 1)", id="empty"),
        # The standard library's own message, which Python 3.13 reworded.
        pytest.param(
            b"[1,]",
            "not valid JSON: Illegal trailing comma before end of array (line 1, column 3)"
            if sys.version_info >= (3, 13)
            else "not valid JSON: Expecting value (line 1, column 4)",
            id="trailing-comma",
        ),
        pytest.param(b"[]\n x", "not valid JSON: Extra data (line 2, column 2)", id="extra-data"),
        pytest.param(
            b'[{"image_id": 1,\n  "score": 01}]',
            "not valid JSON: Expecting ',' delimiter (line 2, column 13)",
            id="leading-zero",
        ),
        pytest.param(
            b'["\xff"]',
            "not valid JSON: 'utf-8' codec can't decode byte 0xff in "
            "position 2: invalid start byte",
            id="invalid-utf-8",
        ),
        pytest.param(
            b"[" * 100000,
            "not valid JSON: maximum recursion depth exceeded while "
            "decoding a JSON array from a unicode string",
            id="deep-nesting",
        ),
        pytest.param(
            _results_text("NaN").encode(),
            'results[0]: "score" must be a finite number; got nan',
            id="nan",
        ),
        pytest.param(
            _results_text("-Infinity").encode(),
            'results[0]: "score" must be a finite number; got -inf',
            id="infinity",
        ),
        pytest.param(
            _results_text("1e400").encode(),
            'results[0]: "score" must be a finite number; got inf',
            id="beyond-a-double",
        ),
        pytest.param(
            _results_text("0.5")
            .replace('"image_id": 1', '"image_id": 18446744073709551617')
            .encode(),
            'results[0]: "image_id" 18446744073709551617 is not an image of the '
            "ground truth (Results do not correspond to current coco set)",
            id="integer-beyond-64-bits",
        ),
        pytest.param(
            _results_text("0.5")
            .replace('"image_id": 1', '"image_id": -9223372036854775808')
            .encode(),
            'results[0]: "image_id" -9223372036854775808 is not an image of the '
            "ground truth (Results do not correspond to current coco set)",
            id="smallest-64-bit-integer",
        ),
    ],
)
def test_results_file_errors(tmp_path, content, message):
    path = tmp_path / "results.json"
    path.write_bytes(content)
    enabled = gc.isenabled()
    with pytest.raises(COCOFormatError, match=re.escape(f"{path}: {message}")):
        COCO(_ground_truth()).loadRes(str(path))
    assert gc.isenabled() == enabled


@pytest.mark.parametrize(
    "encode",
    [
        pytest.param(lambda t: b"\xef\xbb\xbf" + t.encode(), id="utf-8-bom"),
        pytest.param(lambda t: t.encode("utf-16"), id="utf-16"),
        pytest.param(
            lambda t: t.replace('"score"', '"score": 0.1, "score"').encode(),
            id="repeated-key-last-wins",
        ),
        pytest.param(
            lambda t: t.replace('"image_id"', '"image\\u005fid"').encode(), id="escaped-key"
        ),
    ],
)
def test_results_files_the_standard_library_reads(tmp_path, encode):
    path = tmp_path / "results.json"
    path.write_bytes(encode(_results_text()))
    res = COCO(_ground_truth()).loadRes(str(path))
    assert res.dataset["annotations"] == [
        {
            "image_id": 1,
            "category_id": 1,
            "bbox": [0, 0, 10, 20],
            "score": 0.5,
            "id": 1,
            "area": 200.0,
            "iscrowd": 0,
        }
    ]


@pytest.mark.parametrize(
    "key",
    [
        pytest.param('"area"', id="plain"),
        pytest.param('"ar\\u0065a"', id="escaped"),
    ],
)
def test_a_given_area_is_not_the_result_area(tmp_path, key):
    # As the official loadRes: a box result's area is w * h, whatever it gives.
    path = tmp_path / "results.json"
    path.write_text(_results_text().replace('"score"', key + ': 7, "score"'))
    assert COCO(_ground_truth()).loadRes(str(path)).ann_area.tolist() == [200.0]


def test_the_collector_is_left_as_it_was(tmp_path):
    path = tmp_path / "results.json"
    path.write_text(_results_text())
    gt = COCO(_ground_truth())
    gt.loadRes(str(path))
    assert gc.isenabled()
    gc.disable()
    try:
        gt.loadRes(str(path))
        assert not gc.isenabled()
    finally:
        gc.enable()


@pytest.mark.parametrize("frozen", [False, True], ids=["nothing-frozen", "program-froze"])
def test_objects_the_program_froze_stay_frozen(tmp_path, frozen):
    path = tmp_path / "gt.json"
    path.write_text(json.dumps(_ground_truth()))
    mine = [[]]
    # Python 3.12 starts with objects of its own frozen: then nothing moves.
    promoted = not frozen and gc.get_freeze_count() == 0
    if frozen:
        gc.freeze()
    try:
        gt = COCO(str(path))
        # Loading moves what it made into the oldest generation, and leaves
        # what the program froze in the permanent one.
        assert gc.isenabled()
        oldest = gc.get_objects(generation=2)
        assert any(entry is mine for entry in oldest) == promoted
        if promoted:
            assert any(entry is gt.dataset["annotations"] for entry in oldest)
    finally:
        gc.unfreeze()


def test_numbers_read_from_a_file_equal_the_standard_librarys(tmp_path):
    rng = np.random.default_rng(7)
    n = 2000
    # Magnitudes whose box areas stay finite, and the extremes of a double.
    boxes = rng.uniform(0, 1, (n, 4)) * 10.0 ** rng.integers(-150, 150, (n, 1))
    boxes[:100] = rng.uniform(0, 1000, (100, 4))
    boxes[100:110] = [[1.7976931348623157e308, 2.2250738585072014e-308, 5e-324, 0.1]] * 10
    scores = rng.uniform(0, 1, n)
    detections = [
        {"image_id": 1, "category_id": 1, "bbox": b, "score": s}
        for b, s in zip(boxes.tolist(), scores.tolist())
    ]
    text = json.dumps(detections)
    path = tmp_path / "results.json"
    path.write_text(text)
    gt = COCO(_ground_truth())
    from_file, from_list = gt.loadRes(str(path)), gt.loadRes(json.loads(text))
    for name in ("ann_bbox", "ann_score", "ann_area"):
        np.testing.assert_array_equal(getattr(from_file, name), getattr(from_list, name))
    np.testing.assert_array_equal(from_file.ann_bbox, boxes)


def test_extract_columns_reports_each_field():
    entries = [
        {"id": 1, "v": 2.5, "b": [0, 0, 1, 2]},
        {"id": 2, "b": (0, 0, 3, 4), "f": 1},
        {"id": -1, "v": None, "b": [0, 0, 1, -1], "f": True},
    ]
    fields = [
        ("id", "positive_id", "required"),
        ("v", "number", "nullable"),
        ("b", "box", "required"),
        ("f", "flag", "optional"),
    ]
    columns, present, failures, not_object = _native.extract_columns(entries, fields)
    np.testing.assert_array_equal(columns["id"], [1, 2, 0])
    np.testing.assert_array_equal(columns["v"], [2.5, 0.0, 0.0])
    np.testing.assert_array_equal(present["v"], [True, False, False])
    np.testing.assert_array_equal(columns["b"][:2], [[0, 0, 1, 2], [0, 0, 3, 4]])
    np.testing.assert_array_equal(columns["f"], [False, True, True])
    np.testing.assert_array_equal(present["f"], [False, True, True])
    assert failures == {"id": (2, "positive"), "b": (2, "negative")}
    assert not_object == -1
    foreign = {"id": 3, "v": np.float32(1), "b": [0, 0, 1, 1]}
    assert _native.extract_columns(entries + [foreign], fields) is None
    with pytest.raises(
        ValueError, match="^" + re.escape('extract_columns: unknown field kind; got "int"') + "$"
    ):
        _native.extract_columns(entries, [("id", "int", "required")])


def test_extract_columns_reads_records_by_attribute():
    class Record:
        def __init__(self, **values):
            self.__dict__.update({"id": None, "v": None, "b": None, "f": None}, **values)

    fields = [
        ("id", "positive_id", "required"),
        ("v", "number", "nullable"),
        ("b", "box", "required"),
    ]
    records = [
        Record(id=1, v=2.5, b=[0, 0, 1, 2]),
        Record(id=2, b=(0, 0, 3, 4)),
        {"id": 3, "v": 1, "b": [0, 0, 5, 6]},
        Record(id=4, v="x", b=[0, 0, 1, 1]),
    ]
    columns, present, failures, _ = _native.extract_columns(records, fields, Record)
    np.testing.assert_array_equal(columns["id"], [1, 2, 3, 4])
    np.testing.assert_array_equal(present["v"], [True, False, True, True])
    np.testing.assert_array_equal(columns["b"][:3], [[0, 0, 1, 2], [0, 0, 3, 4], [0, 0, 5, 6]])
    assert failures == {"v": (3, "type")}
    # Without the type the records are not objects the pass reads.
    assert _native.extract_columns(records, fields)[3] == 0
    with pytest.raises(
        ValueError,
        match="^" + re.escape("extract_columns: record_type must be a type or None") + "$",
    ):
        _native.extract_columns(records, fields, Record())
