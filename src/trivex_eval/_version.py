"""The installed distribution's version: one number, kept in pyproject.toml."""

from importlib.metadata import version

__version__ = version("trivex-eval")
