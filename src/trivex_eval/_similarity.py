"""One similarity strategy per IoU type: boxes, masks, keypoints.

A strategy says, once for every evaluation that uses it: which ground truths
need not be found, which area puts a detection into an area range, what it
checks before the evaluation runs, and what description of the similarity
it hands to the native evaluation. The schedulers (COCOeval, LVISEval) hold
no rule of their own about the IoU type."""

from __future__ import annotations

import warnings
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from . import _native, _segm, _summary, keypoints
from ._selection import Cells, Layout, block_layout, rows_of


class Sides(NamedTuple):
    """What the strategies read of the two sides of an evaluation."""

    gt: Any
    dt: Any
    # Per ground-truth row: a crowd region, which any number of detections
    # may match (LVIS has none).
    gt_crowd: NDArray[np.bool_]
    # Per ground-truth row: flagged by the data as not to be found (COCO:
    # its crowds; LVIS: its "ignore" field).
    gt_flagged: NDArray[np.bool_]
    # Per detection row: its mask's position in dt.masks() (None: the row).
    dt_mask_rows: NDArray[np.int64] | None
    # Whether dt is a results set (not a ground truth evaluated as one).
    dt_is_results: bool
    # The official API the evaluation stands in for, named in warnings.
    reference: str
    # The sound alternatives to relied-upon official rules: a segm result's
    # mask area (not its box's) places it in the area ranges.
    corrected: bool = False


class Boxes:
    """IoU of boxes [x, y, w, h]. Crowds need not be found; a detection's
    area for the area ranges is its loaded area."""

    @staticmethod
    def set_defaults(params) -> None:
        """Sets this type's own defaults on new Params (boxes have none)."""

    @staticmethod
    def settle(params, quiet: bool) -> None:
        """Checks this type's own settings on a settled copy of the params."""

    @staticmethod
    def summary(max_dets):
        return _summary.detection_selections(max_dets)

    def __init__(self, sides: Sides, params) -> None:
        self.sides, self.params = sides, params

    def prepare(self, gt_rows, dt_rows) -> None:
        """Checks what the similarity will read of the selected rows, so that
        bad input is reported by evaluate(), not later."""

    def gt_ignore(self, rows):
        """Per ground-truth row: need not be found."""
        return self.sides.gt_flagged[rows]

    def dt_area(self, rows):
        """Per detection row: the area that places it in the area ranges."""
        return self.sides.dt.ann_area[rows]

    def block_values(self, layout: Layout):
        """(values, block offsets) of the blocks of `layout`, each the
        row-major (detections x ground truths) matrix of a block."""
        gt, dt = self.sides.gt, self.sides.dt
        return _native.grouped_box_iou(
            rows_of(dt.ann_bbox, layout.dt_rows),
            rows_of(gt.ann_bbox, layout.gt_rows),
            self.sides.gt_crowd[layout.gt_rows],
            layout.dt_offsets,
            layout.gt_offsets,
        )

    def blocks(self, cells: Cells):
        """The similarity as precomputed blocks: (layout, values, offsets)."""
        layout = block_layout(cells)
        return layout, *self.block_values(layout)

    def block_description(self, cells: Cells):
        """The native description of precomputed blocks."""
        layout, values, offsets = self.blocks(cells)
        return ("blocks", values, offsets, layout.pairs)

    def native(self, cells: Cells):
        """The similarity description that the native evaluation takes: it
        ranks the detections and compares them itself."""
        gt, dt = self.sides.gt, self.sides.dt
        return ("boxes", rows_of(gt.ann_bbox, cells.gt_rows), rows_of(dt.ann_bbox, cells.dt_rows))

    def columns(self, cells: Cells):
        """The native evaluation's ground-truth and detection columns and
        similarity of `cells`."""
        gt_rows, dt_rows = cells.gt_rows, cells.dt_rows
        gt_columns = {
            "pair": cells.gt_pair,
            "area": self.sides.gt.ann_area[gt_rows],
            "crowd": self.sides.gt_crowd[gt_rows],
            "ignore": self.gt_ignore(gt_rows),
        }
        dt_columns = {"pair": cells.dt_pair, "area": self.dt_area(dt_rows), "score": cells.dt_score}
        return gt_columns, dt_columns, self.native(cells)


class Masks(Boxes):
    """IoU of segmentation masks. Crowds need not be found; a detection's
    area for the area ranges is its loaded area, as the official APIs take
    it (its box's where it carries one), or its mask's when corrected."""

    def _mask_rows(self, rows):
        mask_rows = self.sides.dt_mask_rows
        return rows if mask_rows is None else mask_rows[rows]

    def prepare(self, gt_rows, dt_rows) -> None:
        self.sides.gt.masks()
        self.sides.dt.masks()
        if self.sides.corrected:
            self._check_box_areas(dt_rows)

    def _mask_areas(self, rows):
        return self.sides.dt.masks().areas()[self._mask_rows(rows)].astype(np.float64)

    def _check_box_areas(self, dt_rows):
        """Says how many results the corrected area places otherwise than the
        official API would: those whose box area differs from their mask's."""
        dt = self.sides.dt
        if not self.sides.dt_is_results or not len(dt_rows):
            return
        differ = dt.ann_area[dt_rows] != self._mask_areas(dt_rows)
        if differ.any():
            warnings.warn(
                f"segm: corrected: {int(differ.sum())} results carry a box whose area "
                f"differs from their mask's; they take the mask area for the area ranges, "
                f"where the official {self.sides.reference} API takes the box area",
                UserWarning,
                stacklevel=4,
            )

    def dt_area(self, rows):
        if self.sides.corrected:
            return self._mask_areas(rows)
        return self.sides.dt.ann_area[rows]

    def block_values(self, layout: Layout):
        sides = self.sides
        return _segm.grouped_iou(
            sides.gt.masks(),
            sides.dt.masks(),
            sides.gt_crowd,
            self._mask_rows(layout.dt_rows),
            layout.gt_rows,
            layout.dt_offsets,
            layout.gt_offsets,
        )

    def native(self, cells: Cells):
        sides = self.sides
        return (
            "masks",
            sides.gt.masks(),
            sides.dt.masks(),
            cells.gt_rows,
            self._mask_rows(cells.dt_rows),
        )


class Keypoints(Boxes):
    """Object keypoint similarity (OKS). Crowds and ground truths with
    "num_keypoints" 0 need not be found; a detection's area for the area
    ranges is its loaded area."""

    set_defaults = staticmethod(keypoints.set_keypoint_params)

    @staticmethod
    def settle(params, quiet: bool) -> None:
        keypoints.settled_sigmas(params)
        if not quiet:
            keypoints.warn_if_merged(params, stacklevel=4)

    @staticmethod
    def summary(max_dets):
        return _summary.keypoint_selections(max_dets)

    def prepare(self, gt_rows, dt_rows) -> None:
        # In file order, so that the first bad entry of the file is named.
        sides = self.sides
        self.inputs = keypoints.EvaluationInputs(
            self.params, sides.gt, sides.dt, np.sort(gt_rows), np.sort(dt_rows)
        )

    def gt_ignore(self, rows):
        return self.inputs.ground_truth_ignore(rows)

    def block_values(self, layout: Layout):
        return self.inputs.similarities(
            layout.dt_rows, layout.gt_rows, layout.dt_offsets, layout.gt_offsets
        )

    def native(self, cells: Cells):
        return self.inputs.description(cells.gt_rows, cells.dt_rows)


STRATEGIES: dict[str, type[Boxes]] = {"bbox": Boxes, "segm": Masks, "keypoints": Keypoints}
