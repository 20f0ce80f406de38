"""What the command line leaves behind when writing fails: a full disk or an
interrupt keeps the old report or the old set of pictures whole, never a mix
of old, new and truncated files."""

import errno
import json
import os
import subprocess

import pytest

from command import run
from trivex_eval import cli, plot
from trivex_eval.synthetic import generate

pytest.importorskip("matplotlib")

NO_SPACE = os.strerror(errno.ENOSPC)


@pytest.fixture
def small_disk(tmp_path):
    """A factory of tmpfs folders of a given size in bytes; skips where this
    process cannot mount one."""
    mounted = []

    def make(size, options=""):
        folder = tmp_path / f"disk{len(mounted)}"
        folder.mkdir()
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size}{options}", "tmpfs", str(folder)],
            capture_output=True,
        )
        if done.returncode != 0:
            pytest.skip("cannot mount a small tmpfs here")
        mounted.append(folder)
        return folder

    yield make
    for folder in mounted:
        subprocess.run(["umount", str(folder)], check=True)


def _fill(folder):
    # Every free page taken, so that the next write fails.
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)


def _contents(folder):
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file() and path.name != "filler"
    }


DEMO = ("demo", "--images", "20", "--per-class")


def test_a_full_disk_keeps_the_old_report(small_disk, tmp_path):
    disk = small_disk(64 * 1024)
    out = disk / "report.json"
    assert run(*DEMO, "--seed", "1", "--json", out).returncode == 0
    old = out.read_bytes()
    _fill(disk)
    done = run(*DEMO, "--seed", "2", "--json", out)
    assert (done.returncode, done.stderr) == (
        2,
        f"trivex-eval: error: {out}: cannot write the file: {NO_SPACE}\n",
    )
    assert sorted(os.listdir(disk)) == ["filler", "report.json"]
    assert out.read_bytes() == old
    # With room again, the new report replaces it whole.
    os.unlink(disk / "filler")
    assert run(*DEMO, "--seed", "2", "--json", out).returncode == 0
    elsewhere = tmp_path / "report.json"
    assert run(*DEMO, "--seed", "2", "--json", elsewhere).returncode == 0
    assert out.read_bytes() == elsewhere.read_bytes() != old


def test_a_failed_write_keeps_the_old_report(tmp_path, monkeypatch):
    # The same without a mount: the disk fills half-way through the report.
    out = tmp_path / "report.json"
    out.write_text('{"old": true}\n')
    os.chmod(out, 0o640)

    def dump(value, handle, **options):
        handle.write('{"partial": ')
        handle.flush()
        raise OSError(errno.ENOSPC, NO_SPACE)

    monkeypatch.setattr(cli.json, "dump", dump)
    done = run(*DEMO, "--json", out)
    assert (done.returncode, done.stderr) == (
        2,
        f"trivex-eval: error: {out}: cannot write the file: {NO_SPACE}\n",
    )
    assert os.listdir(tmp_path) == ["report.json"]
    assert out.read_text() == '{"old": true}\n'
    monkeypatch.undo()
    assert run(*DEMO, "--json", out).returncode == 0
    assert "stats" in json.loads(out.read_text())
    assert os.stat(out).st_mode & 0o777 == 0o640


def _plots(folder, seed):
    return run("demo", "--images", "20", "--seed", seed, "--plot", folder)


def test_a_full_disk_keeps_the_old_pictures(small_disk, tmp_path):
    measure = tmp_path / "measure"
    assert _plots(measure, 1).returncode == 0
    size = sum(len(data) for data in _contents(measure).values())
    # Room for one set and a half: the second fails part-way through.
    disk = small_disk(size * 3 // 2)
    assert _plots(disk, 1).returncode == 0
    old = _contents(disk)
    assert json.loads(old["plots.json"])["files"][0] == "precision_recall.png"
    done = _plots(disk, 2)
    assert (done.returncode, done.stderr) == (
        2,
        f"trivex-eval: error: {disk}: cannot write the plots: {NO_SPACE}\n",
    )
    assert _contents(disk) == old
    assert sorted(os.listdir(disk)) == sorted(name for name in os.listdir(measure))


def test_an_interrupt_keeps_the_old_pictures(tmp_path, monkeypatch):
    folder = tmp_path / "plots"
    assert _plots(folder, 1).returncode == 0
    old = _contents(folder)
    drawn = []
    curves = plot._curves

    def interrupted(*args):
        if len(drawn) == 3:
            raise KeyboardInterrupt
        drawn.append(args)
        curves(*args)

    monkeypatch.setattr(plot, "_curves", interrupted)
    done = _plots(folder, 2)
    assert (done.returncode, done.stderr) == (130, "trivex-eval: interrupted\n")
    assert _contents(folder) == old
    monkeypatch.undo()
    # A set written where another was removes the old files the new one lacks.
    done = run("demo", "--images", "20", "--seed", "2", "--no-cats", "--plot", folder)
    assert done.returncode == 0
    assert sorted(_contents(folder)) == ["plots.json", "precision_recall.png"]
    assert json.loads((folder / "plots.json").read_text()) == {
        "complete": True,
        "files": ["precision_recall.png"],
    }


@pytest.fixture
def inputs(tmp_path):
    gt, results = generate(num_images=5, num_categories=2, seed=3)
    (tmp_path / "plots").mkdir()
    paths = tmp_path / "gt.json", tmp_path / "res.json", tmp_path / "plots" / "plots.json"
    for path, value in zip(paths, (gt, results, results)):
        path.write_text(json.dumps(value))
    os.symlink(paths[0], tmp_path / "link.json")
    return paths


def _read_only(small_disk):
    folder = small_disk(4096, ",ro")
    return folder / "out.json", folder / "plots"


# (options from the folder of the inputs, the message after "error: "),
# with {} the folder.
OUTPUT_ERRORS = [
    pytest.param(
        ["--json", "res.json"],
        "--json: {}/res.json is the results file; the report would replace it",
        id="json-is-the-results",
    ),
    pytest.param(
        ["--json", "link.json"],
        "--json: {}/link.json is the ground truth file; the report would replace it",
        id="json-links-to-the-ground-truth",
    ),
    pytest.param(
        ["--lvis", "--json", "res.json"],
        "--json: {}/res.json is the results file; the report would replace it",
        id="lvis-json-is-the-results",
    ),
    pytest.param(
        ["--json", "plots"], "{}/plots: cannot write the file: Is a directory", id="json-folder"
    ),
    pytest.param(
        ["--json", "gt.json/out.json"],
        "{}/gt.json/out.json: cannot write the file: Not a directory",
        id="json-below-a-file",
    ),
    pytest.param(
        ["--plot", "gt.json/plots"],
        "{}/gt.json/plots: cannot write the plots: Not a directory",
        id="plot-below-a-file",
    ),
]


def _unevaluated(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the evaluation started")

    monkeypatch.setattr(cli, "COCO", refuse)
    monkeypatch.setattr(cli, "COCOeval", refuse)


@pytest.mark.parametrize("options, message", OUTPUT_ERRORS)
def test_outputs_are_checked_before_the_evaluation(inputs, monkeypatch, options, message):
    folder = inputs[0].parent
    before = [path.read_bytes() for path in inputs]
    _unevaluated(monkeypatch)
    options = [str(folder / v) if "." in v or v == "plots" else v for v in options]
    done = run(inputs[0], inputs[1], *options)
    assert (done.returncode, done.stderr) == (2, f"trivex-eval: error: {message.format(folder)}\n")
    assert [path.read_bytes() for path in inputs] == before


def test_pictures_would_replace_an_input(inputs, monkeypatch):
    _unevaluated(monkeypatch)
    folder = inputs[2].parent
    done = run(inputs[0], inputs[2], "--plot", folder)
    assert (done.returncode, done.stderr) == (
        2,
        f"trivex-eval: error: --plot: {folder} holds the results file {inputs[2]}; "
        "a picture would replace it\n",
    )


def test_read_only_folders_are_refused_before_the_evaluation(inputs, small_disk, monkeypatch):
    out, plots = _read_only(small_disk)
    _unevaluated(monkeypatch)
    problem = os.strerror(errno.EROFS)
    done = run(inputs[0], inputs[1], "--json", out)
    assert (done.returncode, done.stderr) == (
        2,
        f"trivex-eval: error: {out}: cannot write the file: {problem}\n",
    )
    done = run(inputs[0], inputs[1], "--plot", plots)
    assert (done.returncode, done.stderr) == (
        2,
        f"trivex-eval: error: {plots}: cannot write the plots: {problem}\n",
    )


def test_a_report_through_a_link_replaces_the_file_it_names(tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "report.json"
    target.write_text("{}\n")
    link = tmp_path / "report.json"
    os.symlink(target, link)
    assert run(*DEMO, "--json", link).returncode == 0
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert "stats" in json.loads(target.read_text())
