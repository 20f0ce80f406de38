"""Masks read straight from annotation dicts in one native pass
(`_native.masks_from_annotations`, the route of loadRes for mask results
without boxes and of a ground truth's masks) against the official mask API,
pycocotools.mask, on seeded inputs: the same RLE bytes, areas and boxes for
polygons, uncompressed and compressed RLEs and lists mixing them; refusals
with the messages of the full route; the lazy dicts of `dataset`; and lists
changed by another thread while they are read."""

import copy
import random
import re
import threading

import numpy as np
import pytest
from pycocotools import mask as reference

import official
from trivex_eval import COCO, COCOeval, COCOFormatError, _native

H, W = 37, 53

# pycocotools' decode warns under NumPy 2 about its own array wrapper.
pytestmark = pytest.mark.filterwarnings(
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning"
)


def _star(rng):
    k = int(rng.integers(3, 15))
    angles = np.sort(rng.uniform(0, 2 * np.pi, k))
    radii = rng.uniform(1, 25, k)
    cx, cy = rng.uniform(-5, W + 5), rng.uniform(-5, H + 5)
    return np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], 1).ravel()


def _uncompressed(rle):
    pixels = reference.decode(rle).reshape(-1, order="F")
    changes = np.flatnonzero(np.diff(pixels)) + 1
    counts = np.diff(np.concatenate(([0], changes, [pixels.size]))).tolist()
    return {"size": [H, W], "counts": ([0] + counts) if pixels[0] else counts}


def _segmentation(rng, form):
    polygons = [_star(rng).tolist() for _ in range(int(rng.integers(1, 3)))]
    rle = reference.merge(reference.frPyObjects(polygons, H, W))
    if form == "polygons":
        return polygons, rle
    if form == "uncompressed":
        return _uncompressed(rle), rle
    if form == "bytes":
        return dict(rle), rle
    return {"size": [H, W], "counts": rle["counts"].decode("ascii")}, rle


FORMS = ["polygons", "uncompressed", "bytes", "str"]


@pytest.mark.parametrize("forms", [[f] for f in FORMS] + [FORMS], ids=FORMS + ["mixed"])
@pytest.mark.parametrize("workers", [1, 3])
def test_masks_of_dicts_equal_the_reference(forms, workers):
    rng = np.random.default_rng(len(forms) * 10 + workers)
    dicts, expected = [], []
    for i in range(120):
        segmentation, rle = _segmentation(rng, forms[i % len(forms)])
        dicts.append({"id": i, "segmentation": segmentation})
        expected.append(rle)
    before = copy.deepcopy(dicts)
    sides = np.full(len(dicts), H, np.int64), np.full(len(dicts), W, np.int64)
    masks = _native.masks_from_annotations(dicts, *sides, workers)
    assert dicts == before
    assert masks.rles() == [{"size": [H, W], "counts": r["counts"]} for r in expected]
    np.testing.assert_array_equal(masks.areas(), reference.area(expected))
    np.testing.assert_array_equal(masks.boxes(), reference.toBbox(expected))


def _longer(text):
    """The same counts with the first spelt with one group more than needed."""
    first = next(i for i, c in enumerate(text) if not (ord(c) - 48) & 0x20)
    group = ord(text[first]) - 48
    fill = 0x1F if group & 0x10 else 0
    return text[:first] + chr((group | 0x20) + 48) + chr(fill + 48) + text[first + 1 :]


def test_text_spelt_the_long_way_reads_as_the_reference_merges_it():
    rng = np.random.default_rng(5)
    rles = [_segmentation(rng, "bytes")[1] for _ in range(30)]
    longer = [{"size": [H, W], "counts": _longer(r["counts"].decode())} for r in rles]
    sides = np.full(30, H, np.int64), np.full(30, W, np.int64)
    masks = _native.masks_from_annotations([{"segmentation": s} for s in longer], *sides, 2)
    assert masks.rles() == [reference.merge([s]) for s in longer]
    np.testing.assert_array_equal(masks.areas(), reference.area(longer))
    np.testing.assert_array_equal(masks.boxes(), reference.toBbox(longer))


def test_results_without_a_segmentation_are_their_boxes():
    boxes = np.array([[1.5, 2.25, 10.0, 7.5], [0, 0, W, H], [40.2, 30.1, 30, 30]])
    masks = _native.masks_from_annotations(
        [{}, {"segmentation": [[0, 0, 5, 0, 5, 5]]}, {}],
        np.full(3, H, np.int64),
        np.full(3, W, np.int64),
        1,
        boxes,
    )
    polygons = [[[x, y, x, y + h, x + w, y + h, x + w, y]] for x, y, w, h in boxes.tolist()]
    polygons[1] = [[0, 0, 5, 0, 5, 5]]
    expected = [reference.frPyObjects(p, H, W)[0] for p in polygons]
    assert [r["counts"] for r in masks.rles()] == [r["counts"] for r in expected]
    np.testing.assert_array_equal(masks.areas(), reference.area(expected))


GOOD = [[0, 0, 4, 0, 4, 4]]
REFUSALS = [
    pytest.param(7, "form", "must be a JSON object; got 7", id="not-a-dict"),
    pytest.param({}, "missing", 'missing "segmentation"', id="missing"),
    pytest.param(
        {"segmentation": {"size": [6, 8], "counts": "3"}},
        "counts",
        "counts sum to 3; size [6, 8] needs 48",
        id="counts",
    ),
    pytest.param(
        {"segmentation": {"size": [6, 8], "counts": "3~"}},
        "counts",
        "compressed counts hold a character outside '0'..'o' at position 1",
        id="text",
    ),
    pytest.param(
        {"segmentation": {"size": [6], "counts": "3"}},
        "size",
        '"size" must be [height, width], two non-negative integers; got [6]',
        id="size",
    ),
]


@pytest.mark.parametrize("entry, kind, detail", REFUSALS)
def test_refusals_are_values_naming_the_entry(entry, kind, detail):
    sides = np.full(3, 6, np.int64), np.full(3, 8, np.int64)
    with pytest.raises(_native.MaskError) as caught:
        _native.masks_from_annotations([{"segmentation": GOOD}] * 2 + [entry], *sides, 2)
    assert (caught.value.index, caught.value.kind, caught.value.detail) == (2, kind, detail)


def _gt():
    return {
        "images": [{"id": 1, "height": H, "width": W}, {"id": 2, "height": H, "width": W}],
        "categories": [{"id": 1, "name": "a"}],
        "annotations": [
            {"id": 1, "image_id": 1, "category_id": 1, "iscrowd": 0, "area": 1.0}
            | {"bbox": [0, 0, 4, 4], "segmentation": GOOD}
        ],
    }


def _result(segmentation, image=1):
    return {"image_id": image, "category_id": 1, "score": 0.5, "segmentation": segmentation}


# Bad results as a list: each is named in the words and order of the full
# route (a result without a box or a segmentation before a bad mask).
LIST_ERRORS = [
    pytest.param(
        [_result({"size": [H, W], "counts": "3"}), _result(GOOD)],
        f'results[0]: "segmentation": counts sum to 3; size [{H}, {W}] needs {H * W}',
        id="counts",
    ),
    pytest.param(
        [_result({"size": [H, W], "counts": "3"}), {"image_id": 1, "category_id": 1}],
        'results[1]: missing "bbox"',
        id="missing-box-first",
    ),
    pytest.param(
        [_result(GOOD), _result(5)],
        'results[1]: "segmentation": must be a list of polygons or an RLE object '
        '{"size", "counts"}; got 5',
        id="form",
    ),
    pytest.param(
        [_result(GOOD), dict(_result(GOOD), score="high")],
        "results[1]: \"score\" must be a finite number; got 'high'",
        id="score",
    ),
]


@pytest.mark.parametrize("results, message", LIST_ERRORS)
def test_bad_mask_results_in_a_list(results, message):
    with pytest.raises(COCOFormatError, match="^" + re.escape(f"results list: {message}") + "$"):
        COCO(_gt()).loadRes(results)


def test_dicts_of_mask_results_are_the_official_ones_made_on_first_access():
    rng = np.random.default_rng(3)
    results = []
    for i in range(40):
        # Compressed RLEs: the official loadRes takes no other form here.
        segmentation = _segmentation(rng, ("bytes", "str")[i % 2])[0]
        results.append(dict(_result(segmentation, 1 + i % 2), score=float(rng.random())))
    before = copy.deepcopy(results)
    loaded = COCO(_gt()).loadRes(results)
    assert loaded._dataset is None  # the dicts are not made yet
    theirs = official.official_sets(_gt(), copy.deepcopy(results))[1].dataset["annotations"]
    mine = loaded.dataset["annotations"]
    assert results == before
    assert [sorted(a) for a in mine] == [sorted(a) for a in theirs]
    for a, b in zip(mine, theirs):
        assert a["bbox"] == b["bbox"].tolist() and a["area"] == float(b["area"])
        assert {k: a[k] for k in a if k not in ("bbox", "area")} == {
            k: b[k] for k in b if k not in ("bbox", "area")
        }
    np.testing.assert_array_equal(loaded.ann_bbox, [b["bbox"] for b in theirs])


class _SlowNumber:
    """A NumPy-looking coordinate read by Python code, so that other threads
    run while native code reads the list."""

    @property
    def __class__(self):
        return np.float64

    def __float__(self):
        return float(sum(range(50)) > 0) * 3.0


def test_list_and_dicts_changed_while_they_are_read():
    """Another thread replacing the entries of the list and the
    segmentations of its dicts while their masks are read: every call reads
    one of the values each entry held, and never memory that was freed."""
    plain = [[0, 0, 5, 0, 5, 5]]
    text = reference.frPyObjects(plain, 6, 8)[0]["counts"].decode()
    slow = [[_SlowNumber(), 0, 5, 0, 5, 5]]
    allowed = {reference.frPyObjects(p, 6, 8)[0]["counts"] for p in ([[3, 0, 5, 0, 5, 5]], plain)}
    entries = [{"segmentation": slow} for _ in range(40)]
    stop = threading.Event()

    def change():
        while not stop.is_set():
            for entry in entries:
                # A new string each time: the old one is freed unless held.
                entry["segmentation"] = {"size": [6, 8], "counts": "".join(list(text))}
                entries[random.randrange(len(entries))] = {"segmentation": slow}

    writer = threading.Thread(target=change)
    writer.start()
    sides = np.full(40, 6, np.int64), np.full(40, 8, np.int64)
    try:
        for _ in range(100):
            masks = _native.masks_from_annotations(entries, *sides, 2)
            assert {r["counts"] for r in masks.rles()} <= allowed
    finally:
        stop.set()
        writer.join()


def test_masks_of_boxed_results_are_read_from_the_list_as_given():
    """Results with boxes and masks, evaluated as masks: the official numbers,
    the masks read from the list without making the numbered dicts."""
    rng = np.random.default_rng(9)
    results = []
    for i in range(60):
        segmentation, rle = _segmentation(rng, ("bytes", "str")[i % 2])
        box = reference.toBbox(rle).tolist()
        results.append(dict(_result(segmentation, 1 + i % 2), score=float(rng.random()), bbox=box))
    gt = _gt()
    gt["annotations"].append(dict(gt["annotations"][0], id=2, image_id=2))
    theirs = official.official_cocoeval(gt, results, "segm")
    coco = COCO(copy.deepcopy(gt))
    loaded = coco.loadRes(results)
    evaluation = COCOeval(coco, loaded, "segm")
    evaluation.evaluate()
    evaluation.accumulate()
    assert loaded._dataset is None
    official.assert_same_evaluation(
        evaluation, official.summary(evaluation), theirs, official.summary(theirs)
    )
