"""The trivex-eval command run two ways: in this process through
`trivex_eval.cli.main(argv)`, or as a separate process. Both give the
exit code, stdout and stderr the caller of the command sees."""

import contextlib
import io
import subprocess
import sys
import warnings
from types import SimpleNamespace

from trivex_eval import cli

# The warning filters of a fresh interpreter (see the warnings module's
# documentation): the tests' own "error" filter must not reach the command.
FRESH_FILTERS = (DeprecationWarning, PendingDeprecationWarning, ImportWarning, ResourceWarning)


def run(*args):
    """The command with these arguments, in this process."""
    out, err = io.StringIO(), io.StringIO()
    with (
        warnings.catch_warnings(),
        contextlib.redirect_stdout(out),
        contextlib.redirect_stderr(err),
    ):
        warnings.resetwarnings()
        for category in FRESH_FILTERS:
            warnings.simplefilter("ignore", category)
        try:
            code = cli.main([str(a) for a in args])
        except SystemExit as done:  # argparse's --version and --help
            code = 0 if done.code is None else done.code
    return SimpleNamespace(returncode=code, stdout=out.getvalue(), stderr=err.getvalue())


def run_process(*args, stderr=subprocess.PIPE):
    """The command with these arguments, as `python -m trivex_eval`."""
    return subprocess.run(
        [sys.executable, "-m", "trivex_eval", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
        timeout=120,
    )
