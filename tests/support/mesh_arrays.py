"""Geometry arrays and small mesh files for the module's tests."""

import numpy as np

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


def write_ascii_ply(path, points, faces=(), edges=()):
    """Writes a small ascii PLY file by hand, independently of the library."""
    lines = [
        "ply",
        "format ascii 1.0",
        f"element vertex {len(points)}",
        "property double x",
        "property double y",
        "property double z",
        f"element face {len(faces)}",
        "property list uint int vertex_indices",
    ]
    if edges:
        lines += [f"element edge {len(edges)}", "property int vertex1", "property int vertex2"]
    lines.append("end_header")
    lines += [" ".join(repr(float(c)) for c in p) for p in points]
    lines += [" ".join(map(str, (len(f), *f))) for f in faces]
    lines += [f"{a} {b}" for a, b in edges]
    path.write_text("\n".join(lines) + "\n")
    return path
