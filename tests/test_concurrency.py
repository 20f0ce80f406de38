"""Several Python threads evaluating at once give the results of one thread.

The evaluation entry points release the interpreter lock only around their
worker phases, which touch no Python object and no Dataset; every read of a
Dataset happens with the lock held and copies what it needs. So threads may
share datasets, and another thread may append to a dataset meanwhile without
any risk to memory. What an evaluation sees of a dataset that is being
appended to under the keys it reads depends on timing, though, so the
appending thread here writes to a separate dataset and, in the shared ground
truth, only under image ids that no evaluation reads.
"""

import copy
import random
import threading
import time

import numpy as np
import pytest

import trivex_eval_api_cpp as m
from conftest import make_params

THREADS = 4
ROUNDS = 3


def synthetic(seed, images=24, categories=4, per_pair=6):
    """Two datasets and IoU matrices in the order the evaluation expects."""
    rng = np.random.default_rng(seed)
    gt, dt = m.Dataset(), m.Dataset()
    image_ids = [float(i + 1) for i in range(images)]
    category_ids = [float(c + 1) for c in range(categories)]
    next_id = 1
    ious = []
    for img in image_ids:
        row = []
        for cat in category_ids:
            g = int(rng.integers(0, per_pair))
            d = int(rng.integers(0, per_pair + 2))
            for _ in range(g):
                gt.append(
                    img,
                    cat,
                    {
                        "id": next_id,
                        "area": float(rng.uniform(10, 20000)),
                        "iscrowd": int(rng.random() < 0.1),
                    },
                )
                next_id += 1
            scores = rng.random(d)
            for score in scores:
                dt.append(
                    img,
                    cat,
                    {"id": next_id, "score": float(score), "area": float(rng.uniform(10, 20000))},
                )
                next_id += 1
            ranked = min(d, 100) if g else 0
            row.append(rng.random((ranked, g)).tolist())
        ious.append(row)
    return gt, dt, image_ids, category_ids, ious


def table(result):
    """What must agree between two accumulation results (not the date)."""
    return (
        result["counts"],
        result["evaluations_size"],
        result["matched"],
        result["precision"].tobytes(),
        result["recall"].tobytes(),
        result["scores"].tobytes(),
    )


@pytest.fixture(scope="module")
def workload():
    shared = synthetic(1)
    other = synthetic(2)
    params = {}
    for name, (_, _, image_ids, category_ids, _) in (("shared", shared), ("other", other)):
        params[name] = make_params(imgIds=image_ids, catIds=category_ids)
    return shared, other, params


def jobs(shared, other, params, own):
    """Named calls; `own` is a thread's private copy of the other datasets."""
    gt, dt, image_ids, category_ids, ious = shared
    own_gt, own_dt = own
    _, _, other_images, other_categories, other_ious = other
    p = params["shared"]
    records = m.COCOevalEvaluateImages(
        p.areaRng, p.maxDets[-1], p.iouThrs, ious, gt, dt, image_ids, category_ids, True
    )

    def evaluate_images():
        out = m.COCOevalEvaluateImages(
            p.areaRng, p.maxDets[-1], p.iouThrs, ious, gt, dt, image_ids, category_ids, True
        )
        return [r.__getstate__() for r in out]

    def accumulate():
        return table(m.COCOevalAccumulate(p, records))

    def evaluate_accumulate_shared():
        return table(m.COCOevalEvaluateAccumulate(p, ious, gt, dt, image_ids, category_ids, True))

    def evaluate_accumulate_own():
        return table(
            m.COCOevalEvaluateAccumulate(
                params["other"], other_ious, own_gt, own_dt, other_images, other_categories, True
            )
        )

    return {
        f.__name__: f
        for f in (evaluate_images, accumulate, evaluate_accumulate_shared, evaluate_accumulate_own)
    }


def test_threads_agree_with_sequential_calls(workload):
    shared, other, params = workload
    gt, _, _, _, _ = shared
    baseline = {
        name: call() for name, call in jobs(shared, other, params, (other[0], other[1])).items()
    }
    gt_size = len(gt)
    # The workload matches something, and both ways to accumulate agree.
    assert baseline["accumulate"][2]
    assert baseline["accumulate"] == baseline["evaluate_accumulate_shared"]

    barrier = threading.Barrier(THREADS + 1)
    results, errors, spans = [], [], []
    appended = m.Dataset()
    stop = threading.Event()

    def evaluator(seed):
        try:
            own = (copy.deepcopy(other[0]), copy.deepcopy(other[1]))
            calls = list(jobs(shared, other, params, own).items()) * ROUNDS
            random.Random(seed).shuffle(calls)
            barrier.wait()
            for name, call in calls:
                start = time.perf_counter()
                outcome = call()
                spans.append((start, time.perf_counter()))
                results.append((name, outcome))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def appender():
        barrier.wait()
        n = 0
        while not stop.is_set() or n < 1000:
            appended.append(n % 97, n % 5, {"id": n, "score": 0.5})
            # Image ids 1000 and up are read by no evaluation.
            gt.append(1000 + n % 50, 1, {"id": 10**6 + n})
            n += 1
        return n

    workers = [threading.Thread(target=evaluator, args=(seed,)) for seed in range(THREADS)]
    for worker in workers:
        worker.start()
    counter = threading.Thread(target=lambda: spans.append(("appended", appender())))
    counter.start()
    for worker in workers:
        worker.join()
    stop.set()
    counter.join()

    assert errors == []
    assert len(results) == THREADS * ROUNDS * len(baseline)
    for name, outcome in results:
        assert outcome == baseline[name], name
    # The calls really ran side by side: some of their spans overlap.
    timed = sorted(s for s in spans if s[0] != "appended")
    assert any(later[0] < earlier[1] for earlier, later in zip(timed, timed[1:]))

    n = next(s[1] for s in spans if s[0] == "appended")
    assert len(appended) == min(n, 97 * 5)
    assert sum(len(appended.get(i, c)) for i in range(97) for c in range(5)) == n
    assert len(gt) == gt_size + min(n, 50)


def _flipping(array, index, values, stop):
    """Writes values[0], values[1], ... to array[index] in turn until `stop`."""
    i = 0
    while not stop.is_set():
        array[index] = values[i % len(values)]
        i += 1


def _grouped_call(name):
    """call(dt_offsets, gt_offsets) -> (values, blocks) of one of the three
    grouped similarity calls, on inputs of 300 rows."""
    from trivex_eval import _native

    n = 300
    rng = np.random.default_rng(5)
    boxes = np.column_stack([rng.uniform(0, 50, (n, 2)), rng.uniform(1, 50, (n, 2))])
    crowd = np.zeros(n, dtype=bool)
    keypoints = rng.uniform(0, 50, (n, 6))
    areas = boxes[:, 2] * boxes[:, 3]
    masks = _native.masks_from_boxes(boxes, 64, 64)
    rows = np.arange(n, dtype=np.int64)
    calls = {
        "box": lambda d, g: _native.grouped_box_iou(boxes, boxes, crowd, d, g),
        "oks": lambda d, g: _native.grouped_oks(
            keypoints, keypoints, boxes, areas, np.full(2, 0.5), d, g, 2
        ),
        "mask": lambda d, g: _native.grouped_mask_iou(masks, rows, masks, rows, crowd, d, g, 2),
    }
    return calls[name]


@pytest.mark.parametrize("name", ["box", "oks", "mask"])
def test_offsets_changed_during_a_grouped_call(name):
    """Another thread switching a ground-truth offset between two valid lists
    while the call runs without the lock (598 or 89402 pairs): the call reads
    its own copy, so it gives the answer of one of the two lists and never
    writes past its output."""
    call = _grouped_call(name)
    dt_offsets = np.array([0, 1, 300], dtype=np.int64)
    answers = [call(dt_offsets, np.array([0, middle, 300])) for middle in (299, 1)]
    shared = np.array([0, 299, 300], dtype=np.int64)
    stop = threading.Event()
    writer = threading.Thread(target=_flipping, args=(shared, 1, (299, 1), stop))
    writer.start()
    try:
        for _ in range(40):
            values, blocks = call(dt_offsets, shared)
            assert any(np.array_equal(blocks, b) and np.array_equal(values, v) for v, b in answers)
    finally:
        stop.set()
        writer.join()


class _SlowNumber:
    """A NumPy-looking number read by Python code, so that other threads run
    while native code reads it."""

    @property
    def __class__(self):
        return np.float64

    def __float__(self):
        return float(sum(range(50)) > 0)


def test_lists_changed_during_number_lists():
    """Another thread shrinking, growing and replacing the entries and their
    lists while number_lists reads them: every call reads a consistent
    snapshot of ones and never memory beyond a list."""
    from trivex_eval import _native

    entries = [{"keypoints": [_SlowNumber(), 1.0, _SlowNumber()]} for _ in range(30)]
    stop = threading.Event()

    def change():
        while not stop.is_set():
            for entry in list(entries):
                entry["keypoints"] = [1.0] * random.randint(0, 4)
            del entries[random.randint(0, len(entries)) :]
            entries.extend({"keypoints": [_SlowNumber()] * random.randint(0, 3)} for _ in range(30))

    writer = threading.Thread(target=change)
    writer.start()
    try:
        for _ in range(200):
            values, lengths, bad = _native.number_lists(entries, "keypoints")
            assert bad == -1
            assert lengths.sum() == len(values) and np.all(values == 1.0)
    finally:
        stop.set()
        writer.join()
