"""Ground truths: a path or a dict read into the image and category maps
and the annotation columns, every entry checked once."""

import warnings

import numpy as np

from .._errors import COCOFormatError, short
from . import ids as _ids
from .checks import GROUND_TRUTH_FIELDS, ID_FIELDS, Checker, section
from .columns import Columns
from .text import read_json

SECTIONS = ("images", "annotations", "categories")


def document(annotation, kind="a ground truth"):
    """(data, source) of a ground truth given as a dict or a path: the
    parsed JSON object, with its three sections checked to be lists."""
    if isinstance(annotation, dict):
        data, source = annotation, "ground-truth dict"
    else:
        source = str(annotation)
        data = read_json(annotation)
    if not isinstance(data, dict):
        raise COCOFormatError(
            f"{source}: {kind} must be a JSON object with "
            f'"images", "annotations" and "categories"; got '
            f"{type(data).__name__}"
        )
    for key in SECTIONS:
        section(source, data, key)
    return data, source


def ground_truth(data, source):
    """The columns of the ground truth `data` (as document() gives it)."""
    image_map, imgs = index_section(source, "images", data["images"])
    category_map, cats = index_section(source, "categories", data["categories"])
    columns = Columns(source, False, image_map, category_map, imgs, cats)
    columns.dataset = data
    # The entries indexed now are those later steps read (masks, keypoints,
    # the official indexes), whatever the caller does to the list since.
    columns.annotations = list(data["annotations"])
    _read_annotations(columns, columns.annotations)
    return columns


def index_section(source, name, entries):
    """The id map of a section ("images" or "categories") and its dicts by id."""
    check = Checker(source, name, entries, fields=ID_FIELDS)
    check.objects()
    ids = check.id_values("id")
    check.unique_values("id", ids)
    id_map = _ids.IdMap.of(ids)
    given = ids.tolist() if isinstance(ids, np.ndarray) else ids
    return id_map, dict(zip(given, entries))


def _read_annotations(columns, annotations):
    source = columns.source
    check = Checker(source, "annotations", annotations, fields=GROUND_TRUTH_FIELDS)
    check.objects()
    ids = check.id_values("id")
    check.label = lambda i: f" (id {short(ids[i] if isinstance(ids, list) else int(ids[i]))})"
    check.unique_values("id", ids)
    # Every id is read (and its kind checked) before any is looked up.
    image_values = check.id_values("image_id")
    category_values = check.id_values("category_id")
    columns.ann_image = check.keys(
        "image_id", columns.image_map, 'the id of any entry of "images"', image_values
    )
    columns.ann_category = check.keys(
        "category_id",
        columns.category_map,
        'the id of any entry of "categories"',
        category_values,
    )
    columns.ann_bbox = check.box_column()
    columns.ann_crowd = check.flag_column("iscrowd")
    # The box area stands in for a missing segment area.
    columns.ann_area = check.area_column(columns.ann_bbox)
    columns.ann_id_values = ids
    _warn_id_zero(source, ids)


def _warn_id_zero(source, ids):
    if isinstance(ids, np.ndarray):
        zero = bool(np.any(ids == 0))
    else:
        zero = any(not isinstance(v, str) and v == 0 for v in ids)
    if zero:
        warnings.warn(
            f"{source}: an annotation has id 0; trivex-eval matches it like any other, "
            "while the official COCO API counts a detection matched to it as a false "
            "positive, so their numbers differ",
            UserWarning,
            stacklevel=5,
        )
