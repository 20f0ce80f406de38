"""Integer ids are looked up by a table over their span where they are
numbered densely and by a search otherwise: both give every id's key, and
UNKNOWN for ids outside the map, wherever they lie in int64."""

import numpy as np
import pytest

from trivex_eval.readers.ids import UNKNOWN, IdMap

LOW, HIGH = np.iinfo(np.int64).min + 1, np.iinfo(np.int64).max


@pytest.mark.parametrize(
    "keys",
    [
        pytest.param([3, 1, 2, 7], id="dense"),
        pytest.param([-5, 0, 4], id="negative"),
        pytest.param([1, 10**12], id="sparse"),
        pytest.param([LOW, HIGH], id="extremes"),
        pytest.param([9], id="one"),
    ],
)
def test_every_id_gets_its_key_and_others_none(keys):
    id_map = IdMap(np.array(keys, dtype=np.int64))
    probes = np.array(keys + [LOW, HIGH, 0, 8, -6, 10**12 + 1, 5], dtype=np.int64)
    expected = [v if v in keys else UNKNOWN for v in probes.tolist()]
    assert id_map.lookup(probes).tolist() == expected


def test_no_ids_and_no_keys():
    assert IdMap(np.zeros(0, dtype=np.int64)).lookup(np.array([1, 2])).tolist() == [UNKNOWN] * 2
    assert IdMap(np.array([1], dtype=np.int64)).lookup(np.zeros(0, dtype=np.int64)).tolist() == []
