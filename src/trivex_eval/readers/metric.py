"""The training-loop metric's per-image arrays read into columns: one
update's predictions and targets checked image by image and joined (masks
encoded to their RLE bytes), and the stored columns turned into the
ground-truth and results columns of an evaluation."""

import numbers
import sys
from collections.abc import Mapping

import numpy as np

from .. import _metric_masks
from .areas import ground_truth_areas, result_areas
from .columns import from_arrays

# Label values become category ids, which reach the native store as doubles.
MAX_LABEL = 2**53

# Masks are kept as their compressed RLE bytes, back to back, with a length
# and a [height, width] per mask; the mask columns are empty unless "segm" is
# evaluated.
MASK_FIELDS = ("mask_size", "mask_length", "mask_bytes")
PREDICTION_FIELDS = ("image", "boxes", "scores", "labels") + MASK_FIELDS
# A target's "area" is NaN where none was given: the box's or the mask's
# area stands in, depending on what is evaluated.
TARGET_FIELDS = ("image", "boxes", "labels", "crowd", "area") + MASK_FIELDS
EMPTY = {
    "boxes": ((0, 4), np.float64),
    "scores": (0, np.float64),
    "area": (0, np.float64),
    "crowd": (0, bool),
    "mask_size": ((0, 2), np.int64),
    "mask_bytes": (0, np.uint8),
}


def empty_column(name):
    shape, dtype = EMPTY.get(name, (0, np.int64))
    return np.zeros(shape, dtype)


def as_numpy(value, where):
    """A NumPy view of `value` (an array, anything with __array__, a
    DLPack-capable tensor, or nested lists of numbers)."""
    if isinstance(value, np.ndarray):
        return value
    try:
        if hasattr(value, "__array__") or isinstance(value, (list, tuple, numbers.Number)):
            return np.asarray(value)
        if hasattr(value, "__dlpack__"):
            return np.from_dlpack(value)
    except (TypeError, ValueError, RuntimeError, BufferError) as error:
        message = " ".join(str(error).split())
        raise TypeError(f"{where}: cannot be viewed as a NumPy array: {message}") from None
    raise TypeError(
        f"{where}: must be an array or tensor (anything NumPy can view through "
        f"__array__ or __dlpack__); got {type(value).__name__}"
    )


def holds_tensors(predictions, targets):
    """Whether any value of the images is a torch tensor. torch is looked up
    among the loaded modules, never imported: a tensor implies it is loaded."""
    torch = sys.modules.get("torch")
    if torch is None:
        return False
    return any(
        isinstance(value, torch.Tensor)
        for side in (predictions, targets)
        for entry in side
        if isinstance(entry, Mapping)
        for value in entry.values()
    )


class Batch:
    """The fields of one side of an update, gathered image by image and
    checked at once."""

    def __init__(self, side, fields):
        self.side = side
        self.fields = fields
        self.columns = {name: [] for name in fields}
        self.counts = []

    def where(self, image, name, row=None):
        text = f'{self.side}[{image}]["{name}"]'
        return text if row is None else f"{text}[{row}]"

    def locate(self, flat_row):
        """(image, row within the image) of a row of the batch's columns."""
        ends = np.cumsum(self.counts)
        image = int(np.searchsorted(ends, flat_row, side="right"))
        return image, int(flat_row - (ends[image] - self.counts[image]))

    def fail(self, flat_row, name, problem, shown):
        image, row = self.locate(flat_row)
        raise ValueError(f"{self.where(image, name, row)}: {problem}; got {shown}")

    def array(self, entry, image, name, kinds, what, rows=None, required=True, per="box"):
        if name not in entry:
            if required:
                raise ValueError(f'{self.side}[{image}]: missing "{name}"')
            return None
        array = as_numpy(entry[name], self.where(image, name))
        if array.size == 0:
            # An empty list or tensor has no values, whatever its dtype says.
            array = np.zeros(
                (0, 4) if name == "boxes" else 0, dtype=np.int64 if "i" in kinds else np.float64
            )
        elif array.dtype.kind not in kinds:
            raise TypeError(f"{self.where(image, name)}: must hold {what}; got dtype {array.dtype}")
        elif array.dtype == np.uint64 and array.ndim == 1 and (array > MAX_LABEL).any():
            # Checked here: the int64 columns would wrap such a value around.
            row = int(np.argmax(array > MAX_LABEL))
            raise ValueError(
                f"{self.where(image, name, row)}: is outside the supported "
                f"range (magnitude at most 2**53); got {int(array[row])}"
            )
        if rows is None:
            if array.ndim != 2 or array.shape[1] != 4:
                raise ValueError(
                    f"{self.where(image, name)}: must have shape (N, 4); got {tuple(array.shape)}"
                )
        elif array.shape != (rows,):
            raise ValueError(
                f"{self.where(image, name)}: must have shape ({rows},), one "
                f"value per {per}; got {tuple(array.shape)}"
            )
        return array

    def joined(self, name, dtype=None):
        parts = self.columns[name]
        if not parts:
            return empty_column(name) if dtype is None else empty_column(name).astype(dtype)
        # concatenate copies: the state never shares memory with the caller.
        joined = np.concatenate(parts)
        return joined if dtype is None else joined.astype(dtype, copy=False)

    def first_bad(self, bad, name, problem, shown):
        """Fails on the first row of `bad`, showing shown(row)."""
        if bad.any():
            row = int(np.argmax(bad))
            self.fail(row, name, problem, shown(row))


def to_xywh(boxes, box_format, batch):
    """Boxes as [x, y, width, height], with the same arithmetic a conversion to
    COCO JSON would use."""
    batch.first_bad(
        ~np.isfinite(boxes).all(axis=1), "boxes", "must be finite", lambda r: boxes[r].tolist()
    )
    if box_format == "xyxy":
        out = np.empty_like(boxes)
        out[:, :2] = boxes[:, :2]
        out[:, 2:] = boxes[:, 2:] - boxes[:, :2]
    elif box_format == "cxcywh":
        out = np.empty_like(boxes)
        out[:, :2] = boxes[:, :2] - boxes[:, 2:] / 2
        out[:, 2:] = boxes[:, 2:]
    else:
        out = boxes.copy()
    problem = "has x2 < x1 or y2 < y1" if box_format == "xyxy" else "has a negative width or height"
    batch.first_bad(
        (out[:, 2] < 0) | (out[:, 3] < 0),
        "boxes",
        f"{problem} ({box_format})",
        lambda r: boxes[r].tolist(),
    )
    return out


def from_xywh(boxes, box_format):
    """Boxes [x, y, width, height] in `box_format` (exact for the integer
    boxes of masks)."""
    out = boxes.copy()
    if box_format == "xyxy":
        out[:, 2:] += boxes[:, :2]
    elif box_format == "cxcywh":
        out[:, :2] += boxes[:, 2:] / 2
    return out


def check_batches(predictions, targets):
    """Both sides are lists with one mapping per image."""
    for name, value in (("predictions", predictions), ("targets", targets)):
        if isinstance(value, (str, bytes, Mapping)) or not hasattr(value, "__len__"):
            raise TypeError(
                f"update: {name} must be a list with one mapping per image; got "
                f"{type(value).__name__}"
            )
    if len(predictions) != len(targets):
        raise ValueError(
            "update: predictions and targets must have one entry per image each; "
            f"got {len(predictions)} and {len(targets)}"
        )


class UpdateReader:
    """One update's predictions and targets read into the columns of the
    metric's state (`read`), for `types` of IoU with boxes in `box_format`."""

    def __init__(self, box_format, types):
        self.box_format, self.types = box_format, types
        self.pred = Batch("predictions", PREDICTION_FIELDS)
        self.target = Batch("targets", TARGET_FIELDS)
        self.area_missing = []

    def read(self, predictions, targets, first_image):
        """{"pred": columns, "target": columns}, the images numbered from
        `first_image`."""
        check_batches(predictions, targets)
        for image, (p, t) in enumerate(zip(predictions, targets)):
            self._image(image, p, t)
        columns = {"pred": {}, "target": {}}
        for batch, store in ((self.pred, columns["pred"]), (self.target, columns["target"])):
            store["boxes"] = to_xywh(batch.joined("boxes", np.float64), self.box_format, batch)
            store["labels"] = batch.joined("labels", np.int64)
            batch.first_bad(
                np.abs(store["labels"]) > MAX_LABEL,
                "labels",
                "is outside the supported range (magnitude at most 2**53)",
                lambda r, labels=store["labels"]: int(labels[r]),
            )
            images = np.arange(first_image, first_image + len(batch.counts), dtype=np.int64)
            store["image"] = np.repeat(images, batch.counts)
            for name in MASK_FIELDS:
                store[name] = batch.joined(name)
        columns["pred"]["scores"] = self._scores()
        columns["target"]["crowd"] = self._crowd()
        columns["target"]["area"] = self._areas()
        return columns

    def _image(self, image, p, t):
        pred, target = self.pred, self.target
        for batch, entry in ((pred, p), (target, t)):
            if not isinstance(entry, Mapping):
                raise TypeError(
                    f"{batch.side}[{image}]: must be a mapping (such as a "
                    f"dict); got {type(entry).__name__}"
                )
        n, per, pred_masks = self._objects(pred, p, image)
        for name, kinds, what in (("scores", "iuf", "numbers"), ("labels", "iu", "integers")):
            pred.columns[name].append(pred.array(p, image, name, kinds, what, rows=n, per=per))
        pred.counts.append(n)
        n, per, target_masks = self._objects(target, t, image)
        if pred_masks is not None:
            _metric_masks.check_sizes(pred_masks, target_masks, image)
        target.columns["labels"].append(
            target.array(t, image, "labels", "iu", "integers", rows=n, per=per)
        )
        crowd = target.array(
            t, image, "iscrowd", "biu", "0/1 flags", rows=n, required=False, per=per
        )
        target.columns["crowd"].append(np.zeros(n, bool) if crowd is None else crowd)
        area = target.array(t, image, "area", "iuf", "numbers", rows=n, required=False, per=per)
        target.columns["area"].append(np.zeros(n) if area is None else area)
        self.area_missing.append(area is None)
        target.counts.append(n)

    def _objects(self, batch, entry, image):
        """Adds the boxes and masks of one side of an image to `batch`:
        (number of objects, what a value per object is called, the encoded
        masks or None when masks are not evaluated)."""
        segm = "segm" in self.types
        given = "bbox" in self.types or not segm or "boxes" in entry
        boxes = batch.array(entry, image, "boxes", "iuf", "numbers") if given else None
        masks = None
        if segm:
            if "masks" not in entry:
                raise ValueError(f'{batch.side}[{image}]: missing "masks"')
            where = batch.where(image, "masks")
            masks = _metric_masks.encode(entry["masks"], where, as_numpy)
            if given and masks.count != len(boxes):
                raise ValueError(
                    f"{where}: must hold {len(boxes)} masks, one per box; got {masks.count}"
                )
            if not given:
                # Unused by "segm", stored so that every object has a box.
                boxes = from_xywh(masks.masks.boxes(), self.box_format)
            batch.columns["mask_size"].append(masks.sizes)
            batch.columns["mask_length"].append(masks.lengths)
            batch.columns["mask_bytes"].append(masks.bytes)
        batch.columns["boxes"].append(boxes)
        return len(boxes), "box" if given else "mask", masks

    def _scores(self):
        scores = self.pred.joined("scores", np.float64)
        self.pred.first_bad(
            ~np.isfinite(scores), "scores", "must be finite", lambda r: float(scores[r])
        )
        return scores

    def _crowd(self):
        crowd = self.target.joined("crowd", np.int64)
        self.target.first_bad(
            (crowd != 0) & (crowd != 1), "iscrowd", "must be 0 or 1", lambda r: int(crowd[r])
        )
        return crowd.astype(bool)

    def _areas(self):
        area = self.target.joined("area", np.float64)
        missing = np.repeat(np.array(self.area_missing, dtype=bool), self.target.counts)
        self.target.first_bad(
            ~missing & (~np.isfinite(area) | (area < 0)),
            "area",
            "must be finite and not negative",
            lambda r: float(area[r]),
        )
        # Decided at evaluation: the box's area or the mask's.
        area[missing] = np.nan
        return area


def evaluation_columns(pred, target, num_images, iou_type):
    """The ground-truth and results columns of the stored `pred` and
    `target` for `iou_type`: image ids 1..num_images, the labels as
    categories, and for "segm" the masks (every result's area its mask's)."""
    categories = np.union1d(pred["labels"], target["labels"])
    image_ids = np.arange(1, num_images + 1, dtype=np.int64)
    boxes = pred["boxes"]
    segm = iou_type == "segm"
    gt_masks = _metric_masks.mask_set(target) if segm else None
    dt_masks = _metric_masks.mask_set(pred) if segm else None
    gt = from_arrays(
        "metric targets",
        image_ids,
        categories,
        target["image"] + 1,
        target["labels"],
        target["boxes"],
        ground_truth_areas(target["area"], target["boxes"], gt_masks.areas() if segm else None),
        crowd=target["crowd"],
    )
    # The results' areas are their masks' for "segm" (see COCOeval._check_box_areas).
    from_mask = np.full(len(boxes), segm)
    dt = from_arrays(
        "metric predictions",
        image_ids,
        categories,
        pred["image"] + 1,
        pred["labels"],
        boxes,
        result_areas(None, boxes, from_mask, dt_masks.areas() if segm else None),
        score=pred["scores"],
    )
    if segm:
        gt.mask_set, dt.mask_set = gt_masks, dt_masks
        dt.box_from_mask = from_mask
    return gt, dt
