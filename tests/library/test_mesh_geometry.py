"""Meshes created in memory: counts, extent, projection, metadata, geometry
added and read back through the chunked iterators, and the refusals."""

import ctypes
import math

import numpy as np
import pytest

from support.core_helpers import (
    add_edges,
    add_faces,
    add_vertices,
    assert_status,
    pointer,
    read_edges,
    read_faces,
    read_vertices,
)

SQUARE = [(0.0, 0.0, 1.0), (2.0, 0.0, 2.0), (2.0, 3.0, 3.0), (0.0, 3.0, 4.0), (1.0, 4.5, 5.0)]


def extent(lib, mesh):
    values = [ctypes.c_double(-1.0) for _ in range(4)]
    lib.KIVO_M_extent(mesh, *[ctypes.byref(v) for v in values])
    return [v.value for v in values]


@pytest.fixture
def square(lib, new_mesh):
    """Five vertices, a quad and a triangle, two edges."""
    mesh = new_mesh()
    add_vertices(lib, mesh, SQUARE)
    add_faces(lib, mesh, [[0, 1, 2, 3], [3, 2, 4]])
    add_edges(lib, mesh, [(0, 1), (4, 4)])
    assert_status(lib, "No_Err")
    return mesh


def geometry(lib, mesh):
    return read_vertices(lib, mesh)[0].tolist(), read_faces(lib, mesh)[0], read_edges(lib, mesh)[0]


def test_created_mesh_is_empty(lib, new_mesh):
    mesh = new_mesh(b"2DM")
    counts = [
        f(mesh)
        for f in (
            lib.KIVO_M_vertexCount,
            lib.KIVO_M_faceCount,
            lib.KIVO_M_edgeCount,
            lib.KIVO_M_faceVerticesMaximumCount,
            lib.KIVO_M_datasetGroupCount,
            lib.KIVO_M_metadataCount,
        )
    ]
    assert counts == [0] * 6
    assert all(math.isnan(v) for v in extent(lib, mesh))
    assert lib.KIVO_M_projection(mesh) == b""
    assert lib.KIVO_M_driverName(mesh) == b"2DM"
    assert geometry(lib, mesh) == ([], [], [])
    assert_status(lib, "No_Err")


def test_geometry_round_trip(lib, square):
    assert (lib.KIVO_M_vertexCount(square), lib.KIVO_M_faceCount(square), lib.KIVO_M_edgeCount(square)) == (5, 2, 2)
    assert lib.KIVO_M_faceVerticesMaximumCount(square) == 4
    vertices, faces, edges = geometry(lib, square)
    assert vertices == [list(v) for v in SQUARE]
    assert faces == [[0, 1, 2, 3], [3, 2, 4]]
    assert edges == [(0, 1), (4, 4)]
    assert extent(lib, square) == [0.0, 2.0, 0.0, 4.5]
    assert_status(lib, "No_Err")


def test_geometry_appends_and_copies_buffers(lib, square):
    xyz = np.array([[10.0, -1.0, 0.0]])
    add_vertices(lib, square, xyz)
    xyz[0, 0] = 99.0  # the library keeps its own copy
    add_faces(lib, square, [[5, 0, 1]])
    add_edges(lib, square, [(5, 2)])
    vertices, faces, edges = geometry(lib, square)
    assert vertices[5] == [10.0, -1.0, 0.0]
    assert faces[2] == [5, 0, 1] and edges[2] == (5, 2)
    assert extent(lib, square) == [0.0, 10.0, -1.0, 4.5]
    assert_status(lib, "No_Err")


def test_coordinates_keep_every_bit(lib, new_mesh):
    mesh = new_mesh()
    odd = [(0.1, -0.0, 5e-324), (1e308, -1e-308, 1 / 3), (math.inf, -math.inf, 123456789.123456789)]
    add_vertices(lib, mesh, odd)
    back = read_vertices(lib, mesh)[0]
    assert back.tobytes() == np.array(odd).tobytes()


def test_zero_counts_add_nothing(lib, square):
    lib.KIVO_M_addVertices(square, 0, None)
    lib.KIVO_M_addFaces(square, 0, None, None)
    lib.KIVO_M_addEdges(square, 0, None, None)
    assert_status(lib, "No_Err")
    assert (lib.KIVO_M_vertexCount(square), lib.KIVO_M_faceCount(square), lib.KIVO_M_edgeCount(square)) == (5, 2, 2)


def _faces(lib, mesh, sizes, indices):
    sizes = np.array(sizes, dtype=np.int32)
    indices = np.array(indices, dtype=np.int32)
    lib.KIVO_M_addFaces(mesh, len(sizes), pointer(sizes), pointer(indices))


REFUSED = {
    "vertices count -1": lambda lib, m: lib.KIVO_M_addVertices(m, -1, pointer(np.zeros(3))),
    "vertices null buffer": lambda lib, m: lib.KIVO_M_addVertices(m, 2, None),
    "faces count -1": lambda lib, m: lib.KIVO_M_addFaces(m, -1, pointer(np.zeros(1, np.int32)), None),
    "faces null sizes": lambda lib, m: lib.KIVO_M_addFaces(m, 1, None, pointer(np.zeros(3, np.int32))),
    "faces null indices": lambda lib, m: lib.KIVO_M_addFaces(m, 1, pointer(np.array([3], np.int32)), None),
    "face of 2 vertices": lambda lib, m: _faces(lib, m, [3, 2], [0, 1, 2, 0, 1]),
    "face of 0 vertices": lambda lib, m: _faces(lib, m, [0], []),
    "face of -3 vertices": lambda lib, m: _faces(lib, m, [-3], [0, 1, 2]),
    "face index -1": lambda lib, m: _faces(lib, m, [3, 3], [0, 1, 2, 0, 1, -1]),
    "face index = vertex count": lambda lib, m: _faces(lib, m, [3, 3], [0, 1, 2, 0, 1, 5]),
    "edges count -1": lambda lib, m: lib.KIVO_M_addEdges(m, -1, None, None),
    "edges null ends": lambda lib, m: lib.KIVO_M_addEdges(m, 1, pointer(np.zeros(1, np.int32)), None),
    "edge start -1": lambda lib, m: add_edges(lib, m, [(0, 1), (-1, 0)]),
    "edge end = vertex count": lambda lib, m: add_edges(lib, m, [(0, 1), (0, 5)]),
}


@pytest.mark.parametrize("refused", REFUSED.values(), ids=REFUSED.keys())
def test_bad_geometry_is_refused_whole(lib, square, refused):
    before = geometry(lib, square)
    refused(lib, square)
    assert_status(lib, "Err_InvalidData")
    assert geometry(lib, square) == before
    assert lib.KIVO_M_faceVerticesMaximumCount(square) == 4
    # A later success leaves the status alone.
    add_faces(lib, square, [[0, 1, 4]])
    assert lib.KIVO_M_faceCount(square) == 3
    assert_status(lib, "Err_InvalidData")


def test_created_mesh_takes_geometry_even_with_datasets(lib, square):
    group = lib.KIVO_M_addDatasetGroup(square, b"depth", 1, True, lib.KIVO_driverFromName(b"PLY"), b"")
    assert lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(5.0)), None)
    add_vertices(lib, square, [(7.0, 7.0, 7.0)])
    assert_status(lib, "No_Err")
    assert lib.KIVO_M_vertexCount(square) == 6


def test_projection_and_metadata(lib, square):
    lib.KIVO_M_setProjection(square, b"EPSG:2154")
    assert lib.KIVO_M_projection(square) == b"EPSG:2154"
    lib.KIVO_M_setProjection(square, b"")
    assert lib.KIVO_M_projection(square) == b""
    for key, value in [(b"b", b"1"), (b"a", b"2"), ("\u00e9t\u00e9".encode(), b""), (b"b", b"3")]:
        lib.KIVO_M_setMetadata(square, key, value)
    entries = [
        (lib.KIVO_M_metadataKey(square, i), lib.KIVO_M_metadataValue(square, i))
        for i in range(lib.KIVO_M_metadataCount(square))
    ]
    # Ordered by first setting; setting a key again replaces its value in place.
    assert entries == [(b"b", b"3"), (b"a", b"2"), ("\u00e9t\u00e9".encode(), b"")]
    assert_status(lib, "No_Err")


@pytest.mark.parametrize(
    "call, status",
    [
        (lambda lib, m: lib.KIVO_M_metadataKey(m, 1), "Err_InvalidData"),
        (lambda lib, m: lib.KIVO_M_metadataValue(m, -1), "Err_InvalidData"),
        (lambda lib, m: lib.KIVO_M_setMetadata(m, None, b"v"), "Err_InvalidData"),
        (lambda lib, m: lib.KIVO_M_setMetadata(m, b"k", None), "Err_InvalidData"),
        (lambda lib, m: lib.KIVO_M_setProjection(m, None), "Err_InvalidData"),
    ],
)
def test_bad_metadata_arguments(lib, new_mesh, call, status):
    mesh = new_mesh()
    lib.KIVO_M_setMetadata(mesh, b"only", b"one")
    lib.KIVO_M_setProjection(mesh, b"crs")
    result = call(lib, mesh)
    assert result in (None, b"")
    assert_status(lib, status)
    assert lib.KIVO_M_metadataCount(mesh) == 1 and lib.KIVO_M_projection(mesh) == b"crs"


NULL_MESH_CALLS = {
    "vertexCount": (lambda lib: lib.KIVO_M_vertexCount(None), 0),
    "faceCount": (lambda lib: lib.KIVO_M_faceCount(None), 0),
    "edgeCount": (lambda lib: lib.KIVO_M_edgeCount(None), 0),
    "faceVerticesMaximumCount": (lambda lib: lib.KIVO_M_faceVerticesMaximumCount(None), 0),
    "datasetGroupCount": (lambda lib: lib.KIVO_M_datasetGroupCount(None), 0),
    "projection": (lambda lib: lib.KIVO_M_projection(None), b""),
    "setProjection": (lambda lib: lib.KIVO_M_setProjection(None, b"x"), None),
    "driverName": (lambda lib: lib.KIVO_M_driverName(None), b""),
    "metadataCount": (lambda lib: lib.KIVO_M_metadataCount(None), 0),
    "metadataKey": (lambda lib: lib.KIVO_M_metadataKey(None, 0), b""),
    "metadataValue": (lambda lib: lib.KIVO_M_metadataValue(None, 0), b""),
    "setMetadata": (lambda lib: lib.KIVO_M_setMetadata(None, b"k", b"v"), None),
    "addVertices": (lambda lib: lib.KIVO_M_addVertices(None, 1, pointer(np.zeros(3))), None),
    "addFaces": (lambda lib: _faces(lib, None, [3], [0, 1, 2]), None),
    "addEdges": (lambda lib: add_edges(lib, None, [(0, 1)]), None),
    "vertexIterator": (lambda lib: lib.KIVO_M_vertexIterator(None), None),
    "faceIterator": (lambda lib: lib.KIVO_M_faceIterator(None), None),
    "edgeIterator": (lambda lib: lib.KIVO_M_edgeIterator(None), None),
    "datasetGroup": (lambda lib: lib.KIVO_M_datasetGroup(None, 0), None),
    "closeMesh": (lambda lib: lib.KIVO_CloseMesh(None), None),
    "saveMesh": (lambda lib: lib.KIVO_SaveMesh(None, b"/tmp/never-written.ply", b"PLY"), None),
    "loadDatasets": (lambda lib: lib.KIVO_M_LoadDatasets(None, b"/tmp/never-read.dat"), None),
}


@pytest.mark.parametrize("call, neutral", NULL_MESH_CALLS.values(), ids=NULL_MESH_CALLS.keys())
def test_null_mesh_handle(lib, call, neutral):
    assert call(lib) == neutral
    assert_status(lib, "Err_IncompatibleMesh")


def test_null_mesh_extent_is_nan(lib):
    assert all(math.isnan(v) for v in extent(lib, None))
    assert_status(lib, "Err_IncompatibleMesh")
    lib.KIVO_M_extent(None, None, None, None, None)  # null outputs are skipped


def test_iterators_of_a_null_mesh_hand_out_nothing(lib):
    assert read_vertices(lib, None)[1] == [0]
    assert read_faces(lib, None)[1] == [0]
    assert read_edges(lib, None)[1] == [0]
    assert_status(lib, "Err_IncompatibleMesh")


@pytest.mark.parametrize("count", [1023, 1024, 1025])
def test_iterators_chunk_at_1024(lib, new_mesh, count):
    mesh = new_mesh()
    xyz = np.arange(3.0 * (count + 2)).reshape(-1, 3)
    add_vertices(lib, mesh, xyz)
    faces = [[i, i + 1, i + 2] for i in range(count)]
    add_faces(lib, mesh, faces)
    edges = [(i, i + 1) for i in range(count)]
    add_edges(lib, mesh, edges)
    vertices, vertex_calls = read_vertices(lib, mesh)
    assert vertices.tolist() == xyz.tolist()
    expected_calls = {1023: [1023, 0], 1024: [1024, 0], 1025: [1024, 1, 0]}[count]
    read, edge_calls = read_edges(lib, mesh)
    assert read == edges and edge_calls == expected_calls
    # 1024 indices hold 341 triangles: the face buffers fill by indices first.
    read, face_calls = read_faces(lib, mesh)
    assert read == faces and sum(face_calls) == count and max(face_calls) == 341
    read, face_calls = read_faces(lib, mesh, offsets_len=1024, indices_len=3 * 1024)
    assert read == faces and face_calls == expected_calls
    vertices_expected = {1023: [1024, 1, 0], 1024: [1024, 2, 0], 1025: [1024, 3, 0]}[count]
    assert vertex_calls == vertices_expected
    assert_status(lib, "No_Err")


def test_face_iterator_writes_only_whole_faces(lib, new_mesh):
    mesh = new_mesh()
    add_vertices(lib, mesh, np.zeros((2000, 3)))
    faces = [[0, 1, 2, 3], list(range(1024)), [4, 5, 6], list(range(1025)), [7, 8, 9]]
    add_faces(lib, mesh, faces)
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == 1025
    # A face of exactly 1024 indices fits alone; one of 1025 never fits: the
    # call hands out no face instead of a part of one.
    read, calls = read_faces(lib, mesh)
    assert read == faces[:3] and calls == [1, 1, 1, 0]
    # Offsets of 2 entries: at most two faces per call, ends counted from 0.
    read, calls = read_faces(lib, mesh, offsets_len=2, indices_len=5000)
    assert read == faces and calls == [2, 2, 1, 0]
    assert_status(lib, "No_Err")


def test_face_iterator_stalls_on_a_face_too_big(lib, new_mesh):
    mesh = new_mesh()
    add_vertices(lib, mesh, np.zeros((5, 3)))
    add_faces(lib, mesh, [[0, 1, 2, 3, 4]])
    iterator = lib.KIVO_M_faceIterator(mesh)
    offsets = np.zeros(4, np.int32)
    indices = np.zeros(4, np.int32)
    assert [lib.KIVO_FI_next(iterator, 4, pointer(offsets), 4, pointer(indices)) for _ in range(3)] == [0, 0, 0]
    # The face is still there for a larger buffer.
    indices = np.zeros(5, np.int32)
    assert lib.KIVO_FI_next(iterator, 4, pointer(offsets), 5, pointer(indices)) == 1
    assert indices.tolist() == [0, 1, 2, 3, 4] and offsets[0] == 5
    lib.KIVO_FI_close(iterator)
    assert_status(lib, "No_Err")


def test_iterator_arguments(lib, square):
    buffer = np.zeros(16, np.float64)
    ints = np.zeros(16, np.int32)
    vertices = lib.KIVO_M_vertexIterator(square)
    faces = lib.KIVO_M_faceIterator(square)
    edges = lib.KIVO_M_edgeIterator(square)
    try:
        assert lib.KIVO_VI_next(vertices, 0, pointer(buffer)) == 0
        assert lib.KIVO_VI_next(vertices, -5, pointer(buffer)) == 0
        assert lib.KIVO_FI_next(faces, -1, pointer(ints), 16, pointer(ints)) == 0
        assert lib.KIVO_FI_next(faces, 16, pointer(ints), 0, pointer(ints)) == 0
        assert lib.KIVO_EI_next(edges, 0, pointer(ints), pointer(ints)) == 0
        assert_status(lib, "No_Err")
        for call in (
            lambda: lib.KIVO_VI_next(vertices, 2, None),
            lambda: lib.KIVO_FI_next(faces, 4, None, 16, pointer(ints)),
            lambda: lib.KIVO_FI_next(faces, 4, pointer(ints), 16, None),
            lambda: lib.KIVO_EI_next(edges, 2, pointer(ints), None),
        ):
            lib.KIVO_ResetStatus()
            assert call() == 0
            assert_status(lib, "Err_InvalidData")
        # Nothing was consumed by the refused calls.
        more = np.zeros(16, np.int32)
        assert lib.KIVO_VI_next(vertices, 5, pointer(buffer)) == 5
        assert lib.KIVO_FI_next(faces, 16, pointer(ints), 16, pointer(more)) == 2
        assert lib.KIVO_EI_next(edges, 16, pointer(ints), pointer(more)) == 2
    finally:
        lib.KIVO_VI_close(vertices)
        lib.KIVO_FI_close(faces)
        lib.KIVO_EI_close(edges)
    lib.KIVO_VI_close(None)
    lib.KIVO_FI_close(None)
    lib.KIVO_EI_close(None)
