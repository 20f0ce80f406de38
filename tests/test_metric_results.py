"""The kinds of values DetectionMetric returns for NumPy input: NumPy
scalars and arrays, which also serve as Python floats."""

import numpy as np
import pytest

from metric_cases import make_images
from trivex_eval import DetectionMetric


@pytest.mark.parametrize(
    ("options", "arrays"),
    [
        ({}, set()),
        ({"class_metrics": True}, {"map_per_class", "mar_100_per_class", "classes"}),
        ({"extended_summary": True}, {"precision", "recall", "scores", "classes"}),
    ],
    ids=["summary", "per-class", "extended"],
)
def test_numpy_input_gives_numpy_values(options, arrays):
    predictions, targets = make_images(23, num_images=10)
    metric = DetectionMetric(**options)
    metric.update(predictions, targets)
    results = metric.compute()
    arrays = arrays | {"classes"}
    assert {k for k, v in results.items() if isinstance(v, np.ndarray)} == arrays
    scalars = {k: v for k, v in results.items() if k not in arrays}
    assert {type(v) for v in scalars.values()} == {np.float64}
    assert results["map"].item() == float(results["map"])
    assert results["classes"].dtype == np.int64
