"""Fixtures of the extension module's tests: the module and small meshes built in memory."""
import numpy as np
import pytest

import kivo.libkivopython as lib

VERTEX_LAYOUT = [("X", "f8"), ("Y", "f8"), ("Z", "f8")]
EDGE_LAYOUT = [("START", "u4"), ("END", "u4")]


def face_layout(largest):
    return [("Vertices", "u4")] + [(f"V{i}", "u4") for i in range(largest)]


def vertex_array(points):
    return np.array([tuple(map(float, p)) for p in points], dtype=VERTEX_LAYOUT)


def face_array(faces):
    largest = max((len(face) for face in faces), default=0)
    records = [(len(face), *face, *([0] * (largest - len(face)))) for face in faces]
    return np.array(records, dtype=face_layout(largest))


def edge_array(edges):
    return np.array([tuple(edge) for edge in edges], dtype=EDGE_LAYOUT)


# A unit square split into a quad and a triangle next to it, with one edge.
SQUARE_POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 1)]
SQUARE_FACES = [(0, 1, 2, 3), (1, 4, 2)]
SQUARE_EDGES = [(3, 0)]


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
