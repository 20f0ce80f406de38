"""The error breakdown against tidecv, and the relations it must keep.

tidecv is run on our matching's inputs transformed so that its known faults
cannot bite: detections we ignore on crowds removed, scores made distinct in
our ranking's order, the detection limit applied per image and category
beforehand."""

import contextlib
import io

import numpy as np
import pytest

from cocogen import SMALL, Sizes, generate
from trivex_eval import COCO, COCOeval, _native, _workers
from trivex_eval.analysis import error_breakdown
from trivex_eval.analysis.error_kinds import IGNORED, KINDS
from trivex_eval.analysis.errors import MAIN, RECALL_GRIDS, SPECIAL, fixed_aps

quantify = pytest.importorskip("tidecv.quantify")
main_errors = pytest.importorskip("tidecv.errors.main_errors")
tide_functions = pytest.importorskip("tidecv.functions")
mpl = pytest.importorskip("matplotlib")

TIDE_TYPES = {
    "cls": main_errors.ClassError,
    "loc": main_errors.BoxError,
    "both": main_errors.OtherError,
    "dupe": main_errors.DuplicateError,
    "bkg": main_errors.BackgroundError,
    "miss": main_errors.MissedError,
}


@pytest.fixture(autouse=True)
def _restore_rcparams():
    # tidecv's plotting import styles matplotlib globally.
    saved = mpl.rcParams.copy()
    yield
    mpl.rcParams.update(saved)


def evaluated(data, iou_type):
    gt = COCO(data.gt)
    ev = COCOeval(gt, gt.loadRes(data.dt), iou_type)
    ev.evaluate()
    return ev


def tide_data(data, breakdown, mode, drop_no_gt=False):
    """tidecv's ground truth and predictions of the detections our matching
    evaluated, minus those it ignored, scored by our ranking."""
    from tidecv.data import Data

    images = {image["id"]: image for image in data.gt["images"]}
    gt = Data("gt", max_dets=10**9)
    for image in data.gt["images"]:
        gt.add_image(image["id"], str(image["id"]))
    for category in data.gt["categories"]:
        gt.add_class(category["id"], category["name"])

    def shapes(ann):
        image = images[ann["image_id"]]
        mask = None
        if mode == "mask":
            mask = tide_functions.toRLE(ann["segmentation"], image["width"], image["height"])
        return ann["bbox"], mask

    for ann in data.gt["annotations"]:
        box, mask = shapes(ann)
        if ann.get("iscrowd", 0):
            gt.add_ignore_region(ann["image_id"], ann["category_id"], box, mask)
        else:
            gt.add_ground_truth(ann["image_id"], ann["category_id"], box, mask)
    m = breakdown.matching
    with_gt = {a["category_id"] for a in data.gt["annotations"]}
    preds = Data("dt")
    ranking = m.ranking()
    score = np.empty(len(ranking))
    score[ranking] = 1.0 - np.arange(len(ranking)) / (len(ranking) + 1)
    dt = breakdown_results(data)
    for position in np.flatnonzero(m.dt_kind != IGNORED):
        ann = dt[m.dt_rows[position]]
        if drop_no_gt and ann["category_id"] not in with_gt:
            continue
        box, mask = shapes(ann)
        preds.add_detection(ann["image_id"], ann["category_id"], score[position], box, mask)
    return gt, preds


def breakdown_results(data):
    """The result dicts in loaded row order, with a box for masks."""
    return COCO(data.gt).loadRes(data.dt).dataset["annotations"]


def tide_run(data, breakdown, mode, fg=0.5, bg=0.1, drop_no_gt=False):
    gt, preds = tide_data(data, breakdown, mode, drop_no_gt)
    return quantify.TIDERun(gt, preds, fg, bg, mode, gt.max_dets)


def tide_category_aps(run, category_ids):
    """tidecv's per-category AP of the base and of each fix."""
    fixed = {n: run.fix_errors(lambda e, t=t: type(e) is t) for n, t in TIDE_TYPES.items()}
    fixed["FP"] = run.fix_errors(transform=main_errors.FalsePositiveError.fix)
    fixed["FN"] = run.fix_errors(false_neg_dict=run.false_negatives)
    fixed["base"] = run.ap_data

    def per_category(ap_data):
        return np.array(
            [
                ap_data.objs[c].get_ap() if ap_data.objs[c].num_gt_positives > 0 else np.nan
                for c in category_ids
            ]
        )

    return {n: per_category(a) for n, a in fixed.items()}


SETS = [
    pytest.param(7, "bbox", SMALL, 0.5, 0.1, id="bbox"),
    pytest.param(11, "bbox", Sizes(images=60, categories=8), 0.5, 0.1, id="bbox-larger"),
    pytest.param(5, "bbox", SMALL, 0.7, 0.3, id="bbox-thresholds"),
    pytest.param(3, "polygon", SMALL, 0.5, 0.1, id="segm"),
]


@pytest.mark.parametrize(("seed", "kind", "sizes", "fg", "bg"), SETS)
def test_each_category_ap_and_fix_equals_tidecv(seed, kind, sizes, fg, bg):
    data = generate(seed, kind, sizes)
    iou_type, mode = ("bbox", "bbox") if kind == "bbox" else ("segm", "mask")
    ours = error_breakdown(evaluated(data, iou_type), fg, bg)
    theirs = tide_category_aps(tide_run(data, ours, mode, fg, bg), ours.category_ids)
    assert np.isfinite(ours.category_ap).sum() >= 3
    np.testing.assert_allclose(ours.category_ap, theirs["base"], rtol=0, atol=1e-9)
    for name in (*MAIN, *SPECIAL):
        np.testing.assert_allclose(
            ours.category_ap + ours.category_dap[name],
            theirs[name],
            rtol=0,
            atol=1e-9,
            err_msg=name,
        )


@pytest.mark.parametrize(("seed", "kind", "sizes", "fg", "bg"), SETS[:3])
def test_overall_daps_and_counts_equal_tidecv(seed, kind, sizes, fg, bg):
    """On a set whose every category with detections has ground truths,
    tidecv's own summary numbers."""
    data = generate(seed, kind, sizes)
    with_gt = {a["category_id"] for a in data.gt["annotations"]}
    data.dt = [d for d in data.dt if d["category_id"] in with_gt]
    ours = error_breakdown(evaluated(data, "bbox"), fg, bg)
    run = tide_run(data, ours, "bbox", fg, bg)
    assert ours.ap == pytest.approx(run.ap, abs=1e-9)
    main = run.fix_main_errors()
    special = run.fix_special_errors()
    for name, kind in TIDE_TYPES.items():
        assert ours.dap[name] >= 0
        assert ours.dap[name] == pytest.approx(main[kind], abs=1e-9), name
        assert int(ours.counts[name].sum()) == len(run.error_dict[kind]), name
    assert ours.dap["FP"] == pytest.approx(special[main_errors.FalsePositiveError], abs=1e-9)
    assert ours.dap["FN"] == pytest.approx(special[main_errors.FalseNegativeError], abs=1e-9)


@pytest.mark.parametrize(("seed", "kind"), [(1, "bbox"), (2, "bbox"), (4, "polygon"), (8, "rle")])
def test_ap_is_coco_ap50(seed, kind):
    """Read at the official recall thresholds, TIDE's AP is COCO's AP at IoU
    0.5, area "all", 100 detections, times 100, but for the official
    precision's epsilon; at TIDE's own thresholds it differs where a recall
    lands on one of the ten that differ in the last bit."""
    ev = evaluated(generate(seed, kind), "bbox" if kind == "bbox" else "segm")
    ev.accumulate()
    with contextlib.redirect_stdout(io.StringIO()):
        ev.summarize()
    assert error_breakdown(ev, recall_grid="coco").ap == pytest.approx(ev.stats[1] * 100, rel=1e-12)


def small_set(gts, dets, categories=(1, 2, 3)):
    """A one-image data set: gts (category, box, crowd), dets (category, box, score)."""
    images = [{"id": 1, "width": 400, "height": 400}]
    annotations = [
        {
            "id": n + 1,
            "image_id": 1,
            "category_id": c,
            "bbox": list(b),
            "area": b[2] * b[3],
            "iscrowd": int(crowd),
        }
        for n, (c, b, crowd) in enumerate(gts)
    ]
    gt = {
        "images": images,
        "annotations": annotations,
        "categories": [{"id": c, "name": str(c)} for c in categories],
    }
    dt = [{"image_id": 1, "category_id": c, "bbox": list(b), "score": s} for c, b, s in dets]
    return gt, dt


def breakdown_of(gt, dt, **options):
    coco = COCO(gt)
    ev = COCOeval(coco, coco.loadRes(dt), "bbox")
    ev.evaluate()
    return error_breakdown(ev, **options), ev


KIND_CASES = [
    # detection box against a gt of category 1 at [0, 0, 100, 100]
    pytest.param(1, [0, 0, 100, 100], "tp", id="found"),
    pytest.param(1, [0, 0, 100, 40], "loc", id="loc-iou-0.4"),
    pytest.param(1, [0, 0, 100, 50], "tp", id="found-at-fg"),
    pytest.param(1, [0, 0, 100, 10], "loc", id="loc-at-bg"),
    pytest.param(1, [0, 0, 100, 9], "bkg", id="bkg-below-bg"),
    pytest.param(2, [0, 0, 100, 100], "cls", id="cls"),
    pytest.param(2, [0, 0, 100, 30], "both", id="both"),
    pytest.param(1, [300, 300, 50, 50], "bkg", id="bkg-far"),
]


@pytest.mark.parametrize(("category", "box", "kind"), KIND_CASES)
def test_kind_of_a_single_detection(category, box, kind):
    gt, dt = small_set([(1, (0, 0, 100, 100), False)], [(category, box, 0.9)])
    breakdown, _ = breakdown_of(gt, dt)
    assert KINDS[breakdown.matching.dt_kind[0]] == kind


def test_duplicate_miss_and_the_best_error_fixes():
    gts = [
        (1, (0, 0, 100, 100), False),
        (1, (200, 0, 100, 100), False),
        (3, (0, 200, 50, 50), False),
    ]
    dets = [
        (1, (0, 0, 100, 100), 0.9),  # found
        (1, (0, 0, 100, 98), 0.8),  # duplicate
        (1, (200, 0, 100, 40), 0.7),  # loc, the best for the second gt
        (2, (200, 0, 100, 95), 0.6),  # cls on the second gt, not the best
    ]
    breakdown, _ = breakdown_of(*small_set(gts, dets))
    kinds = [KINDS[k] for k in breakdown.matching.dt_kind]
    assert kinds == ["tp", "dupe", "loc", "cls"]
    # The third gt is missed; the second is pointed at, so not a miss.
    assert breakdown.missed.tolist() == [False, False, True]
    # Fixing loc finds the second gt at rank 3, behind the duplicate: precision
    # 1 up to recall 0.5, then 2/3. Fixing cls only removes the cls error,
    # which was not the best error of its gt, so category 1 keeps its AP.
    fixed_loc = breakdown.category_ap[0] + breakdown.category_dap["loc"][0]
    assert fixed_loc == pytest.approx((51 + 50 * 2 / 3) / 101 * 100, abs=1e-12)
    assert breakdown.category_dap["cls"][0] == 0
    assert np.isnan(breakdown.category_ap[1])


def test_crowd_at_exactly_fg_ignores_the_detection_as_the_official_evaluation():
    """A detection whose crowd IoU is exactly 0.5 is ignored (tidecv: only
    above 0.5), and an ignored detection is no error."""
    gts = [(1, (0, 0, 100, 100), False), (1, (200, 200, 100, 100), True)]
    dets = [(1, (0, 0, 100, 100), 0.9), (1, (150, 200, 100, 100), 0.8)]
    breakdown, ev = breakdown_of(*small_set(gts, dets), recall_grid="coco")
    assert [KINDS[k] for k in breakdown.matching.dt_kind] == ["tp", "ignored"]
    assert all(int(c.sum()) == 0 for c in breakdown.counts.values())
    ev.accumulate()
    with contextlib.redirect_stdout(io.StringIO()):
        ev.summarize()
    assert breakdown.ap == pytest.approx(ev.stats[1] * 100, rel=1e-12) == pytest.approx(100)


def test_detection_limit_per_image_and_category_and_empty_categories_left_out():
    gts = [(1, (0, 0, 20, 20), False), (2, (100, 100, 20, 20), False)]
    far = [(1, (300, 300, 10, 10), 0.5)] * 120 + [(2, (300, 300, 10, 10), 0.4)] * 30
    dets = [(1, (0, 0, 20, 20), 0.9), (2, (100, 100, 20, 20), 0.9), (3, (0, 0, 20, 20), 0.1)]
    breakdown, _ = breakdown_of(*small_set(gts, dets + far))
    per_category = np.bincount(breakdown.matching.dt_category, minlength=3)
    assert per_category.tolist() == [100, 31, 1]
    assert np.isnan(breakdown.category_ap[2])
    assert breakdown.ap == pytest.approx(np.mean(breakdown.category_ap[:2]))
    # The category-3 detection on the category-1 gt is a class error.
    assert breakdown.counts["cls"].tolist() == [0, 0, 1]


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"fg": 1.5}, ValueError, "fg must lie in"),
        ({"bg": -0.1}, ValueError, "bg must lie in"),
        ({"fg": 0.3, "bg": 0.4}, ValueError, "must not exceed"),
        ({"fg": "0.5"}, TypeError, "fg must be a number"),
        ({"recall_grid": "voc"}, ValueError, "recall_grid"),
    ],
)
def test_bad_options(options, error, message):
    gt, dt = small_set([(1, (0, 0, 10, 10), False)], [(1, (0, 0, 10, 10), 0.5)])
    with pytest.raises(error, match=message):
        breakdown_of(gt, dt, **options)


def test_keypoints_and_unevaluated_are_refused():
    data = generate(2, "keypoints")
    with pytest.raises(ValueError, match="applies to boxes and masks"):
        error_breakdown(evaluated(data, "keypoints"))
    gt = COCO(data.gt)
    with pytest.raises(RuntimeError, match="evaluate"):
        error_breakdown(COCOeval(gt, gt.loadRes(data.dt), "keypoints"))


def lvis_evaluation(tmp_path, seed, iou_type="bbox"):
    import json

    import lvisgen
    from trivex_eval.lvis import LVIS, LVISEval, LVISResults

    gt_dict, results = lvisgen.generate(seed, segm=iou_type == "segm")
    path = tmp_path / "lvis.json"
    path.write_text(json.dumps(gt_dict))
    gt = LVIS(str(path))
    ev = LVISEval(gt, LVISResults(gt, results), iou_type)
    ev.evaluate()
    return ev


@pytest.mark.parametrize(("seed", "iou_type"), [(2, "bbox"), (5, "bbox"), (3, "segm")])
def test_lvis_breakdown_follows_the_federated_rules(tmp_path, seed, iou_type):
    """Under LVIS's federated rules TIDE's AP, read at the official recall
    thresholds, is LVIS's AP50 times 100, per category and overall."""
    ev = lvis_evaluation(tmp_path, seed, iou_type)
    breakdown = error_breakdown(ev, recall_grid="coco")
    ev.accumulate()
    ev.summarize()
    assert breakdown.ap == pytest.approx(ev.results["AP50"] * 100, rel=1e-12)
    precision = ev.eval["precision"][0, :, :, 0]
    kept = [ev.params.cat_ids.index(c) for c in breakdown.category_ids]
    np.testing.assert_allclose(
        breakdown.category_ap, precision[:, kept].mean(0) * 100, rtol=1e-12, atol=0
    )
    # Unmatched detections of not-exhaustive categories are ignored, not errors.
    assert (breakdown.matching.dt_kind == IGNORED).sum() > 0


def test_lvis_confusion_matrix(tmp_path):
    from trivex_eval.analysis import confusion_matrix

    ev = lvis_evaluation(tmp_path, 2)
    c = confusion_matrix(ev, 0.5, 0.2)
    # Every evaluated ground truth not flagged "ignore" is in its row once.
    wanted = [
        a["category_id"]
        for a in ev.lvis_gt.dataset["annotations"]
        if not a.get("ignore", 0) and a["area"] > 0
    ]
    assert c.matrix[:-1].sum(1).tolist() == [wanted.count(cid) for cid in c.category_ids]
    with pytest.raises(ValueError, match="knows no federated rules"):
        confusion_matrix(ev, convention="supervision")


def numpy_ap(category, label, count, recalls):
    """TIDE's AP per category written out in NumPy: detections in ranked
    order with labels 1, 0 or -1 (left out), `count` ground truths each."""
    ap = np.full(len(count), np.nan)
    for k in np.flatnonzero(count > 0):
        hits = label[(category == k) & (label >= 0)]
        if not len(hits):
            ap[k] = 0.0
            continue
        true = np.cumsum(hits)
        precision = np.maximum.accumulate((true / np.arange(1, len(hits) + 1))[::-1])[::-1]
        at = np.searchsorted(true / count[k], recalls, side="left")
        ap[k] = precision[at[at < len(hits)]].sum() / len(recalls) * 100
    return ap


@pytest.mark.parametrize("grid", ["tide", "coco"])
@pytest.mark.parametrize(("seed", "kind"), [(7, "bbox"), (3, "polygon")])
def test_aps_are_numpys_bit_for_bit(seed, kind, grid):
    """The AP as it is, with the false positives removed and with every
    ground truth not found left out, equal to the NumPy definition on
    the same ranking (scores rounded, so with ties)."""
    data = generate(seed, kind, Sizes(images=40, categories=6))
    for d in data.dt:
        d["score"] = round(d["score"], 1)
    ours = error_breakdown(evaluated(data, "bbox" if kind == "bbox" else "segm"), recall_grid=grid)
    m = ours.matching
    order = m.ranking()
    category = m.dt_category[order]
    label = np.select([m.dt_kind[order] == 0, m.dt_kind[order] == IGNORED], [1, -1], 0)
    wanted = ~m.gt_ignore
    count = np.bincount(m.gt_category[wanted], minlength=m.num_categories)
    found = np.bincount(m.gt_category[wanted & m.gt_found], minlength=m.num_categories)
    recalls = RECALL_GRIDS[grid]
    base = numpy_ap(category, label, count, recalls)
    assert np.isfinite(base).sum() >= 3
    np.testing.assert_array_equal(ours.category_ap, base)
    _, fixed, _, _ = fixed_aps(m, recalls)
    np.testing.assert_array_equal(
        fixed["FP"], numpy_ap(category, np.where(label == 0, -1, label), count, recalls)
    )
    np.testing.assert_array_equal(fixed["FN"], numpy_ap(category, label, found, recalls))


@pytest.mark.parametrize(("seed", "kind"), [(11, "bbox"), (3, "polygon")])
def test_same_breakdown_for_any_number_of_workers(seed, kind, monkeypatch):
    ev = evaluated(
        generate(seed, kind, Sizes(images=60, categories=8)), "bbox" if kind == "bbox" else "segm"
    )
    runs = []
    for workers in (1, 7):
        monkeypatch.setattr(_workers, "worker_count", lambda w=workers: w)
        runs.append(error_breakdown(ev, 0.6, 0.2))
    one, many = runs
    for name, value in one.matching._asdict().items():
        np.testing.assert_array_equal(value, getattr(many.matching, name), err_msg=name)
    np.testing.assert_array_equal(one.category_ap, many.category_ap)
    np.testing.assert_array_equal(one.missed, many.missed)
    for name in (*MAIN, *SPECIAL):
        np.testing.assert_array_equal(one.category_dap[name], many.category_dap[name])
    assert one.dap == many.dap


def _layout_call(**change):
    args = dict(
        dt_cell=np.array([0, 1]),
        dt_row=np.array([0, 1]),
        dt_score=np.array([0.5, 0.4]),
        gt_cell=np.array([1]),
        num_images=1,
        width=2,
        limit=100,
        workers=1,
    )
    return _native.error_layout(**{**args, **change})


def _aps_call(**change):
    args = dict(
        category=np.array([0]),
        score=np.array([0.5]),
        image=np.array([0]),
        row=np.array([0]),
        kind=np.array([2], dtype=np.int8),
        target=np.array([0]),
        gt_category=np.array([0]),
        gt_ignore=np.array([False]),
        gt_found=np.array([False]),
        num_categories=1,
        recalls=RECALL_GRIDS["tide"],
        workers=1,
    )
    return _native.error_aps(**{**args, **change})


@pytest.mark.parametrize(
    ("call", "change", "message"),
    [
        (_layout_call, {"dt_cell": np.array([0, 2])}, r"dt_cell\[1\] must lie in \[0, 2\); got 2"),
        (_layout_call, {"gt_cell": np.array([-1])}, r"gt_cell\[0\] must lie in"),
        (_layout_call, {"dt_row": np.array([0])}, "dt_row must be a 1-D array of 2 entries"),
        (_layout_call, {"width": 0}, "width must be positive"),
        (_aps_call, {"category": np.array([1])}, r"category\[0\] must lie in \[0, 1\)"),
        (_aps_call, {"target": np.array([-1])}, "of a cls or loc error must be a ground truth"),
        (_aps_call, {"kind": np.array([7], dtype=np.int8)}, r"kind\[0\] must lie in"),
        (_aps_call, {"gt_found": np.array([True, False])}, "gt_found must be a 1-D array of 1"),
    ],
)
def test_native_passes_refuse_bad_input(call, change, message):
    with pytest.raises(ValueError, match=message):
        call(**change)


def test_native_kinds_refuse_a_bad_similarity():
    args = (
        np.array([0, 1]),
        np.array([0, 1]),
        np.array([0]),
        np.array([0]),
        np.array([False]),
        np.array([False]),
        0.5,
        0.1,
        1,
    )
    with pytest.raises(ValueError, match="similarity must be"):
        _native.error_kinds(("masks",), *args)
    with pytest.raises(ValueError, match="values must hold 1 entries; got 2"):
        _native.error_kinds(("blocks", np.zeros(2)), *args)
    boxes = np.zeros((1, 4))
    with pytest.raises(ValueError, match="dt row 3 is not a row of the boxes"):
        _native.error_kinds(("boxes", boxes, np.array([3]), boxes, np.array([0])), *args)
