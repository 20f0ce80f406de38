"""python -m trivex_eval: the trivex-eval command."""

import sys

from ._program import main

sys.exit(main())
