"""The trivex-eval command: its tables run in this process through
`cli.main`, its entry points, broken pipes and progress as separate
processes."""

import copy
import importlib.metadata
import json
import os
import pty
import subprocess
import sys

import numpy as np
import pytest
from pycocotools import mask as mask_utils

import cocogen
import official
import trivex_eval
import trivex_eval.synthetic
import trivex_eval_api_cpp
from command import run, run_process
from frontend_cases import BAD_INPUTS, write_case
from trivex_eval.synthetic import generate


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    gt, results = generate(num_images=80, num_categories=5, seed=21)
    folder = tmp_path_factory.mktemp("coco")
    gt_path, res_path = folder / "gt.json", folder / "results.json"
    gt_path.write_text(json.dumps(gt))
    res_path.write_text(json.dumps(results))
    return str(gt_path), str(res_path)


def _reference(gt_path, res_path, max_dets, **params):
    def configure(p):
        p.maxDets = max_dets
        for name, value in params.items():
            setattr(p, name, value)

    evaluation = official.official_cocoeval(gt_path, res_path, "bbox", configure)
    return evaluation, official.summary(evaluation)


AP_NAMES = ["AP", "AP50", "AP75", "APs", "APm", "APl"]
DEFAULT_THRESHOLDS = [0.5 + 0.05 * i for i in range(10)]


@pytest.mark.parametrize(
    "max_dets, recall_names",
    [
        pytest.param([1, 10, 100], ["AR1", "AR10", "AR100"], id="default"),
        pytest.param([10, 100, 300], ["AR10", "AR100", "AR300"], id="10-100-300"),
        pytest.param([300, 1, 10], ["AR1", "AR10", "AR300"], id="unsorted"),
    ],
)
def test_summary_and_json_equal_the_reference(files, tmp_path, max_dets, recall_names):
    out = tmp_path / "stats.json"
    done = run(*files, "--max-dets", ",".join(map(str, max_dets)), "--json", str(out))
    reference, text = _reference(*files, max_dets)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == text
    report = json.loads(out.read_text())
    assert list(report) == [
        "mode",
        "iou_type",
        "max_dets",
        "iou_thrs",
        "use_cats",
        "metrics",
        "stats",
        "summary",
    ]
    official.assert_same_numbers(report["stats"], reference.stats)
    assert list(report["metrics"]) == AP_NAMES + recall_names + ["ARs", "ARm", "ARl"]
    assert list(report["metrics"].values()) == report["stats"]
    assert report["max_dets"] == sorted(max_dets)
    np.testing.assert_allclose(report["iou_thrs"], DEFAULT_THRESHOLDS, rtol=0, atol=1e-12)
    assert (report["mode"], report["iou_type"], report["use_cats"]) == ("official", "bbox", True)
    assert report["summary"] == text.splitlines()


@pytest.mark.parametrize("corrected", [False, True], ids=["official", "corrected"])
def test_segm_area_rule_and_its_mode_in_the_json(tmp_path, corrected):
    """Segm results with boxes wider than their masks: by default their box
    area places them, as in the official API; --corrected takes the mask
    area, the official numbers of the same results without boxes."""
    data = cocogen.generate(2, "polygon")
    with_boxes = copy.deepcopy(data.dt)
    for d in with_boxes:
        d["bbox"] = [float(v) for v in mask_utils.toBbox(d["segmentation"])]
        d["bbox"][2] += 1.0
    gt_path, res_path, out = tmp_path / "gt.json", tmp_path / "res.json", tmp_path / "out.json"
    gt_path.write_text(json.dumps(data.gt))
    res_path.write_text(json.dumps(with_boxes))
    flags = ["--corrected"] if corrected else []
    done = run(str(gt_path), str(res_path), "--iou-type", "segm", *flags, "--json", str(out))
    reference = official.official_cocoeval(data.gt, data.dt if corrected else with_boxes, "segm")
    assert (done.returncode, done.stdout) == (0, official.summary(reference))
    assert ("area differs from their mask's" in done.stderr) == corrected
    report = json.loads(out.read_text())
    assert report["mode"] == ("corrected" if corrected else "official")
    official.assert_same_numbers(report["stats"], reference.stats)


def _ground_truth_ids(gt_path):
    with open(gt_path, encoding="utf-8") as handle:
        data = json.load(handle)
    return [image["id"] for image in data["images"]]


# Options of the evaluation against the reference with the same parameters;
# each builds (arguments, reference parameters) from the ground truth's image ids.
OPTIONS = [
    pytest.param(
        lambda ids: (["--iou-thrs", "0.3,0.5,0.7"], {"iouThrs": np.array([0.3, 0.5, 0.7])}),
        id="iou-thrs",
    ),
    pytest.param(
        lambda ids: (["--iou-thrs", "0.6"], {"iouThrs": np.array([0.6])}),
        id="iou-thrs-without-0.5-and-0.75",
    ),
    pytest.param(
        lambda ids: (["--img-ids", ",".join(map(str, ids[5:40]))], {"imgIds": ids[5:40]}),
        id="img-ids",
    ),
    pytest.param(lambda ids: (["--cat-ids", "12,6"], {"catIds": [6, 12]}), id="cat-ids"),
    pytest.param(lambda ids: (["--no-cats"], {"useCats": 0}), id="no-cats"),
    pytest.param(
        lambda ids: (
            [
                "--no-cats",
                "--cat-ids",
                "3,9",
                "--img-ids",
                f"{ids[3]},{ids[1]},{ids[3]}",
                "--max-dets",
                "1,10,300",
            ],
            {"useCats": 0, "catIds": [3, 9], "imgIds": [ids[1], ids[3]], "maxDets": [1, 10, 300]},
        ),
        id="combined",
    ),
]


@pytest.mark.parametrize("make", OPTIONS)
def test_options_equal_the_reference_and_json_to_stdout(files, tmp_path, make):
    args, params = make(_ground_truth_ids(files[0]))
    max_dets = params.pop("maxDets", [1, 10, 100])
    reference, text = _reference(*files, max_dets, **params)
    out = tmp_path / "stats.json"
    to_file = run(*files, *args, "--json", str(out))
    assert (to_file.returncode, to_file.stderr, to_file.stdout) == (0, "", text)
    to_stdout = run(*files, *args, "--json", "-")
    # The JSON alone on stdout, the summary a person reads on stderr.
    assert (to_stdout.returncode, to_stdout.stderr) == (0, text)
    report = json.loads(to_stdout.stdout)
    assert report == json.loads(out.read_text())
    official.assert_same_numbers(report["stats"], reference.stats)
    np.testing.assert_allclose(report["iou_thrs"], reference.params.iouThrs, rtol=0, atol=1e-12)
    assert report["use_cats"] == bool(reference.params.useCats)


def test_per_class_json_to_stdout(files):
    done = run(*files, "--per-class", "--json", "-")
    assert done.returncode == 0
    report = json.loads(done.stdout)
    assert list(report["per_class"]) == ["3", "6", "9", "12", "15"]
    assert done.stderr.splitlines()[:12] == report["summary"]
    assert done.stderr.splitlines()[13].split()[:2] == ["id", "category"]


@pytest.mark.parametrize("args", [["--version"], ["demo", "--version"]], ids=["main", "demo"])
def test_version(args):
    done = run(*args)
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        f"trivex-eval {trivex_eval.__version__}\n",
        "",
    )


def test_version_is_the_installed_distributions():
    assert trivex_eval.__version__ == importlib.metadata.version("trivex-eval")
    assert trivex_eval.__version__ == trivex_eval_api_cpp.__version__


def test_closed_stdout_ends_quietly(files):
    # The reader is gone before anything is written, as with `| head -0`.
    process = subprocess.Popen(
        [sys.executable, "-m", "trivex_eval", *files],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    process.stdout.close()
    _, stderr = process.communicate(timeout=120)
    assert (process.returncode, stderr) == (1, "")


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
        assert row.split() == [
            category,
            values["name"],
            *["n/a" if values[name] < 0 else f"{values[name]:.3f}" for name in names],
        ]


def test_demo_and_entry_point():
    script = os.path.join(os.path.dirname(sys.executable), "trivex-eval")
    done = subprocess.run(
        [script, "demo", "--images", "40", "--seed", "2"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    note, *lines = done.stdout.splitlines()
    assert note == (
        "trivex-eval demo: synthetic data (40 images, seed 2), generated for "
        "this run, not a real data set"
    )
    assert len(lines) == 12
    assert lines[0].startswith(" Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all |")
    as_json = run_process("demo", "--images", "40", "--seed", "2", "--json", "-")
    assert (as_json.returncode, as_json.stderr) == (0, done.stdout)
    report = json.loads(as_json.stdout)
    assert (report["synthetic"], report["summary"]) == ({"images": 40, "seed": 2}, lines)
    # the demo's data evaluated by the reference prints the same summary
    gt, results = generate(num_images=40, seed=2)
    evaluation = official.official_cocoeval(gt, results, "bbox")
    assert "\n".join(lines) + "\n" == official.summary(evaluation)


def _on_a_terminal(*args):
    """The command run as a process with stderr on a terminal: the finished
    process and what the terminal showed."""
    controller, terminal = pty.openpty()
    try:
        done = run_process(*args, stderr=terminal)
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
    return done, b"".join(chunks).decode()


def test_plot_progress_on_a_terminal(tmp_path):
    done, shown = _on_a_terminal("demo", "--images", "30", "--plot", tmp_path / "plots")
    assert done.returncode == 0
    # One line, drawn over: the terminal turns each newline into CR LF.
    counts = [f"\rtrivex-eval: drawing plots {n}/12" for n in range(1, 13)]
    assert "".join(counts) + "\r\n" in shown
    assert f"trivex-eval: wrote 12 plots to {tmp_path / 'plots'}" in shown


def test_progress_only_on_a_terminal(files):
    done, shown = _on_a_terminal(*files)
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 12
    for phase in (
        "loading the ground truth",
        "loading the results",
        "preparing annotations",
        "evaluating and accumulating",
    ):
        assert f"trivex-eval: {phase} ..." in shown
    # with a pipe, the other tests see an empty stderr


@pytest.mark.parametrize("build, message", BAD_INPUTS)
def test_bad_input_exits_with_one_line(tmp_path, build, message):
    gt_path, res_path = write_case(tmp_path, build)
    done = run(gt_path, res_path)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == f"trivex-eval: error: {message.format(gt=gt_path, res=res_path)}\n"


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(
            ["--iou-type", "mask"],
            '--iou-type: mask is not supported; only "bbox", "segm" and "keypoints" are',
            id="iou-type",
        ),
        pytest.param(
            ["--max-dets", "1,10"],
            "argument --max-dets: --max-dets needs at least three "
            "non-negative limits, such as 1,10,100; got '1,10'",
            id="two-limits",
        ),
        pytest.param(
            ["--max-dets", "a,b,c"],
            "argument --max-dets: --max-dets must be "
            "comma-separated integers, such as 1,10,100; got 'a,b,c'",
            id="not-integers",
        ),
        pytest.param(
            ["--json", "/nonexistent-dir/out.json"],
            "/nonexistent-dir/out.json: cannot write the file: No such file or directory",
            id="json-unwritable",
        ),
        pytest.param(["--frobnicate"], "unrecognized arguments: --frobnicate", id="unknown-option"),
        pytest.param(
            ["--max-dets", "1,1,100"],
            "argument --max-dets: --max-dets limits must differ from each other; got '1,1,100'",
            id="repeated-limit",
        ),
        pytest.param(
            ["--iou-thrs", "0.5,1.5"],
            "argument --iou-thrs: --iou-thrs must be "
            "comma-separated numbers from 0 to 1, such as 0.5,0.75; got '0.5,1.5'",
            id="threshold-above-1",
        ),
        pytest.param(
            ["--iou-thrs", "0.5,nan"],
            "argument --iou-thrs: --iou-thrs must be "
            "comma-separated numbers from 0 to 1, such as 0.5,0.75; got '0.5,nan'",
            id="threshold-nan",
        ),
        pytest.param(
            ["--iou-thrs", "0.5,"],
            "argument --iou-thrs: --iou-thrs must be "
            "comma-separated numbers from 0 to 1, such as 0.5,0.75; got '0.5,'",
            id="threshold-empty",
        ),
        pytest.param(
            ["--iou-thrs", "0.5,0.50"],
            "argument --iou-thrs: --iou-thrs thresholds "
            "must differ from each other; got '0.5,0.50'",
            id="threshold-repeated",
        ),
        pytest.param(
            ["--img-ids", "1,,2"],
            "argument --img-ids: must be comma-separated ids, such as 1,2,3; got '1,,2'",
            id="img-ids-empty-item",
        ),
        pytest.param(
            ["--img-ids", "999999"], "--img-ids: 999999 is not an id of {gt}", id="img-ids-unknown"
        ),
        pytest.param(
            ["--img-ids", "abc"], "--img-ids: abc is not an id of {gt}", id="img-ids-not-a-number"
        ),
        pytest.param(
            ["--cat-ids", "3,4"], "--cat-ids: 4 is not an id of {gt}", id="cat-ids-unknown"
        ),
        pytest.param(
            ["--no-cats", "--per-class"],
            "--per-class: needs categories; it cannot be used with --no-cats",
            id="per-class-without-categories",
        ),
    ],
)
def test_usage_errors(files, args, message):
    done = run(*files, *args)
    assert done.returncode == 2
    assert done.stderr == f"trivex-eval: error: {message.format(gt=files[0])}\n"


def test_missing_arguments_and_bad_demo_size():
    done = run("only-one.json")
    assert (done.returncode, done.stderr) == (
        2,
        "trivex-eval: error: the following arguments are required: RESULTS.json\n",
    )
    done = run("demo", "--images", "0")
    assert (done.returncode, done.stderr) == (
        2,
        "trivex-eval: error: argument --images: must be a positive integer; got '0'\n",
    )
    done = run("demo", "--images", "20", "--cat-ids", "2")
    assert (done.returncode, done.stdout, done.stderr) == (
        2,
        "",
        "trivex-eval: error: --cat-ids: 2 is not an id of the ground truth\n",
    )


DEMO_NOTE = (
    "trivex-eval demo: synthetic data (40 images, seed 3), generated for this run, "
    "not a real data set"
)


@pytest.mark.parametrize("iou_type", ["segm", "keypoints"])
def test_demo_masks_and_keypoints_equal_the_reference(iou_type):
    done = run("demo", "--images", "40", "--seed", "3", "--iou-type", iou_type, "--json", "-")
    assert done.returncode == 0
    note, *lines = done.stderr.splitlines()
    report = json.loads(done.stdout)
    assert (note, report["iou_type"], report["synthetic"]) == (
        DEMO_NOTE,
        iou_type,
        {"images": 40, "seed": 3},
    )
    gt, results = trivex_eval.synthetic.dataset(iou_type, 40, 3)
    assert all("bbox" not in result for result in results)
    expected = official.official_cocoeval(gt, results, iou_type)
    assert lines == report["summary"] == official.summary(expected).splitlines()
    official.assert_same_numbers(report["stats"], expected.stats)
    # Every part of the evaluation is exercised: something matches, not all.
    assert 0.1 < report["stats"][0] < 0.9


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_demo_lvis_equals_the_reference(iou_type, tmp_path, monkeypatch):
    done = run("demo", "--lvis", "--images", "40", "--seed", "3", "--iou-type", iou_type)
    assert (done.returncode, done.stderr) == (0, "")
    note, *lines = done.stdout.splitlines()
    assert note == DEMO_NOTE
    gt, results = trivex_eval.synthetic.dataset(iou_type, 40, 3, lvis=True)
    path = tmp_path / "gt.json"
    path.write_text(json.dumps(gt))
    official.lvis_numpy(monkeypatch)
    expected, text = official.official_lvis(str(path), results, iou_type=iou_type)
    assert lines == text.splitlines()
    assert 0.1 < expected.results["AP"] < 0.9


def test_demo_writes_the_files_the_command_reads(tmp_path):
    folder = tmp_path / "data"
    demo = run("demo", "--images", "30", "--seed", "1", "--iou-type", "segm", "--write", folder)
    assert (demo.returncode, demo.stderr) == (
        0,
        f"trivex-eval demo: wrote {folder}/gt.json and {folder}/results.json\n",
    )
    again = run(folder / "gt.json", folder / "results.json", "--iou-type", "segm")
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout == demo.stdout.split("\n", 1)[1]


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(
            ["--lvis", "--iou-type", "keypoints"],
            '--iou-type: keypoints is not supported with --lvis; use "bbox" or "segm"',
            id="lvis-keypoints",
        ),
        pytest.param(
            ["--iou-type", "boxes"],
            '--iou-type: boxes is not supported; only "bbox", "segm" and "keypoints" are',
            id="unknown-iou-type",
        ),
        pytest.param(
            ["--plot-all-classes"], "--plot-all-classes: needs --plot DIR", id="all-without-plot"
        ),
        pytest.param(["--lvis", "--per-class"], None, id="lvis-per-class"),
    ],
)
def test_demo_usage_errors(args, message):
    done = run("demo", "--images", "5", *args)
    assert (done.returncode, done.stdout) == (2, "")
    if message is None:  # the same message as the command's for its own data
        message = run("gt.json", "results.json", *args).stderr.split("error: ", 1)[1][:-1]
        assert message.startswith("--per-class: does not apply to --lvis")
    assert done.stderr == f"trivex-eval: error: {message}\n"


@pytest.mark.parametrize("args", [[], ["demo"]], ids=["main", "demo"])
def test_help_names_every_kind_of_evaluation(args):
    done = run(*args, "--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for words in ("boxes", "masks", "keypoints", "LVIS", "--iou-type", "--lvis", "--plot-all"):
        assert words in text
