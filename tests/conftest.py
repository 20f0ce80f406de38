"""Shared factories for the tests of the native module."""

import copy
import pickle
from types import SimpleNamespace

import pytest

import trivex_eval_api_cpp as m

COCO_IOU_THRESHOLDS = [0.5 + 0.05 * i for i in range(10)]
COCO_RECALL_THRESHOLDS = [0.01 * i for i in range(101)]
COCO_AREA_RANGES = [[0.0, 1e10], [0.0, 1024.0], [1024.0, 9216.0], [9216.0, 1e10]]


def make_params(**overrides):
    """A parameters object with the reference's default attributes."""
    values = dict(
        iouThrs=list(COCO_IOU_THRESHOLDS),
        recThrs=list(COCO_RECALL_THRESHOLDS),
        maxDets=[1, 10, 100],
        areaRng=[list(r) for r in COCO_AREA_RANGES],
        imgIds=[],
        catIds=[],
        useCats=1,
    )
    values.update(overrides)
    return SimpleNamespace(**values)


def make_dataset(entries):
    """A Dataset filled from (image id, category id, annotation dict) triples."""
    dataset = m.Dataset()
    for image_id, category_id, annotation in entries:
        dataset.append(image_id, category_id, annotation)
    return dataset


def make_evaluation(state):
    """An ImageEvaluation restored from a 6-tuple state."""
    evaluation = m.ImageEvaluation.__new__(m.ImageEvaluation)
    evaluation.__setstate__(tuple(state))
    return evaluation


ROUND_TRIPS = {
    "pickle-2": lambda obj: pickle.loads(pickle.dumps(obj, protocol=2)),
    "pickle-highest": lambda obj: pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.fixture(params=sorted(ROUND_TRIPS), ids=sorted(ROUND_TRIPS))
def round_trip(request):
    """Each way of copying an object that must preserve its state."""
    return ROUND_TRIPS[request.param]


def pytest_addoption(parser):
    parser.addoption(
        "--route",
        choices=("columnar", "core"),
        default="columnar",
        help="the evaluation route COCOeval.evaluate() takes when a test names none",
    )


@pytest.fixture(autouse=True, scope="session")
def default_route(pytestconfig):
    """The whole suite runs on either route: both must give the same tables."""
    from trivex_eval import COCOeval

    defaults = COCOeval.evaluate.__defaults__
    route = pytestconfig.getoption("route")
    COCOeval.evaluate.__defaults__ = (defaults[0], route)
    yield route
    COCOeval.evaluate.__defaults__ = defaults
