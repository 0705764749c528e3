"""Child processes of the tests: a Python started with the environment below
imports `support` (and the installed package) as the tests do."""

import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent


def child_environment(**extra):
    """os.environ with tests/ first on PYTHONPATH, and the `extra` variables."""
    paths = [str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **extra)


def run_kivo(*args, **options):
    """`python -m kivo ARGS` in a child process, its output captured; `options`
    go to subprocess.run (cwd, text, ...)."""
    return subprocess.run([sys.executable, "-m", "kivo", *args], capture_output=True, **options)
