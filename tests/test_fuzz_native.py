"""Fuzzing of the front end's native module and trivex_eval.mask: arrays of
any dtype, byte order, memory order and shape (zero-size, non-contiguous,
Fortran, big-endian), NaN and infinities, huge and negative sizes and
mismatched lengths. Every call either raises a ValueError or TypeError, or
gives what pycocotools.mask gives for the same input."""

import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from pycocotools import mask as reference

from trivex_eval import _native
from trivex_eval import mask as ours

# TRIVEX_FUZZ_EXAMPLES raises the bound for a long hunt by hand.
EXAMPLES = int(os.environ.get("TRIVEX_FUZZ_EXAMPLES", "80"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
REFUSED = (ValueError, TypeError)

NUMBERS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-100, 100),
    st.integers(-(2**70), 2**70),
)
SIDES = st.one_of(st.integers(-3, 12), st.sampled_from([2**31, 2**32, 2**63 - 1, -(2**63)]))


@st.composite
def layouts(draw, array):
    """`array` as one of the layouts a caller may hand over, same values."""
    kind = draw(st.sampled_from(["c", "fortran", "strided", "big-endian", "list"]))
    event(f"layout {kind}")
    if kind == "fortran":
        return np.asfortranarray(array)
    if kind == "strided":
        doubled = np.repeat(array, 2, axis=0) if array.ndim else array
        return doubled[::2] if array.ndim else doubled
    if kind == "big-endian" and array.dtype.kind in "fiu":
        return array.astype(array.dtype.newbyteorder(">"))
    if kind == "list":
        return array.tolist()
    return np.ascontiguousarray(array)


def _outcome(call, *args):
    """("ok", value) or ("refused", error class); anything else propagates."""
    try:
        return "ok", call(*args)
    except REFUSED as error:
        return "refused", type(error)


@FUZZ
@given(data=st.data(), h=st.integers(0, 9), w=st.integers(0, 9), n=st.integers(0, 3))
def test_encode_and_back_matches_the_official(data, h, w, n):
    pixels = np.asfortranarray(
        data.draw(st.lists(st.integers(0, 1), min_size=h * w * n, max_size=h * w * n)),
        dtype=np.uint8,
    ).reshape(h, w, n)
    given = data.draw(layouts(pixels))
    kind, rles = _outcome(ours.encode, given)
    if kind == "refused":
        event("encode refused")
        return
    with warnings.catch_warnings():
        # The official's RLE objects warn under NumPy 2 about __array__.
        warnings.simplefilter("ignore", DeprecationWarning)
        expected = reference.encode(np.asfortranarray(pixels))
        # Of no masks the official decodes garbage sizes (uninitialised).
        functions = (reference.decode, reference.area, reference.toBbox) if n else ()
        official = [f(expected) for f in functions]
    assert rles == expected
    if n:
        for function, value in zip((ours.decode, ours.area, ours.toBbox), official):
            assert np.array_equal(function(rles), value)


@FUZZ
@given(
    points=st.lists(NUMBERS, min_size=0, max_size=12),
    h=SIDES,
    w=SIDES,
)
def test_polygons_match_the_official_or_are_refused(points, h, w):
    kind, rles = _outcome(ours.frPyObjects, [points], h, w)
    event(f"frPyObjects {kind}")
    if kind == "refused":
        return
    # Accepted: finite coordinates (four make a box, as for the official)
    # and sizes whose pixels fit; the official gives the same runs there.
    assert len(points) >= 4 and all(np.isfinite(points))
    assert 0 <= h * w < 2**32
    official = _outcome(reference.frPyObjects, [points], h, w)
    if official[0] == "refused":
        # The official fails on a box given as a list of four numbers; ours
        # reads it as the box it is.
        event("frPyObjects official refused")
        assert len(points) == 4
        return
    if h * w == 0 and official[1] != rles:
        # Of an image without pixels the official gives runs of pixels that
        # are not there; ours is the one empty run.
        event("frPyObjects official garbage")
        assert rles == [{"size": [h, w], "counts": b"0"}]
        return
    assert rles == official[1]


@st.composite
def box_groups(draw):
    """Boxes, flags and offsets of grouped_box_iou, mostly consistent."""
    d, g = draw(st.integers(0, 6)), draw(st.integers(0, 6))
    values = st.floats(-5, 50, allow_nan=False) | st.sampled_from([np.nan, np.inf, 0.0])
    dt = np.array(draw(st.lists(values, min_size=4 * d, max_size=4 * d)), dtype=float)
    gt = np.array(draw(st.lists(values, min_size=4 * g, max_size=4 * g)), dtype=float)
    dt, gt = dt.reshape(d, 4), gt.reshape(g, 4)
    crowd = np.array(draw(st.lists(st.booleans(), min_size=g, max_size=g)), dtype=bool)
    groups = draw(st.integers(0, 3))

    def offsets(total):
        cuts = sorted(draw(st.lists(st.integers(0, total), min_size=groups, max_size=groups)))
        return np.array([0, *cuts, total], dtype=np.int64)

    dto, gto = offsets(d), offsets(g)
    if draw(st.booleans()):
        # A mismatch: a wrong total, a decreasing offset or another count.
        which = draw(st.sampled_from(["dt", "gt", "crowd"]))
        target = {"dt": dto, "gt": gto, "crowd": None}[which]
        if target is None:
            crowd = np.append(crowd, True)
        else:
            target[draw(st.integers(0, len(target) - 1))] += draw(st.sampled_from([-1, 1, 2**62]))
        event(f"grouped_box_iou mismatch {which}")
    return dt, gt, crowd, dto, gto


@FUZZ
@given(data=st.data(), case=box_groups())
def test_grouped_box_iou_matches_the_official(data, case):
    dt, gt, crowd, dto, gto = case
    args = [data.draw(layouts(a)) for a in (dt, gt, crowd, dto, gto)]
    kind, result = _outcome(_native.grouped_box_iou, *args)
    event(f"grouped_box_iou {kind}")
    if kind == "refused":
        return
    values, blocks = result
    assert blocks[0] == 0 and blocks[-1] == len(values)
    for p in range(len(dto) - 1):
        d, g = dt[dto[p] : dto[p + 1]], gt[gto[p] : gto[p + 1]]
        block = values[blocks[p] : blocks[p + 1]]
        if not (np.isfinite(d).all() and np.isfinite(g).all()):
            # A NaN or infinite box, which the readers refuse before it gets
            # here: no IoU is meaningful, only the block's size is checked.
            event("grouped_box_iou non-finite group")
            assert len(block) == len(d) * len(g)
        elif len(d) and len(g):
            expected = reference.iou(d.tolist(), g.tolist(), crowd[gto[p] : gto[p + 1]].tolist())
            np.testing.assert_array_equal(block.reshape(len(d), len(g)), expected)
        else:
            assert len(block) == 0


ITEMS = st.one_of(
    NUMBERS,
    st.booleans(),
    st.none(),
    st.text(max_size=2),
    st.builds(np.float32, st.floats(-10, 10, width=32)),
    st.builds(np.int64, st.integers(-10, 10)),
)


@FUZZ
@given(
    entries=st.lists(
        st.one_of(
            st.fixed_dictionaries({"keypoints": st.lists(ITEMS, max_size=6)}),
            st.fixed_dictionaries({"keypoints": st.tuples(ITEMS, ITEMS)}),
            st.dictionaries(st.text(max_size=3), ITEMS, max_size=2),
            ITEMS,
        ),
        max_size=5,
    )
)
def test_number_lists_reads_what_python_reads(entries):
    values, lengths, bad = _native.number_lists(entries, "keypoints")

    def number(x):
        return (
            not isinstance(x, bool)
            and isinstance(x, (int, float, np.integer, np.floating))
            and np.isfinite(float(x))
        )

    def good(entry):
        if not isinstance(entry, dict) or not isinstance(entry.get("keypoints"), (list, tuple)):
            return False
        return all(number(x) for x in entry["keypoints"])

    # `bad` is some bad entry (the caller finds the first to name it).
    any_bad = not all(good(e) for e in entries)
    event(f"number_lists bad {any_bad}")
    assert (bad >= 0) == any_bad
    if any_bad:
        assert not good(entries[bad])
    else:
        flat = [float(x) for e in entries for x in e["keypoints"]]
        assert values.tolist() == flat
        assert lengths.tolist() == [len(e["keypoints"]) for e in entries]


@pytest.mark.parametrize(
    "sizes",
    [(-1, 4), (4, -1), (2**31, 2**31), (2**32, 2**32), (2**63 - 1, 2)],
)
def test_huge_and_negative_mask_sizes_are_refused(sizes):
    with pytest.raises(REFUSED):
        _native.masks_from_polygons([[0, 0, 1, 0, 1, 1]], *sizes)
