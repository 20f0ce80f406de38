"""Hostile inputs to the front end's native module: Python callbacks that
change what is being read, sizes whose products do not fit in 64 bits, and
sizes that would allocate far more than the inputs justify. Each gives the
sound answer or a clear error, never a read or write of foreign memory."""

import numpy as np
import pytest

from trivex_eval import _native


class _Clearing:
    """A number whose reading runs Python code: the __class__ lookup (the
    NumPy scalar test) or __float__ empties `victim`."""

    def __init__(self, victim, hook):
        self.victim, self.hook = victim, hook

    @property
    def __class__(self):
        if self.hook == "__class__":
            self.victim.clear()
        return np.float64

    def __float__(self):
        if self.hook == "__float__":
            self.victim.clear()
        return 2.0


class _ClearingKey:
    """A dict key that collides with "keypoints" and empties `victim` when
    compared."""

    def __init__(self, victim):
        self.victim, self.armed = victim, False

    def __hash__(self):
        return hash("keypoints")

    def __eq__(self, other):
        if self.armed:
            self.victim.clear()
        return False


def _entries(hook, target):
    """Four keypoint entries, the first of which empties `target` ("entries":
    the list of entries, "list": its own list of numbers) while it is read."""
    entries = [{"keypoints": [1.0, 0.0]} for _ in range(4)]
    victim = entries if target == "entries" else entries[0]["keypoints"]
    if hook == "__eq__":
        key = _ClearingKey(victim)
        entries[0] = {key: 0, "keypoints": victim if target == "list" else [1.0, 0.0]}
        key.armed = True
    else:
        entries[0]["keypoints"][1] = _Clearing(victim, hook)
    return entries


@pytest.mark.parametrize("target", ["entries", "list"])
@pytest.mark.parametrize("hook", ["__class__", "__float__", "__eq__"])
def test_number_lists_reads_a_snapshot(hook, target):
    """The entries and each list are read as they were when the call began
    (a key's __eq__ runs before its list is read, so an emptied list reads
    empty), whatever a callback does to them meanwhile."""
    entries = _entries(hook, target)
    values, lengths, bad = _native.number_lists(entries, "keypoints")
    first = {"__eq__": [1.0, 0.0]}.get(hook, [1.0, 2.0])
    if hook == "__eq__" and target == "list":
        first = []
    assert bad == -1
    assert lengths.tolist() == [len(first), 2, 2, 2]
    assert values.tolist() == first + [1.0, 0.0] * 3
