"""Which annotations an evaluation reads, the cell and order of each, and the
one ranking rule of detections.

A cell (a "pair") is one image and one category, or one image with the
categories merged. Within a cell ground truths keep their stored order
(category order, then file order); detections are ranked by descending
score, ties in stored order, and cut to the largest detection limit. Every
evaluation route and every per-image record reads them this way."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

Rows = NDArray[np.int64]


def stable_order(keys: NDArray) -> Rows:
    """The stable sorting order of `keys`."""
    if keys.dtype.kind in "iu" and len(keys) > 1024:
        low, high = int(keys.min()), int(keys.max())
        if low >= 0 and high < 2**32:
            # NumPy sorts 16-bit keys by radix: two stable passes over the low
            # and high halves beat one merge sort of 64-bit keys several times.
            order = np.argsort((keys & 0xFFFF).astype(np.uint16), kind="stable")
            if high >= 2**16:
                high_half = (keys[order] >> 16).astype(np.uint16)
                order = order[np.argsort(high_half, kind="stable")]
            return order
    return np.argsort(keys, kind="stable")


def _table(keys: NDArray, values: NDArray):
    """(table, low): position + 1 in `keys` by value - low, 0 where a value
    is not a key; None where the keys are not integers of a dense span."""
    if keys.dtype.kind not in "iu" or values.dtype.kind not in "iu" or not len(keys):
        return None
    low, high = int(keys.min()), int(keys.max())
    # Ids of a data set are mostly dense: a table lookup per value is
    # several times quicker than a binary search or a sort.
    if high - low > 4 * (len(keys) + len(values)):
        return None
    table = np.zeros(high - low + 1, dtype=np.int64)
    table[keys.astype(np.int64) - low] = np.arange(1, len(keys) + 1)
    return table, low


def positions(keys: NDArray, values: NDArray) -> Rows:
    """The position in `keys` (distinct) of each of `values` (all in keys)."""
    keys = np.asarray(keys, dtype=np.int64)
    values = np.asarray(values)
    found = _table(keys, values) if len(values) else None
    if found is not None:
        table, low = found
        return table[values.astype(np.int64, copy=False) - low] - 1
    order = stable_order(keys)
    return order[np.searchsorted(keys[order], values)]


def lookup(keys: NDArray, values: NDArray) -> Rows:
    """The position in `keys` (distinct) of each of `values`, -1 where a
    value is not a key."""
    keys, values = np.asarray(keys), np.asarray(values)
    found = _table(keys, values) if len(values) else None
    if found is None:
        result = np.full(len(values), -1, dtype=np.int64)
        inside = np.isin(values, keys)
        result[inside] = positions(keys, values[inside])
        return result
    table, low = found
    shifted = values.astype(np.int64, copy=False) - low
    if shifted.min() >= 0 and shifted.max() < len(table):
        return table[shifted] - 1
    inside = (shifted >= 0) & (shifted < len(table))
    result = np.full(len(values), -1, dtype=np.int64)
    result[inside] = table[shifted[inside]] - 1
    return result


class Selection(NamedTuple):
    """The annotation rows an evaluation reads of one side, in stored order."""

    rows: Rows
    # Cell of each row: image position * cells + category position (0 when
    # the categories are merged).
    pair: Rows
    # image position * categories + category position, whatever the merge:
    # what keys the core module's stores.
    fine: Rows


def select(images, categories, image_keys, category_keys, merged: bool = False) -> Selection:
    """The rows whose image is one of `image_keys` and category one of
    `category_keys`, sorted into stored order. Categories count by their
    position in `category_keys`."""
    image_index = lookup(image_keys, images)
    category_index = lookup(category_keys, categories)
    rows = np.flatnonzero((image_index >= 0) & (category_index >= 0))
    image_index, category_index = image_index[rows], category_index[rows]
    num_categories = len(category_keys)
    fine = image_index * max(num_categories, 1) + category_index
    order = stable_order(fine)
    fine = fine[order]
    # Unmerged, a row's pair is its fine cell: one array serves both.
    pair = image_index[order] if merged else fine
    return Selection(rows[order], pair, fine)


def rank(pair: Rows, score: NDArray[np.float64], limit: int | None = None) -> Rows:
    """Positions of rows given in stored order, grouped by cell in cell
    order, each cell by descending score (ties in stored order) and cut to
    its first `limit` (None: no cut)."""
    by_score = stable_order(-score)
    ranked = by_score[stable_order(pair[by_score])]
    if limit is None:
        return ranked
    ranked_pair = pair[ranked]
    start = np.searchsorted(ranked_pair, ranked_pair, side="left")
    return ranked[np.arange(len(ranked)) - start < limit]


class Cells(NamedTuple):
    """Both sides of an evaluation, rows in stored order with their cells:
    what a similarity strategy reads."""

    num_pairs: int
    # Detections a cell keeps after ranking (None: all).
    limit: int | None
    gt_rows: Rows
    gt_pair: Rows
    dt_rows: Rows
    dt_pair: Rows
    dt_score: NDArray[np.float64]


class Layout(NamedTuple):
    """The similarity blocks of the cells with both sides: per block, its
    ranked detection rows against its ground-truth rows in stored order."""

    pairs: Rows
    dt_rows: Rows
    gt_rows: Rows
    dt_offsets: Rows
    gt_offsets: Rows


def _offsets(counts):
    return np.concatenate(([0], np.cumsum(counts))).astype(np.int64)


def block_layout(cells: Cells) -> Layout:
    """The blocks of the similarity computation, one per cell that has
    detections (after the cut) and ground truths."""
    ranked = rank(cells.dt_pair, cells.dt_score, cells.limit)
    ranked_pair = cells.dt_pair[ranked]
    gt_count = np.bincount(cells.gt_pair, minlength=cells.num_pairs)
    dt_count = np.bincount(ranked_pair, minlength=cells.num_pairs)
    both = (gt_count > 0) & (dt_count > 0)
    pairs = np.flatnonzero(both)
    return Layout(
        pairs,
        cells.dt_rows[ranked[both[ranked_pair]]],
        cells.gt_rows[both[cells.gt_pair]],
        _offsets(dt_count[pairs]),
        _offsets(gt_count[pairs]),
    )


def groups(rows: Rows, pair: Rows, num_pairs: int) -> list[Rows]:
    """`rows` split by cell, keeping their order within each cell."""
    order = stable_order(pair)
    counts = np.bincount(pair[order], minlength=num_pairs)
    return np.split(rows[order], np.cumsum(counts)[:-1]) if num_pairs else []


class Plan(NamedTuple):
    """The selection of a COCO evaluation: its image and cell counts and
    both sides' rows."""

    num_images: int
    # Cells per image: the categories, or 1 with the categories merged.
    num_cells: int
    num_categories: int
    gt: Selection
    dt: Selection


def rows_of(column: NDArray[Any], rows: NDArray[np.int64]) -> NDArray[Any]:
    """The rows at positions `rows` of a column of rows, such as (N, 4)
    boxes: NumPy's take, which gathers 2-D rows about ten times faster
    than indexing does."""
    return np.take(column, rows, axis=0)
