"""Keypoint evaluation: reading and checking keypoint lists, the official
keypoint parameters, and the OKS blocks computed natively.

Keypoints are lists [x1, y1, v1, x2, y2, v2, ...]; a ground-truth keypoint
counts when its v is above 0. The number of keypoints is that of the sigmas,
params.kpt_oks_sigmas."""

import warnings

import numpy as np

from . import _native
from ._errors import short
from ._workers import worker_count
from .readers.checks import Checker
from .readers.keypoints import fail_on_lists, read_lists

# The standard COCO person sigmas, in the order of its 17 keypoints.
KPT_OKS_SIGMAS = (
    np.array(
        [
            0.26,
            0.25,
            0.25,
            0.35,
            0.35,
            0.79,
            0.79,
            0.72,
            0.72,
            0.62,
            0.62,
            1.07,
            1.07,
            0.87,
            0.87,
            0.89,
            0.89,
        ]
    )
    / 10.0
)

USE_CATS_OFF_WARNING = (
    "keypoints with params.useCats = 0: OKS is computed between all people of an "
    "image whatever their category, as for boxes; pycocotools computes no OKS in "
    "this case and so matches no detection at all"
)


def set_keypoint_params(params):
    """The official keypoint settings on a Params object."""
    params.maxDets = [20]
    params.areaRng = [[0.0, 1e10], [32.0**2, 96.0**2], [96.0**2, 1e10]]
    params.areaRngLbl = ["all", "medium", "large"]
    params.kpt_oks_sigmas = KPT_OKS_SIGMAS.copy()


def settled_sigmas(params):
    """params.kpt_oks_sigmas checked: a 1-D array of positive finite numbers."""
    raw = getattr(params, "kpt_oks_sigmas", None)
    if raw is None:
        raise ValueError(
            "params.kpt_oks_sigmas: needed by the keypoint evaluation "
            '(Params("keypoints") sets the 17 standard ones)'
        )
    try:
        sigmas = np.array(raw)
    except (TypeError, ValueError):
        sigmas = None
    if sigmas is not None and sigmas.dtype.kind in "iuf":
        sigmas = sigmas.astype(np.float64)
    else:
        sigmas = None
    if (
        sigmas is None
        or sigmas.ndim != 1
        or len(sigmas) == 0
        or not np.all(np.isfinite(sigmas))
        or not np.all(sigmas > 0)
    ):
        raise ValueError(
            "params.kpt_oks_sigmas: must be a list of positive finite "
            f"numbers, one per keypoint; got {short(raw)}"
        )
    return sigmas


def warn_if_merged(params, stacklevel=2):
    if not params.useCats:
        warnings.warn(USE_CATS_OFF_WARNING, UserWarning, stacklevel=stacklevel + 1)


class _RowChecker(Checker):
    """A checker whose entry i is annotation rows[i], named as in the file;
    the entries are gathered only when read."""

    def __init__(self, coco, rows):
        self.source = coco.source
        self.section = "results" if coco.is_results else "annotations"
        self.label = None
        self.coco, self.rows = coco, rows

    @property
    def entries(self):
        annotations = self.coco.annotation_dicts()
        return [annotations[r] for r in self.rows.tolist()]

    def where(self, i):
        row = int(self.rows[i])
        ids = self.coco.ann_id_values
        return f"{self.section}[{row}] (id {ids[row] if isinstance(ids, list) else int(ids[row])})"


def _checked(coco, rows, width):
    """Checks the keypoint lists of annotations `rows`: present, finite
    numbers, `width` of them. Returns (values, lengths) of just these rows, or
    None when they were read at load time (coco.ann_keypoints)."""
    check = _RowChecker(coco, rows)
    if coco.ann_keypoints is None:
        read = read_lists(check)
        lengths = read[1]
    else:
        read, lengths = None, coco.ann_keypoints[1][rows]
    wrong = lengths != width
    if wrong.any():
        fail_on_lists(check, width, start=int(np.argmax(wrong)))
    return read


class _Keypoints:
    """The checked keypoint lists of annotations `rows` of `coco`, 3 * count
    numbers each, taken by annotation row."""

    def __init__(self, coco, rows, count):
        rows = np.asarray(rows, dtype=np.int64)
        width = 3 * count
        read = _checked(coco, rows, width)
        self.position = None
        if read is not None:
            self.matrix = read[0].reshape(len(rows), width)
        else:
            values, lengths = coco.ann_keypoints
            if np.all(lengths == width):
                # A view of the lists read at load time, for every row.
                self.matrix = values.reshape(-1, width)
                return
            starts = (np.cumsum(lengths) - lengths)[rows]
            self.matrix = values[starts[:, None] + np.arange(width)]
        self.position = np.full(len(coco.ann_ids), -1, dtype=np.int64)
        self.position[rows] = np.arange(len(rows))

    def take(self, rows):
        """The (len(rows), 3 * count) keypoints of `rows`, all among the
        checked ones."""
        rows = np.asarray(rows, dtype=np.int64)
        if self.position is None:
            return self.matrix[rows]
        positions = self.position[rows]
        if (positions < 0).any():
            raise AssertionError("keypoints taken of an annotation that was not checked")
        return self.matrix[positions]


def ground_truth_ignore(params, coco_gt, rows):
    """Crowds and ground truths with "num_keypoints" 0 are never required to
    be found; a missing "num_keypoints" is the count of labelled keypoints.
    Checks the keypoints of all the rows."""
    rows = np.asarray(rows, dtype=np.int64)
    matrix = _Keypoints(coco_gt, rows, len(settled_sigmas(params))).take(rows)
    return _ignore_flags(coco_gt, rows, matrix)


def _ignore_flags(coco_gt, rows, matrix):
    check = _RowChecker(coco_gt, rows)
    raw = check.column("num_keypoints", None, required=False)
    if any(value is None for value in raw):
        labelled = np.count_nonzero(matrix[:, 2::3] > 0, axis=1).tolist()
        raw = [n if value is None else value for value, n in zip(raw, labelled)]
    counts = check.numbers("num_keypoints", raw, non_negative=True)
    return coco_gt.ann_crowd[rows] | (counts == 0)


class EvaluationInputs:
    """The checked keypoints of an evaluation's selected annotations and the
    ignore flags of its ground truths, read once for all its steps. Making
    it reports bad keypoints and "num_keypoints"."""

    def __init__(self, params, coco_gt, coco_dt, gt_rows, dt_rows):
        self.params, self.coco_gt = params, coco_gt
        self.sigmas = settled_sigmas(params)
        gt_rows = np.asarray(gt_rows, dtype=np.int64)
        self._gt = _Keypoints(coco_gt, gt_rows, len(self.sigmas))
        self._ignore = _ignore_flags(coco_gt, gt_rows, self._gt.take(gt_rows))
        self._gt_position = np.full(len(coco_gt.ann_ids), -1, dtype=np.int64)
        self._gt_position[gt_rows] = np.arange(len(gt_rows))
        self._dt = _Keypoints(coco_dt, dt_rows, len(self.sigmas))

    def ground_truth_ignore(self, rows):
        """As ground_truth_ignore(), from the flags read once where all rows
        are selected ones."""
        rows = np.asarray(rows, dtype=np.int64)
        positions = self._gt_position[rows]
        if (positions < 0).any():
            return ground_truth_ignore(self.params, self.coco_gt, rows)
        return self._ignore[positions]

    def description(self, gt_rows, dt_rows):
        """The keypoints similarity of selected rows as the native
        evaluation takes it, which computes the OKS itself."""
        coco_gt = self.coco_gt
        return (
            "keypoints",
            self._gt.take(gt_rows),
            self._dt.take(dt_rows),
            coco_gt.ann_bbox[gt_rows],
            coco_gt.ann_area[gt_rows],
            self.sigmas,
        )

    def similarities(self, dt_rows, gt_rows, dt_offsets, gt_offsets):
        """(values, block offsets) of the OKS blocks of selected rows, laid
        out as grouped_box_iou lays out IoUs."""
        coco_gt = self.coco_gt
        return _native.grouped_oks(
            self._dt.take(dt_rows),
            self._gt.take(gt_rows),
            coco_gt.ann_bbox[gt_rows],
            coco_gt.ann_area[gt_rows],
            self.sigmas,
            dt_offsets,
            gt_offsets,
            worker_count(),
        )
