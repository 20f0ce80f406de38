"""One process of the two-process sync test: its share of the images,
updated in small batches, gathered with sync(), computed, written out.

    python metric_worker.py RANK WORLD RENDEZVOUS_FILE OUT SEED IMAGES START:STOP
"""

import os
import pickle
import sys

import torch.distributed as dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from metric_cases import make_images  # noqa: E402
from trivex_eval import DetectionMetric  # noqa: E402


def main():
    rank, world, rendezvous, out, seed, images, share = sys.argv[1:]
    start, stop = (int(v) for v in share.split(":"))
    predictions, targets = make_images(int(seed), num_images=int(images))
    dist.init_process_group(
        "gloo", init_method=f"file://{rendezvous}", rank=int(rank), world_size=int(world)
    )
    try:
        metric = DetectionMetric(class_metrics=True, extended_summary=True)
        for first in range(start, stop, 5):
            last = min(first + 5, stop)
            metric.update(predictions[first:last], targets[first:last])
        metric.sync()
        errors = []
        for call in (metric.sync, lambda: metric.update([], [])):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))
        result = {"num_images": metric.num_images, "values": metric.compute(), "errors": errors}
    finally:
        dist.destroy_process_group()
    with open(out, "wb") as handle:
        pickle.dump(result, handle)


if __name__ == "__main__":
    main()
