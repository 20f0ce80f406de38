"""COCOeval.accumulate(p) with parameters other than the evaluated ones.

The evaluated records are read under p: where every value of p was
evaluated, the tables are exactly those of an evaluation of p itself;
values that were not evaluated leave -1; recall thresholds out of
ascending order are sampled as the official accumulate samples them.
"""

import contextlib
import copy
import io
import warnings

import numpy as np
import pytest
from pycocotools.coco import COCO as OfficialCOCO
from pycocotools.cocoeval import COCOeval as OfficialCOCOeval

import cocogen
from trivex_eval import COCO, COCOeval

TABLES = ("precision", "recall", "scores")


@pytest.fixture(scope="module")
def data():
    return cocogen.generate(1)


def _changed(p, changes):
    p = copy.deepcopy(p)
    for name, value in changes.items():
        setattr(p, name, value(p) if callable(value) else value)
    return p


def _evaluated(data, changes=None):
    gt = COCO(copy.deepcopy(data.gt))
    evaluation = COCOeval(gt, gt.loadRes(copy.deepcopy(data.dt)), "bbox")
    evaluation.params = _changed(evaluation.params, changes or {})
    evaluation.evaluate()
    return evaluation


def _accumulated_under(evaluation, changes):
    with warnings.catch_warnings():
        # Whether the official API would misread p is tested in test_dropin.
        warnings.simplefilter("ignore", UserWarning)
        evaluation.accumulate(_changed(evaluation.params, changes))
    return evaluation.eval


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param(dict(catIds=lambda p: p.catIds[1:4]), id="categories"),
        pytest.param(dict(imgIds=lambda p: p.imgIds[::3]), id="images"),
        pytest.param(dict(maxDets=[1, 10]), id="fewer-limits"),
        pytest.param(dict(maxDets=[0, 5, 100]), id="limits-below-the-largest"),
        pytest.param(dict(areaRng=lambda p: p.areaRng[:0:-1]), id="area-ranges-reversed"),
        pytest.param(dict(iouThrs=lambda p: p.iouThrs[[9, 0, 5]]), id="iou-thresholds"),
        pytest.param(dict(recThrs=np.linspace(0, 1, 21)), id="recall-thresholds"),
        pytest.param(
            dict(
                catIds=lambda p: p.catIds[::2],
                imgIds=lambda p: p.imgIds[1::2],
                maxDets=[3, 100],
                areaRng=lambda p: p.areaRng[2:0:-1],
                iouThrs=lambda p: p.iouThrs[[5, 1]],
            ),
            id="all-at-once",
        ),
    ],
)
def test_evaluated_values_give_the_tables_of_their_own_evaluation(data, changes):
    ours = _accumulated_under(_evaluated(data), changes)
    direct = _evaluated(data, changes)
    direct.accumulate()
    assert ours["counts"] == direct.eval["counts"]
    for name in TABLES:
        assert ours[name].shape == direct.eval[name].shape, name
        np.testing.assert_array_equal(ours[name], direct.eval[name], err_msg=name)
    assert (ours["precision"] > 0).any()


def test_values_that_were_not_evaluated_stay_minus_one(data):
    evaluation = _evaluated(data)
    p = evaluation.params
    cats, areas, thresholds = p.catIds, p.areaRng, p.iouThrs
    changes = dict(
        catIds=[cats[0], cats[2], 10**6],
        imgIds=p.imgIds + [10**7],
        maxDets=[1, 10, 300],
        areaRng=[areas[0], [5.0, 77.0], areas[3]],
        iouThrs=[thresholds[0], 0.52, thresholds[5]],
    )
    ours = _accumulated_under(evaluation, changes)
    kept = dict(
        catIds=[cats[0], cats[2]],
        maxDets=[1, 10],
        areaRng=[areas[0], areas[3]],
        iouThrs=[thresholds[0], thresholds[5]],
    )
    direct = _evaluated(data, kept)
    direct.accumulate()
    assert ours["counts"] == [3, 101, 3, 3, 3]
    for name in TABLES:
        table, expected = ours[name], direct.eval[name]
        rows = [range(table.shape[1])] if name != "recall" else []
        evaluated = np.ix_([0, 2], *rows, [0, 1], [0, 2], [0, 1])
        np.testing.assert_array_equal(table[evaluated], expected, err_msg=name)
        others = np.ones(table.shape, dtype=bool)
        others[evaluated] = False
        assert (table[others] == -1).all(), name
        assert (expected != -1).any(), name


def _official_accumulated(data, recall_thresholds):
    gt = OfficialCOCO()
    gt.dataset = copy.deepcopy(data.gt)
    with contextlib.redirect_stdout(io.StringIO()):
        gt.createIndex()
        evaluation = OfficialCOCOeval(gt, gt.loadRes(copy.deepcopy(data.dt)), "bbox")
        evaluation.evaluate()
        p = copy.deepcopy(evaluation.params)
        p.recThrs = recall_thresholds
        evaluation.accumulate(p)
    return evaluation.eval


@pytest.mark.parametrize(
    "recall_thresholds",
    [
        pytest.param([0.0, 1.0, 0.5, 0.2], id="descending-after-one"),
        pytest.param([0.3, 0.1, 0.0, 0.9, 0.2], id="mixed"),
        pytest.param([0.0, float("nan"), 0.3], id="nan"),
    ],
)
def test_recall_thresholds_out_of_order_are_sampled_as_the_official_ones(data, recall_thresholds):
    # The official loop stops at the first threshold a curve does not reach
    # and leaves 0 after it, even where a later threshold is reached.
    ours = _accumulated_under(_evaluated(data), dict(recThrs=recall_thresholds))
    official = _official_accumulated(data, recall_thresholds)
    for name in TABLES:
        mine, theirs = ours[name], official[name]
        assert mine.shape == theirs.shape, name
        np.testing.assert_array_equal(mine == -1, theirs == -1, err_msg=name)
        np.testing.assert_array_equal(mine == 0, theirs == 0, err_msg=name)
        np.testing.assert_array_equal(mine, theirs, err_msg=name)


def _official_under(data, evaluated_with, changes):
    gt = OfficialCOCO()
    gt.dataset = copy.deepcopy(data.gt)
    with contextlib.redirect_stdout(io.StringIO()):
        gt.createIndex()
        evaluation = OfficialCOCOeval(gt, gt.loadRes(copy.deepcopy(data.dt)), "bbox")
        evaluation.params = _changed(evaluation.params, evaluated_with)
        evaluation.evaluate()
        evaluation.accumulate(_changed(evaluation.params, changes))
    return evaluation.eval


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize(
    "evaluated_with, changes",
    [
        # Changes the official accumulate reads right: kept values at the
        # positions they were evaluated at.
        pytest.param({}, dict(maxDets=[1, 10]), id="fewer-limits"),
        pytest.param({}, dict(recThrs=np.linspace(0, 1, 21)), id="recall-thresholds"),
        pytest.param(
            {},
            dict(catIds=lambda p: p.catIds[:3], imgIds=lambda p: p.imgIds[:40]),
            id="leading-categories-and-images",
        ),
        pytest.param({}, dict(areaRng=lambda p: p.areaRng[:2]), id="leading-area-ranges"),
        pytest.param(
            dict(iouThrs=np.array([0.3, 0.5, 0.8]), areaRng=[[0, 1e10], [0, 2000]]),
            dict(maxDets=[10, 100]),
            id="custom-iou-thresholds-and-areas",
        ),
        pytest.param(dict(useCats=0), dict(maxDets=[1, 10]), id="nocats"),
    ],
)
def test_accumulate_under_changed_params_is_the_official_one(seed, evaluated_with, changes):
    data = cocogen.generate(seed)
    ours = _accumulated_under(_evaluated(data, evaluated_with), changes)
    theirs = _official_under(data, evaluated_with, changes)
    assert ours["counts"] == list(theirs["counts"])
    for name in TABLES:
        assert ours[name].shape == theirs[name].shape, name
        np.testing.assert_array_equal(ours[name], theirs[name], err_msg=name)
    assert (ours["precision"] > 0).any()
