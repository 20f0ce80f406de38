"""The COCO analysis against pycocotools run on the inputs each curve
stands for: every curve of every category and area range bit for bit."""

import copy

import numpy as np
import pytest
from pycocotools.cocoeval import COCOeval as OfficialCOCOeval

import cocogen
from official import official_cocoeval
from trivex_eval import COCO, COCOeval, _columnar
from trivex_eval.analysis import coco_analysis
from trivex_eval.analysis.coco_analysis import analysis_and_matches
from trivex_eval.analysis.matches import matches

# The mark of a ground truth copied into another category, which the
# official evaluation must not ask to be found.
COPIED = "_copied_from"


class ForgivingCOCOeval(OfficialCOCOeval):
    """pycocotools' evaluation, with the copied ground truths flagged as
    ignored after its own preparation (which sets every flag from iscrowd)."""

    def _prepare(self):
        super()._prepare()
        for anns in self._gts.values():
            for ann in anns:
                if COPIED in ann:
                    ann["ignore"] = 1


def _with_supercategories(gt):
    gt = copy.deepcopy(gt)
    for n, category in enumerate(gt["categories"]):
        category["supercategory"] = ("animal", "vehicle", "")[n % 3]
    return gt


def _official_curves(gt, results, iou_type, category, related, iou):
    """The official curve of `category` (R, A) with the ground truths of the
    `related` categories copied into it, flagged as ignored."""
    gt = copy.deepcopy(gt)
    for ann in gt["annotations"]:
        if ann["category_id"] in related:
            ann[COPIED] = ann["category_id"]
            ann["category_id"] = category

    def configure(params):
        params.catIds = [category]
        params.iouThrs = np.array([iou])
        params.maxDets = [100]

    official = official_cocoeval(gt, results, iou_type, configure, ForgivingCOCOeval)
    return official.eval["precision"][0, :, 0, :, 0]


CASES = [(1, "bbox"), (2, "bbox"), (3, "polygon")]


@pytest.fixture(scope="module", params=CASES, ids=[f"{k}-{s}" for s, k in CASES])
def analysed(request):
    seed, kind = request.param
    data = cocogen.generate(seed, kind)
    gt = _with_supercategories(data.gt)
    iou_type = "bbox" if kind == "bbox" else "segm"
    coco = COCO(copy.deepcopy(gt))
    evaluation = COCOeval(coco, coco.loadRes(copy.deepcopy(data.dt)), iou_type)
    evaluation.evaluate()
    return gt, data.dt, iou_type, coco_analysis(evaluation)


def test_strict_curves_are_the_official_ones(analysed):
    gt, results, iou_type, analysis = analysed

    def configure(params):
        params.iouThrs = np.array([0.75, 0.5, 0.1])
        params.maxDets = [100]

    official = official_cocoeval(gt, results, iou_type, configure)
    assert np.array_equal(analysis.precision[:3], official.eval["precision"][..., 0])


@pytest.mark.parametrize("kind", ["Sim", "Oth"])
def test_forgiven_confusions_are_the_official_curves_of_copied_inputs(analysed, kind):
    gt, results, iou_type, analysis = analysed
    j = analysis.kinds.index(kind)
    for k, category in enumerate(analysis.category_ids):
        sup = analysis.supercategories[k]
        related = {
            c
            for c, s in zip(analysis.category_ids, analysis.supercategories)
            if c != category and (kind == "Oth" or (s == sup and s != ""))
        }
        expected = _official_curves(gt, results, iou_type, category, related, 0.1)
        assert np.array_equal(analysis.precision[j, :, k, :], expected), (kind, category)


def test_background_and_misses_and_the_aps(analysed):
    analysis = analysed[3]
    valid = analysis.precision[0] > -1
    other = analysis.precision[analysis.kinds.index("Oth")]
    assert valid.any() and not valid.all()  # categories without ground truths
    assert np.array_equal(analysis.precision[5][valid], (other[valid] > 0).astype(float))
    assert np.all(analysis.precision[6][valid] == 1.0)
    assert np.all(analysis.precision[:, ~valid] == -1)
    assert np.array_equal(analysis.ap, np.where(valid[0], analysis.precision.mean(axis=1), -1.0))


def test_groups_average_their_categories_with_ground_truths(analysed):
    analysis = analysed[3]
    assert analysis.groups == ("overall", "animal", "vehicle")
    for g, name in enumerate(analysis.groups):
        members = [k for k, s in enumerate(analysis.supercategories) if g == 0 or s == name]
        for a in range(len(analysis.area_labels)):
            kept = [k for k in members if analysis.ap[0, k, a] > -1]
            expected = analysis.precision[:, :, kept, a].mean(axis=2)
            assert np.array_equal(analysis.group_precision[:, :, g, a], expected)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda e: setattr(e.params, "useCats", 0), ValueError, "useCats"),
        (None, RuntimeError, "evaluate"),
    ],
)
def test_refuses_what_it_cannot_analyse(change, error, message):
    data = cocogen.generate(4)
    coco = COCO(data.gt)
    evaluation = COCOeval(coco, coco.loadRes(data.dt), "bbox")
    if change is not None:
        change(evaluation)
        evaluation.evaluate()
    with pytest.raises(error, match=message):
        coco_analysis(evaluation)


@pytest.mark.parametrize("kind", ["bbox", "polygon"])
def test_its_matches_are_the_evaluations_for_any_worker_count(monkeypatch, kind):
    data = cocogen.generate(4, kind)
    coco = COCO(_with_supercategories(data.gt))
    evaluation = COCOeval(coco, coco.loadRes(data.dt), "bbox" if kind == "bbox" else "segm")
    evaluation.evaluate()
    expected = matches(evaluation, (0.75, 0.5, 0.1))
    first = None
    for workers in (1, 3, 8):
        monkeypatch.setattr(_columnar, "worker_count", lambda: workers)
        analysis, found = analysis_and_matches(evaluation)
        for name in expected.__dataclass_fields__:
            np.testing.assert_array_equal(getattr(found, name), getattr(expected, name))
        first = analysis.precision if first is None else first
        np.testing.assert_array_equal(analysis.precision, first)
