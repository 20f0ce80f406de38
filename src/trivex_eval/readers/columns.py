"""The columns a reader makes of a ground truth or a results set: what
`COCO.from_columns` adopts (see the package's docstring for their meaning)."""

import functools

import numpy as np

from . import ids as _ids


class Columns:
    """The columns of one ground truth or results set of `count` annotations.

    Made by a reader with the sections' maps and dicts; the reader then sets
    the per-annotation columns. `dataset` is the dict as loaded, or None with
    `make_dataset` (a callable) to make it on first access."""

    def __init__(self, source, is_results, image_map, category_map, imgs, cats):
        self.source = source
        self.is_results = is_results
        self.image_map, self.category_map = image_map, category_map
        self.imgs, self.cats = imgs, cats
        empty = np.zeros(0, dtype=np.int64)
        self.ann_image, self.ann_category = empty, empty
        self.ann_bbox = np.zeros((0, 4))
        self.ann_area = np.zeros(0)
        self.ann_crowd = np.zeros(0, dtype=bool)
        self.ann_score = None
        # The annotation ids as given, or None: numbered from 1.
        self.ann_id_values = None
        # (values, lengths) of keypoint lists read at load time, or None.
        self.ann_keypoints = None
        # Results whose box was made from their mask.
        self.box_from_mask = np.zeros(0, dtype=bool)
        # The native masks, where loading made them (boxes of masks), or None.
        self.mask_set = None
        # The dicts to read a results set's masks from while `dataset` is
        # not made yet (the list given to loadRes), or None: its annotations.
        self.mask_source = None
        self.dataset = None
        self.make_dataset = None
        # The annotation dicts as read (a list of its own, which a caller's
        # later edits of the dataset do not reach), or None: those of
        # `dataset`.
        self.annotations = None

    @property
    def image_ids(self):
        return self.image_map.keys

    @property
    def category_ids(self):
        return self.category_map.keys

    @property
    def ann_ids(self):
        return np.arange(1, len(self.ann_image) + 1, dtype=np.int64)

    def images_by_key(self):
        """The image dicts keyed by their int64 keys."""
        return dict(zip(self.image_ids.tolist(), self.imgs.values()))

    def set_results(self, boxes, score, area):
        """The columns of results: crowd flags 0, no box made from a mask."""
        count = len(boxes)
        self.ann_bbox, self.ann_score, self.ann_area = boxes, score, area
        self.ann_crowd = np.zeros(count, dtype=bool)
        if len(self.box_from_mask) != count:
            self.box_from_mask = np.zeros(count, dtype=bool)


def from_arrays(
    source, image_ids, category_ids, image, category, boxes, area, crowd=None, score=None
):
    """The columns of annotations given as arrays: integer image and
    category ids, and per annotation its image id, category id, box
    [x, y, w, h], area, crowd flag (default 0) and, for results, score. The
    dicts of `imgs`, `cats` and `dataset` are made of the columns."""
    image_map = _ids.IdMap(np.asarray(image_ids, dtype=np.int64).reshape(-1))
    category_map = _ids.IdMap(np.asarray(category_ids, dtype=np.int64).reshape(-1))
    columns = Columns(
        source,
        score is not None,
        image_map,
        category_map,
        {i: {"id": i} for i in image_map.keys.tolist()},
        {c: {"id": c} for c in category_map.keys.tolist()},
    )
    count = len(image)
    columns.ann_image = _known(source, "image", image, image_map)
    columns.ann_category = _known(source, "category", category, category_map)
    columns.ann_bbox = np.asarray(boxes, dtype=np.float64).reshape(count, 4)
    columns.ann_area = _per_annotation(source, "area", area, count, np.float64)
    crowd = np.zeros(count, dtype=bool) if crowd is None else crowd
    columns.ann_crowd = _per_annotation(source, "crowd", crowd, count, bool)
    if score is not None:
        columns.ann_score = _per_annotation(source, "score", score, count, np.float64)
    columns.box_from_mask = np.zeros(count, dtype=bool)
    columns.make_dataset = functools.partial(_dataset_of, columns)
    return columns


def _per_annotation(source, name, values, count, dtype):
    array = np.asarray(values, dtype=dtype)
    if array.shape != (count,):
        raise ValueError(
            f"{source}: {name}: needs one value per annotation ({count}); got shape {array.shape}"
        )
    return array


def _known(source, name, values, id_map):
    keys = _per_annotation(source, f"{name} ids", values, len(values), np.int64)
    unknown = ~np.isin(keys, id_map.keys)
    if unknown.any():
        i = int(np.argmax(unknown))
        raise ValueError(f"{source}: annotation {i}: {name} id {int(keys[i])} is not listed")
    return keys


def _dataset_of(columns):
    """The dicts of columns made from arrays, as loadRes would number them."""
    annotations = []
    for number, (image, category, box, area, crowd) in enumerate(
        zip(
            columns.ann_image.tolist(),
            columns.ann_category.tolist(),
            columns.ann_bbox.tolist(),
            columns.ann_area.tolist(),
            columns.ann_crowd.tolist(),
        ),
        start=1,
    ):
        annotations.append(
            {
                "id": number,
                "image_id": image,
                "category_id": category,
                "bbox": box,
                "area": area,
                "iscrowd": int(crowd),
            }
        )
    if columns.ann_score is not None:
        for annotation, score in zip(annotations, columns.ann_score.tolist()):
            annotation["score"] = score
    return {
        "images": list(columns.imgs.values()),
        "categories": list(columns.cats.values()),
        "annotations": annotations,
    }
