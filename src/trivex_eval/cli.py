"""Command line: evaluate a COCO results file against a ground-truth file.

trivex-eval GT.json RESULTS.json [--iou-type bbox|segm|keypoints]
            [--max-dets 1,10,100] [--iou-thrs T,T,...] [--img-ids ID,...]
            [--cat-ids ID,...] [--no-cats] [--per-class] [--corrected] [--json OUT|-]
            [--plot DIR [--plot-all-classes]] [--analyze DIR] [--tide]
trivex-eval --lvis GT.json RESULTS.json [--iou-type bbox|segm] [--corrected] [--json OUT|-]
            [--analyze DIR] [--tide]
trivex-eval demo [--images N] [--seed S] [--write DIR] [the options of either form]
trivex-eval --version
"""

from __future__ import annotations

import json
import os
import sys
import time
import warnings
from collections.abc import Sequence
from typing import Any

from ._errors import OptionError
from ._process import loading, start_program
from .cli_options import PROG, UsageError, parsers
from .coco import COCO, COCOFormatError
from .cocoeval import COCOeval
from .outputs import may_replace, probe_folder, same_file, write_atomically

# Names of the twelve summary numbers; the recall ones carry the detection
# limit that was used, so they are filled in per evaluation.
_AP_NAMES = ["AP", "AP50", "AP75", "APs", "APm", "APl"]
# The ten of a keypoint evaluation, all at its one limit of 20.
_KEYPOINT_NAMES = ["AP", "AP50", "AP75", "APm", "APl", "AR", "AR50", "AR75", "ARm", "ARl"]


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


def metric_names(max_dets: Sequence[int], iou_type: str = "bbox") -> list[str]:
    """Names of the summary numbers for sorted detection limits `max_dets`:
    AP, AP50, AP75, APs, APm, APl, then AR at the first three limits and ARs,
    ARm, ARl (AR1, AR10, AR100, ... for the default limits); for keypoints
    AP, AP50, AP75, APm, APl, AR, AR50, AR75, ARm, ARl."""
    if iou_type == "keypoints":
        return list(_KEYPOINT_NAMES)
    recall = [f"AR{max_dets[0]}", f"AR{max_dets[1]}", f"AR{max_dets[2]}"]
    return _AP_NAMES + recall + ["ARs", "ARm", "ARl"]


def _known(ids, index, option, source):
    """`ids` as the keys of `index` (a COCO's imgs or cats), in the order
    given, each once; a usage error for an id the ground truth lacks."""
    found = []
    for given in ids:
        key = given if given in index else str(given)
        if key not in index:
            raise UsageError(f"{option}: {given} is not an id of {source}")
        if key not in found:
            found.append(key)
    return found


def _run(
    gt_source,
    results_source,
    max_dets,
    per_class,
    json_out,
    iou_type="bbox",
    plot_dir=None,
    iou_thrs=None,
    img_ids=None,
    cat_ids=None,
    no_cats=False,
    synthetic=None,
    corrected=False,
    all_classes=False,
    analyze_dir=None,
    tide=False,
):
    progress = _Progress(sys.stderr.isatty())
    _check_run_options(iou_type, per_class, no_cats, plot_dir)
    _check_analysis(analyze_dir, {"ground truth": gt_source, "results": results_source})
    if tide and (iou_type == "keypoints" or no_cats):
        raise UsageError(
            "--tide: the error breakdown applies to boxes and masks (--iou-type bbox or segm) "
            "with the categories kept apart (not --no-cats)"
        )
    _check_outputs(json_out, plot_dir, {"ground truth": gt_source, "results": results_source})
    # With the JSON on stdout, the summary a person reads goes to stderr.
    text_out = sys.stderr if json_out == "-" else sys.stdout
    evaluation = _evaluation(
        gt_source,
        results_source,
        iou_type,
        progress,
        dict(maxDets=max_dets, iouThrs=iou_thrs, imgIds=img_ids, catIds=cat_ids),
        no_cats,
        corrected,
    )
    evaluation.evaluate()
    evaluation.accumulate()
    progress.finish()
    stats, lines = evaluation.summary()
    evaluation.stats = stats
    _synthetic_note(synthetic, text_out)
    print("\n".join(lines), file=text_out)
    table = None
    if per_class:
        table = evaluation.per_category()
        print(file=text_out)
        print(evaluation.format_per_category(), file=text_out)
    breakdown = _breakdown(evaluation) if tide else None
    if breakdown is not None:
        print(file=text_out)
        print(breakdown.table(), end="", file=text_out)
    if json_out is not None:
        report = _report(evaluation, iou_type, stats, lines, table, synthetic)
        if breakdown is not None:
            report["tide"] = breakdown.to_dict()
        _write_json(json_out, report)
    if plot_dir is not None:
        _write_plots(evaluation, plot_dir, all_classes)
    _write_analysis(evaluation, analyze_dir)


# The analysis code is imported only by the runs that ask for it.
def _check_analysis(directory, inputs):
    if directory is not None:
        from .analysis import command

        command.check(directory, inputs)


def _write_analysis(evaluation, directory, lvis=False):
    if directory is not None:
        from .analysis import command

        command.write(evaluation, directory, lvis=lvis)


def _breakdown(evaluation):
    from .analysis.errors import error_breakdown

    return error_breakdown(evaluation)


def _synthetic_note(synthetic, text_out):
    if synthetic is not None:
        print(
            f"{PROG} demo: synthetic data ({synthetic['images']} images, seed "
            f"{synthetic['seed']}), generated for this run, not a real data set",
            file=text_out,
        )


def _check_run_options(iou_type, per_class, no_cats, plot_dir):
    if iou_type not in ("bbox", "segm", "keypoints"):
        raise UsageError(
            f'--iou-type: {iou_type} is not supported; only "bbox", "segm" and "keypoints" are'
        )
    if per_class and no_cats:
        raise UsageError("--per-class: needs categories; it cannot be used with --no-cats")
    if plot_dir is not None:
        # Before the evaluation, not after minutes of it; a run without
        # plots never imports the plotting module.
        from .plot import require_matplotlib

        try:
            require_matplotlib()
        except ImportError as error:
            raise UsageError(f"--plot: {error}") from None


def _check_outputs(json_out, plot_dir, inputs):
    """Outputs that cannot be written, or would replace an input file, are
    told before the evaluation, not after minutes of it."""
    paths = {role: path for role, path in inputs.items() if isinstance(path, (str, os.PathLike))}
    if json_out is not None and json_out != "-":
        for role, path in paths.items():
            if same_file(json_out, path):
                raise UsageError(
                    f"--json: {json_out} is the {role} file; the report would replace it"
                )
        if os.path.isdir(json_out):
            raise UsageError(f"{json_out}: cannot write the file: Is a directory")
        try:
            probe_folder(os.path.dirname(os.path.abspath(json_out)))
        except OSError as error:
            raise UsageError(f"{json_out}: cannot write the file: {error.strerror}") from None
    if plot_dir is not None:
        for role, path in paths.items():
            if may_replace(plot_dir, path):
                raise UsageError(
                    f"--plot: {plot_dir} holds the {role} file {path}; a picture would replace it"
                )
        if os.path.lexists(plot_dir) and not os.path.isdir(plot_dir):
            raise UsageError(f"{plot_dir}: cannot write the plots: File exists")
        try:
            probe_folder(plot_dir)
        except OSError as error:
            raise UsageError(f"{plot_dir}: cannot write the plots: {error.strerror}") from None


def _evaluation(gt_source, results_source, iou_type, progress, given, no_cats, corrected):
    """The loaded, configured COCOeval; `given` maps parameter names to the
    options' values, None where an option was not given."""
    progress("loading the ground truth")
    with loading():
        gt = COCO(gt_source)
    source = "the ground truth" if isinstance(gt_source, dict) else str(gt_source)
    # Unknown ids are told before the results are read.
    if given["imgIds"] is not None:
        given["imgIds"] = _known(given["imgIds"], gt.imgs, "--img-ids", source)
    if given["catIds"] is not None:
        given["catIds"] = _known(given["catIds"], gt.cats, "--cat-ids", source)
    progress("loading the results")
    with loading():
        dt = gt.loadRes(results_source)
    evaluation = COCOeval(gt, dt, iou_type, progress=progress, corrected=corrected)
    if given["maxDets"] is None and iou_type == "bbox":
        given["maxDets"] = [1, 10, 100]
    for name, value in given.items():
        if value is not None:
            setattr(evaluation.params, name, value)
    if no_cats:
        evaluation.params.useCats = 0
    return evaluation


def _write_plots(evaluation, plot_dir, all_classes):
    show = _plot_progress if sys.stderr.isatty() else None
    try:
        written = evaluation.plot_precision_recall(plot_dir, all_classes=all_classes, progress=show)
    except OSError as error:
        raise UsageError(f"{plot_dir}: cannot write the plots: {error.strerror or error}") from None
    print(f"{PROG}: wrote {len(written)} plots to {plot_dir}", file=sys.stderr)


def _plot_progress(done, total):
    """One line on a terminal, drawn over as the pictures are written."""
    end = "\n" if done == total else ""
    print(f"\r{PROG}: drawing plots {done}/{total}", end=end, file=sys.stderr, flush=True)


def _warning_line(message, category, filename, lineno, file=None, line=None):
    """Warnings as one line each on stderr, as errors are."""
    print(f"{PROG}: warning: {' '.join(str(message).split())}", file=sys.stderr)


def _report(
    evaluation: COCOeval,
    iou_type: str,
    stats: Any,
    lines: list[str],
    table: dict | None,
    synthetic: dict | None,
) -> dict[str, Any]:
    p = evaluation._paramsEval
    values = [float(v) for v in stats]
    report: dict[str, Any] = {
        "mode": _mode(evaluation.corrected),
        "iou_type": iou_type,
        "max_dets": p.maxDets,
        "iou_thrs": [float(t) for t in p.iouThrs],
        "use_cats": bool(p.useCats),
        "metrics": dict(zip(metric_names(p.maxDets, iou_type), values)),
        "stats": values,
        "summary": lines,
    }
    if synthetic is not None:
        report["synthetic"] = synthetic
    if table is not None:
        report["per_class"] = {str(k): v for k, v in table.items()}
    return report


def _mode(corrected: bool) -> str:
    """The JSON output's name of the rules that produced it."""
    return "corrected" if corrected else "official"


def _run_lvis(
    gt_source,
    results_source,
    json_out,
    iou_type,
    per_class,
    max_dets,
    plot_dir=None,
    cocoeval_options=(),
    corrected=False,
    synthetic=None,
    analyze_dir=None,
    tide=False,
):
    from .lvis import LVIS, LVISEval, LVISResults

    _check_analysis(analyze_dir, {"ground truth": gt_source, "results": results_source})

    if plot_dir is not None:
        raise UsageError("--plot: does not apply to --lvis")
    if per_class or max_dets is not None:
        option = "--per-class" if per_class else "--max-dets"
        raise UsageError(
            f"{option}: does not apply to --lvis, whose evaluation keeps the "
            "300 highest-scoring detections of each image"
        )
    if cocoeval_options:
        raise UsageError(f"{cocoeval_options[0]}: does not apply to --lvis")
    if iou_type not in ("bbox", "segm"):
        raise UsageError(
            f'--iou-type: {iou_type} is not supported with --lvis; use "bbox" or "segm"'
        )
    _check_outputs(json_out, None, {"ground truth": gt_source, "results": results_source})
    progress = _Progress(sys.stderr.isatty())
    progress("loading the ground truth")
    with loading():
        gt = LVIS(gt_source)
    progress("loading the results")
    with loading():
        dt = LVISResults(gt, results_source)
    evaluation = LVISEval(gt, dt, iou_type, corrected=corrected)
    progress("evaluating")
    evaluation.evaluate()
    evaluation.accumulate()
    evaluation.summarize()
    progress.finish()
    lines = evaluation.result_lines()
    text_out = sys.stderr if json_out == "-" else sys.stdout
    _synthetic_note(synthetic, text_out)
    print("\n".join(lines), file=text_out)
    breakdown = _breakdown(evaluation) if tide else None
    if breakdown is not None:
        print(file=text_out)
        print(breakdown.table(), end="", file=text_out)
    if json_out is not None:
        report = {
            "mode": _mode(corrected),
            "iou_type": iou_type,
            "max_dets": evaluation.params.max_dets,
            "results": dict(evaluation.results),
            "summary": lines,
        }
        if synthetic is not None:
            report["synthetic"] = synthetic
        if breakdown is not None:
            report["tide"] = breakdown.to_dict()
        _write_json(json_out, report)
    _write_analysis(evaluation, analyze_dir, lvis=True)


def _write_json(json_out: str, report: dict[str, Any]) -> None:
    if json_out == "-":
        json.dump(report, sys.stdout, indent=2)
        sys.stdout.write("\n")
        return

    def write(handle):
        json.dump(report, handle, indent=2)
        handle.write("\n")

    try:
        write_atomically(json_out, write)
    except OSError as error:
        raise UsageError(f"{json_out}: cannot write the file: {error.strerror}") from None


def main(argv: Sequence[str] | None = None) -> int:
    if argv is None:  # run as the program
        start_program()
    with warnings.catch_warnings():
        warnings.showwarning = _warning_line
        return _main(argv)


def _main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        _dispatch(argv)
    except (UsageError, OptionError) as error:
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
    except BrokenPipeError:
        # The reader of stdout went away (`| head`): nothing more to say, and
        # the interpreter must not fail flushing stdout at exit either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


def _dispatch(argv: list[str]) -> None:
    main_parser, demo_parser = parsers()
    if argv[:1] != ["demo"]:
        args = main_parser.parse_args(argv)
        _evaluate(args, args.ground_truth, args.results)
        return
    args = demo_parser.parse_args(argv[1:])
    # The generator (and the mask code it draws with) only for the demo.
    from . import synthetic

    if args.lvis and args.iou_type not in ("bbox", "segm"):
        raise UsageError(
            f'--iou-type: {args.iou_type} is not supported with --lvis; use "bbox" or "segm"'
        )
    if args.iou_type not in synthetic.KINDS:
        _check_run_options(args.iou_type, False, False, None)
    gt, results = synthetic.dataset(args.iou_type, args.images, args.seed, lvis=args.lvis)
    if args.write is not None:
        _write_demo_files(args.write, gt, results)
    _evaluate(args, gt, results, {"images": args.images, "seed": args.seed})


def _write_demo_files(folder, gt, results):
    from . import synthetic

    try:
        written = synthetic.write_files(folder, gt, results)
    except OSError as error:
        raise UsageError(f"--write: {folder}: cannot write the files: {error.strerror}") from None
    print(f"{PROG} demo: wrote {' and '.join(written)}", file=sys.stderr)


def _evaluate(args, gt, results, synthetic=None):
    if args.plot_all_classes and args.plot is None:
        raise UsageError("--plot-all-classes: needs --plot DIR")
    if args.lvis:
        given = [
            option
            for option, value in (
                ("--iou-thrs", args.iou_thrs),
                ("--img-ids", args.img_ids),
                ("--cat-ids", args.cat_ids),
                ("--no-cats", args.no_cats or None),
            )
            if value is not None
        ]
        _run_lvis(
            gt,
            results,
            args.json,
            args.iou_type,
            args.per_class,
            args.max_dets,
            args.plot,
            given,
            args.corrected,
            synthetic,
            args.analyze,
            args.tide,
        )
        return
    _run(
        gt,
        results,
        args.max_dets,
        args.per_class,
        args.json,
        args.iou_type,
        args.plot,
        iou_thrs=args.iou_thrs,
        img_ids=args.img_ids,
        cat_ids=args.cat_ids,
        no_cats=args.no_cats,
        synthetic=synthetic,
        corrected=args.corrected,
        all_classes=args.plot_all_classes,
        analyze_dir=args.analyze,
        tide=args.tide,
    )


if __name__ == "__main__":
    sys.exit(main())
