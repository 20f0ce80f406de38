"""Operating points and calibration, read from the evaluation's matching:
the matches are pycocotools' own, and they reconcile exactly with the
tables (recall of all detections; precision as the largest raw precision
from a recall on)."""

import copy

import numpy as np
import pytest

import cocogen
from official import official_cocoeval
from trivex_eval import COCO, COCOeval
from trivex_eval.analysis import calibration, matches, operating_points

CASES = [
    (5, "bbox", None),
    (6, "bbox", [0.3, 0.5, 0.62]),
    (7, "polygon", None),
    (9, "keypoints", None),
]


@pytest.fixture(scope="module", params=CASES, ids=[f"{s}-{k}-{t}" for s, k, t in CASES])
def evaluated(request):
    seed, kind, thresholds = request.param
    data = cocogen.generate(seed, kind)
    iou_type = {"polygon": "segm"}.get(kind, kind)
    coco = COCO(copy.deepcopy(data.gt))
    evaluation = COCOeval(coco, coco.loadRes(copy.deepcopy(data.dt)), iou_type)
    if thresholds is not None:
        evaluation.params.iouThrs = np.array(thresholds)
    evaluation.evaluate()
    evaluation.accumulate()
    return data, iou_type, evaluation


def test_matches_are_the_official_ones(evaluated):
    data, iou_type, evaluation = evaluated
    thresholds = list(evaluation.params.iouThrs)
    official = official_cocoeval(
        data.gt, data.dt, iou_type, lambda p: setattr(p, "iouThrs", np.array(thresholds))
    )
    found = matches(evaluation, thresholds)
    dt_ids = evaluation.cocoDt.ann_ids
    gt_ids = evaluation.cocoGt.ann_ids
    ours = {}
    for n in range(len(found.row)):
        for t in range(len(thresholds)):
            gt = found.matched[t, n]
            ours[int(dt_ids[found.row[n]]), t] = (
                0 if gt < 0 else int(gt_ids[gt]),
                bool(found.ignored[t, n]),
            )
    theirs = {}
    all_area = official.params.areaRng.index([0, 1e10])
    for record in official.evalImgs:
        if record is None or record["aRng"] != official.params.areaRng[all_area]:
            continue
        for d, dt_id in enumerate(record["dtIds"]):
            for t in range(len(thresholds)):
                theirs[dt_id, t] = (int(record["dtMatches"][t, d]), bool(record["dtIgnore"][t, d]))
    assert ours == theirs


def test_recall_of_all_detections_is_the_tables(evaluated):
    evaluation = evaluated[2]
    table = evaluation.eval["recall"][:, :, 0, -1]
    for t, iou in enumerate(evaluation.params.iouThrs):
        points = operating_points(evaluation, threshold=-np.inf, iou=iou)
        with_gt = points.ground_truths > 0
        assert np.array_equal(points.recall[with_gt], table[t, with_gt])
        assert np.all(table[t, ~with_gt] == -1) and np.all(np.isnan(points.recall[~with_gt]))


def test_table_precision_is_the_largest_raw_precision_from_a_recall_on(evaluated):
    evaluation = evaluated[2]
    recall_thresholds = evaluation.params.recThrs
    for t, iou in enumerate(evaluation.params.iouThrs):
        points = operating_points(evaluation, iou=iou)
        for k, curve in enumerate(points.curves):
            table = evaluation.eval["precision"][t, :, k, 0, -1]
            if not curve.ground_truths:
                assert np.all(table == -1)
                continue
            precision, recall = curve.precision, curve.recall
            starts = np.searchsorted(recall, recall_thresholds, side="left")
            expected = [precision[s:].max() if s < len(precision) else 0.0 for s in starts]
            assert np.array_equal(table, expected), (iou, k)


def _counted(points, k, threshold):
    """tp, fp at a threshold from the raw curve, counted one by one."""
    curve = points.curves[k] if k is not None else points.pooled
    kept = curve.score >= threshold
    tp = int(np.diff(np.concatenate(([0], curve.true_positives)))[kept].sum())
    fp = int(np.diff(np.concatenate(([0], curve.false_positives)))[kept].sum())
    return tp, fp, curve.ground_truths


@pytest.mark.parametrize("threshold", [0.0, 0.35, 0.7, 2.0])
def test_numbers_at_a_threshold_and_the_best_one(evaluated, threshold):
    evaluation = evaluated[2]
    points = operating_points(evaluation, threshold=threshold)
    for k in [*range(len(points.category_ids)), None]:
        tp, fp, gts = _counted(points, k, threshold)
        precision = tp / (tp + fp) if tp + fp else 0.0
        recall = tp / gts if gts else np.nan
        got = (
            (points.precision[k], points.recall[k])
            if k is not None
            else (points.micro["precision"], points.micro["recall"])
        )
        assert got[0] == pytest.approx(precision, abs=1e-15)
        assert got[1] == pytest.approx(recall, abs=1e-15, nan_ok=True)
        # The best F1 over every distinct score, searched by brute force.
        curve = points.curves[k] if k is not None else points.pooled
        best = (np.nan,) * 4
        for s in sorted(set(curve.score.tolist()), reverse=True):
            a, b, g = _counted(points, k, s)
            p, r = a / (a + b), a / g if g else np.nan
            f = 2 * p * r / (p + r) if p + r else 0.0
            if g and (np.isnan(best[3]) or f > best[3]):
                best = (s, p, r, f)
        got = (
            points.best[k]
            if k is not None
            else [points.best_overall[n] for n in ("threshold", "precision", "recall", "f1")]
        )
        assert np.allclose(got, best, rtol=0, atol=1e-15, equal_nan=True)
    with_gt = points.ground_truths > 0
    assert points.macro["f1"] == pytest.approx(points.f1[with_gt].mean(), abs=1e-15)


@pytest.mark.parametrize("bins", [1, 10, 7])
def test_calibration_error_of_the_official_matches(evaluated, bins):
    evaluation = evaluated[2]
    found = matches(evaluation, (0.5,))
    kept = ~found.ignored[0]
    score, hit = found.score[kept], (found.matched[0] >= 0)[kept]
    result = calibration(evaluation, bins=bins)
    ece = 0.0
    edges = np.linspace(0.0, 1.0, bins + 1)
    assert np.array_equal(result.edges, edges)
    for b in range(bins):
        low, high = edges[b], edges[b + 1]
        inside = (score >= low) & ((score < high) | ((b == bins - 1) & (score == 1.0)))
        if inside.any():
            ece += inside.sum() / len(score) * abs(hit[inside].mean() - score[inside].mean())
            assert result.counts[b] == inside.sum()
    assert result.ece == pytest.approx(ece, abs=1e-12)
    assert result.counts.sum() == len(score)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: operating_points(e, iou=1.5), "iou must lie in"),
        (lambda e: operating_points(e, threshold=float("nan")), "threshold must be"),
        (lambda e: calibration(e, bins=0), "bins must be a positive integer"),
        (lambda e: calibration(e, bins=2.5), "bins must be a positive integer"),
    ],
)
def test_bad_settings_are_refused(evaluated, call, message):
    with pytest.raises(ValueError, match=message):
        call(evaluated[2])


def test_scores_outside_the_unit_range_are_refused_by_calibration():
    data = cocogen.generate(8)
    for result in data.dt:
        result["score"] = 3.0 * result["score"] - 1.0
    coco = COCO(data.gt)
    evaluation = COCOeval(coco, coco.loadRes(data.dt), "bbox")
    evaluation.evaluate()
    with pytest.raises(ValueError, match=r"scores must lie in \[0, 1\]; got scores from -"):
        calibration(evaluation)
