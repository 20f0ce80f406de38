"""The trivex-eval command, run as a separate process."""

import contextlib
import copy
import io
import json
import os
import pty
import subprocess
import sys

import numpy as np
import pytest
from pycocotools.coco import COCO as ReferenceCOCO
from pycocotools.cocoeval import COCOeval as ReferenceCOCOeval

from frontend_cases import BAD_INPUTS, write_case
from trivex_eval.synthetic import generate


def run(*args, stderr=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "trivex_eval", *args], capture_output=False,
                          stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=120)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    gt, results = generate(num_images=80, num_categories=5, seed=21)
    folder = tmp_path_factory.mktemp("coco")
    gt_path, res_path = folder / "gt.json", folder / "results.json"
    gt_path.write_text(json.dumps(gt))
    res_path.write_text(json.dumps(results))
    return str(gt_path), str(res_path)


def _reference(gt_path, res_path, max_dets):
    with contextlib.redirect_stdout(io.StringIO()):
        gt = ReferenceCOCO(gt_path)
        evaluation = ReferenceCOCOeval(gt, gt.loadRes(res_path), "bbox")
        evaluation.params.maxDets = max_dets
        evaluation.evaluate()
        evaluation.accumulate()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        evaluation.summarize()
    return evaluation, out.getvalue()


@pytest.mark.parametrize("max_dets", [[1, 10, 100], [10, 100, 300]], ids=str)
def test_summary_and_json_equal_the_reference(files, tmp_path, max_dets):
    out = tmp_path / "stats.json"
    done = run(*files, "--max-dets", ",".join(map(str, max_dets)), "--json", str(out))
    reference, text = _reference(*files, max_dets)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == text
    report = json.loads(out.read_text())
    np.testing.assert_allclose(report["stats"], reference.stats, rtol=0, atol=1e-12)
    assert report["max_dets"] == max_dets
    assert report["summary"] == text.splitlines()
    assert "per_class" not in report


def test_per_class_table_and_json(files, tmp_path):
    out = tmp_path / "stats.json"
    done = run(*files, "--per-class", "--json", str(out))
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    names = ["AP", "AP50", "AP75", "APs", "APm", "APl", "AR"]
    assert lines[12] == "" and lines[13].split() == ["id", "category", *names]
    report = json.loads(out.read_text())
    assert list(report["per_class"]) == ["3", "6", "9", "12", "15"]
    for row, (category, values) in zip(lines[14:], report["per_class"].items()):
        assert list(values) == ["name", *names]
        assert row.split() == [category, values["name"], *[
            "n/a" if values[name] < 0 else f"{values[name]:.3f}" for name in names]]


def test_demo_and_entry_point():
    script = os.path.join(os.path.dirname(sys.executable), "trivex-eval")
    done = subprocess.run([script, "demo", "--images", "40", "--seed", "2"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert len(lines) == 12
    assert lines[0].startswith(" Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all |")
    # the demo's data evaluated by the reference prints the same summary
    gt, results = generate(num_images=40, seed=2)
    with contextlib.redirect_stdout(io.StringIO()):
        coco = ReferenceCOCO()
        coco.dataset = copy.deepcopy(gt)
        coco.createIndex()
        evaluation = ReferenceCOCOeval(coco, coco.loadRes(results), "bbox")
        evaluation.evaluate()
        evaluation.accumulate()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        evaluation.summarize()
    assert done.stdout == out.getvalue()


def test_progress_only_on_a_terminal(files):
    controller, terminal = pty.openpty()
    try:
        done = run(*files, stderr=terminal)
    finally:
        os.close(terminal)
    chunks = []
    try:
        while chunk := os.read(controller, 4096):
            chunks.append(chunk)
    except OSError:  # EIO: the terminal end is closed and everything was read
        pass
    finally:
        os.close(controller)
    shown = b"".join(chunks).decode()
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 12
    for phase in ("loading the ground truth", "loading the results", "preparing annotations",
                  "evaluating and accumulating"):
        assert f"trivex-eval: {phase} ..." in shown
    # with a pipe, the other tests see an empty stderr


@pytest.mark.parametrize("build, message", BAD_INPUTS)
def test_bad_input_exits_with_one_line(tmp_path, build, message):
    gt_path, res_path = write_case(tmp_path, build)
    done = run(gt_path, res_path)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == f"trivex-eval: error: {message.format(gt=gt_path, res=res_path)}\n"


@pytest.mark.parametrize("args, message", [
    pytest.param(["--iou-type", "mask"],
                 '--iou-type mask is not supported; only "bbox", "segm" and "keypoints" are',
                 id="iou-type"),
    pytest.param(["--max-dets", "1,10"], "argument --max-dets: --max-dets needs at least three "
                 "non-negative limits, such as 1,10,100; got '1,10'", id="two-limits"),
    pytest.param(["--max-dets", "a,b,c"], "argument --max-dets: --max-dets must be "
                 "comma-separated integers, such as 1,10,100; got 'a,b,c'", id="not-integers"),
    pytest.param(["--json", "/nonexistent-dir/out.json"],
                 "cannot write /nonexistent-dir/out.json: No such file or directory",
                 id="json-unwritable"),
    pytest.param(["--frobnicate"], "unrecognized arguments: --frobnicate", id="unknown-option"),
])
def test_usage_errors(files, args, message):
    done = run(*files, *args)
    assert done.returncode == 2
    assert done.stderr == f"trivex-eval: error: {message}\n"


def test_missing_arguments_and_bad_demo_size():
    done = run("only-one.json")
    assert (done.returncode, done.stderr) == (
        2, "trivex-eval: error: the following arguments are required: RESULTS.json\n")
    done = run("demo", "--images", "0")
    assert (done.returncode, done.stderr) == (
        2, "trivex-eval: error: argument --images: must be a positive integer; got '0'\n")
