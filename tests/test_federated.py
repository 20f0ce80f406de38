"""The native LVIS federated selection against a plain statement of its
rules, for any number of workers; the whole evaluation is compared with the
official LVIS API in test_lvis.py."""

import collections
import math
import re

import numpy as np
import pytest

from trivex_eval import _native

FIELDS = ("gt_rows", "gt_pair", "dt_rows", "dt_pair", "dt_mark", "measured")


def _reference(image_keys, category_keys, gt, dt, negative, not_exhaustive, keep_all):
    """The selection, rule by rule: rows of evaluated images and categories
    whose area is read; detections only in cells annotated or negative, of
    categories with ground truths."""
    image_at = {k: i for i, k in enumerate(image_keys.tolist())}
    category_at = {k: i for i, k in enumerate(category_keys.tolist())}

    def cell(image, category):
        if image in image_at and category in category_at:
            return image_at[image], category_at[category]
        return None

    def read(area):
        return keep_all or 0 < area < math.inf

    def cells(pairs):
        return {cell(i, c) for i, c in zip(*(p.tolist() for p in pairs))} - {None}

    gt_rows, gt_cells, gt_left_out = [], [], 0
    for r, (image, category, area) in enumerate(zip(*(c.tolist() for c in gt))):
        where = cell(image, category)
        if where is not None and not read(area):
            gt_left_out += 1
        elif where is not None:
            gt_rows.append(r)
            gt_cells.append(where)
    measured = sorted({k for _, k in gt_cells})
    compact = {k: m for m, k in enumerate(measured)}
    known, marked = set(gt_cells) | cells(negative), cells(not_exhaustive)
    dt_rows, dt_pair, dt_mark, dt_left_out = [], [], [], 0
    for r, (image, category, area) in enumerate(zip(*(c.tolist() for c in dt))):
        where = cell(image, category)
        if where is not None and not read(area):
            dt_left_out += 1
        elif where in known and where[1] in compact:
            dt_rows.append(r)
            dt_pair.append(where[0] * len(measured) + compact[where[1]])
            dt_mark.append(where in marked)
    gt_pair = [i * len(measured) + compact[k] for i, k in gt_cells]
    # Rows in cell order (image, then category), a cell's in given order.
    gt_pair, gt_rows = zip(*sorted(zip(gt_pair, gt_rows))) if gt_rows else ((), ())
    dt = sorted(zip(dt_pair, dt_rows, dt_mark))
    return {
        "gt_rows": list(gt_rows),
        "gt_pair": list(gt_pair),
        "dt_rows": [r for _, r, _ in dt],
        "dt_pair": [p for p, _, _ in dt],
        "dt_mark": [m for _, _, m in dt],
        "measured": measured,
        "gt_left_out": gt_left_out,
        "dt_left_out": dt_left_out,
        "largest_cell": max(collections.Counter(dt_pair).values(), default=0),
    }


def _case(seed, images, categories, gt_rows, dt_rows, sparse, evaluated=0.75):
    """Keys of a data set (dense, or spread over the whole int64 range),
    a subset of them evaluated, categories in shuffled order; rows of
    unevaluated images and categories, areas of 0, inf and NaN, images
    without ground truths, list entries repeated and crossing."""
    rng = np.random.default_rng(seed)
    if sparse:
        image_ids = np.unique(rng.integers(-(2**63), 2**63 - 1, images, dtype=np.int64))
        category_ids = np.unique(rng.integers(-(2**63), 2**63 - 1, categories, dtype=np.int64))
    else:
        image_ids = np.arange(1, images + 1) * 3
        category_ids = np.arange(1, categories + 1)
    image_keys = rng.permutation(image_ids)[: int(len(image_ids) * evaluated)]
    category_keys = rng.permutation(category_ids)[: len(category_ids) * 4 // 5]
    # Ground truths on the first half of the images only: the rest are empty.
    annotated = image_ids[: len(image_ids) // 2]

    def side(count, on):
        area = rng.uniform(1, 1000, count)
        odd = rng.random(count)
        area[odd < 0.1] = 0.0
        area[(odd >= 0.1) & (odd < 0.15)] = np.inf
        area[(odd >= 0.15) & (odd < 0.2)] = np.nan
        return rng.choice(on, count), rng.choice(category_ids, count), area

    def lists(count):
        return rng.choice(image_ids, count), rng.choice(category_ids, count)

    gt = side(gt_rows, annotated)
    dt = side(dt_rows, image_ids)
    negative = lists(images * 3)
    not_exhaustive = lists(images * 2)
    # Some negative and not-exhaustive entries name annotated cells.
    pick = rng.integers(0, gt_rows, images)
    not_exhaustive = tuple(np.concatenate((a, b[pick])) for a, b in zip(not_exhaustive, gt[:2]))
    return image_keys, category_keys, gt, dt, negative, not_exhaustive


def _select(case, keep_all, workers):
    image_keys, category_keys, gt, dt, negative, not_exhaustive = case
    return _native.federated_select(
        image_keys, category_keys, *gt, *dt, *negative, *not_exhaustive, keep_all, workers
    )


CASES = [
    pytest.param(dict(seed=0, images=30, categories=12, gt_rows=80, dt_rows=600), id="small"),
    pytest.param(
        dict(seed=1, images=4, categories=5, gt_rows=9, dt_rows=20, evaluated=0), id="no-images"
    ),
    pytest.param(
        dict(seed=2, images=400, categories=60, gt_rows=3000, dt_rows=150_000),
        id="several-pieces",
    ),
]


@pytest.mark.parametrize("data", CASES)
@pytest.mark.parametrize("sparse", [False, True], ids=["dense-ids", "spread-ids"])
@pytest.mark.parametrize("keep_all", [False, True], ids=["sized", "corrected"])
def test_selection_follows_the_rules_for_any_worker_count(data, sparse, keep_all):
    case = _case(**data, sparse=sparse)
    expected = _reference(*case, keep_all)
    if data.get("evaluated", 1):
        # Every rule decides somewhere: marks both ways, areas left out.
        assert set(expected["dt_mark"]) == {False, True}
        assert keep_all or (expected["gt_left_out"] and expected["dt_left_out"])
    for workers in (1, 2, 3, 7):
        selection = _select(case, keep_all, workers)
        got = {name: selection[name].tolist() for name in FIELDS}
        got.update((name, selection[name]) for name in expected if name not in FIELDS)
        assert got == expected, workers
        assert selection["dt_mark"].dtype == np.bool_


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param(
            dict(gt_category=np.zeros(2, dtype=np.int64)),
            "federated_select: gt_category must hold 3 values; got 2",
            id="gt-lengths",
        ),
        pytest.param(
            dict(dt_area=np.zeros(4)),
            "federated_select: dt_area must hold 3 values; got 4",
            id="dt-lengths",
        ),
        pytest.param(
            dict(negative_category=np.zeros(1, dtype=np.int64)),
            "federated_select: negative_category must hold 0 values; got 1",
            id="list-lengths",
        ),
        pytest.param(
            dict(image_keys=np.zeros((2, 2), dtype=np.int64)),
            "federated_select: image_keys must be a 1-D array; got 2 dimensions",
            id="keys-2d",
        ),
    ],
)
def test_bad_columns(change, message):
    three, none = np.arange(3, dtype=np.int64), np.zeros(0, dtype=np.int64)
    arguments = dict(
        image_keys=three,
        category_keys=three,
        gt_image=three,
        gt_category=three,
        gt_area=np.ones(3),
        dt_image=three,
        dt_category=three,
        dt_area=np.ones(3),
        negative_image=none,
        negative_category=none,
        not_exhaustive_image=none,
        not_exhaustive_category=none,
        keep_all_areas=False,
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _native.federated_select(**dict(arguments, **change))
