"""The whole analysis (every piece of the report: the COCO analysis,
operating points, calibration, the error breakdown, the confusion matrix and
the images with the most errors) against the plain evaluation of the same
loaded data, at val2017 scale (5,000 images, about 36,000 ground truths and
500,000 box results; the tests' seeded generator at its VAL2017 sizes, 80
categories in 10 supercategories). Loading is outside every timing. Also the report as a
whole, pictures and page included.

Run by hand: python benchmarks/bench_analysis.py [--images N] [--repeats R]
"""

import argparse
import tempfile
import time

from common import best_of, use_test_helpers
from trivex_eval import COCO, COCOeval
from trivex_eval.analysis.report import PIECES, Context, write_report

use_test_helpers()
import cocogen  # noqa: E402


def _data(images):
    sizes = cocogen.VAL2017
    if images != sizes.images:
        sizes = cocogen.Sizes(**{**sizes.__dict__, "images": images})
    data = cocogen.generate(2017, "bbox", sizes)
    for n, category in enumerate(data.gt["categories"]):
        category["supercategory"] = f"group{n % 10}"
    return data


def _evaluated(gt, dt):
    evaluation = COCOeval(gt, dt, "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    return evaluation


def _analysis(evaluation, seconds=None):
    # As the report computes them, one context shared by the pieces, but
    # nothing drawn or written; `seconds` collects each piece's time.
    context = Context(evaluation)
    computed = []
    for name, compute in PIECES:
        start = time.perf_counter()
        computed.append(compute(context))
        if seconds is not None:
            seconds[name] = min(seconds.get(name, float("inf")), time.perf_counter() - start)
    return computed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=cocogen.VAL2017.images)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    start = time.perf_counter()
    data = _data(args.images)
    gt = COCO(data.gt)
    dt = gt.loadRes(data.dt)
    print(
        f"data: {len(gt.ann_ids)} ground truths, {len(dt.ann_ids)} results, "
        f"{len(gt.imgs)} images, {len(gt.cats)} categories "
        f"(made and loaded in {time.perf_counter() - start:.1f} s)"
    )
    plain, evaluation = best_of(args.repeats, lambda: _evaluated(gt, dt))
    pieces: dict[str, float] = {}
    analysis, _ = best_of(args.repeats, lambda: _analysis(evaluation, pieces))
    print(f"plain evaluation (evaluate + accumulate): {plain:.3f} s")
    print(f"whole analysis, computed:                 {analysis:.3f} s = {analysis / plain:.2f}x")
    print(
        "  per piece (best of the runs): "
        + ", ".join(f"{name} {seconds:.3f} s" for name, seconds in pieces.items())
    )
    with tempfile.TemporaryDirectory() as folder:
        report, written = best_of(1, lambda: write_report(evaluation, folder))
    print(
        f"report with {len(written.files)} files (pictures, page): {report:.3f} s = "
        f"{report / plain:.2f}x; per piece: "
        + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in written.seconds.items())
    )


if __name__ == "__main__":
    main()
