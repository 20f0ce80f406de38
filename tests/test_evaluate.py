"""Per-image evaluation through COCOevalEvaluateImages and the records' state."""

import random
import re
import sys
import threading
import time

import pytest

import trivex_eval_api_cpp as m
from conftest import make_dataset, make_params

NAN = float("nan")
INF = float("inf")
ALL = [0.0, 1e10]
F, T = False, True


def gt(ann_id, area=100.0, **fields):
    return dict(id=ann_id, area=area, **fields)


def dt(ann_id, score, area=100.0, **fields):
    return dict(id=ann_id, score=score, area=area, **fields)


def evaluate(
    gts,
    dts,
    ious,
    *,
    thresholds=(0.5,),
    area_ranges=(ALL,),
    max_detections=100,
    image_ids=(1.0,),
    category_ids=(1.0,),
    use_cats=True,
    gt_dataset=None,
    dt_dataset=None,
):
    """Runs COCOevalEvaluateImages; gts and dts are (image, category, dict)."""
    return m.COCOevalEvaluateImages(
        [list(r) for r in area_ranges],
        max_detections,
        list(thresholds),
        ious,
        gt_dataset if gt_dataset is not None else make_dataset(gts),
        dt_dataset if dt_dataset is not None else make_dataset(dts),
        list(image_ids),
        list(category_ids),
        use_cats,
    )


def states(records):
    return [record.__getstate__() for record in records]


def match_pair(gts, dts, rows, **options):
    """The state of the single record of image 1, category 1, one area range."""
    records = evaluate([(1, 1, g) for g in gts], [(1, 1, d) for d in dts], [[rows]], **options)
    assert len(records) == 1
    return records[0].__getstate__()


D11, D12 = dt(11, 0.9), dt(12, 0.8)
G1, G2 = gt(1), gt(2)

# (ground truths, detections in dataset order, IoU rows in ranked order,
#  options, expected state)
MATCH_CASES = [
    pytest.param(
        [G1, G2],
        [D12, D11],
        [[0.6, 0.7], [0.8, 0.4]],
        {},
        ([2, 1], [12, 11], [0.9, 0.8], [F, F], [F, F], [(11, 2, 0.7), (12, 1, 0.8)]),
        id="best-iou-wins-rows-follow-rank",
    ),
    pytest.param(
        [G1, G2],
        [D11],
        [[0.6, 0.6]],
        {},
        ([2], [0, 11], [0.9], [F, F], [F], [(11, 2, 0.6)]),
        id="tie-later-ground-truth-wins",
    ),
    pytest.param(
        [G1, G2],
        [D11, D12],
        [[0.9, 0.0], [0.8, 0.0]],
        {},
        ([1, 0], [11, 0], [0.9, 0.8], [F, F], [F, F], [(11, 1, 0.9)]),
        id="taken-ground-truth-skipped",
    ),
    pytest.param(
        [G1, gt(2, ignore=True)],
        [D11],
        [[0.55, 0.9]],
        {},
        ([1], [11, 0], [0.9], [F, T], [F], [(11, 1, 0.55)]),
        id="stop-rule-keeps-real-match",
    ),
    pytest.param(
        [G1, gt(2, ignore=True)],
        [D11],
        [[0.4, 0.9]],
        {},
        ([2], [0, 11], [0.9], [F, T], [T], [(11, 2, 0.9)]),
        id="match-to-ignored-ignores-detection",
    ),
    pytest.param(
        # Columns follow dataset order, the search follows the ordered one.
        [gt(2, ignore=True), G1],
        [D11],
        [[0.9, 0.55]],
        {},
        ([1], [11, 0], [0.9], [F, T], [F], [(11, 1, 0.55)]),
        id="ignored-stored-first-searched-last",
    ),
    pytest.param(
        [gt(1, iscrowd=1), G2],
        [D11, D12],
        [[0.8, 0.0], [0.8, 0.0]],
        {},
        ([1, 1], [12, 0], [0.9, 0.8], [F, F], [F, F], [(11, 1, 0.8), (12, 1, 0.8)]),
        id="crowd-takes-several",
    ),
    pytest.param(
        [G1, G2],
        [D11],
        [[0.5, 0.0]],
        {},
        ([1], [11, 0], [0.9], [F, F], [F], [(11, 1, 0.5)]),
        id="iou-equal-to-threshold",
    ),
    pytest.param(
        [G1, G2],
        [D11],
        [[1.0, 0.0]],
        {"thresholds": [1.0]},
        ([1], [11, 0], [0.9], [F, F], [F], [(11, 1, 1.0)]),
        id="threshold-one-perfect-overlap",
    ),
    pytest.param(
        # The threshold is capped just below 1, not above 1 - 1e-11.
        [G1, G2],
        [D11],
        [[1.0 - 1e-11, 0.0]],
        {"thresholds": [1.0]},
        ([1], [11, 0], [0.9], [F, F], [F], [(11, 1, 1.0 - 1e-11)]),
        id="threshold-one-nearly-perfect-overlap",
    ),
    pytest.param(
        # Only ignored ground truths: the search goes on among them.
        [gt(1, ignore=True), gt(2, ignore=True)],
        [D11],
        [[0.6, 0.9]],
        {},
        ([2], [0, 11], [0.9], [T, T], [T], [(11, 2, 0.9)]),
        id="stop-rule-among-ignored",
    ),
    pytest.param(
        [G1, G2],
        [D11],
        [[1.0, 1.0]],
        {"thresholds": [NAN]},
        ([0], [0, 0], [0.9], [F, F], [F], []),
        id="nan-threshold-never-matches",
    ),
    pytest.param(
        [G1, G2],
        [D11],
        [[0.7, NAN]],
        {},
        ([1], [11, 0], [0.9], [F, F], [F], [(11, 1, 0.7)]),
        id="nan-iou-never-qualifies",
    ),
    pytest.param(
        [G1, G2],
        [D11, D12],
        [[0.6, 0.7], [0.8, 0.4]],
        {"thresholds": [0.5, 0.75]},
        (
            [2, 1, 0, 1],
            [12, 11, 12, 0],
            [0.9, 0.8],
            [F, F],
            [F, F, F, F],
            [(11, 2, 0.7), (12, 1, 0.8), (12, 1, 0.8)],
        ),
        id="threshold-major-layout",
    ),
    pytest.param(
        [G1, G2],
        [D11, D12],
        [[0.6, 0.7], [0.8, 0.4]],
        {"thresholds": []},
        ([], [], [0.9, 0.8], [F, F], [], []),
        id="no-thresholds",
    ),
    pytest.param(
        [],
        [
            D11,
            dt(12, 0.8, area=1e11),
            dt(13, 0.7, lvis_mark=True),
            dt(14, 0.6, area=1e10),
            dt(15, 0.5, area=NAN),
            dt(16, 0.4, area=0.0),
        ],
        [],
        {"thresholds": [0.5, 0.75]},
        ([0] * 12, [], [0.9, 0.8, 0.7, 0.6, 0.5, 0.4], [], [F, T, T, F, F, F] * 2, []),
        id="no-ground-truths-area-and-lvis-ignore",
    ),
    pytest.param(
        [G1, G2],
        [],
        [],
        {"thresholds": [0.5, 0.75]},
        ([], [0, 0, 0, 0], [], [F, F], [], []),
        id="ground-truths-without-detections",
    ),
    pytest.param([], [], [], {}, ([], [], [], [], [], []), id="empty-pair"),
    pytest.param(
        # Matched to a kept ground truth, an out-of-range detection stays in.
        [gt(1, area=NAN)],
        [D11],
        [[0.7]],
        {"area_ranges": [[0.0, 10.0]]},
        ([1], [11], [0.9], [F], [F], [(11, 1, 0.7)]),
        id="nan-ground-truth-area-kept",
    ),
    pytest.param(
        [gt(1, area=5.0)],
        [D11],
        [[0.3]],
        {"area_ranges": [[0.0, 10.0]]},
        ([0], [0], [0.9], [F], [T], []),
        id="unmatched-out-of-range-detection-ignored",
    ),
]


@pytest.mark.parametrize("gts, dts, rows, options, expected", MATCH_CASES)
def test_matching(gts, dts, rows, options, expected):
    assert match_pair(gts, dts, rows, **options) == expected


@pytest.mark.parametrize(
    "scores, ranked_ids",
    [
        pytest.param([0.9, 0.5, 0.9, 0.7], [21, 23, 24, 22], id="ties-keep-input-order"),
        pytest.param([-INF, -0.0, INF, 0.0], [23, 22, 24, 21], id="infinities-signed-zeros"),
    ],
)
def test_detections_ranked_by_stable_descending_score(scores, ranked_ids):
    # One crowd matched by every detection exposes the rank order.
    dts = [dt(21 + k, s) for k, s in enumerate(scores)]
    state = match_pair([gt(1, iscrowd=1)], dts, [[1.0]] * len(dts))
    assert [pair[0] for pair in state[5]] == ranked_ids
    assert state[2] == sorted(scores, reverse=True)
    assert state[1] == [ranked_ids[-1]]


def test_ground_truths_partitioned_per_area_range():
    gts = [gt(1, area=10.0), gt(2, area=50.0, ignore=True), gt(3, area=100.0)]
    dts = [dt(21, 0.9), dt(22, 0.8), dt(23, 0.7)]
    rows = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    records = evaluate(
        [(1, 1, g) for g in gts],
        [(1, 1, d) for d in dts],
        [[rows]],
        area_ranges=[[10.0, 50.0], [50.0, 100.0]],
    )
    pairs = [(21, 1, 1.0), (22, 2, 1.0), (23, 3, 1.0)]
    assert states(records) == [
        # Ordered (1, 2, 3): the area on a bound is inside.
        ([1, 2, 3], [21, 22, 23], [0.9, 0.8, 0.7], [F, T, T], [F, T, T], pairs),
        # Ordered (3, 1, 2).
        ([1, 2, 3], [23, 21, 22], [0.9, 0.8, 0.7], [F, T, T], [T, T, F], pairs),
    ]


def test_detection_limit_cuts_to_highest_scores():
    scores = [0.3, 0.8, 0.1, 0.95, 0.5, 0.7, 0.2, 0.6]
    dts = [dt(31 + k, s) for k, s in enumerate(scores)]
    gts = [gt(1), gt(2), gt(3)]
    # Ranked 0..4 are ids 34, 32, 36, 38, 35.
    rows = [[0.9, 0.0, 0.0], [0.0, 0.9, 0.0], [0.0, 0.0, 0.9], [0.6, 0.6, 0.6], [0.6, 0.6, 0.6]]
    state = match_pair(gts, dts, rows, max_detections=5)
    assert state[0] == [1, 2, 3, 0, 0]
    assert state[1] == [34, 32, 36]
    assert state[2] == [0.95, 0.8, 0.7, 0.6, 0.5]
    eight_rows = rows + [[0.0, 0.0, 0.0]] * 3
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "image_category_ious[0][0] for image id 1 and category id 1 has an "
            "invalid detection dimension; expected 5, got 8."
        ),
    ):
        match_pair(gts, dts, eight_rows, max_detections=5)


def test_detection_limit_zero():
    state = match_pair([G1, G2], [D11, D12], [], max_detections=0, thresholds=[0.5, 0.75])
    assert state == ([], [0, 0, 0, 0], [], [F, F], [], [])


@pytest.mark.parametrize(
    "gts, dts",
    [
        pytest.param([G1], [D11], id="with-detections"),
        pytest.param([], [], id="empty-pair"),
    ],
)
def test_negative_detection_limit(gts, dts):
    with pytest.raises(ValueError, match=re.escape("max_detections must not be negative; got -1.")):
        match_pair(gts, dts, [], max_detections=-1)


@pytest.mark.parametrize(
    "dts, options",
    [
        pytest.param([D11, dt(12, NAN)], {"max_detections": 1}, id="beyond-the-limit"),
        pytest.param([dt(12, NAN)], {"area_ranges": []}, id="no-area-ranges"),
    ],
)
def test_nan_score_rejected(dts, options):
    with pytest.raises(ValueError, match=re.escape("Detection scores must not be NaN.")):
        match_pair([], dts, [], **options)


BAD_ROW = (
    "image_category_ious[0][0][0] for image id 1 and category id 1 has an "
    "invalid ground-truth dimension; expected 1, got 2."
)


def test_no_area_ranges_still_validates_shapes():
    gts, dts = [(1, 1, G1)], [(1, 1, D11)]
    assert evaluate(gts, dts, [[[[0.7]]]], area_ranges=[]) == []
    with pytest.raises(RuntimeError, match=re.escape(BAD_ROW)):
        evaluate(gts, dts, [[[[0.7, 0.1]]]], area_ranges=[])


def test_merged_categories():
    gts = [(1, 2, gt(1)), (1, 1, gt(2)), (1, 4, gt(3))]  # category 4 not listed
    dts = [(1, 3, dt(11, 0.9)), (1, 1, dt(12, 0.8))]
    # Columns: category 1's ground truth first (id 2), then category 2's (id 1).
    rows = [[0.0, 0.7], [0.6, 0.0]]
    records = evaluate(gts, dts, [[rows]], category_ids=[1, 2, 3], use_cats=False)
    assert states(records) == [
        ([1, 2], [12, 11], [0.9, 0.8], [F, F], [F, F], [(11, 1, 0.7), (12, 2, 0.6)])
    ]


@pytest.mark.parametrize(
    "image_ids, category_ids, ious, expected",
    [
        pytest.param([], [1], [], None, id="no-images"),
        pytest.param(
            [],
            [1],
            [[]],
            "image_category_ious must contain one entry per image; expected 0, got 1.",
            id="no-images-extra-entry",
        ),
        pytest.param([1, 2], [], [[], []], None, id="no-categories"),
        pytest.param(
            [1, 2],
            [],
            [[[]], []],
            "image_category_ious[0] for image id 1 must contain one entry "
            "per evaluated category; expected 0, got 1.",
            id="no-categories-extra-entry",
        ),
    ],
)
def test_empty_ids(image_ids, category_ids, ious, expected):
    gts, dts = [(1, 1, G1)], [(1, 1, D11)]
    if expected is None:
        assert evaluate(gts, dts, ious, image_ids=image_ids, category_ids=category_ids) == []
    else:
        with pytest.raises(RuntimeError, match=re.escape(expected)):
            evaluate(gts, dts, ious, image_ids=image_ids, category_ids=category_ids)


def test_record_order_category_then_area_then_image():
    # The score tells (category, image); the ground truth's flag tells the range.
    score = {(c, i): 0.1 * (1 + 2 * c + i) for c in range(2) for i in range(2)}
    gts = [(10 + i, 20 + c, gt(1 + 2 * c + i)) for c in range(2) for i in range(2)]
    dts = [(10 + i, 20 + c, dt(11 + 2 * c + i, score[c, i])) for c in range(2) for i in range(2)]
    records = evaluate(
        gts,
        dts,
        [[[[0.0]], [[0.0]]]] * 2,
        area_ranges=[ALL, [0.0, 10.0]],
        image_ids=[10, 11],
        category_ids=[20, 21],
    )
    assert [(s[2], s[3]) for s in states(records)] == [
        ([score[c, i]], [a == 1]) for c in range(2) for a in range(2) for i in range(2)
    ]


def _three_pairs():
    """Image 139: categories 1 and 2 with one of each, category 3 with 3 and 8."""
    gts = [(139, 1, gt(1)), (139, 2, gt(2))] + [(139, 3, gt(3 + k)) for k in range(3)]
    dts = [(139, 1, dt(21, 0.5)), (139, 2, dt(22, 0.5))]
    dts += [(139, 3, dt(30 + k, 0.1 * k)) for k in range(1, 9)]
    return gts, dts


@pytest.mark.parametrize(
    "options, message",
    [
        pytest.param(
            dict(image_ids=[1, 2, 3], ious=[[[]], [[]]]),
            "image_category_ious must contain one entry per image; expected 3, got 2.",
            id="images",
        ),
        pytest.param(
            dict(image_ids=[139, 285], category_ids=[1, 2], ious=[[[[0.0]], [[0.0]]], [[]]]),
            "image_category_ious[1] for image id 285 must contain one entry per "
            "evaluated category; expected 2, got 1.",
            id="categories",
        ),
        pytest.param(
            dict(image_ids=[7], category_ids=[1, 2, 3], use_cats=False, ious=[[[], [], []]]),
            "image_category_ious[0] for image id 7 must contain one entry per "
            "evaluated category; expected 1, got 3.",
            id="categories-merged",
        ),
        pytest.param(
            dict(
                image_ids=[139],
                category_ids=[1, 2, 3],
                max_detections=5,
                ious=[[[[0.0]], [[0.0]], [[0.0] * 3] * 8]],
            ),
            "image_category_ious[0][2] for image id 139 and category id 3 has an "
            "invalid detection dimension; expected 5, got 8.",
            id="detections",
        ),
        pytest.param(
            dict(
                image_ids=[1234567.0],
                category_ids=[2.5],
                dts=[(1234567, 2, D11)],
                ious=[[[[], []]]],
            ),
            "image_category_ious[0][0] for image id 1.23457e+06 and category id 2.5 "
            "has an invalid detection dimension; expected 0, got 2.",
            id="detections-without-ground-truths",
        ),
        pytest.param(
            dict(
                image_ids=[139],
                category_ids=[1, 2, 3],
                max_detections=5,
                ious=[[[[0.0]], [[0.0, 0.0]], [[0.0] * 3] * 5]],
            ),
            "image_category_ious[0][1][0] for image id 139 and category id 2 has an "
            "invalid ground-truth dimension; expected 1, got 2.",
            id="ground-truths",
        ),
        pytest.param(
            dict(
                image_ids=[139],
                category_ids=[1, 2, 3],
                use_cats=False,
                gts=[(139, c, gt(c)) for c in (1, 2, 3)],
                dts=[(139, 2, dt(30 + k, 0.1 * k)) for k in range(1, 6)],
                ious=[[[[0.0] * 3] * 4 + [[0.0] * 2]]],
            ),
            "image_category_ious[0][0][4] for image id 139 with merged categories has "
            "an invalid ground-truth dimension; expected 3, got 2.",
            id="ground-truths-merged",
        ),
    ],
)
def test_validation_messages(options, message):
    gts, dts = _three_pairs()
    gts = options.pop("gts", gts)
    dts = options.pop("dts", dts)
    ious = options.pop("ious")
    with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
        evaluate(gts, dts, ious, **options)


@pytest.mark.parametrize(
    "image_id, text",
    [
        (139.0, "139"),
        (1234567.0, "1.23457e+06"),
        (0.5, "0.5"),
        (123456.0, "123456"),
        (0.0001, "0.0001"),
        (1e-05, "1e-05"),
        (-3.0, "-3"),
        (2.0**53, "9.0072e+15"),
        (139.75, "139.75"),
    ],
)
def test_ids_printed_in_general_notation(image_id, text):
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            f"image_category_ious[0] for image id {text} must contain one entry per "
            "evaluated category; expected 1, got 0."
        )
        + "$",
    ):
        evaluate([], [], [[]], image_ids=[image_id])


def test_wrong_image_count_raised_before_datasets_are_read():
    broken = m.Dataset()
    broken.append_ref(1, 1, 5)  # cannot be viewed as a dict
    with pytest.raises(
        RuntimeError,
        match=re.escape("image_category_ious must contain one entry per image; expected 1, got 0."),
    ):
        evaluate(None, [], [], gt_dataset=broken)
    with pytest.raises(TypeError, match=re.escape("'int' object is not iterable")):
        evaluate(None, [], [[[]]], gt_dataset=broken)


@pytest.mark.parametrize(
    "ious, error, cleared",
    [
        pytest.param([[[[0.7]]]], None, True, id="success"),
        pytest.param([[[[0.7, 0.1]]]], BAD_ROW, True, id="failing-task"),
        pytest.param(
            [[]],
            "image_category_ious[0] for image id 1 must contain one entry "
            "per evaluated category; expected 1, got 0.",
            False,
            id="wrong-category-count",
        ),
    ],
)
def test_parse_cache_entries_after_call(ious, error, cleared):
    gts, dts = make_dataset([(1, 1, G1)]), make_dataset([(1, 1, D11)])
    if error is None:
        evaluate(None, None, ious, gt_dataset=gts, dt_dataset=dts)
    else:
        with pytest.raises(RuntimeError, match=re.escape(error) + "$"):
            evaluate(None, None, ious, gt_dataset=gts, dt_dataset=dts)
    # A cached key does not see later appends.
    gts.append(1, 1, gt(2))
    dts.append(1, 1, dt(12, 0.8))
    expected = 2 if cleared else 1
    assert len(gts.get_cpp_annotations(1, 1)) == expected
    assert len(dts.get_cpp_annotations(1, 1)) == expected


def _cached_keys(store, keys):
    """The keys whose parse-cache entry is there: a cached key does not see a
    later append (every key holds one annotation before)."""
    for key in keys:
        store.append(*key, gt(500))
    return {key for key in keys if len(store.get_cpp_annotations(*key)) == 1}


KEYS = [(1, 1), (1, 2), (2, 1), (3, 1)]


def _stores(bad_dt_key=None):
    gts, dts = m.Dataset(), m.Dataset()
    for n, key in enumerate(KEYS):
        gts.append(*key, gt(100 + n))
        if key == bad_dt_key:
            dts.append_ref(*key, 5)  # cannot be viewed as a dict
        else:
            dts.append(*key, dt(200 + n, 0.5))
    # Cached before the call: one key the evaluation reads, one it does not.
    for store in (gts, dts):
        if bad_dt_key is None or store is gts:
            store.get_cpp_annotations(1, 1)
        store.get_cpp_annotations(1, 2)
    return gts, dts


ONE_STEP_PARAMS = dict(
    iouThrs=[0.5],
    recThrs=[0.0, 1.0],
    maxDets=[10],
    areaRng=[ALL],
    imgIds=[1, 2],
    catIds=[1],
    useCats=1,
)
CALLS = [
    pytest.param(
        lambda ious, g, d: evaluate(None, None, ious, image_ids=[1, 2], gt_dataset=g, dt_dataset=d),
        id="evaluate-images",
    ),
    pytest.param(
        lambda ious, g, d: m.COCOevalEvaluateAccumulate(
            make_params(**ONE_STEP_PARAMS), ious, g, d, [1.0, 2.0], [1.0], True
        ),
        id="one-step",
    ),
]


@pytest.mark.parametrize("call", CALLS)
def test_an_evaluation_drops_exactly_the_entries_of_the_pairs_it_read(call):
    gts, dts = _stores()
    call([[[[0.7]]], [[[0.7]]]], gts, dts)
    # Read: (1, 1) and (2, 1). Not read: (1, 2), cached before, and (3, 1).
    assert _cached_keys(gts, KEYS) == {(1, 2)}
    assert _cached_keys(dts, KEYS) == {(1, 2)}


@pytest.mark.parametrize("call", CALLS)
def test_a_parse_failing_midway_keeps_the_entries_made_before_it(call):
    gts, dts = _stores(bad_dt_key=(2, 1))
    with pytest.raises(TypeError):
        call([[[[0.7]]], [[[0.7]]]], gts, dts)
    # The ground truths were all read; the detections up to the failing key.
    assert _cached_keys(gts, KEYS) == {(1, 1), (1, 2), (2, 1)}
    assert _cached_keys(dts, [(1, 1), (1, 2), (3, 1)]) == {(1, 1), (1, 2)}


class Emptying(dict):
    """An annotation whose item access empties the store being parsed."""

    store = None

    def __getitem__(self, key):
        Emptying.store.clean()
        return super().__getitem__(key)


@pytest.mark.parametrize("call", CALLS)
def test_a_store_emptied_while_it_is_parsed(call):
    gts, dts = m.Dataset(), m.Dataset()
    for i in (1, 2):
        gts.append(i, 1, gt(i))
        dts.append(i, 1, Emptying(dt(10 + i, 0.5)))
    Emptying.store = dts
    try:
        # Nothing is left to read: both detections' pairs come out empty.
        call([[[]], [[]]], gts, dts)
    finally:
        Emptying.store = None
    assert len(dts) == 0
    dts.append(1, 1, dt(20, 0.5))
    # Nothing stale was cached for the emptied key.
    assert [r.__getstate__() for r in evaluate([(1, 1, gt(1))], None, [[[[0.9]]]], dt_dataset=dts)][
        0
    ][0] == [1]


def test_too_many_cells():
    gts = make_dataset([(0, 1, G1)])
    images = 32768
    with pytest.raises(
        ValueError,
        match=re.escape(
            "The evaluation has too many cells: categories x area ranges x images "
            "is 2147483648, above the limit of 2147483647."
        ),
    ):
        evaluate(
            None,
            [],
            [[[]] for _ in range(images)],
            area_ranges=[ALL] * 65536,
            image_ids=range(images),
            category_ids=[1],
            use_cats=False,
            gt_dataset=gts,
        )
    # Raised after the cache was cleared.
    gts.append(0, 1, G2)
    assert len(gts.get_cpp_annotations(0, 1)) == 2


def random_workload(seed, images, categories, max_detections, gts_per_pair=5, dts_per_pair=8):
    """Datasets and IoU lists of a seeded random evaluation, with ties."""
    rng = random.Random(seed)
    gts, dts, ious = [], [], []
    next_id = 1
    for i in range(images):
        row = []
        for c in range(categories):
            pair_gts = []
            for _ in range(rng.randrange(gts_per_pair)):
                pair_gts.append(
                    gt(
                        next_id,
                        area=rng.choice([5.0, 50.0, 500.0, 5000.0]),
                        iscrowd=int(rng.random() < 0.15),
                        ignore=int(rng.random() < 0.1),
                    )
                )
                next_id += 1
            pair_dts = []
            for _ in range(rng.randrange(dts_per_pair)):
                pair_dts.append(
                    dt(
                        next_id,
                        rng.choice([0.2, 0.4, 0.6, 0.8, rng.random()]),
                        area=rng.choice([5.0, 50.0, 500.0, 5000.0]),
                        lvis_mark=rng.random() < 0.1,
                    )
                )
                next_id += 1
            gts += [(i, c, a) for a in pair_gts]
            dts += [(i, c, a) for a in pair_dts]
            ranked = sorted(range(len(pair_dts)), key=lambda k: -pair_dts[k]["score"])
            rows = len(ranked[:max_detections]) if pair_gts else 0
            row.append(
                [
                    [rng.choice([0.0, 0.5, 0.55, 0.75, 0.9, rng.random()]) for _ in pair_gts]
                    for _ in range(rows)
                ]
            )
        ious.append(row)
    return gts, dts, ious


def test_many_pairs_equal_one_pair_per_call():
    images, categories, max_detections = 30, 6, 5
    gts, dts, ious = random_workload(4, images, categories, max_detections)
    gt_dataset, dt_dataset = make_dataset(gts), make_dataset(dts)
    options = dict(
        thresholds=[0.5 + 0.05 * k for k in range(10)],
        area_ranges=[ALL, [0.0, 32.0], [32.0, 1000.0], [1000.0, 1e10]],
        max_detections=max_detections,
        gt_dataset=gt_dataset,
        dt_dataset=dt_dataset,
    )
    areas = len(options["area_ranges"])
    together = states(
        evaluate(
            None, None, ious, image_ids=range(images), category_ids=range(categories), **options
        )
    )
    assert len(together) == images * categories * areas
    for i in range(images):
        for c in range(categories):
            alone = states(
                evaluate(None, None, [[ious[i][c]]], image_ids=[i], category_ids=[c], **options)
            )
            assert alone == [together[(c * areas + a) * images + i] for a in range(areas)]
    assert any(state[5] for state in together)


def test_interpreter_lock_released_during_evaluation():
    """Another Python thread makes progress only while the lock is free.

    With a huge switch interval the lock never changes hands on its own, so
    the counter can only move while the native call has released it. A call
    that keeps the lock shows that the observation can tell the difference.
    """
    gts, dts, ious = random_workload(9, 20, 4, 100, gts_per_pair=200, dts_per_pair=200)
    big_gts = make_dataset(gts)
    big_dts = make_dataset(dts)

    def big_call():
        evaluate(
            None,
            None,
            ious,
            thresholds=[0.5 + 0.05 * k for k in range(10)],
            area_ranges=[ALL] * 20,
            max_detections=100,
            image_ids=range(20),
            category_ids=range(4),
            gt_dataset=big_gts,
            dt_dataset=big_dts,
        )

    def held_call():
        m.calc_auc([0.5] * 2_000_000, [0.5] * 2_000_000)

    def progress_during(call):
        counter = [0]
        stop = threading.Event()
        go = threading.Event()

        def count():
            go.wait()
            while not stop.is_set():
                counter[0] += 1
                time.sleep(0)  # gives the lock back if anyone waits

        thread = threading.Thread(target=count)
        old_interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        try:
            thread.start()
            go.set()
            before = counter[0]
            call()
            after = counter[0]
        finally:
            stop.set()
            sys.setswitchinterval(old_interval)
            thread.join()
        return after - before

    assert progress_during(held_call) == 0
    # Scheduling may still starve the counter once; a held lock never lets it run.
    assert any(progress_during(big_call) > 0 for _ in range(3))
