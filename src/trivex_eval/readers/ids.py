"""Image, category and annotation ids as the official API takes them: any
integer, integral float or string. The evaluation sees only int64 keys:
the ids themselves where every id is an integer within int64 (the common
case, kept vectorised), else each id's rank in sorted order (file order
where the ids do not sort)."""

import math

import numpy as np

from .._errors import short

# The key of a result whose category is not in the ground truth; the plain
# route leaves it to no category.
UNKNOWN = np.iinfo(np.int64).min
_LARGEST = np.iinfo(np.int64).max


def problem(key, value):
    """The words for an id value that is neither integer nor string, or None."""
    if isinstance(value, bool) or value is None:
        pass
    elif isinstance(value, (int, np.integer, str)):
        return None
    elif (
        isinstance(value, (float, np.floating))
        and math.isfinite(value)
        and (float(value).is_integer())
    ):
        return None
    return f'"{key}" must be an integer or a string; got {short(value)}'


def plain(values):
    """The ids as an int64 array where all are integers within int64 (and
    none is the UNKNOWN key), else None."""
    if type(values) is list and set(map(type, values)) <= {int}:
        # Plain ints, the usual ids, checked by NumPy instead of one by one.
        try:
            array = np.array(values, dtype=np.int64)
        except OverflowError:
            return None
        return None if (array == UNKNOWN).any() else array
    if not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in values):
        return None
    if any(not (UNKNOWN < v <= _LARGEST) for v in values):
        return None
    return np.array(values, dtype=np.int64).reshape(-1)


class IdMap:
    """Given ids and their int64 keys.

    `keys` are in file order. With `values` None the keys are the ids;
    else values[key] is the id given for key."""

    def __init__(self, keys, values=None):
        self.keys = keys
        self.values = values
        self._index = None

    @classmethod
    def of(cls, ids):
        """The map of the ids of a section: an int64 array or a list."""
        if isinstance(ids, np.ndarray):
            return cls(ids.astype(np.int64, copy=False))
        array = plain(ids)
        if array is not None:
            return cls(array)
        try:
            order = sorted(range(len(ids)), key=ids.__getitem__)
        except TypeError:  # ids of types that do not compare, such as 3 and "a"
            order = list(range(len(ids)))
        keys = np.empty(len(ids), dtype=np.int64)
        keys[order] = np.arange(len(ids))
        values = [None] * len(ids)
        for key, i in enumerate(order):
            values[key] = ids[i]
        return cls(keys, values)

    @property
    def index(self):
        """id -> key."""
        if self._index is None:
            if self.values is None:
                self._index = {k: k for k in self.keys.tolist()}
            else:
                self._index = {v: k for k, v in enumerate(self.values)}
        return self._index

    def lookup(self, ids):
        """The keys of ids (an int64 array or a list), UNKNOWN for ids not in
        the map, as an int64 array: `ids` itself where the keys are the ids
        and all are known (no copy of a large column)."""
        if isinstance(ids, np.ndarray) and self.values is None:
            known = self.contains(ids)
            if ids.dtype == np.int64 and known.all():
                return ids
            return np.where(known, ids, UNKNOWN).astype(np.int64)
        index = self.index
        if isinstance(ids, np.ndarray):
            ids = ids.tolist()
        return np.fromiter((index.get(v, UNKNOWN) for v in ids), dtype=np.int64, count=len(ids))

    def contains(self, ids):
        """Whether each of the int64 `ids` is a key: by a table over the
        keys' span where that is not much larger than the keys or the ids
        (ids are mostly numbered densely), else by a sorted search."""
        keys = self.keys
        if len(keys) == 0 or len(ids) == 0:
            return np.isin(ids, keys)
        low, high = int(keys.min()), int(keys.max())
        span = high - low + 1
        if span > min(max(8 * len(keys), len(ids), 1 << 16), 1 << 26):
            return np.isin(ids, keys)
        table = np.zeros(span + 1, dtype=bool)  # the last entry: outside the span
        table[keys - low] = True
        inside = (ids >= low) & (ids <= high)
        # Outside the span, ids - low may wrap; np.where drops those values.
        return table[np.where(inside, ids - low, span)]

    def ids(self, keys):
        """The ids given for keys, as a list."""
        keys = np.asarray(keys, dtype=np.int64).tolist()
        if self.values is None:
            return keys
        return [self.values[k] for k in keys]

    def keys_for(self, ids):
        """Keys for ids a caller names (params.imgIds): ids not in the map get
        fresh keys past every known one, so they select nothing."""
        if self.values is None and (array := plain(list(ids))) is not None:
            return array
        index = self.index
        fresh = max(int(self.keys.max(initial=-1)) + 1, 0)
        out = []
        extra = {}
        for v in ids:
            k = index.get(v)
            if k is None:
                k = extra.setdefault(v, fresh + len(extra))
            out.append(k)
        return np.array(out, dtype=np.int64).reshape(-1)
