"""The installed distribution's version: one number, kept in pyproject.toml,
read from the distribution's metadata on first use (importlib.metadata
takes longer to import than the rest of the package)."""

import functools


@functools.cache
def distribution_version() -> str:
    from importlib.metadata import version

    return version("trivex-eval")
