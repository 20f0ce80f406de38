"""The official evaluators beside ours: load and run pycocotools' COCO and
COCOeval or the LVIS API quietly on copies of the data, take what they
print, and compare their tables, numbers and printed lines with ours.

Everything is compared exactly: the tables cell by cell (np.array_equal),
the numbers with ==, the printed lines as the same text.
"""

import contextlib
import copy
import io
import warnings

import numpy as np
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval

TABLES = ("precision", "recall", "scores")


def quiet(call):
    """call(), with what the official API prints on the way swallowed."""
    with contextlib.redirect_stdout(io.StringIO()):
        return call()


def printed(call):
    """What call() prints."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        call()
    return out.getvalue()


def summary(evaluation):
    """The summary lines an evaluation (official or ours) prints."""
    return printed(evaluation.summarize)


def official_coco(dataset):
    """pycocotools' COCO of a copy of a dataset dict, or of a file."""
    if isinstance(dataset, dict):

        def load():
            coco = COCO()
            coco.dataset = copy.deepcopy(dataset)
            coco.createIndex()
            return coco

        return quiet(load)
    return quiet(lambda: COCO(dataset))


def official_sets(gt, results):
    """pycocotools' ground truth and results (a copy of a list, or a file)."""
    coco_gt = official_coco(gt)
    given = results if isinstance(results, str) else copy.deepcopy(results)
    return coco_gt, quiet(lambda: coco_gt.loadRes(given))


def official_cocoeval(gt, results, iou_type, configure=None, evaluator=COCOeval):
    """The official evaluation of copies of gt and results, evaluated and
    accumulated; `configure` sets its parameters first, `evaluator` may be
    a subclass of pycocotools' COCOeval."""
    coco_gt, coco_dt = official_sets(gt, results)

    def run():
        evaluation = evaluator(coco_gt, coco_dt, iou_type)
        if configure is not None:
            configure(evaluation.params)
        evaluation.evaluate()
        evaluation.accumulate()
        return evaluation

    return quiet(run)


def official_lvis(gt_path, results, max_dets=300, configure=None, iou_type="bbox"):
    """The LVIS API's evaluation run on a ground-truth file and results (a
    copy of a list, or a file), with the lines it prints. The caller gives
    NumPy back the `np.float` alias it still calls (see `lvis_numpy`)."""
    from lvis import LVIS, LVISEval, LVISResults

    with warnings.catch_warnings():
        # its logger calls are deprecated ones
        warnings.simplefilter("ignore", DeprecationWarning)
        gt = LVIS(gt_path)
        dt = LVISResults(gt, copy.deepcopy(results), max_dets=max_dets)
        evaluation = LVISEval(gt, dt, iou_type)
        if configure is not None:
            configure(evaluation.params)
        evaluation.run()
    return evaluation, printed(evaluation.print_results)


def lvis_numpy(monkeypatch):
    """NumPy with the `np.float` alias the LVIS API calls (removed in NumPy
    1.24), for the length of one test."""
    monkeypatch.setattr(np, "float", float, raising=False)


def assert_same_tables(ours, theirs, names=TABLES):
    """Tables of the same shape and the same value in every cell."""
    for name in names:
        mine, official = np.asarray(ours[name]), np.asarray(theirs[name])
        assert mine.shape == official.shape, name
        differ = np.flatnonzero((mine != official) & ~(np.isnan(mine) & np.isnan(official)))
        assert not differ.size, f"{name}: {differ.size} cells differ, first at {differ[:5]}"


def assert_same_numbers(ours, theirs, err_msg=""):
    mine, official = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
    assert mine.shape == official.shape, err_msg
    assert mine.tolist() == official.tolist(), err_msg


def assert_same_evaluation(ours, our_lines, theirs, their_lines, names=TABLES):
    """A COCOeval of ours against the official one: tables, stats and the
    printed summary."""
    assert_same_tables(ours.eval, theirs.eval, names)
    assert_same_numbers(ours.stats, theirs.stats, "stats")
    assert our_lines == their_lines


def assert_same_lvis(ours, our_lines, theirs, their_lines):
    """An LVISEval of ours against the official one: its results in order,
    the precision and recall tables and the printed lines."""
    assert list(ours.results) == list(theirs.results)
    assert_same_numbers(list(ours.results.values()), list(theirs.results.values()), "results")
    assert_same_tables(ours.eval, theirs.eval, ("precision", "recall"))
    assert our_lines == their_lines
