"""Hostile inputs to the front end's native module: Python callbacks that
change what is being read, sizes whose products do not fit in 64 bits, and
sizes that would allocate far more than the inputs justify. Each gives the
sound answer or a clear error, never a read or write of foreign memory."""

import re

import numpy as np
import pytest
from pycocotools import mask as reference

from trivex_eval import _native


class _Clearing:
    """A number whose reading runs Python code: the __class__ lookup (the
    NumPy scalar test) or __float__ empties `victim`."""

    def __init__(self, victim, hook):
        self.victim, self.hook = victim, hook

    @property
    def __class__(self):
        if self.hook == "__class__":
            self.victim.clear()
        return np.float64

    def __float__(self):
        if self.hook == "__float__":
            self.victim.clear()
        return 2.0


class _ClearingKey:
    """A dict key that collides with "keypoints" and empties `victim` when
    compared."""

    def __init__(self, victim):
        self.victim, self.armed = victim, False

    def __hash__(self):
        return hash("keypoints")

    def __eq__(self, other):
        if self.armed:
            self.victim.clear()
        return False


def _entries(hook, target):
    """Four keypoint entries, the first of which empties `target` ("entries":
    the list of entries, "list": its own list of numbers) while it is read."""
    entries = [{"keypoints": [1.0, 0.0]} for _ in range(4)]
    victim = entries if target == "entries" else entries[0]["keypoints"]
    if hook == "__eq__":
        key = _ClearingKey(victim)
        entries[0] = {key: 0, "keypoints": victim if target == "list" else [1.0, 0.0]}
        key.armed = True
    else:
        entries[0]["keypoints"][1] = _Clearing(victim, hook)
    return entries


@pytest.mark.parametrize("target", ["entries", "list"])
@pytest.mark.parametrize("hook", ["__class__", "__float__", "__eq__"])
def test_number_lists_reads_a_snapshot(hook, target):
    """The entries and each list are read as they were when the call began
    (a key's __eq__ runs before its list is read, so an emptied list reads
    empty), whatever a callback does to them meanwhile."""
    entries = _entries(hook, target)
    values, lengths, bad = _native.number_lists(entries, "keypoints")
    first = {"__eq__": [1.0, 0.0]}.get(hook, [1.0, 2.0])
    if hook == "__eq__" and target == "list":
        first = []
    assert bad == -1
    assert lengths.tolist() == [len(first), 2, 2, 2]
    assert values.tolist() == first + [1.0, 0.0] * 3


def _evaluate_empty(num_images, num_categories, area_ranges=1, recalls=2, workers=1):
    """evaluate_columns of no annotations on a grid of the given size."""
    empty, flags = np.zeros(0), np.zeros(0, dtype=bool)
    pair = np.zeros(0, dtype=np.int64)
    boxes = np.zeros((0, 4))
    return _native.evaluate_columns(
        num_images,
        num_categories,
        pair,
        empty,
        flags,
        flags,
        pair,
        empty,
        empty,
        flags,
        [0.5],
        np.linspace(0, 1, recalls).tolist(),
        [1],
        [[0.0, 1e10]] * area_ranges,
        gt_boxes=boxes,
        dt_boxes=boxes,
        workers=workers,
    )


TOO_MANY = "evaluate_columns: the evaluation has too many cells: "


@pytest.mark.parametrize(
    "sizes, error, message",
    [
        pytest.param(
            (2**62 + 1, 4),
            ValueError,
            TOO_MANY + f"{2**62 + 1} num_images x 4 num_categories x 1 area ranges; "
            "at most 2147483647",
            id="images-x-categories-wraps",
        ),
        pytest.param(
            (0, 2**62, 4),
            ValueError,
            TOO_MANY + f"0 num_images x {2**62} num_categories x 4 area ranges; at most 2147483647",
            id="categories-x-ranges-wraps",
        ),
        pytest.param(
            (1, 10**9, 1, 10**4),
            MemoryError,
            "evaluate_columns: num_images x num_categories (1 x 1000000000) with these "
            "thresholds, area ranges and limits need 160048000000000 bytes; the machine "
            "has ",
            id="tables-beyond-memory",
        ),
    ],
)
def test_evaluation_sizes_are_checked_before_allocating(sizes, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        _evaluate_empty(*sizes)


@pytest.mark.parametrize("workers", [2**62 + 1, 2**63 - 1])
def test_huge_worker_counts_are_capped_not_doubled(workers):
    precision, recall, _ = _evaluate_empty(2, 3, workers=workers)
    assert precision.shape == (1, 2, 3, 1, 1)
    assert np.all(precision == -1) and np.all(recall == -1)


def _tall_polygons(seed, count):
    """Polygons of a few vertices with long, steep edges, on tall narrow
    images, many vertices far above and below the image."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        h, w = int(rng.integers(50, 3000)), int(rng.integers(1, 40))
        n = int(rng.integers(3, 8))
        xs, ys = rng.uniform(-5, w + 5, n), rng.uniform(-50, h + 50, n)
        yield h, w, [np.column_stack([xs, ys]).ravel().tolist()]


@pytest.mark.parametrize("seed", range(3))
def test_steep_edges_give_the_official_pixels(seed):
    for h, w, polygon in _tall_polygons(seed, 100):
        expected = reference.frPyObjects(polygon, h, w)
        assert _native.masks_from_polygons(polygon, h, w).rles() == expected, (h, w, polygon)


def _sliver(height):
    """A column-wide quadrilateral from row 0 to `height`, narrowing."""
    return [[0, 0, 1, 0, 0.9, height, 0.1, height]]


@pytest.mark.parametrize("height", [10, 1000, 100000])
def test_sliver_covers_its_rows(height):
    polygon = _sliver(height)
    expected = reference.frPyObjects(polygon, height + 7, 1)
    assert reference.area(expected).tolist() == [height]
    assert _native.masks_from_polygons(polygon, height + 7, 1).rles() == expected


def test_edges_spanning_many_rows_cost_the_columns_they_cross():
    """Two hundred slivers of 10**8 rows on a 2**31 x 1 image: walking every
    row of every edge would take minutes; each edge crosses one column."""
    polygons = _sliver(10**8) * 200
    masks = _native.masks_from_polygons(polygons, 2**31, 1)
    assert masks.areas().tolist() == [10**8] * 200
