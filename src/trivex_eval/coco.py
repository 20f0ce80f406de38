"""Ground-truth and results files in the COCO JSON format: the drop-in
`COCO` class, its indexes and its queries.

Reading and checking live in `readers`, which turns every input into
columns (documented there); a `COCO` adopts them, keeps the dicts in
`dataset` and makes its indexes on first access."""

from __future__ import annotations

import os
from collections import defaultdict
from collections.abc import Sequence
from functools import cached_property
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _native, _segm, readers
from ._errors import COCOFormatError
from .readers import ids as _ids
from .readers.results import numpy_detections

__all__ = ["COCO", "COCOFormatError"]


class COCO:
    """A COCO ground truth, or a results set made by `loadRes`.

    `COCO(annotation_file)` reads and checks a ground truth (a path or a
    dict); `COCO()` is empty. Per-annotation values are kept as NumPy
    columns for the evaluation; the dictionaries themselves stay in
    `dataset`. Image and category ids may be integers, integral floats or
    strings; the columns hold int64 keys for them (see `readers.ids`)."""

    _dataset: dict[str, Any] | None

    def __init__(
        self, annotation_file: str | os.PathLike[str] | dict[str, Any] | None = None
    ) -> None:
        self.dataset = {"images": [], "annotations": [], "categories": []}
        # What builds `dataset` on first access (a callable), or None.
        self._make_dataset: Any = None
        self.source = "ground truth"
        self.is_results = False
        empty = np.zeros(0, dtype=np.int64)
        self.image_ids = empty
        self.category_ids = empty
        self.ann_ids = empty
        self.ann_image = empty
        self.ann_category = empty
        self.ann_bbox = np.zeros((0, 4))
        self.ann_area = np.zeros(0)
        self.ann_crowd = np.zeros(0, dtype=bool)
        self.ann_score = None
        # (values, lengths) of keypoint lists read at load time, or None.
        self.ann_keypoints = None
        self.imgs: dict[Any, dict[str, Any]] = {}
        self.cats: dict[Any, dict[str, Any]] = {}
        self._image_map = None
        self._category_map = None
        self._ann_id_values = None
        self._mask_set: _native.MaskSet | None = None
        self._mask_source: list[dict[str, Any]] | None = None
        self._annotations: list[dict[str, Any]] | None = None
        # Results whose box was made from their mask (loadRes).
        self.box_from_mask = np.zeros(0, dtype=bool)
        if annotation_file is not None:
            self._adopt(readers.ground_truth(*readers.document(annotation_file, self.kind)))

    # What a ground truth of this class is called in messages.
    kind = "a ground truth"

    @staticmethod
    def from_columns(columns: readers.Columns) -> COCO:
        """A ground truth or results set of the columns a reader made:
        `trivex_eval.readers.from_arrays` (annotations given as arrays),
        `from_official` (the official API's objects), `ground_truth` or
        `results`. The columns are taken, not copied."""
        coco = COCO()
        coco._adopt(columns)
        return coco

    def _adopt(self, columns):
        self.source, self.is_results = columns.source, columns.is_results
        self._image_map, self._category_map = columns.image_map, columns.category_map
        self.image_ids, self.category_ids = columns.image_ids, columns.category_ids
        self.imgs, self.cats = columns.imgs, columns.cats
        self.ann_ids = columns.ann_ids
        self._ann_id_values = columns.ann_id_values
        self.ann_image, self.ann_category = columns.ann_image, columns.ann_category
        self.ann_bbox, self.ann_area = columns.ann_bbox, columns.ann_area
        self.ann_crowd, self.ann_score = columns.ann_crowd, columns.ann_score
        self.ann_keypoints = columns.ann_keypoints
        self.box_from_mask = columns.box_from_mask
        self._mask_set = columns.mask_set
        self._mask_source = columns.mask_source
        self._annotations = columns.annotations
        for name in ("anns", "imgToAnns", "catToImgs"):
            self.__dict__.pop(name, None)
        self._dataset, self._make_dataset = columns.dataset, columns.make_dataset

    # -- ids -------------------------------------------------------------

    @property
    def image_map(self):
        """The image ids and their keys in `image_ids` and `ann_image`."""
        if self._image_map is None:
            self._image_map = _ids.IdMap(self.image_ids)
        return self._image_map

    @property
    def category_map(self):
        """The category ids and their keys in `category_ids` and `ann_category`."""
        if self._category_map is None:
            self._category_map = _ids.IdMap(self.category_ids)
        return self._category_map

    @property
    def ann_id_values(self):
        """The annotation ids as given (int64 array or list); `ann_ids` numbers
        the annotations from 1 for the evaluation."""
        return self.ann_ids if self._ann_id_values is None else self._ann_id_values

    def images_by_key(self):
        """The image dicts keyed by their int64 keys."""
        return dict(zip(self.image_ids.tolist(), self.imgs.values()))

    def loadRes(
        self, resFile: str | os.PathLike[str] | Sequence[dict[str, Any]] | NDArray[Any]
    ) -> COCO:
        """A results set from a results file (path), a list of detection
        dicts (image_id, category_id, bbox [x, y, w, h] or segmentation,
        score) or a NumPy array of rows [image_id, x, y, w, h, score,
        category_id]. As the official loadRes makes them: ids numbered from
        1 in list order, iscrowd 0, area the box's w * h whatever a result
        gives (the mask's area for results without boxes). Results of
        categories that the ground truth lacks are kept and never evaluated
        (one warning says how many); results of unknown images are an error.

        The evaluation reads only columns taken at load time. `dataset` and
        `anns` hold the detections with "id", "area" and "iscrowd" added,
        made on first access: copies where a list was passed in, whose dicts
        are never modified. Changes made to those dicts after loadRes show
        in the copies, not in the evaluation."""
        return COCO.from_columns(readers.results(self, resFile))

    def loadNumpyAnnotations(self, data):
        """Detection dicts from an array of rows [image_id, x, y, w, h, score,
        category_id], as the official API reads them (ids cast to int)."""
        return numpy_detections(data)

    # -- masks ---------------------------------------------------------------

    def masks(self) -> _native.MaskSet:
        """The masks of all annotations as one native set (for iou_type
        "segm"), made on first use. A result without a segmentation is its
        box, as the official API makes it."""
        if self._mask_set is None:
            source = self._mask_source if self._dataset is None else None
            self._mask_set = _segm.masks_of(self, source)
            self._mask_source = None
        return self._mask_set

    def annToRLE(self, ann: dict[str, Any]) -> dict[str, Any]:
        """The annotation's segmentation as a compressed RLE dict."""
        image = self.imgs[ann["image_id"]]
        h, w = image["height"], image["width"]
        segmentation = ann["segmentation"]
        if isinstance(segmentation, list):
            return _native.masks_from_polygons(segmentation, h, w).merge(False).rles()[0]
        masks = _native.masks_from_rles([segmentation])
        if isinstance(segmentation["counts"], list):
            return masks.rles()[0]
        return dict(segmentation)

    def annToMask(self, ann: dict[str, Any]) -> NDArray[np.uint8]:
        """The annotation's mask: H x W uint8 pixels."""
        return _native.masks_from_rles([self.annToRLE(ann)]).decode()[:, :, 0]

    def annotation_dicts(self) -> list[dict[str, Any]]:
        """The annotation dicts as indexed: a ground truth's as it was read
        (as the official index holds them: a caller who adds or removes
        entries of `dataset` afterwards calls createIndex()), a results set's
        those of `dataset`."""
        if self._annotations is not None:
            return self._annotations
        return self.dataset["annotations"]

    # -- indexes and queries -------------------------------------------------

    @property
    def dataset(self) -> dict[str, Any]:
        """The ground truth as loaded, or the results set's images, categories
        and numbered detections (see `loadRes`)."""
        if self._dataset is None:
            self._dataset, self._make_dataset = self._make_dataset(), None
        return self._dataset

    @dataset.setter
    def dataset(self, value: dict[str, Any]) -> None:
        self._dataset, self._make_dataset = value, None

    def createIndex(self):
        """Index `dataset` again, with the checks of loading, for code that
        changed it."""
        if self.is_results:
            raise RuntimeError(
                "createIndex: indexes a ground truth only; make a results set again with loadRes()"
            )
        source = self.source
        self._adopt(readers.ground_truth(*readers.document(self.dataset, self.kind)))
        self.source = source

    def info(self):
        """Print the dataset's "info" entries, one "key: value" line each."""
        for key, value in self.dataset.get("info", {}).items():
            print(f"{key}: {value}")

    @cached_property
    def anns(self):
        ids = self.ann_id_values
        ids = ids.tolist() if isinstance(ids, np.ndarray) else ids
        return dict(zip(ids, self.annotation_dicts()))

    @cached_property
    def imgToAnns(self) -> defaultdict[int, list[dict[str, Any]]]:
        index = defaultdict(list)
        for image, annotation in zip(self.image_map.ids(self.ann_image), self.annotation_dicts()):
            index[image].append(annotation)
        return index

    @cached_property
    def catToImgs(self) -> defaultdict[int, list[int]]:
        index = defaultdict(list)
        known = self.ann_category != _ids.UNKNOWN
        for image, category in zip(
            self.image_map.ids(self.ann_image[known]),
            self.category_map.ids(self.ann_category[known]),
        ):
            index[category].append(image)
        return index

    def getImgIds(self, imgIds: Any = (), catIds: Any = ()) -> list[int]:
        """Ids of the images given (all where none is) that hold annotations
        of every category in catIds; single ids, lists or arrays."""
        imgIds, catIds = _listed(imgIds), _listed(catIds)
        all_ids = self.image_map.ids(self.image_ids)
        if not imgIds and not catIds:
            return all_ids
        ids = set(imgIds) if imgIds else set(all_ids)
        for category in catIds:
            ids &= set(self.catToImgs.get(category, ()))
        if imgIds:
            return [i for i in dict.fromkeys(imgIds) if i in ids]
        return [i for i in all_ids if i in ids]

    def getCatIds(self, catNms: Any = (), supNms: Any = (), catIds: Any = ()) -> list[int]:
        """Ids of the categories named in catNms, of the supercategories in
        supNms and in catIds (each filter applies where given)."""
        catNms, supNms, catIds = _listed(catNms), _listed(supNms), _listed(catIds)
        cats = list(self.cats.items())
        if catNms:
            cats = [(i, c) for i, c in cats if c.get("name") in catNms]
        if supNms:
            cats = [(i, c) for i, c in cats if c.get("supercategory") in supNms]
        if catIds:
            cats = [(i, c) for i, c in cats if i in catIds]
        return [i for i, _ in cats]

    def getAnnIds(
        self, imgIds: Any = (), catIds: Any = (), areaRng: Any = (), iscrowd: Any = None
    ) -> list[int]:
        """Ids of the annotations of the images and categories given (all where
        none is), with area strictly inside areaRng, and of the crowd flag
        iscrowd (None: either); by image in the order of imgIds, else in
        file order."""
        imgIds, catIds, areaRng = _listed(imgIds), _listed(catIds), _listed(areaRng)
        keep = np.ones(len(self.ann_ids), dtype=bool)
        image_keys = None
        if imgIds:
            image_keys = self.image_map.lookup(list(dict.fromkeys(imgIds)))
            keep &= np.isin(self.ann_image, image_keys)
        if catIds:
            keep &= np.isin(self.ann_category, self.category_map.lookup(catIds))
        if areaRng:
            keep &= (self.ann_area > areaRng[0]) & (self.ann_area < areaRng[1])
        if iscrowd is not None:
            keep &= self.ann_crowd == bool(iscrowd)
        rows = np.flatnonzero(keep)
        if image_keys is not None and len(image_keys) > 1:
            order = np.argsort(image_keys, kind="stable")
            position = order[np.searchsorted(image_keys[order], self.ann_image[rows])]
            rows = rows[np.argsort(position, kind="stable")]
        ids = self.ann_id_values
        if isinstance(ids, np.ndarray):
            return ids[rows].tolist()
        return [ids[r] for r in rows.tolist()]

    def loadAnns(self, ids: Any = ()) -> list[dict[str, Any]]:
        return [self.anns[i] for i in _listed(ids)]

    def loadImgs(self, ids: Any = ()) -> list[dict[str, Any]]:
        return [self.imgs[i] for i in _listed(ids)]

    def loadCats(self, ids: Any = ()) -> list[dict[str, Any]]:
        return [self.cats[i] for i in _listed(ids)]

    def showAnns(self, anns, draw_bbox=False, ax=None):
        """Draw annotations on matplotlib axes (default: pyplot's current
        ones): segmentations, keypoints, and boxes with draw_bbox (needs
        matplotlib, the "plot" extra). See trivex_eval.plot.show_annotations."""
        # Imported here: loading annotations does not need the plotting code.
        from .plot import show_annotations

        show_annotations(self, anns, draw_bbox, ax)

    def category_name(self, category_id: int) -> str:
        return str(self.cats.get(category_id, {}).get("name", category_id))


def _listed(ids):
    """Ids as a list: a single id (a string too) or any sequence or array."""
    if isinstance(ids, (str, bytes)) or not hasattr(ids, "__iter__"):
        return [ids]
    if isinstance(ids, np.ndarray):
        return ids.reshape(-1).tolist()
    return list(ids)
