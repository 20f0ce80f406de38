"""The command line run as a program sets the process up for the evaluation
alone: the objects it loads are left out of the cycle collector's passes,
and large allocations get pages of their own. Importing the library, or
calling the command in-process, leaves both as they were."""

import json
import os
import subprocess
import sys

import pytest

import command

_PROBE = """
import gc, json
from trivex_eval import _process
gc.enable()
seen = {}
# Python 3.12 starts with objects of its own frozen.
before = gc.get_freeze_count()
with _process.loading():
    seen["library: collector on while loading"] = gc.isenabled()
seen["library: frozen"] = gc.get_freeze_count() - before
_process.start_program()
with _process.loading():
    seen["program: collector on while loading"] = gc.isenabled()
    kept = [[i] for i in range(1000)]
seen["program: collector on after"] = gc.isenabled()
seen["program: kept frozen"] = gc.get_freeze_count() - before >= 1000
print(json.dumps(seen))
"""


def test_only_a_program_pauses_the_collector_and_freezes_what_it_loaded():
    out = subprocess.run([sys.executable, "-c", _PROBE], check=True, capture_output=True, text=True)
    assert json.loads(out.stdout) == {
        "library: collector on while loading": True,
        "library: frozen": 0,
        "program: collector on while loading": False,
        "program: collector on after": True,
        "program: kept frozen": True,
    }


def test_the_program_and_the_call_in_process_print_the_same():
    args = ("demo", "--images", "30", "--seed", "3", "--json", "-")
    in_process, program = command.run(*args), command.run_process(*args)
    assert program.returncode == in_process.returncode == 0
    assert json.loads(program.stdout) == json.loads(in_process.stdout)


_THREADS_PROBE = """
import os, sys, types
def command():
    import numpy
    print(os.environ.get("OPENBLAS_NUM_THREADS"), len(os.listdir("/proc/self/task")))
    return 0
sys.modules["trivex_eval.cli"] = types.SimpleNamespace(main=command)
from trivex_eval._program import main
main()
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs Linux's /proc")
@pytest.mark.parametrize(("given", "seen"), [(None, ["1", "1"]), ("2", ["2"])])
def test_the_program_starts_numpy_without_blas_threads_unless_told(given, seen):
    # The command's NumPy is imported after the program's start: one thread
    # in all, or what the user asked BLAS for.
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if given is not None:
        env["OPENBLAS_NUM_THREADS"] = given
    out = subprocess.run(
        [sys.executable, "-c", _THREADS_PROBE], check=True, capture_output=True, text=True, env=env
    )
    assert out.stdout.split()[: len(seen)] == seen
