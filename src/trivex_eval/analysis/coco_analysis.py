"""The COCO analysis of the original toolkit: per category, supercategory
and overall, and per area range, the precision-recall curves that remain
as one kind of error after another is forgiven.

C75 and C50 are the curves at IoU 0.75 and 0.5; Loc at IoU 0.1 (loose
boxes forgiven; a duplicate still counts as a false positive). Sim forgives
confusions within the supercategory: the ground truths of the other
categories of the supercategory are copied into the category in question,
flagged as not to be found, so that a detection on one of them is ignored,
not counted. Oth does the same with every other category. BG forgives the
background false positives too (precision 1 wherever Oth reaches the
recall), FN every remaining miss (precision 1 throughout). Every curve is
the native evaluation's, at the largest detection limit."""

from __future__ import annotations

import copy
import csv
import json
import pathlib
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _columnar, _native
from .matches import Matches, all_area, analysed_evaluation, ranked_matches
from .naming import file_stem
from .sections import Section, Table

KINDS = ("C75", "C50", "Loc", "Sim", "Oth", "BG", "FN")
KIND_TEXT = {
    "C75": "PR at IoU 0.75",
    "C50": "PR at IoU 0.50",
    "Loc": "PR at IoU 0.10 (localisation errors forgiven, duplicates not)",
    "Sim": "supercategory confusions forgiven",
    "Oth": "all class confusions forgiven",
    "BG": "background false positives forgiven",
    "FN": "missed ground truths forgiven",
}
OVERALL = "overall"


@dataclass(frozen=True)
class COCOAnalysis:
    """precision (7, R, K, A) per kind (KINDS), recall threshold, category
    and area range, -1 where a category has no ground truth to find in the
    area range; ap (7, K, A) their means over the recall thresholds.
    groups: "overall" then each supercategory; group_precision (7, R, G, A)
    the mean of its categories' curves (those with ground truths),
    group_ap (7, G, A)."""

    iou_type: str
    recall: NDArray[np.float64]
    area_labels: tuple[str, ...]
    category_ids: tuple[Any, ...]
    category_names: tuple[str, ...]
    supercategories: tuple[str, ...]
    precision: NDArray[np.float64]
    ap: NDArray[np.float64]
    groups: tuple[str, ...]
    group_precision: NDArray[np.float64]
    group_ap: NDArray[np.float64]
    kinds: tuple[str, ...] = KINDS

    def to_dict(self) -> dict[str, Any]:
        def aps(values):
            return {
                area: {kind: _number(values[j, a]) for j, kind in enumerate(self.kinds)}
                for a, area in enumerate(self.area_labels)
            }

        return {
            "iou_type": self.iou_type,
            "kinds": list(self.kinds),
            "recall_thresholds": self.recall.tolist(),
            "groups": {
                name: {
                    "ap": aps(self.group_ap[:, g]),
                    "precision": self.group_precision[:, :, g, :].tolist(),
                }
                for g, name in enumerate(self.groups)
            },
            "categories": [
                {
                    "id": category,
                    "name": self.category_names[k],
                    "supercategory": self.supercategories[k],
                    "ap": aps(self.ap[:, k]),
                }
                for k, category in enumerate(self.category_ids)
            ],
        }

    def csv_rows(self) -> list[list[Any]]:
        rows: list[list[Any]] = [["level", "id", "name", "area", *self.kinds]]
        for g, name in enumerate(self.groups):
            level = "overall" if g == 0 else "supercategory"
            for a, area in enumerate(self.area_labels):
                rows.append([level, "", name, area, *self.group_ap[:, g, a].tolist()])
        for k, category in enumerate(self.category_ids):
            for a, area in enumerate(self.area_labels):
                name = self.category_names[k]
                rows.append(["category", category, name, area, *self.ap[:, k, a].tolist()])
        return rows

    def write(self, directory, per_category: bool = True, dpi: int = 100) -> list[pathlib.Path]:
        """coco_analysis.json, coco_analysis.csv and the stacked-area
        figures: overall per area range, per supercategory and (per_category)
        per category at area "all"."""
        from . import drawing

        folder = pathlib.Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        json_path, csv_path = folder / "coco_analysis.json", folder / "coco_analysis.csv"
        json_path.write_text(json.dumps(self.to_dict()), encoding="utf-8")
        with open(csv_path, "w", newline="", encoding="utf-8") as handle:
            csv.writer(handle).writerows(self.csv_rows())
        return [json_path, csv_path, *drawing.analysis_figures(self, folder, per_category, dpi)]

    def section(self, directory) -> Section:
        folder = pathlib.Path(directory)
        images = [
            name
            for name in (f"coco_analysis_overall_{file_stem(a)}.png" for a in self.area_labels)
            if (folder / name).exists()
        ]
        images += [
            str(p.relative_to(folder))
            for p in sorted(folder.glob("coco_analysis/supercategory_*.png"))
        ]
        header = ("group", "area", *self.kinds)
        rows = tuple(
            (name, area, *(_cell(v) for v in self.group_ap[:, g, a]))
            for g, name in enumerate(self.groups)
            for a, area in enumerate(self.area_labels)
        )
        text = (
            "The original COCO toolkit's analysis at the largest detection limit: each AP "
            "after one more kind of error is forgiven. "
            + "; ".join(f"{k}: {KIND_TEXT[k]}" for k in self.kinds)
            + ". Per-category figures and numbers: coco_analysis/ and coco_analysis.csv."
        )
        table = Table("AP per kind of error forgiven", header, rows)
        area = self.area_labels.index("all") if "all" in self.area_labels else 0
        per_category = Table(
            f"Per category, area {self.area_labels[area]}",
            ("category", "supercategory", *self.kinds),
            tuple(
                (name, self.supercategories[k], *(_cell(v) for v in self.ap[:, k, area]))
                for k, name in enumerate(self.category_names)
            ),
        )
        return Section("COCO analysis", text, (table, per_category), tuple(images))


def _number(value: float) -> float | None:
    return None if value < 0 else float(value)


def _cell(value: float) -> str:
    return "n/a" if value < 0 else f"{value:.3f}"


def _groups(precision, supercategories):
    """Curves and APs of overall and each supercategory: the mean over its
    categories that have ground truths in the area range."""
    names = [OVERALL, *dict.fromkeys(s for s in supercategories if s)]
    kinds, recalls, _, areas = precision.shape
    curves = np.full((kinds, recalls, len(names), areas), -1.0)
    labels = np.asarray(supercategories, dtype=object)
    for g, name in enumerate(names):
        members = np.ones(len(labels), bool) if g == 0 else labels == name
        block = precision[:, :, members, :]
        valid = block[0, 0] > -1  # (members, A): the same for every kind and recall
        count = valid.sum(axis=0)
        total = np.where(valid[None, None], block, 0.0).sum(axis=2)
        curves[:, :, g, :] = np.where(count > 0, total / np.maximum(count, 1), -1.0)
    return tuple(names), curves


def _mean_over_recall(precision):
    return np.where(precision[:, 0] > -1, precision.mean(axis=1), -1.0)


def coco_analysis(evaluation: Any) -> COCOAnalysis:
    """The COCO analysis of an evaluated COCOeval ("bbox" or "segm", with
    its categories kept apart): see COCOAnalysis."""
    return analysis_and_matches(evaluation)[0]


def _native_pass(plan, cells, columns, params, p, supercategories):
    """The curves (5, R, K, A): C75, C50, Loc, Sim and Oth; and the matches
    at IoU 0.75, 0.5 and 0.1 of the same pass (area "all" first for them)."""
    first = all_area(params, "coco_analysis")
    areas = [first, *(a for a in range(len(params.areaRng)) if a != first)]
    p = copy.copy(p)
    p.areaRng = [params.areaRng[a] for a in areas]
    labels = {name: n for n, name in enumerate(dict.fromkeys(s for s in supercategories if s))}
    groups = np.array([labels.get(s, -1) for s in supercategories], dtype=np.int64)
    gt_columns, dt_columns, similarity = columns
    if similarity[0] not in ("boxes", "masks"):
        raise ValueError(f"coco_analysis: needs boxes or masks; got {similarity[0]!r}")
    found = _columnar.run(
        _native.analysis_columns,
        plan.num_images,
        plan.num_cells,
        gt_columns,
        dt_columns,
        p,
        similarity,
        groups=groups,
        gt_order=cells.gt_rows,
        dt_order=cells.dt_rows,
    )
    precision = found["tables"][0][..., np.argsort(areas), 0]
    return precision, ranked_matches(found, p.iouThrs)


def analysis_and_matches(evaluation: Any) -> tuple[COCOAnalysis, Matches]:
    """The COCO analysis, and the matches at IoU 0.75, 0.5 and 0.1 (area
    "all", the largest limit) that its first pass makes on the way."""
    params, plan, strategy, cells = analysed_evaluation(evaluation, "coco_analysis")
    if params.iouType not in ("bbox", "segm"):
        raise ValueError(
            f'coco_analysis: needs iouType "bbox" or "segm"; got {params.iouType!r} (keypoints '
            "have no class confusions to analyse)"
        )
    p = copy.copy(params)
    p.maxDets = [params.maxDets[-1]]
    p.iouThrs = np.array([0.75, 0.5, 0.1])
    cats = evaluation.cocoGt.cats
    supercategories = tuple(str(cats.get(c, {}).get("supercategory") or "") for c in p.catIds)
    curves, found = _native_pass(plan, cells, strategy.columns(cells), params, p, supercategories)
    valid = curves[0] > -1
    background = np.where(valid, (curves[4] > 0).astype(np.float64), -1.0)
    missed = np.where(valid, 1.0, -1.0)
    precision = np.concatenate((curves, background[None], missed[None]))
    groups, group_precision = _groups(precision, supercategories)
    analysis = COCOAnalysis(
        iou_type=params.iouType,
        recall=np.asarray(params.recThrs, dtype=np.float64),
        area_labels=tuple(params.areaRngLbl),
        category_ids=tuple(p.catIds),
        category_names=tuple(evaluation.cocoGt.category_name(c) for c in p.catIds),
        supercategories=supercategories,
        precision=precision,
        ap=_mean_over_recall(precision),
        groups=groups,
        group_precision=group_precision,
        group_ap=_mean_over_recall(group_precision),
    )
    return analysis, found
