"""Keypoint evaluation against the official COCO API, the OKS kernel on its
own, and the errors of keypoint input."""

import copy
import json
import math
import re
import threading

import numpy as np
import pytest
from pycocotools.cocoeval import COCOeval as ReferenceCOCOeval

import cocogen
import official
from synthetic_keypoints import generate_keypoints
from trivex_eval import COCO, COCOeval, COCOFormatError, _native, cli
from trivex_eval.keypoints import KPT_OKS_SIGMAS, USE_CATS_OFF_WARNING

TABLES = official.TABLES
FIVE_SIGMAS = [0.03, 0.05, 0.07, 0.09, 0.11]


class _MergedOksCOCOeval(ReferenceCOCOeval):
    """The official evaluator, with OKS for useCats 0 computed over all the
    image's categories, as its box IoU is; its own computeOks looks under
    category -1, finds nothing there and matches no detection."""

    def computeOks(self, imgId, catId):
        if catId != -1:
            return super().computeOks(imgId, catId)
        p = self.params
        self._gts[imgId, -1] = [g for c in p.catIds for g in self._gts[imgId, c]]
        self._dts[imgId, -1] = [d for c in p.catIds for d in self._dts[imgId, c]]
        try:
            return super().computeOks(imgId, -1)
        finally:
            del self._gts[imgId, -1], self._dts[imgId, -1]


def _data(source, seed):
    if source == "cocogen":
        data = cocogen.generate(seed, "keypoints")
        return data.gt, data.dt
    return generate_keypoints(num_images=150, seed=seed, **source)


def _settings(params, sigmas, use_cats, max_dets):
    if sigmas is not None:
        params.kpt_oks_sigmas = np.array(sigmas)
    params.useCats = use_cats
    if max_dets is not None:
        params.maxDets = list(max_dets)


def _reference_sets(gt, results):
    """The official API's ground truth and results, from copies."""
    return official.official_sets(gt, results)


def _reference(gt, results, sigmas=None, use_cats=1, max_dets=None):
    evaluator = official.official_cocoeval(
        gt,
        results,
        "keypoints",
        lambda params: _settings(params, sigmas, use_cats, max_dets),
        evaluator=_MergedOksCOCOeval,
    )
    return evaluator, official.summary(evaluator)


def _ours(gt, results, sigmas=None, use_cats=1, max_dets=None, route="columnar"):
    coco_gt = COCO(gt)
    evaluator = COCOeval(coco_gt, coco_gt.loadRes(results), "keypoints")
    _settings(evaluator.params, sigmas, use_cats, max_dets)
    if use_cats:
        evaluator.evaluate(route=route)
    else:
        with pytest.warns(UserWarning, match=re.escape(USE_CATS_OFF_WARNING)):
            evaluator.evaluate(route=route)
    evaluator.accumulate()
    return evaluator, official.summary(evaluator)


CONFIGS = [
    pytest.param(dict(), {}, id="people-17"),
    pytest.param(dict(with_boxes=True), {}, id="results-with-boxes"),
    pytest.param(dict(num_categories=2), {}, id="two-categories"),
    pytest.param(dict(num_categories=2), dict(use_cats=0), id="two-categories-nocats"),
    pytest.param(dict(num_keypoints=5), dict(sigmas=FIVE_SIGMAS), id="five-sigmas"),
    pytest.param(
        dict(people_per_image=6.0, results_per_image=40),
        dict(max_dets=[5, 20, 30]),
        id="crowded-maxdets-5-20-30",
    ),
    pytest.param(dict(), dict(max_dets=[10]), id="maxdets-10-no-summary-line"),
    pytest.param("cocogen", {}, id="cocogen"),
    pytest.param("cocogen", dict(use_cats=0), id="cocogen-nocats"),
]


@pytest.mark.parametrize("seed", (0, 1, 2))
@pytest.mark.parametrize("source, settings", CONFIGS)
def test_matches_reference(source, settings, seed):
    gt, results = _data(source, seed)
    gt_before, results_before = copy.deepcopy(gt), copy.deepcopy(results)
    theirs, their_lines = _reference(gt, results, **settings)
    ours, our_lines = _ours(gt, results, **settings)

    official.assert_same_evaluation(ours, our_lines, theirs, their_lines)
    # The detection areas, from the box or the keypoints' extent; the core
    # route's tables and its OKS of every pair the reference computed.
    np.testing.assert_array_equal(
        ours.cocoDt.ann_area, [theirs.cocoDt.anns[i]["area"] for i in ours.cocoDt.ann_ids]
    )
    core, _ = _ours(gt, results, route="core", **settings)
    for name in TABLES:
        np.testing.assert_array_equal(core.eval[name], ours.eval[name])
    compared = 0
    assert set(core.ious) == set(theirs.ious)
    for (image, category), matrix in theirs.ious.items():
        mine = core.ious[image, category]
        if len(matrix):
            official.assert_same_numbers(mine, matrix)
            compared += np.size(matrix)
        else:
            assert mine == []
    assert compared > 100
    assert gt == gt_before and results == results_before


def test_data_reaches_the_corners():
    """Each case the comparison promises is in the generated data."""
    gt, results = generate_keypoints(num_images=150, seed=0)
    people = gt["annotations"]
    visibility = np.array([p["keypoints"][2::3] for p in people])
    assert set(np.unique(visibility)) == {0, 1, 2}
    assert any(p["num_keypoints"] == 0 and not p["iscrowd"] for p in people)
    assert any(p["iscrowd"] for p in people)
    assert any(p["area"] == 0 for p in people)
    per_image = np.bincount([p["image_id"] for p in people])
    assert per_image.max() >= 3
    image_ids = {i["id"] for i in gt["images"]}
    assert image_ids - {p["image_id"] for p in people}, "an image without people"
    assert image_ids - {r["image_id"] for r in results}, "an image without results"
    exact = {tuple(p["keypoints"][0::3]) for p in people if p["num_keypoints"]}
    assert any(tuple(r["keypoints"][0::3]) in exact for r in results), "an exact hit"
    scores = [r["score"] for r in results]
    assert len(set(scores)) < len(scores) / 10, "tied scores"


def test_use_cats_off_differs_from_the_official_api():
    """The fault the warning names: the official API matches nothing."""
    gt, results = generate_keypoints(num_images=40, seed=5)
    theirs = official.official_cocoeval(
        gt, results, "keypoints", lambda params: setattr(params, "useCats", 0)
    )
    official.quiet(theirs.summarize)
    ours, _ = _ours(gt, results, use_cats=0)
    assert np.all(theirs.stats[5:] == 0)
    assert np.all(ours.stats[5:] > 0.2)


# -- the kernel -----------------------------------------------------------

SIGMA = 0.05
VARIANCE = (2 * SIGMA) ** 2


def _oks_one(detection, truth, box, area, sigmas=(SIGMA, SIGMA)):
    values, offsets = _native.grouped_oks(
        np.array([detection], dtype=float),
        np.array([truth], dtype=float),
        np.array([box], dtype=float),
        np.array([area], dtype=float),
        np.array(sigmas),
        np.array([0, 1]),
        np.array([0, 1]),
        1,
    )
    assert offsets.tolist() == [0, 1]
    return float(values[0])


def _falloff(squared_distance, area):
    return math.exp(-squared_distance / VARIANCE / (area + np.spacing(1)) / 2)


@pytest.mark.parametrize(
    "detection, truth, box, area, expected",
    [
        pytest.param(
            [3, 4, 0, 7, 7, 2], [3, 4, 2, 7, 7, 1], [0, 0, 10, 10], 100.0, 1.0, id="exact-hit"
        ),
        pytest.param(
            [6, 8, 0, 7, 7, 0],
            [3, 4, 2, 7, 7, 1],
            [0, 0, 10, 10],
            100.0,
            (_falloff(25, 100) + 1) / 2,
            id="one-keypoint-off",
        ),
        pytest.param(
            [6, 8, 0, 50, 50, 0],
            [3, 4, 2, 0, 0, 0],
            [0, 0, 10, 10],
            100.0,
            _falloff(25, 100),
            id="unlabelled-keypoint-not-counted",
        ),
        pytest.param(
            [-10, 19, 0, 15, 5, 0],
            [0, 0, 0, 0, 0, 0],
            [0, 0, 10, 10],
            100.0,
            1.0,
            id="no-labelled-inside-the-tripled-box",
        ),
        pytest.param(
            [-13, 5, 0, 5, 24, 0],
            [0, 0, 0, 0, 0, 0],
            [0, 0, 10, 10],
            100.0,
            (_falloff(9, 100) + _falloff(16, 100)) / 2,
            id="no-labelled-outside-by-3-and-4",
        ),
        pytest.param(
            [3, 4, 0, 7, 7, 0],
            [3, 4, 2, 7, 7, 2],
            [0, 0, 10, 10],
            0.0,
            1.0,
            id="zero-area-exact-hit",
        ),
        pytest.param(
            [3, 5, 0, 7, 7, 0], [3, 4, 2, 7, 7, 2], [0, 0, 10, 10], 0.0, 0.5, id="zero-area-off"
        ),
    ],
)
def test_oks_cases(detection, truth, box, area, expected):
    assert _oks_one(detection, truth, box, area) == pytest.approx(expected, rel=0, abs=1e-15)


def test_oks_uses_each_keypoints_sigma():
    wide, narrow = 0.5, 0.01
    oks = _oks_one([4, 0, 0, 4, 0, 0], [0, 0, 1, 0, 0, 1], [0, 0, 9, 9], 50.0, (wide, narrow))
    expected = (
        math.exp(-16 / (2 * wide) ** 2 / (50 + np.spacing(1)) / 2)
        + math.exp(-16 / (2 * narrow) ** 2 / (50 + np.spacing(1)) / 2)
    ) / 2
    assert oks == pytest.approx(expected, rel=0, abs=1e-15)


def _random_groups(seed, k=17, groups=300):
    rng = np.random.default_rng(seed)
    dt_counts, gt_counts = rng.integers(0, 25, groups), rng.integers(0, 5, groups)
    detections = rng.uniform(0, 100, (dt_counts.sum(), 3 * k))
    truths = rng.uniform(0, 100, (gt_counts.sum(), 3 * k))
    truths[:, 2::3] = rng.integers(0, 3, (len(truths), k))
    truths[::4, 2::3] = 0
    boxes = np.column_stack(
        [rng.uniform(0, 50, (len(truths), 2)), rng.uniform(1, 50, (len(truths), 2))]
    )
    areas = rng.uniform(0, 2500, len(truths))
    offsets = [np.concatenate(([0], np.cumsum(c))) for c in (dt_counts, gt_counts)]
    return (detections, truths, boxes, areas, KPT_OKS_SIGMAS, *offsets), int(
        np.sum(dt_counts * gt_counts)
    )


def test_oks_blocks_are_the_same_for_any_worker_count():
    args, pairs = _random_groups(7)
    runs = [_native.grouped_oks(*args, workers) for workers in (1, 3, 16)]
    assert len(runs[0][0]) == pairs
    for values, blocks in runs[1:]:
        np.testing.assert_array_equal(values, runs[0][0])
        np.testing.assert_array_equal(blocks, runs[0][1])


def test_oks_from_several_threads():
    """Calls from several Python threads at once, sharing their inputs, give
    what one call gives: the lock is released only around the workers."""
    args, _ = _random_groups(8)
    expected = _native.grouped_oks(*args, 1)[0]
    results = [None] * 4

    def run(slot):
        results[slot] = [_native.grouped_oks(*args, 4)[0] for _ in range(3)]

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for values in (v for slot in results for v in slot):
        np.testing.assert_array_equal(values, expected)


def _kernel_args(**changes):
    args = dict(
        detections=np.zeros((2, 6)),
        ground_truths=np.zeros((1, 6)),
        boxes=np.zeros((1, 4)),
        areas=np.zeros(1),
        sigmas=np.array([0.1, 0.1]),
        dt_offsets=np.array([0, 2]),
        gt_offsets=np.array([0, 1]),
        workers=2,
    )
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param(
            dict(sigmas=np.zeros(0)),
            "grouped_oks: sigmas must be a 1-D array of at least one value",
            id="no-sigmas",
        ),
        pytest.param(
            dict(sigmas=np.array([0.1, 0.0])),
            "grouped_oks: sigmas must be positive and finite",
            id="zero-sigma",
        ),
        pytest.param(
            dict(detections=np.zeros((2, 9))),
            "grouped_oks: detections must have shape (N, 6) (x, y, v per sigma)",
            id="dt-width",
        ),
        pytest.param(
            dict(ground_truths=np.zeros(6)),
            "grouped_oks: ground_truths must have shape (N, 6) (x, y, v per sigma)",
            id="gt-1d",
        ),
        pytest.param(
            dict(areas=np.zeros(2)),
            "grouped_oks: boxes and areas must hold one entry per ground truth",
            id="areas",
        ),
        pytest.param(
            dict(detections=np.array([[0, 0, 0, np.nan, 0, 0]] * 2)),
            "grouped_oks: detections must be finite",
            id="nan",
        ),
        pytest.param(
            dict(areas=np.array([-1.0])), "grouped_oks: areas must not be negative", id="area"
        ),
        pytest.param(
            dict(workers=0), "grouped_oks: workers must be at least 1; got 0", id="workers"
        ),
        pytest.param(
            dict(dt_offsets=np.array([0, 1])),
            "grouped_oks: dt_offsets must run from 0 to 2",
            id="dt-offsets",
        ),
        pytest.param(
            dict(gt_offsets=np.array([0, 0, 1])),
            "grouped_oks: dt_offsets and gt_offsets must describe the same number of groups",
            id="group-count",
        ),
    ],
)
def test_kernel_errors(changes, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _native.grouped_oks(**_kernel_args(**changes))


# -- input ------------------------------------------------------------------


def _person(n, keypoints, **extra):
    return {
        "id": n,
        "image_id": 1,
        "category_id": 1,
        "bbox": [0, 0, 20, 20],
        "area": 300.0,
        "iscrowd": 0,
        "keypoints": keypoints,
        "num_keypoints": sum(1 for v in keypoints[2::3] if v > 0),
        **extra,
    }


def _ground_truth(*people):
    return {
        "images": [{"id": 1}],
        "categories": [{"id": 1, "name": "person"}],
        "annotations": list(people),
    }


TWO = [1.0, 2.0, 2, 5.0, 6.0, 1]


def _evaluate(gt, results, sigmas=(0.1, 0.1)):
    coco_gt = COCO(gt)
    evaluator = COCOeval(coco_gt, coco_gt.loadRes(results), "keypoints")
    evaluator.params.kpt_oks_sigmas = np.array(sigmas) if sigmas is not None else None
    evaluator.evaluate()
    evaluator.accumulate()
    return evaluator


def _result(keypoints, **extra):
    return {"image_id": 1, "category_id": 1, "keypoints": keypoints, "score": 0.5, **extra}


@pytest.mark.parametrize(
    "people, results, sigmas, message",
    [
        pytest.param(
            [_person(1, TWO), _person(7, TWO[:5])],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[1] (id 7): "keypoints" must hold '
            "3 x 2 = 6 numbers (x, y, v per sigma); got 5",
            id="gt-length",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO)],
            (0.1, 0.1, 0.1),
            'ground-truth dict: annotations[0] (id 1): "keypoints" must hold '
            "3 x 3 = 9 numbers (x, y, v per sigma); got 6",
            id="more-sigmas",
        ),
        pytest.param(
            [_person(1, TWO), _person(2, [1.0, float("nan"), 2, 5, 6, 1])],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[1] (id 2): "keypoints" must be a list of '
            "finite numbers; got [1.0, nan, 2, 5, 6, 1]",
            id="gt-nan",
        ),
        pytest.param(
            [_person(1, TWO), _person(2, [1.0, "2", 2, 5, 6, 1])],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[1] (id 2): "keypoints" must be a list of '
            "finite numbers; got [1.0, '2', 2, 5, 6, 1]",
            id="gt-string",
        ),
        pytest.param(
            [_person(1, TWO), {**_person(2, TWO), "keypoints": None}],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[1] (id 2): "keypoints" must be a list of '
            "finite numbers; got None",
            id="gt-none",
        ),
        pytest.param(
            [_person(1, TWO), {k: v for k, v in _person(2, TWO).items() if k != "keypoints"}],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[1] (id 2): missing "keypoints"',
            id="gt-missing",
        ),
        pytest.param(
            [_person(1, TWO, num_keypoints=-1)],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[0] (id 1): "num_keypoints" must not be '
            "negative; got -1",
            id="num-keypoints-negative",
        ),
        pytest.param(
            [_person(1, TWO, num_keypoints="2")],
            [_result(TWO)],
            (0.1, 0.1),
            'ground-truth dict: annotations[0] (id 1): "num_keypoints" must be a finite '
            "number; got '2'",
            id="num-keypoints-string",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), _result([1.0, 2.0, 2, 5.0, math.inf, 1])],
            (0.1, 0.1),
            'results list: results[1]: "keypoints" must be a list of finite numbers; '
            "got [1.0, 2.0, 2, 5.0, inf, 1]",
            id="result-inf",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), _result([1.0, 2.0, 2, 5.0])],
            (0.1, 0.1),
            'results list: results[1]: "keypoints" must hold x, y, v for each keypoint '
            "(a positive multiple of 3 numbers); got 4",
            id="result-not-triples",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), _result([])],
            (0.1, 0.1),
            'results list: results[1]: "keypoints" must hold x, y, v for each keypoint '
            "(a positive multiple of 3 numbers); got 0",
            id="result-empty",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), {"image_id": 1, "category_id": 1, "score": 0.5}],
            (0.1, 0.1),
            'results list: results[1]: missing "keypoints"',
            id="result-missing",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), _result(TWO + [1, 1, 1])],
            (0.1, 0.1),
            'results list: results[1] (id 2): "keypoints" must hold 3 x 2 = 6 numbers '
            "(x, y, v per sigma); got 9",
            id="result-length",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO, bbox=[0, 0, 5, 5]), _result([1, True, 2, 5, 6, 1], bbox=[0, 0, 5, 5])],
            (0.1, 0.1),
            'results list: results[1] (id 2): "keypoints" must be a list of finite '
            "numbers; got [1, True, 2, 5, 6, 1]",
            id="result-with-box-bool",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), _result([1, np.True_, 2, 5, 6, 1])],
            (0.1, 0.1),
            'results list: results[1]: "keypoints" must be a list of finite numbers; '
            "got [1, np.True_, 2, 5, 6, 1]",
            id="result-numpy-bool",
        ),
        pytest.param(
            [_person(1, TWO)],
            [_result(TWO), _result([1, 2**1024, 2, 5, 6, 1])],
            (0.1, 0.1),
            'results list: results[1]: "keypoints" must be a list of finite numbers; '
            "got " + repr([1, 2**1024, 2, 5, 6, 1])[:57] + "...",
            id="result-int-beyond-float",
        ),
    ],
)
def test_bad_keypoints(people, results, sigmas, message):
    with pytest.raises(COCOFormatError, match=re.escape(message)):
        _evaluate(_ground_truth(*people), results, sigmas)


@pytest.mark.parametrize(
    "sigmas",
    [
        pytest.param(None, id="none"),
        pytest.param([], id="empty"),
        pytest.param([0.1, -0.1], id="negative"),
        pytest.param([0.1, math.nan], id="nan"),
        pytest.param([[0.1, 0.1]], id="2d"),
        pytest.param(["0.1", "0.1"], id="strings"),
        pytest.param([True, True], id="bools"),
    ],
)
def test_bad_sigmas(sigmas):
    message = (
        'params.kpt_oks_sigmas: needed by the keypoint evaluation (Params("keypoints") sets '
        "the 17 standard ones)"
        if sigmas is None
        else "params.kpt_oks_sigmas: must be a list of positive finite numbers, one per "
        f"keypoint; got {np.array(sigmas)!r}"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        _evaluate(_ground_truth(_person(1, TWO)), [_result(TWO)], sigmas)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(tuple, id="tuple"),
        pytest.param(lambda values: [np.float64(v) for v in values], id="numpy-float64"),
        pytest.param(lambda values: [np.float32(v) for v in values], id="numpy-float32"),
        pytest.param(lambda values: [np.int64(v) for v in values], id="numpy-int64"),
        pytest.param(lambda values: [int(v) for v in values], id="int"),
    ],
)
@pytest.mark.parametrize("with_boxes", [False, True], ids=["no-boxes", "boxes"])
def test_keypoints_of_any_number_type_read_alike(convert, with_boxes):
    gt, results = generate_keypoints(num_images=8, seed=9, with_boxes=with_boxes)
    for result in results:  # integral coordinates, so that every type holds them
        result["keypoints"] = [float(round(v)) for v in result["keypoints"]]
    plain = _evaluate(copy.deepcopy(gt), results, sigmas=KPT_OKS_SIGMAS)
    converted = [dict(r, keypoints=convert(r["keypoints"])) for r in results]
    other = _evaluate(copy.deepcopy(gt), converted, sigmas=KPT_OKS_SIGMAS)
    np.testing.assert_array_equal(other.cocoDt.ann_area, plain.cocoDt.ann_area)
    for name in TABLES:
        np.testing.assert_array_equal(other.eval[name], plain.eval[name])
    assert plain.eval["recall"].max() > 0


def test_missing_num_keypoints_is_the_labelled_count():
    people = [
        _person(1, TWO),
        _person(2, [0, 0, 0, 0, 0, 0]),
        _person(3, [4.0, 4.0, 0, 9.0, 9.0, 2]),
    ]
    results = [
        _result([1.0, 2.5, 1, 5.0, 6.0, 1]),
        _result([9.0, 9.0, 0, 9.0, 9.0, 0]),
        _result([4.0, 4.0, 1, 9.5, 9.0, 1], score=0.7),
    ]
    given = _evaluate(_ground_truth(*copy.deepcopy(people)), results)
    for person in people:
        del person["num_keypoints"]
    derived = _evaluate(_ground_truth(*people), results)
    for name in TABLES:
        np.testing.assert_array_equal(derived.eval[name], given.eval[name])
    assert given.eval["recall"][0, 0, 0, 0] == 1.0


def test_keypoint_results_take_their_box_and_area_from_the_keypoints():
    gt = COCO(_ground_truth(_person(1, TWO)))
    results = [_result([1.0, 2.0, 2, 5.0, 7.5, 0, -2.0, 3.0, 1], area=1.0, bbox=[])]
    before = copy.deepcopy(results)
    dt = gt.loadRes(results)
    assert dt.anns[1]["bbox"] == [-2.0, 2.0, 7.0, 5.5]
    assert dt.anns[1]["area"] == 38.5
    np.testing.assert_array_equal(dt.ann_area, [38.5])
    assert results == before


def test_keypoint_results_dataset_is_the_official_loaders():
    gt, results = generate_keypoints(num_images=40, seed=2)
    theirs = _reference_sets(gt, results)[1].dataset["annotations"]
    before = copy.deepcopy(results)
    dt = COCO(gt).loadRes(results)
    ours = dt.dataset["annotations"]
    assert results == before
    assert [{k: v for k, v in a.items() if k != "iscrowd"} for a in ours] == theirs
    assert {a["iscrowd"] for a in ours} == {0}
    np.testing.assert_array_equal(dt.ann_bbox, [a["bbox"] for a in theirs])


def test_ten_line_summary_and_per_category():
    gt, results = generate_keypoints(num_images=30, seed=4)
    evaluator = _evaluate(gt, results, sigmas=KPT_OKS_SIGMAS)
    lines = official.summary(evaluator).splitlines()
    assert len(lines) == len(evaluator.stats) == 10
    assert all("maxDets= 20" in line for line in lines)
    table = evaluator.per_category()
    assert table[1]["AP"] == pytest.approx(evaluator.stats[0], rel=0, abs=1e-12)


def test_cli_keypoints(tmp_path, capsys):
    gt, results = generate_keypoints(num_images=60, seed=6)
    gt_path, results_path, out = (tmp_path / n for n in ("gt.json", "res.json", "out.json"))
    gt_path.write_text(json.dumps(gt))
    results_path.write_text(json.dumps(results))
    assert (
        cli.main([str(gt_path), str(results_path), "--iou-type", "keypoints", "--json", str(out)])
        == 0
    )
    _, their_lines = _reference(gt, results)
    assert capsys.readouterr().out == their_lines
    report = json.loads(out.read_text())
    assert report["iou_type"] == "keypoints" and report["max_dets"] == [20]
    assert report["summary"] == their_lines.splitlines()
    assert list(report["metrics"]) == [
        "AP",
        "AP50",
        "AP75",
        "APm",
        "APl",
        "AR",
        "AR50",
        "AR75",
        "ARm",
        "ARl",
    ]
    assert list(report["metrics"].values()) == report["stats"]


def test_cli_keypoint_input_error(tmp_path, capsys):
    gt, results = generate_keypoints(num_images=5, seed=6)
    results[3]["keypoints"] = results[3]["keypoints"][:-3]
    gt_path, results_path = tmp_path / "gt.json", tmp_path / "res.json"
    gt_path.write_text(json.dumps(gt))
    results_path.write_text(json.dumps(results))
    assert cli.main([str(gt_path), str(results_path), "--iou-type", "keypoints"]) == 1
    assert capsys.readouterr().err == (
        f'trivex-eval: error: {results_path}: results[3] (id 4): "keypoints" must hold '
        "3 x 17 = 51 numbers (x, y, v per sigma); got 48\n"
    )
