"""The library's shared object exports its C interface and nothing else."""

import shutil
import subprocess

import pytest

from support.kivo_ctypes import library_path

# What the toolchain may add to any shared object.
TOOLCHAIN_SYMBOLS = {"_init", "_fini"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_kivo_functions_are_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", str(library_path())], capture_output=True, text=True, check=True
    ).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert {name for name in names if not name.startswith("KIVO_")} - TOOLCHAIN_SYMBOLS == set()
    assert {"KIVO_LoadMesh", "KIVO_LastStatus", "KIVO_SplitMeshUri"} <= names
