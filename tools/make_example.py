"""Builds the example mesh bundled with the package (src/kivo/examples/estuary.ply).

A small estuary: a meandering channel between tidal flats, quads upstream and
triangles downstream, a breakline along the channel's thalweg, and results of
a six-hour tidal run: bed elevation, water depth, depth-averaged velocity and
a Manning roughness per face. Run it from the repository: python tools/make_example.py
"""

import math
import sys
from pathlib import Path

import numpy as np

from kivo import libkivopython as kivo

OUT = Path(__file__).resolve().parent.parent / "src" / "kivo" / "examples" / "estuary.ply"
COLUMNS, ROWS = 36, 14  # grid nodes along and across the estuary
LENGTH, WIDTH = 7000.0, 2400.0  # metres
ORIGIN = (431200.0, 5790400.0)  # UTM zone 30N
QUAD_COLUMNS = 12  # the upstream part is meshed with quads
HOURS = 6


def thalweg(x):
    """Across-estuary position of the channel centre at distance x."""
    return 0.5 * WIDTH + 380.0 * math.sin(2.0 * math.pi * x / 4200.0)


def bed(x, y):
    """Bed elevation (m): a channel of 6 m below flats that rise inland."""
    distance = abs(y - thalweg(x))
    channel = -6.5 * math.exp(-((distance / 260.0) ** 2))
    return round(channel + 0.9 + 0.00025 * (LENGTH - x) + 0.0004 * distance, 3)


def build():
    rng = np.random.default_rng(20260314)
    xs, ys = [], []
    for j in range(ROWS):
        for i in range(COLUMNS):
            jitter = (0.0, 0.0) if i in (0, COLUMNS - 1) or j in (0, ROWS - 1) else rng.uniform(-45, 45, 2)
            xs.append(i * LENGTH / (COLUMNS - 1) + jitter[0])
            ys.append(j * WIDTH / (ROWS - 1) + jitter[1])
    x, y = np.array(xs), np.array(ys)
    z = np.array([bed(a, b) for a, b in zip(x, y, strict=False)])

    def node(i, j):
        return j * COLUMNS + i

    faces = []
    for j in range(ROWS - 1):
        for i in range(COLUMNS - 1):
            a, b, c, d = node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)
            if i < QUAD_COLUMNS:
                faces.append((a, b, c, d))
            else:
                faces += [(a, b, c), (a, c, d)]

    vertices = np.zeros(len(x), dtype={"names": ["X", "Y", "Z"], "formats": ["f8"] * 3})
    vertices["X"], vertices["Y"], vertices["Z"] = x + ORIGIN[0], y + ORIGIN[1], z
    face_array = np.zeros(len(faces), dtype={"names": ["Vertices", "V0", "V1", "V2", "V3"], "formats": ["u4"] * 5})
    for row, face in enumerate(faces):
        face_array[row]["Vertices"] = len(face)
        for k, v in enumerate(face):
            face_array[row][f"V{k}"] = v

    # Breakline along the thalweg: the node of each column nearest to the channel centre.
    path = [
        node(i, min(range(ROWS), key=lambda j: abs(y[node(i, j)] - thalweg(x[node(i, j)])))) for i in range(COLUMNS)
    ]
    edges = np.zeros(len(path) - 1, dtype={"names": ["START", "END"], "formats": ["u4", "u4"]})
    edges["START"], edges["END"] = path[:-1], path[1:]
    return vertices, face_array, edges, faces


def scalar(values):
    """Values in the scalar layout of dataset values."""
    out = np.zeros(len(values), dtype={"names": ["U"], "formats": ["f8"]})
    out["U"] = values
    return out


def vector(u, v):
    """Values in the vector layout of dataset values."""
    out = np.zeros(len(u), dtype={"names": ["U", "V"], "formats": ["f8", "f8"]})
    out["U"], out["V"] = u, v
    return out


def main():
    vertices, face_array, edges, faces = build()
    OUT.parent.mkdir(parents=True, exist_ok=True)
    mesh = kivo.PyMesh("PLY")
    mesh.vertices = vertices
    mesh.faces = face_array
    mesh.edges = edges
    mesh.projection = "EPSG:32630"
    mesh.add_metadata("title", "Estuary example: six hours of a spring tide")
    mesh.add_metadata("source", "kivo tools/make_example.py")

    x = vertices["X"] - ORIGIN[0]
    z = vertices["Z"]
    bed_group = mesh.add_group("bed elevation", location=kivo.DataOnVertices, file=str(OUT))
    bed_group.add_data(scalar(z), 0.0)
    bed_group.add_metadata("units", "m")

    depth = mesh.add_group("water depth", location=kivo.DataOnVertices, file=str(OUT))
    velocity = mesh.add_group("velocity", location=kivo.DataOnVertices, vector=True, file=str(OUT))
    for group in (depth, velocity):
        group.reference_time = "2026-03-14T06:00:00"
    for hour in range(HOURS + 1):
        level = 1.8 * math.sin(2.0 * math.pi * hour / 12.4)  # tide level (m)
        wet = np.maximum(level - z, 0.0)
        speed = 0.9 * math.cos(2.0 * math.pi * hour / 12.4) * np.minimum(wet / 4.0, 1.0)
        along = speed * (1.0 - 0.1 * np.sin(x / 700.0))
        across = speed * 0.15 * np.cos(2.0 * math.pi * x / 4200.0)
        depth.add_data(scalar(np.round(wet, 4)), float(hour))
        velocity.add_data(vector(np.round(along, 4), np.round(across, 4)), float(hour))
    depth.add_metadata("units", "m")
    velocity.add_metadata("units", "m/s")

    roughness = mesh.add_group("Manning n", location=kivo.DataOnFaces, file=str(OUT))
    centre_z = np.array([z[list(face)].mean() for face in faces])
    roughness.add_data(scalar(np.where(centre_z < -2.0, 0.022, 0.035)), 0.0)

    for group in (bed_group, depth, velocity, roughness):
        group.save()
    mesh.save(str(OUT))
    print(f"wrote {OUT}: {mesh.vertex_count} vertices, {mesh.face_count} faces, {mesh.group_count} groups")
    return 0


if __name__ == "__main__":
    sys.exit(main())
