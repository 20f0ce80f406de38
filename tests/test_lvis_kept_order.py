"""The results LVISResults keeps: at most max_dets per image, images in the
order they first appear, each image's results in the given order or, where
it has more than max_dets, by descending score (ties in the given order);
all, as given, where max_dets is negative.
Results written image by image and results interleaved give the same rule."""

import numpy as np
import pytest

from trivex_eval.readers.lvis import kept_order


def _reference(image, score, max_dets):
    if max_dets < 0:  # all kept, as given
        return list(range(len(image)))
    firsts = {}
    for i, v in enumerate(image.tolist()):
        firsts.setdefault(v, []).append(i)
    kept = []
    for rows in firsts.values():
        if len(rows) > max_dets:
            rows = sorted(rows, key=lambda r: -score[r])[:max_dets]
        kept.extend(rows)
    return kept


@pytest.mark.parametrize("grouped", [True, False], ids=["image-by-image", "interleaved"])
@pytest.mark.parametrize("max_dets", [-1, 2, 5, 300])
def test_kept_results_follow_the_official_rule(grouped, max_dets):
    rng = np.random.default_rng(3)
    image = rng.integers(1, 40, 400)
    if grouped:
        image = np.sort(image, kind="stable")
    score = rng.choice([0.25, 0.5, 0.75], len(image))  # ties
    assert kept_order(image, score, max_dets).tolist() == _reference(image, score, max_dets)


def test_an_image_that_comes_back_is_not_one_run():
    image = np.array([4, 4, 9, 4])
    score = np.array([0.1, 0.2, 0.3, 0.9])
    assert kept_order(image, score, 3).tolist() == [0, 1, 3, 2]
    assert kept_order(image, score, 2).tolist() == [3, 1, 2]
