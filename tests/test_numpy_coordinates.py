"""NumPy scalars are coordinates as the official reads them: a polygon of
np.float32 or np.int64 values gives the same mask as one of floats, in
masks made directly and in a segm evaluation; anything else they hold is
named as before."""

import numpy as np
import pytest
from pycocotools import mask as reference

from trivex_eval import COCO, COCOeval
from trivex_eval import mask as ours

POLYGON = [10.5, 10, 30, 10.25, 30, 30, 10, 30.75]
SCALARS = [np.float32, np.float16, np.int64, np.int32, np.uint16, np.float64]


def _as(kind, values, first=0):
    # Plain values up to `first`: the reader meets the first NumPy one later.
    return [v if i < first else kind(v) for i, v in enumerate(values)]


@pytest.mark.parametrize("first", [0, 5])
@pytest.mark.parametrize("kind", SCALARS, ids=lambda k: k.__name__)
def test_masks_of_numpy_coordinates_match_the_reference(kind, first):
    polygon = _as(kind, POLYGON, first)
    assert ours.frPyObjects([polygon], 40, 41) == reference.frPyObjects([polygon], 40, 41)
    exact = [float(v) for v in polygon]
    assert ours.frPyObjects([polygon], 40, 41) == ours.frPyObjects([exact], 40, 41)


@pytest.mark.parametrize("kind", [np.float32, np.int64], ids=lambda k: k.__name__)
def test_a_segm_evaluation_reads_numpy_coordinates(kind):
    polygon = _as(kind, POLYGON)
    gt = COCO(
        {
            "images": [{"id": 1, "width": 41, "height": 40}],
            "categories": [{"id": 1, "name": "a"}],
            "annotations": [
                {
                    "id": 1,
                    "image_id": 1,
                    "category_id": 1,
                    "bbox": [10, 10, 20, 20],
                    "area": 400.0,
                    "iscrowd": 0,
                    "segmentation": [polygon],
                }
            ],
        }
    )
    detection = {"image_id": 1, "category_id": 1, "score": 0.9, "segmentation": [polygon]}
    evaluation = COCOeval(gt, gt.loadRes([detection]), "segm")
    evaluation.evaluate()
    evaluation.accumulate()
    # A perfect match: AP 1 / (1 + eps) as the official divides, eps = 2**-52.
    assert evaluation.summary()[0][0] == 1 / (1 + np.spacing(1))


@pytest.mark.parametrize(
    "value, message",
    [
        pytest.param(
            np.float32("nan"),
            "polygon 0 coordinate 6 must be a finite number within +-1e8; got np.float32(nan)",
            id="nan",
        ),
        pytest.param(
            np.float64(1e9),
            "polygon 0 coordinate 6 must be a finite number within +-1e8; "
            "got np.float64(1000000000.0)",
            id="far",
        ),
        pytest.param(
            np.bool_(True), "polygon 0 coordinate 6 must be a number; got np.True_", id="bool"
        ),
        pytest.param(
            np.str_("1"), "polygon 0 coordinate 6 must be a number; got np.str_('1')", id="text"
        ),
    ],
)
def test_other_numpy_values_are_named(value, message):
    polygon = _as(np.int64, POLYGON)
    polygon[6] = value
    with pytest.raises(
        ValueError,
        match=f"^frPyObjects: {message.replace('(', '.').replace(')', '.').replace('+', '.')}$",
    ):
        ours.frPyObjects([polygon], 40, 41)


# Uncompressed RLEs of NumPy integers, as the official reads them; NumPy
# floats stay refused, since their run lengths would be truncated.
RUNS = [5, 3, 7, 2, 1503]


@pytest.mark.parametrize("first", [0, 3])
@pytest.mark.parametrize("kind", [np.int64, np.uint32, np.int16], ids=lambda k: k.__name__)
def test_rles_of_numpy_integers_match_the_reference(kind, first):
    rle = {"size": [kind(40), kind(38)], "counts": _as(kind, RUNS, first)}
    plain = {"size": [40, 38], "counts": list(RUNS)}
    assert ours.frPyObjects([rle], 40, 38) == reference.frPyObjects([plain], 40, 38)
    assert ours.frPyObjects([rle], 40, 38) == ours.frPyObjects([plain], 40, 38)


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param(
            lambda rle: rle["counts"].__setitem__(2, np.float64(7.0)),
            '"counts" item 2 must be an integer in 0..2**32-1; got np.float64(7.0)',
            id="float-run",
        ),
        pytest.param(
            lambda rle: rle["counts"].__setitem__(1, np.int64(-3)),
            '"counts" item 1 must be an integer in 0..2**32-1; got np.int64(-3)',
            id="negative-run",
        ),
    ],
)
def test_other_numpy_runs_are_named(change, message):
    rle = {"size": [40, 38], "counts": _as(np.int64, RUNS)}
    change(rle)
    with pytest.raises(ValueError) as raised:
        ours.frPyObjects([rle], 40, 38)
    assert str(raised.value).endswith(message)
