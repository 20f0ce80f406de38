"""The command line's options: the two parsers (the evaluation and the
demo), the checks of each option's text, and the usage error every bad
command line becomes."""

from __future__ import annotations

import argparse
import math
import sys

from ._summary import CLASS_PLOTS
from ._version import distribution_version

PROG = "trivex-eval"


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    # One line on stderr for a bad command line, like every other user error.
    def error(self, message):
        raise UsageError(message)


def _max_dets(text):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"--max-dets must be comma-separated integers, such as 1,10,100; got {text!r}"
        ) from None
    if len(values) < 3 or any(v < 0 for v in values):
        raise argparse.ArgumentTypeError(
            f"--max-dets needs at least three non-negative limits, such as 1,10,100; got {text!r}"
        )
    # The JSON output names the recall metrics after the limits (AR1, AR10, ...).
    if len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(
            f"--max-dets limits must differ from each other; got {text!r}"
        )
    return values


def _iou_thrs(text):
    values = []
    for item in text.split(","):
        try:
            value = float(item)
        except ValueError:
            value = math.nan
        if not 0.0 <= value <= 1.0:
            raise argparse.ArgumentTypeError(
                f"--iou-thrs must be comma-separated numbers from 0 to 1, such as "
                f"0.5,0.75; got {text!r}"
            )
        values.append(value)
    if len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(
            f"--iou-thrs thresholds must differ from each other; got {text!r}"
        )
    return values


def _ids(text):
    # Integers where they read as integers; anything else stays a string, to be
    # looked up as it is (ids need not be numbers).
    items = text.split(",")
    if any(not item.strip() for item in items):
        raise argparse.ArgumentTypeError(
            f"must be comma-separated ids, such as 1,2,3; got {text!r}"
        )
    ids = []
    for item in items:
        item = item.strip()
        try:
            ids.append(int(item))
        except ValueError:
            ids.append(item)
    return ids


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer; got {text!r}")
    return value


class _Version(argparse.Action):
    """argparse's version action, reading the version only when asked."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show the version and exit",
        )

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(f"{PROG} {distribution_version()}\n")
        parser.exit()


def _common(parser):
    parser.add_argument("--version", action=_Version)
    parser.add_argument(
        "--max-dets",
        type=_max_dets,
        default=None,
        metavar="N,N,N",
        help="detection limits (default 1,10,100; 20 for keypoints)",
    )
    parser.add_argument(
        "--iou-thrs",
        type=_iou_thrs,
        default=None,
        metavar="T,T,...",
        help="IoU thresholds (default 0.50,0.55,...,0.95)",
    )
    parser.add_argument(
        "--img-ids",
        type=_ids,
        default=None,
        metavar="ID,...",
        help="evaluate only these images (default: all)",
    )
    parser.add_argument(
        "--cat-ids",
        type=_ids,
        default=None,
        metavar="ID,...",
        help="evaluate only these categories (default: all)",
    )
    parser.add_argument(
        "--no-cats",
        action="store_true",
        help="class-agnostic: match detections to ground truths of any category",
    )
    parser.add_argument(
        "--corrected",
        action="store_true",
        help="the sound alternatives to relied-upon official rules: segm results take "
        "their mask area, LVIS keeps annotations of area 0 (default: the official rules)",
    )
    parser.add_argument(
        "--per-class",
        action="store_true",
        help="also print AP, AP50, AP75, APs/m/l and AR per category",
    )
    parser.add_argument(
        "--json",
        metavar="OUT",
        help="write the statistics (and per-class values) as JSON; "
        "'-' writes them to stdout and the summary to stderr",
    )
    parser.add_argument(
        "--tide",
        action="store_true",
        help="also print TIDE's error breakdown: the dAP of each error type (bbox and segm)",
    )
    parser.add_argument(
        "--plot",
        metavar="DIR",
        help="write precision-recall curves and a per-class AP chart as PNG files into "
        f"DIR (needs matplotlib); per-class curves of the {CLASS_PLOTS} best and the "
        f"{CLASS_PLOTS} worst categories by AP",
    )
    parser.add_argument(
        "--plot-all-classes",
        action="store_true",
        help="with --plot: a precision-recall picture for every category",
    )
    parser.add_argument(
        "--iou-type",
        default="bbox",
        help='"bbox" (boxes, the default), "segm" (masks) or "keypoints" (person '
        "keypoints, by OKS)",
    )
    parser.add_argument(
        "--lvis",
        action="store_true",
        help="LVIS federated evaluation of boxes or masks (an LVIS ground truth; "
        "300 detections per image)",
    )
    parser.add_argument(
        "--analyze",
        metavar="DIR",
        help="write the analyses (JSON, CSV, PNG) and an HTML page, DIR/index.html, "
        "into DIR (needs matplotlib)",
    )


def parsers():
    main = Parser(
        prog=PROG,
        description="The official COCO evaluation of a results file against a "
        "ground-truth file, for boxes, masks or person keypoints, or with --lvis "
        "the LVIS evaluation of boxes or masks, with the official numbers (use "
        "'trivex-eval demo' for a synthetic example).",
    )
    main.add_argument("ground_truth", metavar="GT.json")
    main.add_argument("results", metavar="RESULTS.json")
    _common(main)
    demo = Parser(
        prog=f"{PROG} demo",
        description="Evaluate a seeded synthetic ground truth and results set: boxes, "
        "masks or person keypoints, or LVIS data with --lvis; the other options are "
        "the command's.",
    )
    demo.add_argument(
        "--images", type=_positive, default=300, help="number of images (default 300)"
    )
    demo.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    demo.add_argument(
        "--write",
        metavar="DIR",
        help="also write the data as DIR/gt.json and DIR/results.json, "
        "for the command's first form",
    )
    _common(demo)
    return main, demo
