"""Times our core beside pycocotools on the same prepared inputs.

    python benchmarks/bench_core.py [--images 5000 500] [--seed 0] [--repeat 3]

For each size (by default COCO val2017 scale, 5,000 images, 80 categories,
about 36,000 ground truths and 500,000 detections, and a tenth of it) it
generates bbox data, lets pycocotools prepare it (its _prepare and IoU
matrices, not timed as part of any comparison) and then times:

- pycocotools: its evaluateImg loop, and its accumulate;
- ours, on exactly those inputs (Dataset filling and IoU lists built
  beforehand and not timed): COCOevalEvaluateImages + COCOevalAccumulate,
  and COCOevalEvaluateAccumulate;
- the fixed cost of our call: COCOevalEvaluateAccumulate with no area
  ranges, that is argument conversion, dataset parsing, grids and
  validation without any matching or accumulation.

Our calls are timed `--repeat` times and the best time is shown. Peak memory
is the largest resident set seen above the level at the start of each step
(sampled every 5 ms), and the process's peak at the end.
"""

import argparse
import contextlib
import copy
import dataclasses
import io
import os

import numpy as np

from common import Phases, peak_rss_bytes, timed_with_memory, use_test_helpers

use_test_helpers()
import cocogen  # noqa: E402
import reference_bridge as bridge  # noqa: E402
import trivex_eval_api_cpp as m  # noqa: E402


def reference_prepare(data):
    """pycocotools' evaluate() up to its per-image loop: the prepared data and
    the IoU matrices."""
    evaluator = bridge.make_evaluator(data, "bbox")
    params = evaluator.params
    params.imgIds = list(np.unique(params.imgIds))
    params.catIds = list(np.unique(params.catIds))
    params.maxDets = sorted(params.maxDets)
    with contextlib.redirect_stdout(io.StringIO()):
        evaluator._prepare()
    evaluator.ious = {
        (image_id, category_id): evaluator.computeIoU(image_id, category_id)
        for image_id in params.imgIds
        for category_id in params.catIds
    }
    # evaluate() keeps this copy after its loop; the loop does not change params.
    evaluator._paramsEval = copy.deepcopy(params)
    return evaluator


def reference_evaluate_images(evaluator):
    params = evaluator.params
    limit = params.maxDets[-1]
    evaluator.evalImgs = [
        evaluator.evaluateImg(image_id, category_id, area, limit)
        for category_id in params.catIds
        for area in params.areaRng
        for image_id in params.imgIds
    ]
    evaluator._paramsEval = copy.deepcopy(params)


def reference_accumulate(evaluator):
    with contextlib.redirect_stdout(io.StringIO()):
        evaluator.accumulate()


def lean_inputs(inputs, evaluator):
    """The same evaluation from lean dicts, holding only the fields we read."""
    lean = copy.copy(inputs)
    lean.gt_dataset, lean.dt_dataset = m.Dataset(), m.Dataset()
    for store, prepared, keys in (
        (lean.gt_dataset, evaluator._gts, ("id", "area", "iscrowd", "ignore")),
        (lean.dt_dataset, evaluator._dts, ("id", "area", "score")),
    ):
        for (image_id, category_id), anns in prepared.items():
            for ann in anns:
                store.append(float(image_id), float(category_id), {k: ann[k] for k in keys})
    return lean


def print_ratios(reference, ours_one, ours_lean, ours_two, ours_fixed):
    print(
        f"  ratio pycocotools (loop + accumulate) / ours EvaluateAccumulate: "
        f"{reference / ours_one:8.1f}x  (target >= 100x)"
    )
    print(
        f"  ratio pycocotools (loop + accumulate) / ours EvaluateAccumulate, lean dicts: "
        f"{reference / ours_lean:8.1f}x"
    )
    print(
        f"  ratio pycocotools (loop + accumulate) / ours EvaluateImages + Accumulate: "
        f"{reference / ours_two:8.1f}x"
    )
    print(
        f"  ratio ours EvaluateAccumulate / same with no area ranges: "
        f"{ours_one / ours_fixed:8.2f}x  (target <= 1.5x)",
        flush=True,
    )


def run(images, seed, repeat):
    sizes = dataclasses.replace(
        cocogen.VAL2017, images=images, floods=cocogen.VAL2017.floods[: max(1, images // 100)]
    )
    rows = []

    def row(name, seconds, mib):
        rows.append((name, seconds, mib))
        print(f"  {name:<48} {seconds:9.3f} s  {mib:8.1f} MiB", flush=True)

    print(f"\n== {images} images ==", flush=True)
    phase = Phases()
    phase("making the data")
    seconds, mib, data = timed_with_memory(lambda: cocogen.generate(seed, "bbox", sizes))
    print(
        f"  data: {len(data.gt['images'])} images, {len(data.gt['categories'])} categories,"
        f" {len(data.gt['annotations'])} ground truths, {len(data.dt)} detections"
        f" (generated in {seconds:.1f} s)",
        flush=True,
    )
    phase("the setup of both sides")
    seconds, mib, evaluator = timed_with_memory(lambda: reference_prepare(data))
    row("pycocotools _prepare + IoUs (setup)", seconds, mib)
    seconds, mib, inputs = timed_with_memory(lambda: bridge.bridge_inputs(evaluator))
    row("ours: Dataset filling + IoU lists (setup)", seconds, mib)

    def two_calls():
        evaluations = m.COCOevalEvaluateImages(*inputs.evaluate_images_args())
        return m.COCOevalAccumulate(inputs.params, evaluations)

    def one_call():
        return m.COCOevalEvaluateAccumulate(*inputs.evaluate_accumulate_args())

    no_areas = copy.copy(inputs.params)
    no_areas.areaRng = []

    def fixed_cost():
        return m.COCOevalEvaluateAccumulate(*inputs.evaluate_accumulate_args(no_areas))

    phase("trivex-eval core")
    ours_two, mib, result_two = timed_with_memory(two_calls, repeat)
    row("ours: EvaluateImages + Accumulate", ours_two, mib)
    ours_one, mib, result_one = timed_with_memory(one_call, repeat)
    row("ours: EvaluateAccumulate", ours_one, mib)
    ours_fixed, mib, _ = timed_with_memory(fixed_cost, repeat)
    row("ours: EvaluateAccumulate, no area ranges", ours_fixed, mib)

    lean = lean_inputs(inputs, evaluator)
    ours_lean, mib, result_lean = timed_with_memory(
        lambda: m.COCOevalEvaluateAccumulate(*lean.evaluate_accumulate_args()), repeat
    )
    row("ours: EvaluateAccumulate, lean dicts", ours_lean, mib)

    phase("pycocotools evaluateImg and accumulate")
    ref_images, mib, _ = timed_with_memory(lambda: reference_evaluate_images(evaluator))
    row("pycocotools: evaluateImg loop", ref_images, mib)
    ref_accumulate, mib, _ = timed_with_memory(lambda: reference_accumulate(evaluator))
    row("pycocotools: accumulate", ref_accumulate, mib)

    phase.done()
    # The numbers must be the same, or the times mean nothing.
    for name in ("precision", "recall", "scores"):
        np.testing.assert_allclose(result_one[name], evaluator.eval[name], rtol=0, atol=1e-12)
        np.testing.assert_array_equal(result_one[name], result_two[name])
        np.testing.assert_array_equal(result_one[name], result_lean[name])

    print_ratios(ref_images + ref_accumulate, ours_one, ours_lean, ours_two, ours_fixed)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, nargs="+", default=[5000, 500])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"hardware threads: {os.cpu_count()}, usable: {len(os.sched_getaffinity(0))}")
    for images in args.images:
        run(images, args.seed, args.repeat)
    peak = peak_rss_bytes() / 2**20
    print(f"\nprocess peak resident set: {peak:.0f} MiB")


if __name__ == "__main__":
    main()
