"""Accumulation through COCOevalAccumulate and COCOevalEvaluateAccumulate."""

import os
import random
import re
import time

import numpy as np
import pytest

import trivex_eval_api_cpp as m
from conftest import COCO_AREA_RANGES, make_dataset, make_evaluation, make_params

NAN = float("nan")
ALL = [0.0, 1e10]
F, T = False, True
CAST = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for "
    "details)"
)
MISSING = "'types.SimpleNamespace' object has no attribute '{}'"


def record(matches, scores, gt_ignores, det_ignores=None, pairs=()):
    """A record with threshold-major `matches` and `det_ignores`."""
    if det_ignores is None:
        det_ignores = [F] * len(matches)
    return make_evaluation((matches, [], scores, gt_ignores, det_ignores, list(pairs)))


def small_params(**overrides):
    """One threshold, one area range, one category and one image by default."""
    values = dict(iouThrs=[0.5], areaRng=[ALL], catIds=[1], imgIds=[1], maxDets=[100])
    values.update(overrides)
    return make_params(**values)


def curve(result, k=0, a=0, m_index=0, t=0):
    """(recall, precision list, score list) of one cell."""
    return (
        result["recall"][t, k, a, m_index],
        list(result["precision"][t, :, k, a, m_index]),
        list(result["scores"][t, :, k, a, m_index]),
    )


@pytest.mark.parametrize(
    "records, images",
    [
        pytest.param([record([5, 0, 7], [0.9, 0.8, 0.7], [F] * 4)], 1, id="one-image"),
        pytest.param(
            [record([5], [0.9], [F, F]), record([0], [0.8], [F]), record([7], [0.7], [F])],
            3,
            id="one-detection-per-image",
        ),
    ],
)
def test_precision_recall_example(records, images):
    params = small_params(recThrs=[0.0, 0.25, 0.3, 0.6], imgIds=list(range(images)))
    result = m.COCOevalAccumulate(params, records)
    # The threshold 0.25 equals a recall value: the first detection reaching it.
    assert curve(result) == (0.5, [1.0, 1.0, 2 / 3, 0.0], [0.9, 0.9, 0.7, 0.0])


@pytest.mark.parametrize(
    "matches, det_ignores, ground_truths, thresholds, expected",
    [
        pytest.param(
            [5, 0],
            [T, F],
            2,
            [0.0, 0.1],
            (0.0, [0.0, 0.0], [0.9, 0.0]),
            id="ignored-first-detection",
        ),
        pytest.param(
            [-3, 5],
            [F, F],
            2,
            [0.0, 0.5, 0.6],
            (0.5, [1.0, 1.0, 0.0], [0.9, 0.8, 0.0]),
            id="negative-match-neither-tp-nor-fp",
        ),
        pytest.param(
            [5, 0, 7],
            [F, T, F],
            2,
            [0.5, 1.0],
            (1.0, [1.0, 1.0], [0.9, 0.7]),
            id="ignored-detection-skipped",
        ),
        pytest.param(
            [0, 0], [F, F], 3, [0.0, 0.5], (0.0, [0.0, 0.0], [0.9, 0.0]), id="only-false-positives"
        ),
    ],
)
def test_curve_counts(matches, det_ignores, ground_truths, thresholds, expected):
    scores = [0.9, 0.8, 0.7][: len(matches)]
    result = m.COCOevalAccumulate(
        small_params(recThrs=thresholds),
        [record(matches, scores, [F] * ground_truths, det_ignores)],
    )
    assert curve(result) == expected


def test_cells_without_ground_truths_or_detections():
    records = [
        record([5, 5], [0.9], []),  # detections, no ground truths
        record([5, 5], [0.9], [T, T]),  # only ignored ground truths
        record([], [], [F, F]),  # ground truths, no detections
    ]
    params = small_params(
        iouThrs=[0.5, 0.75], recThrs=[0.0, 0.5], catIds=[1, 2, 3], maxDets=[1, 100]
    )
    result = m.COCOevalAccumulate(params, records)
    for key in ("precision", "scores", "recall"):
        assert (result[key][..., :2, :, :] == -1.0).all()
        assert (result[key][..., 2, :, :] == 0.0).all()


@pytest.mark.parametrize(
    "overrides, table_shape, recall_shape",
    [
        pytest.param(dict(areaRng=[]), (1, 3, 2, 0, 1), (1, 2, 0, 1), id="no-area-ranges"),
        pytest.param(dict(catIds=[]), (1, 3, 0, 1, 1), (1, 0, 1, 1), id="no-categories"),
    ],
)
def test_no_cells_without_area_ranges_or_categories(overrides, table_shape, recall_shape):
    # Records that would fill cells if any were reached.
    records = [record([5], [0.9], [F]) for _ in range(2)]
    params = small_params(**{"recThrs": [0.0, 0.5, 1.0], "catIds": [1, 2], **overrides})
    result = m.COCOevalAccumulate(params, records)
    assert result["precision"].shape == result["scores"].shape == table_shape
    assert result["recall"].shape == recall_shape
    assert result["counts"] == list(table_shape)
    assert result["evaluations_size"] == 2


CUT = (0.25, [1.0, 0.0, 0.0, 0.0], [0.9, 0.0, 0.0, 0.0])
FULL = (0.75, [1.0, 0.75, 0.75, 0.0], [0.9, 0.7, 0.6, 0.0])


@pytest.mark.parametrize(
    "max_dets, expected",
    [
        pytest.param([1, 10, 100], [CUT, FULL, FULL], id="ascending"),
        pytest.param([100, 1, 10], [FULL, CUT, FULL], id="unordered"),
        pytest.param((1, 10, 100), [CUT, FULL, FULL], id="tuple"),
        # The last limit is not the largest; each image has more detections than it.
        pytest.param([100, 1], [FULL, CUT], id="largest-first"),
        pytest.param([10, 100, 1], [FULL, FULL, CUT], id="smallest-last"),
    ],
)
def test_detection_limits_cut_each_image(max_dets, expected):
    # Image 1: tp 0.9, tp 0.6; image 2: fp 0.8, tp 0.7; four ground truths.
    records = [record([1, 2], [0.9, 0.6], [F, F]), record([0, 3], [0.8, 0.7], [F, F])]
    params = small_params(recThrs=[0.0, 0.5, 0.75, 1.0], imgIds=[1, 2], maxDets=max_dets)
    result = m.COCOevalAccumulate(params, records)
    assert [curve(result, m_index=k) for k in range(len(max_dets))] == expected


def test_empty_max_dets_computes_nothing():
    records = [record([5], [0.9], [F])]
    result = m.COCOevalAccumulate(small_params(maxDets=[]), records)
    assert result["counts"] == [1, 101, 1, 1, 0]
    assert result["precision"].shape == (1, 101, 1, 1, 0)
    assert result["recall"].shape == (1, 1, 1, 0)
    assert result["evaluations_size"] == 1


@pytest.mark.parametrize(
    "use_cats, categories",
    [
        pytest.param(False, 1, id="False"),
        pytest.param(0, 1, id="0"),
        pytest.param(2, 1, id="2"),
        pytest.param(True, 3, id="True"),
        pytest.param(1, 3, id="1"),
    ],
)
def test_use_cats(use_cats, categories):
    records = [record([5], [0.9], [F]) for _ in range(categories)]
    params = small_params(useCats=use_cats, catIds=[1, 2, 3])
    result = m.COCOevalAccumulate(params, records)
    assert result["counts"][2] == categories
    assert (result["recall"] == 1.0).all()
    # catIds is read only when categories are used.
    del params.catIds
    if categories == 1:
        assert m.COCOevalAccumulate(params, records)["counts"][2] == 1
    else:
        with pytest.raises(AttributeError, match=re.escape(MISSING.format("catIds"))):
            m.COCOevalAccumulate(params, records)


RECTANGULAR = "Detection result buffers must be rectangular and aligned."
SLICE = "Evaluation slice is outside the available evaluations."


@pytest.mark.parametrize(
    "records, overrides, message",
    [
        pytest.param(
            [record([5, 0, 7], [0.9], [F])],
            {},
            RECTANGULAR,
            id="matches-not-a-multiple-of-thresholds",
        ),
        pytest.param(
            [record([5, 0], [0.9], [F], [F])], {}, RECTANGULAR, id="matches-and-ignores-differ"
        ),
        pytest.param(
            [record([5, 0], [0.9, 0.8], [F])], {}, RECTANGULAR, id="more-scores-than-detections"
        ),
        pytest.param([], {}, SLICE, id="fewer-records-than-cells"),
        pytest.param(
            [record([5, 5], [0.9], [F])] * 2,
            {"catIds": [1, 2, 3]},
            SLICE,
            id="records-for-two-of-three-categories",
        ),
        pytest.param(
            [record([5, 0], [0.9], [F])], {"maxDets": [-1]}, SLICE, id="negative-largest-limit"
        ),
    ],
)
def test_inconsistent_records(records, overrides, message):
    params = small_params(iouThrs=[0.5, 0.75], **overrides)
    with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
        m.COCOevalAccumulate(params, records)


def test_nan_score_only_when_collected():
    records = [record([5, 0, 5, 0], [0.9, NAN], [F])]
    params = small_params(iouThrs=[0.5, 0.75])
    assert m.COCOevalAccumulate(small_params(iouThrs=[0.5, 0.75], maxDets=[1]), records)[
        "recall"
    ].tolist() == [[[[1.0]]], [[[1.0]]]]
    with pytest.raises(ValueError, match=re.escape("Detection scores must not be NaN.")):
        m.COCOevalAccumulate(params, records)


def test_table_too_large():
    params = small_params(iouThrs=range(65536), catIds=range(65536), recThrs=[0.0], maxDets=[1])
    with pytest.raises(
        ValueError, match=re.escape("cannot create std::vector larger than max_size()")
    ):
        m.COCOevalAccumulate(params, [])


@pytest.mark.parametrize(
    "pairs_per_record, expected",
    [
        pytest.param([[(42, 7, 0.8), (42, 7, 0.9)]], {"42_7": "0.9"}, id="larger-later"),
        pytest.param([[(42, 7, 0.9), (42, 7, 0.8)]], {"42_7": "0.9"}, id="smaller-later"),
        pytest.param([[(42, 7, NAN), (42, 7, 0.9)]], {"42_7": "nan"}, id="nan-first-stays"),
        pytest.param([[(42, 7, 0.8), (42, 7, NAN)]], {"42_7": "0.8"}, id="nan-later-dropped"),
        pytest.param(
            [[(42, 7, 0.8)], [(42, 7, 0.9), (7, 42, 0.1)]],
            {"42_7": "0.9", "7_42": "0.1"},
            id="across-records-and-beyond-cells",
        ),
        pytest.param([[(2**64 - 1, 0, 0.5)]], {"18446744073709551615_0": "0.5"}, id="unsigned-ids"),
    ],
)
def test_matched_map(pairs_per_record, expected):
    records = [record([], [], [], pairs=pairs) for pairs in pairs_per_record]
    result = m.COCOevalAccumulate(small_params(), records)
    assert {key: repr(value) for key, value in result["matched"].items()} == expected
    assert result["evaluations_size"] == len(records)


def test_result_dictionary(monkeypatch):
    params = small_params(
        iouThrs=[0.5, 0.75],
        recThrs=[0.0, 0.5, 1.0],
        maxDets=[1, 10],
        catIds=[1, 2, 3],
        areaRng=[ALL, [0.0, 10.0]],
    )
    records = [record([5, 0], [0.9], [F]) for _ in range(6)]
    # A zone far from UTC tells local time from UTC.
    monkeypatch.setenv("TZ", "TVX-05:45")
    time.tzset()
    try:
        before = time.strftime("%Y-%m-%d %H:%M:%S")
        result = m.COCOevalAccumulate(params, records)
        after = time.strftime("%Y-%m-%d %H:%M:%S")
    finally:
        monkeypatch.undo()
        time.tzset()
    assert list(result) == [
        "params",
        "counts",
        "date",
        "matched",
        "precision",
        "scores",
        "recall",
        "evaluations_size",
    ]
    assert result["params"] is params
    assert result["counts"] == [2, 3, 3, 2, 2]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", result["date"])
    assert before <= result["date"] <= after
    assert result["matched"] == {}
    assert result["evaluations_size"] == 6
    for key, shape in (
        ("precision", (2, 3, 3, 2, 2)),
        ("scores", (2, 3, 3, 2, 2)),
        ("recall", (2, 3, 2, 2)),
    ):
        array = result[key]
        assert type(array) is np.ndarray and array.dtype == np.float64
        assert array.shape == shape
        assert array.flags.c_contiguous and array.flags.owndata and array.base is None
    # Flat position (((t * R + r) * K + k) * A + a) * M + m, checked on one cell:
    # threshold 0.75 has no match, so its recall is 0 while 0.5 reaches 1.
    assert result["recall"][0].tolist() == [[[1.0, 1.0]] * 2] * 3
    assert result["recall"][1].tolist() == [[[0.0, 0.0]] * 2] * 3


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        pytest.param(
            "maxDets",
            [1, 10, 100.0],
            RuntimeError,
            CAST.format("<class 'float'>"),
            id="maxDets-float",
        ),
        pytest.param(
            "recThrs", "ab", RuntimeError, CAST.format("<class 'str'>"), id="recThrs-string"
        ),
        pytest.param(
            "useCats", "yes", RuntimeError, CAST.format("<class 'str'>"), id="useCats-string"
        ),
        pytest.param(
            "maxDets", 5, TypeError, "'int' object is not iterable", id="maxDets-not-iterable"
        ),
        pytest.param(
            "iouThrs", None, AttributeError, MISSING.format("iouThrs"), id="iouThrs-missing"
        ),
        pytest.param("imgIds", None, AttributeError, MISSING.format("imgIds"), id="imgIds-missing"),
    ],
)
def test_parameter_errors(attribute, value, error, message):
    params = small_params()
    if value is None:
        delattr(params, attribute)
    else:
        setattr(params, attribute, value)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        m.COCOevalAccumulate(params, [record([5], [0.9], [F])])


def test_parameters_as_other_sequences():
    records = [record([5, 0], [0.9, 0.8], [F, F])]
    expected = m.COCOevalAccumulate(small_params(), records)
    result = m.COCOevalAccumulate(
        small_params(
            maxDets=(100,),
            recThrs=np.linspace(0.0, 1.0, 101),
            iouThrs=np.array([0.5]),
            areaRng=np.array([ALL]),
        ),
        records,
    )
    for key in ("precision", "scores", "recall"):
        assert np.array_equal(result[key], expected[key])


def random_workload(seed, images, categories, use_cats, max_detections=100):
    """Datasets and IoU lists of a seeded random evaluation."""
    rng = random.Random(seed)
    gts, dts, pair_gts, pair_dts = [], [], {}, {}
    next_id = 1
    for i in range(images):
        for c in range(categories):
            pair_gts[i, c] = [
                dict(
                    id=next_id + k,
                    area=rng.choice([100.0, 2000.0, 20000.0]),
                    iscrowd=int(rng.random() < 0.1),
                )
                for k in range(rng.randrange(4))
            ]
            next_id += len(pair_gts[i, c])
            pair_dts[i, c] = [
                dict(
                    id=next_id + k,
                    score=round(rng.random(), 2),
                    area=rng.choice([100.0, 2000.0, 20000.0]),
                )
                for k in range(rng.randrange(12))
            ]
            next_id += len(pair_dts[i, c])
            gts += [(i, c, a) for a in pair_gts[i, c]]
            dts += [(i, c, a) for a in pair_dts[i, c]]
    cells = range(categories) if use_cats else [None]
    ious = []
    for i in range(images):
        row = []
        for c in cells:
            keys = [(i, c)] if use_cats else [(i, k) for k in range(categories)]
            cell_gts = [a for key in keys for a in pair_gts[key]]
            cell_dts = [a for key in keys for a in pair_dts[key]]
            ranked = sorted(cell_dts, key=lambda a: -a["score"])[:max_detections]
            rows = len(ranked) if cell_gts else 0
            row.append(
                [[rng.choice([0.0, 0.5, 0.8, rng.random()]) for _ in cell_gts] for _ in range(rows)]
            )
        ious.append(row)
    return make_dataset(gts), make_dataset(dts), ious


def schedule_shape(use_cats, schedule):
    """Categories and area ranges that send the one-step call down the given
    schedule on this machine. It matches and accumulates cell by cell
    ("fused") when there are at least twice as many (category, area range)
    cells as hardware threads, and through the records of all cells
    otherwise; a single cell always takes the records."""
    if schedule == "records":
        return (1 if use_cats else 3), [ALL]
    cells = 2 * (os.cpu_count() or 1) + 1
    areas = [[0.0, 1e10], [0.0, 1024.0], [1024.0, 9216.0], [9216.0, 1e10]]
    if use_cats:
        return -(-cells // len(areas)), areas
    # One merged category: the cells come from area ranges alone.
    return 3, [areas[k % len(areas)] for k in range(cells)]


@pytest.mark.parametrize("schedule", ["records", "fused"])
@pytest.mark.parametrize("use_cats", [True, False])
def test_one_step_equals_two_steps(use_cats, schedule):
    images = 25
    categories, areas = schedule_shape(use_cats, schedule)
    gt_dataset, dt_dataset, ious = random_workload(
        3, images, categories, use_cats, max_detections=10
    )
    params = make_params(
        imgIds=list(range(images)),
        catIds=list(range(categories)),
        useCats=int(use_cats),
        maxDets=[1, 5, 10],
        areaRng=areas,
    )
    image_ids, category_ids = list(range(images)), list(range(categories))
    records = m.COCOevalEvaluateImages(
        params.areaRng,
        10,
        params.iouThrs,
        ious,
        gt_dataset,
        dt_dataset,
        image_ids,
        category_ids,
        use_cats,
    )
    two_steps = m.COCOevalAccumulate(params, records)
    one_step = m.COCOevalEvaluateAccumulate(
        params, ious, gt_dataset, dt_dataset, image_ids, category_ids, use_cats
    )
    assert list(one_step) == list(two_steps)
    assert one_step["params"] is params
    for key in ("counts", "matched", "evaluations_size"):
        assert one_step[key] == two_steps[key]
    for key in ("precision", "scores", "recall"):
        assert np.array_equal(one_step[key], two_steps[key])
    assert one_step["evaluations_size"] == len(records)
    assert len(records) == (categories if use_cats else 1) * len(areas) * images
    assert one_step["matched"] and (one_step["precision"] >= 0).any()


@pytest.mark.parametrize(
    "overrides, ious, error, message",
    [
        pytest.param(
            dict(maxDets=[]),
            [[[]]],
            ValueError,
            "params.maxDets must hold at least one detection limit.",
            id="empty-maxDets",
        ),
        pytest.param(
            dict(maxDets=[]),
            [],
            ValueError,
            "params.maxDets must hold at least one detection limit.",
            id="empty-maxDets-before-evaluation",
        ),
        pytest.param(
            dict(maxDets=[], areaRng=[[0.0, 1e10, 5.0]]),
            [[[]]],
            RuntimeError,
            CAST.format("<class 'list'>"),
            id="areaRng-three-numbers",
        ),
        pytest.param(
            dict(maxDets=[1, 10, 100.0]),
            [[[]]],
            RuntimeError,
            CAST.format("<class 'float'>"),
            id="maxDets-float",
        ),
        pytest.param(
            dict(maxDets=[], iouThrs=None),
            [[[]]],
            AttributeError,
            MISSING.format("iouThrs"),
            id="iouThrs-missing",
        ),
        pytest.param(
            dict(recThrs=None),
            [],
            RuntimeError,
            "image_category_ious must contain one entry per image; expected 1, got 0.",
            id="recThrs-read-after-evaluation",
        ),
        pytest.param(
            dict(recThrs=None),
            [[[]]],
            AttributeError,
            MISSING.format("recThrs"),
            id="recThrs-missing",
        ),
    ],
)
def test_one_step_parameter_errors(overrides, ious, error, message):
    params = small_params()
    for name, value in overrides.items():
        if value is None:
            delattr(params, name)
        else:
            setattr(params, name, value)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        m.COCOevalEvaluateAccumulate(params, ious, m.Dataset(), m.Dataset(), [1.0], [1.0], True)


def test_many_cells_equal_one_cell_per_call():
    images, categories = 30, 6
    gt_dataset, dt_dataset, ious = random_workload(8, images, categories, True)
    image_ids, category_ids = list(range(images)), list(range(categories))
    params = make_params(imgIds=image_ids, catIds=category_ids)
    records = m.COCOevalEvaluateImages(
        params.areaRng,
        100,
        params.iouThrs,
        ious,
        gt_dataset,
        dt_dataset,
        image_ids,
        category_ids,
        True,
    )
    together = m.COCOevalAccumulate(params, records)
    areas = len(COCO_AREA_RANGES)
    for k in range(categories):
        for a in range(areas):
            start = (k * areas + a) * images
            alone = m.COCOevalAccumulate(
                make_params(imgIds=image_ids, catIds=[k], areaRng=[params.areaRng[a]]),
                records[start : start + images],
            )
            for key in ("precision", "scores"):
                assert np.array_equal(alone[key][:, :, 0, 0, :], together[key][:, :, k, a, :])
            assert np.array_equal(alone["recall"][:, 0, 0, :], together["recall"][:, k, a, :])
    assert (together["precision"] > 0).any() and (together["precision"] == 0).any()
