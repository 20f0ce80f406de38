"""Patterns of calls that once crashed the interpreter.

Each case runs in a child interpreter, so that a regression shows up as a
failed test and not as the end of the test run.
"""

import subprocess
import sys
import textwrap

import pytest


def run_child(code):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, f"child ended with {done.returncode}:\n{done.stderr}"
    return done.stdout


UNCONSTRUCTED_PROLOGUE = """
    from types import SimpleNamespace
    import copy, pickle
    import trivex_eval_api_cpp as m
    bare_dataset = m.Dataset.__new__(m.Dataset)
    bare_record = m.ImageEvaluation.__new__(m.ImageEvaluation)
    params = SimpleNamespace(iouThrs=[0.5], recThrs=[0.0], maxDets=[1],
                             areaRng=[[0, 1]], imgIds=[0], catIds=[0], useCats=1)
    try:
        {call}
    except TypeError as error:
        print(str(error).splitlines()[0])
    else:
        print("returned")
"""


@pytest.mark.parametrize(
    "call, name",
    [
        pytest.param("len(bare_dataset)", "__len__", id="len"),
        pytest.param("bare_dataset.append(1, 2, {})", "append", id="append"),
        pytest.param("bare_dataset.get(1, 2)", "get", id="get"),
        pytest.param("bare_dataset.make_tuple()", "make_tuple", id="make_tuple"),
        pytest.param("pickle.dumps(bare_dataset, 2)", "__getstate__", id="pickle-dataset"),
        pytest.param("bare_record.__getstate__()", "__getstate__", id="getstate"),
        pytest.param("copy.deepcopy(bare_record)", "__getstate__", id="deepcopy-record"),
        pytest.param(
            "m.COCOevalAccumulate(params, [bare_record])", "COCOevalAccumulate", id="accumulate"
        ),
        pytest.param(
            "m.COCOevalEvaluateImages([[0, 1]], 1, [0.5], [[[]]], bare_dataset, "
            "m.Dataset(), [1.0], [1.0], True)",
            "COCOevalEvaluateImages",
            id="evaluate-images",
        ),
        pytest.param(
            "m.COCOevalEvaluateAccumulate(params, [[[]]], m.Dataset(), "
            "bare_dataset, [0.0], [0.0], True)",
            "COCOevalEvaluateAccumulate",
            id="evaluate-accumulate",
        ),
    ],
)
def test_instances_never_initialised_are_refused(call, name):
    # Cls.__new__(Cls) gives an instance whose native value was never built.
    out = run_child(UNCONSTRUCTED_PROLOGUE.replace("{call}", call))
    assert (
        out == f"{name}(): incompatible function arguments. The following "
        "argument types are supported:\n"
    )


def test_a_failed_setstate_leaves_an_unusable_but_harmless_record():
    out = run_child("""
        import trivex_eval_api_cpp as m
        record = m.ImageEvaluation.__new__(m.ImageEvaluation)
        try:
            record.__setstate__(([1.5], [], [], [], [], []))
        except RuntimeError:
            pass
        try:
            record.__getstate__()
        except TypeError:
            print("refused")
        record.__setstate__(([1], [], [], [], [], []))
        print(record.__getstate__())
    """)
    assert out == "refused\n([1], [], [], [], [], [])\n"


# A finalizer that the garbage collector runs in the middle of a call, while
# the call builds Python objects, and that changes the very store being read.
FINALIZER_PROLOGUE = """
    import gc
    import trivex_eval_api_cpp as m
    ds = m.Dataset()
    {fill}
    during = []
    class Finalizer:
        def __del__(self):
            during.append(inside)
            {action}
    inside = False
    gc.disable()
    for _ in range(20):
        cycle = Finalizer()
        cycle.self = cycle
    del cycle
    call, args = {call}, {args}
    spare_lists = [[] for _ in range(300)]  # empty the list free list
    gc.set_threshold(1, 1, 1)
    inside = True
    gc.enable()
    result = call(*args)
    gc.disable()
    inside = False
    print(any(during), len(ds))
"""


@pytest.mark.parametrize(
    "action, after",
    [
        pytest.param("ds.clean()", 0, id="clean"),
        pytest.param(
            "[ds.append(10**6 * len(during) + j, 1, {}) for j in range(5000)]",
            2000 + 20 * 5000,
            id="append",
        ),
    ],
)
def test_make_tuple_survives_a_finalizer_changing_the_store(action, after):
    code = (
        FINALIZER_PROLOGUE.format(
            fill="for i in range(2000): ds.append(i, 0, {'id': i})",
            action=action,
            call="ds.make_tuple",
            args="()",
        )
        + """
    count, entries = result
    print(count, len(entries), sorted(key for key, _, _ in entries) == list(range(2000)))
    """
    )
    # The state is the store as it was when the call began.
    assert run_child(code) == f"True {after}\n2000 2000 True\n"


def test_get_cpp_annotations_survives_a_finalizer_dropping_the_cache():
    code = (
        FINALIZER_PROLOGUE.format(
            fill="for i in range(5000): ds.append(1, 2, {'id': i})\n"
            "    ds.get_cpp_annotations(1, 2)",
            action="ds.clean()",
            call="ds.get_cpp_annotations",
            args="(1, 2)",
        )
        + """
    print(len(result), all(type(r) is m.InstanceAnnotation for r in result))
    """
    )
    assert run_child(code) == "True 0\n5000 True\n"
