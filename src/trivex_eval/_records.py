"""The official API's per-image values of an evaluation, for code that reads
them: `evalImgs` dicts, the `ious` dict, `evaluateImg`, `_gts`/`_dts`, and
accumulate() under parameters other than the evaluated ones. Made on demand
from the native records and the selected columns; the fast path never
builds them."""

import time
import warnings
from collections import defaultdict
from types import SimpleNamespace

import numpy as np

import trivex_eval_api_cpp as core

from . import _columnar
from ._selection import groups, rank, stable_order


def _cells(evaluation):
    """Per cell: the ground-truth rows in stored order and the detection rows
    ranked as every route ranks them."""
    cells = evaluation._cells()
    ranked = rank(cells.dt_pair, cells.dt_score, cells.limit)
    gt_groups = groups(cells.gt_rows, cells.gt_pair, cells.num_pairs)
    dt_groups = groups(cells.dt_rows[ranked], cells.dt_pair[ranked], cells.num_pairs)
    return gt_groups, dt_groups


def _id_lookup(coco):
    """internal annotation number (0: none) -> id as given."""
    ids = coco.ann_id_values
    if isinstance(ids, np.ndarray):
        return np.concatenate(([0], ids)).astype(np.float64)
    return np.array([0] + list(ids), dtype=object)


def _category_ids(p):
    return list(p.catIds) if p.useCats else [-1]


def _official(
    state,
    image_id,
    category_id,
    area_range,
    max_det,
    gt_rows,
    dt_rows,
    ignore,
    gt_lookup,
    dt_lookup,
    gt_ids,
    dt_ids,
):
    """One record's official dict (None for a cell with neither side)."""
    det_matches, gt_matches, scores, gt_ignores, det_ignores, _ = state
    num_dt, num_gt = len(scores), len(gt_ignores)
    if num_dt == 0 and num_gt == 0:
        return None
    gt_order = gt_rows[stable_order(ignore[gt_rows])] if num_gt else gt_rows
    dt_rows = dt_rows[:num_dt]
    num_thresholds = len(det_matches) // num_dt if num_dt else len(gt_matches) // num_gt
    return {
        "image_id": image_id,
        "category_id": category_id,
        "aRng": area_range,
        "maxDet": max_det,
        "dtIds": [dt_ids[r] for r in dt_rows.tolist()],
        "gtIds": [gt_ids[r] for r in gt_order.tolist()],
        "dtMatches": gt_lookup[np.asarray(det_matches, dtype=np.int64)].reshape(
            num_thresholds, num_dt
        ),
        "gtMatches": dt_lookup[np.asarray(gt_matches, dtype=np.int64)].reshape(
            num_thresholds, num_gt
        ),
        "dtScores": list(scores),
        "gtIgnore": np.asarray(gt_ignores, dtype=np.int64),
        "dtIgnore": np.asarray(det_ignores, dtype=bool).reshape(num_thresholds, num_dt),
    }


def _given_ids(coco):
    ids = coco.ann_id_values
    return ids.tolist() if isinstance(ids, np.ndarray) else list(ids)


def _gt_ignore_in(evaluation, area_range):
    """Per ground-truth row: ignored in this area range."""
    gt = evaluation.cocoGt
    rows = np.arange(len(gt.ann_ids))
    area = gt.ann_area
    return (
        evaluation._strategy.gt_ignore(rows) | (area < area_range[0]) | (area > area_range[1])
    ).astype(np.int8)


def official_records(evaluation):
    """`evalImgs` as the official evaluate() leaves it."""
    p = evaluation._paramsEval
    records = evaluation.records()
    num_cells = evaluation._plan.num_cells
    gt_groups, dt_groups = _cells(evaluation)
    gt, dt = evaluation.cocoGt, evaluation.cocoDt
    gt_lookup, dt_lookup = _id_lookup(gt), _id_lookup(dt)
    gt_ids, dt_ids = _given_ids(gt), _given_ids(dt)
    category_ids = _category_ids(p)
    out = []
    n = 0
    for c, category_id in enumerate(category_ids):
        for area_range in p.areaRng:
            ignore = _gt_ignore_in(evaluation, area_range)
            for i, image_id in enumerate(p.imgIds):
                pair = i * num_cells + c
                out.append(
                    _official(
                        records[n].__getstate__(),
                        image_id,
                        category_id,
                        list(area_range),
                        p.maxDets[-1],
                        gt_groups[pair],
                        dt_groups[pair],
                        ignore,
                        gt_lookup,
                        dt_lookup,
                        gt_ids,
                        dt_ids,
                    )
                )
                n += 1
    return out


def official_ious(evaluation):
    """{(imgId, catId): IoU matrix}, [] where a side is empty."""
    p = evaluation._paramsEval
    nested = evaluation._core_context()[0]
    ious = {}
    for i, image_id in enumerate(p.imgIds):
        for c, category_id in enumerate(_category_ids(p)):
            block = nested[i][c]
            ious[image_id, category_id] = np.array(block) if len(block) else []
    return ious


def _require(evaluation, function):
    if evaluation._plan is None:
        raise RuntimeError(f"{function}: call evaluate() first")


def cell_iou(evaluation, image_id, category_id):
    _require(evaluation, "computeIoU")
    return evaluation.ious.get((image_id, category_id), [])


def _position(values, value, what):
    for n, v in enumerate(values):
        if v == value:
            return n
    raise ValueError(f"evaluateImg: {what} {value!r} is not one of the evaluated params.{what}")


def evaluate_cell(evaluation, image_id, category_id, area_range, max_det):
    _require(evaluation, "evaluateImg")
    p = evaluation._paramsEval
    i = _position(p.imgIds, image_id, "imgIds")
    c = _position(_category_ids(p), category_id, "catIds")
    limit = p.maxDets[-1]
    if int(max_det) > limit:
        raise ValueError(
            f"evaluateImg: maxDet {max_det} is more than the evaluated limit params.maxDets[-1] = "
            f"{limit}"
        )
    nested, gt_store, dt_store, images, categories, use_cats = evaluation._core_context()
    block = [row for row in nested[i][c]][: int(max_det)]
    area = [float(area_range[0]), float(area_range[1])]
    state = core.COCOevalEvaluateImages(
        [area],
        int(max_det),
        [float(t) for t in p.iouThrs],
        [[block]],
        gt_store,
        dt_store,
        [images[i]],
        [categories[c]] if use_cats else categories,
        use_cats,
    )[0].__getstate__()
    num_cells = evaluation._plan.num_cells
    gt_groups, dt_groups = _cells(evaluation)
    gt, dt = evaluation.cocoGt, evaluation.cocoDt
    return _official(
        state,
        image_id,
        category_id,
        list(area_range),
        max_det,
        gt_groups[i * num_cells + c],
        dt_groups[i * num_cells + c],
        _gt_ignore_in(evaluation, area_range),
        _id_lookup(gt),
        _id_lookup(dt),
        _given_ids(gt),
        _given_ids(dt),
    )


def annotations_by_cell(evaluation, coco, ground_truth):
    """The official `_gts` / `_dts`: annotation dicts by (imgId, catId) of
    the evaluated images (and categories, with useCats)."""
    _require(evaluation, "_gts" if ground_truth else "_dts")
    p = evaluation._paramsEval
    image_keys = evaluation.cocoGt.image_map.keys_for(p.imgIds)
    keep = np.isin(coco.ann_image, image_keys)
    if p.useCats:
        keep &= np.isin(coco.ann_category, evaluation.cocoGt.category_map.keys_for(p.catIds))
    rows = np.flatnonzero(keep).tolist()
    annotations = coco.annotation_dicts()
    cells = defaultdict(list)
    for r in rows:
        a = annotations[r]
        cells[a["image_id"], a["category_id"]].append(a)
    return cells


# -- accumulate under other parameters ---------------------------------------


def _matching(values, evaluated):
    """Per entry of values: its position in evaluated (by value), or -1."""
    out = []
    for v in values:
        found = [n for n, e in enumerate(evaluated) if e == v]
        out.append(found[0] if found else -1)
    return out


def _official_layout_differs(p, pe, cats, pe_cats):
    """Whether the official accumulate would index records by positions that
    are not those of the values (it takes positions in the new lists)."""

    def shifted(new, old):
        kept = [n for n, v in enumerate(new) if v in old]
        return any(new[n] != old[n] if n < len(old) else True for n in kept) or (
            kept != list(range(len(kept)))
        )

    areas = [tuple(a) for a in p.areaRng]
    return (
        shifted(cats, pe_cats)
        or shifted(areas, [tuple(a) for a in pe.areaRng])
        or shifted(list(p.imgIds), list(pe.imgIds))
        or shifted(list(p.maxDets), list(pe.maxDets))
        or len(p.iouThrs) != len(pe.iouThrs)
        or not np.array_equal(np.asarray(p.iouThrs, float), np.asarray(pe.iouThrs, float))
    )


def accumulate_changed(evaluation, p):
    """The official accumulate(p) over the records of the evaluated
    parameters: every category, area range and image of p that was
    evaluated, each detection limit up to the evaluated largest one, every
    recall threshold; IoU thresholds that were not evaluated stay -1."""
    pe = evaluation._paramsEval
    p = evaluation._settled_params(p, quiet=True)
    records = evaluation.records()
    cats = _category_ids(p)
    pe_cats = _category_ids(pe)
    if _official_layout_differs(p, pe, cats, pe_cats):
        warnings.warn(
            "accumulate: params differ from the evaluated ones in a way that the "
            "official COCO API mishandles (it reads the evaluated records by positions "
            "in the new lists); trivex-eval reads each value's own records, and leaves "
            "-1 where a value was not evaluated",
            UserWarning,
            stacklevel=3,
        )
    T, R, K = len(p.iouThrs), len(p.recThrs), len(cats)
    A, M = len(p.areaRng), len(p.maxDets)
    out = {
        "precision": -np.ones((T, R, K, A, M)),
        "recall": -np.ones((T, K, A, M)),
        "scores": -np.ones((T, R, K, A, M)),
    }
    ts, t0s = _kept([float(t) for t in p.iouThrs], [float(t) for t in pe.iouThrs])
    ks, k0s = _kept(cats, pe_cats)
    areas, a0s = _kept([tuple(a) for a in p.areaRng], [tuple(a) for a in pe.areaRng])
    images = _kept(list(p.imgIds), list(pe.imgIds))[1]
    ms = [m for m, limit in enumerate(p.maxDets) if limit <= pe.maxDets[-1]]
    rec_thrs = np.asarray(p.recThrs, dtype=np.float64)
    if ts and ks and areas and images and ms:
        limits = [p.maxDets[m] for m in ms]
        tables = _accumulate_records(records, pe, k0s, a0s, images, limits, rec_thrs)
        rows = np.arange(len(rec_thrs))
        for name in ("precision", "scores"):
            out[name][np.ix_(ts, rows, ks, areas, ms)] = tables[name][t0s]
        out["recall"][np.ix_(ts, ks, areas, ms)] = tables["recall"][t0s]
    return {
        "params": p,
        "counts": [T, R, K, A, M],
        "date": time.strftime("%Y-%m-%d %H:%M:%S"),
        "precision": out["precision"],
        "recall": out["recall"],
        "scores": out["scores"],
    }


def _accumulate_records(records, pe, k0s, a0s, images, limits, rec_thrs):
    """The native tables, at every evaluated IoU threshold, of the records
    of categories k0s, area ranges a0s and images (positions in the
    evaluated parameters pe) under the given limits and recall thresholds."""
    I0, A0 = len(pe.imgIds), len(pe.areaRng)
    # Laid out as the native accumulation reads them: (k * A + a) * I + i.
    cells = [records[(k0 * A0 + a0) * I0 + i] for k0 in k0s for a0 in a0s for i in images]
    layout = SimpleNamespace(
        recThrs=rec_thrs.tolist(),
        maxDets=limits,
        iouThrs=list(pe.iouThrs),
        areaRng=[pe.areaRng[a0] for a0 in a0s],
    )
    tables = _columnar.accumulate_records(cells, len(images), len(k0s), layout)
    _stop_where_official_stops(tables, rec_thrs)
    return tables


def _kept(values, evaluated):
    """The positions of the entries of values that were evaluated, and their
    positions in evaluated."""
    pairs = [(n, e) for n, e in enumerate(_matching(values, evaluated)) if e >= 0]
    return [n for n, _ in pairs], [e for _, e in pairs]


def _stop_where_official_stops(tables, rec_thrs):
    """The official accumulate samples a curve up to the first recall
    threshold it does not reach (a NaN one included) and leaves 0 from there
    on; the native curve samples every threshold. The two differ only for
    thresholds out of ascending order."""
    recall = tables["recall"][:, None]
    unreached = ~(rec_thrs[None, :, None, None, None] <= recall)
    stopped = np.logical_or.accumulate(unreached, axis=1) & (recall >= 0)
    tables["precision"][stopped] = 0.0
    tables["scores"][stopped] = 0.0
