"""The one reader of files and JSON text: bytes from a path, a document
parsed by msgspec (the standard library where msgspec refuses it), and
plain detections as typed records without a dict per result."""

import codecs
import contextlib
import gc
import json
import mmap
from typing import Any

import msgspec

from .._errors import COCOFormatError


@contextlib.contextmanager
def collector_paused():
    """Parsing a file or copying many small dicts makes no reference cycles,
    yet it sets off the cycle collector again and again: pause it meanwhile.
    What was made meanwhile is long-lived: it joins the oldest generation
    at once, instead of being traversed by the next young collection (a
    fifth of a second for an LVIS ground truth), unless anything is frozen
    (a program's own objects, or Python 3.12's at its start), which must
    stay frozen."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            if gc.get_freeze_count() == 0:
                gc.freeze()
                gc.unfreeze()
            gc.enable()


decode_json = msgspec.json.Decoder().decode


class Detection(msgspec.Struct, gc=False):
    """The fields of one result that the evaluation reads, as a typed parse
    makes them without a dict per result; the values are whatever JSON holds
    (the checks judge them), and the file's other keys stay in its text."""

    image_id: Any
    category_id: Any
    bbox: Any
    score: Any
    area: Any = None


_decode_detections = msgspec.json.Decoder(list[Detection]).decode


# Text is checked in pieces of this many bytes, so that a large file needs
# no decoded copy of itself.
UTF8_PIECE = 1 << 20


def check_utf8(path, text):
    """COCOFormatError, naming the byte offset, unless `text` is valid UTF-8
    or UTF-16/32 (which the standard library decodes whole when it parses).
    Without it, a bad byte in a value the columns do not read would surface
    only when the dicts are made, long after loading."""
    if text.isascii() or json.detect_encoding(text) not in ("utf-8", "utf-8-sig"):
        return
    view = memoryview(text)
    start, size, piece = 0, len(text), max(UTF8_PIECE, 4)
    while start < size:
        end = min(start + piece, size)
        try:
            # Not final before the end: a character cut by the piece's end is
            # left for the next piece, which starts where this one stopped.
            done = codecs.utf_8_decode(view[start:end], "strict", end == size)[1]
        except UnicodeDecodeError as error:
            first, last = start + error.start, start + error.end - 1
            where = (
                f"byte 0x{text[first]:02x} in position {first}"
                if first == last
                else f"bytes in position {first}-{last}"
            )
            # Worded as the standard library words the whole text's error.
            raise COCOFormatError(
                f"{path}: not valid JSON: 'utf-8' codec can't decode {where}: {error.reason}"
            ) from None
        start += done


@contextlib.contextmanager
def opened(path):
    """The open file at `path`; a failure to open or read it names the path."""
    try:
        with open(path, "rb") as handle:
            yield handle
    except FileNotFoundError as error:
        # The official API raises FileNotFoundError here too; callers catch it.
        raise FileNotFoundError(f"{path}: cannot read the file: {error.strerror}") from None
    except OSError as error:
        raise COCOFormatError(f"{path}: cannot read the file: {error.strerror}") from None


def read_bytes(path):
    """The bytes of a file, checked to be valid text; a failure names the
    path."""
    with opened(path) as handle:
        text = handle.read()
    check_utf8(path, text)
    return text


@contextlib.contextmanager
def mapped(path):
    """The file at `path` as a read-only memory map (not yet checked to be
    text), or None where it cannot be mapped (an empty file, a pipe). A map
    reads the file without a copy of it in this process's own memory, and
    its pages go when it is closed."""
    with opened(path) as handle:
        try:
            view = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
        except (OSError, ValueError):
            view = None
        try:
            yield view
        finally:
            if view is not None:
                view.close()


def read_detections(text):
    """The results of a file as Detection records, or None where it is not
    a list of objects with the four fields: the general parse decides then."""
    try:
        with collector_paused():
            return _decode_detections(text)
    except (msgspec.DecodeError, RecursionError):
        return None


def read_json(path, text=None):
    """The document of the file at `path` (or of its bytes `text`)."""
    if text is None:
        text = read_bytes(path)
    try:
        with collector_paused():
            return decode_json(text)
    except (msgspec.DecodeError, RecursionError):  # deep nesting raises the latter
        pass
    # The standard library reads every document msgspec reads to the same
    # values; it also reads what msgspec refuses and this loader has always
    # taken (NaN, Infinity, UTF-16 text, numbers beyond a double), and it words
    # the error, with line and column, for a document that is not JSON.
    try:
        with collector_paused():
            return json.loads(text)
    except json.JSONDecodeError as error:
        raise COCOFormatError(
            f"{path}: not valid JSON: {error.msg} (line {error.lineno}, column {error.colno})"
        ) from None
    except (UnicodeDecodeError, RecursionError) as error:
        raise COCOFormatError(f"{path}: not valid JSON: {error}") from None
