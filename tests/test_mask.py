"""trivex_eval.mask against the official mask module, pycocotools.mask, on
seeded random polygons, boxes, masks and RLEs: identical RLE bytes, areas,
boxes and pixels, IoUs to 1e-12; and the errors where the official module
answers malformed input with a malformed result."""

import copy
import re
import zlib

import numpy as np
import pytest
from pycocotools import mask as reference

from trivex_eval import _native
from trivex_eval import mask as ours

# pycocotools' decode warns under NumPy 2 about its own array wrapper.
pytestmark = pytest.mark.filterwarnings(
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning"
)


def _star(rng, cx, cy, radius, points):
    angles = np.sort(rng.uniform(0, 2 * np.pi, points))
    radii = radius * rng.uniform(0.3, 1.0, points)
    return np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], 1).ravel()


# Each family draws (polygons of one object, h, w) from a generator.
def _convex(rng):
    h, w = rng.integers(5, 60, 2)
    angles = np.sort(rng.uniform(0, 2 * np.pi, rng.integers(3, 12)))
    r = rng.uniform(1, min(h, w) / 2)
    xy = np.stack([w / 2 + r * np.cos(angles), h / 2 + r * np.sin(angles)], 1).ravel()
    return [xy], h, w


def _concave(rng):
    h, w = rng.integers(5, 60, 2)
    return [_star(rng, w / 2, h / 2, min(h, w) / 2, rng.integers(5, 20))], h, w


def _self_intersecting(rng):
    h, w = rng.integers(5, 60, 2)
    return [(rng.uniform(0, 1, (int(rng.integers(4, 10)), 2)) * [w, h]).ravel()], h, w


def _partly_outside(rng):
    h, w = rng.integers(5, 60, 2)
    return [(rng.uniform(-0.6, 1.6, (int(rng.integers(3, 9)), 2)) * [w, h]).ravel()], h, w


def _wholly_outside(rng):
    h, w = rng.integers(5, 60, 2)
    shift = rng.choice([-1.0, 1.0], 2) * rng.uniform(1.05, 3.0, 2) * [w, h]
    return [(rng.uniform(0, 1, (int(rng.integers(3, 8)), 2)) * [w, h] + shift).ravel()], h, w


def _sub_pixel(rng):
    h, w = rng.integers(1, 12, 2)
    centre = rng.uniform(0, [w, h])
    return [(centre + rng.uniform(-0.4, 0.4, (int(rng.integers(3, 7)), 2))).ravel()], h, w


def _huge(rng):
    h, w = rng.integers(50, 700, 2)
    return [_star(rng, w / 2, h / 2, rng.uniform(1e3, 5e4), rng.integers(3, 30))], h, w


def _several(rng):
    h, w = rng.integers(5, 80, 2)
    return (
        [
            _star(rng, *rng.uniform(0, [w, h]), rng.uniform(1, 20), rng.integers(3, 9))
            for _ in range(rng.integers(2, 5))
        ],
        h,
        w,
    )


def _tiny_image(rng):
    h, w = (1, 1) if rng.random() < 0.5 else tuple(int(v) for v in rng.integers(1, 4, 2) * 2 + 1)
    return [(rng.uniform(-1, 1.5, (int(rng.integers(3, 7)), 2)) * [w, h]).ravel()], h, w


def _touching_borders(rng):
    h, w = rng.integers(3, 40, 2) * 2 + 1
    # The image's own outline, from just inside to just outside.
    e = rng.uniform(-0.6, 0.6, 4)
    return [np.array([e[0], e[1], w - e[2], e[1], w - e[2], h - e[3], e[0], h - e[3]])], h, w


def _half_grid(rng):
    # Vertices on tenths of pixels: the rounding ties of the fine grid.
    h, w = rng.integers(3, 30, 2)
    return [np.round(rng.uniform(-2, [w + 2, h + 2] * 4) * 10) / 10], h, w


FAMILIES = [
    pytest.param(_convex, id="convex"),
    pytest.param(_concave, id="concave"),
    pytest.param(_self_intersecting, id="self-intersecting"),
    pytest.param(_partly_outside, id="partly-outside"),
    pytest.param(_wholly_outside, id="wholly-outside"),
    pytest.param(_sub_pixel, id="sub-pixel"),
    pytest.param(_huge, id="huge"),
    pytest.param(_several, id="several-per-object"),
    pytest.param(_tiny_image, id="1x1-and-odd-images"),
    pytest.param(_touching_borders, id="touching-every-border"),
    pytest.param(_half_grid, id="rounding-ties"),
]


@pytest.mark.parametrize("family", FAMILIES)
def test_polygons_match_the_reference(family):
    rng = np.random.default_rng(zlib.crc32(family.__name__.encode()))
    empty = 0
    for _ in range(250):
        polygons, h, w = family(rng)
        polygons = [[float(v) for v in p] for p in polygons]
        theirs = reference.frPyObjects(polygons, int(h), int(w))
        mine = ours.frPyObjects(polygons, int(h), int(w))
        assert mine == theirs, (polygons, h, w)
        merged = reference.merge(theirs)
        assert ours.merge(mine) == merged
        assert ours.area(mine).tolist() == reference.area(theirs).tolist()
        np.testing.assert_array_equal(ours.toBbox(mine), reference.toBbox(theirs))
        np.testing.assert_array_equal(ours.decode(mine), reference.decode(theirs))
        empty += int(reference.area(merged) == 0)
    assert empty < 250 or family is _wholly_outside


@pytest.mark.parametrize(
    "as_array", [pytest.param(True, id="array"), pytest.param(False, id="list")]
)
def test_boxes_match_the_reference(as_array):
    rng = np.random.default_rng(4)
    for _ in range(200):
        h, w = (int(v) for v in rng.integers(1, 50, 2))
        boxes = np.concatenate([rng.uniform(-10, 50, (6, 2)), rng.uniform(0, 30, (6, 2))], 1)
        boxes[::2] = np.round(boxes[::2])
        given = boxes if as_array else boxes.tolist()
        assert ours.frPyObjects(given, h, w) == reference.frPyObjects(boxes, h, w)


def _masks(rng, h, w, n):
    kind = rng.integers(4)
    if kind == 0:
        return (rng.random((h, w, n)) < rng.random()).astype(np.uint8)
    if kind == 1:
        return np.zeros((h, w, n), np.uint8)
    if kind == 2:
        masks = np.ones((h, w, n), np.uint8)
        masks[1:-1, 1:-1] = rng.integers(0, 2, (max(h - 2, 0), max(w - 2, 0), n))
        return masks
    masks = np.zeros((h, w, n), np.uint8)
    for i in range(n):
        y, x = rng.integers(0, h), rng.integers(0, w)
        masks[y : y + rng.integers(1, h + 1), x : x + rng.integers(1, w + 1), i] = 1
    return masks


def test_pixels_match_the_reference():
    rng = np.random.default_rng(5)
    for _ in range(400):
        h, w = (int(v) for v in rng.integers(1, 40, 2))
        masks = np.asfortranarray(_masks(rng, h, w, int(rng.integers(1, 5))))
        theirs = reference.encode(masks)
        mine = ours.encode(masks)
        assert mine == theirs
        assert ours.encode(np.ascontiguousarray(masks)) == theirs
        assert ours.encode(masks[:, :, 0]) == reference.encode(np.asfortranarray(masks[:, :, 0]))
        decoded = ours.decode(mine)
        np.testing.assert_array_equal(decoded, masks)
        assert decoded.dtype == np.uint8 and decoded.flags.f_contiguous
        np.testing.assert_array_equal(ours.decode(mine[0]), reference.decode(theirs[0]))
        area = ours.area(mine)
        assert area.dtype == np.uint32 and area.tolist() == reference.area(theirs).tolist()
        assert ours.area(mine[0]) == reference.area(theirs[0])
        np.testing.assert_array_equal(ours.toBbox(mine), reference.toBbox(theirs))
        np.testing.assert_array_equal(ours.toBbox(mine[0]), reference.toBbox(theirs[0]))
        for intersect in (False, True):
            assert ours.merge(mine, intersect) == reference.merge(theirs, intersect)
        crowd = rng.integers(0, 2, len(mine)).tolist()
        np.testing.assert_allclose(
            ours.iou(mine, mine[::-1], crowd),
            reference.iou(theirs, theirs[::-1], crowd),
            rtol=0,
            atol=1e-12,
        )


def test_iou_of_boxes_and_empty_sides_match_the_reference():
    rng = np.random.default_rng(6)
    dt = np.round(rng.uniform(0, 40, (30, 4)), 1)
    gt = np.round(rng.uniform(0, 40, (12, 4)), 1)
    dt[:3, 2:] = 0.0
    crowd = rng.integers(0, 2, 12).tolist()
    for a, b in ((dt, gt), (dt.tolist(), gt.tolist())):
        mine = ours.iou(a, b, crowd)
        np.testing.assert_allclose(mine, reference.iou(a, b, crowd), rtol=0, atol=1e-12)
        assert mine.shape == (30, 12) and mine.flags.f_contiguous
    rles = reference.frPyObjects([[0, 0, 4, 0, 4, 4]], 8, 8)
    assert ours.iou([], rles, [0]) == reference.iou([], rles, [0]) == []
    assert ours.iou(rles, [], []) == reference.iou(rles, [], []) == []


def test_uncompressed_and_compressed_rles_match_the_reference():
    rng = np.random.default_rng(7)
    for _ in range(400):
        h, w = (int(v) for v in rng.integers(1, 12, 2))
        # Counts as files hold them, zero-length runs included.
        cuts = np.sort(rng.integers(0, h * w + 1, rng.integers(0, 9)))
        counts = np.diff(np.concatenate(([0], cuts, [h * w]))).tolist()
        rle = {"size": [h, w], "counts": counts}
        before = copy.deepcopy(rle)
        theirs = reference.frPyObjects(rle, h, w)
        assert ours.frPyObjects(rle, h, w) == theirs
        assert ours.frPyObjects([rle, rle], h, w) == reference.frPyObjects([rle, rle], h, w)
        assert rle == before
        assert ours.area(rle) == reference.area(theirs)
        np.testing.assert_array_equal(ours.decode(rle), reference.decode(theirs))
        if reference.area(theirs) > 0:
            np.testing.assert_array_equal(ours.toBbox(rle), reference.toBbox(theirs))
        # The compressed form, as str or bytes, comes back as the same bytes.
        for text in (theirs["counts"], theirs["counts"].decode("ascii")):
            assert ours.frPyObjects({"size": [h, w], "counts": text}, h, w) == theirs


def test_a_flat_polygon_is_one_polygon():
    polygon = [1.5, 1, 7, 2, 4.2, 6.8]
    assert ours.frPyObjects(polygon, 9, 8) == reference.frPyObjects([polygon], 9, 8)[0]


def test_merge_of_nothing_and_of_one():
    assert ours.merge([]) == reference.merge([]) == {"size": [0, 0], "counts": b""}
    one = reference.frPyObjects([[0, 0, 5, 0, 5, 3]], 6, 6)
    assert ours.merge(one) == reference.merge(one)


RLE_8x8 = {"size": [8, 8], "counts": [3, 2, 59]}
ERRORS = [
    pytest.param(
        lambda: ours.frPyObjects([[1, 1, 5, 1, 5]], 8, 8),
        ValueError,
        "frPyObjects: polygon 0 has 5 coordinates; a polygon needs an even number, "
        "at least 6 (three points)",
        id="odd-coordinates",
    ),
    pytest.param(
        lambda: ours.frPyObjects([[0, 0, 4, 0, 4, 4], [1, 1, 2, 2]], 8, 8),
        ValueError,
        "frPyObjects: polygon 1 has 4 coordinates; a polygon needs an "
        "even number, at least 6 (three points)",
        id="two-points",
    ),
    pytest.param(
        lambda: ours.frPyObjects([[0, 0, 4, float("nan"), 4, 4]], 8, 8),
        ValueError,
        "frPyObjects: polygon 0 coordinate 3 must be a finite number within +-1e8; got nan",
        id="nan-coordinate",
    ),
    pytest.param(
        lambda: ours.frPyObjects([[0, 0, 4, "1", 4, 4]], 8, 8),
        ValueError,
        "frPyObjects: polygon 0 coordinate 3 must be a number; got '1'",
        id="string-coordinate",
    ),
    pytest.param(
        lambda: ours.frPyObjects({"size": [8, 8], "counts": [3, 2, 58]}, 8, 8),
        ValueError,
        "frPyObjects: RLE 0: counts sum to 63; size [8, 8] needs 64",
        id="counts-short",
    ),
    pytest.param(
        lambda: ours.area([RLE_8x8, {"size": [8, 8], "counts": [3, 2, 70]}]),
        ValueError,
        "area: RLE 1: counts sum to 75; size [8, 8] needs 64",
        id="counts-long",
    ),
    pytest.param(
        lambda: ours.decode({"size": [8, 8], "counts": "32"}),
        ValueError,
        "decode: RLE 0: counts sum to 5; size [8, 8] needs 64",
        id="compressed-short",
    ),
    pytest.param(
        lambda: ours.decode({"size": [8, 8], "counts": "3~"}),
        ValueError,
        "decode: RLE 0: compressed counts hold a character outside '0'..'o' at position 1",
        id="compressed-bad-character",
    ),
    pytest.param(
        lambda: ours.toBbox({"size": [8, 8], "counts": "3o"}),
        ValueError,
        "toBbox: RLE 0: compressed counts end in the middle of a count",
        id="compressed-cut",
    ),
    pytest.param(
        lambda: ours.area({"size": [8], "counts": [64]}),
        ValueError,
        'area: RLE 0: "size" must be [height, width], two non-negative integers; got [8]',
        id="size-one-number",
    ),
    pytest.param(
        lambda: ours.area({"counts": [64]}),
        ValueError,
        'area: RLE 0: an RLE object needs "counts" and "size"; got {\'counts\': [64]}',
        id="no-size",
    ),
    pytest.param(
        lambda: ours.merge([RLE_8x8, {"size": [4, 16], "counts": [64]}]),
        ValueError,
        "merge: RLE 1: size [4, 16] differs from the first mask's [8, 8] (height, width)",
        id="merge-sizes",
    ),
    pytest.param(
        lambda: ours.iou([RLE_8x8], [{"size": [9, 8], "counts": [72]}], [0]),
        ValueError,
        "iou: detection 0: size [8, 8] differs from ground truth 0's [9, 8] (height, width)",
        id="iou-sizes",
    ),
    pytest.param(
        lambda: ours.iou([RLE_8x8], [RLE_8x8], [0, 1]),
        ValueError,
        "iou: iscrowd must hold one flag per ground truth (1); got [0, 1]",
        id="iou-crowd-length",
    ),
    pytest.param(
        lambda: ours.iou([RLE_8x8], [RLE_8x8], 0),
        ValueError,
        "iou: iscrowd must hold one flag per ground truth (1); got 0",
        id="iou-crowd-scalar",
    ),
    pytest.param(
        lambda: ours.iou([RLE_8x8], [[0, 0, 2, 2]], [0]),
        TypeError,
        "iou: dt and gt must be of one kind; got rles and boxes",
        id="iou-kinds",
    ),
    pytest.param(
        lambda: ours.encode(np.full((2, 2), 2, np.uint8)),
        ValueError,
        "encode: mask 0: pixels must be 0 or 1; got 2",
        id="encode-two",
    ),
    pytest.param(
        lambda: ours.encode(np.full((2, 2), 255, np.int64)),
        ValueError,
        "encode: pixels must be 0 or 1; got 255",
        id="encode-255",
    ),
    pytest.param(
        lambda: ours.encode(np.zeros((2, 2), np.float32)),
        TypeError,
        "encode: bimask must be an array of 0 and 1 (uint8 or bool); got float32",
        id="encode-float",
    ),
    pytest.param(
        lambda: ours.decode([]),
        ValueError,
        "decode: rleObjs must hold at least one RLE; got []",
        id="decode-nothing",
    ),
    pytest.param(
        lambda: ours.frPyObjects("abc", 8, 8),
        TypeError,
        "frPyObjects: input must be polygons, boxes or RLE dicts; got 'abc'",
        id="unknown-form",
    ),
    pytest.param(
        lambda: ours.frPyObjects(np.zeros((2, 6)), 8, 8),
        ValueError,
        "frPyObjects: an array must hold boxes, shape (N, 4); got (2, 6)",
        id="array-not-boxes",
    ),
    pytest.param(
        lambda: ours.frPyObjects([[0, 0, 4, 0, 4, 4]], 70000, 70000),
        ValueError,
        "frPyObjects: size [70000, 70000] has more than 2**32-1 pixels",
        id="too-many-pixels",
    ),
    pytest.param(
        lambda: ours.area({"size": [2**31, 2], "counts": [0]}),
        ValueError,
        "area: RLE 0: size [2147483648, 2] has more than 2**32-1 pixels",
        id="rle-too-many-pixels",
    ),
    pytest.param(
        lambda: ours.iou([{"size": [8, 8], "counts": [60]}], [RLE_8x8], [0]),
        ValueError,
        "iou: detection 0: counts sum to 60; size [8, 8] needs 64",
        id="iou-bad-detection",
    ),
    pytest.param(
        lambda: ours.iou([RLE_8x8], [RLE_8x8, {"size": [8, 8], "counts": "3~"}], [0, 0]),
        ValueError,
        "iou: ground truth 1: compressed counts hold a character outside '0'..'o' at position 1",
        id="iou-bad-ground-truth",
    ),
    pytest.param(
        lambda: ours.encode(np.full((2, 2, 1), -1, np.int8)),
        ValueError,
        "encode: pixels must be 0 or 1; got -1",
        id="encode-int8",
    ),
    pytest.param(
        lambda: ours.encode(np.zeros((2, 2, 2, 1), np.uint8)),
        ValueError,
        "encode: bimask must be an H x W or H x W x N array; got 4 dimensions",
        id="encode-4d",
    ),
    pytest.param(
        lambda: ours.area(5),
        TypeError,
        "area: rleObjs must be an RLE dict or a list of them; got int",
        id="area-not-rles",
    ),
    pytest.param(
        lambda: ours.merge(RLE_8x8),
        TypeError,
        "merge: rleObjs must be a list of RLE dicts; got dict",
        id="merge-not-a-list",
    ),
    pytest.param(
        lambda: ours.frPyObjects([[0, 0, float("inf"), 2]], 8, 8),
        ValueError,
        "frPyObjects: box 0: numbers must be finite and within +-1e8; got [0.0, 0.0, inf, 2.0]",
        id="box-infinite",
    ),
    pytest.param(
        lambda: ours.frPyObjects([[0, 0, 4, 0, 4, 4]], -1, 8),
        ValueError,
        "frPyObjects: h must be a non-negative integer; got -1",
        id="negative-h",
    ),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_malformed_input_is_an_error(call, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        call()


def test_work_is_the_same_on_any_number_of_threads():
    rng = np.random.default_rng(8)
    rles = []
    for _ in range(600):
        h, w = 30, 40
        polygons = [_star(rng, *rng.uniform(0, [w, h]), rng.uniform(1, 25), 9).tolist()]
        rles.append(reference.frPyObjects(polygons, h, w)[0])
    serial = _native.masks_from_rles(rles, workers=1)
    parallel = _native.masks_from_rles(rles, workers=7)
    assert serial.rles() == parallel.rles() == rles
    rows = np.arange(600, dtype=np.int64)
    offsets = np.array([0, 10, 250, 251, 600])
    crowd = rng.random(600) < 0.2
    one = _native.grouped_mask_iou(
        serial, rows, serial, rows[::-1].copy(), crowd, offsets, offsets, 1
    )
    many = _native.grouped_mask_iou(
        serial, rows, serial, rows[::-1].copy(), crowd, offsets, offsets, 7
    )
    np.testing.assert_array_equal(one[0], many[0])
    np.testing.assert_array_equal(one[1], many[1])
    # each block is the reference's matrix of its group
    for p in range(4):
        d = rles[offsets[p] : offsets[p + 1]]
        g = rles[::-1][offsets[p] : offsets[p + 1]]
        block = one[0][one[1][p] : one[1][p + 1]]
        expected = np.asarray(reference.iou(d, g, crowd[offsets[p] : offsets[p + 1]].tolist()))
        np.testing.assert_allclose(block, expected.ravel(), rtol=0, atol=1e-12)


def _segmentations(*items, h=6, w=8):
    """Masks of segmentations on images of h x w (-1: the image gives none)."""
    sides = np.full(len(items), h, np.int64), np.full(len(items), w, np.int64)
    return _native.masks_from_segmentations(list(items), *sides, 1)


GOOD_POLYGON = [0, 0, 4, 0, 4, 4]
NATIVE_REFUSALS = [
    pytest.param(
        lambda: _segmentations([GOOD_POLYGON], h=-1),
        (0, "image_size", 'needs its image\'s "height" and "width"'),
        id="segmentation-image-without-size",
    ),
    pytest.param(
        lambda: _segmentations([GOOD_POLYGON], 5),
        (1, "form", 'must be a list of polygons or an RLE object {"size", "counts"}; got 5'),
        id="segmentation-form",
    ),
    pytest.param(
        lambda: _segmentations([GOOD_POLYGON], [GOOD_POLYGON, [1, 2]]),
        (
            1,
            "polygon",
            "polygon 1 has 2 coordinates; a polygon needs an even number, at least 6 "
            "(three points)",
        ),
        id="segmentation-polygon",
    ),
    pytest.param(
        # Found on the worker threads, after the reading of every item.
        lambda: _segmentations([GOOD_POLYGON], {"size": [6, 8], "counts": "3"}),
        (1, "counts", "counts sum to 3; size [6, 8] needs 48"),
        id="segmentation-counts",
    ),
    pytest.param(
        lambda: _native.masks_from_rles([RLE_8x8, RLE_8x8, {"size": [8, 8], "counts": [1, "2"]}]),
        (2, "counts", "\"counts\" item 1 must be an integer in 0..2**32-1; got '2'"),
        id="rles-counts-item",
    ),
    pytest.param(
        lambda: _native.masks_from_rles([RLE_8x8, [64]]),
        (1, "form", 'must be an RLE object {"size", "counts"}; got [64]'),
        id="rles-form",
    ),
    pytest.param(
        lambda: _native.masks_from_pixels(
            np.asfortranarray(
                np.dstack([np.ones((2, 2), np.uint8)] * 2 + [np.full((2, 2), 3, np.uint8)])
            )
        ),
        (2, "pixels", "pixels must be 0 or 1; got 3"),
        id="pixels",
    ),
    pytest.param(
        lambda: _native.masks_from_rles([RLE_8x8, {"size": [4, 16], "counts": [64]}]).decode(),
        (1, "size", "size [4, 16] differs from the first mask's [8, 8] (height, width)"),
        id="decode-sizes",
    ),
    pytest.param(
        lambda: _native.masks_from_polygons([[0, 0, 4, 0, 4, 4]], 70000, 70000),
        (-1, "size", "size [70000, 70000] has more than 2**32-1 pixels"),
        id="image-too-large",
    ),
]


@pytest.mark.parametrize("call, refusal", NATIVE_REFUSALS)
def test_native_refusals_are_values_to_word(call, refusal):
    with pytest.raises(_native.MaskError) as raised:
        call()
    error = raised.value
    assert isinstance(error, ValueError)
    assert (error.index, error.kind, error.detail) == refusal
