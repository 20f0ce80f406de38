"""The evaluation's shared rules, each where it is written once: which rows
an evaluation reads and in which order (selection), the one ranking of
detections, the similarity strategy of each IoU type (what it ignores,
which area it uses, what it hands to the native evaluation), and the
import graph of the evaluation modules."""

import warnings

import numpy as np
import pytest

from trivex_eval import COCO, COCOeval, _selection

PAIR = np.array


@pytest.mark.parametrize(
    "pair, score, limit, expected",
    [
        pytest.param([0, 0, 0], [0.1, 0.9, 0.5], None, [1, 2, 0], id="by-descending-score"),
        pytest.param([0, 0, 0], [0.5, 0.5, 0.5], None, [0, 1, 2], id="ties-in-stored-order"),
        pytest.param([0, 0, 0, 0], [0.2, 0.9, 0.9, 0.4], 2, [1, 2], id="cut-after-ranking"),
        pytest.param([1, 0, 1, 0], [0.9, 0.1, 0.8, 0.7], None, [3, 1, 0, 2], id="cells-in-order"),
        pytest.param([1, 0, 1, 0], [0.9, 0.1, 0.8, 0.7], 1, [3, 0], id="cut-per-cell"),
        pytest.param([0, 0], [0.3, 0.2], 0, [], id="limit-zero"),
        pytest.param([], [], 5, [], id="empty"),
    ],
)
def test_rank(pair, score, limit, expected):
    ranked = _selection.rank(PAIR(pair, dtype=np.int64), PAIR(score, dtype=float), limit)
    assert ranked.tolist() == expected


def test_block_layout_keeps_cells_with_both_sides():
    # Cell 0: two ground truths, three detections cut to two; cell 1 only
    # detections, cell 2 only ground truths, cell 3 both.
    cells = _selection.Cells(
        num_pairs=4,
        limit=2,
        gt_rows=PAIR([10, 11, 12, 13]),
        gt_pair=PAIR([0, 0, 2, 3]),
        dt_rows=PAIR([20, 21, 22, 23, 24]),
        dt_pair=PAIR([0, 0, 0, 1, 3]),
        dt_score=PAIR([0.1, 0.8, 0.5, 0.9, 0.3]),
    )
    layout = _selection.block_layout(cells)
    assert layout.pairs.tolist() == [0, 3]
    assert layout.dt_rows.tolist() == [21, 22, 24]
    assert layout.gt_rows.tolist() == [10, 11, 13]
    assert layout.dt_offsets.tolist() == [0, 2, 3]
    assert layout.gt_offsets.tolist() == [0, 2, 3]


@pytest.mark.parametrize(
    "merged, rows, pair",
    [
        # Stored order: by image, then category position, then file order.
        pytest.param(False, [4, 0, 3, 1], [0, 1, 1, 3], id="per-category"),
        pytest.param(True, [4, 0, 3, 1], [0, 0, 0, 1], id="categories-merged"),
    ],
)
def test_select_sorts_into_stored_order(merged, rows, pair):
    images = PAIR([1, 2, 9, 1, 1])
    categories = PAIR([7, 7, 7, 7, 5])
    # Category 5 comes first by position in the keys, whatever its value.
    selection = _selection.select(images, categories, PAIR([1, 2]), PAIR([5, 7]), merged)
    assert selection.rows.tolist() == rows
    assert selection.pair.tolist() == pair
    assert selection.fine.tolist() == [0, 1, 1, 3]


def _box_data():
    """One image; a crowd and an ordinary ground truth; a result whose box
    area (100) differs from its mask area (25)."""
    gt = {
        "images": [{"id": 1, "width": 40, "height": 40}],
        "categories": [{"id": 1, "name": "a"}],
        "annotations": [
            {
                "id": 1,
                "image_id": 1,
                "category_id": 1,
                "bbox": [0, 0, 10, 10],
                "area": 100.0,
                "iscrowd": 1,
                "segmentation": [[0, 0, 10, 0, 10, 10, 0, 10]],
            },
            {
                "id": 2,
                "image_id": 1,
                "category_id": 1,
                "bbox": [20, 20, 10, 10],
                "area": 100.0,
                "iscrowd": 0,
                "segmentation": [[20, 20, 30, 20, 30, 30, 20, 30]],
            },
        ],
    }
    results = [
        {
            "image_id": 1,
            "category_id": 1,
            "bbox": [20, 20, 10, 10],
            "score": 0.9,
            "segmentation": [[20, 20, 25, 20, 25, 25, 20, 25]],
        }
    ]
    return gt, results


def _keypoint_data():
    """One image; a ground truth with "num_keypoints" 0, one with 1, a crowd."""
    people = []
    for n, (count, crowd) in enumerate([(0, 0), (1, 0), (1, 1)], start=1):
        people.append(
            {
                "id": n,
                "image_id": 1,
                "category_id": 1,
                "bbox": [0, 0, 10, 10],
                "area": 100.0,
                "iscrowd": crowd,
                "num_keypoints": count,
                "keypoints": [5, 5, 2] + [0, 0, 0] * 16,
            }
        )
    gt = {
        "images": [{"id": 1, "width": 40, "height": 40}],
        "categories": [{"id": 1, "name": "person"}],
        "annotations": people,
    }
    results = [
        # Its extent, 10 x 20, is its loaded area.
        {
            "image_id": 1,
            "category_id": 1,
            "score": 0.5,
            "keypoints": [5, 5, 1, 15, 25, 1] * 8 + [5, 5, 1],
        },
    ]
    return gt, results


MASK_AREA_WARNING = (
    "segm: corrected: 1 results carry a box whose area differs from their mask's; they "
    "take the mask area for the area ranges, where the official COCO API takes the box area"
)


@pytest.mark.parametrize(
    "iou_type, data, ignored, result_area, similarity, warned, corrected",
    [
        pytest.param("bbox", _box_data, [True, False], [100.0], "boxes", [], False, id="bbox"),
        # The official rule: a segm result's box area places it.
        pytest.param("segm", _box_data, [True, False], [100.0], "masks", [], False, id="segm"),
        pytest.param(
            "segm",
            _box_data,
            [True, False],
            [25.0],
            "masks",
            [MASK_AREA_WARNING],
            True,
            id="segm-corrected",
        ),
        pytest.param(
            "keypoints",
            _keypoint_data,
            [True, False, True],
            [200.0],
            "keypoints",
            [],
            False,
            id="keypoints",
        ),
    ],
)
def test_each_strategy_says_its_rules(
    iou_type, data, ignored, result_area, similarity, warned, corrected
):
    gt, results = data()
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), iou_type, corrected=corrected)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        evaluation.evaluate()
    assert [str(w.message) for w in caught] == warned
    strategy = evaluation._strategy
    assert strategy.gt_ignore(np.arange(len(gt["annotations"]))).tolist() == ignored
    assert strategy.dt_area(np.arange(len(results))).tolist() == result_area
    gt_columns, dt_columns, description = strategy.columns(evaluation._cells())
    assert description[0] == similarity
    assert gt_columns["ignore"].tolist() == ignored
    assert dt_columns["area"].tolist() == result_area


@pytest.mark.parametrize(
    "low, high, size",
    [
        pytest.param(0, 10, 5000, id="one-radix-pass"),
        pytest.param(0, 400_000, 50_000, id="two-radix-passes"),
        pytest.param(0, 2**40, 5000, id="beyond-32-bits"),
        pytest.param(-5, 5, 5000, id="negative"),
        pytest.param(0, 100, 10, id="short"),
    ],
)
def test_stable_order_and_positions_agree_with_numpy(low, high, size):
    rng = np.random.default_rng(size)
    keys = rng.integers(low, high, size)
    assert np.array_equal(_selection.stable_order(keys), np.argsort(keys, kind="stable"))
    distinct = rng.permutation(np.unique(keys))
    values = rng.choice(distinct, 3 * size)
    found = _selection.positions(distinct, values)
    assert np.array_equal(distinct[found], values)
    # Values that are no key, inside and outside the keys' span, give -1.
    keys_kept = distinct[: max(len(distinct) // 2, 1)]
    probes = np.concatenate([values, [low - 7, high + 7]])
    looked_up = _selection.lookup(keys_kept, probes)
    member = np.isin(probes, keys_kept)
    assert np.array_equal(looked_up >= 0, member)
    assert np.array_equal(keys_kept[looked_up[member]], probes[member])
