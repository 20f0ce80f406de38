"""DetectionMetric against the official COCO API on the same per-image arrays."""

import copy
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

from metric_cases import make_images, reference_eval, reference_metrics
from trivex_eval import DetectionMetric

LIMITS_WARNING = (
    "map is taken at the largest detection limit, 20; the official COCO "
    "API's summary takes its first AP at 100 detections"
)


def _metric(**options):
    if options.get("max_detection_thresholds", [100])[-1] != 100:
        with pytest.warns(UserWarning, match=re.escape(LIMITS_WARNING)):
            return DetectionMetric(**options)
    return DetectionMetric(**options)


def _assert_results_equal(ours, expected):
    assert list(ours) == list(expected)
    for name, value in expected.items():
        np.testing.assert_array_equal(ours[name], value, err_msg=name)


def _expected(predictions, targets, options):
    names = ("box_format", "iou_thresholds", "rec_thresholds", "max_detection_thresholds")
    evaluation = reference_eval(
        predictions, targets, **{k: options[k] for k in names if k in options}
    )
    expected = reference_metrics(evaluation)
    if not options.get("class_metrics"):
        for name in list(expected):
            if name.endswith("_per_class"):
                expected[name] = -1.0
    if options.get("extended_summary"):
        for name in ("precision", "recall", "scores"):
            expected[name] = evaluation.eval[name]
    return expected


REFERENCE_CASES = [
    pytest.param({}, {}, id="xyxy"),
    pytest.param(
        {"box_format": "xywh"}, {"box_format": "xywh", "class_metrics": True}, id="xywh-per-class"
    ),
    pytest.param(
        {"box_format": "cxcywh"},
        {"box_format": "cxcywh", "class_metrics": True},
        id="cxcywh-per-class",
    ),
    pytest.param(
        {"crowd_fraction": 0.4, "labels": (1, 2, 90, 5000)},
        {"class_metrics": True, "extended_summary": True},
        id="crowds-extended",
    ),
    pytest.param(
        {},
        {
            "iou_thresholds": [0.3, 0.5, 0.75, 0.9],
            "rec_thresholds": np.linspace(0, 1, 11),
            "class_metrics": True,
            "extended_summary": True,
        },
        id="custom-iou-and-recall-thresholds",
    ),
    pytest.param(
        {"num_images": 12, "extra_detections": 40.0},
        {"max_detection_thresholds": [1, 5, 20], "class_metrics": True},
        id="custom-detection-limits",
    ),
    pytest.param(
        {"num_images": 6, "extra_detections": 160.0, "gts_per_image": 30.0, "labels": (4,)},
        {"extended_summary": True},
        id="more-than-100-per-image",
    ),
    pytest.param(
        {"empty_predictions": 1.0, "empty_targets": 0.0, "neither": 0.0},
        {"class_metrics": True},
        id="no-predictions-at-all",
    ),
    pytest.param(
        {"empty_targets": 1.0, "neither": 0.0, "empty_predictions": 0.0},
        {"class_metrics": True},
        id="no-targets-at-all",
    ),
    pytest.param(
        {"empty_targets": 0.0, "neither": 0.5, "empty_predictions": 0.2},
        {"class_metrics": True},
        id="many-images-with-neither",
    ),
]


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("data_options, options", REFERENCE_CASES)
def test_matches_the_reference(seed, data_options, options):
    predictions, targets = make_images(seed, **data_options)
    metric = _metric(**options)
    metric.update(predictions, targets)
    _assert_results_equal(metric.compute(), _expected(predictions, targets, options))


def test_generated_cases_cover_what_they_claim():
    predictions, targets = make_images(0, num_images=200)
    no_pred = [len(p["boxes"]) == 0 for p in predictions]
    no_target = [len(t["boxes"]) == 0 for t in targets]
    assert any(a and b for a, b in zip(no_pred, no_target))
    assert any(a and not b for a, b in zip(no_pred, no_target))
    assert any(b and not a for a, b in zip(no_pred, no_target))
    assert any(t["iscrowd"].any() for t in targets)
    assert any("area" in t for t in targets) and any("area" not in t for t in targets)
    results = DetectionMetric(class_metrics=True)
    results.update(predictions, targets)
    values = results.compute()
    assert 0.2 < values["map"] < 0.9 and values["map_small"] > 0 and values["map_large"] > 0


def test_nothing_at_all():
    values = DetectionMetric(class_metrics=True).compute()
    assert values.pop("classes").tolist() == []
    per_class = [values.pop("map_per_class"), values.pop("mar_100_per_class")]
    assert [a.tolist() for a in per_class] == [[], []]
    assert set(values.values()) == {-1.0} and len(values) == 12


def _pieces(predictions, targets, cuts):
    bounds = [0, *cuts, len(predictions)]
    return [(predictions[a:b], targets[a:b]) for a, b in zip(bounds, bounds[1:])]


def test_split_updates_and_merged_metrics_equal_one_call(round_trip):
    predictions, targets = make_images(4, num_images=60)
    options = {"class_metrics": True, "extended_summary": True}
    whole = DetectionMetric(**options)
    whole.update(predictions, targets)
    expected = whole.compute()

    split = DetectionMetric(**options)
    for part in _pieces(predictions, targets, [7, 7, 30, 31]):
        split.update(*part)
    _assert_results_equal(split.compute(), expected)

    parts = []
    for chunk in _pieces(predictions, targets, [13, 13, 40]):
        metric = DetectionMetric(**options)
        for part in _pieces(*chunk, [len(chunk[0]) // 2]):
            metric.update(*part)
        parts.append(round_trip(metric))
    merged = parts[0]
    for other in parts[1:]:
        assert merged.merge(other) is merged
    assert merged.num_images == 60
    _assert_results_equal(merged.compute(), expected)
    # merging left the other states as they were
    assert [p.num_images for p in parts[1:]] == [0, 27, 20]
    # a copy is independent of the original
    again = round_trip(merged)
    again.update(*_pieces(predictions, targets, [5])[0])
    _assert_results_equal(merged.compute(), expected)
    assert again.num_images == 65


def test_reset_forgets_every_update():
    predictions, targets = make_images(5, num_images=20)
    metric = DetectionMetric()
    metric.update(*make_images(6, num_images=15))
    metric.reset()
    metric.update(predictions, targets)
    fresh = DetectionMetric()
    fresh.update(predictions, targets)
    _assert_results_equal(metric.compute(), fresh.compute())


class _ArrayOnly:
    def __init__(self, array):
        self._array = np.asarray(array)

    def __array__(self, dtype=None, copy=None):
        return self._array if dtype is None else self._array.astype(dtype)


class _DLPackOnly:
    def __init__(self, array):
        self._array = np.asarray(array)

    def __dlpack__(self, **options):
        return self._array.__dlpack__(**options)

    def __dlpack_device__(self):
        return self._array.__dlpack_device__()


def _convert(images, wrap, float_type=np.float64, int_type=np.int64):
    out = []
    for image in images:
        converted = {}
        for key, value in image.items():
            kind = float_type if np.asarray(value).dtype.kind == "f" else int_type
            converted[key] = wrap(np.asarray(value).astype(kind))
        out.append(converted)
    return out


VIEWS = [
    pytest.param(lambda a: a.tolist(), np.float64, np.int64, id="nested-lists"),
    pytest.param(_ArrayOnly, np.float32, np.int32, id="array-protocol-float32-int32"),
    pytest.param(_DLPackOnly, np.float64, np.int16, id="dlpack-only"),
    pytest.param(lambda a: a, np.float16, np.uint8, id="numpy-float16-uint8"),
]


@pytest.mark.parametrize("wrap, float_type, int_type", VIEWS)
def test_anything_numpy_can_view(wrap, float_type, int_type):
    # Half-pixel coordinates and two-decimal scores survive float16 exactly.
    predictions, targets = make_images(7, num_images=25, labels=(1, 2, 3))
    for image in predictions + targets:
        image["boxes"] = np.round(image["boxes"] * 2) / 2
        if "area" in image:
            image["area"] = np.round(image["area"])
    for image in predictions:
        image["scores"] = np.round(image["scores"] * 64) / 64
    expected_metric = DetectionMetric(class_metrics=True)
    expected_metric.update(predictions, targets)
    metric = DetectionMetric(class_metrics=True)
    metric.update(
        _convert(predictions, wrap, float_type, int_type),
        _convert(targets, wrap, float_type, int_type),
    )
    _assert_results_equal(metric.compute(), expected_metric.compute())


def test_torch_tensors():
    torch = pytest.importorskip("torch")
    predictions, targets = make_images(8, num_images=20)
    as_tensors = [
        [{k: torch.from_numpy(np.asarray(v)) for k, v in image.items()} for image in side]
        for side in (predictions, targets)
    ]
    expected_metric = DetectionMetric()
    expected_metric.update(predictions, targets)
    metric = DetectionMetric()
    metric.update(*as_tensors)
    _assert_results_equal(metric.compute(), expected_metric.compute())
    as_tensors[0][0]["boxes"].requires_grad_(True)
    with pytest.raises(
        TypeError,
        match="^" + re.escape('predictions[0]["boxes"]: cannot be viewed as a NumPy array: '),
    ):
        metric.update(*as_tensors)


def test_callers_data_is_neither_changed_nor_kept():
    predictions, targets = make_images(9, num_images=15, box_format="xywh")
    before = copy.deepcopy((predictions, targets))
    metric = DetectionMetric(box_format="xywh", extended_summary=True)
    metric.update(predictions, targets)
    for ours, theirs in zip(predictions + targets, before[0] + before[1]):
        assert ours.keys() == theirs.keys()
        for key in ours:
            np.testing.assert_array_equal(ours[key], theirs[key])
    expected = metric.compute()
    for image in predictions + targets:
        for value in image.values():
            value[...] = 0
    _assert_results_equal(metric.compute(), expected)


def _good():
    return (
        [{"boxes": [[0, 0, 10, 10], [5, 5, 20, 20]], "scores": [0.9, 0.4], "labels": [1, 2]}],
        [{"boxes": [[0, 0, 10, 10]], "labels": [1]}],
    )


def _edit(change):
    def build():
        predictions, targets = _good()
        predictions.append(copy.deepcopy(predictions[0]))
        targets.append(copy.deepcopy(targets[0]))
        change(predictions, targets)
        return predictions, targets

    return build


def _set(side, image, key, value):
    def change(predictions, targets):
        entry = (predictions if side == "p" else targets)[image]
        if value is KeyError:
            del entry[key]
        else:
            entry[key] = value

    return _edit(change)


class _RequiresGrad:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError(
            "Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy() instead."
        )


BAD_UPDATES = [
    pytest.param(
        lambda: ({"boxes": []}, []),
        TypeError,
        "update: predictions must be a list with one mapping per image; got dict",
        id="predictions-not-a-list",
    ),
    pytest.param(
        lambda: ([], None),
        TypeError,
        "update: targets must be a list with one mapping per image; got NoneType",
        id="targets-none",
    ),
    pytest.param(
        _edit(lambda p, t: t.pop()),
        ValueError,
        "update: predictions and targets must have one entry per image each; got 2 and 1",
        id="lengths-differ",
    ),
    pytest.param(
        _edit(lambda p, t: p.__setitem__(1, [1, 2])),
        TypeError,
        "predictions[1]: must be a mapping (such as a dict); got list",
        id="entry-not-a-mapping",
    ),
    pytest.param(
        _set("p", 1, "scores", KeyError),
        ValueError,
        'predictions[1]: missing "scores"',
        id="missing-scores",
    ),
    pytest.param(
        _set("t", 0, "labels", KeyError),
        ValueError,
        'targets[0]: missing "labels"',
        id="missing-target-labels",
    ),
    pytest.param(
        _set("p", 1, "boxes", np.zeros((2, 5))),
        ValueError,
        'predictions[1]["boxes"]: must have shape (N, 4); got (2, 5)',
        id="boxes-shape",
    ),
    pytest.param(
        _set("t", 1, "boxes", [1, 2, 3, 4]),
        ValueError,
        'targets[1]["boxes"]: must have shape (N, 4); got (4,)',
        id="boxes-flat",
    ),
    pytest.param(
        _set("p", 0, "scores", [0.5, 0.5, 0.5]),
        ValueError,
        'predictions[0]["scores"]: must have shape (2,), one value per box; got (3,)',
        id="scores-length",
    ),
    pytest.param(
        _set("t", 1, "iscrowd", [[0]]),
        ValueError,
        'targets[1]["iscrowd"]: must have shape (1,), one value per box; got (1, 1)',
        id="iscrowd-shape",
    ),
    pytest.param(
        _set("t", 1, "labels", np.array([1.0], np.float32)),
        TypeError,
        'targets[1]["labels"]: must hold integers; got dtype float32',
        id="labels-float",
    ),
    pytest.param(
        _set("p", 0, "boxes", [["a", "b", "c", "d"]] * 2),
        TypeError,
        'predictions[0]["boxes"]: must hold numbers; got dtype <U1',
        id="boxes-strings",
    ),
    pytest.param(
        _set("p", 0, "scores", [True, False]),
        TypeError,
        'predictions[0]["scores"]: must hold numbers; got dtype bool',
        id="scores-bool",
    ),
    pytest.param(
        _set("t", 0, "iscrowd", [0.0]),
        TypeError,
        'targets[0]["iscrowd"]: must hold 0/1 flags; got dtype float64',
        id="iscrowd-float",
    ),
    pytest.param(
        _set("p", 0, "boxes", object()),
        TypeError,
        'predictions[0]["boxes"]: must be an array or tensor (anything NumPy can '
        "view through __array__ or __dlpack__); got object",
        id="not-an-array",
    ),
    pytest.param(
        _set("p", 0, "boxes", _RequiresGrad()),
        TypeError,
        'predictions[0]["boxes"]: cannot be viewed as a NumPy array: Can\'t call '
        "numpy() on Tensor that requires grad. Use tensor.detach().numpy() "
        "instead.",
        id="view-fails",
    ),
    pytest.param(
        _set("p", 1, "boxes", [[0, 0, 1, 1], [0, np.nan, 1, 1]]),
        ValueError,
        'predictions[1]["boxes"][1]: must be finite; got [0.0, nan, 1.0, 1.0]',
        id="box-nan",
    ),
    pytest.param(
        _set("t", 1, "boxes", [[5, 5, 4, 9]]),
        ValueError,
        'targets[1]["boxes"][0]: has x2 < x1 or y2 < y1 (xyxy); got [5.0, 5.0, 4.0, 9.0]',
        id="box-inverted",
    ),
    pytest.param(
        _set("p", 1, "scores", [0.5, np.inf]),
        ValueError,
        'predictions[1]["scores"][1]: must be finite; got inf',
        id="score-inf",
    ),
    pytest.param(
        _set("t", 1, "iscrowd", [2]),
        ValueError,
        'targets[1]["iscrowd"][0]: must be 0 or 1; got 2',
        id="iscrowd-two",
    ),
    pytest.param(
        _set("t", 1, "area", [-1.0]),
        ValueError,
        'targets[1]["area"][0]: must be finite and not negative; got -1.0',
        id="area-negative",
    ),
    pytest.param(
        _set("t", 0, "area", [np.nan]),
        ValueError,
        'targets[0]["area"][0]: must be finite and not negative; got nan',
        id="area-nan",
    ),
    pytest.param(
        _set("p", 1, "labels", [1, 2**53 + 2]),
        ValueError,
        'predictions[1]["labels"][1]: is outside the supported range (magnitude '
        "at most 2**53); got 9007199254740994",
        id="label-too-large",
    ),
    pytest.param(
        _set("t", 0, "labels", np.array([2**64 - 1], np.uint64)),
        ValueError,
        'targets[0]["labels"][0]: is outside the supported range (magnitude '
        "at most 2**53); got 18446744073709551615",
        id="label-uint64-wraps",
    ),
]


@pytest.mark.parametrize("build, error, message", BAD_UPDATES)
def test_bad_updates_are_rejected_and_change_nothing(build, error, message):
    metric = DetectionMetric(class_metrics=True)
    metric.update(*_good())
    before = metric.compute()
    predictions, targets = build()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        metric.update(predictions, targets)
    assert metric.num_images == 1
    _assert_results_equal(metric.compute(), before)


def test_negative_width_in_other_formats():
    for box_format in ("xywh", "cxcywh"):
        metric = DetectionMetric(box_format=box_format)
        with pytest.raises(
            ValueError,
            match=re.escape(
                f'predictions[0]["boxes"][0]: has a negative width or height ({box_format}); '
                "got [1.0, 1.0, -2.0, 3.0]"
            ),
        ):
            metric.update(
                [{"boxes": [[1, 1, -2, 3]], "scores": [1], "labels": [0]}],
                [{"boxes": np.zeros((0, 4)), "labels": []}],
            )


BAD_OPTIONS = [
    pytest.param(
        {"box_format": "yxyx"},
        "DetectionMetric: box_format must be one of xyxy, xywh, cxcywh; got 'yxyx'",
        id="box-format",
    ),
    pytest.param(
        {"iou_type": "keypoints"},
        'DetectionMetric: iou_type must be "bbox", "segm" or a tuple of '
        'both, such as ("bbox", "segm"); got \'keypoints\'',
        id="iou-type",
    ),
    pytest.param(
        {"iou_type": ("bbox", "bbox")},
        'DetectionMetric: iou_type must be "bbox", "segm" or a '
        "tuple of both, such as (\"bbox\", \"segm\"); got ('bbox', 'bbox')",
        id="iou-type-repeated",
    ),
    pytest.param(
        {"iou_type": ()},
        'DetectionMetric: iou_type must be "bbox", "segm" or a tuple of both, such as '
        '("bbox", "segm"); got ()',
        id="iou-type-empty",
    ),
    pytest.param(
        {"iou_thresholds": []},
        "DetectionMetric: iou_thresholds must be a non-empty list of numbers; got []",
        id="iou-empty",
    ),
    pytest.param(
        {"iou_thresholds": [0.5, 1.5]},
        "DetectionMetric: iou_thresholds must lie between 0 and 1; got [0.5, 1.5]",
        id="iou-range",
    ),
    pytest.param(
        {"rec_thresholds": [0.0, np.nan]},
        "DetectionMetric: rec_thresholds must lie between 0 and 1; got [0.0, nan]",
        id="recall-nan",
    ),
    pytest.param(
        {"rec_thresholds": [0.5, 0.2]},
        "DetectionMetric: rec_thresholds must be increasing; got [0.5, 0.2]",
        id="recall-order",
    ),
    pytest.param(
        {"max_detection_thresholds": [10, 1]},
        "DetectionMetric: max_detection_thresholds must be increasing positive integers, such as "
        "[1, 10, 100]; got [10, 1]",
        id="limits-order",
    ),
    pytest.param(
        {"max_detection_thresholds": [0, 100]},
        "DetectionMetric: max_detection_thresholds must be increasing positive integers, such as "
        "[1, 10, 100]; got [0, 100]",
        id="limits-zero",
    ),
    pytest.param(
        {"max_detection_thresholds": [1.5, 100]},
        "DetectionMetric: max_detection_thresholds must be increasing positive integers, such as "
        "[1, 10, 100]; got [1.5, 100]",
        id="limits-float",
    ),
]


@pytest.mark.parametrize("options, message", BAD_OPTIONS)
def test_bad_options(options, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        DetectionMetric(**options)


def test_merge_needs_the_same_thresholds():
    metric = DetectionMetric(iou_thresholds=[0.5])
    with pytest.raises(
        ValueError,
        match="^"
        + re.escape(
            "merge: cannot merge metrics with different iou_thresholds; got [0.5] and [0.75]"
        )
        + "$",
    ):
        metric.merge(DetectionMetric(iou_thresholds=[0.75]))
    with pytest.raises(
        TypeError, match="^" + re.escape("merge: needs another DetectionMetric; got dict") + "$"
    ):
        metric.merge({})
    with pytest.raises(
        ValueError,
        match="^" + re.escape("__setstate__: not a DetectionMetric state of this version") + "$",
    ):
        pickle.loads(pickle.dumps(metric)).__setstate__({"version": 0})


def test_sync_without_a_process_group_changes_nothing():
    predictions, targets = make_images(10, num_images=10)
    metric = DetectionMetric()
    metric.update(predictions, targets)
    expected = metric.compute()
    assert metric.sync() is metric
    assert metric.num_images == 10
    _assert_results_equal(metric.compute(), expected)
    metric.update(predictions, targets)  # still a local state: updates go on
    assert metric.num_images == 20


def test_sync_in_two_processes_with_gloo(tmp_path):
    pytest.importorskip("torch.distributed")
    predictions, targets = make_images(11, num_images=41)
    single = DetectionMetric(class_metrics=True, extended_summary=True)
    single.update(predictions, targets)
    expected = single.compute()
    worker = os.path.join(os.path.dirname(__file__), "metric_worker.py")
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo")
    # Uneven shares, in rank order: the gathered images keep the one-process order.
    shares = ["0:23", "23:41"]
    processes = [
        subprocess.Popen(
            [
                sys.executable,
                worker,
                str(rank),
                "2",
                str(tmp_path / "rendezvous"),
                str(tmp_path / f"result-{rank}.pickle"),
                "11",
                "41",
                shares[rank],
            ],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for rank in range(2)
    ]
    outputs = []
    try:
        for process in processes:
            outputs.append(process.communicate(timeout=180)[0])
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert [p.returncode for p in processes] == [0, 0], outputs
    for rank in range(2):
        with open(tmp_path / f"result-{rank}.pickle", "rb") as handle:
            result = pickle.load(handle)
        assert result["num_images"] == 41
        _assert_results_equal(result["values"], expected)
        assert result["errors"] == [
            "sync: called already on this state; call reset() before the next round of updates",
            "update: called after sync(): the state already holds every process's data; "
            "call reset() first",
        ]
