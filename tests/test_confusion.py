"""The confusion matrix: its diagonal against pycocotools' own matching, its
margins, the supervision convention against supervision itself, and its
files and heatmap."""

import json

import numpy as np
import pytest

from cocogen import SMALL, Sizes, generate
from official import official_cocoeval
from trivex_eval import COCO, COCOeval, _columnar
from trivex_eval.analysis import confusion_matrix
from trivex_eval.analysis.confusion_plot import shown


def evaluated(data, iou_type="bbox"):
    gt = COCO(data.gt)
    ev = COCOeval(gt, gt.loadRes(data.dt), iou_type)
    ev.evaluate()
    return ev


def official_found(data, iou_type, iou, score):
    """Per category, pycocotools' true positives scored at least `score`,
    at IoU `iou`, area "all", 100 detections."""
    official = official_cocoeval(data.gt, data.dt, iou_type, lambda p: setattr(p, "iouThrs", [iou]))
    found = np.zeros(len(official.params.catIds), dtype=np.int64)
    for record in official.evalImgs:
        if record is None or record["aRng"] != [0, 1e10]:
            continue
        k = official.params.catIds.index(record["category_id"])
        scores = np.array(record["dtScores"])
        hit = (np.array(record["dtMatches"][0]) > 0) & ~np.array(record["dtIgnore"][0])
        found[k] += int((hit & (scores >= score)).sum())
    return found


CASES = [
    pytest.param(7, "bbox", 0.5, 0.3, id="bbox"),
    pytest.param(12, "bbox", 0.75, 0.0, id="bbox-all-scores"),
    pytest.param(3, "polygon", 0.5, 0.5, id="segm"),
]


@pytest.mark.parametrize(("seed", "kind", "iou", "score"), CASES)
def test_diagonal_is_the_official_matching_and_margins_add_up(seed, kind, iou, score):
    data = generate(seed, kind)
    iou_type = "bbox" if kind == "bbox" else "segm"
    c = confusion_matrix(evaluated(data, iou_type), iou, score)
    size = len(c.category_ids)
    np.testing.assert_array_equal(
        np.diag(c.matrix)[:size], official_found(data, iou_type, iou, score)
    )
    # Every ground truth not ignored is in its row exactly once.
    gt_ids = [a["category_id"] for a in data.gt["annotations"] if not a.get("iscrowd", 0)]
    per_category = [gt_ids.count(cid) for cid in c.category_ids]
    assert c.matrix[:size].sum(1).tolist() == per_category
    assert c.matrix[size, size] == 0


def supervision_matrix(data, iou, score):
    sv = pytest.importorskip("supervision")
    ids = [c["id"] for c in data.gt["categories"]]
    images = sorted(i["id"] for i in data.gt["images"])

    def xyxy(boxes):
        boxes = np.array(boxes, dtype=np.float64).reshape(-1, 4)
        return np.concatenate((boxes[:, :2], boxes[:, :2] + boxes[:, 2:]), axis=1)

    predictions, targets = [], []
    for image in images:
        dts = [d for d in data.dt if d["image_id"] == image]
        gts = [
            a for a in data.gt["annotations"] if a["image_id"] == image and not a.get("iscrowd", 0)
        ]
        predictions.append(
            sv.Detections(
                xyxy=xyxy([d["bbox"] for d in dts]),
                class_id=np.array([ids.index(d["category_id"]) for d in dts], dtype=int),
                confidence=np.array([d["score"] for d in dts], dtype=np.float64),
            )
        )
        targets.append(
            sv.Detections(
                xyxy=xyxy([a["bbox"] for a in gts]),
                class_id=np.array([ids.index(a["category_id"]) for a in gts], dtype=int),
            )
        )
    names = [str(i) for i in ids]
    return sv.ConfusionMatrix.from_detections(
        predictions, targets, names, conf_threshold=score, iou_threshold=iou
    ).matrix


@pytest.mark.parametrize(
    ("seed", "sizes", "iou", "score"),
    [(7, SMALL, 0.5, 0.3), (21, Sizes(images=50, categories=5), 0.6, 0.1), (4, SMALL, 0.5, 0.0)],
)
def test_supervision_convention_equals_supervision(seed, sizes, iou, score):
    data = generate(seed, "bbox", sizes)
    ours = confusion_matrix(evaluated(data), iou, score, convention="supervision")
    np.testing.assert_array_equal(ours.matrix, supervision_matrix(data, iou, score))


def small_evaluation():
    """Image 1: a ground truth of category 1 found only by a detection of
    category 2, a crowd of category 2 with a detection inside it, and a
    stray detection; image 2: a detection and no ground truth; image 3: a
    ground truth and no detection."""

    def ann(n, image, category, box, **extra):
        return {"id": n, "image_id": image, "category_id": category, "bbox": box, **extra}

    gt = {
        "images": [{"id": i, "width": 200, "height": 200} for i in (1, 2, 3)],
        "categories": [{"id": 1, "name": "one"}, {"id": 2, "name": "two"}],
        "annotations": [
            ann(1, 1, 1, [0, 0, 10, 10], area=100, iscrowd=0),
            ann(2, 1, 2, [50, 50, 40, 40], area=1600, iscrowd=1),
            ann(3, 3, 1, [0, 0, 10, 10], area=100, iscrowd=0),
        ],
    }
    dt = [
        ann(1, 1, 2, [0, 0, 10, 10], score=0.9),
        ann(2, 1, 2, [55, 55, 10, 10], score=0.8),
        ann(3, 1, 1, [100, 100, 5, 5], score=0.7),
        ann(4, 2, 1, [0, 0, 10, 10], score=0.6),
    ]
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(dt), "bbox")
    evaluation.evaluate()
    return evaluation


@pytest.mark.parametrize(
    ("convention", "expected"),
    [
        # The detection inside the crowd matches it and is left out.
        pytest.param("coco", [[0, 1, 1], [0, 0, 0], [2, 0, 0]], id="coco"),
        # Crowds take no part: that detection found nothing.
        pytest.param("supervision", [[0, 1, 1], [0, 0, 0], [2, 1, 0]], id="supervision"),
    ],
)
def test_confusions_crowds_and_empty_images(convention, expected):
    c = confusion_matrix(small_evaluation(), 0.5, 0.5, convention)
    assert c.matrix.tolist() == expected


@pytest.mark.parametrize("convention", ["coco", "supervision"])
@pytest.mark.parametrize("kind", ["bbox", "polygon"])
def test_the_same_matrix_for_any_worker_count(monkeypatch, kind, convention):
    evaluation = evaluated(generate(5, kind), "bbox" if kind == "bbox" else "segm")
    matrices = []
    for workers in (1, 3, 8):
        monkeypatch.setattr(_columnar, "worker_count", lambda: workers)
        matrices.append(confusion_matrix(evaluation, 0.5, 0.1, convention).matrix)
    off_diagonal = matrices[0][:-1, :-1] - np.diag(np.diag(matrices[0][:-1, :-1]))
    assert off_diagonal.sum() > 0
    for matrix in matrices[1:]:
        np.testing.assert_array_equal(matrix, matrices[0])


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"iou_threshold": 2}, ValueError, "iou_threshold must lie in"),
        ({"score_threshold": "high"}, TypeError, "score_threshold must be a number"),
        ({"convention": "yolo"}, ValueError, "convention must be"),
    ],
)
def test_bad_options(options, error, message):
    with pytest.raises(error, match=message):
        confusion_matrix(evaluated(generate(1, "bbox")), **options)


def test_files_and_heatmap_show_the_matrix(tmp_path, monkeypatch):
    from matplotlib.figure import Figure
    from PIL import Image

    data = generate(7, "bbox", Sizes(images=40, categories=12))
    c = confusion_matrix(evaluated(data), 0.5, 0.2)
    drawn = {}
    save = Figure.savefig

    def savefig(figure, path, **options):
        drawn[str(path)] = figure.axes[0].images[0].get_array()
        return save(figure, path, **options)

    monkeypatch.setattr(Figure, "savefig", savefig)
    paths = c.write(tmp_path, top=5, normalize=True)
    labels, values = shown(c, 5, True)
    names = {cat["id"]: cat["name"] for cat in data.gt["categories"]}
    top = np.sort(c.most_confused(5))
    assert labels == [names[c.category_ids[k]] for k in top] + ["background"]
    np.testing.assert_array_equal(np.asarray(drawn[str(paths[2])]), values)
    with Image.open(paths[2]) as image:
        assert image.size == (int((2.5 + 0.32 * 6 + 1.0) * 100), int((2.5 + 0.32 * 6) * 100))
    assert json.loads(paths[0].read_text())["matrix"] == c.matrix.tolist()
    assert np.allclose(c.normalized().sum(1)[c.matrix.sum(1) > 0], 1.0)
