"""The front end's columnar native evaluation against the core module's
route: the same tables bit for bit, whatever the schedule or worker count."""

import functools
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import official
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


def _call(change):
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
            "gt_pair[3] is -1, outside the 160 pairs of the evaluation.",
            id="negative-pair",
        ),
        pytest.param(
            _set("dt", "pair", lambda a: np.where(np.arange(len(a)) == 0, 160, a)),
            ValueError,
            "dt_pair[0] is 160, outside the 160 pairs of the evaluation.",
            id="pair-past-the-end",
        ),
        pytest.param(
            _set("dt", "score", lambda a: a[:-1]),
            ValueError,
            "dt_score must hold one value per detection",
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
            "gt_boxes must have shape",
            id="boxes-of-three-values",
        ),
        pytest.param(_blocks, ValueError, "The similarity block of pair", id="short-block"),
        pytest.param(
            lambda a: a.update(similarity=("masks",)),
            ValueError,
            'similarity must be "boxes" or "blocks"',
            id="unknown-similarity",
        ),
    ],
)
def test_bad_columns_are_refused(change, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _call(change)


def test_one_of_the_two_similarities_is_required():
    empty = np.zeros(0)
    flags = np.zeros(0, dtype=bool)
    pair = np.zeros(0, dtype=np.int64)
    with pytest.raises(
        ValueError,
        match=re.escape(
            "Give either gt_boxes and dt_boxes, or block_values, block_offsets and block_pairs."
        ),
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
        )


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
