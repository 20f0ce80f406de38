"""The torchmetrics metric at COCO val2017 scale against torchmetrics' own
MeanAveragePrecision (pycocotools backend) on the same tensors: updates in
batches, then compute, each side timed; the figures compared at the end.

    python benchmarks/bench_torchmetrics.py [--images 5000] [--categories 80]
                                            [--detections 100] [--batch 16]

Both sides get float64 tensors and the official float64 thresholds, so that
their numbers agree (ours rounded to torchmetrics' float32). Needs torch,
torchmetrics and pycocotools."""

import argparse
import os
import time
import warnings

import pytest
import torch

from common import use_test_helpers
from datasets import make_arrays
from trivex_eval.torchmetrics import MeanAveragePrecision

use_test_helpers()
from torch_reference import as_tensors, reference_maker  # noqa: E402


def timed(metric, batches, name):
    start = time.perf_counter()
    for preds, target in batches:
        metric.update(preds, target)
    updated = time.perf_counter()
    print(f"  {name}: update {updated - start:.2f} s", flush=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = metric.compute()
    done = time.perf_counter()
    print(f"  {name}: compute {done - updated:.2f} s; total {done - start:.2f} s", flush=True)
    return done - start, values


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--detections", type=int, default=100, help="per image")
    parser.add_argument("--batch", type=int, default=16, help="images per update")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    predictions, targets = make_arrays(args.images, args.categories, args.detections, args.seed)
    batches = [
        (as_tensors(predictions[i : i + args.batch]), as_tensors(targets[i : i + args.batch]))
        for i in range(0, args.images, args.batch)
    ]
    print(
        f"{args.images} images, {args.categories} categories, batches of {args.batch}; "
        f"{len(os.sched_getaffinity(0))} CPUs",
        flush=True,
    )
    ours, our_values = timed(MeanAveragePrecision(), batches, "trivex-eval")
    with pytest.MonkeyPatch.context() as patch:
        theirs, their_values = timed(reference_maker(patch)(), batches, "torchmetrics")
    print(f"ratio: {theirs / ours:.1f}x (torchmetrics total / ours)")
    same = all(
        torch.equal(our_values[k].to(v.dtype), v) for k, v in their_values.items() if k != "classes"
    )
    print(f"the same figures (ours rounded to float32): {same}")


if __name__ == "__main__":
    main()
