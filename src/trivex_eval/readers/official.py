"""The official API's objects (pycocotools.coco.COCO, or any object with
its `dataset`, `imgs` and `cats`) read into columns: their dicts are read,
never changed."""

from .ground_truth import document, ground_truth
from .results import results


def from_official(coco, ground_truth_columns=None):
    """The columns of an official COCO object: a ground truth, or with
    `ground_truth_columns` (this package's ground truth it belongs to) a
    results set as the official loadRes made it, numbered already, whose
    "area" is taken as given."""
    if ground_truth_columns is not None:
        annotations = list(coco.dataset.get("annotations", []))
        return results(ground_truth_columns, annotations, official=True)
    # The official object's lists as they stand.
    data = dict(coco.dataset)
    for key, index in (("images", coco.imgs), ("categories", coco.cats)):
        if key not in data:
            data[key] = list(index.values())
    data.setdefault("annotations", [])
    columns = ground_truth(*document(data))
    columns.source = f"ground truth ({type(coco).__module__}.{type(coco).__name__})"
    return columns
