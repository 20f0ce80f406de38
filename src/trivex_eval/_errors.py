"""The error of a file that does not follow the COCO format, and the short
form in which messages quote a value. Every layer raises it, so it sits
below them all."""


class COCOFormatError(ValueError):
    """A ground-truth or results file that does not follow the COCO format."""


class OptionError(Exception):
    """A command-line option that cannot be honoured (such as a folder the
    analysis cannot be written into), told as a usage error."""


def short(value, limit=60):
    """repr(value), cut to `limit` characters."""
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."
