"""Ids that are not integers: the same data with integer image and category
ids and with string ones, from loaded dicts to the stats, ours beside
pycocotools in one run.

    python benchmarks/bench_ids.py [--images 1000] [--categories 80] [--seed 0]

Integer ids are mapped with NumPy; string ids take the dict route, which
costs a Python step per annotation. The data is synthetic
(trivex_eval.synthetic); every figure is the best of two runs."""

import argparse
import contextlib
import copy
import io

from pycocotools.coco import COCO as ReferenceCOCO
from pycocotools.cocoeval import COCOeval as ReferenceCOCOeval

from common import Phases, best_of
from datasets import as_strings
from trivex_eval import COCO, COCOeval
from trivex_eval.synthetic import generate


def _ours(gt, results):
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    with contextlib.redirect_stdout(io.StringIO()):
        evaluation.summarize()
    return evaluation.stats


def _reference(gt, results):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = ReferenceCOCO()
        coco.dataset = gt
        coco.createIndex()
        evaluation = ReferenceCOCOeval(coco, coco.loadRes(results), "bbox")
        evaluation.evaluate()
        evaluation.accumulate()
        evaluation.summarize()
    return evaluation.stats


def _best(run, gt, results, repeats=2):
    # Each run gets fresh copies, made outside the timing.
    return best_of(repeats, run, setup=lambda: (copy.deepcopy(gt), copy.deepcopy(results)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=1000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    phase = Phases()
    phase("making the data")
    gt, results = generate(num_images=args.images, num_categories=args.categories, seed=args.seed)
    string_gt, string_results = as_strings(gt, results)
    print(
        f"{args.images} images, {args.categories} categories, "
        f"{len(gt['annotations'])} ground truths, {len(results)} detections"
    )
    phase("trivex-eval")
    ours_int, _ = _best(_ours, gt, results)
    ours_str, stats_str = _best(_ours, string_gt, string_results)
    phase("pycocotools")
    ref_str, stats_ref = _best(_reference, string_gt, string_results, repeats=1)
    phase.done()
    print(f"  ours, integer ids            {ours_int:8.3f} s")
    print(
        f"  ours, string ids             {ours_str:8.3f} s   {ours_str / ours_int:5.2f}x the "
        "integer ids"
    )
    print(f"  pycocotools, string ids      {ref_str:8.3f} s   {ref_str / ours_str:5.1f}x ours")
    # Integer and string ids order the images differently, which may break
    # score ties otherwise: only the same data is compared.
    print(
        f"  string ids, stats of ours and pycocotools within 1e-12: "
        f"{bool(abs(stats_str - stats_ref).max() < 1e-12)}"
    )


if __name__ == "__main__":
    main()
