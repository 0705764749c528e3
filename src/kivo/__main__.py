"""``python -m kivo``: the command line (see ``kivo --help``)."""

import sys

from ._cli import EXAMPLE, main

__all__ = ["EXAMPLE", "main"]

if __name__ == "__main__":
    sys.exit(main())
