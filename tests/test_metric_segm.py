"""DetectionMetric with masks against the official COCO API's "segm"
evaluation on the same per-image arrays."""

import copy
import pickle
import re

import numpy as np
import pytest

from metric_cases import (
    ReferenceMask,
    make_mask_images,
    reference_eval,
    reference_metrics,
    reference_segm_eval,
)
from trivex_eval import DetectionMetric, _native
from trivex_eval import mask as trivex_mask


def _assert_results_equal(ours, expected):
    assert list(ours) == list(expected)
    for name, value in expected.items():
        np.testing.assert_array_equal(ours[name], value, err_msg=name)


def _expected(evaluation, options, prefix=""):
    expected = reference_metrics(evaluation)
    if not options.get("class_metrics"):
        for name in list(expected):
            if name.endswith("_per_class"):
                expected[name] = -1.0
    if options.get("extended_summary"):
        for name in ("precision", "recall", "scores"):
            expected[name] = evaluation.eval[name]
    if not prefix:
        return expected
    classes = expected.pop("classes")
    expected = {prefix + name: value for name, value in expected.items()}
    expected["classes"] = classes
    return expected


def _thresholds(options):
    names = ("iou_thresholds", "rec_thresholds", "max_detection_thresholds")
    return {k: options[k] for k in names if k in options}


def _rles(masks, as_text=False):
    pixels = np.asarray(masks, np.uint8).transpose(1, 2, 0)
    rles = trivex_mask.encode(np.asfortranarray(pixels))
    if as_text:
        rles = [{"size": r["size"], "counts": r["counts"].decode()} for r in rles]
    return rles


def _runs(mask):
    """Uncompressed RLE counts: run lengths down the columns, background first."""
    flat = np.asarray(mask, np.uint8).ravel(order="F")
    bounds = np.concatenate(([0], np.flatnonzero(np.diff(flat)) + 1, [flat.size]))
    runs = np.diff(bounds).tolist()
    return [0] + runs if flat.size and flat[0] else runs


def _in_form(images, form):
    """The images with their masks in one of the accepted forms."""
    out = []
    for image in images:
        image = dict(image)
        masks = image["masks"]
        if form == "rle-uncompressed":
            image["masks"] = [{"size": list(m.shape), "counts": _runs(m)} for m in masks]
        elif form.startswith("rle"):
            image["masks"] = _rles(masks, form == "rle-str") if len(masks) else []
        elif form == "uint8":
            image["masks"] = masks.astype(np.uint8)
        elif form == "list-of-arrays":
            image["masks"] = list(masks)
        elif form == "int64-lists":
            image["masks"] = masks.astype(np.int64).tolist()
        out.append(image)
    return out


def _without_boxes(images):
    return [{k: v for k, v in image.items() if k != "boxes"} for image in images]


CASES = [
    pytest.param({}, {}, "bool", id="bool-masks"),
    pytest.param({}, {"class_metrics": True}, "uint8", id="uint8-masks-per-class"),
    pytest.param(
        {}, {"class_metrics": True, "extended_summary": True}, "rle-bytes", id="rles-extended"
    ),
    pytest.param(
        {"crowd_fraction": 0.5, "labels": (2, 7, 3000)},
        {"class_metrics": True, "extended_summary": True},
        "rle-str",
        id="many-crowds-str-rles",
    ),
    pytest.param(
        {"num_images": 8},
        {
            "iou_thresholds": [0.3, 0.5, 0.75, 0.9],
            "rec_thresholds": np.linspace(0, 1, 11),
            "class_metrics": True,
        },
        "int64-lists",
        id="custom-thresholds-nested-lists",
    ),
    pytest.param(
        {"empty_predictions": 1.0, "empty_targets": 0.0, "neither": 0.0},
        {"class_metrics": True},
        "list-of-arrays",
        id="no-predictions-at-all",
    ),
    pytest.param(
        {"empty_targets": 1.0, "neither": 0.0, "empty_predictions": 0.0},
        {"class_metrics": True},
        "rle-bytes",
        id="no-targets-at-all",
    ),
    pytest.param(
        {"empty_targets": 0.0, "neither": 0.5, "empty_predictions": 0.2},
        {"class_metrics": True},
        "rle-uncompressed",
        id="many-images-with-neither-uncompressed-rles",
    ),
]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("with_boxes", [True, False], ids=["with-boxes", "masks-only"])
@pytest.mark.parametrize("data_options, options, form", CASES)
def test_segm_matches_the_reference(seed, with_boxes, data_options, options, form):
    predictions, targets = make_mask_images(seed, **data_options)
    expected = _expected(reference_segm_eval(predictions, targets, **_thresholds(options)), options)
    predictions, targets = _in_form(predictions, form), _in_form(targets, form)
    if not with_boxes:
        predictions, targets = _without_boxes(predictions), _without_boxes(targets)
    metric = DetectionMetric(iou_type="segm", **options)
    metric.update(predictions, targets)
    _assert_results_equal(metric.compute(), expected)


def test_generated_mask_cases_cover_what_they_claim():
    predictions, targets = make_mask_images(0, num_images=120)
    areas = np.concatenate([t["masks"].sum(axis=(1, 2)) for t in targets])
    assert (areas == 0).any() and (areas < 32**2).any() and (areas > 96**2).any()
    assert any(t["iscrowd"].any() for t in targets)
    assert any("area" in t for t in targets) and any("area" not in t for t in targets)
    no_pred = [len(p["masks"]) == 0 for p in predictions]
    no_target = [len(t["masks"]) == 0 for t in targets]
    assert any(a and b for a, b in zip(no_pred, no_target))
    assert any(a and not b for a, b in zip(no_pred, no_target))
    assert any(b and not a for a, b in zip(no_pred, no_target))
    metric = DetectionMetric(iou_type="segm")
    metric.update(predictions, targets)
    values = metric.compute()
    assert 0.2 < values["map"] < 0.9 and values["map_small"] > 0 and values["map_large"] > 0


@pytest.mark.parametrize(
    "iou_type", [("bbox", "segm"), ["segm", "bbox"]], ids=["bbox-segm", "segm-bbox-list"]
)
def test_both_iou_types_at_once(iou_type):
    predictions, targets = make_mask_images(3)
    options = {"class_metrics": True, "extended_summary": True}
    metric = DetectionMetric(iou_type=iou_type, **options)
    metric.update(predictions, targets)
    # A missing target area is the box's for bbox and the mask's for segm.
    expected = {}
    for name in iou_type:
        reference = (
            reference_eval(predictions, targets)
            if name == "bbox"
            else reference_segm_eval(predictions, targets)
        )
        expected.update(_expected(reference, options, prefix=f"{name}_"))
    expected["classes"] = expected.pop("classes")
    _assert_results_equal(metric.compute(), expected)
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape('evaluation: needs iou_type ("bbox" or "segm") when the metric evaluates both')
        + "$",
    ):
        metric.evaluation()
    assert metric.evaluation("segm").params.iouType == "segm"
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape(
            f"evaluation: iou_type must be one of the metric's, {list(iou_type)}; got 'keypoints'"
        )
        + "$",
    ):
        metric.evaluation("keypoints")


def _pieces(predictions, targets, cuts):
    bounds = [0, *cuts, len(predictions)]
    return [(predictions[a:b], targets[a:b]) for a, b in zip(bounds, bounds[1:])]


@pytest.mark.parametrize(
    "iou_type, shown",
    [
        pytest.param("segm", "segm", id="segm"),
        pytest.param(("bbox", "segm"), "['bbox', 'segm']", id="both"),
    ],
)
def test_split_merged_and_pickled_equal_one_call(round_trip, iou_type, shown):
    predictions, targets = make_mask_images(5, num_images=30)
    predictions = _in_form(predictions[:15], "rle-bytes") + predictions[15:]
    options = {"iou_type": iou_type, "class_metrics": True, "extended_summary": True}
    whole = DetectionMetric(**options)
    whole.update(predictions, targets)
    expected = whole.compute()
    parts = []
    for chunk in _pieces(predictions, targets, [4, 4, 19]):
        metric = DetectionMetric(**options)
        for part in _pieces(*chunk, [len(chunk[0]) // 2]):
            metric.update(*part)
        parts.append(round_trip(metric))
    assert [p.num_images for p in parts] == [4, 0, 15, 11]
    merged = parts[0]
    for other in parts[1:]:
        merged.merge(other)
    assert merged.num_images == 30
    _assert_results_equal(merged.compute(), expected)
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape(f"merge: cannot merge metrics with different iou_type; got {shown} and bbox")
        + "$",
    ):
        merged.merge(DetectionMetric())
    # The state holds RLE bytes, not pixels.
    pixels = sum(np.asarray(t["masks"]).size for t in targets)
    assert len(pickle.dumps(whole)) < pixels / 20


def test_callers_masks_are_neither_changed_nor_kept():
    predictions, targets = make_mask_images(6, num_images=10)
    targets = _in_form(targets, "rle-str")
    before = copy.deepcopy((predictions, targets))
    metric = DetectionMetric(iou_type="segm")
    metric.update(predictions, targets)
    assert repr(targets) == repr(before[1])
    for ours, theirs in zip(predictions, before[0]):
        np.testing.assert_array_equal(ours["masks"], theirs["masks"])
    expected = metric.compute()
    for image in predictions:
        image["masks"][...] = True
    for image in targets:
        for rle in image["masks"]:
            rle["counts"] = "0"
    _assert_results_equal(metric.compute(), expected)


def _good():
    masks = np.zeros((2, 6, 8), bool)
    masks[0, :3, :4] = masks[1, 2:, 3:] = True
    return (
        [{"masks": masks, "scores": [0.9, 0.4], "labels": [1, 2]}],
        [{"masks": masks[:1].copy(), "labels": [1]}],
    )


def _change(change):
    def build():
        predictions, targets = _good()
        predictions.append(copy.deepcopy(predictions[0]))
        targets.append(copy.deepcopy(targets[0]))
        change(predictions, targets)
        return predictions, targets

    return build


def _rle_pair(size_a, size_b):
    a, b = np.zeros(size_a, np.uint8), np.zeros(size_b, np.uint8)
    return [_rles(a[None])[0], _rles(b[None])[0]]


BAD_UPDATES = [
    pytest.param(
        _change(lambda p, t: p[1].pop("masks")),
        ValueError,
        'predictions[1]: missing "masks"',
        id="missing-masks",
    ),
    pytest.param(
        _change(lambda p, t: p[0].update(boxes=[[0, 0, 4, 3]] * 3)),
        ValueError,
        'predictions[0]["masks"]: must hold 3 masks, one per box; got 2',
        id="count-differs-from-boxes",
    ),
    pytest.param(
        _change(lambda p, t: t[1].update(labels=[1, 1])),
        ValueError,
        'targets[1]["labels"]: must have shape (1,), one value per mask; got (2,)',
        id="count-differs-from-labels",
    ),
    pytest.param(
        _change(lambda p, t: t[1].update(iscrowd=[0, 1])),
        ValueError,
        'targets[1]["iscrowd"]: must have shape (1,), one value per mask; got (2,)',
        id="count-differs-from-iscrowd",
    ),
    pytest.param(
        _change(lambda p, t: t[1].update(masks=np.zeros((1, 6, 9), bool))),
        ValueError,
        'predictions[1]["masks"]: are 6 x 8 (height x width) but targets[1]["masks"] are 6 x 9',
        id="size-differs-from-target",
    ),
    pytest.param(
        _change(lambda p, t: p[1].update(masks=_rle_pair((6, 8), (8, 6)))),
        ValueError,
        'predictions[1]["masks"][1]: is 8 x 6 (height x width), mask 0 of the same image is 6 x 8',
        id="rle-sizes-differ",
    ),
    pytest.param(
        _change(lambda p, t: p[0].update(masks=p[0]["masks"].astype(np.float32))),
        TypeError,
        'predictions[0]["masks"]: must hold booleans or 0/1 integers; got dtype float32',
        id="float-masks",
    ),
    pytest.param(
        _change(lambda p, t: t[1].update(masks=np.full((1, 6, 8), 255, np.uint8))),
        ValueError,
        'targets[1]["masks"][0]: holds a value other than 0 and 1',
        id="values-not-0-or-1",
    ),
    pytest.param(
        _change(lambda p, t: t[0].update(masks=np.ones((6, 8), bool))),
        ValueError,
        'targets[0]["masks"]: must be an N x H x W array or a list of RLE dicts; got shape (6, 8)',
        id="one-mask-without-n",
    ),
    pytest.param(
        _change(lambda p, t: t[1].update(masks=[{"size": [6, 8], "counts": [5]}])),
        ValueError,
        'targets[1]["masks"][0]: counts sum to 5; size [6, 8] needs 48',
        id="rle-counts-short",
    ),
    pytest.param(
        _change(lambda p, t: t[1].update(masks=[{"counts": b"0"}])),
        ValueError,
        'targets[1]["masks"][0]: an RLE object needs "counts" and "size"; got {\'counts\': b\'0\'}',
        id="rle-without-size",
    ),
    pytest.param(
        _change(lambda p, t: p[1].update(masks="masks")),
        TypeError,
        'predictions[1]["masks"]: must be an array or tensor (anything NumPy can '
        "view through __array__ or __dlpack__); got str",
        id="masks-a-string",
    ),
]


@pytest.mark.parametrize("build, error, message", BAD_UPDATES)
def test_bad_masks_are_rejected_and_change_nothing(build, error, message):
    metric = DetectionMetric(iou_type="segm", class_metrics=True)
    metric.update(*_good())
    before = metric.compute()
    predictions, targets = build()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        metric.update(predictions, targets)
    assert metric.num_images == 1
    _assert_results_equal(metric.compute(), before)


def test_bbox_alone_ignores_masks():
    predictions, targets = make_mask_images(7, num_images=10)
    for image in predictions:
        image["masks"] = "not looked at"
    metric = DetectionMetric()
    metric.update(predictions, targets)
    _assert_results_equal(metric.compute(), _expected(reference_eval(predictions, targets), {}))


def test_torch_tensors():
    torch = pytest.importorskip("torch")
    predictions, targets = make_mask_images(8, num_images=12)
    expected = DetectionMetric(iou_type=("bbox", "segm"))
    expected.update(predictions, targets)
    as_tensors = [
        [{k: torch.from_numpy(np.asarray(v)) for k, v in image.items()} for image in side]
        for side in (predictions, targets)
    ]
    metric = DetectionMetric(iou_type=("bbox", "segm"))
    metric.update(*as_tensors)
    _assert_results_equal(metric.compute(), expected.compute())
    as_tensors[1][0]["masks"] = as_tensors[1][0]["masks"].float()
    with pytest.raises(
        TypeError,
        match=re.escape(
            'targets[0]["masks"]: must hold booleans or 0/1 integers; got dtype float32'
        ),
    ):
        metric.update(*as_tensors)


@pytest.mark.parametrize(
    "workers, shape",
    [
        pytest.param(1, (9, 23, 31), id="one-band-1-worker"),
        pytest.param(3, (9, 23, 31), id="one-band-3-workers"),
        pytest.param(15, (6, 17, 150), id="bands-and-a-partial-one-15-workers"),
        pytest.param(2, (6, 130, 1), id="one-column"),
        pytest.param(2, (6, 1, 130), id="one-row"),
    ],
)
def test_row_major_encoding_is_the_official_whatever_the_worker_count(workers, shape):
    rng = np.random.default_rng(workers)
    masks = (rng.random(shape) < 0.3).astype(np.uint8)
    masks[2], masks[3] = 0, 1
    # Long runs that cross from one column into the next and one band into the next.
    masks[4, :, : shape[2] // 2 + 1] = 1
    expected = ReferenceMask.encode(np.asfortranarray(masks.transpose(1, 2, 0)))
    ours = _native.masks_from_stack(masks, workers)
    assert ours.rles() == expected
    np.testing.assert_array_equal(ours.areas(), ReferenceMask.area(expected))
    np.testing.assert_array_equal(ours.boxes(), ReferenceMask.toBbox(expected))
    masks[5, 0, -1] = 2
    with pytest.raises(_native.MaskError) as refused:
        _native.masks_from_stack(masks, workers)
    error = refused.value
    assert (error.index, error.kind, error.detail) == (5, "pixels", "pixels must be 0 or 1; got 2")
