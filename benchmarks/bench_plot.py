"""The pictures of `--plot` at COCO val2017 scale (80 categories) and LVIS
scale (1,203 categories): the seconds to draw and write them from an
accumulated box evaluation of seeded synthetic data.

    python benchmarks/bench_plot.py [--images 5000] [--categories 80] [--all-classes]

Only the drawing is timed; the evaluation before it is not."""

import argparse
import inspect
import tempfile
import time

from common import Phases
from trivex_eval import COCO, COCOeval
from trivex_eval.synthetic import generate


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--all-classes", action="store_true", help="a picture per category")
    args = parser.parse_args()
    phase = Phases()
    phase("generating and evaluating the data")
    gt, results = generate(num_images=args.images, num_categories=args.categories)
    coco = COCO(gt)
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox")
    evaluation.evaluate()
    evaluation.accumulate()
    options = {}
    if "all_classes" in inspect.signature(evaluation.plot_precision_recall).parameters:
        options["all_classes"] = args.all_classes
    phase("drawing the pictures")
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        written = evaluation.plot_precision_recall(folder, **options)
        elapsed = time.perf_counter() - start
    phase.done()
    print(f"{len(written)} pictures of {args.categories} categories in {elapsed:.2f} s")


if __name__ == "__main__":
    main()
