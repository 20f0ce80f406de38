"""LVIS federated evaluation against the official LVIS API."""

import copy
import json
import math
import re
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import command
import official
from lvisgen import generate
from trivex_eval import COCOFormatError, _native
from trivex_eval.lvis import LVIS, LVISEval, LVISResults


@pytest.fixture
def reference(monkeypatch):
    """Runs the official API: see official.official_lvis."""
    official.lvis_numpy(monkeypatch)
    return official.official_lvis


def _write(tmp_path, gt, results=None):
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    if results is None:
        return str(gt_path)
    res_path = tmp_path / "results.json"
    res_path.write_text(json.dumps(results))
    return str(gt_path), str(res_path)


def ours(gt_path, results, max_dets=300, configure=None, iou_type="bbox"):
    gt = LVIS(gt_path)
    evaluation = LVISEval(gt, LVISResults(gt, results, max_dets=max_dets), iou_type)
    if configure is not None:
        configure(evaluation.params)
    evaluation.run()
    return evaluation, official.printed(evaluation.print_results)


def _assert_same(mine, theirs):
    official.assert_same_lvis(*mine, *theirs)


def _set(name, value):
    return lambda params: setattr(params, name, value)


def _subset(params):
    params.img_ids = params.img_ids[::2]
    # Unsorted and partial: the category axis follows the given order.
    params.cat_ids = params.cat_ids[::-1][:15]


def _thresholds(params):
    params.iou_thrs = np.array([0.5, 0.6, 0.75, 0.9])
    params.rec_thrs = np.linspace(0, 1, 11)


def _two_areas(params):
    params.area_rng = [[0, 1e10], [0, 2500]]
    params.area_rng_lbl = ["all", "small"]


@pytest.mark.parametrize(
    "data, max_dets, configure",
    [
        pytest.param(dict(seed=0), 300, None, id="seed-0"),
        pytest.param(dict(seed=1), 300, None, id="seed-1"),
        pytest.param(dict(seed=2, ignore_rate=0.4), 300, None, id="many-ignored"),
        pytest.param(dict(seed=3), 20, None, id="cap-20-cuts"),
        pytest.param(
            dict(seed=4, num_images=6, max_results=700), 300, None, id="over-300-per-image"
        ),
        pytest.param(dict(seed=5), -1, None, id="no-cap"),
        pytest.param(dict(seed=6), 300, _subset, id="image-and-category-subsets"),
        pytest.param(dict(seed=7), 300, _thresholds, id="other-thresholds"),
        pytest.param(dict(seed=8), 300, _two_areas, id="two-area-ranges"),
    ],
)
def test_equals_the_official_api(tmp_path, reference, data, max_dets, configure):
    gt, results = generate(**data)
    gt_path, res_path = _write(tmp_path, gt, results)
    expected = reference(gt_path, res_path, max_dets, configure)
    _assert_same(ours(gt_path, res_path, max_dets, configure), expected)
    # A list gives the same, and is left as it was.
    given = copy.deepcopy(results)
    _assert_same(ours(gt_path, given, max_dets, configure), expected)
    assert given == results


def test_recall_thresholds_out_of_order_are_each_read_on_their_own(tmp_path):
    gt, results = generate(seed=9)
    gt_path, res_path = _write(tmp_path, gt, results)
    given = [0.9, 0.1, 1.0, 0.5, 0.0]
    with pytest.warns(UserWarning, match=re.escape("params.rec_thrs: the recall thresholds are")):
        shuffled, _ = ours(gt_path, res_path, configure=_set("rec_thrs", np.array(given)))
    ordered, _ = ours(gt_path, res_path, configure=_set("rec_thrs", np.array(sorted(given))))
    at = [sorted(given).index(t) for t in given]
    np.testing.assert_array_equal(shuffled.eval["precision"], ordered.eval["precision"][:, at])


@pytest.mark.parametrize(
    "seed, iou_type, max_dets",
    [
        pytest.param(0, "segm", 300, id="segm"),
        pytest.param(1, "segm", 20, id="segm-cap-20"),
        # Results without boxes take their masks' boxes and areas.
        pytest.param(2, "bbox", 300, id="bbox-of-masks"),
    ],
)
def test_masks_equal_the_official_api(tmp_path, reference, seed, iou_type, max_dets):
    gt, results = generate(seed=seed, segm="masks-only")
    gt_path, res_path = _write(tmp_path, gt, results)
    expected = reference(gt_path, res_path, max_dets, iou_type=iou_type)
    _assert_same(ours(gt_path, res_path, max_dets, iou_type=iou_type), expected)
    given = copy.deepcopy(results)
    _assert_same(ours(gt_path, given, max_dets, iou_type=iou_type), expected)
    assert given == results


@pytest.mark.parametrize("corrected", [False, True], ids=["official", "corrected"])
def test_segm_area_of_results_with_boxes_in_both_modes(tmp_path, reference, corrected):
    # By default a result's box area places it in the area ranges, as in the
    # official API; corrected, its mask area does, which gives the official
    # numbers of the same results without boxes.
    gt, results = generate(seed=3, segm="with-boxes")
    gt_path, res_path = _write(tmp_path, gt, results)
    without_boxes = [{k: v for k, v in r.items() if k != "bbox"} for r in results]
    expected = reference(gt_path, without_boxes if corrected else res_path, iou_type="segm")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gt_set = LVIS(gt_path)
        evaluation = LVISEval(gt_set, LVISResults(gt_set, res_path), "segm", corrected=corrected)
        evaluation.run()
    told = [str(w.message) for w in caught if "area differs" in str(w.message)]
    assert len(told) == corrected
    if corrected:
        assert "take the mask area for the area ranges, where the official LVIS API" in told[0]
    _assert_same((evaluation, official.printed(evaluation.print_results)), expected)


def _area_zero(gt, results, segm):
    """Every 20th ground truth given area 0; results of zero width, of zero
    height, or (masks without boxes) of an empty mask."""
    from pycocotools import mask as mask_utils

    for annotation in gt["annotations"][::20]:
        annotation["area"] = 0.0
    for n, result in enumerate(results):
        if n % 9 == 0 and "bbox" in result:
            result["bbox"][2] = 0.0
        elif n % 9 == 4 and "bbox" in result:
            result["bbox"][3] = 0.0
        elif n % 9 in (0, 4) and segm == "masks-only":
            height, width = result["segmentation"]["size"]
            empty = mask_utils.encode(np.zeros((height, width), dtype=np.uint8, order="F"))
            result["segmentation"] = {"size": [height, width], "counts": empty["counts"].decode()}


def _keeping_every_area(monkeypatch):
    """The official API without its area rule: what corrected=True computes."""
    from lvis import lvis as official_module

    selected = official_module.LVIS.get_ann_ids

    def get_ann_ids(self, img_ids=None, cat_ids=None, area_rng=None):
        every = [-math.inf, math.inf] if area_rng is None else area_rng
        return selected(self, img_ids, cat_ids, every)

    monkeypatch.setattr(official_module.LVIS, "get_ann_ids", get_ann_ids)


@pytest.mark.parametrize("corrected", [False, True], ids=["official", "corrected"])
@pytest.mark.parametrize(
    "seed, iou_type, segm",
    [
        pytest.param(5, "bbox", None, id="bbox"),
        pytest.param(6, "bbox", None, id="bbox-2"),
        pytest.param(7, "segm", "masks-only", id="segm-empty-masks"),
        pytest.param(8, "segm", "with-boxes", id="segm-with-boxes"),
    ],
)
def test_annotations_of_area_zero_in_both_modes(
    tmp_path, reference, monkeypatch, corrected, seed, iou_type, segm
):
    gt, results = generate(seed=seed, segm=segm)
    _area_zero(gt, results, segm)
    gt_path, res_path = _write(tmp_path, gt, results)
    given = res_path
    if corrected:
        _keeping_every_area(monkeypatch)
    if corrected and segm == "with-boxes":
        # Corrected, a result's mask area places it: the official numbers of
        # the results without boxes.
        given = [{k: v for k, v in r.items() if k != "bbox"} for r in results]
    expected = reference(gt_path, given, iou_type=iou_type)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gt_set = LVIS(gt_path)
        evaluation = LVISEval(gt_set, LVISResults(gt_set, res_path), iou_type, corrected=corrected)
        evaluation.run()
    told = [str(w.message) for w in caught if "of area 0" in str(w.message)]
    if corrected:
        assert told == []
    else:
        (message,) = told
        assert message.startswith(f"LVISEval: {len(gt['annotations'][::20])} ground truths and ")
        assert message.endswith("; corrected=True (--corrected) keeps them")
    _assert_same((evaluation, official.printed(evaluation.print_results)), expected)


def _two_areas(gt):
    areas = sorted({a["area"] for a in gt.load_anns()})
    return [areas[len(areas) // 4], areas[3 * len(areas) // 4]]


@pytest.mark.parametrize(
    "query",
    [
        pytest.param(lambda g: g.get_ann_ids(), id="all"),
        pytest.param(lambda g: g.get_ann_ids(img_ids=g.get_img_ids()[5:1:-1]), id="images"),
        pytest.param(lambda g: g.get_ann_ids(cat_ids=g.get_cat_ids()[:6]), id="categories"),
        pytest.param(
            lambda g: g.get_ann_ids(cat_ids=g.get_cat_ids(), area_rng=_two_areas(g)),
            id="area-bounds-strict",
        ),
        pytest.param(
            lambda g: g.get_ann_ids(img_ids=g.get_img_ids()[:9], cat_ids=g.get_cat_ids()),
            id="area-zero-left-out",
        ),
        pytest.param(lambda g: g.get_ann_ids(img_ids=[]), id="no-images"),
        pytest.param(lambda g: g.get_ann_ids(cat_ids=[]), id="no-categories"),
        pytest.param(lambda g: g.load_imgs(g.get_img_ids()[:3]), id="load-imgs-of-get-img-ids"),
    ],
)
def test_ground_truth_queries_answer_as_the_official_api(tmp_path, reference, query):
    from lvis import LVIS as OfficialLVIS

    gt, _ = generate(seed=4)
    _area_zero(gt, [], None)
    gt_path = _write(tmp_path, gt)
    theirs = query(official.quiet(lambda: OfficialLVIS(gt_path)))
    assert query(LVIS(gt_path)) == theirs


def _string_image_ids(gt, results):
    named = {image["id"]: f"img-{image['id']}" for image in gt["images"]}
    for entry in gt["images"]:
        entry["id"] = named[entry["id"]]
    for entry in gt["annotations"] + results:
        entry["image_id"] = named[entry["image_id"]]


@pytest.mark.parametrize(
    "seed, iou_type, segm",
    [
        pytest.param(12, "bbox", None, id="bbox"),
        pytest.param(13, "segm", "masks-only", id="segm"),
    ],
)
def test_string_image_ids_evaluate_as_the_official_api(tmp_path, reference, seed, iou_type, segm):
    from lvis import LVIS as OfficialLVIS

    gt, results = generate(seed=seed, segm=segm)
    _string_image_ids(gt, results)
    gt_path, res_path = _write(tmp_path, gt, results)
    expected = reference(gt_path, res_path, iou_type=iou_type)
    theirs = official.quiet(lambda: OfficialLVIS(gt_path))
    mine = LVIS(gt_path)
    assert mine.get_img_ids() == theirs.get_img_ids()
    assert mine.load_imgs(mine.get_img_ids()) == theirs.load_imgs(theirs.get_img_ids())
    # From the file (the native reader) and from a list of dicts.
    for loaded in (res_path, copy.deepcopy(results)):
        _assert_same(ours(gt_path, loaded, iou_type=iou_type), expected)
    subset = _set("img_ids", mine.get_img_ids()[::3])
    _assert_same(
        ours(gt_path, res_path, configure=subset, iou_type=iou_type),
        reference(gt_path, res_path, configure=subset, iou_type=iou_type),
    )


SEGM_GT = {
    "images": [
        {
            "id": 1,
            "height": 50,
            "width": 60,
            "neg_category_ids": [],
            "not_exhaustive_category_ids": [],
        }
    ],
    "annotations": [
        {
            "id": 1,
            "image_id": 1,
            "category_id": 1,
            "bbox": [10, 10, 20, 20],
            "area": 400,
            "segmentation": [[10, 10, 30, 10, 30, 30, 10, 30]],
        }
    ],
    "categories": [{"id": 1, "frequency": "f"}],
}
MASK = {
    "image_id": 1,
    "category_id": 1,
    "score": 0.5,
    "segmentation": {"size": [50, 60], "counts": [1000, 500, 1500]},
}


def _without(path):
    def change(gt):
        gt = copy.deepcopy(gt)
        section, key = path
        del gt[section][0][key]
        return gt

    return change


@pytest.mark.parametrize(
    "gt, results, message",
    [
        pytest.param(
            SEGM_GT,
            [dict(MASK, segmentation=[[1, 2, 3]])],
            'results[0]: "segmentation": the polygon has 3 coordinates; a polygon needs '
            "an even number, at least 6 (three points)",
            id="odd-polygon",
        ),
        pytest.param(
            SEGM_GT,
            [{"image_id": 1, "category_id": 1, "score": 0.5}],
            'results[0]: missing "bbox"',
            id="neither-box-nor-mask",
        ),
        pytest.param(
            _without(("annotations", "segmentation"))(SEGM_GT),
            [MASK],
            'annotations[0] (id 1): missing "segmentation" (needed for iou_type "segm")',
            id="ground-truth-without-mask",
        ),
        # Results without boxes need their masks first, for their boxes.
        pytest.param(
            _without(("images", "height"))(SEGM_GT),
            [MASK],
            'results[0]: "segmentation" needs "height" and "width" '
            "(non-negative integers) in image 1",
            id="image-without-size",
        ),
        pytest.param(
            _without(("images", "height"))(SEGM_GT),
            [dict(MASK, bbox=[1, 1, 2, 2])],
            'annotations[0] (id 1): "segmentation" needs "height" and "width" '
            "(non-negative integers) in image 1",
            id="image-without-size-boxes",
        ),
    ],
)
def test_bad_masks(tmp_path, gt, results, message):
    gt_path, res_path = _write(tmp_path, gt, results)
    source = gt_path if message.startswith("annotations") else res_path
    with pytest.raises(COCOFormatError, match=re.escape(f"{source}: {message}")):
        ours(gt_path, res_path, iou_type="segm")


def _one_image(negative=(), not_exhaustive=(), ignore=None):
    annotation = {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 40, 40], "area": 1600}
    if ignore is not None:
        annotation["ignore"] = ignore
    return {
        "images": [
            {
                "id": 1,
                "neg_category_ids": list(negative),
                "not_exhaustive_category_ids": list(not_exhaustive),
            }
        ],
        "annotations": [annotation],
        "categories": [{"id": 1, "frequency": "f"}, {"id": 2, "frequency": "r"}],
    }


# The official precision of a lone true positive is 1 / (1 + np.spacing(1)),
# and its AP50 the mean of 101 such values.
ONE_HIT = np.mean(np.full(101, 1 / (1 + np.spacing(1))))
HIT = {"image_id": 1, "category_id": 1, "bbox": [10, 10, 40, 40], "score": 0.5}
MISS = {"image_id": 1, "category_id": 1, "bbox": [200, 200, 20, 20], "score": 0.9}


@pytest.mark.parametrize(
    "gt, results, ap50",
    [
        # A better-scored miss halves the precision at full recall...
        pytest.param(_one_image(), [HIT, MISS], 0.5, id="unmatched-counts"),
        # ...unless the category is not exhaustively annotated there.
        pytest.param(
            _one_image(not_exhaustive=[1]),
            [HIT, MISS],
            ONE_HIT,
            id="not-exhaustive-unmatched-ignored",
        ),
        # Category 2 is neither annotated nor negative in the image: dropped, and
        # category 2 has nothing to measure either way.
        pytest.param(
            _one_image(), [HIT, dict(MISS, category_id=2)], ONE_HIT, id="unknown-category-dropped"
        ),
        pytest.param(
            _one_image(negative=[2]),
            [HIT, dict(MISS, category_id=2)],
            ONE_HIT,
            id="negative-category-kept",
        ),
        # An ignored ground truth leaves category 1 nothing to measure.
        pytest.param(_one_image(ignore=1), [HIT], -1.0, id="ignored-ground-truth"),
        pytest.param(_one_image(ignore=0), [HIT], ONE_HIT, id="ignore-flag-off"),
    ],
)
def test_federated_rules(tmp_path, reference, gt, results, ap50):
    gt_path = _write(tmp_path, gt)
    mine = ours(gt_path, results)
    _assert_same(mine, reference(gt_path, results))
    assert mine[0].results["AP50"] == ap50


def test_negative_category_detections_are_false_positives(tmp_path, reference):
    # Category 2 is annotated on image 1 and negative on image 2: its
    # detection on image 2 is a false positive that outranks the hit.
    gt = _one_image()
    gt["images"].append({"id": 2, "neg_category_ids": [2], "not_exhaustive_category_ids": []})
    gt["annotations"].append(
        {"id": 2, "image_id": 1, "category_id": 2, "bbox": [0, 0, 30, 30], "area": 900}
    )
    results = [dict(HIT, category_id=2, bbox=[0, 0, 30, 30]), dict(MISS, category_id=2, image_id=2)]
    gt_path = _write(tmp_path, gt)
    mine = ours(gt_path, results)
    _assert_same(mine, reference(gt_path, results))
    assert mine[0].eval["precision"][0, -1, 1, 0] == 0.5
    gt["images"][1]["neg_category_ids"] = []
    precision = ours(_write(tmp_path, gt), results)[0].eval["precision"][0, -1, 1, 0]
    assert precision == 1 / (1 + np.spacing(1))


def test_frequency_groups_select_categories(tmp_path):
    gt = _one_image()
    gt_path = _write(tmp_path, gt)
    evaluation = ours(gt_path, [HIT, MISS])[0]
    # Category 1 is frequent and measured; category 2, rare, has no ground truth.
    assert evaluation.freq_groups == [[1], [], [0]]
    assert (evaluation.results["APf"], evaluation.results["APc"], evaluation.results["APr"]) == (
        evaluation.results["AP"],
        -1.0,
        -1.0,
    )


def test_images_without_results(tmp_path, reference):
    gt, _ = generate(seed=9)
    gt_path = _write(tmp_path, gt)
    # The official API cannot read an empty list; one result is its least.
    results = [
        {
            "image_id": gt["images"][0]["id"],
            "category_id": gt["categories"][0]["id"],
            "bbox": [0, 0, 5, 5],
            "score": 0.5,
        }
    ]
    _assert_same(ours(gt_path, results), reference(gt_path, results))
    with pytest.warns(UserWarning, match="^LVISEval: the results set is empty: every AP"):
        evaluation = ours(gt_path, [])[0]
    measured = evaluation.eval["recall"] > -1
    assert measured.any() and (evaluation.eval["recall"][measured] == 0).all()


@pytest.mark.parametrize(
    "configure",
    [
        pytest.param(None, id="no-annotations"),
        pytest.param(_set("cat_ids", []), id="no-categories"),
        pytest.param(_set("img_ids", []), id="no-images"),
    ],
)
def test_nothing_to_measure(tmp_path, reference, configure):
    gt = _one_image(negative=[1, 2])
    gt["annotations"] = []
    gt_path = _write(tmp_path, gt)
    mine = ours(gt_path, [HIT], configure=configure)
    _assert_same(mine, reference(gt_path, [HIT], configure=configure))
    assert set(mine[0].results.values()) == {-1.0}


def test_results_keep_the_top_scores_of_each_image(tmp_path):
    gt = _one_image()
    gt["images"].append({"id": 2, "neg_category_ids": [], "not_exhaustive_category_ids": []})
    results = [dict(HIT, score=s) for s in (0.1, 0.7, 0.3)]
    results[1:1] = [dict(HIT, image_id=2, score=s) for s in (0.2, 0.6)]
    results += [dict(HIT, score=s) for s in (0.7, 0.9)]
    dt = LVISResults(LVIS(_write(tmp_path, gt)), results, max_dets=3)
    # Images in order of first appearance; the cut one ranked by score, ties
    # in given order, the other as given.
    assert dt.source_index.tolist() == [6, 3, 5, 1, 2]
    assert dt.ann_score.tolist() == [0.9, 0.7, 0.7, 0.2, 0.6]
    assert [a["id"] for a in dt.load_anns()] == [1, 2, 3, 4, 5]
    assert dt.ann_area.tolist() == [1600.0] * 5


def test_caller_data_is_unchanged(tmp_path):
    gt, results = generate(seed=10)
    kept_gt, kept_results = copy.deepcopy(gt), copy.deepcopy(results)
    ground_truth = LVIS(gt)
    evaluation = LVISEval(ground_truth, LVISResults(ground_truth, results), "bbox")
    evaluation.run()
    assert (gt, results) == (kept_gt, kept_results)


GROUND_TRUTH = _one_image(negative=[2])


def _gt_change(change):
    gt = copy.deepcopy(GROUND_TRUTH)
    change(gt)
    return gt


def _drop_lvis_fields(gt):
    del gt["images"][0]["neg_category_ids"]
    del gt["images"][0]["not_exhaustive_category_ids"]
    for category in gt["categories"]:
        del category["frequency"]


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param(
            _drop_lvis_fields,
            'not an LVIS ground truth: missing "neg_category_ids" (first missing at '
            'images[0], id 1; 1 of 1 images lack it), "not_exhaustive_category_ids" '
            '(first missing at images[0], id 1; 1 of 1 images lack it), "frequency" '
            "(first missing at categories[0], id 1; 2 of 2 categories lack it)",
            id="coco-file",
        ),
        pytest.param(
            lambda gt: gt["categories"][1].pop("frequency"),
            'not an LVIS ground truth: missing "frequency" (first missing at '
            "categories[1], id 2; 1 of 2 categories lack it)",
            id="one-frequency",
        ),
        pytest.param(
            lambda gt: gt["categories"][1].update(frequency="x"),
            'categories[1] (id 2): "frequency" must be "r", "c" or "f"; got \'x\'',
            id="bad-frequency",
        ),
        pytest.param(
            lambda gt: gt["images"][0].update(neg_category_ids=2),
            'images[0] (id 1): "neg_category_ids" must be a list of category ids; got 2',
            id="negatives-not-a-list",
        ),
        pytest.param(
            lambda gt: gt["images"][0].update(not_exhaustive_category_ids=[1, "b"]),
            'images[0] (id 1): "not_exhaustive_category_ids" must hold category ids '
            "(integers); got 'b'",
            id="not-exhaustive-not-ids",
        ),
        pytest.param(
            lambda gt: gt["annotations"][0].update(ignore=2),
            'annotations[0] (id 1): "ignore" must be 0 or 1; got 2',
            id="bad-ignore",
        ),
    ],
)
def test_bad_ground_truth(tmp_path, change, message):
    gt = _gt_change(change)
    gt_path = _write(tmp_path, gt)
    with pytest.raises(COCOFormatError, match=re.escape(f"{gt_path}: {message}")):
        LVIS(gt_path)
    with pytest.raises(COCOFormatError, match=re.escape(f"ground-truth dict: {message}")):
        LVIS(gt)


def test_unreadable_files(tmp_path):
    gt_path = tmp_path / "gt.json"
    gt_path.write_text('{"images": [}')
    with pytest.raises(
        COCOFormatError,
        match=re.escape(f"{gt_path}: not valid JSON: Expecting value (line 1, column 13)"),
    ):
        LVIS(str(gt_path))
    # A missing file is FileNotFoundError, as with the official API.
    with pytest.raises(
        FileNotFoundError,
        match=re.escape(f"{tmp_path}/absent.json: cannot read the file: No such file or directory"),
    ):
        LVIS(str(tmp_path / "absent.json"))
    with pytest.raises(
        FileNotFoundError,
        match=re.escape(f"{tmp_path}/absent.json: cannot read the file: No such file or directory"),
    ):
        LVISResults(LVIS(GROUND_TRUTH), str(tmp_path / "absent.json"))
    gt_path.write_text("[]")
    with pytest.raises(
        COCOFormatError,
        match=re.escape(
            f'{gt_path}: an LVIS ground truth must be a JSON object with "images", '
            '"annotations" and "categories"; got list'
        ),
    ):
        LVIS(str(gt_path))


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param(
            json.dumps([dict(HIT, image_id=5)]),
            'results[0]: "image_id" 5 is not an image of the ground truth',
            id="unknown-image",
        ),
        pytest.param(
            json.dumps([HIT, dict(HIT, category_id=9)]),
            'results[1]: "category_id" 9 is not a category of the ground truth',
            id="unknown-category",
        ),
        pytest.param(
            json.dumps([HIT, {"image_id": 1, "category_id": 1, "score": 0.3}]),
            'results[1]: missing "bbox"',
            id="missing-box",
        ),
        pytest.param(
            json.dumps([dict(HIT, bbox=[0, 0, -1, 4])]),
            'results[0]: "bbox" has a negative width or height; got [0, 0, -1, 4]',
            id="negative-width",
        ),
        pytest.param(
            '[{"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2], "score": NaN}]',
            'results[0]: "score" must be a finite number; got nan',
            id="nan-score",
        ),
        pytest.param(
            json.dumps([dict(HIT, image_id=1.0)]),
            'results[0]: "image_id" must be an integer; got 1.0',
            id="float-id",
        ),
        pytest.param(
            json.dumps({"results": []}),
            "results must be a JSON list of detections; got dict",
            id="not-a-list",
        ),
        pytest.param(
            '[{"image_id": 1,',
            "not valid JSON: Expecting property name enclosed in double quotes (line 1, column 17)",
            id="truncated",
        ),
    ],
)
def test_bad_results(tmp_path, text, message):
    gt_path = _write(tmp_path, GROUND_TRUTH)
    res_path = tmp_path / "results.json"
    res_path.write_text(text)
    with pytest.raises(COCOFormatError, match=re.escape(f"{res_path}: {message}")):
        LVISResults(LVIS(gt_path), str(res_path))
    if not message.startswith(("not valid JSON", "results must")):
        with pytest.raises(COCOFormatError, match=re.escape(f"results list: {message}")):
            LVISResults(LVIS(gt_path), json.loads(text))


@pytest.mark.parametrize(
    "configure, error, message",
    [
        pytest.param(
            _set("use_cats", 0),
            ValueError,
            "params.use_cats: must be 1; LVIS evaluation is per category",
            id="use-cats",
        ),
        pytest.param(
            _set("img_ids", [1, 7]),
            ValueError,
            "params.img_ids: 7 is not an image of the ground truth",
            id="unknown-image",
        ),
        pytest.param(
            _set("cat_ids", [3]),
            ValueError,
            "params.cat_ids: 3 is not a category of the ground truth",
            id="unknown-category",
        ),
        pytest.param(
            _set("cat_ids", [1, 2, 1]),
            ValueError,
            "params.cat_ids: must not repeat a category",
            id="repeated-category",
        ),
        pytest.param(
            _set("area_rng_lbl", ["all"]),
            ValueError,
            "params.area_rng: has 4 ranges but params.area_rng_lbl 1 labels",
            id="area-labels",
        ),
    ],
)
def test_bad_parameters(tmp_path, configure, error, message):
    gt = LVIS(_write(tmp_path, GROUND_TRUTH))
    evaluation = LVISEval(gt, [HIT], "bbox")
    configure(evaluation.params)
    with pytest.raises(error, match=re.escape(message)):
        evaluation.evaluate()


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            lambda gt: LVISEval(gt, [HIT], "keypoints"),
            ValueError,
            'LVISEval: iou_type "keypoints" is not supported; use "bbox" or "segm"',
            id="iou-type",
        ),
        pytest.param(
            lambda gt: LVISEval({"images": []}, [HIT], "bbox"),
            TypeError,
            "LVISEval: lvis_gt must be an LVIS object or a path; got dict",
            id="gt-type",
        ),
        pytest.param(
            lambda gt: LVISEval(gt, {"a": 1}, "bbox"),
            TypeError,
            "LVISEval: lvis_dt must be an LVISResults object, a path or a list; got dict",
            id="dt-type",
        ),
        pytest.param(
            lambda gt: LVISEval(gt, LVISResults(LVIS(GROUND_TRUTH), [HIT]), "bbox"),
            ValueError,
            "LVISEval: lvis_dt was made for another ground truth",
            id="other-gt",
        ),
        pytest.param(
            lambda gt: LVIS([GROUND_TRUTH]),
            TypeError,
            "LVIS: an LVIS ground truth is a path or a dict; got list",
            id="lvis-type",
        ),
        pytest.param(
            lambda gt: LVISResults(gt, {"results": [HIT]}),
            TypeError,
            "LVISResults: results must be a path or a list of detection dicts; got dict",
            id="results-type",
        ),
        pytest.param(
            lambda gt: LVISResults(gt, [HIT]).load_anns([0]),
            KeyError,
            "load_anns: no detection has id 0",
            id="id-zero",
        ),
        pytest.param(
            lambda gt: LVISResults(gt, [HIT]).load_anns([2]),
            KeyError,
            "load_anns: no detection has id 2",
            id="id-beyond",
        ),
        pytest.param(
            lambda gt: LVISEval(gt, [HIT], "bbox").accumulate(),
            RuntimeError,
            "accumulate: call evaluate() first",
            id="accumulate-first",
        ),
        pytest.param(
            lambda gt: LVISEval(gt, [HIT], "bbox").summarize(),
            RuntimeError,
            "summarize: call accumulate() first",
            id="summarize-first",
        ),
    ],
)
def test_misuse(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(LVIS(GROUND_TRUTH))


def test_accumulate_needs_a_fresh_evaluate():
    gt = LVIS(GROUND_TRUTH)
    evaluation = LVISEval(gt, [HIT], "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    with pytest.raises(
        RuntimeError,
        match="^"
        + re.escape("accumulate: call evaluate() again: its prepared data was used")
        + "$",
    ):
        evaluation.accumulate()


ENTRY = '{"image_id": 1, "category_id": 2, "bbox": [1.5, 2, 3e1, 4.25E-1], "score": 0.125}'


@pytest.mark.parametrize(
    "text, plain",
    [
        pytest.param(f"[{ENTRY}]", True, id="plain"),
        pytest.param(f" \n[\t{ENTRY} ,\r\n{ENTRY}\n]\n", True, id="white-space"),
        pytest.param("[]", True, id="empty"),
        pytest.param(
            ENTRY[:-1] + ', "segmentation": {"size": [4, 4], "counts": "a\\"}[]\\u00e9"},'
            ' "extra": [true, false, null, -0.5e-3, [[]], {}]}',
            True,
            id="other-fields",
        ),
        pytest.param(
            '[{"image_id": -0, "category_id": 2, "bbox": [0, 0, 1, 1], "score": -0.0}]',
            True,
            id="negative-zero",
        ),
        pytest.param(f"[{ENTRY},]", False, id="trailing-comma"),
        pytest.param(f"[{ENTRY}", False, id="unclosed"),
        pytest.param(f"[{ENTRY}] x", False, id="trailing-text"),
        pytest.param(ENTRY.replace('"image_id": 1', '"image_id": 01'), False, id="leading-zero"),
        pytest.param(ENTRY.replace('"image_id": 1', '"image_id": 1.0'), False, id="float-id"),
        pytest.param(
            ENTRY.replace('"image_id": 1', '"image_id": 99999999999999999999'),
            False,
            id="id-overflow",
        ),
        pytest.param(ENTRY.replace("0.125", "1e999"), False, id="score-overflow"),
        pytest.param(ENTRY.replace("0.125", "NaN"), False, id="nan"),
        pytest.param(ENTRY.replace("0.125", ".5"), False, id="bare-fraction"),
        pytest.param(ENTRY.replace("0.125", "true"), False, id="boolean-score"),
        pytest.param(ENTRY.replace(', "score": 0.125', ""), False, id="missing-score"),
        pytest.param(ENTRY[:-1] + ', "score": 0.5}', False, id="repeated-field"),
        pytest.param(ENTRY.replace('"image_id"', '"image\\u005fid"'), True, id="escaped-key"),
        pytest.param(
            ENTRY.replace('"category_id"', '"\\u00e9\\t\\"": 0, "category_id"'),
            True,
            id="escaped-other-key",
        ),
        pytest.param(ENTRY[:-1] + ', "image\\u005fid": 3}', False, id="escaped-repeat"),
        pytest.param(ENTRY.replace("4.25E-1]", "4.25E-1, 5]"), False, id="five-numbers"),
        pytest.param(ENTRY[:-1] + ', "name": "caf\u00e9"}', False, id="non-ascii"),
        pytest.param(ENTRY[:-1] + ', "x": "a\tb"}', False, id="control-character"),
        pytest.param(ENTRY[:-1] + ', "x": "\\q"}', False, id="bad-escape"),
    ],
)
def test_native_reader(text, plain):
    if not text.startswith((" ", "[")):
        text = f"[{text}]"
    columns = _native.parse_detections(text.encode())
    if not plain:
        assert columns is None
        return
    expected = [d for d in json.loads(text)]
    assert columns["image_id"].tolist() == [d["image_id"] for d in expected]
    assert columns["category_id"].tolist() == [d["category_id"] for d in expected]
    assert columns["bbox"].reshape(-1, 4).tolist() == [d["bbox"] for d in expected]
    assert columns["score"].tolist() == [d["score"] for d in expected]
    assert columns["score"].dtype == np.float64 and columns["bbox"].dtype == np.float64


@pytest.mark.parametrize(
    "filler",
    [
        pytest.param("", id="plain"),
        # Strings full of element boundaries: guessed piece starts land inside them.
        pytest.param(', "note": "' + "}, {" * 40 + '"', id="boundaries-in-strings"),
        pytest.param(', "nested": [' + ", ".join(['{"a": 1}'] * 30) + "]", id="nested-objects"),
    ],
)
def test_native_reader_pieces_agree(filler):
    rng = np.random.default_rng(0)
    entries = [
        f'{{"image_id": {int(i)}, "category_id": {int(c)}, "bbox": '
        f'[{x!r}, {y!r}, {w!r}, {h!r}], "score": {s!r}{filler}}}'
        for i, c, (x, y, w, h), s in zip(
            rng.integers(1, 100, 3000),
            rng.integers(1, 9, 3000),
            rng.random((3000, 4)).tolist(),
            rng.random(3000).tolist(),
        )
    ]
    data = ("[" + ",\n ".join(entries) + "]").encode()
    one = _native.parse_detections(data)
    expected = json.loads(data)
    assert one["score"].tolist() == [d["score"] for d in expected]
    for workers in (2, 7, 64):
        pieces = _native.parse_detections(data, workers=workers, piece_bytes=1000)
        for key in one:
            np.testing.assert_array_equal(pieces[key], one[key])


# Malformed, yet read from a guessed start inside the string "a, {" the rest
# is one valid entry: only the check that each piece ends where the next
# begins refuses it.
_SPLIT_STRING = (
    b'[{"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "score": 1, '
    b'"s": "a, {"}, {": 0, "image_id": 2, "category_id": 1, "bbox": [1, 2, 3, 4], '
    b'"score": 1}]'
)


@pytest.mark.parametrize("workers", range(1, 10))
def test_native_reader_refuses_pieces_that_do_not_line_up(workers):
    with pytest.raises(ValueError):
        json.loads(_SPLIT_STRING)
    for piece_bytes in range(1, len(_SPLIT_STRING) + 2):
        columns = _native.parse_detections(_SPLIT_STRING, workers=workers, piece_bytes=piece_bytes)
        assert columns is None, piece_bytes


@pytest.mark.parametrize(
    "iou_type, segm, corrected",
    [
        pytest.param("bbox", None, False, id="bbox"),
        pytest.param("segm", "masks-only", False, id="segm"),
        pytest.param("segm", "with-boxes", False, id="segm-box-areas"),
        pytest.param("segm", "with-boxes", True, id="segm-corrected"),
    ],
)
def test_command_prints_the_official_lines(tmp_path, reference, iou_type, segm, corrected):
    gt, results = generate(seed=11, segm=segm)
    gt_path, res_path = _write(tmp_path, gt, results)
    out = tmp_path / "out.json"
    flags = ["--corrected"] if corrected else []
    done = command.run_process(
        "--lvis", gt_path, res_path, "--iou-type", iou_type, *flags, "--json", str(out)
    )
    # Corrected, the mask areas place the results: the official numbers of
    # the same results without boxes.
    without_boxes = [{k: v for k, v in r.items() if k != "bbox"} for r in results]
    expected, text = reference(gt_path, without_boxes if corrected else res_path, iou_type=iou_type)
    assert (done.returncode, done.stdout) == (0, text)
    assert ("area differs from their mask's" in done.stderr) == corrected
    assert len(done.stderr.splitlines()) == corrected
    report = json.loads(out.read_text())
    assert (report["mode"], report["iou_type"], report["max_dets"]) == (
        "corrected" if corrected else "official",
        iou_type,
        300,
    )
    assert report["summary"] == text.splitlines()
    assert list(report["results"]) == list(expected.results)
    official.assert_same_numbers(list(report["results"].values()), list(expected.results.values()))


def test_command_json_to_stdout(tmp_path):
    gt, results = generate(seed=11)
    gt_path, res_path = _write(tmp_path, gt, results)
    out = tmp_path / "out.json"
    to_file = command.run("--lvis", gt_path, res_path, "--json", str(out))
    to_stdout = command.run("--lvis", gt_path, res_path, "--json", "-")
    # The JSON alone on stdout, the lines a person reads on stderr.
    assert (to_stdout.returncode, to_stdout.stderr) == (0, to_file.stdout)
    assert json.loads(to_stdout.stdout) == json.loads(out.read_text())


@pytest.mark.parametrize(
    "args, printed, message",
    [
        pytest.param(
            ["--per-class"],
            0,
            "--per-class: does not apply to --lvis, whose evaluation "
            "keeps the 300 highest-scoring detections of each image",
            id="per-class",
        ),
        pytest.param(
            ["--max-dets", "1,10,100"],
            0,
            "--max-dets: does not apply to --lvis, whose "
            "evaluation keeps the 300 highest-scoring detections of each image",
            id="max-dets",
        ),
        pytest.param(["--plot", "plots"], 0, "--plot: does not apply to --lvis", id="plot"),
        pytest.param(
            ["--iou-type", "keypoints"],
            0,
            '--iou-type: keypoints is not supported with --lvis; use "bbox" or "segm"',
            id="iou-type",
        ),
        pytest.param(
            ["--iou-thrs", "0.5"], 0, "--iou-thrs: does not apply to --lvis", id="iou-thrs"
        ),
        pytest.param(["--img-ids", "1"], 0, "--img-ids: does not apply to --lvis", id="img-ids"),
        pytest.param(["--cat-ids", "1"], 0, "--cat-ids: does not apply to --lvis", id="cat-ids"),
        pytest.param(["--no-cats"], 0, "--no-cats: does not apply to --lvis", id="no-cats"),
        # The results are printed before the report is written.
        pytest.param(
            ["--json", "/nonexistent-dir/out.json"],
            13,
            "/nonexistent-dir/out.json: cannot write the file: No such file or directory",
            id="json-unwritable",
        ),
    ],
)
def test_command_usage_errors(tmp_path, args, printed, message):
    gt_path, res_path = _write(tmp_path, GROUND_TRUTH, [HIT])
    done = command.run("--lvis", gt_path, res_path, *args)
    assert (done.returncode, len(done.stdout.splitlines()), done.stderr) == (
        2,
        printed,
        f"trivex-eval: error: {message}\n",
    )


def test_command_bad_input_is_one_line(tmp_path):
    gt = copy.deepcopy(GROUND_TRUTH)
    del gt["images"][0]["neg_category_ids"]
    gt_path, res_path = _write(tmp_path, gt, [HIT])
    done = command.run("--lvis", gt_path, res_path)
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "",
        f"trivex-eval: error: {gt_path}: not an LVIS ground truth: missing "
        '"neg_category_ids" (first missing at images[0], id 1; 1 of 1 images lack it)\n',
    )
    gt_path, res_path = _write(tmp_path, GROUND_TRUTH, [dict(HIT, score="high")])
    done = command.run("--lvis", gt_path, res_path)
    assert (done.returncode, done.stdout, done.stderr) == (
        1,
        "",
        f'trivex-eval: error: {res_path}: results[0]: "score" must be a finite '
        "number; got 'high'\n",
    )


_JSON_VALUES = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(2**70), 2**70)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(max_size=6),
    lambda inner: (
        st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=8,
)
_FIELD_VALUES = {
    "image_id": st.integers(-(2**64), 2**64) | _JSON_VALUES,
    "category_id": st.integers(-5, 5) | _JSON_VALUES,
    "bbox": st.lists(
        st.floats(allow_nan=False) | st.integers(-(10**20), 10**20), min_size=3, max_size=5
    )
    | _JSON_VALUES,
    "score": st.floats() | _JSON_VALUES,
}
_OTHER_FIELDS = {"segmentation": _JSON_VALUES, "é": _JSON_VALUES, "area": _JSON_VALUES}
_PLAIN_ENTRIES = st.fixed_dictionaries(
    {
        "image_id": st.integers(-(2**63), 2**63 - 1),
        "category_id": st.integers(0, 2000),
        "bbox": st.lists(
            st.floats(allow_nan=False, allow_infinity=False) | st.integers(-(10**20), 10**20),
            min_size=4,
            max_size=4,
        ),
        "score": st.floats(allow_nan=False, allow_infinity=False),
    },
    optional=_OTHER_FIELDS,
)
_ENTRIES = st.lists(
    _PLAIN_ENTRIES | st.fixed_dictionaries({}, optional={**_FIELD_VALUES, **_OTHER_FIELDS}),
    max_size=6,
)


def _not_json(name):
    raise ValueError(f"{name} is Python's extension of JSON")


class _Pairs(list):
    """A JSON object as its (key, value) pairs, repeats included."""


def _plain(entry):
    """The columns of an entry the native reader must take, or None."""
    if set(entry) & set(_FIELD_VALUES) != set(_FIELD_VALUES):
        return None
    ids = [entry["image_id"], entry["category_id"]]
    if any(type(v) is not int or not -(2**63) <= v < 2**63 for v in ids):
        return None
    box, score = entry["bbox"], entry["score"]
    numbers_ = box + [score] if isinstance(box, list) else None
    if (
        numbers_ is None
        or len(box) != 4
        or any(type(v) not in (int, float) or not math.isfinite(v) for v in numbers_)
    ):
        return None
    return ids, [float(v) for v in box], float(score)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    entries=_ENTRIES,
    indent=st.sampled_from([None, 0, 2]),
    ascii_only=st.booleans(),
    cut=st.integers(0, 2000),
    mutate=st.booleans(),
    workers=st.sampled_from([1, 3]),
)
def test_native_reader_takes_exactly_the_plain_form(
    entries, indent, ascii_only, cut, mutate, workers
):
    text = json.dumps(entries, indent=indent, ensure_ascii=ascii_only)
    if mutate:
        text = text[:cut] + text[cut + 1 :]
    data = text.encode()
    columns = _native.parse_detections(data, workers=workers, piece_bytes=16)
    try:
        pairs = json.loads(data, object_pairs_hook=_Pairs, parse_constant=_not_json)
    except ValueError:
        assert columns is None
        return
    entries = (
        [dict(e) if isinstance(e, _Pairs) else None for e in pairs]
        if isinstance(pairs, list)
        else [None]
    )
    plain = [_plain(e) if e is not None else None for e in entries]
    # Taken exactly when every entry is plain, the text is ASCII and no field
    # is repeated (the full parser's last value would win).
    repeated = any(
        isinstance(p, _Pairs) and any([k for k, _ in p].count(field) > 1 for field in _FIELD_VALUES)
        for p in pairs
    )
    taken = None not in plain and data.isascii() and not repeated
    assert (columns is not None) == taken
    if not taken:
        return
    assert columns["image_id"].tolist() == [p[0][0] for p in plain]
    assert columns["category_id"].tolist() == [p[0][1] for p in plain]
    assert columns["bbox"].reshape(-1, 4).tolist() == [p[1] for p in plain]
    assert columns["score"].tolist() == [p[2] for p in plain]
