"""Meshes and value arrays for the dataset-group tests."""

import numpy as np

import kivo.libkivopython as lib
from support.mesh_arrays import SQUARE_FACES, SQUARE_POINTS, edge_array, face_array, vertex_array

# The square of mesh_arrays (a quad and a triangle next to it) with three edges:
# 5 vertices, 2 faces, 3 edges, so that a wrong count shows.
POINTS = SQUARE_POINTS
FACES = SQUARE_FACES
EDGES = [(3, 0), (1, 4), (0, 2)]
COUNTS = {lib.DataOnVertices: len(POINTS), lib.DataOnFaces: len(FACES), lib.DataOnEdges: len(EDGES)}

# The same mesh as a 2DM file (1-based ids), for meshes loaded from a file.
MESH_2DM = """MESH2D
ND 1 0 0 0
ND 2 1 0 0
ND 3 1 1 0
ND 4 0 1 0
ND 5 2 0 1
E4Q 1 1 2 3 4 1
E3T 2 2 5 3 1
"""


def build_mesh(points=POINTS, faces=FACES, edges=EDGES):
    """A new PLY mesh with the given geometry."""
    mesh = lib.PyMesh("PLY")
    mesh.vertices = vertex_array(points)
    if faces:
        mesh.faces = face_array(faces)
    if edges:
        mesh.edges = edge_array(edges)
    return mesh


def scalars(values):
    return np.array([(float(v),) for v in values], dtype=[("U", "f8")])


def vectors(pairs):
    return np.array([tuple(map(float, p)) for p in pairs], dtype=[("U", "f8"), ("V", "f8")])


def level_counts(counts):
    return np.array([(c,) for c in counts], dtype=[("value", "u4")])


def level_values(values):
    return np.array([(float(v),) for v in values], dtype=[("value", "f8")])


def values_for(location, vector=False, offset=0.0):
    """Distinct values, one record per element of `location` on the square mesh."""
    count = COUNTS[location]
    if vector:
        return vectors([(offset + i, offset - i * 0.5) for i in range(count)])
    return scalars([offset + i * 1.25 for i in range(count)])


# A group on volumes: face 0 has two levels, face 1 one, so three volumes;
# each face has its level count + 1 level values.
VOLUME_COUNTS = [2, 1]
VOLUME_LEVELS = [0.0, -1.0, -2.5, 0.5, -3.0]
VOLUME_VALUES = [10.0, 20.0, 30.0]
