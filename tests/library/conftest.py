import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from kivo_ctypes import load_library  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    """The library's C interface through ctypes."""
    return load_library()


@pytest.fixture
def load(lib):
    """Loads meshes by path or URI and closes them after the test."""
    meshes = []

    def open_mesh(path):
        mesh = lib.KIVO_LoadMesh(path if isinstance(path, bytes) else str(path).encode())
        if mesh:
            meshes.append(mesh)
        return mesh

    yield open_mesh
    for mesh in meshes:
        lib.KIVO_CloseMesh(mesh)
