import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from kivo_ctypes import load_library  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    """The library's C interface through ctypes."""
    return load_library()
