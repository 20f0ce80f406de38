"""COCOevalEvaluateImages against pycocotools' COCOeval.evaluateImg.

Run by hand: python benchmarks/bench_evaluate.py [--images N] [--categories C]
"""

import os
import time

import numpy as np

from coco_scale import Workload, parse_args
from common import Phases, best_of


def conversion_seconds(workload, repeats):
    """The call with one image id too many.

    The IoU list then fails the first shape check, which runs right after the
    arguments have been converted and before either dataset is read, so this
    times the argument conversion alone (almost all of it the nested IoUs).
    """
    image_ids = workload.image_ids + [-1.0]

    def call():
        try:
            workload.evaluate_images(image_ids=image_ids)
        except RuntimeError as error:
            assert "must contain one entry per image" in str(error)
        else:
            raise AssertionError("the shape check did not fire")

    return best_of(repeats, call)[0]


def agree(ours, reference):
    """Our records hold what pycocotools' dicts hold, cell by cell."""
    if len(ours) != len(reference):
        return False
    for record, expected in zip(ours, reference):
        state = record.__getstate__()
        if expected is None:
            if any(state):
                return False
            continue
        matches = np.asarray(expected["dtMatches"]).ravel().astype(np.int64).tolist()
        ignores = np.asarray(expected["dtIgnore"]).ravel().astype(bool).tolist()
        gt_ignores = np.asarray(expected["gtIgnore"]).astype(bool).tolist()
        if (
            state[0] != matches
            or state[4] != ignores
            or state[3] != gt_ignores
            or state[2] != [float(s) for s in expected["dtScores"]]
        ):
            return False
    return True


def main():
    args = parse_args(__doc__)
    start = time.perf_counter()
    phase = Phases()
    phase("making the workload")
    workload = Workload(args.images, args.categories, args.seed)
    print(f"workload: {workload.describe()}")
    print(f"hardware threads: {os.cpu_count()}")
    print(
        f"setup (data, pycocotools _prepare + computeIoU, our inputs): "
        f"{time.perf_counter() - start:.1f} s"
    )

    phase("trivex-eval per-image evaluation")
    ours, records = best_of(args.repeats, workload.evaluate_images)
    conversion = conversion_seconds(workload, args.repeats)
    no_ranges = best_of(args.repeats, lambda: workload.evaluate_images(area_ranges=[]))[0]

    start = time.perf_counter()
    phase("pycocotools evaluateImg loop")
    reference = workload.reference_evaluate_images()
    reference_seconds = time.perf_counter() - start

    phase.done()
    print(f"cells (category x area range x image): {len(records)}")
    print(f"COCOevalEvaluateImages, whole call (best of {args.repeats}): {ours:.3f} s")
    print(
        f"  argument conversion (call failing the first shape check): "
        f"{conversion:.3f} s ({100 * conversion / ours:.0f}% of the call)"
    )
    print(
        f"  conversion + dataset parsing + shape checks + ranking, no matching "
        f"(call with no area ranges): {no_ranges:.3f} s"
    )
    print(f"  rest of the call (matching, records to Python): {ours - conversion:.3f} s")
    print(f"pycocotools COCOeval.evaluateImg loop (one run): {reference_seconds:.3f} s")
    print(
        f"ratio pycocotools / COCOevalEvaluateImages: {reference_seconds / ours:.1f}x "
        f"({reference_seconds / (ours - conversion):.1f}x without conversion)"
    )
    print(f"records agree with pycocotools in every cell: {agree(records, reference)}")


if __name__ == "__main__":
    main()
