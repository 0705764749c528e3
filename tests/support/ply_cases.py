"""Helpers of the PLY driver's tests: meshes and dataset groups built through
the C interface, and a complete, bitwise snapshot of a mesh read back through
it, so that a round trip compares everything the library can tell."""

import math
import struct

import numpy as np

from support.core_helpers import (
    add_edges,
    add_faces,
    add_vertices,
    dataset_values,
    pointer,
    read_edges,
    read_faces,
    read_vertices,
)
from support.kivo_ctypes import (
    ACTIVE,
    EDGES,
    FACE_TO_VOLUME,
    FACES,
    LEVEL_COUNTS,
    LEVEL_VALUES,
    SCALAR,
    SCALAR_VOLUMES,
    VECTOR,
    VECTOR_VOLUMES,
    VERTICES,
    VOLUMES,
)

# Doubles whose bits a text format could lose.
AWKWARD = np.array([math.nan, -0.0, math.inf, -math.inf, 5e-324, 1 / 3, -1e308, 0.1])
NAN_WITH_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF4000000000123))[0]


def values_for(count, components=1, seed=0):
    """Doubles that exercise every bit: random ones and the awkward ones."""
    rng = np.random.default_rng(seed)
    values = rng.normal(size=count * components) * 10.0 ** rng.integers(-5, 5, size=count * components)
    values[: min(len(values), len(AWKWARD))] = AWKWARD[: len(values)]
    return values


def add_group(lib, mesh, name, location, scalar=True, file=b"", driver=b"PLY"):
    group = lib.KIVO_M_addDatasetGroup(
        mesh, name.encode() if isinstance(name, str) else name, location, scalar, lib.KIVO_driverFromName(driver), file
    )
    assert group, lib.KIVO_LastMessage()
    return group


def element_count(lib, mesh, location):
    return {VERTICES: lib.KIVO_M_vertexCount, FACES: lib.KIVO_M_faceCount, EDGES: lib.KIVO_M_edgeCount}[location](mesh)


def add_steps(lib, group, mesh, location, times, scalar=True, active=None, seed=0):
    components = 1 if scalar else 2
    count = element_count(lib, mesh, location)
    for step, time in enumerate(times):
        values = values_for(count, components, seed + step)
        flags = None if active is None else np.asarray(active, dtype=np.int32)
        assert lib.KIVO_G_addDataset(group, time, pointer(values), pointer(flags)), lib.KIVO_LastMessage()


def add_volume_steps(lib, group, mesh, times, scalar=True, seed=0):
    faces = lib.KIVO_M_faceCount(mesh)
    components = 1 if scalar else 2
    for step, time in enumerate(times):
        levels = np.array([(f + step) % 3 for f in range(faces)], dtype=np.int32)
        volumes = int(levels.sum())
        level_values = values_for(volumes + faces, 1, seed + 50 + step)
        values = values_for(volumes, components, seed + 90 + step)
        dataset = lib.KIVO_G_addDataset3D(group, time, pointer(values), pointer(levels), pointer(level_values))
        assert dataset, lib.KIVO_LastMessage()


def build_geometry(lib, mesh, vertices, faces, edges):
    if len(vertices):
        add_vertices(lib, mesh, vertices)
    if faces:
        add_faces(lib, mesh, faces)
    if edges:
        add_edges(lib, mesh, edges)


def text(value):
    return value.decode() if isinstance(value, bytes) else value


def read_data(lib, dataset, kind, count, dtype=np.float64, width=1):
    buffer = np.zeros(count * width, dtype=dtype)
    if count:
        assert lib.KIVO_D_data(dataset, 0, count, kind, pointer(buffer)) == count, lib.KIVO_LastMessage()
    return buffer.tobytes()


def snapshot(lib, mesh):
    """Everything the C interface tells about a mesh; doubles as raw bytes."""
    vertices = read_vertices(lib, mesh)[0]
    groups = []
    faces = lib.KIVO_M_faceCount(mesh)
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, g)
        location = lib.KIVO_G_dataLocation(group)
        scalar = lib.KIVO_G_hasScalarData(group)
        datasets = []
        for d in range(lib.KIVO_G_datasetCount(group)):
            dataset = lib.KIVO_G_dataset(group, d)
            count = lib.KIVO_D_valueCount(dataset)
            entry = {"time": struct.pack("<d", lib.KIVO_D_time(dataset)), "count": count}
            if location == VOLUMES:
                entry["values"] = read_data(
                    lib, dataset, SCALAR_VOLUMES if scalar else VECTOR_VOLUMES, count, width=1 if scalar else 2
                )
                levels = np.frombuffer(read_data(lib, dataset, LEVEL_COUNTS, faces, np.int32), dtype=np.int32)
                entry["levels"] = levels.tobytes()
                entry["level values"] = read_data(lib, dataset, LEVEL_VALUES, int(levels.sum()) + faces)
                entry["face to volume"] = read_data(lib, dataset, FACE_TO_VOLUME, faces, np.int32)
            else:
                entry["values"] = read_data(lib, dataset, SCALAR if scalar else VECTOR, count, width=1 if scalar else 2)
                entry["active"] = read_data(lib, dataset, ACTIVE, faces, np.int32)
            datasets.append(entry)
        groups.append(
            {
                "name": lib.KIVO_G_name(group),
                "location": location,
                "scalar": scalar,
                "temporal": lib.KIVO_G_isTemporal(group),
                "reference time": lib.KIVO_G_referenceTime(group),
                "metadata": [
                    (lib.KIVO_G_metadataKey(group, i), lib.KIVO_G_metadataValue(group, i))
                    for i in range(lib.KIVO_G_metadataCount(group))
                ],
                "datasets": datasets,
            }
        )
    return {
        "vertices": vertices.tobytes(),
        "faces": read_faces(lib, mesh)[0],
        "edges": read_edges(lib, mesh)[0],
        "largest face": lib.KIVO_M_faceVerticesMaximumCount(mesh),
        "projection": lib.KIVO_M_projection(mesh),
        "metadata": [
            (lib.KIVO_M_metadataKey(mesh, i), lib.KIVO_M_metadataValue(mesh, i))
            for i in range(lib.KIVO_M_metadataCount(mesh))
        ],
        "groups": groups,
    }


def group_values(lib, mesh):
    """name -> values of the first dataset, for files of other tools (one-step scalar groups)."""
    found = {}
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, g)
        found.setdefault(text(lib.KIVO_G_name(group)), []).append(dataset_values(lib, lib.KIVO_G_dataset(group, 0)))
    return found
