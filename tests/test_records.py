"""InstanceAnnotation, ImageEvaluation and its pickled state, calc_auc."""

import copy
import math
import pickle
import re

import numpy as np
import pytest

import trivex_eval_api_cpp as m
from conftest import make_dataset, make_evaluation, make_params

CAST_TAIL = (
    " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
    "for details)"
)


def cast_error(type_text):
    return re.escape(f"Unable to cast Python instance of type {type_text}{CAST_TAIL}")


def annotation_args(**changes):
    args = dict(id=7, score=0.9, area=120.5, is_crowd=False, ignore=False, lvis_mark=False)
    args.update(changes)
    return list(args.values())


# --- InstanceAnnotation --------------------------------------------------------------


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param({}, id="plain"),
        pytest.param(dict(id=0), id="id-zero"),
        pytest.param(dict(id=2**64 - 1), id="id-uint64-max"),
        pytest.param(dict(id=np.uint64(2**64 - 1)), id="id-numpy-uint64"),
        pytest.param(dict(id=True), id="id-bool"),
        pytest.param(dict(score=1, area=np.float32(2.5)), id="score-int-area-numpy"),
        pytest.param(dict(score=math.nan, area=-1.0), id="nan-score-negative-area"),
        pytest.param(dict(is_crowd=0, ignore=2, lvis_mark=None), id="flags-0-2-none"),
        pytest.param(dict(is_crowd=np.bool_(True), ignore=0.5), id="flags-numpy-float"),
    ],
)
def test_annotation_constructor_accepts(changes):
    assert type(m.InstanceAnnotation(*annotation_args(**changes))) is m.InstanceAnnotation


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(annotation_args(id=-1), {}, id="id-negative"),
        pytest.param(annotation_args(id=2**64), {}, id="id-2-pow-64"),
        pytest.param(annotation_args(id=7.0), {}, id="id-float"),
        pytest.param(annotation_args(id="7"), {}, id="id-str"),
        pytest.param(annotation_args(score="0.5"), {}, id="score-str"),
        pytest.param(annotation_args(area=None), {}, id="area-none"),
        pytest.param(annotation_args(ignore="yes"), {}, id="flag-str"),
        pytest.param(annotation_args(lvis_mark=[1]), {}, id="flag-list"),
        pytest.param(annotation_args()[:5], {}, id="five-arguments"),
        pytest.param(annotation_args() + [False], {}, id="seven-arguments"),
        pytest.param(annotation_args()[:5], dict(lvis_mark=False), id="keyword"),
    ],
)
def test_annotation_constructor_rejects(args, kwargs):
    message = re.escape(
        "__init__(): incompatible constructor arguments. The following argument types are "
        "supported:\n    1. trivex_eval_api_cpp.InstanceAnnotation(arg0: int, arg1: float, "
        "arg2: float, arg3: bool, arg4: bool, arg5: bool)\n\nInvoked with: "
    )
    with pytest.raises(TypeError, match=message):
        m.InstanceAnnotation(*args, **kwargs)


def test_annotation_is_opaque_and_compares_by_identity():
    a = m.InstanceAnnotation(*annotation_args())
    b = m.InstanceAnnotation(*annotation_args())
    with pytest.raises(AttributeError):
        a.id  # noqa: B018 (the read itself must raise)
    assert a == a
    assert a != b
    assert hash(a) != hash(b)
    assert len({a, b}) == 2


@pytest.mark.parametrize(
    "dump",
    [
        pytest.param(lambda obj, p=p: pickle.dumps(obj, protocol=p), id=f"protocol-{p}")
        for p in range(2, pickle.HIGHEST_PROTOCOL + 1)
    ]
    + [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")],
)
def test_annotation_cannot_be_pickled_or_copied(dump):
    with pytest.raises(TypeError, match="cannot pickle"):
        dump(m.InstanceAnnotation(*annotation_args()))


# --- the three classes at pickle protocols 0 and 1 ---------------------------------------


@pytest.mark.parametrize("protocol", [0, 1])
@pytest.mark.parametrize(
    "make, name",
    [
        pytest.param(
            lambda: m.InstanceAnnotation(*annotation_args()), "InstanceAnnotation", id="annotation"
        ),
        pytest.param(m.ImageEvaluation, "ImageEvaluation", id="evaluation"),
        pytest.param(lambda: make_dataset([(1, 1, {"id": 1})]), "Dataset", id="dataset"),
    ],
)
def test_old_pickle_protocols_are_refused(make, name, protocol):
    message = f"cannot pickle '{name}' object with protocol {protocol}; use protocol 2 or higher"
    with pytest.raises(TypeError, match=re.escape(message)):
        pickle.dumps(make(), protocol=protocol)


# --- ImageEvaluation -------------------------------------------------------------------

# Lengths as for 2 thresholds, 3 ranked detections and 2 ground truths.
FILLED_STATE = (
    [1, 2, 0, 1, 0, 0],
    [11, 12, 11, 0],
    [0.9, 0.8, 0.25],
    [False, True],
    [False, False, True, False, True, True],
    [(11, 1, 0.8), (12, 2, 0.6), (11, 1, 0.8)],
)


def evaluated_cell(gt_ids=(1, 2), dt_ids=(11, 12, 13)):
    """One cell matched by the driver: 2 thresholds, 3 detections, 2 ground truths."""
    gt = make_dataset([(1, 1, {"id": i, "area": 100.0}) for i in gt_ids])
    dt = make_dataset(
        [(1, 1, {"id": i, "area": 100.0, "score": s}) for i, s in zip(dt_ids, (0.9, 0.8, 0.7))]
    )
    ious = [[[[0.8, 0.1], [0.2, 0.6], [0.3, 0.4]]]]
    (record,) = m.COCOevalEvaluateImages(
        [[0.0, 1e10]], 10, [0.5, 0.75], ious, gt, dt, [1.0], [1.0], True
    )
    return record


def test_new_evaluation_has_empty_state():
    assert m.ImageEvaluation().__getstate__() == ([], [], [], [], [], [])


def test_matched_record_state_lengths_and_types():
    state = evaluated_cell().__getstate__()
    assert [len(part) for part in state[:5]] == [6, 4, 3, 2, 6]
    # Detection 11 takes ground truth 1 at both thresholds, 12 takes 2 at 0.5.
    assert state[0] == [1, 2, 0, 1, 0, 0]
    assert state[1] == [11, 12, 11, 0]
    assert state[2] == [0.9, 0.8, 0.7]
    assert state[5] == [(11, 1, 0.8), (12, 2, 0.6), (11, 1, 0.8)]
    assert all(type(x) is int for x in state[0] + state[1])
    assert all(type(x) is float for x in state[2])
    assert all(type(x) is bool for x in state[3] + state[4])
    assert all(
        type(pair) is tuple and list(map(type, pair)) == [int, int, float] for pair in state[5]
    )


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(m.ImageEvaluation, id="empty"),
        pytest.param(lambda: make_evaluation(FILLED_STATE), id="restored"),
        pytest.param(evaluated_cell, id="matched"),
    ],
)
def test_evaluation_round_trip(make, round_trip):
    original = make()
    state = original.__getstate__()
    copied = round_trip(original)
    assert type(copied) is m.ImageEvaluation and copied is not original
    assert copied.__getstate__() == state
    assert original.__getstate__() == state


def test_restored_state_is_kept_exactly_without_checks():
    # Lengths that disagree with one another are stored as given.
    state = ([-5], [], [1e300, -0.0, math.inf], [True] * 3, [], [(2**64 - 1, 0, math.nan)])
    restored = make_evaluation(state).__getstate__()
    assert restored[:2] == ([-5], [])
    assert restored[2] == [1e300, -0.0, math.inf] and math.copysign(1, restored[2][1]) == -1
    assert restored[3:5] == ([True, True, True], [])
    assert restored[5][0][:2] == (2**64 - 1, 0) and math.isnan(restored[5][0][2])


@pytest.mark.parametrize(
    "state, expected",
    [
        pytest.param(
            ([], [], [1, 2], [], [], []),
            ([], [], [1.0, 2.0], [], [], []),
            id="int-scores-become-floats",
        ),
        pytest.param(
            ((1, 2), np.array([3]), np.array([0.5]), (), (), ()),
            ([1, 2], [3], [0.5], [], [], []),
            id="tuples-and-arrays",
        ),
        pytest.param(
            ([True, np.int64(-4)], [], [], [], [], []),
            ([1, -4], [], [], [], [], []),
            id="bool-and-numpy-ids",
        ),
        pytest.param(
            ([], [], [], [None, 2, 0.0, np.bool_(True)], [0], []),
            ([], [], [], [False, True, False, True], [False], []),
            id="truth-values",
        ),
        pytest.param(
            ([], [], [], [], [], [[2**64 - 1, 3, 1]]),
            ([], [], [], [], [], [(2**64 - 1, 3, 1.0)]),
            id="pair-as-list",
        ),
    ],
)
def test_setstate_conversions(state, expected):
    restored = make_evaluation(state).__getstate__()
    assert restored == expected
    assert [list(map(type, part)) for part in restored[:5]] == [
        list(map(type, part)) for part in expected[:5]
    ]


@pytest.mark.parametrize(
    "state",
    [
        pytest.param(([],) * 5, id="five-elements"),
        pytest.param(([],) * 7, id="seven-elements"),
        pytest.param((), id="empty"),
    ],
)
def test_setstate_with_wrong_length(state):
    with pytest.raises(RuntimeError, match=re.escape("Invalid state for ImageEvaluation!")):
        make_evaluation(state)


@pytest.mark.parametrize(
    "index, value, type_text",
    [
        pytest.param(0, [1.5], "<class 'list'>", id="float-id"),
        pytest.param(0, [2**63], "<class 'list'>", id="id-above-int64"),
        pytest.param(1, ["1"], "<class 'list'>", id="str-id"),
        pytest.param(0, "12", "<class 'str'>", id="str-as-sequence"),
        pytest.param(1, b"12", "<class 'bytes'>", id="bytes-as-sequence"),
        pytest.param(0, {1}, "<class 'set'>", id="set"),
        pytest.param(2, ["0.5"], "<class 'list'>", id="str-score"),
        pytest.param(2, [None], "<class 'list'>", id="none-score"),
        pytest.param(3, ["x"], "<class 'list'>", id="str-flag"),
        pytest.param(4, [[]], "<class 'list'>", id="list-flag"),
        pytest.param(5, [(1, 2)], "<class 'list'>", id="pair-of-two"),
        pytest.param(5, [(1, 2, 0.5, 1)], "<class 'list'>", id="pair-of-four"),
        pytest.param(5, [(-1, 2, 0.5)], "<class 'list'>", id="negative-pair-id"),
        pytest.param(5, [(1.0, 2, 0.5)], "<class 'list'>", id="float-pair-id"),
        pytest.param(5, None, "<class 'NoneType'>", id="none-pairs"),
    ],
)
def test_setstate_cast_errors(index, value, type_text):
    state = [[], [], [], [], [], []]
    state[index] = value
    with pytest.raises(RuntimeError, match=cast_error(type_text)):
        make_evaluation(state)


def test_setstate_reports_the_first_bad_element():
    with pytest.raises(RuntimeError, match=cast_error("<class 'str'>")):
        make_evaluation(("ab", [], {1}, [], [], []))


def test_setstate_takes_only_a_tuple():
    with pytest.raises(
        TypeError, match=re.escape("__setstate__(): incompatible constructor arguments")
    ):
        m.ImageEvaluation.__new__(m.ImageEvaluation).__setstate__([[]] * 6)


def test_ids_above_int64_pickle_negative_in_match_lists_only():
    gt_ids = (2**63 + 1, 2**64 - 1)
    dt_ids = (2**63, 2**63 + 7, 5)
    state = evaluated_cell(gt_ids, dt_ids).__getstate__()
    wrap = 2**64
    assert state[0][:2] == [gt_ids[0] - wrap, gt_ids[1] - wrap]
    assert state[1][:2] == [dt_ids[0] - wrap, dt_ids[1] - wrap]
    assert [pair[:2] for pair in state[5]] == [
        (dt_ids[0], gt_ids[0]),
        (dt_ids[1], gt_ids[1]),
        (dt_ids[0], gt_ids[0]),
    ]
    # The bit pattern survives a round trip through the signed lists.
    assert pickle.loads(pickle.dumps(evaluated_cell(gt_ids, dt_ids))).__getstate__() == state


def test_accumulate_leaves_the_python_records_unchanged():
    records = [evaluated_cell()]
    before = records[0].__getstate__()
    params = make_params(
        iouThrs=[0.5, 0.75], areaRng=[[0.0, 1e10]], maxDets=[10], imgIds=[1], catIds=[1]
    )
    result = m.COCOevalAccumulate(params, records)
    assert isinstance(result, dict)
    assert records[0].__getstate__() == before


# --- calc_auc --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "recall, precision, expected",
    [
        pytest.param([], [], 0.0, id="empty"),
        pytest.param([], [0.5], 0.0, id="empty-recall"),
        pytest.param([0.5], [1.0], 0.0, id="single-point"),
        pytest.param([0, 0.5, 1], [1, 0.5, 0.8], 0.8, id="envelope"),
        pytest.param([0, 0.5, 0.5, 1], [1, 1, 0.4, 0], 0.5, id="repeated-recall"),
        pytest.param([0.2, 0.6], [0.9, 0.5], 0.2, id="no-anchor-at-zero"),
        pytest.param([0, 1, 0.5], [1, 1, 1], 0.5, id="recall-decreases"),
        pytest.param([0, 0.5], [1, 0.2, 0.9], 0.45, id="trailing-precision"),
        pytest.param([0, 1, 1], [1, 0.5, math.nan], 0.5, id="nan-last-precision"),
        pytest.param((0.0, 1.0), [1, 1], 1.0, id="tuple-and-ints"),
        pytest.param(np.array([0.0, 1.0]), (True, np.float32(0.5)), 0.5, id="numpy-and-bool"),
    ],
)
def test_calc_auc_examples(recall, precision, expected):
    result = m.calc_auc(recall, precision)
    assert type(result) is float
    assert result == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize(
    "recall, precision",
    [
        pytest.param([0, math.nan, 1], [1, 1, 1], id="nan-recall"),
        pytest.param([0, 1], [1, math.nan], id="nan-envelope-used"),
    ],
)
def test_calc_auc_nan_reaches_the_result(recall, precision):
    assert math.isnan(m.calc_auc(recall, precision))


def reference_auc(recall, precision, number):
    """The same rectangles summed in the floating type `number`."""
    envelope = [number(p) for p in precision]
    for i in range(len(envelope) - 2, -1, -1):
        if envelope[i + 1] > envelope[i]:
            envelope[i] = envelope[i + 1]
    total = number(0)
    for i in range(1, len(recall)):
        if recall[i] != recall[i - 1]:
            total += (number(recall[i]) - number(recall[i - 1])) * envelope[i]
    return float(total)


def test_calc_auc_sums_in_extended_precision():
    if np.finfo(np.longdouble).nmant < 63:
        pytest.skip("numpy has no 80-bit long double here")
    # Picked so that summing in double gives a different last bit.
    recall = [0.031, 0.229, 0.901, 0.945]
    precision = [0.03, 0.54, 0.94, 0.38]
    extended = reference_auc(recall, precision, np.longdouble)
    assert extended != reference_auc(recall, precision, float)
    assert m.calc_auc(recall, precision) == extended


@pytest.mark.parametrize(
    "recall, precision, message",
    [
        pytest.param([0, 0.5, 1], [1, 0.5], "got 3 recall and 2 precision values.", id="one-short"),
        pytest.param([0.5], [], "got 1 recall and 0 precision values.", id="no-precision"),
    ],
)
def test_calc_auc_shorter_precision(recall, precision, message):
    full = f"calc_auc needs at least one precision value per recall value; {message}"
    with pytest.raises(ValueError, match=re.escape(full)):
        m.calc_auc(recall, precision)


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(((x for x in [0.0]), [1.0]), id="generator"),
        pytest.param(({0.0}, [1.0]), id="set"),
        pytest.param(([0.0], "1"), id="str"),
        pytest.param(([0.0], [None]), id="none-item"),
    ],
)
def test_calc_auc_rejects_non_sequences(args):
    with pytest.raises(TypeError, match=re.escape("calc_auc(): incompatible function arguments")):
        m.calc_auc(*args)
