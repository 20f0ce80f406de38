"""The module frame: names, registration order, docstrings, argument conversion."""

import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import trivex_eval_api_cpp as m
from trivex_eval import _native as native

FUNCTIONS = [
    "get_compiler_version",
    "COCOevalAccumulate",
    "COCOevalEvaluateImages",
    "COCOevalEvaluateAccumulate",
    "calc_auc",
]
CLASSES = ["InstanceAnnotation", "ImageEvaluation", "Dataset"]
# What the interpreter gives every extension module by itself.
INTERPRETER_NAMES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}

IE = "coco_eval::COCOeval::ImageEvaluation"
LD = "coco_eval::COCOeval::LightweightDataset"
IOUS = "list[list[list[list[float]]]]"

FUNCTION_DOCS = {
    "get_compiler_version": (
        "get_compiler_version() -> str\n\nReturns the compiler version used for compilation.\n"
    ),
    "COCOevalAccumulate": (
        f"COCOevalAccumulate(arg0: object, arg1: list[{IE}]) -> dict\n\n"
        "Accumulates evaluation statistics.\n"
    ),
    "COCOevalEvaluateImages": (
        "COCOevalEvaluateImages(arg0: list[Annotated[list[float], FixedSize(2)]], "
        f"arg1: int, arg2: list[float], arg3: {IOUS}, arg4: {LD}, arg5: {LD}, "
        f"arg6: list[float], arg7: list[float], arg8: bool) -> list[{IE}]\n\n"
        "Evaluates images based on detections and ground truth.\n"
    ),
    "COCOevalEvaluateAccumulate": (
        f"COCOevalEvaluateAccumulate(arg0: object, arg1: {IOUS}, arg2: {LD}, "
        f"arg3: {LD}, arg4: list[float], arg5: list[float], arg6: bool) -> dict\n\n"
        "Performs evaluation and accumulation in one step.\n"
    ),
    "calc_auc": (
        "calc_auc(arg0: list[float], arg1: list[float]) -> float\n\n"
        "Calculates area under curve (AUC) for PR curve.\n"
    ),
}

ANN = "trivex_eval_api_cpp.InstanceAnnotation"
REDUCE_EX = ("__reduce_ex__", "(self: object, arg0: int) -> object")

# Methods of each class in registration order with their rendered signatures;
# `self` is spelled per class below. __reduce_ex__ guards protocols 0 and 1.
METHODS = {
    "InstanceAnnotation": [
        (
            "__init__",
            "(self, arg0: int, arg1: float, arg2: float, arg3: bool, "
            "arg4: bool, arg5: bool) -> None",
        ),
        REDUCE_EX,
    ],
    "ImageEvaluation": [
        ("__init__", "(self) -> None"),
        ("__getstate__", "(self) -> tuple"),
        ("__setstate__", "(self, arg0: tuple) -> None"),
        REDUCE_EX,
    ],
    "Dataset": [
        ("__init__", "(self) -> None"),
        ("append_ref", "(self, arg0: float, arg1: float, arg2: object) -> None"),
        ("append", "(self, arg0: float, arg1: float, arg2: dict) -> None"),
        ("clean", "(self) -> None"),
        ("get", "(self, arg0: float, arg1: float) -> list[dict]"),
        (
            "get_instances",
            "(self, arg0: list[float], arg1: list[float], arg2: bool) -> list[list[list[dict]]]",
        ),
        ("get_cpp_annotations", f"(self, arg0: float, arg1: float) -> list[{ANN}]"),
        ("clear_cache_entry", "(self, arg0: float, arg1: float) -> None"),
        (
            "get_cpp_instances",
            f"(self, arg0: list[float], arg1: list[float], arg2: bool) -> list[list[list[{ANN}]]]",
        ),
        ("__len__", "(self) -> int"),
        ("make_tuple", "(self) -> tuple"),
        ("load_tuple", "(self, arg0: tuple) -> None"),
        ("__getstate__", "(self) -> tuple"),
        ("__setstate__", "(self, arg0: tuple) -> None"),
        REDUCE_EX,
    ],
}
# Added to every class by the binding library itself.
# Added by the binding library, or by copyreg once an instance was pickled.
LIBRARY_CLASS_NAMES = {"__doc__", "__module__", "_pybind11_conduit_v1_", "__slotnames__"}


def incompatible(name, kind="function"):
    return re.escape(
        f"{name}(): incompatible {kind} arguments. The following argument types are supported:\n"
    )


# --- names and registration order ---------------------------------------------------


def test_module_holds_exactly_its_names_in_registration_order():
    own = [name for name in vars(m) if name not in INTERPRETER_NAMES]
    assert own == FUNCTIONS + CLASSES + ["__version__"]
    assert set(dir(m)) == INTERPRETER_NAMES | set(own)
    assert m.__name__ == "trivex_eval_api_cpp"
    assert m.__doc__ is None


def test_version():
    assert m.__version__ == "1.8.0"
    assert type(m.__version__) is str


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_docstrings(name):
    assert getattr(m, name).__doc__ == FUNCTION_DOCS[name]


@pytest.mark.parametrize("class_name", CLASSES)
def test_class_methods_signatures_and_no_docstrings(class_name):
    cls = getattr(m, class_name)
    assert cls.__doc__ is None
    methods = [name for name in vars(cls) if name not in LIBRARY_CLASS_NAMES]
    assert methods == [name for name, _ in METHODS[class_name]]
    for name, signature in METHODS[class_name]:
        if name != "__reduce_ex__":
            signature = signature.replace("(self", f"(self: trivex_eval_api_cpp.{class_name}", 1)
        assert getattr(cls, name).__doc__ == f"{name}{signature}\n"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda: m.InstanceAnnotation(7, 0.9, 120.5, False, False, False), id="annotation"
        ),
        pytest.param(m.ImageEvaluation, id="evaluation"),
        pytest.param(m.Dataset, id="dataset"),
    ],
)
def test_instances_take_no_attributes(make):
    obj = make()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(AttributeError):
        obj.id = 1


# --- get_compiler_version -----------------------------------------------------------


def compilers_recorded_in(library):
    """(name, major, minor) of every compiler that left its mark in .comment."""
    data = Path(library).read_bytes()
    found = {
        ("GCC", int(major), int(minor))
        for major, minor in re.findall(rb"GCC: \([^)]*\) (\d+)\.(\d+)", data)
    }
    found |= {
        ("Clang", int(major), int(minor))
        for major, minor in re.findall(rb"clang version (\d+)\.(\d+)", data)
    }
    return found


def test_compiler_version_names_the_compiler_that_built_the_module():
    version = m.get_compiler_version()
    match = re.fullmatch(r"([A-Za-z]+) (\d+)\.(\d+)", version)
    assert match, version
    recorded = compilers_recorded_in(m.__file__)
    if not recorded:
        pytest.skip(f"the library records no compiler; only the shape of {version!r} was checked")
    name, major, minor = match.group(1), int(match.group(2)), int(match.group(3))
    assert (name, major, minor) in recorded


def test_compiler_version_takes_no_argument():
    with pytest.raises(TypeError, match=incompatible("get_compiler_version")):
        m.get_compiler_version(1)


# --- version check at import ---------------------------------------------------------


def find_interpreter(version):
    """An interpreter of `version` ("3.12"), or None when this machine lacks one."""
    candidates = []
    on_path = shutil.which(f"python{version}")
    if on_path:
        candidates.append(on_path)
    pyenv = shutil.which("pyenv")
    if pyenv:
        prefix = subprocess.run(
            [pyenv, "prefix", version], capture_output=True, text=True, check=False
        )
        if prefix.returncode == 0 and prefix.stdout.strip():
            candidates.append(
                str(Path(prefix.stdout.strip().splitlines()[0]) / "bin" / f"python{version}")
            )
    for candidate in candidates:
        # A pyenv shim is on the path even when it cannot run this version.
        try:
            probe = subprocess.run(
                [candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                capture_output=True,
                text=True,
                timeout=30,
                check=False,
            )
        except OSError:
            continue
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return candidate
    return None


# The interpreters the project builds for; the module under test was built for
# the one running the tests and must refuse every other.
SUPPORTED = ["3.10", "3.11", "3.12", "3.13"]
BUILT_FOR = "{}.{}".format(*sys.version_info[:2])


@pytest.mark.parametrize("module", [m, native], ids=["core", "front-end"])
@pytest.mark.parametrize("version", [v for v in SUPPORTED if v != BUILT_FOR])
def test_import_into_another_interpreter_fails_with_version_mismatch(version, module, tmp_path):
    interpreter = find_interpreter(version)
    if interpreter is None:
        pytest.skip(f"no Python {version} interpreter on this machine")
    # The plain name loads under any interpreter, whatever its ABI tag.
    name = module.__name__.rpartition(".")[2]
    shutil.copy(module.__file__, tmp_path / f"{name}.so")
    # -E -s keep the environment and user site out; the working directory
    # stays first on the path, so the copy is what gets imported.
    script = (
        "import json, sys\n"
        "try:\n"
        f"    import {name}\n"
        "except ImportError as error:\n"
        "    print(json.dumps([sys.version, str(error)]))\n"
        "else:\n"
        "    print(json.dumps([sys.version, None]))\n"
    )
    result = subprocess.run(
        [interpreter, "-E", "-s", "-c", script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    full_version, message = json.loads(result.stdout)
    assert full_version.startswith(version + ".")
    assert message == (
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, "
        f"but the interpreter version is incompatible: {full_version}."
    )


# --- argument conversion ---------------------------------------------------------


def evaluate_images(**changes):
    """COCOevalEvaluateImages on one empty image and category, with overrides."""
    args = dict(
        area_ranges=[[0.0, 1e10]],
        max_detections=100,
        iou_thresholds=[0.5],
        ious=[[[]]],
        gt=m.Dataset(),
        dt=m.Dataset(),
        image_ids=[1.0],
        category_ids=[1.0],
        use_cats=True,
    )
    args.update(changes)
    return m.COCOevalEvaluateImages(*args.values())


ACCEPTED = [
    pytest.param(dict(area_ranges=[[0, 1e10], [0, 1024]]), 2, id="area-ranges-two-pairs"),
    pytest.param(dict(area_ranges=((0, 1e10),)), 1, id="area-ranges-tuples"),
    pytest.param(dict(area_ranges=np.array([[0.0, 1e10]])), 1, id="area-ranges-ndarray"),
    pytest.param(dict(max_detections=np.int64(100)), 1, id="max-dets-numpy-int64"),
    pytest.param(dict(max_detections=2**31 - 1), 1, id="max-dets-int32-max"),
    pytest.param(dict(iou_thresholds=np.array([0.5, 0.75])), 1, id="ious-thr-ndarray"),
    pytest.param(dict(iou_thresholds=(0.5,)), 1, id="ious-thr-tuple"),
    pytest.param(dict(iou_thresholds=[1, True, np.float32(0.5)]), 1, id="ious-thr-numbers"),
    pytest.param(dict(image_ids=np.array([1.0]), category_ids=(1,)), 1, id="ids-ndarray-tuple"),
    pytest.param(dict(image_ids=range(1, 2)), 1, id="ids-range"),
    # Two categories, so that a flag read the wrong way changes the count.
    pytest.param(dict(use_cats=None, category_ids=[1.0, 2.0]), 1, id="use-cats-none"),
    pytest.param(
        dict(use_cats=np.bool_(True), category_ids=[1.0, 2.0], ious=[[[], []]]),
        2,
        id="use-cats-numpy-bool",
    ),
    pytest.param(dict(use_cats=0.0, category_ids=[1.0, 2.0]), 1, id="use-cats-float"),
]


@pytest.mark.parametrize("changes, records", ACCEPTED)
def test_accepted_arguments(changes, records):
    result = evaluate_images(**changes)
    assert len(result) == records
    assert all(type(record) is m.ImageEvaluation for record in result)


def generator():
    yield 1.0


REJECTED = [
    pytest.param(dict(area_ranges=[[0, 1, 2]]), id="area-range-three-numbers"),
    pytest.param(dict(area_ranges=[[0]]), id="area-range-one-number"),
    pytest.param(dict(area_ranges=(0, 1024)), id="area-range-flat-pair"),
    pytest.param(dict(area_ranges=["ab"]), id="area-range-string"),
    pytest.param(dict(max_detections=100.0), id="max-dets-float"),
    pytest.param(dict(max_detections=np.float64(100)), id="max-dets-numpy-float"),
    pytest.param(dict(max_detections=2**31), id="max-dets-2-pow-31"),
    pytest.param(dict(max_detections=-(2**31) - 1), id="max-dets-below-int32"),
    pytest.param(dict(max_detections="100"), id="max-dets-str"),
    pytest.param(dict(iou_thresholds=(x for x in [0.5])), id="ious-thr-generator"),
    pytest.param(dict(iou_thresholds={0.5}), id="ious-thr-set"),
    pytest.param(dict(iou_thresholds="0.5"), id="ious-thr-str"),
    pytest.param(dict(iou_thresholds=[None]), id="ious-thr-none-item"),
    pytest.param(dict(iou_thresholds=[2**1030]), id="ious-thr-int-too-large"),
    pytest.param(dict(image_ids=generator()), id="image-ids-generator"),
    pytest.param(dict(category_ids={1.0}), id="category-ids-set"),
    pytest.param(dict(ious=[[["0.5"]]]), id="ious-str-item"),
    pytest.param(dict(ious=[[[0.5]]]), id="ious-three-levels"),
    pytest.param(dict(gt=object()), id="dataset-other-type"),
    pytest.param(dict(use_cats="yes"), id="use-cats-str"),
    pytest.param(dict(use_cats=[]), id="use-cats-list"),
]


@pytest.mark.parametrize("changes", REJECTED)
def test_rejected_arguments(changes):
    with pytest.raises(TypeError, match=incompatible("COCOevalEvaluateImages")):
        evaluate_images(**changes)


@pytest.mark.parametrize(
    "ious",
    [
        pytest.param([[[[]]]], id="empty-innermost"),
        pytest.param([[[[0.5], [0.5, 0.5]]]], id="ragged-rows"),
        pytest.param([[[], []]], id="extra-category"),
    ],
)
def test_iou_lists_of_any_shape_pass_the_conversion(ious):
    # The shape is the driver's business, so whatever it says, the conversion
    # must not have refused the nested lists.
    try:
        evaluate_images(ious=ious)
    except TypeError as error:
        pytest.fail(f"the conversion refused {ious!r}: {error}")
    except (RuntimeError, ValueError, IndexError):
        pass


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: evaluate_images(dt=None), id="none-dataset"),
        pytest.param(
            lambda: m.COCOevalAccumulate(None, [m.ImageEvaluation(), None]), id="none-evaluation"
        ),
        # the items after a None are not examined
        pytest.param(lambda: m.COCOevalAccumulate(None, [None, 5]), id="none-before-a-wrong-item"),
    ],
)
def test_none_for_a_class_argument_raises_empty_runtime_error(call):
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value) == ""


def test_evaluation_list_holding_an_annotation_is_rejected():
    annotation = m.InstanceAnnotation(1, 0.0, 0.0, False, False, False)
    with pytest.raises(TypeError, match=incompatible("COCOevalAccumulate")):
        m.COCOevalAccumulate(None, [annotation])


def test_keyword_argument_message():
    with pytest.raises(TypeError) as error:
        m.calc_auc([0.0], precision=[1.0])
    assert str(error.value) == (
        "calc_auc(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (arg0: list[float], arg1: list[float]) -> float\n"
        "\n"
        "Invoked with: [0.0]; kwargs: precision=[1.0]"
    )


@pytest.mark.parametrize(
    "call, name",
    [
        pytest.param(
            lambda: m.calc_auc(recall=[0.0], precision=[1.0]),
            "calc_auc",
            id="calc-auc-all-keywords",
        ),
        pytest.param(lambda: m.calc_auc([0.0]), "calc_auc", id="calc-auc-one-argument"),
        pytest.param(
            lambda: m.calc_auc([0.0], [1.0], [1.0]), "calc_auc", id="calc-auc-three-arguments"
        ),
        pytest.param(
            lambda: m.COCOevalAccumulate(params=None, evaluations=[]),
            "COCOevalAccumulate",
            id="accumulate-keywords",
        ),
        pytest.param(lambda: m.Dataset().get(1.0, cat=1.0), "get", id="dataset-get-keyword"),
    ],
)
def test_keyword_and_count_errors(call, name):
    with pytest.raises(TypeError, match=incompatible(name)):
        call()


def test_constructor_error_says_constructor():
    with pytest.raises(TypeError, match=incompatible("__init__", "constructor")):
        m.InstanceAnnotation(
            id=1, score=0.0, area=0.0, is_crowd=False, ignore=False, lvis_mark=False
        )
