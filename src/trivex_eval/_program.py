"""The trivex-eval program: what a process that runs nothing but the command
sets before NumPy is imported, then the command itself."""

import os


def main() -> int:
    # NumPy's OpenBLAS starts a spinning thread per core at import. The
    # command does no linear algebra and runs its work on its own threads,
    # which those would only take CPU from (on 15 cores about 1.5 s of CPU
    # and 40 ms of wall time a run). A setting the user made stays.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from .cli import main as run

    return run()
