"""Readers: every input of the front end turned into columns, checked once.

A ground truth (a path or a dict), a results set (a path, a list of dicts,
an array of rows), the official API's objects, LVIS files with their extra
fields and the training-loop metric's per-image arrays are read here and
nowhere else; `COCO.from_columns` adopts what a reader made. A failure names
the source, the entry and the field: `<source>: <where>: <problem>`.

The columns of a loaded `COCO` (and of a reader's `Columns`) that the
evaluation reads, one value per annotation where the name starts with ann_:

  source          str: the file, or "ground-truth dict", "results list", ...
  is_results      True for a results set (it has ann_score)
  image_map       ids.IdMap: image ids as given <-> their int64 keys
  category_map    ids.IdMap: the same for category ids
  image_ids       int64 keys of the images, in file order (image_map.keys)
  category_ids    int64 keys of the categories, in file order
  imgs, cats      the image and category dicts by id as given
  ann_ids         int64 numbers 1..N in file order (the evaluation's ids)
  ann_id_values   the annotation ids as given (int64 array or list);
                  results: ann_ids
  ann_image       int64 image key of each annotation
  ann_category    int64 category key (ids.UNKNOWN: not in the ground truth)
  ann_bbox        float64 (N, 4) boxes [x, y, w, h]
  ann_area        float64 areas, as decided in `areas`
  ann_crowd       bool crowd flags (results: all False)
  ann_score       float64 scores of results; None for a ground truth
  ann_keypoints   (values, lengths) of keypoint lists read at load, or None
  box_from_mask   bool: results whose box was made from their mask
  masks()         the native MaskSet of all annotations (COCO, on first use)
  dataset         the dicts: as loaded, or made on first access

Modules: `text` (files and JSON), `checks` (the native column pass and its
Python twin), `ids` (id maps), `areas` (every area rule), `boxes` (boxes
from masks), `keypoints` (keypoint lists and extents), `ground_truth`,
`results`, `official`, `lvis`, `metric` (the metric's arrays), `columns`."""

from .columns import Columns, from_arrays
from .ground_truth import document, ground_truth
from .official import from_official
from .results import results

__all__ = ["Columns", "document", "from_arrays", "from_official", "ground_truth", "results"]
