"""Throughput of the annotation store: filling, parsing, re-parsing, pickling.

Run by hand:  python benchmarks/bench_dataset.py [--annotations N] [--keys K]

Fills a Dataset with N annotation dicts spread evenly over K (image, category)
keys, then times each phase and prints annotations per second. The parse
figures stand beside a pure-Python loop that reads the same six fields from
the same dicts, in the same run, so the two are comparable on any machine.
"""

import argparse
import gc
import pickle
import platform
import sys

import trivex_eval_api_cpp as m
from common import Phases, seconds_of
from datasets import build_annotations

CATEGORIES = 10


def read_fields(annotation):
    """The six fields the native parser reads, with the same defaults."""
    if "is_crowd" in annotation:
        is_crowd = annotation["is_crowd"]
    else:
        is_crowd = annotation.get("iscrowd", False)
    return (
        annotation.get("id", 0),
        float(annotation.get("score", 0.0)),
        float(annotation.get("area", 0.0)),
        bool(is_crowd),
        bool(annotation.get("ignore", False)),
        bool(annotation.get("lvis_mark", False)),
    )


def python_grid(by_key, image_ids, category_ids):
    """The same image-by-category grid as get_cpp_instances, built in Python."""
    return [
        [[read_fields(a) for a in by_key.get((img, cat), ())] for cat in category_ids]
        for img in image_ids
    ]


def timed(label, count, action, results):
    seconds, value = seconds_of(action)
    results.append((label, seconds, count / seconds))
    print(f"{label:<46} {seconds:9.3f} s {count / seconds:14,.0f} ann/s", flush=True)
    return value


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--annotations", type=int, default=1_000_000)
    parser.add_argument("--keys", type=int, default=50_000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    if args.keys % CATEGORIES or args.annotations % args.keys:
        parser.error(f"--keys must divide --annotations and be a multiple of {CATEGORIES}")
    return args


def time_store(entries, image_ids, category_ids, keys, results):
    """Fills a Dataset and times its grids: parsed, cached, parsed again."""
    count = len(entries)
    dataset = m.Dataset()
    append = dataset.append

    def fill():
        for img, cat, annotation in entries:
            append(img, cat, annotation)

    timed("append (Python loop calling Dataset.append)", count, fill, results)
    assert len(dataset) == len(keys)

    grid = timed(
        "get_cpp_instances, first call (parse)",
        count,
        lambda: dataset.get_cpp_instances(image_ids, category_ids, True),
        results,
    )
    assert sum(len(cell) for row in grid for cell in row) == count
    del grid
    grid = timed(
        "get_cpp_instances, cached (copy only)",
        count,
        lambda: dataset.get_cpp_instances(image_ids, category_ids, True),
        results,
    )
    del grid

    clear = dataset.clear_cache_entry

    def clear_all():
        for img, cat in keys:
            clear(img, cat)

    timed(f"clear_cache_entry for all {len(keys):,} keys", count, clear_all, results)
    grid = timed(
        "get_cpp_instances after clearing (parse again)",
        count,
        lambda: dataset.get_cpp_instances(image_ids, category_ids, True),
        results,
    )
    del grid
    clear_all()
    return dataset


def time_python_and_pickle(dataset, by_key, image_ids, category_ids, keys, count, results):
    """The pure-Python grid beside the store's, and the store's pickling."""
    reference = timed(
        "pure Python: same six fields, same grid",
        count,
        lambda: python_grid(by_key, image_ids, category_ids),
        results,
    )
    assert sum(len(cell) for row in reference for cell in row) == count
    del reference

    data = timed(
        "pickle.dumps (highest protocol)",
        count,
        lambda: pickle.dumps(dataset, protocol=pickle.HIGHEST_PROTOCOL),
        results,
    )
    restored = timed("pickle.loads", count, lambda: pickle.loads(data), results)
    assert len(restored) == len(dataset)
    assert restored.get(*keys[-1]) == dataset.get(*keys[-1])
    print(f"\npickled size: {len(data) / 1e6:,.1f} MB")


def print_ratios(results, count):
    rate = {label: per_second for label, _, per_second in results}
    seconds = {label: spent for label, spent, _ in results}
    python_rate = rate["pure Python: same six fields, same grid"]
    for label in (
        "get_cpp_instances, first call (parse)",
        "get_cpp_instances after clearing (parse again)",
    ):
        print(f"{label}: {rate[label] / python_rate:.2f}x the pure-Python loop")
    # Every get_cpp_instances call also makes one Python object per record;
    # the cached call pays only that, so the difference is the parsing.
    parse_only = (
        seconds["get_cpp_instances after clearing (parse again)"]
        - seconds["get_cpp_instances, cached (copy only)"]
    )
    if parse_only > 0:
        print(f"parse alone, estimated (parse again minus cached): {count / parse_only:,.0f} ann/s")


def main():
    args = parse_args()
    print(
        f"trivex_eval_api_cpp {m.__version__} ({m.get_compiler_version()}), "
        f"Python {platform.python_version()}, {platform.machine()}"
    )
    phase = Phases()
    phase("making the annotations")
    entries = build_annotations(args.annotations, args.keys, args.seed, CATEGORIES)
    count = len(entries)
    image_ids = sorted({img for img, _, _ in entries})
    category_ids = [float(c) for c in range(1, CATEGORIES + 1)]
    keys = [(img, cat) for img in image_ids for cat in category_ids]
    by_key = {}
    for img, cat, annotation in entries:
        by_key.setdefault((img, cat), []).append(annotation)
    print(
        f"{count:,} annotations over {len(keys):,} keys "
        f"({len(image_ids):,} images x {CATEGORIES} categories)\n"
    )
    # The test data lives for the whole run; keep the collector off it.
    gc.collect()
    gc.freeze()

    results = []
    phase("timing the store")
    dataset = time_store(entries, image_ids, category_ids, keys, results)
    phase("timing Python and pickling")
    time_python_and_pickle(dataset, by_key, image_ids, category_ids, keys, count, results)
    phase.done()
    print_ratios(results, count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
