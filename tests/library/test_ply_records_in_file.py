"""Binary PLY records that stay in their file after a load: vertices, faces,
edges and their values are decoded from the file when read, give what an
independent reader finds there, and are refused once the file changed. A
mesh changed after loading is read and saved with its changes."""

import ctypes
import os
import time

import numpy as np
import plyfile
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
from support.file_changes import rewrite_keeping_times
from support.ply_cases import SCALAR, group_values, snapshot

VERTEX_TYPES = {
    "doubles": [("x", "f8"), ("y", "f8"), ("z", "f8"), ("depth", "f8")],
    "floats and a value between": [("x", "f4"), ("y", "f4"), ("depth", "f4"), ("z", "f4")],
    "integers without z": [("y", "i2"), ("x", "u4"), ("depth", "u1")],
}


def peer_file(path, byte_order, vertex_types, face_size, list_types, count=3000):
    """A mesh written by plyfile whose faces all have `face_size` vertices."""
    rng = np.random.default_rng(11)
    vertex = np.zeros(count, dtype=vertex_types)
    for name, kind in vertex_types:
        vertex[name] = rng.uniform(0, 200, count).astype(kind)
    faces = rng.integers(0, count, size=(2 * count, face_size))
    face = np.empty(len(faces), dtype=[("flags", "u1"), ("vertex_indices", "O"), ("wet", "f8")])
    face["flags"] = 1
    face["vertex_indices"] = [np.array(f, dtype=list_types[1]) for f in faces]
    face["wet"] = rng.normal(size=len(faces))
    edge = np.array([(1, 2), (3, 4), (count - 1, 0)], dtype=[("vertex1", "u2"), ("vertex2", "i4")])
    elements = [
        plyfile.PlyElement.describe(vertex, "vertex"),
        plyfile.PlyElement.describe(face, "face", len_types={"vertex_indices": list_types[0]}),
        plyfile.PlyElement.describe(edge, "edge"),
    ]
    plyfile.PlyData(elements, byte_order=byte_order).write(str(path))
    return plyfile.PlyData.read(str(path))


def chunked_vertices(lib, mesh, chunk):
    rows, _ = read_vertices(lib, mesh, chunk=chunk)
    return rows


@pytest.mark.parametrize("face_size, list_types", [(3, ("u1", "i4")), (4, ("u4", "u2")), (3, ("i2", "i2"))])
@pytest.mark.parametrize("vertex_kind", list(VERTEX_TYPES))
@pytest.mark.parametrize("byte_order", ["<", ">"])
def test_records_read_from_the_file_are_what_plyfile_reads(
    lib, load, tmp_path, byte_order, vertex_kind, face_size, list_types
):
    path = tmp_path / "peer.ply"
    peer = peer_file(path, byte_order, VERTEX_TYPES[vertex_kind], face_size, list_types)
    mesh = load(path)
    assert_status(lib, "No_Err")
    vertex = peer["vertex"].data
    xyz = np.column_stack(
        [vertex[a].astype(float) if a in vertex.dtype.names else np.zeros(len(vertex)) for a in "xyz"]
    )
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == face_size
    # Chunks of any size, whole or cut mid-window, give the same records.
    for chunk in (1024, 7, 1 << 20):
        assert np.array_equal(chunked_vertices(lib, mesh, chunk), xyz)
    faces = [[int(i) for i in f] for f in peer["face"].data["vertex_indices"]]
    assert read_faces(lib, mesh)[0] == faces
    assert read_faces(lib, mesh, 5, 4 * face_size + 1)[0] == faces
    assert read_edges(lib, mesh)[0] == [(int(a), int(b)) for a, b in peer["edge"].data.tolist()]
    values = group_values(lib, mesh)
    assert np.array_equal(values["depth"][0], vertex["depth"].astype(float))
    # plyfile writes a big-endian file's face scalars in native order, so
    # these may read as any bits, NaN among them: both readers see the same.
    assert np.array_equal(values["wet"][0], peer["face"].data["wet"].astype(float), equal_nan=True)
    # A range of values from the middle.
    depth = lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(mesh, 0), 0)
    middle = np.zeros(100)
    assert lib.KIVO_D_data(depth, 1234, 100, SCALAR, pointer(middle)) == 100
    assert np.array_equal(middle, vertex["depth"][1234:1334].astype(float))
    bounds = [ctypes.c_double() for _ in range(4)]
    lib.KIVO_M_extent(mesh, *(ctypes.byref(b) for b in bounds))
    assert [b.value for b in bounds] == [
        xyz[:, 0].min(),
        xyz[:, 0].max(),
        xyz[:, 1].min(),
        xyz[:, 1].max(),
    ]
    # Saved elsewhere (which reads the geometry in whole) and loaded again: the same mesh.
    before = snapshot(lib, mesh)
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "again.ply").encode(), b"PLY")
    assert_status(lib, "No_Err")
    assert snapshot(lib, mesh) == before
    assert snapshot(lib, load(tmp_path / "again.ply")) == before


def test_elements_read_in_turn_chunk_by_chunk_are_what_plyfile_reads(lib, load, tmp_path):
    """Vertices with their values, and faces, read a chunk of each in turn."""
    path = tmp_path / "peer.ply"
    peer = peer_file(path, "<", VERTEX_TYPES["doubles"], 3, ("u1", "i4"))
    mesh = load(path)
    coordinates, values = np.zeros(3 * 100), np.zeros(100)
    offsets, indices = np.zeros(100, np.int32), np.zeros(300, np.int32)
    vertex_iterator, face_iterator = lib.KIVO_M_vertexIterator(mesh), lib.KIVO_M_faceIterator(mesh)
    depth = lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(mesh, 0), 0)
    xyz, depths, faces = [], [], []
    try:
        while len(faces) < 6000:
            if len(xyz) < 3000:
                n = lib.KIVO_VI_next(vertex_iterator, 100, pointer(coordinates))
                xyz += coordinates[: 3 * n].reshape(-1, 3).tolist()
                assert lib.KIVO_D_data(depth, len(depths), n, SCALAR, pointer(values)) == n
                depths += values[:n].tolist()
            n = lib.KIVO_FI_next(face_iterator, 100, pointer(offsets), 300, pointer(indices))
            faces += indices[: 3 * n].reshape(-1, 3).tolist()
    finally:
        lib.KIVO_VI_close(vertex_iterator)
        lib.KIVO_FI_close(face_iterator)
    assert_status(lib, "No_Err")
    vertex = peer["vertex"].data
    assert xyz == np.column_stack([vertex[axis] for axis in "xyz"]).tolist()
    assert depths == vertex["depth"].tolist()
    assert faces == [[int(i) for i in face] for face in peer["face"].data["vertex_indices"]]


def rewrite_same_size(path):
    data = bytearray(path.read_bytes())
    data[-40:] = bytes(40)
    path.write_bytes(bytes(data))


def replace_by_rename(path):
    other = path.with_name("other.ply")
    other.write_bytes(path.read_bytes())
    os.replace(other, path)


CHANGES = {
    "cut short": lambda path: os.truncate(path, path.stat().st_size // 2),
    "cut to nothing": lambda path: os.truncate(path, 0),
    "grown": lambda path: path.open("ab").write(b"\0" * 64),
    "rewritten in place": rewrite_same_size,
    "rewritten keeping its times": lambda path: rewrite_keeping_times(path, path.read_bytes()[:-40] + bytes(40)),
    "replaced by another file": replace_by_rename,
    "deleted": lambda path: path.unlink(),
}


def first_vertices(lib, mesh):
    buffer = np.zeros(3 * 1024)
    return lib.KIVO_VI_next(lib.KIVO_M_vertexIterator(mesh), 1024, pointer(buffer))


def first_faces(lib, mesh):
    offsets, indices = np.zeros(1024, dtype=np.int32), np.zeros(4096, dtype=np.int32)
    return lib.KIVO_FI_next(lib.KIVO_M_faceIterator(mesh), 1024, pointer(offsets), 4096, pointer(indices))


def first_edges(lib, mesh):
    starts, ends = np.zeros(1024, dtype=np.int32), np.zeros(1024, dtype=np.int32)
    return lib.KIVO_EI_next(lib.KIVO_M_edgeIterator(mesh), 1024, pointer(starts), pointer(ends))


def first_values(lib, mesh):
    buffer = np.zeros(1024)
    return lib.KIVO_D_data(lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(mesh, 0), 0), 0, 1024, SCALAR, pointer(buffer))


def all_values(lib, mesh):
    dataset = lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(mesh, 0), 0)
    count = lib.KIVO_D_valueCount(dataset)
    return lib.KIVO_D_data(dataset, 0, count, SCALAR, pointer(np.zeros(count)))


def extent(lib, mesh):
    bounds = [ctypes.c_double(1.0) for _ in range(4)]
    lib.KIVO_M_extent(mesh, *(ctypes.byref(b) for b in bounds))
    return 0 if all(np.isnan(b.value) for b in bounds) else 1


READS = {
    "vertices": first_vertices,
    "faces": first_faces,
    "edges": first_edges,
    "values": first_values,
    "all values": all_values,
    "extent": extent,
}


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("change", list(CHANGES))
def test_a_file_changed_after_loading_is_refused_when_read(lib, load, tmp_path, change, read):
    path = tmp_path / "mesh.ply"
    peer_file(path, "<", VERTEX_TYPES["doubles"], 3, ("u1", "i4"))
    mesh = load(path)
    assert_status(lib, "No_Err")
    time.sleep(0.02)  # a rewrite gets a later modification time than the load saw
    CHANGES[change](path)
    lib.KIVO_ResetStatus()
    assert READS[read](lib, mesh) == 0
    assert_status(lib, "Err_InvalidData")
    assert str(path).encode() in lib.KIVO_LastMessage()
    # Counts and face facts were learnt at load time and stay.
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh)) == (3000, 6000, 3)
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == 3


def chunk_reader(lib, mesh, records):
    """Reads the vertices, faces or values of `mesh` 1024 records at a time,
    in one pass: returns (next chunk's record count, close)."""
    if records == "values":
        dataset, buffer, done = lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(mesh, 0), 0), np.zeros(1024), [0]

        def next_values():
            got = lib.KIVO_D_data(dataset, done[0], 1024, SCALAR, pointer(buffer))
            done[0] += got
            return got

        return next_values, lambda: None
    if records == "vertices":
        iterator, buffer = lib.KIVO_M_vertexIterator(mesh), np.zeros(3 * 1024)
        return lambda: lib.KIVO_VI_next(iterator, 1024, pointer(buffer)), lambda: lib.KIVO_VI_close(iterator)
    iterator, offsets, indices = lib.KIVO_M_faceIterator(mesh), np.zeros(1024, np.int32), np.zeros(4096, np.int32)
    return (
        lambda: lib.KIVO_FI_next(iterator, 1024, pointer(offsets), 4096, pointer(indices)),
        lambda: lib.KIVO_FI_close(iterator),
    )


@pytest.mark.parametrize("records", ["vertices", "faces", "values"])
def test_a_file_cut_during_a_pass_is_refused_at_the_next_chunk(lib, load, tmp_path, records):
    """The records past the new end of the file are not handed out as zeros."""
    path = tmp_path / "mesh.ply"
    peer_file(path, "<", VERTEX_TYPES["doubles"], 3, ("u1", "i4"))
    body = path.read_bytes().index(b"end_header\n") + len(b"end_header\n")
    # Vertex records: 4 doubles; face records: flags, 3 indices and their count, a double.
    start, size = (body + 3000 * 32, 22) if records == "faces" else (body, 32)
    mesh = load(path)
    next_chunk, close = chunk_reader(lib, mesh, records)
    try:
        assert next_chunk() == 1024
        assert_status(lib, "No_Err")
        os.truncate(path, start + 1024 * size)  # the next chunk's records are gone
        assert next_chunk() == 0
        assert_status(lib, "Err_InvalidData")
        assert str(path).encode() in lib.KIVO_LastMessage()
    finally:
        close()


def test_passes_left_open_on_many_meshes_read_right_beyond_the_mappings_guarded(lib, load, tmp_path):
    """A pass left unfinished keeps a window of its file mapped, and the
    mappings guarded against a file cut are few: the passes beyond them read
    their records through a buffer, as right, and a cut file is still refused."""
    path, cut = tmp_path / "mesh.ply", tmp_path / "cut.ply"
    peer = peer_file(path, "<", VERTEX_TYPES["doubles"], 3, ("u1", "i4"))
    cut.write_bytes(path.read_bytes())
    expected = np.column_stack([peer["vertex"].data[name] for name in "xyz"])
    readers = [chunk_reader(lib, load(path), "vertices") for _ in range(300)]
    readers.append(chunk_reader(lib, load(cut), "vertices"))
    try:
        assert [next_chunk() for next_chunk, _ in readers] == [1024] * len(readers)
        for next_chunk, _ in readers:
            assert next_chunk() == 1024
        assert_status(lib, "No_Err")
        # Loaded and read while every guarded mapping is taken.
        assert read_vertices(lib, load(path))[0].tolist() == expected.tolist()
        os.truncate(cut, 1000)
        assert readers[-1][0]() == 0  # the end of the pass finds the file changed
        assert_status(lib, "Err_InvalidData")
        assert str(cut).encode() in lib.KIVO_LastMessage()
    finally:
        for _, close in readers:
            close()


def test_saving_a_mesh_whose_file_changed_is_refused_and_writes_nothing(lib, load, tmp_path):
    path, target = tmp_path / "mesh.ply", tmp_path / "copy.ply"
    peer_file(path, "<", VERTEX_TYPES["doubles"], 3, ("u1", "i4"))
    mesh = load(path)
    os.truncate(path, 1000)
    lib.KIVO_SaveMesh(mesh, str(target).encode(), b"PLY")
    assert_status(lib, "Err_InvalidData")
    assert not target.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mesh.ply"]


def test_a_mesh_saved_over_its_own_file_keeps_its_geometry(lib, load, tmp_path):
    """The geometry is read in before the new file replaces the one it came from."""
    path = tmp_path / "mesh.ply"
    peer = peer_file(path, ">", VERTEX_TYPES["floats and a value between"], 4, ("u1", "i4"))
    mesh = load(path)
    before = snapshot(lib, mesh)
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    assert_status(lib, "No_Err")
    assert snapshot(lib, mesh) == before
    assert read_faces(lib, mesh)[0] == [[int(i) for i in f] for f in peer["face"].data["vertex_indices"]]
    assert snapshot(lib, load(path)) == before


def geometry_only_file(path):
    """Triangles without values, so that the geometry of the loaded mesh may change."""
    vertex = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], dtype=[("x", "f4"), ("y", "f4"), ("z", "f4")])
    face = np.empty(2, dtype=[("vertex_indices", "O")])
    face["vertex_indices"] = [np.array([0, 1, 2], dtype="i4"), np.array([1, 3, 2], dtype="i4")]
    edge = np.array([(0, 1)], dtype=[("vertex1", "i4"), ("vertex2", "i4")])
    elements = [plyfile.PlyElement.describe(a, n) for a, n in ((vertex, "vertex"), (face, "face"), (edge, "edge"))]
    plyfile.PlyData(elements).write(str(path))


CHANGED = {
    "vertices added": lambda lib, mesh: add_vertices(lib, mesh, [(5, 5, 5)]),
    "a quad added": lambda lib, mesh: add_faces(lib, mesh, [[0, 1, 3, 2]]),
    "edges added": lambda lib, mesh: add_edges(lib, mesh, [(2, 3), (3, 0)]),
}


@pytest.mark.parametrize("reads_first", [False, True])
@pytest.mark.parametrize("change", list(CHANGED))
def test_a_loaded_mesh_changed_is_read_and_saved_with_its_changes(lib, load, tmp_path, change, reads_first):
    path = tmp_path / "mesh.ply"
    geometry_only_file(path)
    mesh = load(path)
    if reads_first:  # part of the geometry already read from the file
        read_vertices(lib, mesh, chunk=2)
        read_faces(lib, mesh, 1, 3)
    CHANGED[change](lib, mesh)
    assert_status(lib, "No_Err")
    vertices = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)] + ([(5, 5, 5)] if change == "vertices added" else [])
    faces = [[0, 1, 2], [1, 3, 2]] + ([[0, 1, 3, 2]] if change == "a quad added" else [])
    edges = [(0, 1)] + ([(2, 3), (3, 0)] if change == "edges added" else [])
    assert read_vertices(lib, mesh)[0].tolist() == [list(map(float, v)) for v in vertices]
    assert read_faces(lib, mesh)[0] == faces
    assert read_edges(lib, mesh)[0] == edges
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == max(map(len, faces))
    # The file it came from is no longer needed: the changed mesh is saved whole.
    os.truncate(path, 0)
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "changed.ply").encode(), b"PLY")
    assert_status(lib, "No_Err")
    saved = plyfile.PlyData.read(str(tmp_path / "changed.ply"))
    assert [tuple(v) for v in saved["vertex"].data[["x", "y", "z"]].tolist()] == [
        tuple(map(float, v)) for v in vertices
    ]
    assert [list(f) for f in saved["face"].data["vertex_indices"]] == faces
    assert [tuple(e) for e in saved["edge"].data.tolist()] == edges
