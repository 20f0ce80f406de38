"""COCOevalAccumulate against pycocotools' COCOeval.accumulate.

Both accumulate the same per-image results: ours from COCOevalEvaluateImages,
pycocotools' from its own evaluateImg, on identical data and IoUs.
Run by hand: python benchmarks/bench_accumulate.py [--images N] [--categories C]
"""

import contextlib
import copy
import io
import os
import time

import numpy as np

import trivex_eval_api_cpp as m
from coco_scale import Workload, parse_args
from common import Phases, best_of


def main():
    args = parse_args(__doc__)
    start = time.perf_counter()
    phase = Phases()
    phase("making the workload and both per-image evaluations")
    workload = Workload(args.images, args.categories, args.seed)
    records = workload.evaluate_images()
    evaluator = workload.evaluator
    evaluator.evalImgs = workload.reference_evaluate_images()
    evaluator._paramsEval = copy.deepcopy(evaluator.params)
    print(f"workload: {workload.describe()}")
    print(f"hardware threads: {os.cpu_count()}")
    print(f"setup (data, IoUs, both per-image evaluations): {time.perf_counter() - start:.1f} s")

    phase("trivex-eval accumulate")
    params = evaluator._paramsEval
    ours, result = best_of(args.repeats, lambda: m.COCOevalAccumulate(params, records))

    start = time.perf_counter()
    phase("pycocotools accumulate")
    with contextlib.redirect_stdout(io.StringIO()):
        evaluator.accumulate()
    reference_seconds = time.perf_counter() - start

    phase.done()
    print(f"records: {len(records)}, tables (T, R, K, A, M): {result['counts']}")
    print(f"COCOevalAccumulate (best of {args.repeats}): {ours:.3f} s")
    print(f"pycocotools COCOeval.accumulate (one run): {reference_seconds:.3f} s")
    print(f"ratio pycocotools / COCOevalAccumulate: {reference_seconds / ours:.1f}x")
    for key in ("precision", "recall", "scores"):
        difference = np.max(np.abs(result[key] - evaluator.eval[key]))
        print(f"largest |difference| in {key}: {difference:.3g}")


if __name__ == "__main__":
    main()
