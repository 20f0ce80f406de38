"""Names of the files an analysis writes."""

import re


def file_stem(text: object) -> str:
    """A name safe in a file name (category names come from user files)."""
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", str(text)).strip("._") or "unnamed"
