"""Type information: the installed stubs of both native modules against the
modules themselves, and a typed client of the package checked by mypy."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import trivex_eval_api_cpp as core
from trivex_eval import _native


def _split_arguments(text):
    """Top-level comma-separated items of a rendered argument list."""
    items, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += char in "[("
        depth -= char in "])"
        if char == "," and depth == 0:
            items.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        items.append(text[start:].strip())
    return items


def _runtime_parameters(function, is_method):
    """(name, has default) of each argument in the binding's own signature
    line, with "*" where keyword-only ones start."""
    line = function.__doc__.splitlines()[0]
    match = re.fullmatch(rf"{re.escape(function.__name__)}\((.*)\) -> .+", line)
    assert match, line
    parameters = [
        (item.split(":")[0].strip(), "=" in item) for item in _split_arguments(match.group(1))
    ]
    return parameters[1:] if is_method else parameters


def _stub_parameters(node, is_method):
    arguments = node.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [False] * (len(positional) - len(arguments.defaults)) + [True] * len(
        arguments.defaults
    )
    parameters = [(a.arg, d) for a, d in zip(positional, defaults)]
    if arguments.kwonlyargs:
        parameters.append(("*", False))
        parameters += [
            (a.arg, d is not None) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)
        ]
    return parameters[1:] if is_method else parameters


def _bound(namespace):
    """The functions of a module or class that the binding library made,
    each with its rendered signature."""
    return {
        name: value
        for name, value in vars(namespace).items()
        if (getattr(value, "__doc__", None) or "").startswith(f"{name}(")
    }


def _stub_path(module):
    return Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")


# The core module's arguments are unnamed (arg0, arg1, ...) and its stub gives
# them names, positional-only; the front end's are named and must match.
@pytest.mark.parametrize(
    "module, same_names",
    [
        pytest.param(core, False, id="core"),
        pytest.param(_native, True, id="front-end"),
    ],
)
def test_installed_stub_matches_the_module(module, same_names):
    tree = ast.parse(_stub_path(module).read_text())
    stub_functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    classes = {name: value for name, value in vars(module).items() if isinstance(value, type)}
    assert list(stub_functions) == list(_bound(module))
    assert list(stub_classes) == list(classes)
    cases = [(stub_functions[name], function, False) for name, function in _bound(module).items()]
    for name, cls in classes.items():
        stub_methods = {
            n.name: n for n in stub_classes[name].body if isinstance(n, ast.FunctionDef)
        }
        assert list(stub_methods) == list(_bound(cls)), name
        cases += [(stub_methods[m], method, True) for m, method in _bound(cls).items()]
    for node, function, is_method in cases:
        ours, theirs = _stub_parameters(node, is_method), _runtime_parameters(function, is_method)
        if not same_names:
            ours, theirs = [d for _, d in ours], [d for _, d in theirs]
        assert ours == theirs, node.name


def test_stubs_and_marker_are_installed_where_checkers_look():
    package = Path(_native.__file__).parent
    assert (package / "py.typed").is_file()
    # mypy finds a module outside any package only through a stub package.
    stub_package = Path(core.__file__).parent / "trivex_eval_api_cpp-stubs" / "__init__.pyi"
    assert stub_package.read_text() == _stub_path(core).read_text()


# A client of the public front end and both native modules: every line must
# type-check, except the two marked ones, whose errors show that the stubs
# and annotations are what mypy reads (a missing stub would make them Any).
CLIENT = """\
from typing import Any

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import trivex_eval_api_cpp as core
from trivex_eval import COCO, COCOeval, DetectionMetric, Params, __version__, mask
from trivex_eval import _native
from trivex_eval.cli import main
from trivex_eval.lvis import LVISEval
from trivex_eval.synthetic import generate

data, results = generate(num_images=3)
gt = COCO(data)
dt = gt.loadRes(results)
assert_type(dt, COCO)
assert_type(gt.getImgIds(), list[int])
assert_type(gt.getAnnIds(imgIds=[1], iscrowd=None), list[int])
evaluation = COCOeval(gt, dt, "bbox", progress=print)
assert_type(evaluation.params, Params)
assert_type(evaluation.evaluate(), None)
assert_type(evaluation.accumulate(), None)
assert_type(evaluation.summary(), tuple[NDArray[np.float64], list[str]])
assert_type(evaluation.per_category(), dict[int, dict[str, Any]])
assert_type(evaluation.mean_value(True, 0.5), float)
metric = DetectionMetric(box_format="xywh", iou_thresholds=[0.5])
assert_type(metric.merge(DetectionMetric()), DetectionMetric)
assert_type(metric.compute(), dict[str, Any])
assert_type(mask.toBbox([]), NDArray[np.float64])
assert_type(mask.merge([]), dict[str, Any])
assert_type(main(["demo"]), int)
assert_type(__version__, str)
assert_type(core.calc_auc([0.0], [1.0]), float)
assert_type(core.Dataset().get(1, 2), list[dict[str, Any]])
assert_type(core.COCOevalEvaluateAccumulate(
    evaluation.params, [], core.Dataset(), core.Dataset(), [], [], True), dict[str, Any])
boxes = np.zeros((0, 4))
assert_type(_native.box_iou(boxes, boxes, np.zeros(0, bool)), NDArray[np.float64])
assert_type(_native.masks_from_boxes(boxes, 4, 4).rles(), list[dict[str, Any]])


def lvis(evaluation: LVISEval) -> None:
    assert_type(evaluation.result_lines(), list[str])
    assert_type(evaluation.get_results()["AP"], float)
    assert_type(evaluation.lvis_gt.get_ann_ids(img_ids=[1]), list[int])


core.calc_auc("recall", [1.0])  # error
evaluation.summarize(True)  # error
"""


def test_typed_client_checks_against_the_installed_package(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "client.py").write_text(CLIENT)
    # In a directory of its own, so that mypy reads the installed package and
    # its stubs rather than the checkout's sources.
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--no-error-summary",
            "--hide-error-context",
            "--no-pretty",
            "--show-error-codes",
            "client.py",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=240,
        check=False,
    )
    lines = CLIENT.splitlines()
    marked = [i + 1 for i, line in enumerate(lines) if line.endswith("# error")]
    assert done.stdout.splitlines() == [
        f'client.py:{marked[0]}: error: Argument 1 to "calc_auc" has incompatible type '
        '"str"; expected "Sequence[float]"  [arg-type]',
        f'client.py:{marked[1]}: error: Too many arguments for "summarize" of "COCOeval"  '
        "[call-arg]",
    ], done.stderr
