"""The same user code against the official COCO API and ours, side by side.

Each case is a piece of code written against the official API's names
(`COCO`, `loadRes`, `COCOeval`, `params`, `evaluate`, `accumulate`,
`summarize`). It runs three times: with pycocotools throughout, with our
COCO and COCOeval, and with the official COCO objects handed to our
COCOeval. `stats`, the `eval` tables and the printed summary must be
identical, and the caller's lists must be left as they were.
"""

import contextlib
import copy
import json
import re
from types import SimpleNamespace

import numpy as np
import pytest
from pycocotools.coco import COCO as OfficialCOCO
from pycocotools.cocoeval import COCOeval as OfficialCOCOeval

import cocogen
import command
import official as official_api
from trivex_eval import COCO, COCOeval, Params

OFFICIAL = SimpleNamespace(COCO=OfficialCOCO, COCOeval=OfficialCOCOeval)
OURS = SimpleNamespace(COCO=COCO, COCOeval=COCOeval)
# Official COCO objects, our evaluation.
MIXED = SimpleNamespace(COCO=OfficialCOCO, COCOeval=COCOeval)
SEEDS = (0, 1)


@pytest.fixture(scope="module", params=SEEDS, ids=[f"seed-{s}" for s in SEEDS])
def files(request, tmp_path_factory):
    data = cocogen.generate(request.param)
    folder = tmp_path_factory.mktemp(f"dropin-{request.param}")
    gt_path, dt_path = folder / "gt.json", folder / "results.json"
    gt_path.write_text(json.dumps(data.gt))
    dt_path.write_text(json.dumps(data.dt))
    return SimpleNamespace(gt=data.gt, dt=data.dt, gt_path=str(gt_path), dt_path=str(dt_path))


def assert_same_run(code, files, summarize=True, apis=(OURS, MIXED)):
    official = official_api.quiet(lambda: code(OFFICIAL, files))
    expected = official_api.summary(official) if summarize else None
    for api in apis:
        before = copy.deepcopy(files.dt)
        ours = official_api.quiet(lambda: code(api, files))
        assert files.dt == before, "the caller's results changed"
        official_api.assert_same_tables(ours.eval, official.eval)
        if summarize:
            assert official_api.summary(ours) == expected
            official_api.assert_same_numbers(ours.stats, official.stats)


# -- the user code ------------------------------------------------------------


def _from_paths(api, f, iou="bbox"):
    gt = api.COCO(f.gt_path)
    return api.COCOeval(gt, gt.loadRes(f.dt_path), iou)


def _run(
    configure=None,
    between=None,
    accumulate=lambda e: e.accumulate(),
    evaluate=lambda e: e.evaluate(),
    make=_from_paths,
):
    def code(api, f):
        evaluation = make(api, f)
        if configure is not None:
            configure(evaluation.params)
        evaluate(evaluation)
        if between is not None:
            between(evaluation)
        accumulate(evaluation)
        return evaluation

    return code


def _keywords(api, f):
    gt = api.COCO(annotation_file=f.gt_path)
    return api.COCOeval(cocoGt=gt, cocoDt=gt.loadRes(resFile=f.dt_path), iouType="bbox")


def _from_list(api, f):
    gt = api.COCO(f.gt_path)
    return api.COCOeval(gt, gt.loadRes(copy.deepcopy(f.dt)), "bbox")


def _from_array(api, f):
    gt = api.COCO(f.gt_path)
    rows = np.array([[d["image_id"], *d["bbox"], d["score"], d["category_id"]] for d in f.dt])
    return api.COCOeval(gt, gt.loadRes(rows), "bbox")


def _set(**values):
    def configure(p):
        for name, value in values.items():
            setattr(p, name, value(p) if callable(value) else value)

    return configure


def _twice(step):
    def run(evaluation):
        getattr(evaluation, step)()
        getattr(evaluation, step)()

    return run


def _accumulate_given(**values):
    def run(evaluation):
        p = copy.deepcopy(evaluation.params)
        _set(**values)(p)
        evaluation.accumulate(p)

    return run


CASES = [
    pytest.param(_run(), True, id="paths"),
    pytest.param(_run(make=_keywords), True, id="keywords"),
    pytest.param(_run(make=_from_list), True, id="loadres-list"),
    pytest.param(_run(make=_from_array), True, id="loadres-numpy-array"),
    pytest.param(_run(_set(imgIds=lambda p: sorted(p.imgIds)[::3])), True, id="image-subset"),
    pytest.param(_run(_set(catIds=lambda p: sorted(p.catIds)[1:4])), True, id="category-subset"),
    pytest.param(_run(_set(useCats=0)), True, id="no-categories"),
    pytest.param(_run(_set(maxDets=[1, 10, 300])), True, id="maxdets-1-10-300"),
    pytest.param(
        _run(_set(areaRng=[[0, 1e10], [0, 40**2], [40**2, 80**2], [80**2, 1e10]])),
        True,
        id="area-ranges",
    ),
    pytest.param(_run(_set(iouThrs=np.array([0.5, 0.6, 0.75, 0.9]))), True, id="iou-thresholds"),
    pytest.param(_run(evaluate=_twice("evaluate")), True, id="evaluate-twice"),
    pytest.param(_run(accumulate=_twice("accumulate")), True, id="accumulate-twice"),
    pytest.param(
        _run(between=lambda e: _set(recThrs=np.linspace(0, 1, 21))(e.params)),
        True,
        id="recall-thresholds-changed-after-evaluate",
    ),
    pytest.param(
        _run(between=lambda e: _set(catIds=lambda p: p.catIds[:3])(e.params)),
        True,
        id="fewer-categories-after-evaluate",
    ),
    pytest.param(
        _run(between=lambda e: _set(imgIds=lambda p: p.imgIds[:10])(e.params)),
        True,
        id="fewer-images-after-evaluate",
    ),
    pytest.param(
        _run(between=lambda e: _set(maxDets=[1, 10])(e.params)),
        False,
        id="fewer-limits-after-evaluate",
    ),
    pytest.param(
        _run(between=lambda e: _set(areaRng=lambda p: p.areaRng[:2])(e.params)),
        False,
        id="fewer-area-ranges-after-evaluate",
    ),
    pytest.param(
        _run(accumulate=_accumulate_given(recThrs=np.linspace(0, 1, 51))),
        True,
        id="accumulate-given-params",
    ),
]


@pytest.mark.parametrize("code, summarize", CASES)
def test_user_code_gives_the_official_numbers(files, code, summarize):
    assert_same_run(code, files, summarize)


def test_segm_is_the_default_iou_type(tmp_path):
    data = cocogen.generate(3, "polygon")
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "results.json"
    gt_path.write_text(json.dumps(data.gt))
    dt_path.write_text(json.dumps(data.dt))
    f = SimpleNamespace(gt=data.gt, dt=data.dt, gt_path=str(gt_path), dt_path=str(dt_path))

    def code(api, f):
        gt = api.COCO(f.gt_path)
        evaluation = api.COCOeval(gt, gt.loadRes(f.dt_path))
        assert evaluation.params.iouType == "segm"
        evaluation.evaluate()
        evaluation.accumulate()
        return evaluation

    assert_same_run(code, f)


# -- per-image values ------------------------------------------------------------


def _evaluated(api, f, configure=None):
    gt = api.COCO(f.gt_path)
    evaluation = api.COCOeval(gt, gt.loadRes(f.dt_path), "bbox")
    if configure is not None:
        configure(evaluation.params)
    official_api.quiet(evaluation.evaluate)
    return evaluation


def assert_same_record(mine, theirs):
    if theirs is None:
        assert mine is None
        return
    assert set(mine) == set(theirs)
    for key in ("image_id", "category_id", "aRng", "maxDet", "dtIds", "gtIds"):
        assert mine[key] == theirs[key], key
    np.testing.assert_array_equal(mine["dtScores"], theirs["dtScores"])
    for key in ("dtMatches", "gtMatches", "gtIgnore", "dtIgnore"):
        np.testing.assert_array_equal(np.asarray(mine[key]), np.asarray(theirs[key]), err_msg=key)
        assert np.shape(mine[key]) == np.shape(theirs[key]), key


@pytest.mark.parametrize(
    "configure",
    [
        pytest.param(None, id="defaults"),
        pytest.param(_set(useCats=0), id="no-categories"),
        pytest.param(
            _set(maxDets=[1, 10, 300], imgIds=lambda p: p.imgIds[::2]),
            id="maxdets-300-image-subset",
        ),
    ],
)
@pytest.mark.parametrize("api", [pytest.param(OURS, id="ours"), pytest.param(MIXED, id="mixed")])
def test_per_image_values_are_the_official_ones(files, api, configure):
    official = _evaluated(OFFICIAL, files, configure)
    ours = _evaluated(api, files, configure)
    assert len(ours.evalImgs) == len(official.evalImgs)
    assert [e is None for e in ours.evalImgs] == [e is None for e in official.evalImgs]
    for mine, theirs in zip(ours.evalImgs, official.evalImgs):
        assert_same_record(mine, theirs)
    assert set(ours.ious) == set(official.ious)
    for key, theirs in official.ious.items():
        mine = ours.ious[key]
        if len(theirs) == 0:
            assert len(mine) == 0, key
        else:
            official_api.assert_same_numbers(mine, theirs, str(key))
            official_api.assert_same_numbers(ours.computeIoU(*key), official.computeIoU(*key))
    # evaluateImg for other area ranges and limits than the evaluated ones.
    p = official.params
    categories = p.catIds if p.useCats else [-1]
    for image_id in p.imgIds[:8]:
        for category_id in categories[:3]:
            for area, limit in (([0, 1e10], 100), ([20**2, 60**2], 10), ([0, 50**2], 1)):
                assert_same_record(
                    ours.evaluateImg(image_id, category_id, area, limit),
                    official.evaluateImg(image_id, category_id, area, limit),
                )
    for name in ("_gts", "_dts"):
        theirs = {k: [a["id"] for a in v] for k, v in getattr(official, name).items() if v}
        mine = {k: [a["id"] for a in v] for k, v in getattr(ours, name).items() if v}
        assert mine == theirs, name


# -- ids ------------------------------------------------------------------------


def _map_ids(gt, dt, image=None, category=None, annotation=None):
    gt, dt = copy.deepcopy(gt), copy.deepcopy(dt)
    for section, key, change in (
        ("images", "id", image),
        ("categories", "id", category),
        ("annotations", "id", annotation),
    ):
        if change is not None:
            for entry in gt[section]:
                entry[key] = change(entry[key])
    for entries in (gt["annotations"], dt):
        for entry in entries:
            if image is not None:
                entry["image_id"] = image(entry["image_id"])
            if category is not None:
                entry["category_id"] = category(entry["category_id"])
    return gt, dt


def _unknown_categories(gt, dt):
    dt = copy.deepcopy(dt)
    top = max(c["id"] for c in gt["categories"])
    extra = [dict(d, category_id=top + 1 + n % 3) for n, d in enumerate(dt[::4])]
    return copy.deepcopy(gt), dt + extra, len(extra)


def _other_areas(gt, dt):
    dt = copy.deepcopy(dt)
    rng = np.random.default_rng(5)
    for d in dt:
        d["area"] = float(rng.uniform(1, 20000))
    return copy.deepcopy(gt), dt


def _evaluate_dicts(api, gt, dt, configure=None):
    def run():
        coco = api.COCO()
        coco.dataset = copy.deepcopy(gt)
        coco.createIndex()
        evaluation = api.COCOeval(coco, coco.loadRes(copy.deepcopy(dt)), "bbox")
        if configure is not None:
            configure(evaluation.params)
        evaluation.evaluate()
        evaluation.accumulate()
        return evaluation

    return official_api.quiet(run)


def _from_dict(api, gt, dt):
    # Our COCO takes the dict itself; the official one is filled as its
    # users fill it.
    if api.COCO is COCO:
        return COCO(copy.deepcopy(gt))
    coco = api.COCO()
    coco.dataset = copy.deepcopy(gt)
    official_api.quiet(coco.createIndex)
    return coco


def assert_same_on(gt, dt, official_gt=None, official_dt=None, warning=None, records=True):
    official_gt = gt if official_gt is None else official_gt
    official_dt = dt if official_dt is None else official_dt
    coco = _from_dict(OFFICIAL, official_gt, official_dt)
    official = OfficialCOCOeval(
        coco, official_api.quiet(lambda: coco.loadRes(copy.deepcopy(official_dt))), "bbox"
    )
    official_api.quiet(official.evaluate)
    official_api.quiet(official.accumulate)
    expected = official_api.summary(official)
    for api in (OURS, MIXED):
        before = copy.deepcopy(dt)
        with (
            pytest.warns(UserWarning, match=warning)
            if warning is not None
            else contextlib.nullcontext()
        ):
            coco = _from_dict(api, gt, dt)
            # The official loadRes changes the dicts it is given.
            given = dt if api is OURS else copy.deepcopy(dt)
            results = official_api.quiet(lambda: coco.loadRes(given))
            evaluation = COCOeval(coco, results, "bbox")
        assert dt == before
        evaluation.evaluate()
        evaluation.accumulate()
        official_api.assert_same_tables(evaluation.eval, official.eval)
        assert official_api.summary(evaluation) == expected
        if records:
            assert len(evaluation.evalImgs) == len(official.evalImgs)
            for mine, theirs in zip(evaluation.evalImgs, official.evalImgs):
                assert_same_record(mine, theirs)


@pytest.mark.parametrize(
    "ids",
    [
        # Strings sort otherwise than the integers they spell: "10" < "9".
        pytest.param(dict(image=str), id="string-image-ids"),
        pytest.param(
            dict(image=lambda i: f"img-{i}", category=lambda c: f"cat-{c}"),
            id="string-image-and-category-ids",
        ),
        pytest.param(dict(image=float), id="integral-float-image-ids"),
        pytest.param(
            dict(image=lambda i: i + 2**53 + 1, category=lambda c: c + 2**60), id="ids-beyond-2-53"
        ),
        pytest.param(dict(image=lambda i: i + 2**64), id="image-ids-beyond-64-bits"),
        pytest.param(dict(annotation=lambda a: -a), id="negative-annotation-ids"),
    ],
)
def test_ids_as_the_official_api_takes_them(files, ids):
    gt, dt = _map_ids(files.gt, files.dt, **ids)
    assert_same_on(gt, dt)


def test_float_image_ids_match_integer_result_ids(files):
    gt, _ = _map_ids(files.gt, files.dt, image=float)
    assert_same_on(gt, files.dt)


def test_annotation_id_zero_is_matched_as_any_other(files):
    # Ours on ids from 0; the official API on the same file with ids from 1.
    from_one = copy.deepcopy(files.gt)
    for n, a in enumerate(from_one["annotations"]):
        a["id"] = n + 1
    from_zero = copy.deepcopy(from_one)
    for a in from_zero["annotations"]:
        a["id"] -= 1
    assert_same_on(
        from_zero,
        files.dt,
        from_one,
        files.dt,
        warning=re.escape(
            "ground-truth dict: an annotation has id 0; trivex-eval matches it like any other, "
            "while the official COCO API counts a detection matched to it as a false positive, "
            "so their numbers differ"
        ),
        records=False,
    )


def test_results_of_unknown_categories_are_kept_and_not_evaluated(files):
    gt, dt, count = _unknown_categories(files.gt, files.dt)
    assert_same_on(
        gt,
        dt,
        warning=re.escape(
            f"results list: {count} results have a category that the ground truth does not "
            "have; they are kept and not evaluated, as in the official COCO API"
        ),
    )


def test_result_areas_are_their_boxes(files):
    gt, dt = _other_areas(files.gt, files.dt)
    assert_same_on(gt, dt)


# -- queries and helpers ------------------------------------------------------------


def _both(files):
    official = OfficialCOCO()
    official.dataset = copy.deepcopy(files.gt)
    official_api.quiet(official.createIndex)
    return COCO(copy.deepcopy(files.gt)), official


def _first_images(coco, n=4):
    return sorted(coco.getImgIds())[:n]


def _second_name(c):
    return c.loadCats(sorted(c.getCatIds())[1])[0]["name"]


# (query, ordered): the official getImgIds answers from a set, in no order.
QUERIES = [
    pytest.param(lambda c: c.getImgIds(), True, id="images-all"),
    pytest.param(lambda c: c.getImgIds(imgIds=_first_images(c)), False, id="images-list"),
    pytest.param(
        lambda c: c.getImgIds(imgIds=np.array(_first_images(c))), False, id="images-array"
    ),
    pytest.param(
        lambda c: c.getImgIds(catIds=sorted(c.getCatIds())[1]), False, id="images-one-category"
    ),
    pytest.param(
        lambda c: c.getImgIds(catIds=sorted(c.getCatIds())[1:3]), False, id="images-two-categories"
    ),
    pytest.param(
        lambda c: c.getImgIds(imgIds=_first_images(c, 12), catIds=[sorted(c.getCatIds())[1]]),
        False,
        id="images-and-category",
    ),
    pytest.param(lambda c: c.getCatIds(), True, id="categories-all"),
    pytest.param(
        lambda c: c.getCatIds(catNms=[_second_name(c), "absent"]), True, id="categories-names"
    ),
    pytest.param(lambda c: c.getCatIds(supNms="thing"), True, id="categories-supercategory"),
    pytest.param(
        lambda c: c.getCatIds(catIds=np.array(sorted(c.getCatIds())[:2])),
        True,
        id="categories-array",
    ),
    pytest.param(lambda c: c.getAnnIds(), True, id="annotations-all"),
    pytest.param(
        lambda c: c.getAnnIds(imgIds=_first_images(c)[0]), True, id="annotations-one-image"
    ),
    pytest.param(
        lambda c: c.getAnnIds(imgIds=_first_images(c, 6)[::-1]),
        True,
        id="annotations-images-in-given-order",
    ),
    pytest.param(
        lambda c: c.getAnnIds(catIds=np.array(sorted(c.getCatIds())[1:3])),
        True,
        id="annotations-categories",
    ),
    pytest.param(lambda c: c.getAnnIds(areaRng=[32**2, 96**2]), True, id="annotations-area-range"),
    pytest.param(
        lambda c: c.getAnnIds(areaRng=_two_areas(c)), True, id="annotations-area-bounds-strict"
    ),
    pytest.param(lambda c: c.getAnnIds(iscrowd=1), True, id="annotations-crowds"),
    pytest.param(
        lambda c: c.getAnnIds(
            imgIds=_first_images(c, 10), iscrowd=0, catIds=sorted(c.getCatIds())[:3]
        ),
        True,
        id="annotations-combined",
    ),
    pytest.param(lambda c: [a["id"] for a in c.loadAnns(c.getAnnIds()[:5])], True, id="load-anns"),
    pytest.param(lambda c: c.loadImgs(_first_images(c)[0]), True, id="load-one-image"),
    pytest.param(lambda c: c.loadCats(sorted(c.getCatIds())[:2]), True, id="load-cats"),
]


def _two_areas(coco):
    """An area range whose bounds are two annotations' own areas."""
    areas = sorted({a["area"] for a in coco.loadAnns(coco.getAnnIds())})
    return [areas[len(areas) // 4], areas[3 * len(areas) // 4]]


@pytest.mark.parametrize("query, ordered", QUERIES)
def test_queries_answer_as_the_official_api(files, query, ordered):
    ours, official = _both(files)
    mine, theirs = query(ours), query(official)
    assert theirs, "every query finds something in this data"
    assert (mine if ordered else sorted(mine)) == (theirs if ordered else sorted(theirs))


def test_image_queries_come_as_the_official_sets(files):
    ours, official = _both(files)
    category = sorted(ours.getCatIds())[1]
    assert set(ours.getImgIds(catIds=category)) == set(official.getImgIds(catIds=category))
    assert ours.getImgIds() == list(official.imgs)


def test_a_single_string_id_is_one_id():
    # The official API iterates a string as a list of one-letter ids.
    coco = COCO(
        {
            "images": [{"id": "ab"}, {"id": "a"}],
            "categories": [{"id": "c"}],
            "annotations": [
                {"id": "x", "image_id": "ab", "category_id": "c", "bbox": [0, 0, 2, 2]}
            ],
        }
    )
    assert coco.getImgIds(imgIds="ab") == ["ab"]
    assert coco.getAnnIds(imgIds="ab") == ["x"]
    assert coco.getImgIds(catIds="c") == ["ab"]
    assert coco.loadImgs("a") == [{"id": "a"}]


def test_info_prints_as_the_official_one(files):
    ours, official = _both(files)
    assert official_api.printed(ours.info) == official_api.printed(official.info) != ""


def test_create_index_reads_the_changed_dataset(files):
    ours, official = _both(files)
    for coco in (ours, official):
        dropped = coco.dataset["annotations"].pop(0)
        coco.dataset["images"].append({"id": 10**6, "width": 5, "height": 5})
        official_api.quiet(coco.createIndex)
    assert ours.getAnnIds() == official.getAnnIds()
    assert dropped["id"] not in ours.anns
    assert ours.getImgIds() == list(official.imgs)
    ours.dataset["annotations"][0]["bbox"] = "wide"
    with pytest.raises(
        ValueError,
        match=re.escape(
            'ground-truth dict: annotations[0] (id 2): "bbox" must be four finite numbers '
            "[x, y, width, height]; got 'wide'"
        ),
    ):
        ours.createIndex()


def test_numpy_rows_load_as_the_official_ones(files):
    ours, official = _both(files)
    rows = np.array(
        [[d["image_id"], *d["bbox"], d["score"], d["category_id"]] for d in files.dt[:20]]
    )
    mine = ours.loadNumpyAnnotations(rows)
    theirs = official_api.quiet(lambda: official.loadNumpyAnnotations(rows))
    assert mine == [{k: t[k] for k in ("image_id", "bbox", "score", "category_id")} for t in theirs]


@pytest.mark.parametrize(
    "rows, message",
    [
        pytest.param(
            np.zeros((3, 5)),
            "loadNumpyAnnotations: needs an array of rows [image_id, x, "
            "y, w, h, score, category_id], shape (N, 7); got shape (3, 5)",
            id="five-columns",
        ),
        pytest.param(
            np.zeros(7),
            "loadNumpyAnnotations: needs an array of rows [image_id, x, y, w, "
            "h, score, category_id], shape (N, 7); got shape (7,)",
            id="one-dimension",
        ),
        pytest.param(
            np.array([["1"] * 7]),
            "loadNumpyAnnotations: needs a numeric array; got dtype <U1",
            id="strings",
        ),
        pytest.param(
            np.array([[1, 0, 0, np.nan, 5, 0.5, 1]]),
            "loadNumpyAnnotations: row 0 holds "
            "a value that is not finite: [1.0, 0.0, 0.0, nan, 5.0, 0.5, 1.0]",
            id="nan",
        ),
    ],
)
def test_bad_numpy_rows(rows, message):
    coco = COCO({"images": [{"id": 1}], "categories": [{"id": 1}], "annotations": []})
    with pytest.raises(ValueError, match=re.escape(message)):
        coco.loadRes(rows)


@pytest.mark.parametrize(
    "make, error, message",
    [
        pytest.param(
            lambda gt, dt: COCOeval(),
            RuntimeError,
            "evaluate: COCOeval needs a ground truth and results: it was made with "
            "cocoGt=None, cocoDt=None",
            id="no-objects",
        ),
        pytest.param(
            lambda gt, dt: COCOeval(gt),
            RuntimeError,
            "evaluate: COCOeval needs a ground truth and results: it was made with "
            "cocoGt=COCO, cocoDt=None",
            id="no-results",
        ),
        pytest.param(
            lambda gt, dt: COCOeval(gt, [dt]),
            TypeError,
            "COCOeval: needs COCO objects (this package's or the official API's); cocoDt is list",
            id="results-list",
        ),
        pytest.param(
            lambda gt, dt: COCOeval({"images": []}, dt),
            TypeError,
            "COCOeval: needs COCO objects (this package's or the official API's); cocoGt is dict",
            id="gt-dict",
        ),
        pytest.param(
            lambda gt, dt: COCOeval(gt, dt, iouType="mask"),
            ValueError,
            'COCOeval: iouType "mask" is not supported; only "bbox", "segm" and "keypoints" are',
            id="mask",
        ),
    ],
)
def test_misuse(files, make, error, message):
    gt = COCO(copy.deepcopy(files.gt))
    with pytest.raises(error, match=re.escape(message)):
        make(gt, gt.loadRes(copy.deepcopy(files.dt))).evaluate()


def test_an_empty_evaluation_has_no_images():
    evaluation = COCOeval()
    assert evaluation.params.imgIds == [] and evaluation.params.iouType == "segm"
    assert evaluation.evalImgs is None


def test_a_copy_of_params_shares_nothing_mutable():
    p = Params("keypoints")
    p.imgIds, p.catIds = [3, 1, 2], [np.int64(1)]
    p.extra = {"nested": [[1, 2]]}
    q = copy.deepcopy(p)
    q.imgIds.append(4)
    q.catIds.append(2)
    q.areaRng[0][0] = 5.0
    q.iouThrs[0] = 0.0
    q.kpt_oks_sigmas[0] = 1.0
    q.extra["nested"][0].append(3)
    fresh = Params("keypoints")
    assert p.imgIds == [3, 1, 2] and p.catIds == [1] and p.extra == {"nested": [[1, 2]]}
    assert p.areaRng == fresh.areaRng
    np.testing.assert_array_equal(p.iouThrs, fresh.iouThrs)
    np.testing.assert_array_equal(p.kpt_oks_sigmas, fresh.kpt_oks_sigmas)
    assert type(q) is Params and q.iouType == "keypoints"


def test_params_the_official_api_misreads_are_read_by_value(files):
    # The official accumulate reads the records of the evaluated catIds[0]
    # for a new catIds [c]; trivex-eval reads c's own.
    gt = COCO(copy.deepcopy(files.gt))
    evaluation = COCOeval(gt, gt.loadRes(copy.deepcopy(files.dt)), "bbox")
    evaluation.evaluate()
    category = evaluation.params.catIds[2]
    evaluation.params.catIds = [category]
    with pytest.warns(
        UserWarning,
        match=re.escape(
            "accumulate: params differ from the evaluated ones in a way that the official "
            "COCO API mishandles"
        ),
    ):
        evaluation.accumulate()
    direct = COCOeval(gt, gt.loadRes(copy.deepcopy(files.dt)), "bbox")
    direct.params.catIds = [category]
    direct.evaluate()
    direct.accumulate()
    official_api.assert_same_tables(evaluation.eval, direct.eval)
    assert official_api.summary(evaluation) == official_api.summary(direct)


def test_show_anns_draws_each_kind(files):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    data = cocogen.generate(2, "rle")
    coco = COCO(data.gt)
    anns = coco.loadAnns(coco.getAnnIds(imgIds=coco.getImgIds()[0]))
    polygons = [a for a in anns if isinstance(a["segmentation"], list)]
    masks = [a for a in anns if isinstance(a["segmentation"], dict)]
    axes = Figure().add_subplot()
    coco.showAnns(anns, draw_bbox=True, ax=axes)
    assert len(axes.images) == len(masks) > 0
    filled, outlined = axes.collections
    assert (
        len(filled.get_paths())
        == len(outlined.get_paths())
        == (sum(len(a["segmentation"]) for a in polygons) + len(anns))
    )
    people = cocogen.generate(2, "keypoints")
    coco = COCO(people.gt)
    shown = [a for a in coco.dataset["annotations"] if any(a["keypoints"][2::3])][:3]
    axes = Figure().add_subplot()
    coco.showAnns(shown, ax=axes)
    assert len(axes.lines) >= len(shown)


# -- the command line ---------------------------------------------------------------


def test_command_line_warns_in_one_line_each(files, tmp_path):
    gt, dt, count = _unknown_categories(files.gt, files.dt)
    for a in gt["annotations"]:
        a["id"] -= 1
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "results.json"
    gt_path.write_text(json.dumps(gt))
    dt_path.write_text(json.dumps(dt))
    done = command.run_process(str(gt_path), str(dt_path))
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        f"trivex-eval: warning: {gt_path}: an annotation has id 0; trivex-eval matches it "
        "like any other, while the official COCO API counts a detection matched to it as a "
        "false positive, so their numbers differ",
        f"trivex-eval: warning: {dt_path}: {count} results have a category that the ground "
        "truth does not have; they are kept and not evaluated, as in the official COCO API",
    ]
    assert len(done.stdout.splitlines()) == 12


@pytest.mark.parametrize("missing", ["gt", "results"])
def test_command_line_names_a_missing_file(files, tmp_path, missing):
    absent = str(tmp_path / "absent.json")
    args = (absent, files.dt_path) if missing == "gt" else (files.gt_path, absent)
    done = command.run(*args)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"trivex-eval: error: {absent}: cannot read the file: No such file or directory\n"
    )


def _tied_in_iou():
    """Two ground truths of different categories tied in IoU with the first
    detection; the second detection overlaps one of them far more."""
    boxes = {1: [11, 10, 10, 10], 2: [9, 10, 10, 10]}
    gt = {
        "images": [{"id": 1, "width": 40, "height": 40}],
        "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}],
        "annotations": [
            {"id": c, "image_id": 1, "category_id": c, "bbox": b, "area": 100.0, "iscrowd": 0}
            for c, b in boxes.items()
        ],
    }
    results = [
        {"image_id": 1, "category_id": 1, "bbox": [10, 10, 10, 10], "score": 0.9},
        {"image_id": 1, "category_id": 2, "bbox": [12, 10, 10, 10], "score": 0.8},
    ]
    return gt, results


@pytest.mark.parametrize("route", ["columnar", "core"])
def test_merged_categories_take_ground_truths_in_cat_ids_order(route):
    # useCats=0: an image's ground truths are merged in catIds order and on
    # an IoU tie the later one is matched, so the order changes the numbers.
    gt, results = _tied_in_iou()
    stats = {}
    for cat_ids in ([1, 2], [2, 1]):

        def configure(p, cat_ids=cat_ids):
            p.useCats, p.catIds = 0, list(cat_ids)

        reference = official_api.official_cocoeval(gt, results, "bbox", configure)
        coco = COCO(copy.deepcopy(gt))
        ours = COCOeval(coco, coco.loadRes(copy.deepcopy(results)), "bbox")
        configure(ours.params)
        ours.evaluate(keep_records=route == "core", route=route)
        ours.accumulate()
        reference_text = official_api.summary(reference)
        assert official_api.summary(ours) == reference_text
        official_api.assert_same_numbers(ours.stats, reference.stats)
        mine = [e and (e["gtIds"], e["gtMatches"].tolist()) for e in ours.evalImgs]
        theirs = [e and (e["gtIds"], e["gtMatches"].tolist()) for e in reference.evalImgs]
        assert mine == theirs
        stats[tuple(cat_ids)] = reference.stats.tolist()
    assert stats[1, 2] != stats[2, 1]


def test_recall_thresholds_out_of_order_are_each_read_on_their_own(files):
    # The official accumulate stops at the first threshold a curve does not
    # reach and leaves 0 at every one listed after it, reachable or not.
    given = [0.9, 0.1, 1.0, 0.5, 0.0]
    gt = COCO(copy.deepcopy(files.gt))

    def run(thresholds):
        evaluation = COCOeval(gt, gt.loadRes(copy.deepcopy(files.dt)), "bbox")
        evaluation.params.recThrs = np.array(thresholds)
        evaluation.evaluate()
        evaluation.accumulate()
        return evaluation.eval

    with pytest.warns(UserWarning, match=re.escape("params.recThrs: the recall thresholds are")):
        shuffled = run(given)
    ordered = run(sorted(given))
    at = [sorted(given).index(t) for t in given]
    for name in ("precision", "scores"):
        np.testing.assert_array_equal(shuffled[name], ordered[name][:, at])
    np.testing.assert_array_equal(shuffled["recall"], ordered["recall"])
    official = official_api.official_cocoeval(
        files.gt, files.dt, "bbox", configure=lambda p: setattr(p, "recThrs", np.array(given))
    )
    assert (official.eval["precision"] != shuffled["precision"]).any()
