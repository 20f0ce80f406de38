"""A plain box results file is read into columns straight from a map of the
file: its dicts, made on first access, are those of the same results given
as a list, whether they are made of the columns (objects of exactly the four
fields) or of the text kept (anything else the reader takes)."""

import json
import mmap
import os
import random
import threading

import numpy as np
import pytest

import official
from trivex_eval import COCO, COCOeval, COCOFormatError, _native

GROUND_TRUTH = {
    "images": [{"id": 1, "width": 40, "height": 40}, {"id": 2, "width": 40, "height": 40}],
    "categories": [{"id": 1, "name": "a"}, {"id": 7, "name": "b"}],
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

FOUR = '{"image_id": 1, "category_id": 1, "bbox": [0.5, 1.25, 10.0, 3e1], "score": 0.5}'
OTHER_ORDER = '{"score": 0.25, "bbox": [2.5, 1.0, 4.0, 4.5], "category_id": 7, "image_id": 2}'
NAMES = ("image_id", "category_id", "bbox", "score")


def _with(extra):
    return FOUR[:-1] + ", " + extra + "}"


# (results text, the field names the reader reports: None where the dicts
# are made of the text)
CASES = [
    pytest.param(f"[{FOUR}, {FOUR}]", NAMES, id="four-fields"),
    pytest.param(f"[{OTHER_ORDER}]", NAMES[::-1], id="own-order"),
    pytest.param(f"[{FOUR}, {OTHER_ORDER}]", None, id="orders-differ"),
    pytest.param(f"[{FOUR}, {FOUR.replace('0.5}', '1}')}]", None, id="integer-score"),
    pytest.param(f"[{FOUR.replace('10.0', '10')}]", None, id="integer-in-box"),
    pytest.param("[" + _with('"id": 9') + "]", None, id="another-key"),
    pytest.param("[" + _with('"area": 2.0') + "]", None, id="area-given"),
    pytest.param(
        f"[{FOUR.replace('-', '')}, {FOUR.replace('0.5}', '-0.0}')}]", NAMES, id="negative-zero"
    ),
]


@pytest.mark.parametrize("text, fields", CASES)
def test_the_reader_names_the_fields_that_give_the_objects_back(text, fields):
    columns = _native.parse_detections(text.encode())
    assert columns["fields"] == fields
    assert columns["escaped"] is False


@pytest.mark.parametrize("text, fields", CASES)
def test_the_dicts_of_a_file_are_those_of_the_same_list(tmp_path, text, fields):
    path = tmp_path / "results.json"
    path.write_text(text)
    gt = COCO(GROUND_TRUTH)
    from_file = gt.loadRes(str(path))
    from_list = gt.loadRes(json.loads(text))
    np.testing.assert_array_equal(from_file.ann_bbox, from_list.ann_bbox)
    made, expected = from_file.dataset["annotations"], from_list.dataset["annotations"]
    assert made == expected
    assert [list(d) for d in made] == [list(d) for d in expected]
    assert [[type(v) for v in d.values()] for d in made] == [
        [type(v) for v in d.values()] for d in expected
    ]


def test_an_escape_is_reported():
    text = ("[" + FOUR.replace("image_id", "image\\u005fid") + "]").encode()
    columns = _native.parse_detections(text)
    assert columns["escaped"] is True and columns["fields"] is None


def test_the_reader_takes_a_memory_map_and_refuses_a_writable_buffer(tmp_path):
    path = tmp_path / "results.json"
    path.write_text(f"[{FOUR}]")
    with open(path, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as view:
        columns = _native.parse_detections(view, workers=3, piece_bytes=8)
        assert columns["bbox"].tolist() == [[0.5, 1.25, 10.0, 30.0]]
    with pytest.raises(TypeError, match="read-only buffer.*bytearray"):
        _native.parse_detections(bytearray(f"[{FOUR}]".encode()))


def _same_columns(got, expected):
    assert (got is None) == (expected is None)
    if expected is not None:
        assert got.keys() == expected.keys()
        for key, value in expected.items():
            if isinstance(value, np.ndarray):
                # Bit for bit: -0.0 and every rounding kept.
                assert got[key].dtype == value.dtype and got[key].tobytes() == value.tobytes()
            else:
                assert got[key] == value


# Beyond the readers' step between dropped pages, in several pieces.
def _large_text():
    rng = random.Random(5)
    rows = [
        f'{{"image_id": {rng.randrange(1, 3)}, "category_id": 7, "bbox": '
        f"[{rng.uniform(0, 500)!r}, {rng.uniform(0, 500)!r}, {rng.uniform(0, 99)!r}, "
        f'{rng.uniform(0, 99)!r}], "score": {rng.random()!r}}}'
        for _ in range(110000)
    ]
    return "[" + ",\n".join(rows) + "]"


@pytest.mark.parametrize(
    "text",
    [case.values[0] for case in CASES]
    + ["", "[]", f"[{FOUR}, 1]", "[" + _with('"note": "é"') + "]"]
    + [pytest.param(None, id="large")],
)
@pytest.mark.parametrize("workers, piece_bytes", [(1, 1 << 23), (3, 8), (4, 1 << 20)])
def test_the_file_reader_gives_the_columns_of_the_same_bytes(tmp_path, text, workers, piece_bytes):
    large = text is None
    text = _large_text() if large else text
    path = tmp_path / "results.json"
    path.write_text(text)
    expected = _native.parse_detections(text.encode(), workers, piece_bytes)
    assert not large or len(expected["score"]) == 110000
    with open(path, "rb") as handle:
        got = _native.parse_detections_file(handle.fileno(), workers, piece_bytes)
        # The map is the reader's own: the file's position has not moved.
        assert handle.tell() == 0
    _same_columns(got, expected)


@pytest.mark.parametrize(
    "text",
    [f"[{FOUR}, {OTHER_ORDER}]", f"[{FOUR}, {FOUR}]", "[" + _with('"note": "\u00e9"') + "]"],
    ids=["kept-text", "bare", "parsed"],
)
def test_results_from_a_pipe_are_those_of_the_file(tmp_path, text):
    path, pipe = tmp_path / "results.json", tmp_path / "results.pipe"
    path.write_text(text)
    os.mkfifo(pipe)
    writer = threading.Thread(target=pipe.write_text, args=(text,))
    writer.start()
    gt = COCO(GROUND_TRUTH)
    from_pipe = gt.loadRes(str(pipe))
    writer.join()
    from_file = gt.loadRes(str(path))
    for name in ("ann_image", "ann_category", "ann_bbox", "ann_score", "ann_area"):
        assert getattr(from_pipe, name).tobytes() == getattr(from_file, name).tobytes()
    assert from_pipe.dataset["annotations"] == from_file.dataset["annotations"]


@pytest.mark.parametrize("content", [b"", b"[]"])
def test_an_empty_file_reads_as_before(tmp_path, content):
    path = tmp_path / "results.json"
    path.write_bytes(content)
    gt = COCO(GROUND_TRUTH)
    if content:
        assert len(gt.loadRes(str(path)).dataset["annotations"]) == 0
    else:
        with pytest.raises(COCOFormatError, match="results.json: not valid JSON"):
            gt.loadRes(str(path))


def test_a_segm_evaluation_of_a_bare_box_file_takes_the_official_box_polygons(tmp_path):
    # Box results evaluated as masks: the masks are the boxes' polygons, as the
    # official loadRes makes them, also where the dicts come from the columns.
    gt = json.loads(json.dumps(GROUND_TRUTH))
    gt["annotations"][0]["segmentation"] = [[0, 0, 0, 10, 10, 10, 10, 0]]
    path = tmp_path / "results.json"
    path.write_text(f"[{FOUR}, {FOUR.replace('0.5, 1.25', '2.5, 0.5')}]")
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(str(path)), "segm")
    evaluation.evaluate()
    evaluation.accumulate()
    reference = official.official_cocoeval(gt, json.loads(path.read_text()), "segm")
    official.assert_same_tables(evaluation.eval, reference.eval)
