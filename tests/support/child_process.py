"""Child processes of the tests: a Python started with the environment below
imports `support` (and the installed package) as the tests do."""

import os
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent


def child_environment(**extra):
    """os.environ with tests/ first on PYTHONPATH, and the `extra` variables."""
    paths = [str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **extra)
