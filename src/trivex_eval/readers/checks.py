"""The checks of one list of JSON objects, read into columns.

The columns of a list of annotations are read in one native pass
(`_native.extract_columns`), which notes the first failing entry of every
field; the NumPy checks of `Checker` serve the lists that pass leaves to
Python (dict subclasses, NumPy scalars), to the same messages. A failure
names the source, the entry and the field: `<source>: <where>: <problem>`."""

import math
import numbers

import numpy as np

from .. import _native
from .._errors import COCOFormatError, short
from . import ids as _ids
from .areas import box_areas

# Image and category ids reach the native store as doubles; beyond 2**53 two
# different ids could share a key.
MAX_ID = 2**53
# The LVIS frequency groups (rare, common, frequent), here so that the
# summaries name them without loading the LVIS reader.
FREQUENCY_GROUPS = ("r", "c", "f")


def problem(check, key, kind, value):
    """The words for a value of `key` that fails `check` ("id", "number",
    "flag" or "box") in the way `kind` says."""
    if kind == "missing":
        return f'missing "{key}"'
    if check == "id":
        if kind == "positive":
            return f'"{key}" must be a positive integer; got {value}'
        if kind == "range":
            return f'"{key}" {value} is outside the supported id range (magnitude at most 2**53)'
        return f'"{key}" must be an integer; got {short(value)}'
    if check == "number":
        if kind == "negative":
            return f'"{key}" must not be negative; got {value}'
        return f'"{key}" must be a finite number; got {short(value)}'
    if check == "flag":
        return f'"{key}" must be 0 or 1; got {short(value)}'
    if kind == "negative":
        return f'"{key}" has a negative width or height; got {short(value)}'
    return f'"{key}" must be four finite numbers [x, y, width, height]; got {short(value)}'


def is_number(value):
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond the range of a double
        return False


def has_bool(values):
    return any(v.__class__ is bool for v in values)


# The fields each list is read for: (key, kind, presence), as
# _native.extract_columns takes them.

# The fields each list is read for: (key, kind, presence), as
# _native.extract_columns takes them.
ID_FIELDS = [("id", "id", "required")]
GROUND_TRUTH_FIELDS = [
    ("id", "id", "required"),
    ("image_id", "id", "required"),
    ("category_id", "id", "required"),
    ("bbox", "box", "required"),
    ("iscrowd", "flag", "optional"),
    ("area", "non_negative", "nullable"),
]
RESULT_FIELDS = [
    ("image_id", "id", "required"),
    ("category_id", "id", "required"),
    ("bbox", "box", "required"),
    ("score", "number", "required"),
    ("area", "non_negative", "nullable"),
]


MISSING = object()


class Checker:
    """Column extraction and checks over one list of JSON objects.

    With `fields`, the columns come from one native pass, which records the
    first failing entry of every field; each accessor below raises for its
    field's failure in the order the checks run. Where the native pass leaves
    the list to Python (it returns None), the columns are read and checked
    here with NumPy, to the same messages."""

    def __init__(self, source, section, entries, label=None, fields=None, record_type=None):
        self.source = source
        self.section = section
        self.entries = entries
        # label(i) -> extra words naming entry i, such as its id.
        self.label = label
        self.native = (
            None if fields is None else _native.extract_columns(entries, fields, record_type)
        )

    def where(self, i):
        name = f"{self.section}[{i}]"
        if self.label is not None:
            name += self.label(i)
        return name

    def fail(self, i, problem):
        raise COCOFormatError(f"{self.source}: {self.where(i)}: {problem}")

    def _recorded(self, check, key):
        """The native column of `key`, after raising for its recorded failure."""
        columns, _, failures, _ = self.native
        if key in failures:
            i, kind = failures[key]
            entry = self.entries[i]
            value = entry.get(key) if isinstance(entry, dict) else getattr(entry, key)
            self.fail(i, problem(check, key, kind, value))
        return columns[key]

    def objects(self):
        if self.native is not None:
            i = self.native[3]
            if i >= 0:
                self.fail(i, f"must be a JSON object; got {short(self.entries[i])}")
            return
        for i, entry in enumerate(self.entries):
            if type(entry) is not dict and not isinstance(entry, dict):
                self.fail(i, f"must be a JSON object; got {short(entry)}")

    def column(self, key, default=None, required=True):
        if required:
            try:
                return [entry[key] for entry in self.entries]
            except KeyError:
                for i, entry in enumerate(self.entries):
                    if key not in entry:
                        self.fail(i, problem("id", key, "missing", None))
                raise
        return [entry.get(key, default) for entry in self.entries]

    # The columns of the native pass, each after raising for its field's
    # recorded failure; without the pass, the Python checks below.

    def id_column(self, key, positive=False):
        if self.native is not None:
            return self._recorded("id", key)
        return self.ids(key, self.column(key), positive)

    def score_column(self):
        if self.native is not None:
            return self._recorded("number", "score")
        return self.numbers("score", self.column("score"))

    def flag_column(self, key):
        if self.native is not None:
            return self._recorded("flag", key)
        return self.flags(key, self.column(key, 0, required=False))

    def box_column(self):
        if self.native is not None:
            return self._recorded("box", "bbox")
        return self.boxes(self.column("bbox"))

    def area_column(self, boxes):
        """Areas as given, or the box's w * h where "area" is missing or null
        (an infinite box area is named as if given)."""
        box_area = box_areas(boxes)
        if self.native is None:
            raw_area = self.column("area", None, required=False)
            if any(a is None for a in raw_area):
                raw_area = [b if a is None else a for a, b in zip(raw_area, box_area.tolist())]
            return self.numbers("area", raw_area, non_negative=True)
        columns, present, failures, _ = self.native
        given = present["area"]
        area = np.where(given, columns["area"], box_area)
        # A box area can overflow to infinity; it is checked as if given.
        overflow = np.flatnonzero(~given & ~np.isfinite(area))
        if len(overflow) and ("area" not in failures or overflow[0] < failures["area"][0]):
            i = int(overflow[0])
            self.fail(i, problem("number", "area", "type", float(area[i])))
        self._recorded("number", "area")
        return area

    def id_values(self, key):
        """The ids of `key`: an int64 array where all are integers within
        2**53 (the native pass) or int64, else the list of ids as given."""
        if self.native is not None:
            columns, _, failures, _ = self.native
            failure = failures.get(key)
            if failure is None:
                return columns[key]
            if failure[1] == "missing":
                self.fail(failure[0], problem("id", key, "missing", None))
            values = [
                entry.get(key, MISSING) if isinstance(entry, dict) else getattr(entry, key, MISSING)
                for entry in self.entries
            ]
        else:
            values = self.column(key)
        for i, value in enumerate(values):
            if value is MISSING:
                self.fail(i, problem("id", key, "missing", None))
            words = _ids.problem(key, value)
            if words is not None:
                self.fail(i, words)
        array = _ids.plain(values)
        return values if array is None else array

    def unique_values(self, key, ids):
        """As unique(), for ids of any kind (equal ids, such as 3 and 3.0,
        are one id, as in the official API's index)."""
        if isinstance(ids, np.ndarray):
            self.unique(key, ids)
            return
        first = {}
        for i, value in enumerate(ids):
            j = first.setdefault(value, i)
            if j != i:
                self.fail(
                    i, f'duplicate "{key}" {short(value)} (first used by {self.section}[{j}])'
                )

    # The Python checks of one column of values.

    def ids(self, key, values, positive=False):
        if not values:
            return np.zeros(0, dtype=np.int64)
        array = as_array(values)
        ok = array.dtype.kind in "iu" and array.ndim == 1
        if ok and len(array):
            ok = bool(np.all(np.abs(array) <= MAX_ID))
            if ok and positive:
                ok = bool(np.all(array >= 1))
        if ok and not has_bool(values):
            return array.astype(np.int64)
        for i, value in enumerate(values):
            if not isinstance(value, numbers.Integral) or isinstance(value, bool):
                self.fail(i, problem("id", key, "type", value))
            if positive and value < 1:
                self.fail(i, problem("id", key, "positive", value))
            if abs(value) > MAX_ID:
                self.fail(i, problem("id", key, "range", value))
        raise AssertionError("unreachable: the vectorised id check failed")

    def numbers(self, key, values, non_negative=False):
        if not values:
            return np.zeros(0)
        array = as_array(values)
        ok = array.dtype.kind in "iuf" and array.ndim == 1
        if ok:
            array = array.astype(np.float64)
            ok = bool(np.all(np.isfinite(array)))
            if ok and non_negative:
                ok = bool(np.all(array >= 0))
        if ok and not has_bool(values):
            return array
        for i, value in enumerate(values):
            if not is_number(value):
                self.fail(i, problem("number", key, "type", value))
            if non_negative and value < 0:
                self.fail(i, problem("number", key, "negative", value))
        # Numbers NumPy keeps as objects, such as integers beyond 64 bits.
        return np.array([float(v) for v in values])

    def flags(self, key, values):
        if not values:
            return np.zeros(0, dtype=bool)
        array = as_array(values)
        if (
            array.dtype.kind in "biu"
            and array.ndim == 1
            and bool(np.all((array == 0) | (array == 1)))
        ):
            return array.astype(bool)
        for i, value in enumerate(values):
            if value not in (0, 1) or not isinstance(value, (numbers.Integral, bool)):
                self.fail(i, problem("flag", key, "type", value))
        raise AssertionError("unreachable: the vectorised flag check failed")

    def boxes(self, values):
        try:
            array = np.array(values) if values else np.zeros((0, 4))
        except (ValueError, TypeError, OverflowError):
            array = None
        ok = (
            array is not None
            and array.ndim == 2
            and array.shape[1] == 4
            and array.dtype.kind in "iuf"
        )
        if ok:
            array = array.astype(np.float64)
            ok = bool(np.all(np.isfinite(array))) and not any(has_bool(box) for box in values)
        if not ok:
            for i, box in enumerate(values):
                if not (
                    isinstance(box, (list, tuple))
                    and len(box) == 4
                    and all(is_number(v) for v in box)
                ):
                    self.fail(i, problem("box", "bbox", "type", box))
            # Numbers NumPy keeps as objects, such as integers beyond 64 bits.
            array = np.array([[float(v) for v in box] for box in values])
        bad = (array[:, 2] < 0) | (array[:, 3] < 0)
        if bad.any():
            i = int(np.argmax(bad))
            self.fail(i, problem("box", "bbox", "negative", values[i]))
        return array

    def unique(self, key, ids):
        if len(ids) < 2:
            return
        order = np.argsort(ids, kind="stable")
        same = ids[order[1:]] == ids[order[:-1]]
        if same.any():
            # The earliest entry in file order that repeats an id seen before.
            later = order[1:][same]
            i = int(later.min())
            first = int(np.flatnonzero(ids == ids[i])[0])
            self.fail(i, f'duplicate "{key}" {int(ids[i])} (first used by {self.section}[{first}])')

    def keys(self, key, id_map, what, values=None):
        """The keys of the ids of `key` (read now, or `values`), after raising
        for the first id not in `id_map` (what None: unknown ids get the
        UNKNOWN key)."""
        if values is None:
            values = self.id_values(key)
        keys = id_map.lookup(values)
        if what is not None:
            unknown = keys == _ids.UNKNOWN
            if unknown.any():
                i = int(np.argmax(unknown))
                value = values[i].item() if isinstance(values, np.ndarray) else values[i]
                self.fail(i, f'"{key}" {short(value)} is not {what}')
        return keys

    def known(self, key, values, known_ids, what):
        present = np.isin(values, known_ids)
        if not present.all():
            i = int(np.argmin(present))
            self.fail(i, f'"{key}" {int(values[i])} is not {what}')


def as_array(values):
    try:
        return np.array(values)
    except (ValueError, TypeError, OverflowError):
        return np.array(values, dtype=object)


def section(source, data, key):
    if key not in data:
        raise COCOFormatError(f'{source}: missing "{key}" (a list of {key})')
    value = data[key]
    if not isinstance(value, list):
        raise COCOFormatError(f'{source}: "{key}" must be a list; got {type(value).__name__}')
    return value
