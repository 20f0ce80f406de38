"""Precision-recall pictures: written, valid PNG files of the expected size,
drawn from the evaluation's tables; a clear message without matplotlib."""

import copy
import dataclasses
import re
import sys

import numpy as np
import pytest

import command
import trivex_eval.synthetic
from trivex_eval import COCO, COCOeval, cli, plot
from trivex_eval.synthetic import generate

pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402
from PIL import Image  # noqa: E402  (a dependency of matplotlib)


@pytest.fixture(scope="module")
def evaluation():
    gt, results = generate(num_images=60, num_categories=4, seed=5)
    # A category that nobody annotated gets no curve and an n/a bar.
    gt["categories"].append({"id": 99, "name": "unseen"})
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    evaluation.params.iouThrs = np.array([0.5, 0.75, 0.9])
    evaluation.evaluate()
    evaluation.accumulate()
    return evaluation


@pytest.fixture
def drawn(monkeypatch):
    """What each saved figure holds: {file name: [(x, y) of every line]}, and
    the bar widths of bar charts."""
    record = {}
    save = Figure.savefig

    def savefig(figure, path, **options):
        axes = figure.axes
        # Pictures are drawn in a hidden folder, then moved into place.
        legends = [ax.get_legend() for ax in axes if ax.get_legend() is not None]
        renderer = figure.canvas.get_renderer()
        record[re.sub(r"/\.plots-[^/]+", "", str(path))] = {
            "lines": [line.get_xydata() for ax in axes for line in ax.lines],
            "bars": [
                [bar.get_width() for bar in container] for ax in axes for container in ax.containers
            ],
            "labels": [text.get_text() for legend in legends for text in legend.get_texts()],
            # Pixels of the legends that lie over the axes' area.
            "covered": [
                _overlap(legend.get_window_extent(renderer), ax.get_window_extent(renderer))
                for ax in axes
                if (legend := ax.get_legend()) is not None
            ],
        }
        return save(figure, path, **options)

    monkeypatch.setattr(Figure, "savefig", savefig)
    return record


def _overlap(a, b):
    width = min(a.x1, b.x1) - max(a.x0, b.x0)
    height = min(a.y1, b.y1) - max(a.y0, b.y0)
    return max(width, 0) * max(height, 0)


def _assert_png(path, size):
    with open(path, "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"
    with Image.open(path) as image:
        image.verify()
    with Image.open(path) as image:
        assert image.size == size


def test_curves_and_bars_come_from_the_tables(evaluation, drawn, tmp_path):
    written = evaluation.plot_precision_recall(tmp_path / "out")
    folder = tmp_path / "out"
    precision = evaluation.eval["precision"][:, :, :, 0, -1]
    recall = np.asarray(evaluation.params.recThrs)
    annotated = [c for k, c in enumerate(evaluation.params.catIds) if precision[0, 0, k] > -1]
    assert annotated == [3, 6, 9, 12]
    assert written == [
        str(folder / "precision_recall.png"),
        str(folder / "ap_per_class.png"),
        *[str(folder / "classes" / f"precision_recall_{c}.png") for c in annotated],
    ]
    assert sorted(p.name for p in folder.rglob("*.png")) == sorted(
        p.rsplit("/", 1)[1] for p in written
    )
    for path in written:
        _assert_png(path, (800, 210) if path.endswith("ap_per_class.png") else (640, 480))

    # the mean curve: at each recall threshold, the mean over annotated categories
    lines = drawn[written[0]]["lines"]
    assert len(lines) == 3
    for t, line in enumerate(lines):
        np.testing.assert_array_equal(line[:, 0], recall)
        np.testing.assert_allclose(line[:, 1], precision[t, :, :4].mean(axis=1), rtol=0, atol=1e-12)
    # one category's curves are its own cells, exactly
    for k, path in enumerate(written[2:]):
        lines = drawn[path]["lines"]
        assert len(lines) == 3
        for t, line in enumerate(lines):
            np.testing.assert_array_equal(line[:, 1], precision[t, :, k])
    # bars: AP50 and AP 0.50:0.95 per category, none for the unannotated one
    table = evaluation.per_category()
    ap50, ap = drawn[written[1]]["bars"]
    assert ap50 == [table[c]["AP50"] for c in annotated] + [0.0]
    assert ap == [table[c]["AP"] for c in annotated] + [0.0]
    assert table[99]["AP"] == -1.0


def test_categories_merged_and_without_per_class_files(evaluation, tmp_path):
    gt, results = generate(num_images=20, num_categories=3, seed=6)
    coco = COCO(gt)
    merged = COCOeval(coco, coco.loadRes(results), "bbox")
    merged.params.useCats = 0
    merged.evaluate()
    merged.accumulate()
    assert merged.plot_precision_recall(tmp_path / "merged") == [
        str(tmp_path / "merged" / "precision_recall.png")
    ]
    assert evaluation.plot_precision_recall(tmp_path / "few", per_class=False, dpi=50) == [
        str(tmp_path / "few" / "precision_recall.png"),
        str(tmp_path / "few" / "ap_per_class.png"),
    ]
    _assert_png(tmp_path / "few" / "precision_recall.png", (320, 240))
    assert not (tmp_path / "few" / "classes").exists()


def test_pictures_draw_the_arrays_they_are_given(drawn, tmp_path):
    # Two thresholds, three recall points, two categories: the second has no
    # ground truth (-1), so no curve of its own and no part in the mean.
    precision = np.array([[[0.9, -1.0], [0.6, -1.0], [0.3, -1.0]], [[0.5, -1.0]] * 3])
    curves = plot.Curves(
        recall=np.array([0.0, 0.5, 1.0]),
        precision=precision,
        iou_thresholds=np.array([0.5, 0.75]),
        limit=7,
        categories=[(4, "cat"), (8, "dog")],
        ap=np.array([0.4, -1.0]),
        ap50=np.array([0.6, -1.0]),
    )
    written = plot.write_pictures(curves, tmp_path)
    assert [p.rsplit("/", 1)[1] for p in written] == [
        "precision_recall.png",
        "ap_per_class.png",
        "precision_recall_4.png",
    ]
    mean = drawn[written[0]]["lines"]
    assert [line[:, 1].tolist() for line in mean] == [[0.9, 0.6, 0.3], [0.5, 0.5, 0.5]]
    assert drawn[written[1]]["bars"] == [[0.6, 0.0], [0.4, 0.0]]
    merged = plot.write_pictures(
        dataclasses.replace(curves, categories=None, ap=None, ap50=None), tmp_path / "merged"
    )
    assert merged == [str(tmp_path / "merged" / "precision_recall.png")]


def test_bar_chart_height_is_capped():
    assert plot.bar_chart_height(5) == pytest.approx(2.1)
    assert plot.bar_chart_height(1203) == plot.BAR_MAX_HEIGHT


@pytest.mark.filterwarnings("ignore:COCOeval. the results set is empty:UserWarning")
def test_nothing_annotated(tmp_path):
    coco = COCO({"images": [{"id": 1}], "annotations": [], "categories": [{"id": 1, "name": "a"}]})
    evaluation = COCOeval(coco, coco.loadRes([]), "bbox")
    with pytest.warns(UserWarning, match="^COCOeval: the ground truth has no annotations"):
        evaluation.evaluate()
    evaluation.accumulate()
    written = evaluation.plot_precision_recall(tmp_path)
    assert [p.rsplit("/", 1)[1] for p in written] == ["precision_recall.png", "ap_per_class.png"]
    _assert_png(written[0], (640, 480))


def test_plot_before_accumulate():
    coco = COCO({"images": [], "annotations": [], "categories": []})
    with pytest.raises(
        RuntimeError, match="^" + re.escape("plot_precision_recall: call accumulate() first") + "$"
    ):
        COCOeval(coco, coco.loadRes([]), "bbox").plot_precision_recall("unused")


def test_without_matplotlib(evaluation, monkeypatch, tmp_path, capsys):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(ImportError, match=f"^{re.escape(plot.MISSING_MATPLOTLIB)}$"):
        evaluation.plot_precision_recall(tmp_path)
    assert list(tmp_path.iterdir()) == []
    assert cli.main(["demo", "--images", "5", "--plot", str(tmp_path / "p")]) == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"trivex-eval: error: --plot: {plot.MISSING_MATPLOTLIB}\n")
    assert plot.MISSING_MATPLOTLIB == (
        "plotting needs matplotlib, which is not installed: pip install matplotlib, or "
        'install trivex-eval with its "plot" extra (pip install ".[plot]" in a checkout)'
    )


def test_command_line_plot(tmp_path):
    plain = command.run("demo", "--images", "30", "--seed", "4")
    folder = tmp_path / "plots"
    done = command.run("demo", "--images", "30", "--seed", "4", "--plot", str(folder))
    assert (done.returncode, done.stdout) == (0, plain.stdout)
    files = sorted(str(p.relative_to(folder)) for p in folder.rglob("*.png"))
    assert done.stderr == f"trivex-eval: wrote {len(files)} plots to {folder}\n"
    assert files[:2] == ["ap_per_class.png", "classes/precision_recall_12.png"]
    assert "precision_recall.png" in files and len(files) == 12


def test_command_line_plot_into_a_file(tmp_path):
    target = tmp_path / "taken"
    target.write_text("")
    done = command.run("demo", "--images", "5", "--plot", str(target))
    assert done.returncode == 2
    assert done.stderr == f"trivex-eval: error: {target}: cannot write the plots: File exists\n"


def test_evaluation_is_left_as_it_was(evaluation, tmp_path):
    before = copy.deepcopy(evaluation.eval)
    evaluation.plot_precision_recall(tmp_path)
    for name in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(evaluation.eval[name], before[name])


def test_a_metric_evaluation_plots(tmp_path):
    from trivex_eval import DetectionMetric

    predictions = [
        {"boxes": [[0, 0, 10, 10], [20, 20, 40, 45]], "scores": [0.9, 0.8], "labels": [7, 8]}
    ]
    targets = [{"boxes": [[0, 0, 10, 11], [20, 20, 40, 40]], "labels": [7, 8]}]
    metric = DetectionMetric(extended_summary=True)
    metric.update(predictions, targets)
    evaluation = metric.evaluation()
    np.testing.assert_array_equal(evaluation.eval["precision"], metric.compute()["precision"])
    written = evaluation.plot_precision_recall(tmp_path)
    assert [p.rsplit("/", 1)[1] for p in written] == [
        "precision_recall.png",
        "ap_per_class.png",
        "precision_recall_7.png",
        "precision_recall_8.png",
    ]


def _curves(num_categories, seed=0):
    """Curves of `num_categories` categories whose AP is their position's
    rank in a seeded shuffle; the category at position 1 has no ground truth."""
    rng = np.random.default_rng(seed)
    ap = rng.permutation(num_categories) / num_categories
    precision = np.repeat(ap[None, None, :], 3, axis=1).repeat(2, axis=0)
    precision[:, :, 1] = -1.0
    ap[1] = -1.0
    return plot.Curves(
        recall=np.array([0.0, 0.5, 1.0]),
        precision=precision,
        iou_thresholds=np.array([0.5, 0.75]),
        limit=100,
        categories=[(c + 1, f"c{c + 1}") for c in range(num_categories)],
        ap=ap,
        ap50=ap,
    )


@pytest.mark.parametrize(
    "num_categories, all_classes, expected",
    [
        pytest.param(21, False, [0, *range(2, 21)], id="twenty-measured-all-drawn"),
        pytest.param(30, True, [0, *range(2, 30)], id="all-classes"),
        pytest.param(30, False, None, id="ten-best-ten-worst"),
    ],
)
def test_classes_to_draw(num_categories, all_classes, expected):
    curves = _curves(num_categories)
    measured = (curves.precision > -1).any(axis=(0, 1))
    chosen = plot.classes_to_draw(curves.ap, measured, all_classes)
    if expected is None:
        ranked = sorted(np.flatnonzero(measured), key=lambda k: curves.ap[k])
        expected = sorted(ranked[: plot.CLASS_PLOTS] + ranked[-plot.CLASS_PLOTS :])
        assert plot.CLASS_PLOTS == 10 and len(expected) == 20
    assert chosen == expected


def test_same_files_whatever_the_worker_count(tmp_path):
    curves = _curves(30)
    calls = {1: [], 3: []}
    written = {
        workers: plot.write_pictures(
            curves,
            tmp_path / str(workers),
            all_classes=True,
            progress=lambda done, total, w=workers: calls[w].append((done, total)),
            workers=workers,
        )
        for workers in calls
    }
    relative = [[p.rsplit(f"/{w}/", 1)[1] for p in paths] for w, paths in written.items()]
    assert relative[0] == relative[1] and len(relative[0]) == 2 + 29
    for name in relative[0]:
        assert (tmp_path / "1" / name).read_bytes() == (tmp_path / "3" / name).read_bytes()
    assert calls[1] == calls[3] == [(n, 31) for n in range(1, 32)]


@pytest.mark.parametrize("iou_type, word", [("bbox", "IoU"), ("keypoints", "OKS")])
def test_legends_name_the_similarity_and_cover_no_curve(drawn, tmp_path, iou_type, word):
    gt, results = trivex_eval.synthetic.dataset(iou_type, 30, 2)
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), iou_type)
    evaluation.evaluate()
    evaluation.accumulate()
    # In this process, where the drawings are recorded.
    written = plot.write_pictures(evaluation.curves(), tmp_path, workers=1)
    curve_pictures = [p for p in written if not p.endswith("ap_per_class.png")]
    assert len(curve_pictures) >= 2
    for path in curve_pictures:
        labels = drawn[path]["labels"]
        assert len(labels) == 10 and all(label.startswith(f"{word} 0.") for label in labels)
        assert drawn[path]["covered"] == [0]
