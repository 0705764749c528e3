"""Fixtures of the extension module's tests: small meshes built in memory and in files."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kivo.libkivopython as lib  # noqa: E402
from mesh_arrays import SQUARE_EDGES, SQUARE_FACES, SQUARE_POINTS, edge_array, face_array, vertex_array, write_ascii_ply  # noqa: E402


@pytest.fixture
def empty_mesh():
    """A new, empty mesh of the PLY driver."""
    return lib.PyMesh("PLY")


@pytest.fixture
def square_mesh():
    """A mesh with 5 vertices, a quad, a triangle and one edge, built from arrays."""
    mesh = lib.PyMesh("PLY")
    mesh.vertices = vertex_array(SQUARE_POINTS)
    mesh.faces = face_array(SQUARE_FACES)
    mesh.edges = edge_array(SQUARE_EDGES)
    return mesh


@pytest.fixture
def square_file(tmp_path):
    """The square mesh written as an ascii PLY file."""
    return write_ascii_ply(tmp_path / "square.ply", SQUARE_POINTS, SQUARE_FACES, SQUARE_EDGES)
