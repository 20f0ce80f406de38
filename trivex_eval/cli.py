"""Command line: evaluate a COCO results file against a ground-truth file.

    trivex-eval GT.json RESULTS.json [--iou-type bbox|segm|keypoints]
                [--max-dets 1,10,100] [--per-class] [--json OUT] [--plot DIR]
    trivex-eval --lvis GT.json RESULTS.json [--iou-type bbox|segm] [--json OUT]
    trivex-eval demo [--images N] [--seed S] [--per-class] [--json OUT] [--plot DIR]
"""

import argparse
import json
import sys
import warnings
import time

from .coco import COCO, COCOFormatError
from .cocoeval import COCOeval
from .plot import require_matplotlib

PROG = "trivex-eval"


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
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
            f"--max-dets needs at least three non-negative limits, such as 1,10,100; "
            f"got {text!r}")
    return values


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer; got {text!r}")
    return value


def _common(parser):
    parser.add_argument("--max-dets", type=_max_dets, default=None, metavar="N,N,N",
                        help="detection limits (default 1,10,100; 20 for keypoints)")
    parser.add_argument("--per-class", action="store_true",
                        help="also print AP, AP50, AP75, APs/m/l and AR per category")
    parser.add_argument("--json", metavar="OUT",
                        help="write the statistics (and per-class values) as JSON")
    parser.add_argument("--plot", metavar="DIR",
                        help="write precision-recall curves and a per-class AP chart "
                             "as PNG files into DIR (needs matplotlib)")


def _parsers():
    main = _Parser(prog=PROG, description="COCO box or mask evaluation of a results file "
                   "against a ground-truth file (use 'trivex-eval demo' for a "
                   "synthetic example).")
    main.add_argument("ground_truth", metavar="GT.json")
    main.add_argument("results", metavar="RESULTS.json")
    main.add_argument("--iou-type", default="bbox",
                      help='"bbox" (default), "segm" or "keypoints"')
    main.add_argument("--lvis", action="store_true",
                      help="LVIS federated evaluation (an LVIS ground truth; 300 "
                           "detections per image)")
    _common(main)
    demo = _Parser(prog=f"{PROG} demo", description="Evaluate a seeded synthetic "
                   "ground truth and results set.")
    demo.add_argument("--images", type=_positive, default=300, help="number of images (default 300)")
    demo.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    _common(demo)
    return main, demo


class _Progress:
    """Phase messages on stderr, only for a person watching a terminal."""

    def __init__(self, enabled):
        self.enabled = enabled
        self.current = None
        self.started = 0.0

    def __call__(self, text):
        self.finish()
        if self.enabled:
            self.current, self.started = text, time.perf_counter()
            print(f"{PROG}: {text} ...", file=sys.stderr, flush=True)

    def finish(self):
        if self.enabled and self.current is not None:
            elapsed = time.perf_counter() - self.started
            print(f"{PROG}: {self.current}: {elapsed:.2f} s", file=sys.stderr, flush=True)
        self.current = None


def _run(gt_source, results_source, max_dets, per_class, json_out, iou_type="bbox",
         plot_dir=None):
    progress = _Progress(sys.stderr.isatty())
    if iou_type not in ("bbox", "segm", "keypoints"):
        raise UsageError(f'--iou-type {iou_type} is not supported; only "bbox", "segm" '
                         'and "keypoints" are')
    if plot_dir is not None:
        # Before the evaluation, not after minutes of it.
        try:
            require_matplotlib()
        except ImportError as error:
            raise UsageError(f"--plot: {error}") from None
    progress("loading the ground truth")
    gt = COCO(gt_source)
    progress("loading the results")
    dt = gt.loadRes(results_source)
    evaluation = COCOeval(gt, dt, iou_type, progress=progress)
    if max_dets is not None:
        evaluation.params.maxDets = max_dets
    elif iou_type == "bbox":
        evaluation.params.maxDets = [1, 10, 100]
    evaluation.evaluate()
    evaluation.accumulate()
    progress.finish()
    stats, lines = evaluation.summary()
    evaluation.stats = stats
    print("\n".join(lines))
    table = None
    if per_class:
        table = evaluation.per_category()
        print()
        print(evaluation.format_per_category())
    if json_out is not None:
        report = {
            "iou_type": iou_type,
            "max_dets": evaluation._paramsEval.maxDets,
            "stats": [float(v) for v in stats],
            "summary": lines,
        }
        if table is not None:
            report["per_class"] = {str(k): v for k, v in table.items()}
        try:
            with open(json_out, "w", encoding="utf-8") as handle:
                json.dump(report, handle, indent=2)
                handle.write("\n")
        except OSError as error:
            raise UsageError(f"cannot write {json_out}: {error.strerror}") from None
    if plot_dir is not None:
        try:
            written = evaluation.plot_precision_recall(plot_dir)
        except OSError as error:
            raise UsageError(f"cannot write the plots to {plot_dir}: "
                             f"{error.strerror or error}") from None
        print(f"{PROG}: wrote {len(written)} plots to {plot_dir}", file=sys.stderr)


def _warning_line(message, category, filename, lineno, file=None, line=None):
    """Warnings as one line each on stderr, as errors are."""
    print(f"{PROG}: warning: {' '.join(str(message).split())}", file=sys.stderr)


def _run_lvis(gt_source, results_source, json_out, iou_type, per_class, max_dets,
              plot_dir=None):
    from .lvis import LVIS, LVISEval, LVISResults

    if plot_dir is not None:
        raise UsageError("--plot does not apply to --lvis")
    if per_class or max_dets is not None:
        option = "--per-class" if per_class else "--max-dets"
        raise UsageError(f"{option} does not apply to --lvis, whose evaluation keeps the "
                         "300 highest-scoring detections of each image")
    if iou_type not in ("bbox", "segm"):
        raise UsageError(f'--iou-type {iou_type} is not supported with --lvis; use "bbox" '
                         'or "segm"')
    progress = _Progress(sys.stderr.isatty())
    progress("loading the ground truth")
    gt = LVIS(gt_source)
    progress("loading the results")
    dt = LVISResults(gt, results_source)
    evaluation = LVISEval(gt, dt, iou_type)
    progress("evaluating")
    evaluation.evaluate()
    evaluation.accumulate()
    evaluation.summarize()
    progress.finish()
    lines = evaluation.result_lines()
    print("\n".join(lines))
    if json_out is not None:
        report = {"iou_type": iou_type, "max_dets": evaluation.params.max_dets,
                  "results": dict(evaluation.results), "summary": lines}
        _write_json(json_out, report)


def _write_json(path, report):
    try:
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(report, handle, indent=2)
            handle.write("\n")
    except OSError as error:
        raise UsageError(f"cannot write {path}: {error.strerror}") from None


def main(argv=None):
    with warnings.catch_warnings():
        warnings.showwarning = _warning_line
        return _main(argv)


def _main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    main_parser, demo_parser = _parsers()
    try:
        if argv[:1] == ["demo"]:
            args = demo_parser.parse_args(argv[1:])
            from .synthetic import generate

            gt, results = generate(num_images=args.images, seed=args.seed)
            _run(gt, results, args.max_dets, args.per_class, args.json,
                 plot_dir=args.plot)
        else:
            args = main_parser.parse_args(argv)
            if args.lvis:
                _run_lvis(args.ground_truth, args.results, args.json, args.iou_type,
                          args.per_class, args.max_dets, args.plot)
            else:
                _run(args.ground_truth, args.results, args.max_dets, args.per_class,
                     args.json, args.iou_type, args.plot)
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except COCOFormatError as error:
        print(f"{PROG}: error: {' '.join(str(error).split())}", file=sys.stderr)
        return 1
    except FileNotFoundError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
