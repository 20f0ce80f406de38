"""COCO(dict) indexes the annotations as they are when it reads them, as the
official index holds them: a caller who then adds, removes or replaces
entries of the dict changes neither the segm evaluation nor the indexes,
and the numbers stay the official ones."""

import copy

import numpy as np
import pytest
from pycocotools import mask as reference_mask

import official
from trivex_eval import COCO, COCOeval


def _square(x, y, side):
    return [[x, y, x + side, y, x + side, y + side, x, y + side]]


def _ground_truth():
    annotations = []
    for n, (image, x, side) in enumerate([(1, 2, 10), (1, 20, 8), (2, 5, 12), (3, 0, 6)]):
        annotations.append(
            {
                "id": n + 1,
                "image_id": image,
                "category_id": 1 + n % 2,
                "bbox": [x, x, side, side],
                "area": float(side * side),
                "iscrowd": 0,
                "segmentation": _square(x, x, side),
            }
        )
    return {
        "images": [{"id": i, "width": 40, "height": 36} for i in (1, 2, 3)],
        "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}],
        "annotations": annotations,
    }


def _rle(x, y, side):
    # The official loadRes takes a result's mask as RLE only.
    rle = reference_mask.merge(reference_mask.frPyObjects(_square(x, y, side), 36, 40))
    return {"size": rle["size"], "counts": rle["counts"].decode()}


DETECTIONS = [
    {"image_id": 1, "category_id": 1, "score": 0.9, "segmentation": _rle(3, 2, 10)},
    {"image_id": 1, "category_id": 2, "score": 0.8, "segmentation": _rle(20, 21, 8)},
    {"image_id": 2, "category_id": 1, "score": 0.7, "segmentation": _rle(5, 5, 11)},
    {"image_id": 3, "category_id": 2, "score": 0.6, "segmentation": _rle(1, 1, 6)},
]


def _added(gt):
    extra = dict(gt["annotations"][0], id=99, image_id=2)
    gt["annotations"].append(extra)


def _removed(gt):
    del gt["annotations"][0]


def _replaced(gt):
    gt["annotations"] = [{"id": 7}]


def _cleared(gt):
    gt["annotations"].clear()


@pytest.mark.parametrize(
    "edit",
    [_added, _removed, _replaced, _cleared],
    ids=["added", "removed", "list-replaced", "cleared"],
)
def test_later_edits_of_the_dict_do_not_reach_the_evaluation(edit):
    gt = _ground_truth()
    theirs = official.official_coco(gt)
    ours = COCO(gt)
    edit(gt)
    edit(theirs.dataset)
    # The indexes first, since the official evaluation changes the dicts it
    # reads. Its getAnnIds() lists the edited dict's ids (and its loadAnns
    # fails on an added one), so the indexed ids are asked for.
    assert ours.loadAnns([1, 2, 3, 4]) == theirs.loadAnns([1, 2, 3, 4])
    assert {k: len(v) for k, v in ours.imgToAnns.items()} == {
        k: len(v) for k, v in theirs.imgToAnns.items()
    }
    dt = ours.loadRes(copy.deepcopy(DETECTIONS))
    evaluation = COCOeval(ours, dt, "segm")
    evaluation.evaluate()
    evaluation.accumulate()
    stats, lines = evaluation.summary()

    def run():
        reference = official.COCOeval(theirs, theirs.loadRes(copy.deepcopy(DETECTIONS)), "segm")
        reference.evaluate()
        reference.accumulate()
        return reference

    reference = official.quiet(run)
    assert "\n".join(lines) + "\n" == official.summary(reference)
    assert np.array_equal(stats, reference.stats)


def test_create_index_reads_the_edited_dict():
    gt = _ground_truth()
    ours = COCO(gt)
    _added(gt)
    ours.createIndex()
    assert ours.getAnnIds() == [1, 2, 3, 4, 99]
    assert len(ours.masks().areas()) == 5
