"""Every shell and Python block of the README runs as written, in a folder
that holds the data files its commands make, with the commands of this
installation. A block that cannot run here says so in a marker comment on
the line before it: `<!-- readme-test: skip (why) -->`, or
`<!-- readme-test: needs MODULE -->` for one that runs where MODULE imports."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

from trivex_eval import synthetic

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
README = os.path.join(ROOT, "README.md")
FENCE = re.compile(
    r"^(?:<!-- readme-test: (?P<marker>[^>]*?) -->\n)?"
    r"```(?P<language>sh|python)\n(?P<code>.*?)^```$",
    re.MULTILINE | re.DOTALL,
)
MARKER = re.compile(r"^(skip \(.+\)|needs [\w.]+)$")


def _blocks():
    with open(README, encoding="utf-8") as handle:
        text = handle.read()
    blocks = []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start("code")) + 1
        blocks.append(
            pytest.param(
                match["language"],
                match["code"],
                match["marker"],
                id=f"line-{line}-{match['language']}",
            )
        )
    return blocks


BLOCKS = _blocks()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A folder with the files the README's commands write before reading
    them, made the same way: the demo's data as two files."""
    where = tmp_path_factory.mktemp("readme")
    synthetic.write_files(where / "data", *synthetic.dataset("bbox", 300, 0))
    synthetic.write_files(where / "lvis", *synthetic.dataset("bbox", 300, 0, lvis=True))
    return where


def test_blocks_are_found_and_marked_plainly():
    assert len(BLOCKS) >= 6
    for language, _, marker in (block.values for block in BLOCKS):
        assert language in ("sh", "python")
        assert marker is None or MARKER.match(marker), marker


def test_the_test_command_is_the_one_ci_runs():
    _, code, _ = BLOCKS[0].values
    with open(os.path.join(ROOT, ".ci", "run"), encoding="utf-8") as handle:
        ci = handle.read().splitlines()
    assert code.splitlines()[1] == 'python -m pip install ".[test]" && python -m pytest'
    assert code.splitlines()[1] in ci


@pytest.mark.parametrize("language, code, marker", BLOCKS)
def test_block_runs_as_written(folder, language, code, marker):
    if marker is not None and marker.startswith("skip"):
        pytest.skip(f"README block marked {marker}")
    if marker is not None and importlib.util.find_spec(marker.split()[1]) is None:
        pytest.skip(f"README block {marker}, which is not installed")
    # This installation's python and trivex-eval come first on the path.
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    command = ["bash", "-euo", "pipefail", "-c", code] if language == "sh" else [sys.executable]
    done = subprocess.run(
        command,
        input=None if language == "sh" else code,
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout, "the block printed nothing"
