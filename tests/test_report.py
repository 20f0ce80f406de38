"""The analysis report: --analyze DIR writes every piece's files and one
page that shows them, escapes what came from the user's files, says where
a piece does not apply, and renders in a headless browser; the pictures
draw the computed arrays."""

import copy
import html
import io
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import cocogen
import command
import lvisgen
from trivex_eval import COCO, COCOeval
from trivex_eval.analysis import calibration, coco_analysis, operating_points
from trivex_eval.analysis.report import PIECES, Progress

pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402
from PIL import Image  # noqa: E402  (a dependency of matplotlib)

HOSTILE = '<img src=x onerror="alert(1)"> & "cats"/../'


def _write(tmp_path, name, value):
    path = tmp_path / name
    path.write_text(json.dumps(value), encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def dataset():
    data = cocogen.generate(11)
    gt = copy.deepcopy(data.gt)
    for n, category in enumerate(gt["categories"]):
        category["supercategory"] = ("animal", "vehicle")[n % 2]
    gt["categories"][1]["name"] = HOSTILE
    return gt, data.dt


@pytest.fixture(scope="module")
def report(dataset, tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    gt, dt = dataset
    done = command.run(
        _write(folder, "gt.json", gt), _write(folder, "dt.json", dt), "--analyze", folder / "out"
    )
    assert done.returncode == 0, done.stderr
    return folder / "out", done


def test_every_piece_is_written_and_shown(report):
    out, done = report
    manifest = json.loads((out / "plots.json").read_text())
    files = set(manifest["files"])
    assert {
        "index.html",
        "coco_analysis.json",
        "coco_analysis.csv",
        "operating_points.json",
        "operating_points.csv",
        "calibration.json",
        "calibration.csv",
        "calibration.png",
        "operating_points.png",
        "coco_analysis_overall_all.png",
        "coco_analysis/supercategory_animal.png",
        "errors.json",
        "confusion.json",
        "confusion.csv",
        "images.csv",
        "worst_images.json",
    } <= files
    assert files == {str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()} - {
        "plots.json"
    }
    page = (out / "index.html").read_text()
    titles = [name for name, _ in PIECES]
    assert titles[:3] == ["COCO analysis", "Operating points", "Calibration"]
    for title in titles:
        assert f"<h2>{title}</h2>" in page
    shown = re.findall(r'<img src="([^"]+)"', page)
    assert shown and all((out / name).is_file() for name in shown)
    assert {name for name in files if name.count("/") == 0 and name.endswith(".png")} <= set(shown)
    # One progress line per piece off a terminal, then where the page is.
    lines = done.stderr.splitlines()
    assert [line for line in lines if "analysis: [" in line] == [
        f"trivex-eval: analysis: [{n}/{len(titles)}] {title}" for n, title in enumerate(titles, 1)
    ]
    assert lines[-1].endswith(f"(open {out / 'index.html'})")


def test_user_text_is_escaped_on_the_page_and_in_file_names(report):
    out, _ = report
    page = (out / "index.html").read_text()
    assert HOSTILE not in page and "<img src=x" not in page
    assert html.escape(HOSTILE) in page
    assert all(".." not in p.name and "<" not in p.name for p in out.rglob("*"))


def test_the_files_hold_the_computed_numbers(report, dataset):
    out, _ = report
    gt, dt = dataset
    coco = COCO(copy.deepcopy(gt))
    evaluation = COCOeval(coco, coco.loadRes(copy.deepcopy(dt)), "bbox")
    evaluation.evaluate()
    assert json.loads((out / "coco_analysis.json").read_text()) == json.loads(
        json.dumps(coco_analysis(evaluation).to_dict())
    )
    assert json.loads((out / "operating_points.json").read_text()) == json.loads(
        json.dumps(operating_points(evaluation).to_dict())
    )
    assert json.loads((out / "calibration.json").read_text())["ece"] == calibration(evaluation).ece


def test_lvis_says_which_pieces_do_not_apply(tmp_path):
    gt, results = lvisgen.generate(3, num_images=12)
    done = command.run(
        "--lvis",
        _write(tmp_path, "gt.json", gt),
        _write(tmp_path, "dt.json", results),
        "--analyze",
        tmp_path / "out",
    )
    assert done.returncode == 0, done.stderr
    page = (tmp_path / "out" / "index.html").read_text()
    for piece in ("the COCO analysis", "operating points", "calibration"):
        line = f"{piece} does not apply under LVIS's federated rules"
        assert line in done.stderr
        assert html.escape(line) in page


@pytest.mark.parametrize(
    "where, message",
    [
        (lambda tmp: tmp / "file.txt", "cannot write the analysis: File exists"),
        (lambda tmp: tmp, "holds the ground truth file"),
    ],
)
def test_bad_folders_are_usage_errors_before_any_work(tmp_path, where, message):
    gt, dt = cocogen.generate(2).gt, cocogen.generate(2).dt
    (tmp_path / "file.txt").write_text("x")
    done = command.run(
        _write(tmp_path, "gt.json", gt),
        _write(tmp_path, "dt.json", dt),
        "--analyze",
        where(tmp_path),
    )
    assert done.returncode == 2
    assert message in done.stderr and "Average Precision" not in done.stdout


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_rewrites_one_line_on_a_terminal():
    stream = _Terminal()
    progress = Progress(stream)
    progress("[1/2] a long piece")
    progress("[2/2] b")
    progress.note("b: skipped")
    progress.done()
    first = "trivex-eval: analysis: [1/2] a long piece"
    second = "trivex-eval: analysis: [2/2] b"
    # The shorter line blanks what the longer one left; a note stays.
    assert stream.getvalue() == (
        f"\r{first}\r{second.ljust(len(first))}\r{' ' * len(second)}\r"
        "trivex-eval: analysis: b: skipped\n"
    )


@pytest.fixture
def drawn(monkeypatch):
    """What each saved figure holds: lines and bar heights, by file name."""
    record = {}
    save = Figure.savefig

    def savefig(figure, path, **options):
        axes = figure.axes[0]
        record[str(path).rsplit("/", 1)[-1]] = {
            "lines": [line.get_xydata() for line in axes.lines],
            "bars": [bar.get_height() for c in axes.containers for bar in c],
        }
        return save(figure, path, **options)

    monkeypatch.setattr(Figure, "savefig", savefig)
    return record


def test_pictures_draw_the_computed_arrays(dataset, drawn, tmp_path):
    gt, dt = dataset
    coco = COCO(copy.deepcopy(gt))
    evaluation = COCOeval(coco, coco.loadRes(copy.deepcopy(dt)), "bbox")
    evaluation.evaluate()
    analysis = coco_analysis(evaluation)
    written = analysis.write(tmp_path, per_category=False, dpi=50)
    for path in written:
        if path.suffix == ".png":
            with Image.open(path) as image:
                assert image.size == (320, 240)
    lines = drawn["coco_analysis_overall_small.png"]["lines"]
    small = analysis.area_labels.index("small")
    assert len(lines) == 7
    for j, line in enumerate(lines):
        assert np.array_equal(line[:, 0], analysis.recall)
        assert np.array_equal(line[:, 1], analysis.group_precision[j, :, 0, small])
    points = operating_points(evaluation)
    points.write(tmp_path)
    pooled = points.pooled
    ends = np.flatnonzero(np.append(pooled.score[1:] != pooled.score[:-1], True))
    for line, values in zip(drawn["operating_points.png"]["lines"], pooled.at(pooled.score[ends])):
        assert np.array_equal(line[:, 0], pooled.score[ends])
        assert np.array_equal(line[:, 1], values)
    result = calibration(evaluation, bins=5)
    result.write(tmp_path)
    assert np.array_equal(
        drawn["calibration.png"]["bars"], np.where(result.counts > 0, result.accuracy, 0.0)
    )


CHROMIUM = shutil.which("chromium")
# The browser is not ours to sanitize: a sanitizer runtime preloaded for the
# suite would only hang it.
BROWSER_ENVIRONMENT = {
    k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
}

# Added to a copy of the page for the test only: the page has no script.
PROBE = """<script>
window.addEventListener("load", () => {
  const images = [...document.images];
  const broken = images.filter((i) => !i.complete || i.naturalWidth === 0).length;
  document.body.setAttribute("data-verdict", `images=${images.length} broken=${broken}`);
});
</script>"""


@pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")
def test_a_headless_browser_renders_the_page(report):
    out, _ = report
    probe = out / "probe.html"
    probe.write_text((out / "index.html").read_text().replace("</body>", PROBE + "</body>"))
    try:
        done = subprocess.run(
            [
                CHROMIUM,
                "--headless",
                "--disable-gpu",
                "--no-sandbox",
                "--enable-logging=stderr",
                "--log-level=0",
                "--virtual-time-budget=5000",
                "--dump-dom",
                probe.as_uri(),
            ],
            capture_output=True,
            text=True,
            timeout=120,
            env=BROWSER_ENVIRONMENT,
        )
    finally:
        probe.unlink()
    verdict = re.search(r'data-verdict="images=(\d+) broken=(\d+)"', done.stdout)
    assert verdict, done.stderr[-2000:]
    assert int(verdict.group(1)) > 0 and verdict.group(2) == "0"
    assert "CONSOLE" not in done.stderr and "Failed to load" not in done.stderr
