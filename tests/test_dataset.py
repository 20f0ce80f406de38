"""Dataset: the store, its parse cache, the grids and the pickled state."""

import copy
import gc
import math
import pickle
import re
import sys
import weakref
from collections import UserDict

import numpy as np
import pytest

import trivex_eval_api_cpp as m
from conftest import make_dataset

INF = math.inf
CAST_TAIL = (
    " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
    "for details)"
)


def cast_error(type_text):
    return re.escape(f"Unable to cast Python instance of type {type_text}{CAST_TAIL}")


def keys(dataset):
    """The store's keys as the pickled state shows them, with their objects."""
    count, entries = dataset.make_tuple()
    assert count == len(entries) == len(dataset)
    return {(img, cat): objects for img, cat, objects in entries}


def cached_count(dataset, img, cat):
    return len(dataset.get_cpp_annotations(img, cat))


class Record(dict):
    """A dict subclass, so instances take weak references."""


# --- store: keys, identity, counts --------------------------------------------------


@pytest.mark.parametrize(
    "stored, looked_up, key",
    [
        pytest.param((1.9, 3.2), (1.5, 3.99), (1.0, 3.0), id="positive-fraction"),
        pytest.param((-3.9, -0.5), (-3.0, 0.0), (-3.0, 0.0), id="negative-toward-zero"),
        pytest.param((-0.5, 7), (0, 7), (0.0, 7.0), id="minus-half-is-zero"),
        pytest.param((np.float32(4.5), np.int64(2)), (4, 2), (4.0, 2.0), id="numpy-ids"),
        pytest.param((True, 2**53), (1.0, 2.0**53), (1.0, 2.0**53), id="bool-and-2-pow-53"),
        pytest.param((math.nan, -math.nan), (0.0, 0.0), (0.0, 0.0), id="nan-is-zero"),
        pytest.param(
            (INF, -INF), (2.0**63, -(2.0**63)), (2.0**63, -(2.0**63)), id="infinities-saturate"
        ),
        pytest.param((1e300, -1e300), (INF, -INF), (2.0**63, -(2.0**63)), id="huge-saturate"),
        pytest.param(
            (2.0**63 - 1024, -(2.0**63)),
            (2.0**63 - 1024, -INF),
            (2.0**63 - 1024, -(2.0**63)),
            id="limits-exact",
        ),
    ],
)
def test_ids_form_keys_by_truncation_and_saturation(stored, looked_up, key):
    a, b = {"id": 1}, {"id": 2}
    dataset = m.Dataset()
    dataset.append(*stored, a)
    dataset.append_ref(*looked_up, b)
    assert len(dataset) == 1
    assert keys(dataset) == {key: [a, b]}
    found = dataset.get(*looked_up)
    assert found == [a, b] and found[0] is a and found[1] is b


def test_saturated_keys_survive_a_round_trip():
    dataset = make_dataset([(INF, -INF, {"id": 1}), (math.nan, 5, {"id": 2})])
    copied = pickle.loads(pickle.dumps(dataset))
    assert keys(copied) == keys(dataset)
    assert copied.get(2.0**63, -(2.0**63)) == [{"id": 1}]


def test_get_returns_the_stored_objects_and_sees_later_changes():
    a = {"id": 1}
    dataset = make_dataset([(1, 1, a)])
    a["score"] = 0.5
    (found,) = dataset.get(1, 1)
    assert found is a and found == {"id": 1, "score": 0.5}


def test_len_counts_keys_not_annotations():
    dataset = make_dataset([(1, 1, {}), (1, 1, {}), (1, 2, {})])
    assert len(dataset) == 2


def test_get_on_absent_key_creates_nothing():
    dataset = make_dataset([(1, 1, {})])
    assert dataset.get(5, 5) == []
    assert dataset.get_cpp_annotations(5, 5) == []
    assert len(dataset) == 1 and set(keys(dataset)) == {(1.0, 1.0)}


@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param([("id", 5)], {"id": 5}, id="list-of-pairs"),
        pytest.param(UserDict(id=6), {"id": 6}, id="mapping"),
    ],
)
def test_non_dict_objects_are_read_through_dict(obj, expected):
    dataset = m.Dataset()
    dataset.append_ref(1, 1, obj)
    first, second = dataset.get(1, 1)[0], dataset.get(1, 1)[0]
    assert first == second == expected
    assert first is not second and type(first) is dict


def test_unconvertible_object_fails_every_read_and_is_kept():
    dataset = m.Dataset()
    dataset.append(1, 1, {"id": 1})
    dataset.append_ref(1, 1, 42)
    assert len(dataset) == 1
    # The failing parse caches nothing, so every later read fails again.
    for read in (
        dataset.get,
        dataset.get_cpp_annotations,
        dataset.get,
        dataset.get_cpp_annotations,
    ):
        with pytest.raises(TypeError, match="'int' object is not iterable"):
            read(1, 1)
    assert len(dataset) == 1 and keys(dataset)[(1.0, 1.0)][1] == 42


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda d: d.append(1, 1, [1, 2]), id="append-list"),
        pytest.param(lambda d: d.append(1, 1, UserDict()), id="append-mapping"),
        pytest.param(lambda d: d.append("1", 1, {}), id="append-str-id"),
        pytest.param(lambda d: d.append_ref(None, 1, {}), id="append-ref-none-id"),
        pytest.param(lambda d: d.append(1, 1), id="append-two-arguments"),
        pytest.param(
            lambda d: d.get_instances((x for x in [1.0]), [1.0], True), id="grid-generator-ids"
        ),
        pytest.param(lambda d: d.get_cpp_instances([1.0], "1", True), id="grid-str-ids"),
        pytest.param(lambda d: d.get_cpp_instances([1.0], [1.0], "yes"), id="grid-str-use-cats"),
    ],
)
def test_rejected_arguments_store_nothing(call):
    dataset = m.Dataset()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(dataset)
    assert len(dataset) == 0


def test_clean_empties_store_and_cache():
    dataset = make_dataset([(1, 1, {"id": 1}), (2, 2, {"id": 2})])
    assert cached_count(dataset, 1, 1) == 1
    dataset.clean()
    assert len(dataset) == 0 and dataset.get(1, 1) == [] and dataset.make_tuple() == (0, [])
    assert dataset.get_cpp_annotations(1, 1) == []
    # Still usable after giving its storage back.
    dataset.append(1, 1, {"id": 3})
    dataset.append(1, 1, {"id": 4})
    assert cached_count(dataset, 1, 1) == 2


# --- parsing ----------------------------------------------------------------------


def observe(obj, area):
    """The parsed fields of `obj`, seen through two one-cell evaluations.

    As the only ground truth, two perfect-overlap detections show its id in
    the matched pairs, whether it is a crowd (both match) and its ignore flag.
    As the only detection, it shows its score, and unmatched it is ignored
    exactly when lvis_mark is set. The point range [area, area] tells whether
    the parsed area equals `area`, on whichever side its flag leaves readable.
    """
    ranges = [[-INF, INF], [area, area]]
    gt = m.Dataset()
    gt.append_ref(1, 1, obj)
    helpers = make_dataset([(1, 1, {"id": 1, "score": 1.0}), (1, 1, {"id": 2, "score": 0.5})])
    as_gt = m.COCOevalEvaluateImages(
        ranges, 10, [0.5], [[[[1.0], [1.0]]]], gt, helpers, [1], [1], True
    )
    full, point = (record.__getstate__() for record in as_gt)
    pairs = full[5]
    dt = m.Dataset()
    dt.append_ref(1, 1, obj)
    as_dt = m.COCOevalEvaluateImages(ranges, 10, [0.5], [[[]]], m.Dataset(), dt, [1], [1], True)
    dt_full, dt_point = (record.__getstate__() for record in as_dt)
    ignore, lvis_mark = full[3][0], dt_full[4][0]
    if not ignore:
        area_equal = not point[3][0]
    elif not lvis_mark:
        area_equal = not dt_point[4][0]
    else:
        area_equal = None
    return dict(
        id=pairs[0][1],
        score=dt_full[2][0],
        area_equal=area_equal,
        is_crowd=len(pairs) == 2,
        ignore=ignore,
        lvis_mark=lvis_mark,
    )


def fields(id=0, score=0.0, area=0.0, is_crowd=False, ignore=False, lvis_mark=False):
    return dict(
        id=id, score=score, area=area, is_crowd=is_crowd, ignore=ignore, lvis_mark=lvis_mark
    )


class Shadowing(dict):
    """A dict subclass whose item access answers for itself."""

    def __getitem__(self, key):
        return 99 if key == "id" else super().__getitem__(key)


class Key(str):
    """A str subclass whose equality a lookup would ask."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str(self) in ("id", "score") and str.__eq__(self, other)


class Raising(dict):
    def __getitem__(self, key):
        raise KeyError(key)


PARSE_CASES = [
    pytest.param(
        {"id": 7, "score": 0.9, "area": 12.5, "iscrowd": 1},
        fields(7, 0.9, 12.5, True),
        id="typical",
    ),
    pytest.param({}, fields(), id="empty-defaults"),
    pytest.param({"id": 5.0}, fields(), id="id-float"),
    pytest.param({"id": -3}, fields(), id="id-negative"),
    pytest.param({"id": 2**64}, fields(), id="id-2-pow-64"),
    pytest.param({"id": "5"}, fields(), id="id-str"),
    pytest.param({"id": None}, fields(), id="id-none"),
    pytest.param({"id": True}, fields(id=1), id="id-true"),
    pytest.param({"id": 2**64 - 1}, fields(id=2**64 - 1), id="id-uint64-max"),
    pytest.param({"id": np.int64(9)}, fields(id=9), id="id-numpy"),
    pytest.param({"score": 1}, fields(score=1.0), id="score-int"),
    pytest.param({"score": "0.5"}, fields(), id="score-str"),
    pytest.param(
        {"score": np.float32(0.25), "area": 7},
        fields(score=0.25, area=7.0),
        id="numpy-score-int-area",
    ),
    pytest.param({"area": None}, fields(), id="area-none"),
    pytest.param({"area": [3.0]}, fields(), id="area-list"),
    pytest.param({"is_crowd": False, "iscrowd": True}, fields(), id="is-crowd-false-wins"),
    pytest.param({"is_crowd": "yes", "iscrowd": True}, fields(), id="is-crowd-unreadable-wins"),
    pytest.param({"is_crowd": None, "iscrowd": True}, fields(), id="is-crowd-none-wins"),
    pytest.param({"iscrowd": True}, fields(is_crowd=True), id="iscrowd-alone"),
    pytest.param({"is_crowd": np.bool_(True)}, fields(is_crowd=True), id="is-crowd-numpy"),
    pytest.param({"ignore": 2}, fields(ignore=True), id="ignore-2"),
    pytest.param({"ignore": 0.0, "lvis_mark": None}, fields(), id="ignore-zero-lvis-none"),
    pytest.param({"ignore": [1]}, fields(), id="ignore-list"),
    pytest.param({"lvis_mark": "x"}, fields(), id="lvis-str"),
    pytest.param(
        {"lvis_mark": 0.5, "area": 3.0}, fields(area=3.0, lvis_mark=True), id="lvis-float"
    ),
    pytest.param([("id", 3), ("score", 0.5)], fields(3, 0.5), id="list-of-pairs"),
    pytest.param(UserDict(id=4, ignore=True), fields(id=4, ignore=True), id="mapping"),
    pytest.param(Shadowing(id=1, area=2.0), fields(id=99, area=2.0), id="subclass-item-access"),
    pytest.param(Raising(id=1, score=0.5, ignore=True), fields(), id="subclass-item-access-raises"),
    # Keys that are not plain strs are found as a lookup finds them.
    pytest.param(
        {Key("id"): 6, Key("area"): 2.0, "ignore": 1},
        fields(id=6, ignore=True),
        id="str-subclass-keys",
    ),
    pytest.param({1: "x", "id": 8, b"id": 9}, fields(id=8), id="non-str-keys"),
]


@pytest.mark.parametrize("obj, expected", PARSE_CASES)
def test_parse(obj, expected):
    seen = observe(obj, expected["area"])
    area = expected.pop("area")
    assert seen.pop("area_equal") is True, f"parsed area is not {area}"
    assert seen == expected
    assert type(seen["score"]) is float


def test_many_dicts_with_fresh_key_objects_parse_alike():
    # Keys built at run time are distinct objects in every dict, more of
    # them than the parser learns; a shared-key dict comes between them.
    def fresh(text):
        return "".join(list(text))

    dataset = m.Dataset()
    for n in range(100):
        dataset.append(
            1,
            1,
            {
                fresh("id"): n + 1,
                fresh("score"): n / 100,
                fresh("iscrowd"): n % 2,
                fresh(f"extra{n}"): 0,
            },
        )
        if n == 50:
            dataset.append(1, 1, {"id": 500, "score": 0.5, "is_crowd": 1})
    records = [
        r.__getstate__()
        for r in m.COCOevalEvaluateImages(
            [[0.0, 1e10]], 200, [], [[[]]], m.Dataset(), dataset, [1.0], [1.0], True
        )
    ]
    assert records[0][2] == sorted([n / 100 for n in range(100)] + [0.5], reverse=True)


def test_area_probe_tells_areas_apart():
    assert observe({"area": 12.5}, 12.0)["area_equal"] is False
    assert observe({"area": 12.5, "ignore": True}, 12.0)["area_equal"] is False


# --- parse cache ---------------------------------------------------------------------


def test_cache_is_stale_until_its_entry_is_cleared():
    dataset = make_dataset([(1, 1, {"id": 1})])
    assert cached_count(dataset, 1, 1) == 1
    dataset.append(1, 1, {"id": 2})
    assert cached_count(dataset, 1.5, 1.2) == 1
    dataset.clear_cache_entry(1.7, 1.1)
    assert cached_count(dataset, 1, 1) == 2
    assert len(dataset.get(1, 1)) == 2


def test_cache_entries_are_per_key():
    dataset = make_dataset([(1, 1, {}), (1, 2, {})])
    assert cached_count(dataset, 1, 1) == cached_count(dataset, 1, 2) == 1
    dataset.append(1, 1, {})
    dataset.append(1, 2, {})
    dataset.clear_cache_entry(1, 2)
    assert (cached_count(dataset, 1, 1), cached_count(dataset, 1, 2)) == (1, 2)


def test_absent_key_is_not_cached():
    dataset = m.Dataset()
    assert dataset.get_cpp_annotations(3, 3) == []
    dataset.append(3, 3, {})
    assert cached_count(dataset, 3, 3) == 1


def test_clear_cache_entry_on_unknown_keys_does_nothing():
    dataset = make_dataset([(1, 1, {})])
    dataset.clear_cache_entry(1, 1)
    dataset.clear_cache_entry(8, 8)
    assert len(dataset) == 1 and cached_count(dataset, 1, 1) == 1


def test_cached_records_are_new_objects_each_call():
    dataset = make_dataset([(1, 1, {"id": 1})])
    first, second = dataset.get_cpp_annotations(1, 1), dataset.get_cpp_annotations(1, 1)
    assert type(first[0]) is m.InstanceAnnotation and first[0] is not second[0]


# --- grids -----------------------------------------------------------------------

A, B, C = {"id": 1}, {"id": 2}, {"id": 3}


@pytest.fixture
def grid_store():
    """Image 1: category 1 holds A and B, category 2 holds C, category 3 holds
    an extra record; image 2 holds nothing."""
    return make_dataset([(1, 1, A), (1, 1, B), (1, 2, C), (1, 3, {"id": 4})])


def same_objects(grid, expected):
    return [[[id(x) for x in cell] for cell in row] for row in grid] == [
        [[id(x) for x in cell] for cell in row] for row in expected
    ]


@pytest.mark.parametrize(
    "img_ids, cat_ids, use_cats, expected",
    [
        pytest.param([], [1, 2], True, [], id="no-images"),
        pytest.param([], [1], False, [], id="no-images-merged"),
        pytest.param([1, 2], [], True, [[], []], id="no-categories"),
        pytest.param([1, 2], [], False, [[[]], [[]]], id="no-categories-merged"),
        pytest.param([1], [1, 2], True, [[[A, B], [C]]], id="separate"),
        pytest.param([1], [2, 5], True, [[[C], []]], id="separate-absent-key"),
        pytest.param([1], [1, 2], False, [[[A, B, C]]], id="merged"),
        pytest.param([1], [2, 1], False, [[[C, A, B]]], id="merged-catids-order"),
        pytest.param([1], [2, 2], False, [[[C, C]]], id="merged-repeated-category"),
        pytest.param(
            [1.0, 2, 1.9],
            [1, 2],
            True,
            [[[A, B], [C]], [[], []], [[A, B], [C]]],
            id="rows-per-image",
        ),
        pytest.param((3.7, 1.2), np.array([1.0]), True, [[[]], [[A, B]]], id="tuple-and-ndarray"),
    ],
)
def test_grids(grid_store, img_ids, cat_ids, use_cats, expected):
    dicts = grid_store.get_instances(img_ids, cat_ids, use_cats)
    assert dicts == expected and same_objects(dicts, expected)
    records = grid_store.get_cpp_instances(img_ids, cat_ids, use_cats)
    assert [[len(cell) for cell in row] for row in records] == [
        [len(cell) for cell in row] for row in expected
    ]
    assert all(type(x) is m.InstanceAnnotation for row in records for cell in row for x in cell)


def test_record_grid_order_follows_cat_ids():
    # Records are opaque; the evaluation with merged categories shows their
    # order: detections are ranked by score, ties kept in grid order.
    gt = m.Dataset()
    dt = make_dataset([(1, 1, {"id": 11, "score": 0.5}), (1, 2, {"id": 22, "score": 0.5})])
    for cat_ids, order in (([1, 2], [11, 22]), ([2, 1], [22, 11])):
        gt.clean()
        gt.append(1, cat_ids[0], {"id": 1})
        gt.append(1, cat_ids[1], {"id": 2})
        (record,) = m.COCOevalEvaluateImages(
            [[0, 1e10]], 10, [0.5], [[[[1.0, 0.0], [0.0, 1.0]]]], gt, dt, [1], cat_ids, False
        )
        assert [pair[0] for pair in record.__getstate__()[5]] == order


def test_grids_are_snapshots_and_records_fill_the_cache(grid_store):
    dicts = grid_store.get_instances([1], [1, 2], True)
    records = grid_store.get_cpp_instances([1], [1, 2, 7], False)
    grid_store.append(1, 1, {"id": 5})
    grid_store.append(1, 7, {"id": 6})
    assert [len(cell) for cell in dicts[0]] == [2, 1]
    assert len(records[0][0]) == 3
    # Keys the grid read are cached (stale now); the absent key was not.
    assert cached_count(grid_store, 1, 1) == 2
    assert cached_count(grid_store, 1, 7) == 1
    assert len(grid_store.get_cpp_instances([1], [1, 2], True)[0][0]) == 2
    grid_store.clear_cache_entry(1, 1)
    assert len(grid_store.get_cpp_instances([1], [1, 2], True)[0][0]) == 3


def test_dict_grid_does_not_fill_the_cache(grid_store):
    grid_store.get_instances([1], [1], True)
    grid_store.append(1, 1, {"id": 5})
    assert cached_count(grid_store, 1, 1) == 3


def test_grid_failure_keeps_the_entries_made_before_it():
    dataset = make_dataset([(1, 1, {"id": 1})])
    dataset.append_ref(1, 2, 42)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        dataset.get_cpp_instances([1], [1, 2], True)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        dataset.get_instances([1], [1, 2], False)
    dataset.append(1, 1, {"id": 2})
    assert cached_count(dataset, 1, 1) == 1


# --- pickled state ------------------------------------------------------------------


def filled_store():
    dataset = make_dataset(
        [
            (1, 1, {"id": 1, "bbox": [0, 0, 2, 2]}),
            (1, 1, {"id": 2}),
            (-4, 2, {"id": 3, "score": 0.5}),
        ]
    )
    dataset.append_ref(7, 7, [("id", 4)])
    return dataset


COPIES = [
    pytest.param(lambda d, p=p: pickle.loads(pickle.dumps(d, protocol=p)), id=f"pickle-{p}")
    for p in range(2, pickle.HIGHEST_PROTOCOL + 1)
] + [pytest.param(copy.deepcopy, id="deepcopy"), pytest.param(copy.copy, id="copy")]


@pytest.mark.parametrize("make_copy", COPIES)
def test_copies_keep_keys_and_annotations(make_copy):
    original = filled_store()
    copied = make_copy(original)
    assert type(copied) is m.Dataset and copied is not original
    assert keys(copied) == keys(original)
    for img, cat in keys(original):
        assert copied.get(img, cat) == original.get(img, cat)
        assert cached_count(copied, img, cat) == len(original.get(img, cat))
    # The copies stand alone.
    copied.append(1, 1, {"id": 9})
    assert len(original.get(1, 1)) == 2


def test_round_trip_fixture_and_the_cache(round_trip):
    original = make_dataset([(1, 1, {"id": 1})])
    assert cached_count(original, 1, 1) == 1
    original.append(1, 1, {"id": 2})
    # The stale cache entry is not part of the state.
    assert cached_count(round_trip(original), 1, 1) == 2
    assert cached_count(original, 1, 1) == 1


def test_empty_store_state():
    assert m.Dataset().make_tuple() == (0, [])
    assert len(pickle.loads(pickle.dumps(m.Dataset()))) == 0


def test_state_holds_and_loads_the_very_objects():
    first = filled_store()
    state = first.make_tuple()
    assert all(
        type(entry) is tuple and list(map(type, entry)) == [float, float, list]
        for entry in state[1]
    )
    second = m.Dataset()
    second.load_tuple(state)
    stored = keys(first)
    assert len(stored) == 3
    assert {key: [id(x) for x in objects] for key, objects in keys(second).items()} == {
        key: [id(x) for x in objects] for key, objects in stored.items()
    }
    assert same_objects([[second.get(1, 1)]], [[first.get(1, 1)]])


@pytest.mark.parametrize(
    "entries, expected",
    [
        pytest.param(
            [(1.0, 2.0, [A]), (1.9, 2.2, [B])], {(1.0, 2.0): [B]}, id="last-duplicate-wins"
        ),
        pytest.param([[1, 2, [A]]], {(1.0, 2.0): [A]}, id="entry-as-list"),
        pytest.param(
            [(1, 2), (3, 4, [A], 0), (5, 6, [B])], {(5.0, 6.0): [B]}, id="wrong-sizes-skipped"
        ),
        pytest.param([(1, 2, (A, B))], {(1.0, 2.0): [A, B]}, id="objects-as-tuple"),
        pytest.param([(1, 2, (x for x in [A]))], {(1.0, 2.0): [A]}, id="objects-as-generator"),
        pytest.param([(1, 2, [])], {(1.0, 2.0): []}, id="empty-objects-key"),
        pytest.param(((np.int64(3), True, [A]),), {(3.0, 1.0): [A]}, id="entries-as-tuple"),
        pytest.param([(-0.5, 2.0**70, [A])], {(0.0, 2.0**63): [A]}, id="ids-truncate-and-saturate"),
    ],
)
def test_load_tuple_entries(entries, expected):
    dataset = make_dataset([(9, 9, C)])
    assert cached_count(dataset, 9, 9) == 1
    dataset.load_tuple((len(expected), entries))
    assert keys(dataset) == expected
    for (img, cat), objects in expected.items():
        assert same_objects([[dataset.get(img, cat)]], [[objects]])
    assert dataset.get(9, 9) == [] and dataset.get_cpp_annotations(9, 9) == []


@pytest.mark.parametrize("count", [-5, 0, 7, 2**31 - 1, np.int32(1)])
def test_load_count_only_sizes_the_reservation(count):
    dataset = m.Dataset()
    dataset.load_tuple((count, [(1, 1, [A])]))
    assert keys(dataset) == {(1.0, 1.0): [A]}


def test_empty_state_empties_a_filled_store():
    dataset = filled_store()
    dataset.load_tuple((0, []))
    assert len(dataset) == 0 and dataset.make_tuple() == (0, [])


def test_loaded_objects_are_parsed_afresh():
    dataset = make_dataset([(1, 1, {"id": 1})])
    assert cached_count(dataset, 1, 1) == 1
    dataset.load_tuple((1, [(1, 1, [{"id": 1}, {"id": 2}])]))
    assert cached_count(dataset, 1, 1) == 2


INVALID = "Invalid state! Tuple must have 2 elements."


@pytest.mark.parametrize(
    "state, error, message",
    [
        pytest.param((1, 2, 3), RuntimeError, re.escape(INVALID), id="three-elements"),
        pytest.param((0,), RuntimeError, re.escape(INVALID), id="one-element"),
        pytest.param((1.0, []), RuntimeError, cast_error("<class 'float'>"), id="float-count"),
        pytest.param(("3", []), RuntimeError, cast_error("<class 'str'>"), id="str-count"),
        pytest.param(
            (2**31, []), RuntimeError, cast_error("<class 'int'>"), id="count-above-int32"
        ),
        pytest.param(
            (0, 5), TypeError, re.escape("'int' object is not iterable"), id="entries-not-iterable"
        ),
    ],
)
def test_state_errors_before_loading_leave_the_store(state, error, message):
    dataset = filled_store()
    before = keys(dataset)
    with pytest.raises(error, match=message):
        dataset.load_tuple(state)
    assert keys(dataset) == before


@pytest.mark.parametrize(
    "bad_entry, error, message",
    [
        pytest.param(
            7, TypeError, re.escape("'int' object is not iterable"), id="entry-not-iterable"
        ),
        pytest.param(("3", 1, [B]), RuntimeError, cast_error("<class 'str'>"), id="str-image-id"),
        pytest.param(
            (3, None, [B]), RuntimeError, cast_error("<class 'NoneType'>"), id="none-category-id"
        ),
        pytest.param(
            (3, 1, 5),
            TypeError,
            re.escape("'int' object is not iterable"),
            id="objects-not-iterable",
        ),
    ],
)
def test_load_failing_midway_keeps_what_came_before(bad_entry, error, message):
    dataset = make_dataset([(9, 9, C)])
    assert cached_count(dataset, 9, 9) == 1
    with pytest.raises(error, match=message):
        dataset.load_tuple((3, [(1, 1, [A]), bad_entry, (2, 2, [B])]))
    assert keys(dataset) == {(1.0, 1.0): [A]}
    assert dataset.get_cpp_annotations(9, 9) == []


def test_setstate_errors_and_type_checks():
    with pytest.raises(RuntimeError, match=re.escape(INVALID)):
        m.Dataset.__new__(m.Dataset).__setstate__((1, 2, 3))
    with pytest.raises(TypeError, match=re.escape("load_tuple(): incompatible function arguments")):
        m.Dataset().load_tuple([0, []])
    with pytest.raises(
        TypeError, match=re.escape("__setstate__(): incompatible constructor arguments")
    ):
        m.Dataset.__new__(m.Dataset).__setstate__([0, []])


class ForgedState(m.Dataset):
    """Pickles with whatever state it is given, as a Dataset subclass."""

    forged = None

    def __getstate__(self):
        return type(self).forged


@pytest.mark.parametrize(
    "state, error, message",
    [
        pytest.param((0, [], 1), RuntimeError, re.escape(INVALID), id="three-elements"),
        pytest.param(
            (1, [(1, 1, [{}]), 7]),
            TypeError,
            re.escape("'int' object is not iterable"),
            id="bad-entry",
        ),
    ],
)
def test_unpickling_a_bad_state_raises(state, error, message, monkeypatch):
    monkeypatch.setattr(ForgedState, "forged", state)
    data = pickle.dumps(ForgedState(), protocol=2)
    with pytest.raises(error, match=message):
        pickle.loads(data)


def test_forged_state_loads_when_valid(monkeypatch):
    monkeypatch.setattr(ForgedState, "forged", (1, [(1, 1, [{"id": 1}])]))
    loaded = pickle.loads(pickle.dumps(ForgedState()))
    assert type(loaded) is ForgedState and loaded.get(1, 1) == [{"id": 1}]


# --- references ---------------------------------------------------------------------


def dropped_by(how, dataset):
    if how == "clean":
        dataset.clean()
    elif how == "load_tuple":
        dataset.load_tuple((1, [(5, 5, [{"other": 1}])]))
    return dataset


@pytest.mark.parametrize("how", ["clean", "load_tuple", "drop"])
def test_stored_references_are_released(how):
    score = 12345.678  # a float object of our own, shared by no one else
    annotation = {"id": 123456789, "score": score, "area": 3.5}
    pairs = [("id", 7)]
    loose = object()
    watched = (annotation, score, pairs, loose)

    def refcounts():
        return [sys.getrefcount(x) for x in watched]

    counts = refcounts()

    dataset = m.Dataset()
    for _ in range(3):
        dataset.append(1, 1, annotation)
        dataset.append_ref(1, 2, pairs)
        dataset.append_ref(2, 2, loose)
    # Reading, parsing, grids and state take temporary references only.
    dataset.get(1, 1)
    dataset.get_cpp_annotations(1, 1)
    dataset.get_cpp_annotations(1, 2)
    dataset.get_cpp_instances([1], [1, 2], False)
    dataset.get_instances([1], [1, 2], True)
    dataset.make_tuple()
    copy.copy(dataset)
    with pytest.raises(TypeError):
        dataset.get_cpp_annotations(2, 2)
    assert refcounts() == [counts[0] + 3, counts[1], counts[2] + 3, counts[3] + 3]

    if how == "drop":
        del dataset
        gc.collect()
    else:
        dropped_by(how, dataset)
    assert refcounts() == counts


@pytest.mark.parametrize("how", ["clean", "load_tuple", "drop"])
def test_weak_reference_of_a_stored_record_dies(how):
    record = Record(id=1)
    alive = weakref.ref(record)
    dataset = m.Dataset()
    dataset.append(1, 1, record)
    dataset.load_tuple(dataset.make_tuple())
    del record
    gc.collect()
    assert alive() is not None
    if how == "drop":
        del dataset
    else:
        dropped_by(how, dataset)
    gc.collect()
    assert alive() is None


def test_midway_failure_releases_replaced_contents():
    record = Record(id=1)
    alive = weakref.ref(record)
    dataset = make_dataset([(1, 1, record)])
    del record
    with pytest.raises(TypeError):
        dataset.load_tuple((1, [7]))
    gc.collect()
    assert alive() is None and len(dataset) == 0
