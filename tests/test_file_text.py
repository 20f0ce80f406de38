"""Files are checked to be valid text when they are read: a byte that is not
UTF-8 is an error of loading, naming its offset, wherever it stands, and
dicts made later from a loaded file raise nothing."""

import json
import math

import pytest

from trivex_eval import COCO, COCOFormatError
from trivex_eval.readers import text

GROUND_TRUTH = {
    "images": [{"id": 1, "width": 40, "height": 40}],
    "categories": [{"id": 1, "name": "a"}],
    "annotations": [
        {
            "id": 1,
            "image_id": 1,
            "category_id": 1,
            "bbox": [0, 0, 10, 10],
            "area": 100,
            "iscrowd": 0,
        }
    ],
}


def _result(extra):
    return (
        b'[{"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.5, ' + extra + b"}]"
    )


def _message(path, content):
    offset = content.index(b"\xff")
    return (
        f"{path}: not valid JSON: 'utf-8' codec can't decode byte 0xff in position {offset}: "
        "invalid start byte"
    )


# A bad byte in a value that no column reads, on each route a file takes.
@pytest.mark.parametrize(
    "content",
    [
        pytest.param(_result(b'"note": "caf\xff"'), id="plain-boxes"),
        # An escape sends the file past the native reader, to the typed one.
        pytest.param(_result(b'"note": "\\u00e9 \xff"'), id="typed-records"),
        pytest.param(_result(b'"note": "\xc3\xa9 \xff"'), id="after-other-text"),
    ],
)
def test_a_results_file_with_a_bad_byte_is_refused_at_load(tmp_path, content):
    path = tmp_path / "results.json"
    path.write_bytes(content)
    gt = COCO(GROUND_TRUTH)
    with pytest.raises(COCOFormatError) as raised:
        gt.loadRes(str(path))
    assert str(raised.value) == _message(path, content)


def test_a_ground_truth_file_with_a_bad_byte_is_refused(tmp_path):
    content = (
        json.dumps({"info": {"description": "@"}, **GROUND_TRUTH}).encode().replace(b"@", b"\xff")
    )
    path = tmp_path / "gt.json"
    path.write_bytes(content)
    with pytest.raises(COCOFormatError) as raised:
        COCO(str(path))
    assert str(raised.value) == _message(path, content)


@pytest.mark.parametrize("piece", [1, 2, 3, 4, 5, 7, 1 << 20])
@pytest.mark.parametrize(
    "content",
    [
        pytest.param("a\u00e9\u20ac\U0001f600b".encode() * 3, id="valid"),
        pytest.param(b"ab\xff", id="bad-start"),
        pytest.param("\u00e9".encode() + b"\xc3", id="cut-at-the-end"),
        pytest.param(b"\xf0\x9f\x98x", id="bad-continuation"),
        pytest.param(b"aaa\xf0\x9f\xe2\x82\xac", id="cut-then-a-character"),
        pytest.param("\u20ac".encode() * 3 + b"\xed\xa0\x80", id="surrogate"),
        pytest.param(b"\x80\x80\x80\x80", id="continuations"),
    ],
)
def test_text_is_checked_in_pieces_as_it_would_be_whole(monkeypatch, piece, content):
    monkeypatch.setattr(text, "UTF8_PIECE", piece)
    try:
        content.decode("utf-8")
        expected = None
    except UnicodeDecodeError as error:
        expected = f"f.json: not valid JSON: {error}"
    try:
        text.check_utf8("f.json", content)
        found = None
    except COCOFormatError as error:
        found = str(error)
    assert found == expected


def test_dicts_made_later_read_what_the_loader_took(tmp_path):
    # A number beyond a double in a value no column reads: msgspec refuses it,
    # and the dicts of `dataset`, made on first access, must not.
    path = tmp_path / "results.json"
    path.write_bytes(_result(b'"note": 1e999'))
    res = COCO(GROUND_TRUTH).loadRes(str(path))
    (annotation,) = res.dataset["annotations"]
    assert math.isinf(annotation["note"])
    assert res.loadAnns([1]) == [annotation]
