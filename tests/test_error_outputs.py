"""The error breakdown's outputs: the per-image table against tidecv's
errors, the files and picture it writes, and the --tide command option."""

import csv
import json

import numpy as np
import pytest

import command
from cocogen import SMALL, generate
from test_errors import TIDE_TYPES, evaluated, tide_run
from trivex_eval import COCO, COCOeval
from trivex_eval.analysis import error_breakdown, image_errors
from trivex_eval.analysis.images import COLUMNS

pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402
from PIL import Image  # noqa: E402  (a dependency of matplotlib)


@pytest.fixture(scope="module")
def data():
    return generate(9, "bbox", SMALL)


@pytest.fixture(scope="module")
def breakdown(data):
    return error_breakdown(evaluated(data, "bbox"))


def test_errors_per_image_equal_tidecvs(data, breakdown):
    table = image_errors(breakdown)
    run = tide_run(data, breakdown, "bbox")
    for name, kind in TIDE_TYPES.items():
        theirs = np.zeros(len(table.image_ids), dtype=np.int64)
        for error in run.error_dict[kind]:
            item = error.gt if name == "miss" else error.pred
            theirs[table.image_ids.index(item["image"])] += 1
        np.testing.assert_array_equal(table.counts[name], theirs, err_msg=name)
    found = np.bincount(
        [table.image_ids.index(p["image"]) for p in run.preds.annotations if p.get("used")],
        minlength=len(table.image_ids),
    )
    np.testing.assert_array_equal(table.counts["tp"], found)


def test_worst_images_are_those_with_most_errors(breakdown):
    table = image_errors(breakdown)
    worst = table.worst(5)
    errors = table.errors
    assert errors[worst].tolist() == sorted(errors, reverse=True)[:5]
    assert errors.sum() == sum(int(breakdown.counts[n].sum()) for n in COLUMNS[1:])
    with pytest.raises(ValueError, match="n must be a non-negative integer"):
        table.worst(-1)


def test_files_and_picture(breakdown, tmp_path, monkeypatch):
    drawn = {}
    save = Figure.savefig

    def savefig(figure, path, **options):
        drawn[str(path)] = [
            [bar.get_width() for bar in c] for ax in figure.axes for c in ax.containers
        ]
        return save(figure, path, **options)

    monkeypatch.setattr(Figure, "savefig", savefig)
    paths = breakdown.write(tmp_path)
    assert [p.name for p in paths] == ["errors.json", "errors.csv", "errors.png"]
    with Image.open(paths[2]) as image:
        assert image.size == (800, 360)
    assert drawn[str(paths[2])] == [
        [breakdown.dap[n] for n in ("cls", "loc", "both", "dupe", "bkg", "miss")],
        [breakdown.dap["FP"], breakdown.dap["FN"]],
    ]
    written = json.loads(paths[0].read_text())
    assert written["dap"] == breakdown.dap
    assert [c["id"] for c in written["categories"]] == breakdown.category_ids
    with paths[1].open() as handle:
        rows = list(csv.DictReader(handle))
    assert [int(r["miss"]) for r in rows] == breakdown.counts["miss"].tolist()
    section = breakdown.section(tmp_path)
    assert section.images == ("errors.png",)
    table = image_errors(breakdown)
    image_paths = table.write(tmp_path, worst=3)
    assert len(json.loads(image_paths[1].read_text())["worst"]) == 3
    with image_paths[0].open() as handle:
        assert [int(r["errors"]) for r in csv.DictReader(handle)] == table.errors.tolist()


def test_command_prints_the_table_and_writes_the_json(data, tmp_path):
    gt_path, res_path, out = tmp_path / "gt.json", tmp_path / "res.json", tmp_path / "out.json"
    gt_path.write_text(json.dumps(data.gt))
    res_path.write_text(json.dumps(data.dt))
    done = command.run(gt_path, res_path, "--tide", "--json", out)
    assert done.returncode == 0, done.stderr
    coco = COCO(str(gt_path))
    ev = COCOeval(coco, coco.loadRes(str(res_path)), "bbox")
    ev.evaluate()
    expected = error_breakdown(ev)
    assert done.stdout.endswith(expected.table())
    assert json.loads(out.read_text())["tide"]["dap"] == expected.dap


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--iou-type", "keypoints"], "--tide: the error breakdown applies to boxes and masks"),
        (["--no-cats"], "--tide: the error breakdown applies"),
    ],
)
def test_command_refuses(data, tmp_path, options, message):
    gt_path, res_path = tmp_path / "gt.json", tmp_path / "res.json"
    gt_path.write_text(json.dumps(data.gt))
    res_path.write_text(json.dumps(data.dt))
    done = command.run(*options, gt_path, res_path, "--tide")
    assert done.returncode == 2
    assert message in done.stderr


def test_command_lvis_tide(tmp_path):
    import lvisgen
    from trivex_eval.lvis import LVIS, LVISEval, LVISResults

    gt_dict, results = lvisgen.generate(5)
    gt_path, res_path = tmp_path / "lvis.json", tmp_path / "res.json"
    gt_path.write_text(json.dumps(gt_dict))
    res_path.write_text(json.dumps(results))
    done = command.run("--lvis", gt_path, res_path, "--tide", "--json", "-")
    assert done.returncode == 0, done.stderr
    gt = LVIS(str(gt_path))
    ev = LVISEval(gt, LVISResults(gt, str(res_path)), "bbox")
    ev.evaluate()
    expected = error_breakdown(ev)
    assert done.stderr.endswith(expected.table())
    assert json.loads(done.stdout)["tide"]["dap"] == expected.dap
