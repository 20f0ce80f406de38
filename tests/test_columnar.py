"""The front end's columnar native evaluation against the core module's
route: the same tables bit for bit, whatever the schedule or worker count."""

import functools
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import cocogen
import official
import trivex_eval_api_cpp as core
from synthetic_keypoints import generate_keypoints
from test_frontend import DATASETS, SETTINGS
from trivex_eval import COCO, COCOeval, _columnar, _native
from trivex_eval.synthetic import generate

TABLES = official.TABLES


def _evaluate(gt, results, configure, route):
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    configure(evaluation.params)
    evaluation.evaluate(route=route)
    official.quiet(evaluation.accumulate)
    return evaluation


@pytest.fixture(scope="module", params=sorted(DATASETS))
def data(request):
    return DATASETS[request.param]()


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("fused", [True, False], ids=["fused", "records"])
@pytest.mark.parametrize("configure", SETTINGS)
def test_columns_give_the_core_route_tables(data, configure, fused, workers, monkeypatch):
    gt, results = data
    core_route = _evaluate(gt, results, configure, "core")
    monkeypatch.setattr(
        _columnar, "evaluate", functools.partial(_columnar.evaluate, fused=fused, workers=workers)
    )
    columnar = _evaluate(gt, results, configure, "columnar")
    for name in TABLES:
        assert columnar.eval[name].shape == core_route.eval[name].shape
        assert np.array_equal(columnar.eval[name], core_route.eval[name]), name
    assert columnar.eval["counts"] == core_route.eval["counts"]


def _columns(configure=lambda p: None):
    gt, results = generate(num_images=40, num_categories=4, seed=8)
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    configure(evaluation.params)
    evaluation.evaluate()
    plan = evaluation._plan
    columns = evaluation._strategy.columns(evaluation._cells())
    return (evaluation, plan.num_images, plan.num_cells) + columns


@pytest.mark.parametrize(
    "configure",
    [
        pytest.param(lambda p: None, id="defaults"),
        pytest.param(lambda p: setattr(p, "useCats", 0), id="categories-merged"),
        pytest.param(lambda p: setattr(p, "maxDets", [1, 2, 3]), id="tight-limits"),
    ],
)
def test_precomputed_blocks_give_the_box_tables(configure):
    evaluation, num_images, num_cells, gt, dt, boxes = _columns(configure)
    p = evaluation._paramsEval
    layout, values, blocks = evaluation._strategy.blocks(evaluation._cells())
    pairs = layout.pairs
    from_boxes = _columnar.evaluate(num_images, num_cells, gt, dt, p, boxes)
    from_blocks = _columnar.evaluate(
        num_images, num_cells, gt, dt, p, ("blocks", values, blocks, pairs)
    )
    for name in TABLES:
        assert np.array_equal(from_blocks[name], from_boxes[name]), name


def _call(change, workers=None):
    evaluation, num_images, num_cells, gt, dt, boxes = _columns()
    p = evaluation._paramsEval
    arguments = {
        "num_images": num_images,
        "num_cells": num_cells,
        "gt": dict(gt),
        "dt": dict(dt),
        "similarity": boxes,
    }
    change(arguments)
    return _columnar.evaluate(
        arguments["num_images"],
        arguments["num_cells"],
        arguments["gt"],
        arguments["dt"],
        p,
        arguments["similarity"],
        workers=workers,
    )


def _set(where, key, value):
    def change(arguments):
        arguments[where][key] = value(arguments[where][key])

    return change


def _blocks(arguments):
    # one value for a pair that has more detections and ground truths
    arguments["similarity"] = ("blocks", np.zeros(1), np.array([0, 1]), np.array([0]))


@pytest.mark.parametrize(
    "change, error, message",
    [
        pytest.param(
            _set("gt", "pair", lambda a: np.where(np.arange(len(a)) == 3, -1, a)),
            ValueError,
            "evaluate_columns: gt_pair[3] is outside the 160 pairs of the evaluation; got -1",
            id="negative-pair",
        ),
        pytest.param(
            _set("dt", "pair", lambda a: np.where(np.arange(len(a)) == 0, 160, a)),
            ValueError,
            "evaluate_columns: dt_pair[0] is outside the 160 pairs of the evaluation; got 160",
            id="pair-past-the-end",
        ),
        pytest.param(
            lambda a: [
                _set("gt", "pair", lambda p: np.where(np.arange(len(p)) == 7, 160, p))(a),
                _set("dt", "pair", lambda p: np.where(np.arange(len(p)) == 0, -5, p))(a),
            ],
            ValueError,
            "evaluate_columns: gt_pair[7] is outside the 160 pairs of the evaluation; got 160",
            id="both-sides-bad-the-ground-truths-named",
        ),
        pytest.param(
            _set("dt", "score", lambda a: a[:-1]),
            ValueError,
            "evaluate_columns: dt_score must hold one value per detection (404)",
            id="short-column",
        ),
        pytest.param(
            _set("dt", "score", lambda a: np.where(np.arange(len(a)) == 5, np.nan, a)),
            ValueError,
            "Detection scores must not be NaN.",
            id="nan-score",
        ),
        pytest.param(
            lambda a: a.update(similarity=("boxes", a["similarity"][1][:, :3], a["similarity"][2])),
            ValueError,
            "evaluate_columns: gt_boxes must have shape (165, 4)",
            id="boxes-of-three-values",
        ),
        pytest.param(
            _blocks,
            ValueError,
            "evaluate_columns: the similarity block of pair 0 must hold 2 x 1 values",
            id="short-block",
        ),
        pytest.param(
            lambda a: a.update(similarity=("circles",)),
            ValueError,
            'evaluate: similarity must be one of "boxes", "masks", "keypoints", "blocks" with its '
            "arrays; got 'circles' with 0 arrays",
            id="unknown-similarity",
        ),
        pytest.param(
            lambda a: a.update(similarity=a["similarity"][:2]),
            ValueError,
            'evaluate: similarity must be one of "boxes", "masks", "keypoints", "blocks" with its '
            "arrays; got 'boxes' with 1 arrays",
            id="similarity-short-of-arrays",
        ),
    ],
)
# The same first error whatever the number of workers.
@pytest.mark.parametrize("workers", [1, 8])
def test_bad_columns_are_refused(change, error, message, workers):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        _call(change, workers)


@pytest.mark.parametrize(
    "similarity",
    [
        pytest.param({}, id="none"),
        pytest.param(
            dict(gt_boxes=np.zeros((0, 4)), dt_boxes=np.zeros((0, 4)), sigmas=np.ones(1)),
            id="boxes-and-part-of-keypoints",
        ),
        pytest.param(
            dict(
                gt_boxes=np.zeros((0, 4)),
                dt_boxes=np.zeros((0, 4)),
                block_values=np.zeros(0),
                block_offsets=np.zeros(1, dtype=np.int64),
                block_pairs=np.zeros(0, dtype=np.int64),
            ),
            id="boxes-and-blocks",
        ),
    ],
)
def test_one_similarity_is_required(similarity):
    empty = np.zeros(0)
    flags = np.zeros(0, dtype=bool)
    pair = np.zeros(0, dtype=np.int64)
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape(
            "evaluate_columns: give one similarity: gt_boxes and dt_boxes; gt_masks, dt_masks, "
            "gt_mask_rows and dt_mask_rows; gt_keypoints, dt_keypoints, keypoint_boxes, "
            "keypoint_areas and sigmas; or block_values, block_offsets and block_pairs"
        )
        + "$",
    ):
        _native.evaluate_columns(
            1,
            1,
            pair,
            empty,
            flags,
            flags,
            pair,
            empty,
            empty,
            flags,
            [0.5],
            [0.0, 1.0],
            [1],
            [[0.0, 1e10]],
            **similarity,
        )


# Segmentation and keypoint sets whose similarities the native evaluation
# computes itself, against the blocks computed in Python's ranking.
NATIVE_KINDS = {
    "polygon-masks": lambda: ("segm", cocogen.generate(4, "polygon")),
    "rle-masks": lambda: ("segm", cocogen.generate(5, "rle")),
    "cocogen-keypoints": lambda: ("keypoints", cocogen.generate(6, "keypoints")),
    "crowded-keypoints": lambda: (
        "keypoints",
        generate_keypoints(num_images=60, seed=2, people_per_image=6.0, results_per_image=40),
    ),
}

NATIVE_SETTINGS = [
    pytest.param(lambda p: None, id="defaults"),
    pytest.param(lambda p: setattr(p, "useCats", 0), id="categories-merged"),
    pytest.param(lambda p: setattr(p, "maxDets", [1, 5, 10]), id="tight-limits"),
    pytest.param(lambda p: setattr(p, "iouThrs", np.array([0.5, 0.9, 1.0])), id="up-to-1"),
]


@pytest.fixture(scope="module", params=sorted(NATIVE_KINDS))
def native_data(request):
    iou_type, data = NATIVE_KINDS[request.param]()
    if not isinstance(data, tuple):
        data = (data.gt, data.dt)
    return iou_type, data


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("fused", [True, False], ids=["fused", "records"])
@pytest.mark.parametrize("configure", NATIVE_SETTINGS)
def test_native_similarities_give_the_block_tables(native_data, configure, fused, workers):
    iou_type, (gt, results) = native_data
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), iou_type)
    configure(evaluation.params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # keypoints without categories warn
        evaluation.evaluate()
    plan, cells = evaluation._plan, evaluation._cells()
    num_images, num_cells = plan.num_images, plan.num_cells
    gt_columns, dt_columns, native_similarity = evaluation._strategy.columns(cells)
    assert native_similarity[0] == {"segm": "masks", "keypoints": "keypoints"}[iou_type]
    blocks = evaluation._strategy.block_description(cells)
    p = evaluation._paramsEval
    run = functools.partial(
        _columnar.evaluate, num_images, num_cells, gt_columns, dt_columns, p, fused=fused
    )
    from_blocks = run(blocks, workers=1)
    native = run(native_similarity, workers=workers)
    for name in TABLES:
        assert native[name].shape == from_blocks[name].shape
        assert np.array_equal(native[name], from_blocks[name]), name
    assert (from_blocks["precision"] > -1).any()


def _mask_call(gt_masks, dt_masks, gt_rows=(0,), dt_rows=(0,)):
    pair = np.zeros(1, dtype=np.int64)
    one, flag = np.ones(1), np.zeros(1, dtype=bool)
    return _columnar.evaluate(
        1,
        1,
        {"pair": pair, "area": one, "crowd": flag, "ignore": flag},
        {"pair": pair, "area": one, "score": one},
        COCOeval(iouType="segm").params,
        ("masks", gt_masks, dt_masks, np.array(gt_rows), np.array(dt_rows)),
    )


def _masks(h, w):
    return _native.masks_from_boxes(np.array([[0.0, 0.0, 2.0, 2.0]]), h, w)


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda: _mask_call(_masks(8, 8), _masks(8, 8), dt_rows=(1,)),
            "evaluate_columns: dt_mask_rows[0] is not a mask of the set",
            id="mask-row-outside-the-set",
        ),
        pytest.param(
            lambda: _mask_call(_masks(8, 8), _masks(8, 8), gt_rows=(0, 0)),
            "evaluate_columns: gt_mask_rows must hold one mask per row (1)",
            id="mask-rows-too-many",
        ),
    ],
)
def test_bad_mask_similarities_are_refused(call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()


def _keypoint_call(**changes):
    pair = np.zeros(1, dtype=np.int64)
    one, flag = np.ones(1), np.zeros(1, dtype=bool)
    arrays = {
        "gt_keypoints": np.array([[1.0, 1.0, 2.0]]),
        "dt_keypoints": np.array([[1.0, 1.0, 1.0]]),
        "gt_boxes": np.array([[0.0, 0.0, 2.0, 2.0]]),
        "gt_areas": np.array([4.0]),
        "sigmas": np.array([0.1]),
    }
    arrays.update(changes)
    return _columnar.evaluate(
        1,
        1,
        {"pair": pair, "area": one, "crowd": flag, "ignore": flag},
        {"pair": pair, "area": one, "score": one},
        COCOeval(iouType="keypoints").params,
        ("keypoints", *arrays.values()),
    )


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param(
            dict(sigmas=np.array([0.0])),
            "evaluate_columns: sigmas must be positive and finite",
            id="sigma",
        ),
        pytest.param(
            dict(dt_keypoints=np.array([[np.nan, 1.0, 1.0]])),
            "evaluate_columns: detections must be finite",
            id="nan-keypoint",
        ),
        pytest.param(
            dict(gt_areas=np.array([-1.0])),
            "evaluate_columns: areas must not be negative",
            id="area",
        ),
        pytest.param(
            dict(gt_keypoints=np.ones((1, 6))),
            "evaluate_columns: gt_keypoints must have shape (1, 3)",
            id="width",
        ),
    ],
)
def test_bad_keypoint_similarities_are_refused(changes, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _keypoint_call(**changes)


def test_one_keypoint_hit_is_a_perfect_match():
    tables = _keypoint_call(dt_keypoints=np.array([[1.0, 1.0, 1.0]]))
    # The official precision of one true positive: 1 / (1 + np.spacing(1)).
    assert np.all(tables["precision"][:, :, 0, 0, -1] == 1 / (1 + np.spacing(1)))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
def test_worker_count_follows_the_cpu_affinity():
    # As `taskset -c 0` would start it: one usable CPU means one worker.
    code = (
        "import os; from trivex_eval import _columnar; "
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]}); "
        "print(_columnar.worker_count())"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "1"


# One keypoint of sigma 0.1 on a ground truth of area 100, the detection
# this far off: np.exp gives an OKS of 0.9499999999999998, std::exp 0.95, so
# the IoU threshold 0.95 matches on one side only.
ONE_ULP_FROM_THRESHOLD = 0.640582824543716


def _one_keypoint_case():
    gt = {
        "images": [{"id": 1}],
        "categories": [{"id": 1, "name": "person"}],
        "annotations": [
            {
                "id": 1,
                "image_id": 1,
                "category_id": 1,
                "bbox": [0, 0, 10, 10],
                "area": 100.0,
                "iscrowd": 0,
                "keypoints": [0.0, 0.0, 2],
                "num_keypoints": 1,
            }
        ],
    }
    results = [
        {
            "image_id": 1,
            "category_id": 1,
            "keypoints": [ONE_ULP_FROM_THRESHOLD, 0.0, 1],
            "score": 0.9,
        }
    ]
    return gt, results


def _one_keypoint_params(params):
    params.kpt_oks_sigmas = np.array([0.1])


@pytest.mark.parametrize("route", ["columnar", "core"])
def test_oks_one_ulp_from_a_threshold_is_the_official_one(route):
    gt, results = _one_keypoint_case()
    theirs = official.official_cocoeval(gt, results, "keypoints", _one_keypoint_params)
    their_lines = official.summary(theirs)
    coco = COCO(gt)
    ours = COCOeval(coco, coco.loadRes(results), "keypoints")
    _one_keypoint_params(ours.params)
    ours.evaluate(route=route)
    ours.accumulate()
    our_lines = official.summary(ours)
    assert theirs.ious[1, 1].tolist() == [[0.9499999999999998]]
    assert ours.ious[1, 1].tolist() == [[0.9499999999999998]]
    # Matched at every threshold but 0.95.
    precision = theirs.eval["precision"][:, :, 0, 0, -1]
    assert np.all(precision[:-1] == 1 / (1 + np.spacing(1)))
    assert np.all(precision[-1] == 0)
    official.assert_same_evaluation(ours, our_lines, theirs, their_lines)


@pytest.mark.parametrize("seed", [0, 1])
def test_oks_of_a_generated_set_is_the_official_one(seed):
    gt, results = generate_keypoints(num_images=120, seed=seed)
    theirs = official.official_cocoeval(gt, results, "keypoints")
    coco = COCO(gt)
    ours = COCOeval(coco, coco.loadRes(results), "keypoints")
    ours.evaluate()
    values = []
    assert set(ours.ious) == set(theirs.ious)
    for key, matrix in theirs.ious.items():
        if len(matrix):
            mine = np.asarray(ours.ious[key])
            assert mine.shape == np.shape(matrix), key
            values.append((mine.ravel(), np.ravel(matrix)))
    mine = np.concatenate([v[0] for v in values])
    theirs_values = np.concatenate([v[1] for v in values])
    assert mine.size > 2000
    assert mine.tolist() == theirs_values.tolist()


def test_accumulate_records_takes_one_record_per_cell():
    arguments = (2, 1, [0.5], [0.0, 1.0], [10], [[0.0, 1e10]])
    message = (
        "accumulate_records: records must hold num_categories x area ranges x num_images "
        "entries (2); got 1"
    )
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _native.accumulate_records([core.ImageEvaluation()], *arguments)
    with pytest.raises(TypeError):
        _native.accumulate_records([1, 2], *arguments)
    precision, recall, scores = _native.accumulate_records([core.ImageEvaluation()] * 2, *arguments)
    assert precision.shape == scores.shape == (1, 2, 1, 1, 1)
    assert recall.tolist() == [[[[-1.0]]]]


# A sparse set: most (image, category) pairs empty, some categories with
# ground truths only or results only, and images with neither.
def _sparse_set():
    gt, results = generate(
        num_images=120,
        num_categories=25,
        seed=4,
        gts_per_image=1.2,
        false_positives_per_image=0.6,
        empty_image_fraction=0.3,
        undetected_image_fraction=0.2,
    )
    only_results = 3 * (len(gt["categories"]) - 1)  # a category without ground truths
    gt["annotations"] = [a for a in gt["annotations"] if a["category_id"] != only_results]
    only_truths = 3 * 2  # a category without results
    results = [r for r in results if r["category_id"] != only_truths]
    return gt, results


SPARSE_SETTINGS = [
    pytest.param(lambda p: None, id="defaults"),
    pytest.param(lambda p: setattr(p, "maxDets", [3, 1, 100]), id="unsorted-limits"),
    pytest.param(
        lambda p: setattr(p, "recThrs", np.array([0.0, 1 / 3, 0.5, 0.999, 1.0])),
        id="few-recall-thresholds",
    ),
    pytest.param(lambda p: setattr(p, "useCats", 0), id="categories-merged"),
    # Ranges that flag the same annotations of a pair share its record:
    # equal ranges, and ranges whose bounds differ by less than most areas.
    pytest.param(
        lambda p: (
            setattr(p, "areaRng", [[0, 1e10], [0, 1e10], [0, 96**2], [0, 96**2 + 900]]),
            setattr(p, "areaRngLbl", ["all", "again", "to-96", "to-96-and-a-bit"]),
        ),
        id="overlapping-area-ranges",
    ),
]


@pytest.mark.parametrize("workers", [1, 2, 7])
@pytest.mark.parametrize("fused", [True, False], ids=["fused", "records"])
@pytest.mark.parametrize("configure", SPARSE_SETTINGS)
def test_every_schedule_gives_the_official_tables_on_a_sparse_set(
    configure, fused, workers, monkeypatch
):
    gt, results = _sparse_set()
    reference = official.official_cocoeval(gt, results, "bbox", configure)
    monkeypatch.setattr(
        _columnar, "evaluate", functools.partial(_columnar.evaluate, fused=fused, workers=workers)
    )
    ours = _evaluate(gt, results, configure, "columnar")
    official.assert_same_tables(ours.eval, reference.eval)


def _sparse_columns():
    gt, results = _sparse_set()
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    evaluation.evaluate()
    columns = evaluation._strategy.columns(evaluation._cells())
    blocks = evaluation._strategy.blocks(evaluation._cells())
    return evaluation, columns, blocks


@pytest.mark.parametrize("workers", [1, 2, 7])
@pytest.mark.parametrize("fused", [True, False], ids=["fused", "records"])
def test_given_blocks_of_a_sparse_set_give_the_box_tables(fused, workers):
    # Given blocks are numbered by pair i * C + c, whatever layout the
    # evaluation reads the pairs in.
    evaluation, (gt, dt, boxes), (layout, values, offsets) = _sparse_columns()
    plan, p = evaluation._plan, evaluation._paramsEval
    run = functools.partial(_columnar.evaluate, plan.num_images, plan.num_cells, gt, dt, p)
    from_boxes = run(boxes, workers=1, fused=True)
    from_blocks = run(("blocks", values, offsets, layout.pairs), workers=workers, fused=fused)
    for name in TABLES:
        assert np.array_equal(from_blocks[name], from_boxes[name]), name


def test_the_first_misfit_block_is_named_by_its_pair_number():
    evaluation, (gt, dt, _), (layout, values, offsets) = _sparse_columns()
    plan, p = evaluation._plan, evaluation._paramsEval
    images, categories = plan.num_images, plan.num_cells
    pairs = layout.pairs.tolist()
    # Pair `first` comes before pair `later` by number, after it category by
    # category.
    first, later = next(
        (f, q) for f in pairs for q in pairs if q > f and q % categories < f % categories
    )
    spoiled = [pairs.index(first), pairs.index(later)]
    sizes = np.diff(offsets) - np.isin(np.arange(len(pairs)), spoiled)
    kept = np.concatenate([values[offsets[b] : offsets[b] + sizes[b]] for b in range(len(pairs))])
    ground_truths = int(np.count_nonzero(gt["pair"] == first))
    ranked = int(np.count_nonzero(dt["pair"] == first))
    message = (
        f"evaluate_columns: the similarity block of pair {first} must hold {ranked} x "
        f"{ground_truths} values"
    )
    similarity = ("blocks", kept, np.concatenate([[0], np.cumsum(sizes)]), layout.pairs)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _columnar.evaluate(images, categories, gt, dt, p, similarity, workers=3)
