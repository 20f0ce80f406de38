"""Loading at COCO val2017 scale: a ground-truth file and a results file read
by the standard library and by the fast parsers, the native column pass, and
`COCO(path)`, `loadRes(path)` and `loadRes(list)` beside pycocotools' own, all
in one run.

    python benchmarks/bench_loading.py [--images 5000] [--categories 80] [--repeats 3]

The data is coco_scale's synthetic set (about 7 ground truths and exactly 100
detections per image, coordinates and scores at full double precision, as a
detector writes them), written to a temporary directory. Every figure is the
best of --repeats runs."""

import contextlib
import copy
import gc
import io
import json
import os
import sys
import tempfile
import time

import msgspec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pycocotools.coco import COCO as ReferenceCOCO  # noqa: E402

from coco_scale import parse_args, synthetic_annotations  # noqa: E402
from common import Phases, best_of  # noqa: E402
from trivex_eval import COCO, _native  # noqa: E402
from trivex_eval._workers import worker_count  # noqa: E402
from trivex_eval.readers import checks  # noqa: E402
from trivex_eval.readers.text import collector_paused, read_detections  # noqa: E402

try:
    import orjson
except ImportError:  # only a candidate that was measured, not a dependency
    orjson = None


def _paused(call):
    def run(*args):
        with collector_paused():
            return call(*args)

    return run


def _quiet(call):
    def run(*args):
        with contextlib.redirect_stdout(io.StringIO()):
            return call(*args)

    return run


def _row(label, ours, reference=None):
    ratio = f"{reference / ours:8.1f}x" if reference is not None else ""
    reference_text = f"{reference:11.3f} s" if reference is not None else " " * 13
    print(f"  {label:<44}{ours:9.3f} s{reference_text}{ratio}")


def time_parsers(gt_path, res_path, repeats):
    """Each JSON parser on the bytes of both files; the msgspec values."""
    decode = msgspec.json.Decoder().decode
    print("\nparsing (bytes already in memory; json = the standard library)")
    parsed = {}
    for name, path in (("ground truth", gt_path), ("results", res_path)):
        with open(path, "rb") as handle:
            text = handle.read()
        parsers = [("json.loads", json.loads)]
        if orjson is not None:
            parsers.append(("orjson.loads", orjson.loads))
        parsers.append(("msgspec", decode))
        parsers += [(f"{label}, collector paused", _paused(call)) for label, call in parsers]
        if name == "results":
            # What loadRes(path) does: the native reader of plain box
            # results, else records with the four fields, no dicts.
            workers = worker_count()
            parsers.append(
                (
                    f"native plain reader, {workers} workers",
                    lambda t: _native.parse_detections(t, workers),
                )
            )
            parsers.append(("msgspec records, paused", read_detections))
        standard = None
        for label, call in parsers:
            value = None
            seconds, value = best_of(repeats, lambda: call(text))
            standard = standard or seconds
            print(
                f"  {name + ': ' + label:<44}{seconds:9.3f} s{standard / seconds:8.1f}x json.loads"
            )
            if label == "msgspec":
                parsed[name] = value
        del value

    return parsed


def time_columns(parsed, repeats):
    """The native column pass on the parsed lists, beside the Python checks."""
    print(
        "\ncolumn extraction of parsed lists: the native pass, and the Python "
        "checks it leaves\nonly dict subclasses and NumPy scalars to"
    )
    annotations, detections = parsed["ground truth"]["annotations"], parsed["results"]
    for name, entries, fields in (
        ("ground truth", annotations, checks.GROUND_TRUTH_FIELDS),
        ("results", detections, checks.RESULT_FIELDS),
    ):
        native, _ = best_of(repeats, lambda: _native.extract_columns(entries, fields))

        def python_checks():
            check = checks.Checker("", "", entries)
            keys = [key for key, _, _ in fields]
            columns = [check.id_column(k) for k in keys if k.endswith("id")]
            boxes = check.box_column()
            if "iscrowd" in keys:
                columns.append(check.flag_column("iscrowd"))
            if "score" in keys:
                columns.append(check.score_column())
            return columns, boxes, check.area_column(boxes)

        python, _ = best_of(repeats, python_checks)
        print(f"  {name:<44}{native:9.3f} s   Python checks {python:.3f} s{python / native:8.1f}x")


def time_loading(gt_path, res_path, detections, repeats):
    """COCO and loadRes from paths and from a list, ours beside pycocotools."""
    print(f"\n  {'':<44}{'ours':>11}{'pycocotools':>13}{'ratio':>9}")
    gt_ours, ours = best_of(repeats, lambda: COCO(gt_path))
    gt_reference, reference = best_of(repeats, _quiet(lambda: ReferenceCOCO(gt_path)))
    _row("COCO(ground-truth path)", gt_ours, gt_reference)
    res_ours, _ = best_of(repeats, lambda: ours.loadRes(res_path))
    res_reference, _ = best_of(repeats, _quiet(lambda: reference.loadRes(res_path)))
    _row("loadRes(results path)", res_ours, res_reference)

    # pycocotools numbers the dicts it is given in place: each of its runs
    # gets a fresh copy, made outside the timing.
    list_ours, res = best_of(repeats, lambda: ours.loadRes(detections))
    copies = [copy.deepcopy(detections) for _ in range(repeats)]
    list_reference, _ = best_of(repeats, _quiet(lambda: reference.loadRes(copies.pop())))
    _row("loadRes(list of dicts)", list_ours, list_reference)
    start = time.perf_counter()
    res.dataset  # noqa: B018 - the numbered copies, made on first access
    _row("  then the first access to res.dataset", time.perf_counter() - start)
    _row("COCO(path) + loadRes(path)", gt_ours + res_ours, gt_reference + res_reference)


def main():
    args = parse_args(__doc__.splitlines()[0])
    phase = Phases()
    phase("making and writing the data")
    gt, results = synthetic_annotations(args.images, args.categories, args.seed)
    with tempfile.TemporaryDirectory() as folder:
        gt_path = os.path.join(folder, "instances.json")
        res_path = os.path.join(folder, "detections.json")
        for path, data in ((gt_path, gt), (res_path, results)):
            with open(path, "w") as handle:
                json.dump(data, handle)
        print(
            f"{args.images} images, {args.categories} categories, "
            f"{len(gt['annotations'])} ground truths, {len(results)} detections; files "
            f"{os.path.getsize(gt_path) / 2**20:.1f} MiB and "
            f"{os.path.getsize(res_path) / 2**20:.1f} MiB; best of {args.repeats}"
        )
        del gt, results
        gc.collect()
        phase("parsers, columns and loaders")
        parsed = time_parsers(gt_path, res_path, args.repeats)
        time_columns(parsed, args.repeats)
        time_loading(gt_path, res_path, parsed["results"], args.repeats)
        phase.done()


if __name__ == "__main__":
    main()
