"""The native number reader's rules, seen through the two binding calls that
read numbers out of Python objects: the column pass of annotation dicts and
the keypoint lists. A bool is a number only where a flag is read; a float
subclass reads by its value; NumPy scalars are read by the keypoint lists
and left to the Python checks by the column pass (None)."""

import numpy as np
import pytest

from trivex_eval import _native

FOREIGN = "foreign"  # the column pass hands the list to the Python checks


def _column(kind, value):
    """(None, value read) of one entry's field "v" of `kind`, (failure kind,
    None) where it fails, or FOREIGN."""
    extracted = _native.extract_columns([{"v": value}], [("v", kind, "required")])
    if extracted is None:
        return FOREIGN
    columns, _, failures, _ = extracted
    if "v" in failures:
        return failures["v"][1], None
    return None, columns["v"][0].tolist()


def _keypoint_list(value):
    """The value read of a one-number keypoint list, or None if refused."""
    values, _, bad = _native.number_lists([{"keypoints": [value]}], "keypoints")
    return None if bad >= 0 else values[0]


@pytest.mark.parametrize(
    "value, number, keypoint",
    [
        pytest.param(1.5, (None, 1.5), 1.5, id="float"),
        pytest.param(2, (None, 2.0), 2.0, id="int"),
        pytest.param(True, ("type", None), None, id="bool"),
        pytest.param(np.float64(2.5), (None, 2.5), 2.5, id="numpy-float64"),
        pytest.param(np.float32(0.5), FOREIGN, 0.5, id="numpy-float32"),
        pytest.param(np.int64(3), FOREIGN, 3.0, id="numpy-int64"),
        pytest.param(np.bool_(True), FOREIGN, None, id="numpy-bool"),
        pytest.param(10**400, ("type", None), None, id="int-beyond-double"),
        pytest.param(float("nan"), ("type", None), None, id="nan"),
        pytest.param("1", ("type", None), None, id="text"),
    ],
)
def test_real_numbers(value, number, keypoint):
    assert _column("number", value) == number
    if keypoint is None:
        assert _keypoint_list(value) is None
    else:
        assert _keypoint_list(value) == keypoint


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        pytest.param("flag", True, (None, True), id="flag-true"),
        pytest.param("flag", 1, (None, True), id="flag-one"),
        pytest.param("flag", 0, (None, False), id="flag-zero"),
        pytest.param("flag", 2, ("type", None), id="flag-two"),
        pytest.param("flag", 10**30, ("type", None), id="flag-huge"),
        pytest.param("flag", 1.0, ("type", None), id="flag-float"),
        pytest.param("id", 7, (None, 7), id="id"),
        pytest.param("id", True, ("type", None), id="id-bool"),
        pytest.param("id", 7.0, ("type", None), id="id-float"),
        pytest.param("id", 2**53 + 1, ("range", None), id="id-beyond-2-pow-53"),
        pytest.param("id", -(2**70), ("range", None), id="id-beyond-int64"),
        pytest.param("positive_id", -(2**70), ("positive", None), id="positive-id-beyond-int64"),
        pytest.param("positive_id", 0, ("positive", None), id="positive-id-zero"),
        pytest.param("id", np.int64(7), FOREIGN, id="id-numpy"),
    ],
)
def test_integers(kind, value, expected):
    assert _column(kind, value) == expected
