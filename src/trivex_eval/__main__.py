"""python -m trivex_eval: the trivex-eval command."""

import sys

from .cli import main

sys.exit(main())
