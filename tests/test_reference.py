"""Our module against pycocotools, on the inputs pycocotools prepared.

For every seed and configuration, pycocotools evaluates generated COCO data;
the bridge hands its prepared annotations and IoU matrices to our module,
and the precision, recall and score tables, the per-image records and the
summary numbers must agree.

The one difference in described behaviour: pycocotools computes precision
as tp / (tp + fp + np.spacing(1)), we compute tp / (tp + fp). The epsilon
changes the double result only when tp + fp is 1 (for any larger count it is
below half an ulp of the sum), where pycocotools gets 1 - 2**-52 and we get
exactly 1; the envelope can carry that value to earlier recall levels. So a
precision cell may differ only by being 1.0 here and 1 - 2**-52 there; every
other cell of every table must be identical. The front end accumulates the
same records with the official denominator: its tables and summary numbers
are pycocotools' to the last bit.
"""

import numpy as np
import pytest

import cocogen
import official
import reference_bridge as bridge
from trivex_eval import _columnar

SEEDS = (0, 1, 2)
PRECISION_ONE_WITH_EPSILON = 1.0 / (1.0 + np.spacing(1))  # == 1 - 2**-52

CUSTOM_AREAS = dict(
    area_rng=[
        [0.0, 1e10],
        [0.0, 500.0],
        [500.0, 1024.0],
        [1024.0, 1024.0],
        [1024.0, 9216.0],
        [9216.0, 9216.0],
        [9216.0, 1e10],
    ],
    area_lbl=["all", "small", "lower", "edge", "medium", "upper", "large"],
)
KEYPOINT_AREAS = dict(
    area_rng=[[0.0, 1e10], [1024.0, 1024.0], [1024.0, 9216.0], [9216.0, 1e10], [0.0, 1024.0]],
    area_lbl=["all", "edge", "medium", "large", "small"],
)

# Keypoints are not run with useCats off: pycocotools' OKS step then reads
# the pairs under category -1, finds nothing and matches no detection at all,
# while its per-image step still sees every ground truth; there is no IoU
# matrix to hand over.
CONFIGS = [
    pytest.param("bbox", dict(), id="bbox"),
    pytest.param("bbox", dict(use_cats=False), id="bbox-nocats"),
    pytest.param("bbox", dict(max_dets=[10, 100, 300]), id="bbox-maxdets-10-100-300"),
    pytest.param(
        "bbox", dict(max_dets=[10, 100, 300], use_cats=False), id="bbox-nocats-maxdets-10-100-300"
    ),
    pytest.param("bbox", dict(max_dets=[100, 1, 10]), id="bbox-maxdets-100-1-10"),
    pytest.param(
        "bbox", dict(max_dets=[100, 1, 10], use_cats=False), id="bbox-nocats-maxdets-100-1-10"
    ),
    pytest.param("bbox", dict(max_dets=[10, 100, 1]), id="bbox-maxdets-10-100-1"),
    pytest.param(
        "bbox", dict(max_dets=[100, 10, 1], use_cats=False), id="bbox-nocats-maxdets-100-10-1"
    ),
    pytest.param("bbox", dict(CUSTOM_AREAS), id="bbox-custom-areas"),
    pytest.param("bbox", dict(CUSTOM_AREAS, use_cats=False), id="bbox-nocats-custom-areas"),
    pytest.param("bbox", dict(iou_thrs=[1.0]), id="bbox-iou-1"),
    pytest.param("bbox", dict(iou_thrs=[1.0], use_cats=False), id="bbox-nocats-iou-1"),
    pytest.param("bbox", dict(keep_ignore=True), id="bbox-ignore-flags"),
    pytest.param("polygon", dict(), id="segm-polygon"),
    pytest.param("polygon", dict(use_cats=False), id="segm-polygon-nocats"),
    pytest.param(
        "polygon",
        dict(CUSTOM_AREAS, max_dets=[10, 100, 300]),
        id="segm-polygon-custom-areas-maxdets-10-100-300",
    ),
    pytest.param("polygon", dict(iou_thrs=[1.0]), id="segm-polygon-iou-1"),
    pytest.param("rle", dict(), id="segm-rle"),
    pytest.param(
        "rle", dict(use_cats=False, max_dets=[100, 1, 10]), id="segm-rle-nocats-maxdets-100-1-10"
    ),
    pytest.param("keypoints", dict(), id="keypoints"),
    pytest.param("keypoints", dict(KEYPOINT_AREAS), id="keypoints-custom-areas"),
    pytest.param(
        "keypoints",
        dict(keep_ignore=True, iou_thrs=[0.5, 0.75, 1.0]),
        id="keypoints-ignore-flags-iou-1",
    ),
]


@pytest.fixture(scope="module")
def generated():
    cache = {}

    def get(seed, kind):
        if (seed, kind) not in cache:
            cache[seed, kind] = cocogen.generate(seed, kind)
        return cache[seed, kind]

    return get


def assert_tables_match(ours, reference):
    for name in ("precision", "recall", "scores"):
        mine = np.asarray(ours[name])
        theirs = reference[name]
        assert mine.shape == theirs.shape, name
        differ = mine != theirs
        if name == "precision":
            # Only the epsilon of their denominator, see the module docstring.
            assert np.all(mine[differ] == 1.0), name
            assert np.all(theirs[differ] == PRECISION_ONE_WITH_EPSILON), name
        else:
            assert not differ.any(), name


def stored_ground_truth_ids(evaluator, image_id, category_id):
    """Ground-truth ids of a pair in stored order, the IoU matrix columns."""
    params = evaluator._paramsEval
    categories = [category_id] if params.useCats else params.catIds
    return [g["id"] for c in categories for g in evaluator._gts[image_id, c]]


def assert_records_match(evaluations, evaluator):
    reference = evaluator.evalImgs
    assert len(evaluations) == len(reference)
    thresholds = len(evaluator._paramsEval.iouThrs)
    for position, (record, theirs) in enumerate(zip(evaluations, reference)):
        (dt_matches, gt_matches, dt_scores, gt_ignores, dt_ignores, pairs) = record.__getstate__()
        if theirs is None:  # a cell with neither ground truths nor detections
            assert (dt_matches, gt_matches, dt_scores, gt_ignores, dt_ignores, pairs) == (
                [],
                [],
                [],
                [],
                [],
                [],
            ), position
            continue
        dtm = np.asarray(theirs["dtMatches"]).reshape(thresholds, -1)
        assert dt_matches == dtm.astype(np.int64).ravel().tolist(), position
        assert gt_matches == np.asarray(theirs["gtMatches"]).astype(np.int64).ravel().tolist()
        assert dt_scores == list(theirs["dtScores"]), position
        assert gt_ignores == [bool(g) for g in theirs["gtIgnore"]], position
        assert dt_ignores == np.asarray(theirs["dtIgnore"], dtype=bool).ravel().tolist()
        # Their matches, threshold by threshold and by rank, with the IoU of
        # each pair read from their matrix.
        ious = np.asarray(evaluator.ious[theirs["image_id"], theirs["category_id"]])
        columns = stored_ground_truth_ids(evaluator, theirs["image_id"], theirs["category_id"])
        expected = [
            (theirs["dtIds"][d], int(dtm[t, d]), float(ious[d, columns.index(int(dtm[t, d]))]))
            for t in range(thresholds)
            for d in range(dtm.shape[1])
            if dtm[t, d]
        ]
        assert [tuple(p) for p in pairs] == expected, position


def expected_matched(evaluator):
    matched = {}
    for theirs in evaluator.evalImgs:
        if theirs is None:
            continue
        ious = np.asarray(evaluator.ious[theirs["image_id"], theirs["category_id"]])
        columns = stored_ground_truth_ids(evaluator, theirs["image_id"], theirs["category_id"])
        for _t, row in enumerate(np.asarray(theirs["dtMatches"])):
            for d, gt_id in enumerate(row):
                if gt_id:
                    key = f"{theirs['dtIds'][d]}_{int(gt_id)}"
                    iou = float(ious[d, columns.index(int(gt_id))])
                    matched[key] = max(matched.get(key, iou), iou)
    return matched


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("kind, settings", CONFIGS)
def test_matches_reference(generated, seed, kind, settings):
    reference = bridge.run_reference(generated(seed, kind), kind, **settings)
    evaluator = reference.evaluator
    inputs = bridge.bridge_inputs(evaluator)
    ours = bridge.run_ours(inputs)

    assert_records_match(ours.evaluations, evaluator)
    assert_tables_match(ours.accumulated, evaluator.eval)

    # The one-step call gives exactly what the two calls give.
    for name in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours.one_step[name], ours.accumulated[name])
    for result in (ours.accumulated, ours.one_step):
        assert result["evaluations_size"] == len(evaluator.evalImgs)
        assert result["counts"] == list(evaluator.eval["counts"])
        assert result["matched"] == expected_matched(evaluator)

    # The front end's curve over the same records: the official tables.
    front_end = _columnar.accumulate_records(
        ours.evaluations,
        len(inputs.image_ids),
        len(ours.accumulated["precision"][0, 0]),
        inputs.params,
    )
    official.assert_same_tables(front_end, evaluator.eval)
    params = evaluator.params
    summary = bridge.summarize(
        front_end, params.iouThrs, params.areaRngLbl, params.maxDets, params.iouType
    )
    official.assert_same_numbers(summary, reference.stats)


@pytest.mark.parametrize("seed", SEEDS)
def test_generated_data_reaches_the_corners(seed):
    """The comparison is only as good as the data: each corner of the rule
    that the generator promises is present in what pycocotools prepared."""
    data = cocogen.generate(seed, "bbox")
    reference = bridge.run_reference(data, "bbox", max_dets=[10, 100, 300], use_cats=False)
    evaluator = reference.evaluator
    records = [e for e in evaluator.evalImgs if e is not None]
    gts = data.gt["annotations"]
    image_ids = {image["id"] for image in data.gt["images"]}

    assert None in evaluator.evalImgs
    assert image_ids - {g["image_id"] for g in gts}, "an image without ground truths"
    assert image_ids - {d["image_id"] for d in data.dt}, "an image without detections"
    assert image_ids - {g["image_id"] for g in gts} - {d["image_id"] for d in data.dt}
    assert {c["id"] for c in data.gt["categories"]} - {g["category_id"] for g in gts}
    assert any(g.get("ignore") and not g["iscrowd"] for g in gts)
    assert {g["area"] for g in gts} >= {1024.0, 9216.0}
    dt_areas = {d["area"] for d in evaluator.cocoDt.anns.values()}
    assert dt_areas >= {1024.0, 9216.0}
    scores = [d["score"] for d in data.dt]
    assert len(set(scores)) < len(scores) / 10, "tied scores"
    # More than the largest limit in one merged image, more than 100 in one
    # (image, category) pair.
    per_image = np.bincount([d["image_id"] for d in data.dt])
    assert per_image.max() > 300
    per_pair = {}
    for d in data.dt:
        key = (d["image_id"], d["category_id"])
        per_pair[key] = per_pair.get(key, 0) + 1
    assert max(per_pair.values()) > 100
    # A crowd matched by several detections at one threshold, a perfect
    # overlap.
    crowd_hits = 0
    for record in records:
        crowd_ids = {g for g in record["gtIds"] if evaluator.cocoGt.anns[g]["iscrowd"]}
        hits = [m for m in np.asarray(record["dtMatches"])[0] if m in crowd_ids]
        crowd_hits = max(crowd_hits, len(hits))
    assert crowd_hits >= 2
    assert any(np.any(np.asarray(v) == 1.0) for v in evaluator.ious.values() if len(v))
