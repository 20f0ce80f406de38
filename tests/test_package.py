"""The package as a whole: its import graph, the seams between its modules,
its type check, and its work on systems without a CPU-affinity call."""

import ast
import json
import subprocess
import sys
from pathlib import Path

import pytest

import trivex_eval

PACKAGE = Path(trivex_eval.__file__).parent
CHECKOUT = Path(__file__).resolve().parents[1]
TESTS = Path(__file__).resolve().parent


def _modules():
    """Dotted name -> parsed source of every Python module of the package."""
    modules = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        modules[".".join(parts)] = (path, ast.parse(path.read_text(encoding="utf-8")))
    return modules


def _is_module(dotted):
    """Whether a dotted name inside the package is a module or package of it,
    Python source or native."""
    base = PACKAGE.parent.joinpath(*dotted.split("."))
    return (
        base.with_suffix(".py").is_file()
        or (base / "__init__.py").is_file()
        or any(base.parent.glob(base.name + ".*.so"))
        or any(base.parent.glob(base.name + ".*.pyd"))
        or base.with_suffix(".pyi").is_file()
    )


def _imports(name, path, tree):
    """(module imported, names taken from it, line) of every import of the
    package's own modules in one module, at any depth of its code."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "trivex_eval":
                    found.append((alias.name, (), node.lineno))
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            if source.split(".")[0] != "trivex_eval":
                continue
            names = tuple(alias.name for alias in node.names)
            submodules = [n for n in names if _is_module(f"{source}.{n}")]
            for module in submodules:
                found.append((f"{source}.{module}", (), node.lineno))
            others = tuple(n for n in names if n not in submodules)
            if others:
                found.append((source, others, node.lineno))
    return found


def import_graph():
    """Module -> the package modules it imports (module level or inside a
    function: an import moved into a function hides a cycle, it does not
    remove it)."""
    modules = _modules()
    graph = {name: set() for name in modules}
    for name, (path, tree) in modules.items():
        for target, _, _ in _imports(name, path, tree):
            if target in modules and target != name:
                graph[name].add(target)
    return graph


def _shortest_path(graph, start, goal):
    paths, seen = [[start]], {start}
    while paths:
        next_paths = []
        for path in paths:
            for step in sorted(graph[path[-1]]):
                if step == goal:
                    return path + [step]
                if step not in seen:
                    seen.add(step)
                    next_paths.append(path + [step])
        paths = next_paths
    return None


def import_cycles(graph):
    """Each shortest cycle through an import edge, written "a -> b -> a",
    once whatever module it starts at."""
    cycles = set()
    for source in sorted(graph):
        for target in sorted(graph[source]):
            back = _shortest_path(graph, target, source)
            if back is None:
                continue
            cycle = [source] + back[:-1]
            first = cycle.index(min(cycle))
            cycle = cycle[first:] + cycle[:first]
            cycles.add(" -> ".join(m.removeprefix("trivex_eval.") for m in cycle + cycle[:1]))
    return sorted(cycles)


def private_names_taken():
    """ "module: from other import _name (line n)" for each underscore name a
    module takes from another module of the package (private modules
    themselves, `from . import _native`, are fine)."""
    modules = _modules()
    taken = []
    for name, (path, tree) in modules.items():
        for source, names, line in _imports(name, path, tree):
            for imported in names:
                if imported.startswith("_") and not imported.startswith("__"):
                    taken.append(
                        f"{name.removeprefix('trivex_eval.')}: from "
                        f"{source.removeprefix('trivex_eval.')} import {imported} (line {line})"
                    )
    return taken


def test_the_graph_walker_sees_every_kind_of_import():
    """The walker on the package itself: it finds imports at module level
    and inside functions, relative and absolute, and stays inside the
    package."""
    graph = import_graph()
    assert "trivex_eval.coco" in graph["trivex_eval"]
    assert "trivex_eval.cli" in graph["trivex_eval.__main__"]
    # `from .lvis import ...` inside the command line's LVIS function
    assert "trivex_eval.lvis" in graph["trivex_eval.cli"]
    assert all(target.startswith("trivex_eval") for targets in graph.values() for target in targets)
    assert import_cycles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == ["a -> b -> c -> a"]
    assert import_cycles({"a": {"b"}, "b": set()}) == []


# Remove each marker once the branch that breaks those seams is merged; a
# strict marker fails as soon as the test passes.
@pytest.mark.xfail(
    strict=True,
    reason="import cycles remain: _ids -> coco -> _ids; _segm -> coco -> _segm; "
    "coco -> keypoints -> coco; cocoeval -> plot -> cocoeval; and through them "
    "_segm -> coco -> plot -> cocoeval -> _segm, coco -> plot -> cocoeval -> coco",
)
def test_the_package_has_no_import_cycle():
    cycles = import_cycles(import_graph())
    assert cycles == [], "import cycles: " + "; ".join(cycles)


@pytest.mark.xfail(
    strict=True,
    reason="modules take coco's private names: _ids and keypoints take _short, "
    "keypoints and lvis _Checker, lvis _read_json, _result_boxes and _short",
)
def test_no_module_takes_another_modules_private_names():
    taken = private_names_taken()
    assert taken == [], "private names taken across modules: " + "; ".join(taken)


def test_mypy_passes_on_the_package(tmp_path):
    pytest.importorskip("mypy")
    # Outside the checkout, so that mypy reads the installed package; with
    # the project's configuration, which names the optional imports.
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "-p",
            "trivex_eval",
            "--no-incremental",
            "--config-file",
            str(CHECKOUT / "pyproject.toml"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=240,
        check=False,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1].startswith("Success: no issues found"), done.stdout


# A child whose os module has no sched_getaffinity, as on macOS and Windows;
# it prints the numbers it got, to compare with this process's.
WITHOUT_AFFINITY = """\
import json, os, sys
del os.sched_getaffinity
sys.path[:0] = [{tests!r}, {work!r}]
from work import run
print(json.dumps(run()))
"""

WORK = """\
import copy

import numpy as np

import cocogen
from metric_cases import make_mask_images
from synthetic_keypoints import generate_keypoints
from trivex_eval import COCO, COCOeval, DetectionMetric, mask


def _stats(gt, results, iou_type):
    coco = COCO(copy.deepcopy(gt))
    evaluation = COCOeval(coco, coco.loadRes(copy.deepcopy(results)), iou_type)
    evaluation.evaluate()
    evaluation.accumulate()
    return evaluation.summary()[0].tolist()


def run():
    rng = np.random.default_rng(7)
    masks = np.asfortranarray(rng.random((40, 30, 300)) < 0.3, dtype=np.uint8)
    rles = mask.encode(masks)
    decoded = mask.decode(rles)
    segm = cocogen.generate(0, "polygon")
    people, found = generate_keypoints(num_images=20, seed=1)
    predictions, targets = make_mask_images(2, num_images=12)
    metric = DetectionMetric(iou_type="segm")
    metric.update(predictions, targets)
    return {
        "masks": [len(rles), bool(np.array_equal(decoded, masks)), mask.area(rles).tolist()],
        "segm": _stats(segm.gt, segm.dt, "segm"),
        "keypoints": _stats(people, found, "keypoints"),
        "metric": float(metric.compute()["map"]),
    }
"""


def test_masks_segm_keypoints_and_metric_work_without_an_affinity_call(tmp_path):
    (tmp_path / "work.py").write_text(WORK)
    done = subprocess.run(
        [sys.executable, "-c", WITHOUT_AFFINITY.format(tests=str(TESTS), work=str(tmp_path))],
        capture_output=True,
        text=True,
        timeout=240,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    sys.path.insert(0, str(tmp_path))
    try:
        from work import run

        expected = run()
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("work", None)
    assert got["masks"][:2] == [300, True]
    assert got == expected
