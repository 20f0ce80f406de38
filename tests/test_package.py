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


def _modules(package):
    """Dotted name -> (path, parsed source) of every Python module of the
    package in the directory `package`."""
    modules = {}
    for path in sorted(package.rglob("*.py")):
        parts = path.relative_to(package.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        modules[".".join(parts)] = (path, ast.parse(path.read_text(encoding="utf-8")))
    return modules


def _is_module(package, dotted):
    """Whether a dotted name is a module or package inside `package`,
    Python source or native."""
    base = package.parent.joinpath(*dotted.split("."))
    return (
        base.with_suffix(".py").is_file()
        or (base / "__init__.py").is_file()
        or any(base.parent.glob(base.name + ".*.so"))
        or any(base.parent.glob(base.name + ".*.pyd"))
        or base.with_suffix(".pyi").is_file()
    )


def _imports(package, name, path, tree):
    """(module imported, names taken from it, line) of every import of the
    package's own modules in one module, at any depth of its code."""
    top = package.name
    parent = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == top:
                    found.append((alias.name, (), node.lineno))
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = parent.split(".")
                base = base[: len(base) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            if source.split(".")[0] != top:
                continue
            names = tuple(alias.name for alias in node.names)
            submodules = [n for n in names if _is_module(package, f"{source}.{n}")]
            for module in submodules:
                found.append((f"{source}.{module}", (), node.lineno))
            others = tuple(n for n in names if n not in submodules)
            if others:
                found.append((source, others, node.lineno))
    return found


def import_graph(package=PACKAGE):
    """Module -> the package modules it imports (module level or inside a
    function: an import moved into a function hides a cycle, it does not
    remove it)."""
    modules = _modules(package)
    graph = {name: set() for name in modules}
    for name, (path, tree) in modules.items():
        for target, _, _ in _imports(package, name, path, tree):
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
            cycles.add(" -> ".join(m.partition(".")[2] or m for m in cycle + cycle[:1]))
    return sorted(cycles)


def private_names_taken(package=PACKAGE):
    """ "module: from other import _name (line n)" for each underscore name a
    module takes from another module of the package (private modules
    themselves, `from . import _native`, are fine)."""
    top = package.name + "."
    taken = []
    for name, (path, tree) in _modules(package).items():
        for source, names, line in _imports(package, name, path, tree):
            for imported in names:
                if imported.startswith("_") and not imported.startswith("__"):
                    taken.append(
                        f"{name.removeprefix(top)}: from "
                        f"{source.removeprefix(top)} import {imported} (line {line})"
                    )
    return taken


# A package of every kind of import the walker must see.
SAMPLE = {
    "__init__.py": "from .a import A\n",
    "a.py": "from . import b, _ext\nA = 1\n\ndef f():\n    from .c import C\n    return C\n",
    "b.py": "import os\nimport sample.c\n",
    "c.py": "from sample import a\nC = a.A\n",
    "_ext.pyi": "X: int\n",
    "sub/__init__.py": "",
    "sub/d.py": "from ..a import _private, A\nfrom .. import c\n",
}


def _sample_package(root):
    package = root / "sample"
    for name, text in SAMPLE.items():
        (package / name).parent.mkdir(parents=True, exist_ok=True)
        (package / name).write_text(text)
    return package


def test_the_graph_walker_sees_every_kind_of_import(tmp_path):
    package = _sample_package(tmp_path)
    assert import_graph(package) == {
        "sample": {"sample.a"},
        "sample.a": {"sample.b", "sample.c"},  # the second inside a function
        "sample.b": {"sample.c"},
        "sample.c": {"sample.a"},
        "sample.sub": set(),
        "sample.sub.d": {"sample.a", "sample.c"},
    }
    assert import_cycles(import_graph(package)) == ["a -> b -> c -> a", "a -> c -> a"]
    assert private_names_taken(package) == ["sub.d: from a import _private (line 1)"]
    assert import_cycles({"a": {"b"}, "b": set()}) == []


def test_the_package_has_no_import_cycle():
    cycles = import_cycles(import_graph())
    assert cycles == [], "import cycles: " + "; ".join(cycles)


def test_no_module_takes_another_modules_private_names():
    taken = private_names_taken()
    assert taken == [], "private names taken across modules: " + "; ".join(taken)


# The reading layer, below `COCO`: it reads inputs into columns and never
# reaches up to the classes that adopt them.
READING_LAYER = ("_errors", "_native", "_workers", "_segm", "_metric_masks", "readers")


def _in(module, layer):
    return module.removeprefix("trivex_eval.").split(".")[0] in layer


def _reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for step in graph[todo.pop()] - seen:
            seen.add(step)
            todo.append(step)
    return seen


def test_the_reading_layer_imports_only_itself():
    graph = import_graph()
    above = sorted(
        f"{module} imports {target}"
        for module in graph
        if _in(module, READING_LAYER)
        for target in graph[module]
        if target != "trivex_eval" and not _in(target, READING_LAYER)
    )
    assert above == []


def test_plot_takes_arrays_and_never_the_evaluator():
    reached = _reachable(import_graph(), "trivex_eval.plot")
    evaluators = {"cocoeval", "lvis", "lvis_eval", "_records"}
    assert not {m for m in reached if _in(m, evaluators)}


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


# A box evaluation from the command line loads only what it uses: no
# plotting, no mask API, no LVIS code, no analyses, no metric. The modules it
# does need are listed too, so that the listing is seen to work.
LIST_MODULES = """
import contextlib, io, json, sys
from trivex_eval.cli import main
with contextlib.redirect_stdout(io.StringIO()):
    code = main(sys.argv[1:])
print(json.dumps({"code": code, "modules": sorted(sys.modules)}))
"""


@pytest.fixture(scope="module")
def box_command_modules(tmp_path_factory):
    from trivex_eval.synthetic import generate

    gt, results = generate(num_images=30, num_categories=4, seed=3)
    folder = tmp_path_factory.mktemp("boxes")
    paths = [folder / "gt.json", folder / "results.json"]
    for path, data in zip(paths, (gt, results)):
        path.write_text(json.dumps(data))
    done = subprocess.run(
        [sys.executable, "-c", LIST_MODULES, *map(str, paths)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    listing = json.loads(done.stdout)
    assert listing["code"] == 0
    return listing["modules"]


@pytest.mark.parametrize(
    "module, loaded",
    [
        pytest.param("matplotlib", False, id="matplotlib"),
        pytest.param("trivex_eval.plot", False, id="plot"),
        pytest.param("trivex_eval.mask", False, id="mask"),
        pytest.param("trivex_eval.lvis", False, id="lvis"),
        pytest.param("trivex_eval.lvis_eval", False, id="lvis_eval"),
        pytest.param("trivex_eval.readers.lvis", False, id="lvis-reader"),
        pytest.param("trivex_eval.analysis", False, id="analysis"),
        pytest.param("trivex_eval.metric", False, id="metric"),
        pytest.param("trivex_eval.cocoeval", True, id="cocoeval-needed"),
        pytest.param("trivex_eval._native", True, id="native-needed"),
    ],
)
def test_a_box_command_imports_only_what_it_uses(box_command_modules, module, loaded):
    found = [m for m in box_command_modules if m == module or m.startswith(module + ".")]
    assert bool(found) == loaded, found
