"""Small helpers for the core tests: build meshes in memory and read their
geometry back through the chunked iterators, the way the Python module does,
and the values and times of their datasets."""

import ctypes

import numpy as np

from support.kivo_ctypes import SCALAR, SCALAR_VOLUMES, STATUS, VECTOR, VECTOR_VOLUMES, VOLUMES, status_name

CHUNK = 1024


def pointer(array):
    """A `void*` to a NumPy array's data (None for None). The pointer object
    keeps the array alive, so `pointer(np.zeros(3))` is safe as an argument."""
    return None if array is None else array.ctypes.data_as(ctypes.c_void_p)


def assert_status(lib, name):
    assert status_name(lib) == name, lib.KIVO_LastMessage()


def create_mesh(lib, driver=b"PLY"):
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(driver))
    assert mesh
    return mesh


def add_vertices(lib, mesh, xyz):
    xyz = np.ascontiguousarray(xyz, dtype=np.float64).reshape(-1, 3)
    lib.KIVO_M_addVertices(mesh, len(xyz), pointer(xyz))


def add_faces(lib, mesh, faces):
    sizes = np.array([len(face) for face in faces], dtype=np.int32)
    indices = np.array([i for face in faces for i in face], dtype=np.int32)
    lib.KIVO_M_addFaces(mesh, len(sizes), pointer(sizes), pointer(indices))


def add_edges(lib, mesh, edges):
    edges = np.asarray(edges, dtype=np.int32).reshape(-1, 2)
    starts, ends = np.ascontiguousarray(edges[:, 0]), np.ascontiguousarray(edges[:, 1])
    lib.KIVO_M_addEdges(mesh, len(edges), pointer(starts), pointer(ends))


def read_vertices(lib, mesh, chunk=CHUNK):
    """All vertices, plus the record count of every chunk call."""
    iterator = lib.KIVO_M_vertexIterator(mesh)
    buffer = np.zeros(3 * chunk, dtype=np.float64)
    rows, calls = [], []
    try:
        while True:
            n = lib.KIVO_VI_next(iterator, chunk, pointer(buffer))
            calls.append(n)
            if n == 0:
                break
            rows.append(buffer[: 3 * n].reshape(-1, 3).copy())
    finally:
        lib.KIVO_VI_close(iterator)
    return (np.concatenate(rows) if rows else np.zeros((0, 3))), calls


def read_edges(lib, mesh, chunk=CHUNK):
    iterator = lib.KIVO_M_edgeIterator(mesh)
    starts = np.zeros(chunk, dtype=np.int32)
    ends = np.zeros(chunk, dtype=np.int32)
    pairs, calls = [], []
    try:
        while True:
            n = lib.KIVO_EI_next(iterator, chunk, pointer(starts), pointer(ends))
            calls.append(n)
            if n == 0:
                break
            pairs.extend(zip(starts[:n].tolist(), ends[:n].tolist(), strict=True))
    finally:
        lib.KIVO_EI_close(iterator)
    return pairs, calls


def read_faces(lib, mesh, offsets_len=CHUNK, indices_len=CHUNK, max_calls=100000):
    """All faces as lists of vertex indices, plus the face count of every call.
    Stops at the first call that hands out no face."""
    iterator = lib.KIVO_M_faceIterator(mesh)
    # Guard bytes after each buffer catch writes past the length given.
    offsets = np.full(offsets_len + 8, -7, dtype=np.int32)
    indices = np.full(indices_len + 8, -7, dtype=np.int32)
    faces, calls = [], []
    try:
        while len(calls) < max_calls:
            n = lib.KIVO_FI_next(iterator, offsets_len, pointer(offsets), indices_len, pointer(indices))
            calls.append(n)
            assert (offsets[offsets_len:] == -7).all() and (indices[indices_len:] == -7).all()
            if n == 0:
                break
            start = 0
            for end in offsets[:n].tolist():
                faces.append(indices[start:end].tolist())
                start = end
    finally:
        lib.KIVO_FI_close(iterator)
    return faces, calls


def dataset_values(lib, dataset, kind=None):
    """A dataset's values: (n,) for scalars, (n, 2) for vectors. The data type
    follows the group (scalar or vector, on volumes or not) unless given. The
    buffer starts as a sentinel, so that values the library does not write show."""
    group = lib.KIVO_D_group(dataset)
    scalar = lib.KIVO_G_hasScalarData(group)
    if kind is None:
        volumes = lib.KIVO_G_dataLocation(group) == VOLUMES
        kind = (SCALAR_VOLUMES if volumes else SCALAR) if scalar else (VECTOR_VOLUMES if volumes else VECTOR)
    count = lib.KIVO_D_valueCount(dataset)
    values = np.full(count * (1 if scalar else 2), -12345.0)
    assert lib.KIVO_D_data(dataset, 0, count, kind, pointer(values)) == count, lib.KIVO_LastMessage()
    return values if scalar else values.reshape(-1, 2)


def dataset_times(lib, group):
    """The time of every dataset of a group, in order."""
    return [lib.KIVO_D_time(lib.KIVO_G_dataset(group, i)) for i in range(lib.KIVO_G_datasetCount(group))]


__all__ = [
    "CHUNK",
    "STATUS",
    "add_edges",
    "add_faces",
    "add_vertices",
    "assert_status",
    "create_mesh",
    "dataset_times",
    "dataset_values",
    "pointer",
    "read_edges",
    "read_faces",
    "read_vertices",
]


def one_thread_then_all(monkeypatch):
    """Yields "1" while KIVO_THREADS caps the library at one thread, then None
    with the variable unset (every core it may use)."""
    monkeypatch.setenv("KIVO_THREADS", "1")
    yield "1"
    monkeypatch.delenv("KIVO_THREADS")
    yield None
