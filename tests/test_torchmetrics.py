"""The torchmetrics metric against torchmetrics' own MeanAveragePrecision on
the same updates, its states through torchmetrics' machinery, and the
result types of DetectionMetric."""

import io
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

from metric_cases import make_images, make_mask_images, to_xywh
from trivex_eval import DetectionMetric

torch = pytest.importorskip("torch")
pytest.importorskip("torchmetrics")

from torch_reference import as_tensors, box_convert, reference_maker  # noqa: E402
from trivex_eval.torchmetrics import STATE_NAMES, MeanAveragePrecision  # noqa: E402


@pytest.fixture
def reference(monkeypatch):
    return reference_maker(monkeypatch)


def _with_target_masks(predictions, targets):
    """The images whose targets hold at least one mask."""
    keep = [i for i, t in enumerate(targets) if len(t["masks"])]
    return [predictions[i] for i in keep], [targets[i] for i in keep]


def _boxes(seed, **options):
    return make_images(seed, num_images=30, **options)


def _masks(seed, **options):
    return _with_target_masks(*make_mask_images(seed, num_images=24, **options))


def _assert_same_results(ours, theirs):
    """Our float64 results rounded to torchmetrics' dtypes are its values."""
    assert sorted(ours) == sorted(theirs)
    for name, expected in theirs.items():
        value = ours[name]
        if name.endswith("ious"):
            assert sorted(value) == sorted(expected), name
            for key, matrix in expected.items():
                if isinstance(matrix, list):
                    assert value[key] == [], (name, key)
                else:
                    assert value[key].dtype == torch.float64
                    assert torch.equal(value[key].float(), matrix), (name, key)
            continue
        assert value.shape == expected.shape, name
        assert value.dtype == (torch.int64 if name == "classes" else torch.float64), name
        assert torch.equal(value.to(expected.dtype), expected), name


def _computed(metric, predictions, targets, dtype=torch.float64):
    metric.update(as_tensors(predictions, dtype), as_tensors(targets, dtype))
    return metric.compute()


SAME_AS_TORCHMETRICS = [
    pytest.param(_boxes(1), {}, torch.float64, id="xyxy"),
    pytest.param(
        _boxes(2, box_format="xywh"),
        {"box_format": "xywh", "class_metrics": True},
        torch.float32,
        id="xywh-float32-per-class",
    ),
    pytest.param(
        _boxes(3, crowd_fraction=0.4, labels=(1, 2, 90, 5000)),
        {"class_metrics": True, "extended_summary": True},
        torch.float64,
        id="crowds-extended",
    ),
    pytest.param(_boxes(4), {"average": "micro"}, torch.float64, id="micro"),
    pytest.param(
        _boxes(5, labels=(0, 1, 2, 3)),
        {"average": "micro", "class_metrics": True, "extended_summary": True},
        torch.float64,
        id="micro-per-class-extended",
    ),
    pytest.param(
        _boxes(6, empty_predictions=0.6),
        {"class_metrics": True},
        torch.float64,
        id="few-predictions",
    ),
    pytest.param(
        _boxes(7, empty_targets=0.5, neither=0.2),
        {"class_metrics": True},
        torch.float64,
        id="few-targets",
    ),
    pytest.param(
        _boxes(8, extra_detections=30.0),
        {
            "iou_thresholds": [0.3, 0.5, 0.75, 0.9],
            "rec_thresholds": np.linspace(0, 1, 11).tolist(),
            "max_detection_thresholds": [10, 1, 100],
            "class_metrics": True,
        },
        torch.float64,
        id="custom-thresholds-unsorted-limits",
    ),
    pytest.param(
        _masks(9), {"iou_type": "segm", "class_metrics": True}, torch.float64, id="segm-per-class"
    ),
    pytest.param(
        _masks(10), {"iou_type": "segm", "average": "micro"}, torch.float64, id="segm-micro"
    ),
    pytest.param(
        _masks(11),
        {"iou_type": ("bbox", "segm"), "class_metrics": True, "extended_summary": True},
        torch.float32,
        id="bbox-and-segm-extended",
    ),
]


@pytest.mark.parametrize(("data", "options", "dtype"), SAME_AS_TORCHMETRICS)
def test_results_are_torchmetrics_with_float64_thresholds(reference, data, options, dtype):
    predictions, targets = data
    ours = _computed(MeanAveragePrecision(**options), predictions, targets, dtype)
    _assert_same_results(ours, _computed(reference(**options), predictions, targets, dtype))
    if options.get("average", "macro") == "macro":
        # The float64 values are the official ones, as DetectionMetric gives them.
        core = {k: v for k, v in options.items() if k != "max_detection_thresholds"}
        if "max_detection_thresholds" in options:
            core["max_detection_thresholds"] = sorted(options["max_detection_thresholds"])
        official = _computed(DetectionMetric(**core), predictions, targets, dtype)
        for name, value in official.items():
            assert torch.equal(ours[name], value.reshape(ours[name].shape)), name


@pytest.mark.parametrize(
    ("box_format", "dtype"),
    [("xyxy", torch.float32), ("cxcywh", torch.float32), ("cxcywh", torch.float64)],
)
def test_torchmetrics_converts_boxes_in_their_dtype(reference, box_format, dtype):
    # torchmetrics turns boxes into widths and heights in the tensors' dtype
    # (cxcywh through the corners); here the conversion is exact in float64.
    # Its results are ours on the boxes it converted.
    predictions, targets = make_images(12, num_images=30, box_format=box_format)
    predictions, targets = as_tensors(predictions, dtype), as_tensors(targets, dtype)
    theirs = reference(box_format=box_format, class_metrics=True)
    theirs.update(predictions, targets)
    converted = [
        [dict(image, boxes=box_convert(image["boxes"], box_format, "xywh")) for image in side]
        for side in (predictions, targets)
    ]
    ours = MeanAveragePrecision(box_format="xywh", class_metrics=True)
    ours.update(*converted)
    _assert_same_results(ours.compute(), theirs.compute())
    # The fixture has boxes whose converted width or height is rounded.
    exact = np.concatenate([to_xywh(p["boxes"].double().numpy(), box_format) for p in predictions])
    rounded = np.concatenate([p["boxes"].double().numpy() for p in converted[0]])
    assert (exact != rounded).any()


def test_segm_counts_images_without_target_masks(reference):
    # torchmetrics' "segm" leaves those images out, with their predictions.
    predictions, targets = make_mask_images(13, num_images=24, empty_targets=0.3)
    theirs = _computed(reference(iou_type="segm", class_metrics=True), predictions, targets)
    kept = _with_target_masks(predictions, targets)
    assert len(kept[1]) < len(targets)
    _assert_same_results(
        _computed(MeanAveragePrecision(iou_type="segm", class_metrics=True), *kept), theirs
    )
    ours = _computed(MeanAveragePrecision(iou_type="segm"), predictions, targets)
    official = DetectionMetric(iou_type="segm")
    official.update(predictions, targets)
    assert ours["map"].item() == official.compute()["map"]
    assert ours["map"] != theirs["map"]


def test_thresholds_are_the_official_float64_ones(reference):
    metric = MeanAveragePrecision()
    assert metric.iou_thresholds == np.linspace(0.5, 0.95, 10).tolist()
    assert metric.rec_thresholds == np.linspace(0.0, 1.0, 101).tolist()
    # torchmetrics' own defaults are float32 values, which differ.
    default = reference(iou_thresholds=None, rec_thresholds=None)
    assert default.iou_thresholds != metric.iou_thresholds
    assert np.array_equal(np.float32(default.iou_thresholds), np.float32(metric.iou_thresholds))


def test_empty_state_gives_minus_one(reference):
    ours = MeanAveragePrecision(class_metrics=True)
    theirs = reference(class_metrics=True)
    with pytest.warns(UserWarning, match="compute"):
        ours_values = ours.compute()
    with pytest.warns(UserWarning, match="compute"):
        theirs_values = theirs.compute()
    # torchmetrics leaves out the per-class names here; here they hold no class.
    assert sorted(set(ours_values) - set(theirs_values)) == ["map_per_class", "mar_100_per_class"]
    _assert_same_results(
        {k: v for k, v in ours_values.items() if k in theirs_values}, theirs_values
    )
    assert ours_values["map_per_class"].shape == (0,)


BAD_ARGUMENTS = [
    ({"average": "weighted"}, "average must be one of 'macro', 'micro'; got 'weighted'"),
    ({"backend": "coco"}, "backend must be one of 'pycocotools', 'faster_coco_eval'; got 'coco'"),
    ({"class_metrics": 1}, "class_metrics must be a bool; got 1"),
    ({"extended_summary": "yes"}, "extended_summary must be a bool; got 'yes'"),
    ({"box_format": "yxyx"}, "box_format must be one of xyxy, xywh, cxcywh; got 'yxyx'"),
    ({"iou_type": "keypoints"}, 'iou_type must be "bbox", "segm" or a tuple of both'),
    ({"max_detection_thresholds": [1, 1, 100]}, "max_detection_thresholds must be increasing"),
]


@pytest.mark.parametrize(("options", "message"), BAD_ARGUMENTS)
def test_bad_arguments_are_named(options, message):
    with pytest.raises(ValueError, match="^" + re.escape("MeanAveragePrecision: " + message)):
        MeanAveragePrecision(**options)


def test_a_bad_update_leaves_the_state_as_it_was():
    predictions, targets = make_images(14, num_images=10)
    metric = MeanAveragePrecision()
    expected = _computed(metric, predictions, targets)
    bad = as_tensors(predictions)
    bad[3]["boxes"] = bad[3]["boxes"][:, :3]
    with pytest.raises(ValueError, match=re.escape('predictions[3]["boxes"]: must have shape')):
        metric.update(bad, as_tensors(targets))
    after = metric.compute()
    assert all(torch.equal(after[k], v) for k, v in expected.items())


def test_tensors_with_gradients_are_read_without_them():
    predictions, targets = make_images(15, num_images=12)
    plain = _computed(MeanAveragePrecision(), predictions, targets)
    tensors = as_tensors(predictions)
    for image in tensors:
        image["scores"].requires_grad_(True)
    metric = MeanAveragePrecision()
    metric.update(tensors, as_tensors(targets))
    assert all(torch.equal(metric.compute()[k], v) for k, v in plain.items())


@pytest.mark.parametrize("warn", [True, False])
def test_more_predictions_than_the_limit_warn(warn):
    predictions, targets = make_images(24, num_images=6)
    image = predictions[2]
    predictions[2] = {k: np.concatenate([v] * 40)[:101] for k, v in image.items()}
    assert len(image["scores"]) and len(predictions[2]["scores"]) == 101
    metric = MeanAveragePrecision()
    metric.warn_on_many_detections = warn
    message = "MeanAveragePrecision: an image has 101 predictions, more than the largest "
    if warn:
        with pytest.warns(UserWarning, match="^" + re.escape(message)):
            metric.update(as_tensors(predictions), as_tensors(targets))
    else:
        metric.update(as_tensors(predictions), as_tensors(targets))
    assert metric.pred_counts[0].tolist()[2] == 101


def _updated(predictions, targets, batch=4, **options):
    metric = MeanAveragePrecision(**options)
    for first in range(0, len(targets), batch):
        metric.update(
            as_tensors(predictions[first : first + batch]),
            as_tensors(targets[first : first + batch]),
        )
    return metric


def _assert_equal_results(ours, expected):
    assert list(ours) == list(expected)
    for name, value in expected.items():
        assert torch.equal(ours[name], value), name


STATE_CASES = [
    pytest.param(_boxes(16), {"class_metrics": True}, id="bbox"),
    pytest.param(make_mask_images(17, num_images=16), {"iou_type": ("bbox", "segm")}, id="masks"),
]


@pytest.mark.parametrize(("data", "options"), STATE_CASES)
def test_state_dict_round_trip(data, options):
    predictions, targets = data
    metric = _updated(predictions, targets, **options)
    expected = metric.compute()
    assert dict(metric.state_dict()) == {}  # torchmetrics' default: states not persistent
    metric.persistent(True)
    buffer = io.BytesIO()
    torch.save(metric.state_dict(), buffer)
    buffer.seek(0)
    state = torch.load(buffer)
    assert sorted(state) == sorted(STATE_NAMES)
    restored = MeanAveragePrecision(**options)
    restored.load_state_dict(state)
    _assert_equal_results(restored.compute(), expected)


@pytest.mark.parametrize(("data", "options"), STATE_CASES)
def test_to_cpu_merge_state_and_forward(data, options):
    predictions, targets = data
    whole = _updated(predictions, targets, **options).compute()
    first = _updated(predictions[:9], targets[:9], **options)
    second = _updated(predictions[9:], targets[9:], **options)
    assert first.to("cpu") is first
    assert first.pred_boxes[0].dtype == torch.float64
    first.merge_state(second)
    _assert_equal_results(first.compute(), whole)
    stepped = MeanAveragePrecision(**options)
    batch_values = [
        stepped(as_tensors(predictions[i : i + 5]), as_tensors(targets[i : i + 5]))
        for i in range(0, len(targets), 5)
    ]
    _assert_equal_results(
        batch_values[1], _updated(predictions[5:10], targets[5:10], **options).compute()
    )
    _assert_equal_results(stepped.compute(), whole)


@pytest.mark.parametrize(
    "change",
    [
        lambda m: m.set_dtype(torch.float16),
        lambda m: m.to(torch.float32),
        lambda m: m.half(),
        lambda m: m.to("cpu", torch.bfloat16),
    ],
    ids=["set_dtype", "to-dtype", "half", "to-device-and-dtype"],
)
def test_dtype_changes_leave_the_state_exact(change):
    predictions, targets = make_images(25, num_images=10)
    metric = _updated(predictions, targets, class_metrics=True)
    expected = metric.compute()
    change(metric)
    assert metric.pred_boxes[0].dtype == torch.float64
    assert metric.pred_counts[0].dtype == torch.int64
    assert metric.target_crowd[0].dtype == torch.uint8
    _assert_equal_results(metric.compute(), expected)


@pytest.mark.parametrize(
    ("other", "message"),
    [
        (
            MeanAveragePrecision(iou_thresholds=[0.5]),
            "merge_state: cannot merge metrics with different iou_thresholds; got [0.5, ",
        ),
        ({"pred_boxes": []}, "merge_state: needs a MeanAveragePrecision or its metric_state"),
    ],
    ids=["other-thresholds", "not-a-state"],
)
def test_merge_state_refuses_another_kind_of_state(other, message):
    metric = _updated(*make_images(22, num_images=6))
    expected = metric.compute()
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        metric.merge_state(other)
    _assert_equal_results(metric.compute(), expected)


def test_plot_returns_a_figure():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    from matplotlib import pyplot

    predictions, targets = make_images(18, num_images=10)
    metric = _updated(predictions, targets)
    figure, axes = metric.plot()
    assert isinstance(figure, matplotlib.figure.Figure)
    assert axes in figure.axes
    values = [metric.compute(), metric.compute()]
    figure, axes = metric.plot(values)
    assert len(axes.lines) > 0
    pyplot.close("all")


def test_sync_in_two_processes_through_torchmetrics(tmp_path):
    pytest.importorskip("torch.distributed")
    predictions, targets = make_mask_images(19, num_images=21)
    options = {"iou_type": ("bbox", "segm"), "class_metrics": True, "extended_summary": True}
    expected = _updated(predictions, targets, **options).compute()
    worker = os.path.join(os.path.dirname(__file__), "torchmetrics_worker.py")
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo")
    # Rank 1 has no images at all: its empty states still gather.
    shares = ["0:21", "21:21"]
    processes = [
        subprocess.Popen(
            [
                sys.executable,
                worker,
                str(rank),
                "2",
                str(tmp_path / "rendezvous"),
                str(tmp_path / f"result-{rank}.pickle"),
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
        assert sorted(result) == sorted(expected)
        for name, value in expected.items():
            if name.endswith("ious"):
                assert sorted(result[name]) == sorted(value)
                continue
            assert torch.equal(result[name], value), (rank, name)


def test_detection_metric_returns_tensors_when_given_tensors():
    predictions, targets = make_images(20, num_images=12)
    metric = DetectionMetric(class_metrics=True)
    metric.update(as_tensors(predictions), as_tensors(targets))
    results = metric.compute()
    assert {type(v) for v in results.values()} == {torch.Tensor}
    assert results["map"].dtype == torch.float64 and results["map"].ndim == 0
    assert results["classes"].dtype == torch.int64
    # The same numbers as from NumPy input, and through a pickled state.
    numpy_metric = DetectionMetric(class_metrics=True)
    numpy_metric.update(predictions, targets)
    for name, value in numpy_metric.compute().items():
        np.testing.assert_array_equal(results[name].numpy(), value, err_msg=name)
    restored = pickle.loads(pickle.dumps(metric)).compute()
    assert {type(v) for v in restored.values()} == {torch.Tensor}
    numpy_metric.merge(metric)
    assert {type(v) for v in numpy_metric.compute().values()} == {torch.Tensor}


# Lightning 2.6 with torch 2.13 warns of its own use of torch's tree specs.
@pytest.mark.filterwarnings("ignore:.*treespec, LeafSpec:FutureWarning")
@pytest.mark.filterwarnings("ignore:.*does not have many workers")
def test_lightning_logs_the_scalar_results(tmp_path):
    lightning = pytest.importorskip("lightning")
    predictions, targets = make_images(21, num_images=12)
    batches = [
        (as_tensors(predictions[i : i + 4]), as_tensors(targets[i : i + 4]))
        for i in range(0, 12, 4)
    ]
    expected = _updated(predictions, targets, class_metrics=True).compute()

    class Detector(lightning.LightningModule):
        def __init__(self):
            super().__init__()
            self.layer = torch.nn.Linear(1, 1)
            self.metric = MeanAveragePrecision(class_metrics=True)

        def validation_step(self, batch, index):
            self.metric.update(*batch)

        def on_validation_epoch_end(self):
            results = self.metric.compute()
            self.log_dict({k: v for k, v in results.items() if v.ndim == 0 and k != "classes"})
            for label, value in zip(results["classes"].tolist(), results["map_per_class"]):
                self.log(f"map_class_{label}", value)
            self.metric.reset()

    trainer = lightning.Trainer(
        accelerator="cpu",
        logger=False,
        enable_checkpointing=False,
        enable_progress_bar=False,
        enable_model_summary=False,
        max_epochs=1,
        default_root_dir=tmp_path,
    )
    # One batch of images per step, as a detection data set's loader gives them.
    loader = torch.utils.data.DataLoader(batches, batch_size=None)
    (logged,) = trainer.validate(Detector(), dataloaders=loader, verbose=False)
    scalars = {k: v for k, v in expected.items() if v.ndim == 0 and k != "classes"}
    per_class = {
        f"map_class_{label}": value
        for label, value in zip(expected["classes"].tolist(), expected["map_per_class"])
    }
    assert sorted(logged) == sorted({**scalars, **per_class})
    for name, value in {**scalars, **per_class}.items():
        assert logged[name] == value.item(), name
