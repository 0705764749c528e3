"""Geometry read whole at load (2DM, ASCII PLY, ASCII GMSH, SELAFIN, UGRID): the
vectors read are the only copy, let go once read whole; a part read again is
read from the file again and gives the same bits, unless the file changed
since the load, which is refused naming it. Edits and saves after that see
the whole mesh."""

import ctypes
import os
import threading
import time

import netCDF4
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
from support.file_changes import replace_by_rename, rewrite_in_place
from support.kivo_ctypes import status_name
from support.msh_files import Data, Element, Model, msh22
from support.selafin_files import selafin_bytes


def grid(side=60, seed=5):
    """Vertices with many-digit coordinates, faces of mixed sizes, a few edges."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    xyz = np.column_stack([x.ravel() * 3.1 + 7e5, y.ravel() * 2.7 + 6e6, rng.normal(size=x.size)])
    faces = []
    for row in range(side - 1):
        for column in range(side - 1):
            a = row * side + column
            if (row + column) % 3:
                faces += [[a, a + 1, a + side + 1], [a, a + side + 1, a + side]]
            else:
                faces.append([a, a + 1, a + side + 1, a + side])
    edges = [(k, k + 1) for k in range(0, side - 1, 7)]
    return xyz, faces, edges


def write_2dm(path, xyz, faces, edges, materials=True):
    """Repeated node ids and an element naming a missing node warn at load."""
    lines = ["MESH2D"]
    lines += [f"ND {i + 1} {x!r} {y!r} {z!r}" for i, (x, y, z) in enumerate(xyz.tolist())]
    lines.append("ND 1 0 0 0")  # a repeat: the first node of the id is kept
    element = 0
    for face in faces:
        element += 1
        card = "E3T" if len(face) == 3 else "E4Q"
        lines.append(
            f"{card} {element} " + " ".join(str(v + 1) for v in face) + (f" {element % 4}" if materials else "")
        )
    lines.append(f"E3T {element + 1} 1 2 999999")  # names no node: dropped
    for k, (a, b) in enumerate(edges):
        lines.append(f"E2L {element + 2 + k} {a + 1} {b + 1}")
    lines.append("NS 1 2 -3")
    path.write_text("\n".join(lines) + "\n")


def write_ply(path, xyz, faces, edges, values=True):
    """One face names no vertex: dropped with a warning at load."""
    header = ["ply", "format ascii 1.0", f"element vertex {len(xyz)}"]
    header += [f"property double {axis}" for axis in "xyz"] + (["property double depth"] if values else [])
    header += [f"element face {len(faces) + 1}", "property list uchar int vertex_indices"]
    header += [f"element edge {len(edges)}", "property int vertex1", "property int vertex2", "end_header"]
    rows = [" ".join(repr(v) for v in row + ([row[2] * 0.5] if values else [])) for row in xyz.tolist()]
    rows += [f"{len(face)} " + " ".join(map(str, face)) for face in faces] + ["3 0 1 99999999"]
    rows += [f"{a} {b}" for a, b in edges]
    path.write_text("\n".join(header + rows) + "\n")


def write_msh(path, xyz, faces, edges, values=True):
    """MSH 2.2 in ASCII, elements in the order given; one triangle names no
    node: dropped with a warning at load."""
    nodes = [(i + 1, x, y, z) for i, (x, y, z) in enumerate(xyz.tolist())]
    elements = [Element(k + 1, 2 if len(face) == 3 else 3, tuple(v + 1 for v in face)) for k, face in enumerate(faces)]
    elements.append(Element(len(elements) + 1, 2, (1, 2, 999999)))
    elements += [Element(len(elements) + 1 + k, 1, (a + 1, b + 1)) for k, (a, b) in enumerate(edges)]
    data = [Data("NodeData", "depth", 0.0, 0, 1, [(tag, (z * 0.5,)) for tag, _, _, z in nodes])] if values else []
    path.write_bytes(msh22(Model(nodes, elements, data=data)))


def write_selafin(path, xyz, faces, values=True):
    """Double precision triangles, with one variable when `values`."""
    triangles = np.array(uniform(faces)) + 1
    variables, steps = ([("DEPTH", "M")], [(0.0, [xyz[:, 2]])]) if values else ((), ())
    path.write_bytes(selafin_bytes(xyz[:, 0], xyz[:, 1], triangles, variables, steps, real="d"))


def write_ugrid(path, xyz, faces, values=True):
    """Mixed faces padded with -1, with a node variable when `values`."""
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("nNodes", len(xyz))
        ds.createDimension("nFaces", len(faces))
        ds.createDimension("nMax", 4)
        mesh = ds.createVariable("mesh", "i4")
        mesh.cf_role, mesh.topology_dimension = "mesh_topology", 2
        mesh.node_coordinates, mesh.face_node_connectivity = "node_x node_y", "face_nodes"
        for column, axis in enumerate("xy"):
            ds.createVariable(f"node_{axis}", "f8", ("nNodes",))[:] = xyz[:, column]
        table = np.full((len(faces), 4), -1, dtype=np.int32)
        for f, face in enumerate(faces):
            table[f, : len(face)] = face
        nodes = ds.createVariable("face_nodes", "i4", ("nFaces", "nMax"), fill_value=-1)
        nodes.cf_role, nodes.start_index = "face_node_connectivity", 0
        nodes.set_auto_mask(False)
        nodes[:] = table
        if values:
            depth = ds.createVariable("depth", "f8", ("nNodes",))
            depth.mesh, depth.location = "mesh", "node"
            depth[:] = xyz[:, 2]


def uniform(faces):
    return [face for face in faces if len(face) == 3]


FILES = {
    "2DM": lambda path, values=True: write_2dm(path.with_suffix(".2dm"), *grid(), materials=values),
    "2DM triangles": lambda path, values=True: write_2dm(
        path.with_suffix(".2dm"), grid()[0], uniform(grid()[1]), [], materials=values
    ),
    "ASCII PLY": lambda path, values=True: write_ply(path.with_suffix(".ply"), *grid(), values=values),
    "ASCII PLY triangles": lambda path, values=True: write_ply(
        path.with_suffix(".ply"), grid()[0], uniform(grid()[1]), [], values=values
    ),
    "ASCII GMSH": lambda path, values=True: write_msh(path.with_suffix(".msh"), *grid(), values=values),
    "ASCII GMSH triangles": lambda path, values=True: write_msh(
        path.with_suffix(".msh"), grid()[0], uniform(grid()[1]), [], values=values
    ),
}
# Files not compared with the grid itself: they keep no z and no edges here.
OTHER_FILES = {
    "SELAFIN": lambda path, values=True: write_selafin(path.with_suffix(".slf"), *grid()[:2], values),
    "UGRID": lambda path, values=True: write_ugrid(path.with_suffix(".nc"), *grid()[:2], values),
}
SUFFIX = {"2DM": ".2dm", "PLY": ".ply", "GMSH": ".msh", "SELAFIN": ".slf", "UGRID": ".nc"}
DRIVER = {".2dm": b"2DM", ".ply": b"PLY", ".msh": b"GMSH", ".slf": b"SELAFIN", ".nc": b"Ugrid"}
EVERY_KIND = [*FILES, *OTHER_FILES]


def make(tmp_path, kind, values=True):
    {**FILES, **OTHER_FILES}[kind](tmp_path / "mesh", values)
    return (tmp_path / "mesh").with_suffix(next(suffix for word, suffix in SUFFIX.items() if word in kind))


def geometry(lib, mesh, chunk=1024):
    """Vertices as bytes, faces and edges as lists, each read whole."""
    return tuple(READ_WHOLE[part](lib, mesh, chunk) for part in PARTS)


PARTS = ["vertices", "faces", "edges"]
READ_WHOLE = {
    "vertices": lambda lib, mesh, chunk=1024: read_vertices(lib, mesh, chunk=chunk)[0].tobytes(),
    "faces": lambda lib, mesh, chunk=1024: read_faces(lib, mesh, chunk, 4 * chunk)[0],
    "edges": lambda lib, mesh, chunk=1024: read_edges(lib, mesh, chunk)[0],
}


def extent(lib, mesh):
    bounds = [ctypes.c_double() for _ in range(4)]
    lib.KIVO_M_extent(mesh, *(ctypes.byref(b) for b in bounds))
    return [b.value for b in bounds]


def facts(lib, mesh):
    counts = (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh))
    return counts, lib.KIVO_M_faceVerticesMaximumCount(mesh), extent(lib, mesh)


@pytest.mark.parametrize("kind", list(FILES))
def test_a_part_read_again_after_its_release_gives_the_same_bits(lib, load, tmp_path, kind):
    mesh = load(make(tmp_path, kind))
    assert status_name(lib).startswith("Warn_")  # what the load found
    before = facts(lib, mesh)
    # A pass begun before another reads every part whole (which lets them go)
    # ends with what the file gives when parsed again.
    xyz, faces, edges = grid()
    iterator = lib.KIVO_M_vertexIterator(mesh)
    head, rest = np.zeros(3 * 100), np.zeros(3 * len(xyz))
    assert lib.KIVO_VI_next(iterator, 100, pointer(head)) == 100
    first = geometry(lib, mesh)
    assert np.frombuffer(first[0]).reshape(-1, 3).tolist() == xyz.tolist()
    assert first[1] == (uniform(faces) if "triangles" in kind else faces)
    assert first[2] == ([] if "triangles" in kind else edges)
    lib.KIVO_ResetStatus()
    assert lib.KIVO_VI_next(iterator, len(xyz), pointer(rest)) == len(xyz) - 100
    lib.KIVO_VI_close(iterator)
    assert head.tobytes() + rest[: 3 * (len(xyz) - 100)].tobytes() == first[0]
    # Parsed again quietly, and kept from then on.
    assert geometry(lib, mesh) == first
    assert geometry(lib, mesh, chunk=7) == first
    assert_status(lib, "No_Err")
    assert facts(lib, mesh) == before


def first_chunk(lib, mesh, part):
    """Records of the first chunk of a part (0 when refused)."""
    values = np.zeros(4096, dtype=np.float64 if part == "vertices" else np.int32)
    more = np.zeros(4096, dtype=np.int32)
    if part == "vertices":
        return lib.KIVO_VI_next(lib.KIVO_M_vertexIterator(mesh), 1024, pointer(values))
    if part == "faces":
        return lib.KIVO_FI_next(lib.KIVO_M_faceIterator(mesh), 1024, pointer(values), 4096, pointer(more))
    return lib.KIVO_EI_next(lib.KIVO_M_edgeIterator(mesh), 1024, pointer(values), pointer(more))


CHANGES = {
    "rewritten in place": lambda path: rewrite_in_place(path, path.read_bytes()),
    "replaced by another file": lambda path: replace_by_rename(path, path.read_bytes()),
    "cut short": lambda path: os.truncate(path, path.stat().st_size // 2),
    "deleted": lambda path: path.unlink(),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize(
    ("kind", "part"),
    [
        (kind, part)
        for kind in ["2DM", "ASCII PLY", "ASCII GMSH", *OTHER_FILES]
        for part in PARTS
        if not (kind in OTHER_FILES and part == "edges")
    ],
)
def test_a_part_let_go_is_refused_once_its_file_changed(lib, load, tmp_path, kind, part, change):
    path = make(tmp_path, kind, values=False)  # values left in the file would fail a save first
    mesh = load(path)
    before = facts(lib, mesh)
    READ_WHOLE[part](lib, mesh)  # let go; the other parts are still held
    time.sleep(0.02)  # a rewrite gets a later modification time than the load saw
    CHANGES[change](path)
    lib.KIVO_ResetStatus()
    assert first_chunk(lib, mesh, part) == 0
    assert_status(lib, "Err_InvalidData")
    assert str(path).encode() in lib.KIVO_LastMessage()
    # The parts still held read as before; what the load learnt stays.
    lib.KIVO_ResetStatus()
    held = [other for other, count in zip(PARTS, before[0], strict=True) if other != part and count > 0]
    assert all(first_chunk(lib, mesh, other) > 0 for other in held)
    assert_status(lib, "No_Err")
    assert facts(lib, mesh) == before
    # A save needs every part: refused, and nothing is written.
    target = tmp_path / "copy.ply"
    lib.KIVO_SaveMesh(mesh, str(target).encode(), b"PLY")
    assert_status(lib, "Err_InvalidData")
    assert not target.exists()


EDITS = {
    "vertices added": lambda lib, mesh: add_vertices(lib, mesh, [(5.5, 6.5, 7.5)]),
    "a polygon added": lambda lib, mesh: add_faces(lib, mesh, [[0, 1, 2, 3, 4]]),
    "edges added": lambda lib, mesh: add_edges(lib, mesh, [(2, 3)]),
}


@pytest.mark.parametrize("edit", list(EDITS))
@pytest.mark.parametrize("kind", EVERY_KIND)
def test_an_edit_after_the_parts_were_let_go_sees_the_whole_mesh(lib, load, tmp_path, kind, edit):
    path = make(tmp_path, kind, values=False)
    mesh = load(path)
    vertices, faces, edges = geometry(lib, mesh)
    lib.KIVO_ResetStatus()
    EDITS[edit](lib, mesh)
    assert_status(lib, "No_Err")
    xyz = np.frombuffer(vertices).reshape(-1, 3).tolist() + ([[5.5, 6.5, 7.5]] if edit == "vertices added" else [])
    faces += [[0, 1, 2, 3, 4]] if edit == "a polygon added" else []
    edges += [(2, 3)] if edit == "edges added" else []
    os.truncate(path, 0)  # the changed mesh no longer needs its file
    for _ in range(2):
        assert read_vertices(lib, mesh)[0].tolist() == xyz
        assert read_faces(lib, mesh)[0] == faces
        assert read_edges(lib, mesh)[0] == edges
    assert_status(lib, "No_Err")
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == max(map(len, faces))


@pytest.mark.parametrize("kind", EVERY_KIND)
def test_saves_before_and_after_the_release_write_the_same_bytes(lib, load, tmp_path, kind):
    path = make(tmp_path, kind)
    driver = DRIVER[path.suffix]
    saved = []
    for name in ["before", "after"]:
        mesh = load(path)
        if name == "after":
            geometry(lib, mesh)
        lib.KIVO_ResetStatus()
        target = tmp_path / f"{name}{path.suffix}"
        lib.KIVO_SaveMesh(mesh, str(target).encode(), driver)
        assert_status(lib, "No_Err")
        saved.append(target.read_bytes())
    assert saved[0] == saved[1]
    # Saved over its own file once its parts were let go: read in whole first.
    mesh = load(path)
    first = geometry(lib, mesh)
    lib.KIVO_ResetStatus()
    lib.KIVO_SaveMesh(mesh, str(path).encode(), driver)
    assert_status(lib, "No_Err")
    assert path.read_bytes() == saved[0]
    assert geometry(lib, mesh) == first


@pytest.mark.parametrize("kind", ["2DM", "ASCII PLY", "ASCII GMSH", *OTHER_FILES])
def test_threads_reading_one_mesh_each_get_the_whole_geometry(lib, load, tmp_path, kind):
    mesh = load(make(tmp_path, kind))
    expected = geometry(lib, mesh)
    results = [None] * 6

    def read(k):
        results[k] = geometry(lib, mesh, chunk=[1024, 7, 300][k % 3])

    threads = [threading.Thread(target=read, args=(k,)) for k in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * len(results)
