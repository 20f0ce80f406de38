"""One process of the torch metric's two-process test: its share of the
mask images, updated in small batches, computed (torchmetrics gathers the
states of both processes first), written out.

    python torchmetrics_worker.py RANK WORLD RENDEZVOUS_FILE OUT START:STOP
"""

import os
import pickle
import sys

import torch.distributed as dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from metric_cases import make_mask_images  # noqa: E402
from torch_reference import as_tensors  # noqa: E402
from trivex_eval.torchmetrics import MeanAveragePrecision  # noqa: E402


def main():
    rank, world, rendezvous, out, share = sys.argv[1:]
    start, stop = (int(v) for v in share.split(":"))
    predictions, targets = make_mask_images(19, num_images=21)
    dist.init_process_group(
        "gloo", init_method=f"file://{rendezvous}", rank=int(rank), world_size=int(world)
    )
    try:
        metric = MeanAveragePrecision(
            iou_type=("bbox", "segm"), class_metrics=True, extended_summary=True
        )
        for first in range(start, stop, 4):
            last = min(first + 4, stop)
            metric.update(as_tensors(predictions[first:last]), as_tensors(targets[first:last]))
        values = metric.compute()
    finally:
        dist.destroy_process_group()
    with open(out, "wb") as handle:
        pickle.dump(values, handle)


if __name__ == "__main__":
    main()
