"""Property-based tests of every Python entry point against hostile input.

Each test drives the module with values of wrong types, NaN and infinities,
huge and negative numbers, ragged or empty nested lists and stores holding
non-dict objects, and checks three things: the call returns or raises the
exception type that a small Python model of the entry point predicts, the
process survives, and the caller's objects are unchanged afterwards.
"""

import copy
import gc
import math
import os
import pickle
import re
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    invariant,
    precondition,
    rule,
)

import trivex_eval_api_cpp as m
from conftest import make_evaluation

# TRIVEX_FUZZ_EXAMPLES raises the bound for a long hunt by hand.
EXAMPLES = int(os.environ.get("TRIVEX_FUZZ_EXAMPLES", "80"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
NAN = float("nan")
INF = float("inf")


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Moves what lives before this module's tests (the interpreter, NumPy,
    Hypothesis) out of the collector's reach: call_checked's full collection
    then walks only the objects the tests made, not the whole heap."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


# --- snapshots -------------------------------------------------------------


def freeze(obj):
    """A comparable picture of an object graph: values for plain data,
    identities for everything else, so that both a changed value and a
    swapped object show up."""
    if isinstance(obj, bool) or obj is None:
        return (type(obj).__name__, obj)
    if isinstance(obj, (int, str, bytes)):
        return (type(obj).__name__, obj)
    if isinstance(obj, float):
        return ("float", repr(obj), id(obj))
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, id(obj), tuple(freeze(x) for x in obj))
    if isinstance(obj, dict):
        return ("dict", id(obj), tuple((freeze(k), freeze(v)) for k, v in obj.items()))
    if isinstance(obj, np.ndarray):
        return ("ndarray", id(obj), obj.dtype.str, obj.shape, obj.tobytes())
    if isinstance(obj, m.Dataset):
        # make_tuple builds new lists and floats: compare their contents.
        count, entries = obj.make_tuple()
        return (
            "Dataset",
            id(obj),
            count,
            tuple(
                sorted(
                    (repr(img), repr(cat), tuple(freeze(o) for o in objects))
                    for img, cat, objects in entries
                )
            ),
        )
    if isinstance(obj, m.ImageEvaluation):
        return ("ImageEvaluation", id(obj), repr(obj.__getstate__()))
    if isinstance(obj, SimpleNamespace) or hasattr(obj, "__dict__"):
        return (
            type(obj).__name__,
            id(obj),
            tuple((freeze(k), freeze(v)) for k, v in vars(obj).items()),
        )
    return (type(obj).__name__, id(obj))


def held_objects(obj, found=None):
    """The containers reachable from obj, the contents of stores included,
    by identity: the objects whose reference counts a call must leave as
    they were. (Numbers, strs, None and the empty tuple may be shared with
    the rest of the interpreter, so their counts tell nothing.)"""
    found = {} if found is None else found
    if id(obj) in found:
        return found
    if isinstance(obj, (type, np.generic)) or (isinstance(obj, tuple) and not obj):
        return found  # shared by the interpreter or by NumPy
    if isinstance(
        obj, (list, tuple, dict, np.ndarray, m.Dataset, m.ImageEvaluation, SimpleNamespace)
    ) or hasattr(obj, "__dict__"):
        found[id(obj)] = obj
    children = ()
    if isinstance(obj, (list, tuple)):
        children = obj
    elif isinstance(obj, dict):
        children = list(obj.values())
    elif isinstance(obj, m.Dataset):
        children = [o for _, _, objects in obj.make_tuple()[1] for o in objects]
    elif hasattr(obj, "__dict__"):
        children = list(vars(obj).values())
    for child in children:
        held_objects(child, found)
    return found


def reference_counts(objects):
    return {key: sys.getrefcount(obj) for key, obj in objects.items()}


def call_checked(function, args, expected, check=None):
    """Calls function(*args) and checks the outcome against `expected`: None
    for a successful return, otherwise the set of exception types allowed.
    `check` inspects a returned result. Afterwards the caller's objects must
    be unchanged and hold exactly the references they held before."""
    before = freeze(args)
    held = held_objects(args)
    # Without the collector, only the call itself can change the counts:
    # strategies share some objects with Hypothesis's own bookkeeping.
    gc.collect()
    gc.disable()
    try:
        counts = reference_counts(held)
        try:
            result = function(*args)
        except Exception as error:  # noqa: BLE001 - the type is checked below
            event(f"raised {type(error).__name__}")
            assert expected is not None, f"unexpected {type(error).__name__}: {error}"
            assert type(error) in expected, (
                f"{type(error).__name__}: {error}; expected one of "
                f"{sorted(t.__name__ for t in expected)}"
            )
        else:
            event("returned")
            assert expected is None, (
                f"returned, expected one of {sorted(t.__name__ for t in expected)}"
            )
            if check is not None:
                check(result)
            del result
        leaked = {
            repr(held[key])[:80]: (counts[key], now)
            for key, now in reference_counts(held).items()
            if now != counts[key]
        }
    finally:
        gc.enable()
    assert freeze(args) == before, "the call changed the caller's objects"
    assert not leaked, f"reference counts changed: {leaked}"


def incompatible(name):
    return re.escape(f"{name}(): incompatible function arguments.")


# --- value strategies --------------------------------------------------------

wild_floats = st.one_of(
    st.sampled_from([NAN, INF, -INF, 0.0, -0.0, 0.5, 1.0, 1e300, -1e300, 5e-324]),
    st.floats(allow_nan=True, allow_infinity=True),
)
ids = st.sampled_from(
    [0.0, 1.0, 1.9, -0.5, 2.0, 3, -1.0, NAN, INF, -INF, 1e300, 2.0**63, -(2.0**64)]
)
huge_ints = st.sampled_from([2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**64, 2**1100])
junk = st.sampled_from(
    [None, "ab", b"ab", "", {1, 2}, {"a": 1}, object(), 3j, [None], [[0.5]], ["0.5"]]
)


def key_part(value):
    """Native key of an id: truncation, NaN to 0, saturation at the ends."""
    value = float(value)
    if math.isnan(value):
        return 0
    if value >= 2.0**63:
        return 2**63 - 1
    if value <= -(2.0**63):
        return -(2**63)
    return int(value)


def key(img, cat):
    return (key_part(img), key_part(cat))


class CastFailure(Exception):
    """The model's stand-in for the binding library's cast error."""


def to_double(value):
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, (int, np.integer)):
        try:
            return float(value)
        except OverflowError:
            raise CastFailure from None
    raise CastFailure


def to_int32(value):
    if isinstance(value, (int, np.integer)) and not isinstance(value, np.bool_):
        if INT32_MIN <= int(value) <= INT32_MAX:
            return int(value)
    raise CastFailure


def list_view(value):
    return value if isinstance(value, list) else list(value)


def dict_view(obj):
    return obj if isinstance(obj, dict) else dict(obj)


def parsed_score(obj):
    view = dict_view(obj)
    if "score" not in view:
        return 0.0
    try:
        return to_double(view["score"])
    except CastFailure:
        return 0.0


# --- calc_auc ----------------------------------------------------------------

float_items = st.one_of(wild_floats, st.integers(-(2**60), 2**60), st.booleans())


def reference_auc(recall, precision):
    envelope = [float(p) for p in precision]
    for i in range(len(envelope) - 2, -1, -1):
        if envelope[i + 1] > envelope[i]:
            envelope[i] = envelope[i + 1]
    area = 0.0
    for i in range(1, len(recall)):
        if recall[i] != recall[i - 1]:
            area += (recall[i] - recall[i - 1]) * envelope[i]
    return area


def auc_scale(recall, precision):
    """The sum of the sizes of the area's terms: the rounding of a sum is
    relative to it, not to the sum, which may cancel."""
    envelope = np.maximum.accumulate(np.asarray(precision, dtype=float)[::-1])[::-1]
    steps = np.abs(np.diff(np.asarray(recall, dtype=float)))
    return float(np.sum(steps * np.abs(envelope[1 : len(recall)])))


@FUZZ
@given(
    recall=st.lists(float_items, max_size=8),
    precision=st.lists(float_items, max_size=8),
    as_tuple=st.booleans(),
)
@example(recall=[0.8, -32768], precision=[0.0, 580641], as_tuple=False)
def test_calc_auc_accepts_any_numbers(recall, precision, as_tuple):
    args = (tuple(recall), precision) if as_tuple else (recall, precision)
    expected = None if len(precision) >= len(recall) else {ValueError}

    def check(result):
        assert isinstance(result, float)
        if all(abs(float(x)) <= 1e6 for x in recall + precision):
            # Extended precision inside, so only close to the double sum:
            # within a few roundings of the terms' sizes.
            error = abs(result - reference_auc(recall, precision))
            assert error <= 1e-14 * auc_scale(recall, precision)

    call_checked(m.calc_auc, args, expected, check)


@FUZZ
@given(
    good=st.lists(st.floats(0, 1), max_size=4),
    bad=st.one_of(junk, st.just([2**1100]), st.just([1.0, "x"])),
    bad_first=st.booleans(),
)
def test_calc_auc_rejects_non_numbers(good, bad, bad_first):
    args = (bad, good) if bad_first else (good, bad)
    before = freeze(args)
    with pytest.raises(TypeError, match=incompatible("calc_auc")):
        m.calc_auc(*args)
    assert freeze(args) == before


# --- InstanceAnnotation ------------------------------------------------------

good_id = st.one_of(st.integers(0, 2**64 - 1), st.booleans(), st.just(np.uint64(7)))
bad_id = st.one_of(
    st.integers(max_value=-1),
    st.integers(min_value=2**64),
    wild_floats,
    st.sampled_from(["5", None, [1], b"1", 5.0]),
)
good_number = st.one_of(
    wild_floats, st.integers(-(2**1000), 2**1000), st.booleans(), st.just(np.float32(0.5))
)
bad_number = st.one_of(
    st.sampled_from(["1.0", "", None, [1.0], b"1", 3j]), st.integers(min_value=2**1024)
)
good_flag = st.one_of(st.booleans(), st.none(), st.integers(), wild_floats, st.just(np.bool_(True)))
bad_flag = st.sampled_from(["", "yes", [1], [], {}, b"x", object()])


@FUZZ
@given(data=st.data(), bad_slots=st.sets(st.integers(0, 5), max_size=2))
def test_instance_annotation_constructor(data, bad_slots):
    kinds = [
        (good_id, bad_id),
        (good_number, bad_number),
        (good_number, bad_number),
        (good_flag, bad_flag),
        (good_flag, bad_flag),
        (good_flag, bad_flag),
    ]
    args = tuple(
        data.draw(bad if slot in bad_slots else good) for slot, (good, bad) in enumerate(kinds)
    )
    before = freeze(args)
    if bad_slots:
        with pytest.raises(
            TypeError, match=re.escape("__init__(): incompatible constructor arguments.")
        ):
            m.InstanceAnnotation(*args)
    else:
        record = m.InstanceAnnotation(*args)
        assert type(record) is m.InstanceAnnotation
        with pytest.raises(AttributeError):
            record.id  # noqa: B018 - no field is exposed
    assert freeze(args) == before


# --- ImageEvaluation states ----------------------------------------------------

int64s = st.one_of(
    st.integers(-(2**63), 2**63 - 1), st.sampled_from([0, 1, 5, -3, 2**63 - 1, -(2**63)])
)
uint64s = st.integers(0, 2**64 - 1)
state_bools = st.one_of(st.booleans(), st.none(), st.integers(-3, 3), wild_floats)


@st.composite
def ragged_states(draw):
    """A 6-tuple state whose lists have independent lengths."""
    size = st.integers(0, 7)
    return (
        draw(st.lists(int64s, max_size=7)),
        draw(st.lists(int64s, max_size=7)),
        draw(st.lists(st.one_of(wild_floats, st.integers(-5, 5)), max_size=7)),
        draw(st.lists(state_bools, max_size=draw(size))),
        draw(st.lists(state_bools, max_size=draw(size))),
        draw(st.lists(st.tuples(uint64s, uint64s, wild_floats), max_size=4)),
    )


def normalised(state):
    as_bool = lambda v: bool(v) if v is not None else False  # noqa: E731
    return (
        list(state[0]),
        list(state[1]),
        [float(x) for x in state[2]],
        [as_bool(x) for x in state[3]],
        [as_bool(x) for x in state[4]],
        [tuple(p) for p in state[5]],
    )


def same_state(a, b):
    # repr keeps NaN comparable and tells 1 from 1.0.
    return repr(tuple(a)) == repr(tuple(b))


bad_state_items = [
    (0, 1.0),
    (1, 2**63),
    (0, -(2**63) - 1),
    (2, "0.5"),
    (2, None),
    (3, "x"),
    (4, [1]),
    (5, (1, 2)),
    (5, (-1, 0, 0.5)),
    (5, (0, 2**64, 0.5)),
    (5, (0, 0, "x")),
    (5, 7),
]


@FUZZ
@given(
    state=ragged_states(),
    container=st.sampled_from([list, tuple]),
    bad=st.none() | st.sampled_from(bad_state_items),
)
def test_image_evaluation_setstate(state, container, bad):
    parts = [container(part) for part in state]
    if bad is not None:
        slot, item = bad
        parts[slot] = container(list(parts[slot]) + [item])
    full = tuple(parts)
    evaluation = m.ImageEvaluation.__new__(m.ImageEvaluation)
    before = freeze(full)
    if bad is None:
        evaluation.__setstate__(full)
        assert same_state(evaluation.__getstate__(), normalised(state))
        assert same_state(copy.deepcopy(evaluation).__getstate__(), normalised(state))
    else:
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
            evaluation.__setstate__(full)
    assert freeze(full) == before


@pytest.mark.parametrize(
    "state, error, match",
    [
        pytest.param((), RuntimeError, "Invalid state for ImageEvaluation!", id="empty"),
        pytest.param(([],) * 5, RuntimeError, "Invalid state for ImageEvaluation!", id="5"),
        pytest.param(([],) * 7, RuntimeError, "Invalid state for ImageEvaluation!", id="7"),
        pytest.param([[]] * 6, TypeError, "__setstate__(): incompatible", id="list"),
        pytest.param(None, TypeError, "__setstate__(): incompatible", id="none"),
        pytest.param(("abc",) + ([],) * 5, RuntimeError, "Unable to cast", id="str"),
    ],
)
def test_image_evaluation_setstate_shapes(state, error, match):
    evaluation = m.ImageEvaluation.__new__(m.ImageEvaluation)
    with pytest.raises(error, match="^" + re.escape(match)):
        evaluation.__setstate__(state)


# --- COCOevalAccumulate --------------------------------------------------------


class RaisingAttribute:
    """A parameters object whose named attribute raises KeyError when read."""

    def __init__(self, values, broken):
        object.__setattr__(self, "_broken", broken)
        vars(self).update(values)

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "_broken"):
            raise KeyError(name)
        return object.__getattribute__(self, name)


class LengthOnly:
    """Has a length but cannot be iterated."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


MISSING = object()


def attribute_variants(values):
    """Good and odd forms of one list-valued attribute."""
    good = st.sampled_from([list, tuple, np.array]).map(
        lambda kind: kind(values) if values or kind is not np.array else np.array([], dtype=float)
    )
    odd = st.sampled_from(
        [MISSING, None, 5, "ab", LengthOnly(len(values)), range(len(values)), [None] * len(values)]
    )
    return st.one_of(good, good, odd)


@st.composite
def evaluation_states(draw, t_count):
    """States that are rectangular for t_count thresholds, or not."""
    if draw(st.booleans()):
        d = draw(st.integers(0, 4))
        g = draw(st.integers(0, 3))
        t = t_count if draw(st.integers(0, 4)) else draw(st.integers(0, 3))
        return (
            draw(
                st.lists(
                    st.sampled_from([0, 0, 1, 7, -2, 2**63 - 1]), min_size=t * d, max_size=t * d
                )
            ),
            draw(st.lists(st.sampled_from([0, 3]), min_size=t * g, max_size=t * g)),
            draw(
                st.lists(
                    st.one_of(st.floats(0, 1), st.sampled_from([NAN, INF, -INF])),
                    min_size=d,
                    max_size=d,
                )
            ),
            draw(st.lists(st.booleans(), min_size=g, max_size=g)),
            draw(st.lists(st.booleans(), min_size=t * d, max_size=t * d)),
            draw(st.lists(st.tuples(uint64s, uint64s, wild_floats), max_size=3)),
        )
    return draw(ragged_states())


def model_params(params, names_and_kinds):
    """Reads the attributes the native code reads, in its order, raising what
    it raises (CastFailure for the binding library's cast error)."""
    values = {}
    for name, kind in names_and_kinds:
        raw = getattr(params, name)
        if kind == "len":
            values[name] = len(raw)
            continue
        items = list_view(raw)
        if kind == "double":
            values[name] = [to_double(x) for x in items]
        elif kind == "int":
            values[name] = [to_int32(x) for x in items]
        elif kind == "pair":
            pairs = []
            for item in items:
                if (
                    isinstance(item, (dict, set))
                    or not hasattr(item, "__len__")
                    or len(item) != 2
                    or not hasattr(item, "__getitem__")
                ):
                    raise CastFailure
                pairs.append((to_double(item[0]), to_double(item[1])))
            values[name] = pairs
    return values


def model_accumulate(params, states):
    """Returns the expected counts, or raises the expected exception; task
    errors come back as a frozenset of the types the failing cells raise."""
    p = model_params(params, [("recThrs", "double"), ("maxDets", "int")])
    T = len(params.iouThrs)
    R = len(params.recThrs)
    use_cats = params.useCats
    if isinstance(use_cats, (float, str, bytes)) or use_cats is None or isinstance(use_cats, list):
        raise CastFailure
    K = len(params.catIds) if int(use_cats) == 1 else 1
    A = len(params.areaRng)
    M = len(params.maxDets)
    I = len(params.imgIds)
    counts = [T, R, K, A, M]
    if not p["maxDets"]:
        return counts, frozenset()
    largest = max(p["maxDets"])
    failures = set()
    for cell in range(K * A):
        offset = cell * I
        if largest < 0 or offset + I > len(states):
            failures.add(RuntimeError)
            continue
        collected = []
        valid = 0
        for state in states[offset : offset + I]:
            taken = min(len(state[2]), largest)
            collected += [(state, d) for d in range(taken)]
            valid += sum(1 for flag in state[3] if not flag)
        if any(math.isnan(state[2][d]) for state, d in collected):
            failures.add(ValueError)
            continue
        if valid == 0 or T == 0:
            continue
        for state, _d in collected:
            n = len(state[0])
            if n % T or n != len(state[4]) or n // T != len(state[2]):
                failures.add(RuntimeError)
                break
    return counts, frozenset(failures)


def expected_outcome(model, *args):
    """Runs a model and turns its outcome into (value, allowed error types)."""
    try:
        value, failures = model(*args)
    except CastFailure:
        return None, {RuntimeError}
    except Exception as error:  # noqa: BLE001 - the model raises what is expected
        return None, {type(error)}
    return (value, None) if not failures else (None, set(failures))


@st.composite
def accumulate_inputs(draw):
    T = draw(st.integers(0, 3))
    K = draw(st.integers(0, 2))
    A = draw(st.integers(0, 2))
    I = draw(st.integers(0, 3))
    use_cats = draw(st.sampled_from([1, 1, 0, True, False, 2, np.int64(1), 1.0, "1", None]))
    k_eff = (
        K
        if use_cats is True
        or (not isinstance(use_cats, (float, str)) and use_cats is not None and int(use_cats) == 1)
        else 1
    )
    cells = k_eff * A * I + draw(st.sampled_from([0, 0, 0, -1, 1]))
    states = [draw(evaluation_states(T)) for _ in range(max(cells, 0))]
    values = {
        "iouThrs": [0.5 + 0.1 * t for t in range(T)],
        "recThrs": draw(st.lists(st.one_of(st.floats(0, 1), wild_floats), max_size=4)),
        "maxDets": draw(st.lists(st.sampled_from([0, 1, 2, 3, 100, INT32_MAX, -1]), max_size=3)),
        "areaRng": [[0.0, 1e10]] * A,
        "imgIds": list(range(I)),
        "catIds": list(range(K)),
    }
    attributes = {}
    for name, value in values.items():
        variant = draw(attribute_variants(value)) if draw(st.integers(0, 5)) == 0 else value
        if variant is not MISSING:
            attributes[name] = variant
    attributes["useCats"] = use_cats
    if draw(st.integers(0, 9)) == 0:
        params = RaisingAttribute(attributes, draw(st.sampled_from(sorted(values))))
    else:
        params = SimpleNamespace(**attributes)
    return params, states


@FUZZ
@given(inputs=accumulate_inputs())
def test_accumulate_with_odd_parameters_and_records(inputs):
    params, states = inputs
    evaluations = [make_evaluation(state) for state in states]
    value, errors = expected_outcome(model_accumulate, params, states)

    def check(result):
        assert result["counts"] == value
        assert result["params"] is params
        assert result["evaluations_size"] == len(evaluations)
        assert result["precision"].shape == tuple(value)
        t, r, k, a, mm = value
        assert result["recall"].shape == (t, k, a, mm)

    call_checked(m.COCOevalAccumulate, (params, evaluations), errors, check)


@pytest.mark.parametrize(
    "evaluations",
    [
        pytest.param([m.InstanceAnnotation(1, 0.5, 1.0, False, False, False)], id="record"),
        pytest.param([m.ImageEvaluation(), 5], id="int"),
        pytest.param(m.ImageEvaluation(), id="not-a-list"),
        pytest.param({m.ImageEvaluation()}, id="set"),
    ],
)
def test_accumulate_rejects_foreign_records(evaluations):
    params = SimpleNamespace(
        iouThrs=[0.5],
        recThrs=[0.0],
        maxDets=[1],
        areaRng=[[0, 1]],
        imgIds=[0],
        catIds=[0],
        useCats=1,
    )
    args = (params, evaluations)
    before = freeze(args)
    with pytest.raises(TypeError, match=incompatible("COCOevalAccumulate")):
        m.COCOevalAccumulate(*args)
    assert freeze(args) == before


def test_accumulate_refuses_a_none_record_and_keeps_the_list():
    params = SimpleNamespace(
        iouThrs=[0.5],
        recThrs=[0.0],
        maxDets=[1],
        areaRng=[[0, 1]],
        imgIds=[0],
        catIds=[0],
        useCats=1,
    )
    args = (params, [m.ImageEvaluation(), None])
    before = freeze(args)
    with pytest.raises(RuntimeError, match="^$"):
        m.COCOevalAccumulate(*args)
    assert freeze(args) == before


# --- COCOevalEvaluateImages ------------------------------------------------------

non_dicts = st.sampled_from(
    [42, "ab", None, [("id", 3), ("score", 0.5)], [1], 2.5, [("score", NAN)], (("area", INF),)]
)
field_values = {
    "id": st.sampled_from([0, 1, 7, 2**64 - 1, -3, 5.0, "5", None, True, 2**64]),
    "score": st.one_of(
        st.floats(0, 1),
        st.sampled_from([NAN, INF, -INF, 1, "0.5", None, 2**1100, np.float64(0.25)]),
    ),
    "area": st.sampled_from([0.0, 10.0, 5000.0, NAN, INF, -1.0, None, "big"]),
    "iscrowd": st.sampled_from([0, 1, True, None, "yes"]),
    "is_crowd": st.sampled_from([0, 1, False, [1]]),
    "ignore": st.sampled_from([0, 2, 0.0, None, [1]]),
    "lvis_mark": st.sampled_from([False, True, None, 1]),
}
annotations = st.fixed_dictionaries({}, optional=field_values)


@st.composite
def stores(draw, id_pool, tame=False):
    """Entries (img, cat, object) for a store, mostly dicts."""
    objects = st.one_of(annotations, annotations, annotations, non_dicts)
    if tame:
        objects = st.fixed_dictionaries(
            {"id": st.integers(1, 5), "score": st.floats(0, 1)},
            optional={k: v for k, v in field_values.items() if k not in ("id", "score")},
        )
    entry = st.tuples(st.sampled_from(id_pool), st.sampled_from(id_pool), objects)
    return draw(st.lists(entry, max_size=8))


def fill(entries):
    dataset = m.Dataset()
    for img, cat, obj in entries:
        if isinstance(obj, dict) and len(obj) % 2:
            dataset.append(img, cat, obj)
        else:
            dataset.append_ref(img, cat, obj)
    return dataset


def stored(entries):
    table = {}
    for img, cat, obj in entries:
        table.setdefault(key(img, cat), []).append(obj)
    return table


def model_grid(table, image_ids, category_ids, use_cats):
    """The cells a store gives the evaluation, raising what parsing raises."""
    parsed = {}

    def cell_of(img, cat):
        k = key(img, cat)
        if k not in parsed:
            parsed[k] = [dict_view(obj) for obj in table.get(k, [])]
        return parsed[k]

    grid = []
    for img in image_ids:
        if use_cats:
            grid.append([cell_of(img, cat) for cat in category_ids])
        else:
            grid.append([[a for cat in category_ids for a in cell_of(img, cat)]])
    return grid


def model_evaluate_images(
    area_ranges,
    max_detections,
    iou_thresholds,
    ious,
    gt_table,
    dt_table,
    image_ids,
    category_ids,
    use_cats,
):
    """Returns the (D, G) of every (image, category) pair, or raises; task
    errors come back as a frozenset of types."""
    I = len(image_ids)
    C = len(category_ids) if use_cats else 1
    if len(ious) != I:
        raise RuntimeError
    gt = model_grid(gt_table, image_ids, category_ids, use_cats)
    dt = model_grid(dt_table, image_ids, category_ids, use_cats)
    if any(len(entry) != C for entry in ious):
        raise RuntimeError
    sizes = {}
    failures = set()
    for i in range(I):
        for c in range(C):
            detections = dt[i][c]
            if any(math.isnan(parsed_score(d)) for d in detections):
                failures.add(ValueError)
                continue
            if max_detections < len(detections) and max_detections < 0:
                failures.add(ValueError)
                continue
            D = min(len(detections), max_detections)
            G = len(gt[i][c])
            rows = ious[i][c]
            if len(rows) != (D if G else 0) or any(len(row) != G for row in rows):
                failures.add(RuntimeError)
                continue
            sizes[i, c] = (D, G)
    return sizes, frozenset(failures)


@st.composite
def evaluate_images_inputs(draw):
    # Half of the cases are tame enough for detections to match, so that the
    # matching itself meets the hostile values too.
    tame = draw(st.booleans())
    pool = draw(st.lists(ids, min_size=1, max_size=2 if tame else 4, unique_by=repr))
    gt_entries = draw(stores(pool, tame))
    dt_entries = draw(stores(pool, tame))
    image_ids = draw(st.lists(st.sampled_from(pool), min_size=int(tame), max_size=3))
    category_ids = draw(st.lists(st.sampled_from(pool), min_size=int(tame), max_size=3))
    use_cats = draw(st.sampled_from([True, False, 1, 0, None, 2.5, np.bool_(True)]))
    truth = bool(use_cats)
    if tame:
        max_detections = draw(st.sampled_from([1, 2, 3, 100]))
        area_ranges = [[0.0, 1e10], [0.0, 100.0]]
        iou_thresholds = draw(
            st.lists(st.sampled_from([0.5, 0.75, 1.0, 0.0]), min_size=1, max_size=3)
        )
    else:
        max_detections = draw(st.sampled_from([0, 1, 2, 3, 100, INT32_MAX, -1, INT32_MIN]))
        area_ranges = draw(
            st.lists(st.tuples(wild_floats, wild_floats).map(list) | st.just([0, 1e10]), max_size=3)
        )
        iou_thresholds = draw(
            st.lists(st.floats(0, 1) | st.sampled_from([NAN, INF, -INF, 2.0, -1.0]), max_size=4)
        )

    gt_table, dt_table = stored(gt_entries), stored(dt_entries)
    try:
        gt = model_grid(gt_table, image_ids, category_ids, truth)
        dt = model_grid(dt_table, image_ids, category_ids, truth)
    except Exception:  # noqa: BLE001 - the shapes do not matter then
        gt = dt = [[[] for _ in range(len(category_ids) if truth else 1)] for _ in image_ids]
    value = st.floats(0, 1) if tame else st.floats(0, 1) | wild_floats
    mangled = draw(st.integers(0, 3)) == 0
    ious = []
    for i in range(len(image_ids)):
        row = []
        for c in range(len(category_ids) if truth else 1):
            if not mangled or draw(st.integers(0, 3)):
                G = len(gt[i][c])
                D = min(len(dt[i][c]), max(max_detections, 0)) if G else 0
                row.append([draw(st.lists(value, min_size=G, max_size=G)) for _ in range(D)])
            else:
                row.append(draw(st.lists(st.lists(value, max_size=3), max_size=3)))
        ious.append(row)
    if not draw(st.integers(0, 9)):
        ious = draw(st.sampled_from([ious[:-1], ious + [[]], [r[:-1] for r in ious]]))
    args = (
        area_ranges,
        max_detections,
        iou_thresholds,
        ious,
        fill(gt_entries),
        fill(dt_entries),
        image_ids,
        category_ids,
        use_cats,
    )
    return args, (gt_table, dt_table)


@FUZZ
@given(inputs=evaluate_images_inputs())
def test_evaluate_images_with_hostile_values(inputs):
    args, (gt_table, dt_table) = inputs
    (area_ranges, max_detections, iou_thresholds, ious, _, _, image_ids, category_ids, use_cats) = (
        args
    )
    sizes, errors = expected_outcome(
        model_evaluate_images,
        area_ranges,
        max_detections,
        iou_thresholds,
        ious,
        gt_table,
        dt_table,
        image_ids,
        category_ids,
        bool(use_cats),
    )

    def check(result):
        I, A, T = len(image_ids), len(area_ranges), len(iou_thresholds)
        C = len(category_ids) if use_cats else 1
        assert len(result) == C * A * I
        event("matched" if any(r.__getstate__()[5] for r in result) else "no match")
        for (i, c), (D, G) in sizes.items():
            for a in range(A):
                state = result[(c * A + a) * I + i].__getstate__()
                assert [len(part) for part in state[:5]] == [T * D, T * G, D, G, T * D]

    call_checked(m.COCOevalEvaluateImages, args, errors, check)


GOOD_IMAGES_ARGS = ([[0.0, 1e10]], 10, [0.5], [[[]]], None, None, [1.0], [1.0], True)
IMAGES_JUNK = [
    (0, [None, [[0, 1, 2]], [0, 1024], [[0]], [["a", 1]], [[0, 1e10], 5], "ab", {1}]),
    (1, [1.5, 100.0, 2**31, INT32_MIN - 1, "5", None, [1], np.float64(3.0)]),
    (2, [None, 0.5, "ab", [None], [[0.5]], ["0.5"], [2**1100], {0.5}]),
    (3, [None, [1], [[1]], [[[1]]], [[[["a"]]]], [[[[None]]]], "abcd", [[["ab"]]]]),
    # None for a dataset passes the type test and fails later, with an empty
    # RuntimeError (tested with the module's conversions).
    (4, [5, [], {}, "ds", object()]),
    (5, [5, [], {}, "ds", object()]),
    (6, [None, 0.5, "ab", [None], [[0.5]], ["0.5"], [2**1100], {0.5}]),
    (7, [None, 0.5, "ab", [None], [[0.5]], ["0.5"], [2**1100], {0.5}]),
    (8, ["x", [1], {}, b"", object()]),
]


def test_evaluate_images_base_arguments_are_valid():
    args = GOOD_IMAGES_ARGS[:4] + (m.Dataset(), m.Dataset()) + GOOD_IMAGES_ARGS[6:]
    assert len(m.COCOevalEvaluateImages(*args)) == 1


@FUZZ
@given(
    slot_and_value=st.sampled_from(IMAGES_JUNK).flatmap(
        lambda entry: st.tuples(st.just(entry[0]), st.sampled_from(entry[1]))
    )
)
def test_evaluate_images_rejects_wrong_types(slot_and_value):
    slot, bad = slot_and_value
    args = list(GOOD_IMAGES_ARGS)
    args[4], args[5] = m.Dataset(), m.Dataset()
    args[slot] = bad
    before = freeze(args)
    with pytest.raises(TypeError, match=incompatible("COCOevalEvaluateImages")):
        m.COCOevalEvaluateImages(*args)
    assert freeze(args) == before


# --- COCOevalEvaluateAccumulate ----------------------------------------------------


def model_evaluate_accumulate(params, ious, gt_table, dt_table, image_ids, category_ids, use_cats):
    p = model_params(params, [("maxDets", "int"), ("areaRng", "pair"), ("iouThrs", "double")])
    if not p["maxDets"]:
        raise ValueError
    sizes, failures = model_evaluate_images(
        p["areaRng"],
        p["maxDets"][-1],
        p["iouThrs"],
        ious,
        gt_table,
        dt_table,
        image_ids,
        category_ids,
        use_cats,
    )
    if failures:
        return None, failures
    T, A, I = len(p["iouThrs"]), len(p["areaRng"]), len(image_ids)
    C = len(category_ids) if use_cats else 1
    # Records as the evaluation makes them: rectangular, no NaN score.
    states = [None] * (C * A * I)
    for c in range(C):
        for a in range(A):
            for i in range(I):
                D, G = sizes[i, c]
                states[(c * A + a) * I + i] = (
                    [0] * (T * D),
                    [0] * (T * G),
                    [0.5] * D,
                    [False] * G,
                    [False] * (T * D),
                    [],
                )
    return model_accumulate(params, states)


@st.composite
def evaluate_accumulate_inputs(draw):
    args, tables = draw(evaluate_images_inputs())
    (
        area_ranges,
        max_detections,
        iou_thresholds,
        ious,
        gt,
        dt,
        image_ids,
        category_ids,
        use_cats,
    ) = args
    matching = draw(st.integers(0, 3))
    values = {
        "iouThrs": iou_thresholds,
        "recThrs": draw(st.lists(st.floats(0, 1) | wild_floats, max_size=4)),
        "maxDets": draw(st.lists(st.sampled_from([0, 1, 3, 100, -1]), max_size=2))
        + [max_detections],
        "areaRng": area_ranges,
        "imgIds": image_ids if matching else image_ids[:-1],
        "catIds": category_ids if matching else category_ids + [1.0],
        "useCats": int(bool(use_cats)) if matching != 1 else 1 - int(bool(use_cats)),
    }
    attributes = {}
    for name, value in values.items():
        variant = (
            draw(attribute_variants(value))
            if name != "useCats" and draw(st.integers(0, 7)) == 0
            else value
        )
        if variant is not MISSING:
            attributes[name] = variant
    params = SimpleNamespace(**attributes)
    return (params, ious, gt, dt, image_ids, category_ids, use_cats), tables


@FUZZ
@given(inputs=evaluate_accumulate_inputs())
def test_evaluate_accumulate_with_hostile_values(inputs):
    args, (gt_table, dt_table) = inputs
    params, ious, _, _, image_ids, category_ids, use_cats = args
    value, errors = expected_outcome(
        model_evaluate_accumulate,
        params,
        ious,
        gt_table,
        dt_table,
        image_ids,
        category_ids,
        bool(use_cats),
    )

    def check(result):
        assert result["counts"] == value
        assert result["params"] is params

    call_checked(m.COCOevalEvaluateAccumulate, args, errors, check)


@pytest.mark.parametrize(
    "slot, bad",
    [
        pytest.param(1, [[[["x"]]]], id="ious"),
        pytest.param(2, m.ImageEvaluation(), id="gt-record"),
        pytest.param(3, {}, id="dt-dict"),
        pytest.param(4, "12", id="image-ids-str"),
        pytest.param(5, [None], id="category-ids-none"),
        pytest.param(6, "yes", id="use-cats-str"),
    ],
)
def test_evaluate_accumulate_rejects_wrong_types(slot, bad):
    args = [SimpleNamespace(), [], m.Dataset(), m.Dataset(), [], [], True]
    args[slot] = bad
    before = freeze(args)
    with pytest.raises(TypeError, match=incompatible("COCOevalEvaluateAccumulate")):
        m.COCOevalEvaluateAccumulate(*args)
    assert freeze(args) == before


# --- Dataset ----------------------------------------------------------------------

stored_objects = st.one_of(
    annotations,
    annotations,
    non_dicts,
    st.builds(dict, st.lists(st.tuples(st.text(max_size=2), st.integers()), max_size=2)),
)


def model_load(state):
    """The store a state loads to, or the exception it raises; the second value
    is the store left behind by an error during the entries."""
    if len(state) != 2:
        raise RuntimeError
    to_int32(state[0])
    entries = list_view(state[1])
    table = {}
    try:
        for item in entries:
            entry = item if isinstance(item, tuple) else tuple(item)
            if len(entry) != 3:
                continue
            k = key(to_double(entry[0]), to_double(entry[1]))
            table[k] = list(list_view(entry[2]))
    except CastFailure:
        return table, RuntimeError()
    except Exception as error:  # noqa: BLE001 - handed to the caller
        return table, error
    return table, None


state_entries = st.one_of(
    st.tuples(ids, ids, st.lists(stored_objects, max_size=2)),
    st.tuples(ids, ids, st.lists(stored_objects, max_size=2)).map(list),
    st.tuples(ids, ids, st.lists(stored_objects, max_size=2).map(tuple)),
    st.sampled_from(
        [
            (1, 2),
            (1, 2, [], 4),
            ("3", 1, []),
            (1, None, []),
            (1, 2, 5),
            5,
            "abc",
            None,
            (1, 2, "xy"),
            (2**1100, 0, []),
        ]
    ),
)
load_states = st.one_of(
    st.tuples(
        st.integers(-3, 10) | huge_ints | st.sampled_from([1.0, "2", None]),
        st.lists(state_entries, max_size=5) | st.sampled_from([5, None, (), "ab"]),
    ),
    st.lists(st.integers(), max_size=3).map(tuple),
)


class DatasetMachine(RuleBasedStateMachine):
    """Drives a Dataset through every method and mirrors it in a model of
    its store (key to objects) and of its parse cache (key to record count)."""

    def __init__(self):
        super().__init__()
        self.dataset = m.Dataset()
        self.store = {}
        self.cache = {}

    def expect(self, function, args, outcome):
        """outcome: None for success, or the model's exception."""
        before = freeze(args)
        if outcome is None:
            result = function(*args)
        else:
            with pytest.raises(type(outcome)):
                function(*args)
            result = None
        assert freeze(args) == before
        return result

    @rule(img=ids, cat=ids, obj=stored_objects, by_ref=st.booleans())
    def append(self, img, cat, obj, by_ref):
        if by_ref:
            self.dataset.append_ref(img, cat, obj)
        elif isinstance(obj, dict):
            self.dataset.append(img, cat, obj)
        else:
            with pytest.raises(TypeError, match=incompatible("append")):
                self.dataset.append(img, cat, obj)
            return
        self.store.setdefault(key(img, cat), []).append(obj)

    @rule(img=ids, cat=ids)
    def get(self, img, cat):
        objects = self.store.get(key(img, cat), [])
        expected, outcome = [], None
        for obj in objects:
            try:
                expected.append(dict_view(obj))
            except Exception as error:  # noqa: BLE001
                outcome = error
                break
        result = self.expect(self.dataset.get, (img, cat), outcome)
        if outcome is None:
            assert result == expected
            for got, obj in zip(result, objects):
                assert (got is obj) == isinstance(obj, dict)

    def cached_count(self, k):
        """The model of get_cpp_annotations: the count, or raises."""
        if k in self.cache:
            return self.cache[k]
        if k not in self.store:
            return 0
        for obj in self.store[k]:
            dict_view(obj)
        self.cache[k] = len(self.store[k])
        return self.cache[k]

    def model_call(self, function):
        try:
            return function(), None
        except Exception as error:  # noqa: BLE001
            return None, error

    @rule(img=ids, cat=ids)
    def get_cpp_annotations(self, img, cat):
        count, outcome = self.model_call(lambda: self.cached_count(key(img, cat)))
        result = self.expect(self.dataset.get_cpp_annotations, (img, cat), outcome)
        if outcome is None:
            assert len(result) == count
            assert all(type(r) is m.InstanceAnnotation for r in result)

    @rule(img=ids, cat=ids)
    def clear_cache_entry(self, img, cat):
        self.dataset.clear_cache_entry(img, cat)
        self.cache.pop(key(img, cat), None)

    @rule(
        image_ids=st.lists(ids, max_size=3),
        category_ids=st.lists(ids, max_size=3),
        use_cats=st.sampled_from([True, False, None, 1, 0.0]),
        as_array=st.booleans(),
    )
    def get_cpp_instances(self, image_ids, category_ids, use_cats, as_array):
        def grid():
            rows = []
            for img in image_ids:
                counts = [self.cached_count(key(img, cat)) for cat in category_ids]
                rows.append(counts if use_cats else [sum(counts)])
            return rows

        expected, outcome = self.model_call(grid)
        args = (
            np.array(image_ids, dtype=float) if as_array else image_ids,
            tuple(category_ids),
            use_cats,
        )
        result = self.expect(self.dataset.get_cpp_instances, args, outcome)
        if outcome is None:
            assert [[len(cell) for cell in row] for row in result] == expected

    @rule(
        image_ids=st.lists(ids, max_size=3),
        category_ids=st.lists(ids, max_size=3),
        use_cats=st.booleans(),
    )
    def get_instances(self, image_ids, category_ids, use_cats):
        def grid():
            rows = []
            for img in image_ids:
                cells = [
                    [dict_view(o) for o in self.store.get(key(img, cat), [])]
                    for cat in category_ids
                ]
                rows.append(cells if use_cats else [[d for c in cells for d in c]])
            return rows

        expected, outcome = self.model_call(grid)
        result = self.expect(
            self.dataset.get_instances, (image_ids, category_ids, use_cats), outcome
        )
        if outcome is None:
            assert result == expected

    @rule()
    def clean(self):
        self.dataset.clean()
        self.store.clear()
        self.cache.clear()

    @rule()
    def make_tuple(self):
        count, entries = self.dataset.make_tuple()
        assert count == len(self.store)
        assert len(entries) == count
        for img, cat, objects in entries:
            k = key(img, cat)
            assert [id(o) for o in objects] == [id(o) for o in self.store[k]]

    @rule(state=load_states)
    def load_tuple(self, state):
        try:
            table, error = model_load(state)
        except CastFailure:
            table, error = None, RuntimeError()
        except Exception as raised:  # noqa: BLE001
            table, error = None, raised
        before = freeze(state)
        if error is None:
            self.dataset.load_tuple(state)
        else:
            with pytest.raises(type(error)):
                self.dataset.load_tuple(state)
        assert freeze(state) == before
        if table is not None:
            self.store = {k: v for k, v in table.items()}
            self.cache.clear()

    @precondition(lambda self: len(self.store) < 50)
    @rule(
        protocol=st.sampled_from([2, 3, 4, 5]), how=st.sampled_from(["pickle", "copy", "deepcopy"])
    )
    def round_trip(self, protocol, how):
        if how == "pickle":
            clone = pickle.loads(pickle.dumps(self.dataset, protocol=protocol))
        elif how == "copy":
            clone = copy.copy(self.dataset)
        else:
            clone = copy.deepcopy(self.dataset)
        assert len(clone) == len(self.store)
        for (img, cat), objects in self.store.items():
            copies = clone.make_tuple()[1]
            match = [o for i, c, o in copies if key(i, c) == (img, cat)]
            assert len(match) == 1 and len(match[0]) == len(objects)
            if how == "copy":
                assert all(a is b for a, b in zip(match[0], objects))
            else:
                assert [repr(o) for o in match[0]] == [repr(o) for o in objects]

    @rule(
        method=st.sampled_from(
            [
                "append",
                "append_ref",
                "get",
                "get_cpp_annotations",
                "clear_cache_entry",
                "get_instances",
                "get_cpp_instances",
                "load_tuple",
                "make_tuple",
                "clean",
            ]
        ),
        bad=st.sampled_from(["x", None, [1.0], {}, b"1", 2**1100]),
    )
    def wrong_arguments(self, method, bad):
        arity = {
            "append": 3,
            "append_ref": 3,
            "get": 2,
            "get_cpp_annotations": 2,
            "clear_cache_entry": 2,
            "get_instances": 3,
            "get_cpp_instances": 3,
            "load_tuple": 1,
            "make_tuple": 0,
            "clean": 0,
        }[method]
        args = [bad] * (arity or 1)
        if method == "append_ref":
            args[2] = {}
        with pytest.raises(TypeError, match=incompatible(method)):
            getattr(self.dataset, method)(*args)

    @invariant()
    def size_matches(self):
        assert len(self.dataset) == len(self.store)


TestDatasetMachine = DatasetMachine.TestCase
TestDatasetMachine.settings = settings(
    max_examples=max(EXAMPLES * 3 // 4, 1), stateful_step_count=25, deadline=None
)


# --- pickling protocols ---------------------------------------------------------------

PICKLE_PROBE = textwrap.dedent("""
    import copy, pickle, sys
    import trivex_eval_api_cpp as m
    make = {
        "ImageEvaluation": m.ImageEvaluation,
        "Dataset": m.Dataset,
        "InstanceAnnotation": lambda: m.InstanceAnnotation(1, 0.5, 2.0, False, False, False),
    }
    obj = make[sys.argv[1]]()
    protocol = int(sys.argv[2])
    try:
        pickle.dumps(obj, protocol=protocol)
    except TypeError as error:
        print("TypeError:", error)
    else:
        print("pickled")
""")


@pytest.mark.parametrize("name", ["ImageEvaluation", "Dataset", "InstanceAnnotation"])
@pytest.mark.parametrize("protocol", [0, 1])
def test_old_pickle_protocols_raise_instead_of_aborting(name, protocol):
    # In a child process: a regression would abort the interpreter.
    done = subprocess.run(
        [sys.executable, "-c", PICKLE_PROBE, name, str(protocol)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        f"TypeError: cannot pickle '{name}' object with protocol "
        f"{protocol}; use protocol 2 or higher\n"
    )


def test_new_protocols_and_copies_keep_working(round_trip):
    evaluation = make_evaluation(([3, 0], [9], [0.75], [False], [False, True], [(9, 3, 0.8)]))
    assert round_trip(evaluation).__getstate__() == evaluation.__getstate__()
    annotation = {"id": 1, "score": 0.5}
    dataset = m.Dataset()
    dataset.append(1, 2, annotation)
    clone = round_trip(dataset)
    assert clone.get(1, 2) == [annotation]
    with pytest.raises(TypeError):
        round_trip(m.InstanceAnnotation(1, 0.5, 2.0, False, False, False))


@pytest.mark.parametrize("name", ["iouThrs", "catIds", "areaRng", "imgIds"])
@pytest.mark.parametrize("length", [2**31, 2**32 - 1, 2**32 + 1])
def test_accumulate_refuses_lengths_beyond_32_bits(name, length):
    # A range this long costs nothing; its length once wrapped around to a
    # small or negative dimension and gave wrong counts without an error.
    record = make_evaluation(([5], [7], [0.9], [False], [False], [(7, 5, 0.9)]))
    params = SimpleNamespace(
        iouThrs=[0.5],
        recThrs=[0.0, 0.5],
        maxDets=[1],
        areaRng=[[0, 1e10]],
        imgIds=[1],
        catIds=[1],
        useCats=1,
    )
    setattr(params, name, range(length))
    with pytest.raises(
        ValueError, match=re.escape("cannot create std::vector larger than max_size()")
    ):
        m.COCOevalAccumulate(params, [record])
