"""The error breakdown against tidecv at COCO val2017 scale, in one run:
`trivex-eval GT RES --tide` (the whole command as a process: loading, the
evaluation, the breakdown, the printed tables) against tidecv's own loading
of the same two files and its evaluation and dAPs (its import excluded).

    python benchmarks/bench_tide.py [--images 5000] [--categories 80] [--seed 0]
        [--repeat 3]

Our two commands take the best of --repeat runs (each a second or less,
so a busy machine's noise would otherwise swamp them); tidecv runs once.

The data is synthetic (trivex_eval.synthetic: about 7.3 objects and 100
detections per image). tidecv's loader raises KeyError on box-only ground
truths, so its copy of the ground truth carries each box as a polygon."""

import argparse
import json
import os
import sys
import tempfile

from common import run_command

REFERENCE = """
import contextlib, io, json, sys, time
from tidecv import TIDE, datasets
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    gt = datasets.COCO(sys.argv[1])
    results = datasets.COCOResult(sys.argv[2])
    tide = TIDE()
    tide.evaluate(gt, results, mode=TIDE.BOX)
    errors = tide.get_all_errors()
seconds = time.perf_counter() - start
run = next(iter(tide.runs.values()))
main = next(iter(errors["main"].values()))
print(json.dumps({"seconds": seconds, "ap": run.ap, "main": main}))
"""


def with_polygons(gt):
    for ann in gt["annotations"]:
        x, y, w, h = ann["bbox"]
        ann["segmentation"] = [[x, y, x + w, y, x + w, y + h, x, y + h]]
    return gt


def best_run(command, repeat):
    """(best wall time, output) of `repeat` runs of `command`."""
    runs = [run_command(command) for _ in range(max(repeat, 1))]
    return min(seconds for seconds, _ in runs), runs[-1][1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    from trivex_eval.synthetic import generate

    gt, results = generate(
        num_images=args.images,
        num_categories=args.categories,
        seed=args.seed,
        gts_per_image=7.3,
        false_positives_per_image=97.0,
        score_decimals=3,
    )
    with tempfile.TemporaryDirectory() as folder:
        gt_path = os.path.join(folder, "instances.json")
        tide_gt_path = os.path.join(folder, "instances_polygons.json")
        res_path = os.path.join(folder, "detections.json")
        with open(gt_path, "w") as handle:
            json.dump(gt, handle)
        with open(res_path, "w") as handle:
            json.dump(results, handle)
        with open(tide_gt_path, "w") as handle:
            json.dump(with_polygons(gt), handle)
        print(
            f"data: {len(gt['images'])} images, {len(gt['categories'])} categories, "
            f"{len(gt['annotations'])} ground truths, {len(results)} detections; "
            f"usable cores: {len(os.sched_getaffinity(0))}"
        )
        del gt, results
        command = [sys.executable, "-m", "trivex_eval", gt_path, res_path]
        ours_time, ours_out = best_run(command + ["--tide"], args.repeat)
        plain_time, _ = best_run(command, args.repeat)
        _, reference_out = run_command([sys.executable, "-c", REFERENCE, tide_gt_path, res_path])
    reference = json.loads(reference_out)
    print(ours_out.split("\n\n", 1)[1] if "\n\n" in ours_out else ours_out)
    print(
        f"tidecv: AP {reference['ap']:.2f}, main dAPs "
        + ", ".join(f"{name} {value:.2f}" for name, value in reference["main"].items())
    )
    print()
    seconds = reference["seconds"]
    print(f"{'':<44}{'trivex-eval':>12}{'tidecv':>10}{'ratio':>9}  target")
    print(
        f"{'error breakdown, wall time':<44}{ours_time:11.2f}s{seconds:9.1f}s"
        f"{seconds / ours_time:8.1f}x  >= 50x"
    )
    # The bound the breakdown's own cost leaves: the command without it.
    print(
        f"{'the same command without --tide':<44}{plain_time:11.2f}s{seconds:9.1f}s"
        f"{seconds / plain_time:8.1f}x"
    )


if __name__ == "__main__":
    main()
