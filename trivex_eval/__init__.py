"""COCO-format front end of trivex-eval: load annotation files, evaluate
detections with the native core, print the standard summary."""

import pkgutil

# Run from a source checkout (python -m pytest at the repository root), this
# directory shadows the installed package, which alone holds the compiled
# kernels; let the package span both so they are still found.
__path__ = pkgutil.extend_path(__path__, __name__)

from trivex_eval_api_cpp import __version__  # noqa: E402

from .coco import COCO, COCOFormatError  # noqa: E402
from .cocoeval import COCOeval, Params  # noqa: E402
from .metric import DetectionMetric  # noqa: E402

__all__ = ["COCO", "COCOFormatError", "COCOeval", "DetectionMetric", "Params", "__version__"]
