import pytest

from support.core_helpers import create_mesh
from support.kivo_ctypes import load_library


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


@pytest.fixture(autouse=True)
def clean_status(lib):
    """Every test starts from No_Err (the status is one value for the process)."""
    lib.KIVO_ResetStatus()
    yield


@pytest.fixture
def new_mesh(lib):
    """Factory of meshes created in memory, closed after the test."""
    meshes = []

    def make(driver=b"PLY"):
        meshes.append(create_mesh(lib, driver))
        return meshes[-1]

    yield make
    for mesh in meshes:
        lib.KIVO_CloseMesh(mesh)
