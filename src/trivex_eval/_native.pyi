# Types of the front end's native module. Array arguments take anything NumPy
# converts to the named element type; results are new arrays.
import mmap
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

def box_iou(
    detections: ArrayLike, ground_truths: ArrayLike, crowd: ArrayLike
) -> NDArray[np.float64]: ...
def grouped_box_iou(
    detections: ArrayLike,
    ground_truths: ArrayLike,
    crowd: ArrayLike,
    dt_offsets: ArrayLike,
    gt_offsets: ArrayLike,
) -> tuple[NDArray[np.float64], NDArray[np.int64]]: ...
def evaluate_columns(
    num_images: int,
    num_categories: int,
    gt_pair: ArrayLike,
    gt_area: ArrayLike,
    gt_crowd: ArrayLike,
    gt_ignore: ArrayLike,
    dt_pair: ArrayLike,
    dt_score: ArrayLike,
    dt_area: ArrayLike,
    dt_mark: ArrayLike,
    iou_thresholds: Sequence[float],
    recall_thresholds: Sequence[float],
    max_detections: Sequence[int],
    area_ranges: Sequence[Sequence[float]],
    *,
    gt_boxes: ArrayLike | None = None,
    dt_boxes: ArrayLike | None = None,
    block_values: ArrayLike | None = None,
    block_offsets: ArrayLike | None = None,
    block_pairs: ArrayLike | None = None,
    gt_masks: MaskSet | None = None,
    dt_masks: MaskSet | None = None,
    gt_mask_rows: ArrayLike | None = None,
    dt_mask_rows: ArrayLike | None = None,
    gt_keypoints: ArrayLike | None = None,
    dt_keypoints: ArrayLike | None = None,
    keypoint_boxes: ArrayLike | None = None,
    keypoint_areas: ArrayLike | None = None,
    sigmas: ArrayLike | None = None,
    workers: int = 1,
    fused: bool | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...
def accumulate_records(
    records: Sequence[Any],
    num_images: int,
    num_categories: int,
    iou_thresholds: Sequence[float],
    recall_thresholds: Sequence[float],
    max_detections: Sequence[int],
    area_ranges: Sequence[Sequence[float]],
    workers: int = 1,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...
def match_columns(
    num_images: int,
    num_categories: int,
    gt_pair: ArrayLike,
    gt_area: ArrayLike,
    gt_crowd: ArrayLike,
    gt_ignore: ArrayLike,
    dt_pair: ArrayLike,
    dt_score: ArrayLike,
    dt_area: ArrayLike,
    dt_mark: ArrayLike,
    iou_thresholds: Sequence[float],
    recall_thresholds: Sequence[float],
    max_detections: Sequence[int],
    area_ranges: Sequence[Sequence[float]],
    *,
    gt_boxes: ArrayLike | None = None,
    dt_boxes: ArrayLike | None = None,
    block_values: ArrayLike | None = None,
    block_offsets: ArrayLike | None = None,
    block_pairs: ArrayLike | None = None,
    gt_masks: MaskSet | None = None,
    dt_masks: MaskSet | None = None,
    gt_mask_rows: ArrayLike | None = None,
    dt_mask_rows: ArrayLike | None = None,
    gt_keypoints: ArrayLike | None = None,
    dt_keypoints: ArrayLike | None = None,
    keypoint_boxes: ArrayLike | None = None,
    keypoint_areas: ArrayLike | None = None,
    sigmas: ArrayLike | None = None,
    workers: int = 1,
    fused: bool | None = None,
) -> dict[str, NDArray[Any]]: ...
def analysis_columns(
    num_images: int,
    num_categories: int,
    gt_pair: ArrayLike,
    gt_area: ArrayLike,
    gt_crowd: ArrayLike,
    gt_ignore: ArrayLike,
    dt_pair: ArrayLike,
    dt_score: ArrayLike,
    dt_area: ArrayLike,
    dt_mark: ArrayLike,
    iou_thresholds: Sequence[float],
    recall_thresholds: Sequence[float],
    max_detections: Sequence[int],
    area_ranges: Sequence[Sequence[float]],
    *,
    gt_boxes: ArrayLike | None = None,
    dt_boxes: ArrayLike | None = None,
    block_values: ArrayLike | None = None,
    block_offsets: ArrayLike | None = None,
    block_pairs: ArrayLike | None = None,
    gt_masks: MaskSet | None = None,
    dt_masks: MaskSet | None = None,
    gt_mask_rows: ArrayLike | None = None,
    dt_mask_rows: ArrayLike | None = None,
    gt_keypoints: ArrayLike | None = None,
    dt_keypoints: ArrayLike | None = None,
    keypoint_boxes: ArrayLike | None = None,
    keypoint_areas: ArrayLike | None = None,
    sigmas: ArrayLike | None = None,
    workers: int = 1,
    fused: bool | None = None,
    groups: ArrayLike,
    gt_order: ArrayLike,
    dt_order: ArrayLike,
) -> dict[str, NDArray[Any]]: ...
def confusion_columns(
    num_images: int,
    num_categories: int,
    gt_pair: ArrayLike,
    gt_area: ArrayLike,
    gt_crowd: ArrayLike,
    gt_ignore: ArrayLike,
    dt_pair: ArrayLike,
    dt_score: ArrayLike,
    dt_area: ArrayLike,
    dt_mark: ArrayLike,
    iou_thresholds: Sequence[float],
    recall_thresholds: Sequence[float],
    max_detections: Sequence[int],
    area_ranges: Sequence[Sequence[float]],
    *,
    gt_boxes: ArrayLike | None = None,
    dt_boxes: ArrayLike | None = None,
    block_values: ArrayLike | None = None,
    block_offsets: ArrayLike | None = None,
    block_pairs: ArrayLike | None = None,
    gt_masks: MaskSet | None = None,
    dt_masks: MaskSet | None = None,
    gt_mask_rows: ArrayLike | None = None,
    dt_mask_rows: ArrayLike | None = None,
    gt_keypoints: ArrayLike | None = None,
    dt_keypoints: ArrayLike | None = None,
    keypoint_boxes: ArrayLike | None = None,
    keypoint_areas: ArrayLike | None = None,
    sigmas: ArrayLike | None = None,
    workers: int = 1,
    fused: bool | None = None,
    score_threshold: float,
    supervision: bool,
    dt_order: ArrayLike,
) -> NDArray[np.int64]: ...

class MaskError(ValueError):
    # Which input (-1 when the problem is not one input's), the kind of
    # problem ("image_size", "size", "counts", "polygon", "form", "pixels",
    # "box") and the problem in words, without the input's place.
    index: int
    kind: str
    detail: str

class MaskSet:
    # Made only by the functions below; it has no constructor of its own.
    def __len__(self) -> int: ...
    def rles(self) -> list[dict[str, Any]]: ...
    def areas(self) -> NDArray[np.uint64]: ...
    def sizes(self) -> NDArray[np.int64]: ...
    def boxes(self) -> NDArray[np.float64]: ...
    def decode(self) -> NDArray[np.uint8]: ...
    def merge(self, intersect: bool) -> MaskSet: ...

def masks_from_rles(rles: list[Any], workers: int = 1) -> MaskSet: ...
def masks_from_polygons(polygons: list[Any], h: int, w: int) -> MaskSet: ...
def masks_from_boxes(boxes: ArrayLike, h: int, w: int) -> MaskSet: ...
def masks_from_pixels(pixels: ArrayLike) -> MaskSet: ...
def masks_from_stack(pixels: ArrayLike, workers: int) -> MaskSet: ...
def masks_from_segmentations(
    segmentations: list[Any], heights: ArrayLike, widths: ArrayLike, workers: int
) -> MaskSet: ...
def masks_from_annotations(
    annotations: list[Any],
    heights: ArrayLike,
    widths: ArrayLike,
    workers: int,
    boxes: ArrayLike | None = None,
) -> MaskSet: ...
def mask_iou(
    detections: MaskSet, ground_truths: MaskSet, crowd: ArrayLike
) -> NDArray[np.float64]: ...
def grouped_mask_iou(
    detections: MaskSet,
    dt_rows: ArrayLike,
    ground_truths: MaskSet,
    gt_rows: ArrayLike,
    crowd: ArrayLike,
    dt_offsets: ArrayLike,
    gt_offsets: ArrayLike,
    workers: int,
) -> tuple[NDArray[np.float64], NDArray[np.int64]]: ...
def grouped_oks(
    detections: ArrayLike,
    ground_truths: ArrayLike,
    boxes: ArrayLike,
    areas: ArrayLike,
    sigmas: ArrayLike,
    dt_offsets: ArrayLike,
    gt_offsets: ArrayLike,
    workers: int,
) -> tuple[NDArray[np.float64], NDArray[np.int64]]: ...
def number_lists(
    entries: list[Any], key: str
) -> tuple[NDArray[np.float64], NDArray[np.int64], int]: ...

# Columns "image_id", "category_id", "bbox" (N, 4) and "score", "escaped"
# (a string holds a \u escape) and "fields" (the field names in the file's
# order where the columns give every object back, else None), or None when
# the text (bytes or a read-only map) is not a plain list of box results.
def parse_detections(
    data: bytes | mmap.mmap, workers: int = 1, piece_bytes: int = 8388608
) -> dict[str, Any] | None: ...

# parse_detections of the regular file open at `fd`, through a map of its
# own whose pages go as they are read; None also for an empty or unmappable
# file.
def parse_detections_file(
    fd: int, workers: int = 1, piece_bytes: int = 8388608
) -> dict[str, Any] | None: ...

# (columns, present, failures, not_object) of a list of annotation dicts (or
# records of exactly record_type), or None where the Python checks decide.
def extract_columns(entries: object, fields: Sequence[Any], record_type: object = None) -> Any: ...
def error_kinds(
    similarity: tuple[Any, ...],
    dt_offsets: ArrayLike,
    gt_offsets: ArrayLike,
    dt_class: ArrayLike,
    gt_class: ArrayLike,
    crowd: ArrayLike,
    ignore: ArrayLike,
    fg: float,
    bg: float,
    workers: int,
) -> tuple[NDArray[np.int8], NDArray[np.int64], NDArray[np.bool_]]: ...
def error_layout(
    dt_cell: ArrayLike,
    dt_row: ArrayLike,
    dt_score: ArrayLike,
    gt_cell: ArrayLike,
    num_images: int,
    width: int,
    limit: int,
    workers: int,
) -> tuple[
    NDArray[np.int64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]
]: ...
def error_aps(
    category: ArrayLike,
    score: ArrayLike,
    image: ArrayLike,
    row: ArrayLike,
    kind: ArrayLike,
    target: ArrayLike,
    gt_category: ArrayLike,
    gt_ignore: ArrayLike,
    gt_found: ArrayLike,
    num_categories: int,
    recalls: ArrayLike,
    workers: int,
) -> tuple[NDArray[np.float64], NDArray[np.int64], NDArray[np.bool_]]: ...

# Allocations of at least `bytes` get pages of their own, freed whole (glibc's
# M_MMAP_THRESHOLD); False where the allocator has no such setting.
def set_mmap_threshold(bytes: int) -> bool: ...

# The LVIS federated selection of two sides' (image, category, area) columns
# over the evaluated image and category keys and the images' negative and
# not-exhaustive (image, category) lists: rows, cells, marks, measured
# categories, left-out counts and the largest cell.
def federated_select(
    image_keys: ArrayLike,
    category_keys: ArrayLike,
    gt_image: ArrayLike,
    gt_category: ArrayLike,
    gt_area: ArrayLike,
    dt_image: ArrayLike,
    dt_category: ArrayLike,
    dt_area: ArrayLike,
    negative_image: ArrayLike,
    negative_category: ArrayLike,
    not_exhaustive_image: ArrayLike,
    not_exhaustive_category: ArrayLike,
    keep_all_areas: bool,
    workers: int = 1,
) -> dict[str, Any]: ...
