"""The stubs describe the modules as they are, and the package layer passes mypy --strict."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

SOURCES = Path(__file__).resolve().parents[2] / "src"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"


def _mypy(*args, cwd):
    environment = {**os.environ, "MYPYPATH": str(SOURCES)}
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=environment)


def test_stubtest_finds_the_stubs_and_the_modules_agree(tmp_path):
    # Run outside the source tree, so that the installed modules are checked.
    result = _mypy("mypy.stubtest", "kivo", "--allowlist", str(ALLOWLIST), "--mypy-config-file", os.devnull,
                   cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_layer_passes_strict_mypy(tmp_path):
    result = _mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(SOURCES / "kivo"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
