"""Fixtures of the extension module's tests: small meshes built in memory and in files."""

import pytest

import kivo.libkivopython as lib
from support.group_helpers import MESH_2DM, build_mesh, scalars
from support.mesh_arrays import (
    SQUARE_EDGES,
    SQUARE_FACES,
    SQUARE_POINTS,
    edge_array,
    face_array,
    vertex_array,
    write_ascii_ply,
)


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


@pytest.fixture
def mesh():
    return build_mesh()


@pytest.fixture
def mesh_file(tmp_path):
    path = tmp_path / "square.2dm"
    path.write_text(MESH_2DM)
    return path


@pytest.fixture
def face_group(mesh, tmp_path):
    """A scalar group on faces in edit mode, with two datasets."""
    group = mesh.add_group("depth", location=lib.DataOnFaces, file=str(tmp_path / "depth.ply"))
    group.add_data(scalars([1.5, -2.0]), 0.25)
    group.add_data(scalars([3.0, 4.5]), 1.0)
    return group


@pytest.fixture
def volume_group(mesh, tmp_path):
    return mesh.add_group("temperature", location=lib.DataOnVolumes, file=str(tmp_path / "volumes.ply"))
