"""Shared fixtures: where the real files of other tools live, and the library."""

import os
from pathlib import Path

import pytest

# Helpers in tests/support assert too: let pytest show what differs.
pytest.register_assert_rewrite("support")

REPO = Path(__file__).resolve().parent.parent
REALDATA = Path(os.environ.get("KIVO_REALDATA", REPO.parent / "shared" / "realdata"))


@pytest.fixture(scope="session")
def realdata():
    """The folder of real files written by other tools; tests skip without it."""
    if not REALDATA.is_dir():
        pytest.skip(f"no real files at {REALDATA} (KIVO_REALDATA names another folder)")
    return REALDATA
