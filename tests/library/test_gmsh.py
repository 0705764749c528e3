"""The GMSH driver through the C interface: real and generated files against
their counts and against gmsh's own reading, files gmsh writes in every
encoding, the cases of the format (sparse tags, byte orders, partitions,
higher-order and skipped elements, views), broken files, exact round trips,
and gmsh and meshio reading what Kivo writes."""

import io
import math
import os
import struct

import numpy as np
import pytest

from support.core_helpers import (
    add_edges,
    add_faces,
    add_vertices,
    assert_status,
    dataset_values,
    pointer,
    read_faces,
    read_vertices,
)
from support.file_changes import replace_by_rename, rewrite_in_place
from support.gmsh_oracle import build_and_write, read_with_gmsh, read_with_kivo, session
from support.kivo_ctypes import EDGES, FACES, SCALAR, VECTOR, VERTICES
from support.msh_files import ENCODINGS, EXAMPLE, Data, Element, Model, msh22, msh41, msh41_arrays
from support.ply_cases import AWKWARD, NAN_WITH_PAYLOAD, add_steps, snapshot

PHYSICAL = "Physical"

# file: vertices, faces, edges, largest face, status, groups (name, location, steps, scalar)
VIEWS = [
    (PHYSICAL, FACES, 1, True),
    (PHYSICAL, EDGES, 1, True),
    ("depth", VERTICES, 3, True),
    ("velocity", VERTICES, 3, False),
    ("sparse_wse", VERTICES, 1, True),
    ("manning", FACES, 1, True),
]
PHYSICAL_ONLY = [(PHYSICAL, FACES, 1, True), (PHYSICAL, EDGES, 1, True)]
MESHIO_VIEWS = [
    (PHYSICAL, FACES, 1, True),
    ("depth", VERTICES, 1, True),
    ("velocity", VERTICES, 1, False),
    ("manning", FACES, 1, True),
]
REAL_FILES = {
    "msh/box.msh": (358, 312, 0, 3, "Warn_InvalidElements", [(PHYSICAL, FACES, 1, True)]),
    "msh/cylinder_stokes.msh": (
        171,
        293,
        0,
        3,
        "No_Err",
        [(f"skfem:b:{n}", FACES, 1, True) for n in ("left", "bottom", "right", "top", "ball")],
    ),
    "msh/mixedtriquad.msh": (56, 52, 22, 4, "No_Err", PHYSICAL_ONLY),
    "msh/quadratic_tri.msh": (262, 119, 23, 3, "Warn_InvalidElements", []),
    "msh/square.msh": (109, 184, 24, 3, "No_Err", PHYSICAL_ONLY),
    "msh/t1-txt.msh2": (403, 724, 70, 3, "No_Err", PHYSICAL_ONLY),
    "msh/t1-bin.msh2": (403, 724, 70, 3, "No_Err", PHYSICAL_ONLY),
    "msh/t1-txt.msh4": (403, 724, 70, 3, "No_Err", PHYSICAL_ONLY),
    "msh/t1-bin.msh4": (403, 724, 70, 3, "No_Err", PHYSICAL_ONLY),
    "msh/testmesh.msh": (6, 2, 0, 4, "No_Err", [("A scalar view", VERTICES, 1, True)]),
    "generated/gmsh/msh41_bin_views.msh": (49, 53, 3, 4, "Warn_InvalidElements", VIEWS),
    "generated/gmsh/msh41_ascii_views.msh": (49, 53, 3, 4, "Warn_InvalidElements", VIEWS),
    "generated/gmsh/msh22_bin_views.msh": (49, 53, 3, 4, "Warn_InvalidElements", VIEWS),
    "generated/gmsh/msh22_ascii_views.msh": (49, 53, 3, 4, "Warn_InvalidElements", VIEWS),
    "generated/gmsh/msh41_ascii_parametric.msh": (49, 53, 3, 4, "No_Err", PHYSICAL_ONLY),
    "generated/gmsh/msh41_ascii_partitioned.msh": (49, 53, 3, 4, "No_Err", PHYSICAL_ONLY),
    "generated/gmsh/msh22_ascii_partitioned.msh": (49, 53, 3, 4, "No_Err", PHYSICAL_ONLY),
    "generated/gmsh/msh41_ascii_sparse_tags.msh": (5, 3, 0, 4, "No_Err", []),
    "generated/gmsh/msh41_bin_sparse_tags.msh": (5, 3, 0, 4, "No_Err", []),
    "generated/gmsh/msh22_ascii_sparse_tags.msh": (5, 3, 0, 4, "No_Err", []),
    "generated/gmsh/meshio_msh22_ascii.msh": (5, 2, 0, 4, "No_Err", MESHIO_VIEWS),
    "generated/gmsh/meshio_msh22_bin.msh": (5, 2, 0, 4, "No_Err", MESHIO_VIEWS),
    "generated/gmsh/meshio_msh41_ascii.msh": (5, 2, 0, 4, "No_Err", MESHIO_VIEWS),
    "generated/gmsh/meshio_msh41_bin.msh": (5, 2, 0, 4, "No_Err", MESHIO_VIEWS),
}


def write(tmp_path, content, name="mesh.msh"):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path


def groups_of(lib, mesh):
    found = []
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, g)
        found.append(
            (
                lib.KIVO_G_name(group).decode(),
                lib.KIVO_G_dataLocation(group),
                lib.KIVO_G_datasetCount(group),
                lib.KIVO_G_hasScalarData(group),
            )
        )
    return found


def group_named(lib, mesh, name, location=None):
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, g)
        if lib.KIVO_G_name(group).decode() == name and location in (None, lib.KIVO_G_dataLocation(group)):
            return group
    raise KeyError(name)


def read_step(lib, group, step, piecewise=False):
    """The values of a dataset; vectors as an (n, 2) array. A whole step goes
    straight to the caller's buffer; `piecewise` asks value by value, which
    reads the step into the group."""
    dataset = lib.KIVO_G_dataset(group, step)
    if not piecewise:
        return dataset_values(lib, dataset)
    width = 1 if lib.KIVO_G_hasScalarData(group) else 2
    values = np.zeros(lib.KIVO_D_valueCount(dataset) * width)
    for i in range(lib.KIVO_D_valueCount(dataset)):
        assert lib.KIVO_D_data(dataset, i, 1, SCALAR if width == 1 else VECTOR, pointer(values[i * width :])) == 1
    return values if width == 1 else values.reshape(-1, 2)


def steps_of(lib, group, piecewise=False):
    """(time, values) of every dataset."""
    return [
        (lib.KIVO_D_time(lib.KIVO_G_dataset(group, d)), read_step(lib, group, d, piecewise))
        for d in range(lib.KIVO_G_datasetCount(group))
    ]


def metadata(lib, handle, count, key, value):
    return {key(handle, i).decode(): value(handle, i).decode() for i in range(count(handle))}


# ---- files of other tools ----


@pytest.mark.parametrize("name", sorted(REAL_FILES))
def test_real_and_generated_files_load_with_their_counts(lib, load, realdata, name):
    vertices, faces, edges, largest, status, groups = REAL_FILES[name]
    mesh = load(realdata / name)
    assert mesh, lib.KIVO_LastMessage()
    assert_status(lib, status)
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh)) == (
        vertices,
        faces,
        edges,
    )
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == largest
    assert lib.KIVO_M_driverName(mesh) == b"GMSH"
    assert groups_of(lib, mesh) == groups


@pytest.mark.parametrize("name", sorted(REAL_FILES))
def test_real_and_generated_files_read_as_gmsh_reads_them(lib, load, realdata, name):
    """Vertices, faces, edges, physical groups and every step of every view
    match the gmsh API's reading of the same file."""
    expected = read_with_gmsh(realdata / name)
    found = read_with_kivo(lib, load(realdata / name))
    if name.endswith("msh22_ascii_partitioned.msh"):
        # gmsh adds the lines between partitions, which the file does not hold.
        assert set(found["edges"]) < set(expected["edges"])
        found["edges"] = expected["edges"]
    for part in ("vertices", "faces", "edges", "physical", "views"):
        assert found[part] == expected[part], part
    for (dimension, tag), text in found["names"].items():
        assert expected["names"][dimension, tag] == text


def test_physical_names_and_sparse_views(lib, load, realdata):
    mesh = load(realdata / "generated/gmsh/msh41_bin_views.msh")
    assert lib.KIVO_LastMessage() == b"4 $InterpolationScheme sections were skipped"
    faces = group_named(lib, mesh, PHYSICAL, FACES)
    assert metadata(lib, faces, lib.KIVO_G_metadataCount, lib.KIVO_G_metadataKey, lib.KIVO_G_metadataValue) == {
        "11": "left",
        "12": "right",
    }
    edges = group_named(lib, mesh, PHYSICAL, EDGES)
    assert metadata(lib, edges, lib.KIVO_G_metadataCount, lib.KIVO_G_metadataKey, lib.KIVO_G_metadataValue) == {
        "21": "inflow"
    }
    assert sorted(set(steps_of(lib, faces)[0][1].tolist())) == [11, 12]
    assert steps_of(lib, edges)[0][1].tolist() == [21, 21, 21]
    [(_time, sparse)] = steps_of(lib, group_named(lib, mesh, "sparse_wse"))
    assert np.count_nonzero(~np.isnan(sparse)) == 5
    assert [time for time, _ in steps_of(lib, group_named(lib, mesh, "depth"))] == [0.0, 0.5, 1.5]
    assert lib.KIVO_M_metadataCount(mesh) == 1
    assert (lib.KIVO_M_metadataKey(mesh, 0), lib.KIVO_M_metadataValue(mesh, 0)) == (b"gmsh:encoding", b"binary")


@pytest.mark.parametrize("version", [2.2, 4.1])
@pytest.mark.parametrize("binary", [False, True], ids=["ascii", "binary"])
def test_files_gmsh_writes_read_the_same(lib, load, tmp_path, version, binary):
    path = tmp_path / "channel.msh"
    build_and_write(path, version, binary)
    expected = read_with_gmsh(path)
    mesh = load(path)
    # Gmsh writes an interpolation scheme before each view, which is skipped.
    assert_status(lib, "Warn_InvalidElements")
    assert lib.KIVO_LastMessage() == b"3 $InterpolationScheme sections were skipped"
    found = read_with_kivo(lib, mesh)
    assert found == expected | {"names": {k: v for k, v in expected["names"].items() if k[0] in (1, 2)}}
    assert [len(steps) for steps in found["views"].values()] == [3, 2, 1]


# ---- cases of the format ----


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
def test_every_encoding_of_the_example(lib, load, tmp_path, encoding):
    mesh = load(write(tmp_path, ENCODINGS[encoding](EXAMPLE)))
    assert_status(lib, "No_Err")
    assert read_vertices(lib, mesh)[0].tolist() == [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0], [20, 5, 0]]
    assert read_faces(lib, mesh)[0] == [[0, 1, 2, 3], [1, 4, 2]]
    [(_, physical)] = steps_of(lib, group_named(lib, mesh, PHYSICAL))
    assert physical.tolist() == [7, 7]
    [(_, depth)] = steps_of(lib, group_named(lib, mesh, "depth"))
    assert depth.tolist() == [0.5, 0.7, 0.9, 0.4, 0.1]
    assert lib.KIVO_M_metadataCount(mesh) == (0 if "ascii" in encoding else 1)


def test_sparse_unordered_tags_keep_file_order(lib, load, realdata):
    """Node tags 90, 10, 30, 70, 50; elements 7, 3 (triangles) and 1000 (quad)."""
    for name in ("msh41_ascii_sparse_tags.msh", "msh41_bin_sparse_tags.msh"):
        mesh = load(realdata / "generated/gmsh" / name)
        assert read_vertices(lib, mesh)[0][:, :2].tolist() == [[2, 2], [0, 0], [1, 0], [0, 2], [2, 0]]
        assert read_faces(lib, mesh)[0] == [[1, 2, 3], [2, 4, 0], [2, 4, 0, 3]]


def element_data(name, time, step, entries, components=1):
    return Data("ElementData", name, time, step, components, entries)


@pytest.mark.parametrize("piecewise", [False, True], ids=["whole steps", "value by value"])
def test_views_steps_in_time_order_partitions_merged_and_sparse_as_nan(lib, load, tmp_path, piecewise):
    model = Model(
        EXAMPLE.nodes,
        EXAMPLE.elements + [Element(5, 1, (1, 2), 0, 2)],
        data=[
            Data("NodeData", "level", 2.5, 1, 1, [(1, (1.0,)), (2, (2.0,))]),
            Data("NodeData", "level", 2.5, 1, 1, [(9, (9.0,))]),  # the other partition of step 1
            Data("NodeData", "level", -1.0, 0, 1, [(4, (4.0,))]),
            Data("NodeData", "flow", 0.0, 0, 3, [(1, (1.0, 2.0, 0.0)), (3, (3.0, 4.0, -0.0))]),
            element_data("rough", 0.0, 0, [(2, (0.5,)), (5, (0.25,))]),
        ],
    )
    for content in (msh22(model), msh41(model, True, ">")):
        mesh = load(write(tmp_path, content))
        assert_status(lib, "No_Err")
        nan = math.nan
        level = steps_of(lib, group_named(lib, mesh, "level"), piecewise)
        assert [time for time, _ in level] == [-1.0, 2.5]
        np.testing.assert_array_equal(level[0][1], [nan, nan, nan, 4.0, nan])
        np.testing.assert_array_equal(level[1][1], [1.0, 2.0, nan, nan, 9.0])
        [(_, flow)] = steps_of(lib, group_named(lib, mesh, "flow"), piecewise)
        np.testing.assert_array_equal(flow, [[1, 2], [nan, nan], [3, 4], [nan, nan], [nan, nan]])
        # Element data split by where the elements went: faces and edges.
        [(_, on_faces)] = steps_of(lib, group_named(lib, mesh, "rough", FACES), piecewise)
        [(_, on_edges)] = steps_of(lib, group_named(lib, mesh, "rough", EDGES), piecewise)
        np.testing.assert_array_equal(on_faces, [nan, 0.5])
        assert on_edges.tolist() == [0.25]


def stepped(shift):
    """The example with three steps of a scalar and a vector node view and of
    an element view; one digit per value, so `shift` changes the values but
    not the length of the text."""
    tags = [node[0] for node in EXAMPLE.nodes]

    def value(step, i):
        return float((shift + 3 * step + i) % 10)

    data = []
    for step in range(3):
        data += [
            Data("NodeData", "depth", float(step), step, 1, [(t, (value(step, i),)) for i, t in enumerate(tags)]),
            Data(
                "NodeData", "flow", float(step), step, 3, [(t, (value(step, i), 1.0, 0.0)) for i, t in enumerate(tags)]
            ),
            element_data("rough", float(step), step, [(1, (value(step, 1),)), (2, (value(step, 2),))]),
        ]
    return Model(EXAMPLE.nodes, EXAMPLE.elements, data=data)


# The binary 4.1 layouts whose vertices and faces stay in the file: (byte order, size_t bytes).
LAYOUTS_IN_PLACE = {"little-endian": ("<", 8), "big-endian": (">", 8), "4-byte size_t": ("<", 4)}


FILE_CHANGES = {
    "rewritten in place": rewrite_in_place,
    "replaced by rename": replace_by_rename,
    "cut short": lambda path, other: os.truncate(path, len(other) // 2),
    "grown": lambda path, other: path.write_bytes(path.read_bytes() + b"\n"),
    "removed": lambda path, other: path.unlink(),
}


@pytest.mark.parametrize("change", sorted(FILE_CHANGES))
@pytest.mark.parametrize("encoding", ["2.2 ascii", "4.1 binary little-endian"])
def test_values_never_come_from_a_file_changed_after_loading(lib, load, tmp_path, encoding, change):
    """Values stay in the file until a dataset asks; a file that is no longer
    the one loaded fails the read with a message naming it, whether the step
    is asked whole or in pieces, and the buffer keeps what it held. A step
    read in pieces before the change is not kept: it is refused too."""
    original, other = ENCODINGS[encoding](stepped(1)), ENCODINGS[encoding](stepped(2))
    assert len(original) == len(other) and original != other
    path = write(tmp_path, original)
    mesh = load(path)
    groups = [group_named(lib, mesh, "depth"), group_named(lib, mesh, "flow"), group_named(lib, mesh, "rough")]
    assert steps_of(lib, groups[0])[2][1].tolist() == [7, 8, 9, 0, 1]
    held = [read_step(lib, group, 1, piecewise=True) for group in groups]
    assert held[1].tolist() == [[4, 1], [5, 1], [6, 1], [7, 1], [8, 1]]
    FILE_CHANGES[change](path, other)
    for group in groups:
        kind = SCALAR if lib.KIVO_G_hasScalarData(group) else VECTOR
        for step in (1, 2, 0):
            dataset = lib.KIVO_G_dataset(group, step)
            count = lib.KIVO_D_valueCount(dataset)
            for start, length in ((0, count), (1, 1)):
                out = np.full(2 * count, -1.0)
                lib.KIVO_ResetStatus()
                assert lib.KIVO_D_data(dataset, start, length, kind, pointer(out)) == 0
                assert_status(lib, "Err_InvalidData")
                assert str(path).encode() in lib.KIVO_LastMessage() and (out == -1).all()


def big_msh22(binary, nodes, views):
    """An MSH 2.2 file of `nodes` nodes (tags 1..n), one triangle and node
    views given as (name, tags, values of 1 or 3 columns), written with
    NumPy (binary ones big-endian)."""
    parts = [f"$MeshFormat\n2.2 {int(binary)} 8\n".encode()]
    parts += [struct.pack(">i", 1) + b"\n" if binary else b"", b"$EndMeshFormat\n"]

    def records(tags, columns):
        if not binary:
            text = io.BytesIO()  # %.17g: the shortest form that is exact for every double
            np.savetxt(text, np.column_stack([tags, columns]), fmt=["%d"] + ["%.17g"] * columns.shape[1])
            return text.getvalue()
        table = np.zeros(len(tags), dtype=[("tag", ">i4"), ("values", ">f8", columns.shape[1])])
        table["tag"], table["values"] = tags, columns
        return table.tobytes() + b"\n"

    tags = np.arange(1, nodes + 1)
    xyz = np.column_stack([np.zeros(nodes), tags.astype(float), np.zeros(nodes)])
    parts += [f"$Nodes\n{nodes}\n".encode(), records(tags, xyz), b"$EndNodes\n$Elements\n1\n"]
    if binary:
        parts.append(struct.pack(">8i", 2, 1, 2, 1, 0, 0, 1, 2) + struct.pack(">i", 3) + b"\n")
    else:
        parts.append(b"1 2 2 0 0 1 2 3\n")
    parts.append(b"$EndElements\n")
    for name, view_tags, values in views:
        columns = values.reshape(len(view_tags), -1)
        parts.append(f'$NodeData\n1\n"{name}"\n1\n0\n3\n0\n{columns.shape[1]}\n{len(view_tags)}\n'.encode())
        parts += [records(view_tags, columns), b"$EndNodeData\n"]
    return b"".join(parts)


@pytest.mark.parametrize("binary", [False, True], ids=["ascii", "binary big-endian"])
def test_steps_larger_than_a_read_piece_read_exactly(lib, load, tmp_path, binary):
    """Steps of a few MB are read in pieces: values whose text or records
    straddle the pieces' ends come back bit for bit, in a section of every
    node backwards and a sparse vector one."""
    count = 100_000 if binary else 60_000  # sections of more than 1 MiB
    rng = np.random.default_rng(5)
    scalars, vectors = rng.normal(size=count), rng.normal(size=(count // 2, 2)) * 1e-300
    tags = np.arange(count, 0, -1)
    flow = np.column_stack([vectors, np.zeros(count // 2)])
    content = big_msh22(binary, count, [("level", tags, scalars), ("flow", tags[1::2], flow)])
    mesh = load(write(tmp_path, content))
    assert_status(lib, "No_Err")
    assert read_step(lib, group_named(lib, mesh, "level"), 0)[::-1].tobytes() == scalars.tobytes()
    found = read_step(lib, group_named(lib, mesh, "flow"), 0)
    assert found[0::2][::-1].tobytes() == vectors.tobytes() and np.isnan(found[1::2]).all()


def section(content, name):
    start = content.index(b"$" + name.encode() + b"\n")
    end = content.index(b"$End" + name.encode() + b"\n", start) + len(name) + 5
    return content[start:end]


@pytest.mark.parametrize("binary", [False, True], ids=["ascii", "binary"])
def test_nodes_and_elements_in_several_sections(lib, load, tmp_path, binary):
    """Little-endian binary 4.1 vertices and faces stay in the file until
    read; a second $Nodes or $Elements section reads the first one's into
    the mesh after all. Both encodings give the same mesh."""
    first = Model([(t, t, t * t, 0) for t in range(1, 6)], [Element(1, 2, (1, 2, 3)), Element(2, 3, (2, 3, 4, 5))])
    second = Model([(t, t, -t, 1) for t in range(6, 9)], [Element(7, 2, (6, 7, 8)), Element(8, 2, (1, 6, 8))])
    one, two = msh41(first, binary), msh41(second, binary)
    head = one[: one.index(b"$Nodes\n")]
    for sections in ([(one, "Nodes"), (one, "Elements")], [(one, "Nodes"), (two, "Nodes"), (one, "Elements")]):
        for extra in ([], [(two, "Elements")]):
            if extra and len(sections) == 2:
                continue  # the second elements name the second nodes
            content = head + b"".join(section(source, name) for source, name in sections + extra)
            mesh = load(write(tmp_path, content))
            assert_status(lib, "No_Err")
            nodes = first.nodes + (second.nodes if len(sections) == 3 else [])
            assert read_vertices(lib, mesh)[0].tolist() == [[x, y, z] for _, x, y, z in nodes]
            faces = [[0, 1, 2], [1, 2, 3, 4]] + ([[5, 6, 7], [0, 5, 7]] if extra else [])
            assert read_faces(lib, mesh)[0] == faces


@pytest.mark.parametrize("change", sorted(FILE_CHANGES))
@pytest.mark.parametrize("layout", sorted(LAYOUTS_IN_PLACE))
def test_geometry_left_in_the_file_is_refused_once_the_file_changed(lib, load, tmp_path, layout, change):
    model = Model([(t, t, 2 * t, 0) for t in range(1, 6)], [Element(1, 2, (1, 2, 3)), Element(2, 2, (2, 3, 4))])
    original = msh41(model, True, *LAYOUTS_IN_PLACE[layout])
    moved = msh41(Model([(t, t + 1, 2 * t, 0) for t in range(1, 6)], model.elements), True, *LAYOUTS_IN_PLACE[layout])
    assert len(original) == len(moved)
    path = write(tmp_path, original)
    mesh = load(path)
    assert lib.KIVO_M_vertexCount(mesh) == 5 and lib.KIVO_M_faceCount(mesh) == 2
    FILE_CHANGES[change](path, moved)
    lib.KIVO_ResetStatus()
    xyz = np.full(15, -1.0)
    iterator = lib.KIVO_M_vertexIterator(mesh)
    assert lib.KIVO_VI_next(iterator, 5, pointer(xyz)) == 0
    lib.KIVO_VI_close(iterator)
    assert_status(lib, "Err_InvalidData")
    assert str(path).encode() in lib.KIVO_LastMessage()
    lib.KIVO_ResetStatus()
    assert read_faces(lib, mesh)[0] == []
    assert_status(lib, "Err_InvalidData")
    lib.KIVO_ResetStatus()
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "copy.msh").encode(), b"GMSH")
    assert_status(lib, "Err_InvalidData")
    assert not (tmp_path / "copy.msh").exists()


def big_grid(layout="little-endian", shift=0.0, quadrangles=False):
    """A 200 x 200 node grid in three face blocks, the last of second-order
    elements (wider records): triangles, or with `quadrangles` the last
    block's cells as quadrangles. (file, vertices, faces as lists.) Its
    geometry stays in the file, and its faces are enough for several threads."""
    side = 200
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    xyz = np.column_stack([x.ravel() + shift, y.ravel(), np.sin(x.ravel())])
    cell = (np.arange(side - 1)[:, None] * side + np.arange(side - 1)[None, :]).ravel()
    if shift:
        cell = cell[::-1].copy()  # same size, other faces
    a, b = len(cell) // 3, 2 * len(cell) // 3
    triangles = np.empty((2 * b, 3), dtype=np.int64)
    triangles[0::2] = np.column_stack([cell[:b], cell[:b] + 1, cell[:b] + side + 1])
    triangles[1::2] = np.column_stack([cell[:b], cell[:b] + side + 1, cell[:b] + side])
    rest = cell[b:]
    if quadrangles:
        last = np.column_stack([rest, rest + 1, rest + side + 1, rest + side])
        last_type, nodes = 10, 9  # 9-node quadrangles
    else:
        last = np.empty((2 * len(rest), 3), dtype=np.int64)
        last[0::2] = np.column_stack([rest, rest + 1, rest + side + 1])
        last[1::2] = np.column_stack([rest, rest + side + 1, rest + side])
        last_type, nodes = 9, 6  # 6-node triangles
    tags, last_tags = triangles + 1, last + 1
    blocks = [
        (1, 2, 1, tags[: 2 * a]),
        (2, 2, 1 + 2 * a, tags[2 * a :]),
        (3, last_type, 1 + len(tags), np.hstack([last_tags] * 3)[:, :nodes]),
    ]
    faces = triangles.tolist() + last.tolist()
    return msh41_arrays(xyz, blocks, *LAYOUTS_IN_PLACE[layout]), xyz, faces


@pytest.mark.parametrize(
    "layout, quadrangles", [(layout, False) for layout in sorted(LAYOUTS_IN_PLACE)] + [("little-endian", True)]
)
def test_geometry_left_in_the_file_reads_alike_in_any_chunks(lib, load, tmp_path, layout, quadrangles):
    """Vertices and faces that stay in the file read the same whole (faces
    then decoded on several threads), in the iterators' chunks of 1024 and
    in odd chunks that cross the blocks' ends; blocks may differ in their
    corner counts."""
    content, xyz, expected = big_grid(layout, quadrangles=quadrangles)
    mesh = load(write(tmp_path, content))
    assert lib.KIVO_M_faceCount(mesh) == len(expected), lib.KIVO_LastMessage()
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == (4 if quadrangles else 3)
    lib.KIVO_ResetStatus()  # the warning about the second-order elements
    faces = len(expected)
    for offsets_len, indices_len in [(faces, 4 * faces), (1024, 1024), (7, 20)]:
        read, _calls = read_faces(lib, mesh, offsets_len, indices_len)
        assert_status(lib, "No_Err")
        assert read == expected, (offsets_len, indices_len)
    for chunk in (len(xyz), 1024, 7):
        assert np.array_equal(read_vertices(lib, mesh, chunk)[0], xyz)
    # The whole mesh once written reads back the same.
    copy = tmp_path / "copy.msh"
    lib.KIVO_SaveMesh(mesh, str(copy).encode(), b"GMSH")
    assert_status(lib, "No_Err")
    assert read_faces(lib, load(copy), faces, 4 * faces)[0] == expected


@pytest.mark.parametrize("change", sorted(FILE_CHANGES))
@pytest.mark.parametrize("part", ["vertices", "faces"])
def test_a_pass_over_geometry_fails_when_the_file_changes_during_it(lib, load, tmp_path, part, change):
    """A file changed after the first chunk of a pass is refused before the
    pass ends: no pass finishes with records of two files."""
    content, xyz, faces = big_grid()
    other = big_grid(shift=0.5)[0]
    assert len(other) == len(content)
    path = write(tmp_path, content)
    mesh = load(path)
    total = len(xyz) if part == "vertices" else len(faces)
    buffer = np.zeros(3 * 1024)
    ends, indices = np.zeros(1024, dtype=np.int32), np.zeros(1024, dtype=np.int32)
    if part == "vertices":
        iterator = lib.KIVO_M_vertexIterator(mesh)
        step = lambda: lib.KIVO_VI_next(iterator, 1024, pointer(buffer))  # noqa: E731
    else:
        iterator = lib.KIVO_M_faceIterator(mesh)
        step = lambda: lib.KIVO_FI_next(iterator, 1024, pointer(ends), 1024, pointer(indices))  # noqa: E731
    try:
        done = step()
        assert done > 0
        FILE_CHANGES[change](path, other)
        while (n := step()) > 0:
            done += n
    finally:
        (lib.KIVO_VI_close if part == "vertices" else lib.KIVO_FI_close)(iterator)
    assert done < total
    assert_status(lib, "Err_InvalidData")
    assert str(path).encode() in lib.KIVO_LastMessage()


def test_steps_read_back_and_forth_each_give_their_own_values(lib, load, tmp_path):
    mesh = load(write(tmp_path, msh41(stepped(0), True)))
    depth = group_named(lib, mesh, "depth")
    expected = [values.tolist() for _, values in steps_of(lib, depth)]
    assert expected[1] == [3, 4, 5, 6, 7]
    for step in (2, 0, 1, 1, 2, 0):
        dataset = lib.KIVO_G_dataset(depth, step)
        one = np.zeros(1)
        assert lib.KIVO_D_data(dataset, 4, 1, 0, pointer(one)) == 1 and one[0] == expected[step][4]
        assert steps_of(lib, depth)[step][1].tolist() == expected[step]


def volume_model(with_faces):
    nodes = [(1, 0, 0, 0), (2, 1, 0, 0), (3, 0, 1, 0), (4, 0, 0, 1)]
    elements = [Element(1, 4, (1, 2, 3, 4), 3)]
    if with_faces:
        elements.append(Element(2, 2, (1, 2, 3), 5))
    return Model(nodes, elements)


@pytest.mark.parametrize(
    "model, status, message",
    [
        (volume_model(False), "Err_UnsupportedElement", b"only volume elements"),
        (volume_model(True), "Warn_InvalidElements", b"1 volume elements were skipped"),
        (
            Model(EXAMPLE.nodes, [Element(1, 9, (1, 2, 3, 4, 9, 2), 0), Element(2, 15, (9,), 0)]),
            "Warn_InvalidElements",
            b"1 higher-order elements were read as their corner nodes; 1 point elements were skipped",
        ),
        (
            Model(
                EXAMPLE.nodes, EXAMPLE.elements, data=[Data("ElementNodeData", "e", 0, 0, 1, [(1, 4, (1, 2, 3, 4))])]
            ),
            "Warn_InvalidElements",
            b"1 $ElementNodeData sections were skipped",
        ),
        (
            Model(EXAMPLE.nodes, EXAMPLE.elements, data=[Data("NodeData", "v", 0, 0, 3, [(1, (1, 2, 0.5))])]),
            "Warn_InvalidElements",
            b"vector z components that are not zero were dropped (view 'v')",
        ),
        (
            Model(EXAMPLE.nodes, EXAMPLE.elements, data=[Data("NodeData", "t", 0, 0, 9, [(1, tuple(range(9)))])]),
            "Warn_InvalidElements",
            b"1 data sections of neither 1 nor 3 components were skipped",
        ),
        (
            Model(EXAMPLE.nodes, EXAMPLE.elements, data=[Data("NodeData", "v", 0, 0, 1, [(77, (1,))])]),
            "Warn_InvalidElements",
            b"1 data values name an entity that does not exist",
        ),
        (
            Model(EXAMPLE.nodes, [Element(1, 2, (1, 2, 77))] + EXAMPLE.elements),
            "Warn_ElementWithInvalidNode",
            b"1 elements name a node that does not exist and were dropped (first: element 1)",
        ),
        (Model(EXAMPLE.nodes + [(2, 5, 5, 5)], EXAMPLE.elements), "Warn_NodeNotUnique", b"first: 2"),
        (Model(EXAMPLE.nodes, EXAMPLE.elements + [Element(1, 2, (1, 2, 3))]), "Warn_ElementNotUnique", b"first: 1"),
    ],
    ids=[
        "only volumes",
        "volumes skipped",
        "higher order and points",
        "element node data",
        "z dropped",
        "tensor",
        "unknown data tag",
        "missing node",
        "repeated node",
        "repeated element",
    ],
)
@pytest.mark.parametrize("version", ["2.2", "4.1"])
def test_skipped_and_refused_content(lib, load, tmp_path, model, status, message, version):
    mesh = load(write(tmp_path, (msh22 if version == "2.2" else msh41)(model, True)))
    assert_status(lib, status)
    assert message in lib.KIVO_LastMessage()
    assert bool(mesh) == status.startswith("Warn")


def test_repeated_node_keeps_the_first(lib, load, tmp_path):
    mesh = load(write(tmp_path, msh41(Model(EXAMPLE.nodes[:2] + [(1, 5, 5, 5)] + EXAMPLE.nodes[2:], EXAMPLE.elements))))
    assert lib.KIVO_M_vertexCount(mesh) == 5
    assert read_faces(lib, mesh)[0] == [[0, 1, 2, 3], [1, 4, 2]]


def test_text_between_sections_crlf_and_unknown_sections(lib, load, tmp_path):
    text = msh41(EXAMPLE).decode()
    text = text.replace("$Nodes", "$Comments\nanything $EndNodes\n$EndComments\nstray line\n$Nodes")
    mesh = load(write(tmp_path, text.replace("\n", "\r\n")))
    assert_status(lib, "No_Err")
    assert lib.KIVO_M_faceCount(mesh) == 2


# A tutorial file of gmsh's in MSH 2.0 whose element view ends with a
# misspelled marker, which gmsh reads.
MSH20_MISSPELLED = """$MeshFormat
2.0 0 8
$EndMeshFormat
$Nodes
4
1 0 0 0
2 1 0 0
3 1 1 0
4 0 1 0
$EndNodes
$Elements
2
1 2 0 1 2 3
2 2 0 1 3 4
$EndElements
$NodeData
1
"A scalar view"
1
0.0
3
0
1
4
1 1.0
2 2.0
3 3.0
4 4.0
$EndNodeData
$ElementData
1
"Another view"
1
0.0
3
0
1
2
1 10.0
2 20.0
$EndElememtData
"""


def test_msh_2_0_view_closed_by_a_misspelled_marker_reads_as_gmsh_reads_it(lib, load, tmp_path):
    path = write(tmp_path, MSH20_MISSPELLED)
    found = read_with_kivo(lib, load(path))
    assert_status(lib, "Warn_InvalidElements")
    assert lib.KIVO_LastMessage() == b"line 41: $ElementData closed by '$EndElememtData'"
    expected = read_with_gmsh(path)
    assert len(expected["views"]) == 2
    for part in ("vertices", "faces", "views"):
        assert found[part] == expected[part], part


@pytest.mark.parametrize("version", [2.2, 4.1])
@pytest.mark.parametrize("save_mesh", [False, True], ids=["view alone", "with its mesh"])
def test_views_gmsh_appends_to_a_mesh_file(lib, load, tmp_path, version, save_mesh):
    """gmsh.view.write(append=True) adds the view, after the header, nodes and
    elements again unless told not to: the repeats are passed over."""
    path = tmp_path / "appended.msh"
    with session() as gmsh:
        gmsh.model.add("square")
        gmsh.model.occ.addRectangle(0, 0, 0, 1, 1)
        gmsh.model.occ.synchronize()
        gmsh.model.addPhysicalGroup(2, [1], 3)
        gmsh.model.mesh.generate(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(str(path))
        nodes = gmsh.model.mesh.getNodes()[0]
        view = gmsh.view.add("depth")
        gmsh.view.addHomogeneousModelData(view, 0, "square", "NodeData", nodes, nodes * 0.5)
        gmsh.option.setNumber("PostProcessing.SaveMesh", int(save_mesh))
        gmsh.view.write(view, str(path), append=True)
    assert path.read_bytes().count(b"$MeshFormat") == (2 if save_mesh else 1)
    found = read_with_kivo(lib, load(path))
    assert_status(lib, "Warn_InvalidElements")  # the $InterpolationScheme gmsh writes
    expected = read_with_gmsh(path)
    for part in ("vertices", "faces", "physical", "views"):
        assert found[part] == expected[part], part


@pytest.mark.parametrize(
    "broken, note",
    [
        ("$NodeData\n0\n0\n2\n0\n1\n$EndNodeData\n", b"needs 3 integer tags"),
        ("$NodeData\n0\n0\n3\n0\n1\n100000\n1 2\n$EndNodeData\n", b"data entity count 100000"),
        ("$ElementData\n0\n0\n3\n0\n1\n2\n1 2\n$EndElementData\n", b"'$EndElementData' is not an integer"),
        ("$NodeData\n0\n0\n3\n0\n1\n1\n1 x\n$EndNodeData\n", b"a data value 'x' is not a number"),
        ("$NodeData\n0\n0\n3\n0\n1\n2\n1 2\n2 3\n3 4\n$EndNodeData\n", b"expected $EndNodeData, found '3 4'"),
        ("$ElementNodeData\n0\n0\n3\n0\n1\n1\n1 3 1 2 3\n", b"no $EndElementNodeData closes"),
    ],
    ids=["integer tags", "count", "short", "not a number", "long", "unclosed"],
)
def test_a_broken_view_is_skipped_with_its_line_and_the_rest_loads(lib, load, tmp_path, broken, note):
    """A broken view before a good one: the mesh and the good view load, and
    the note names the line where the broken one starts."""
    good = msh41(EXAMPLE)
    first = good.index(b"$NodeData")
    content = good[:first] + broken.encode() + good[first:]
    mesh = load(write(tmp_path, content))
    assert_status(lib, "Warn_InvalidElements")
    message = lib.KIVO_LastMessage()
    line = content[:first].count(b"\n") + 1
    name = broken.split("\n")[0]
    assert f"line {line}: {name} skipped (".encode() in message and note in message, message
    whole = load(write(tmp_path, good, "good.msh"))
    assert read_with_kivo(lib, mesh) == read_with_kivo(lib, whole)


def test_a_view_cut_short_keeps_the_mesh_and_the_views_before_it(lib, load, tmp_path):
    content = msh22(EXAMPLE)
    last = content.rindex(b"$NodeData")
    line = content[:last].count(b"\n") + 1
    mesh = load(write(tmp_path, content[: last + 30]))
    assert_status(lib, "Warn_InvalidElements")
    assert f"line {line}: $NodeData skipped (".encode() in lib.KIVO_LastMessage()
    assert (lib.KIVO_M_faceCount(mesh), groups_of(lib, mesh)) == (2, [(PHYSICAL, FACES, 1, True)])


# ---- broken files ----


def cut_points(content, count=60):
    return sorted(set(np.linspace(0, len(content) - 1, count).astype(int).tolist()) | {len(content) - 1})


BROKEN_SOURCES = {
    "2.2 ascii": msh22(EXAMPLE),
    "2.2 binary": msh22(EXAMPLE, True),
    "4.1 ascii": msh41(EXAMPLE),
    "4.1 binary": msh41(EXAMPLE, True, ">"),
}


@pytest.mark.parametrize("source", sorted(BROKEN_SOURCES))
def test_truncated_files_fail_cleanly_or_hold_only_what_is_there(lib, load, tmp_path, source):
    """A cut file fails, or loads what it holds whole with a warning; it loads
    without a word only when nothing was cut (its last line end alone)."""
    content = BROKEN_SOURCES[source]
    whole = load(write(tmp_path, content))
    full, everything = read_vertices(lib, whole)[0], read_with_kivo(lib, whole)
    for cut in cut_points(content):
        lib.KIVO_ResetStatus()
        mesh = load(write(tmp_path, content[:cut]))
        if not mesh:
            assert lib.KIVO_LastStatus() in (3, 5), (cut, lib.KIVO_LastMessage())  # unknown format, invalid data
            continue
        vertices = read_vertices(lib, mesh)[0]
        assert len(vertices) == len(full) and (vertices == full).all(), cut
        if lib.KIVO_LastStatus() == 0:
            assert content[cut:].strip() == b"" and read_with_kivo(lib, mesh) == everything, cut


@pytest.mark.parametrize(
    "end, status, message",
    [
        (b"$EndMeshFormat\n", "Err_InvalidData", b"the file ends with no $Nodes section"),
        (b"$EndNodes\n", "Warn_InvalidElements", b"the file ends with no $Elements section; only nodes read"),
    ],
)
def test_real_file_cut_at_a_section_end(lib, load, realdata, tmp_path, end, status, message):
    content = (realdata / "msh/cylinder_stokes.msh").read_bytes()
    mesh = load(write(tmp_path, content[: content.index(end) + len(end)]))
    assert_status(lib, status)
    assert message in lib.KIVO_LastMessage()
    assert not mesh or (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh)) == (171, 0)


ASCII_41 = msh41(EXAMPLE).decode()
ASCII_22 = msh22(EXAMPLE).decode()
BINARY_41 = msh41(EXAMPLE, True)


@pytest.mark.parametrize(
    "content, message",
    [
        (ASCII_41.replace("$EndNodes", "$EndNode"), b"expected $EndNodes"),
        (ASCII_41.replace("$EndElements", "$EndNodes"), b"expected $EndElements"),
        (ASCII_41.replace("4.1 0 8", "4 0 8"), b"MSH 4.0 not supported"),
        (ASCII_41.replace("4.1 0 8", "3.0 0 8"), b"MSH version '3.0' not supported"),
        (ASCII_41.replace("4.1 0 8", "4.1 2 8"), b"file type must be"),
        (ASCII_41.replace("4.1 0 8", "4.1 0 16"), b"data size '16' not supported"),
        (ASCII_41.replace("\n1 5 1 9\n", "\n1 500000000000 1 9\n"), b"node count 500000000000 is more than"),
        (ASCII_41.replace("\n1 5 1 9\n", "\n1 6 1 9\n"), b"node blocks hold 5 nodes, the header says 6"),
        (ASCII_41.replace("\n2 1 0 5\n", "\n2 1 0 7\n"), b"node blocks hold more nodes"),
        (ASCII_41.replace("\n2 1 0 5\n", "\n2 1 2 5\n"), b"parametric flag 2"),
        (ASCII_41.replace("\n2 1 3 1\n", "\n2 1 333 1\n"), b"element type 333 is not known"),
        (ASCII_41.replace("\n2 2 1 2\n", "\n2 9000000000000000000 1 2\n"), b"element count 9000000000000000000"),
        (ASCII_41.replace("\n10.0 0.0 0.0\n", "\n10.0 zero 0.0\n"), b"a node coordinate 'zero' is not a number"),
        (ASCII_41.replace("$PhysicalNames\n1\n", "$PhysicalNames\n99999\n"), b"physical name count 99999"),
        (ASCII_41 + "$Periodic\n1\n", b"no $EndPeriodic closes the section"),
        (ASCII_41 + "$EndNodes\n", b"$EndNodes closes no section"),
        (ASCII_22.replace("\n5\n1 0.0 0.0 0.0\n", "\n-5\n1 0.0 0.0 0.0\n"), b"node count is negative"),
        (ASCII_22.replace("\n1 3 2 7 1 ", "\n1 3 99999 7 1 "), b"element tag count 99999"),
        (ASCII_22.replace("\n9 20.0 5.0 0.0\n", "\n-9 20.0 5.0 0.0\n"), b"node tag -9 is negative"),
        (ASCII_22 + "$Entities\n", b"$Entities in an MSH 2 file"),
        (
            ASCII_22.replace("$Elements", "$Nodes\n0\n$EndNodes\n$Elements").replace(
                "$EndElements\n", "$EndElements\n$Nodes\n0\n$EndNodes\n"
            ),
            b"$Nodes after $Elements",
        ),
        (BINARY_41.replace(b"\x01\x00\x00\x00", b"\x02\x00\x00\x00", 1), b"byte-order mark is not the integer 1"),
        (
            ASCII_41.replace("$EndMeshFormat", "$EndMeshFormat\n$MeshFormat\n2.2 0 8\n$EndMeshFormat"),
            b"line 4: a second $MeshFormat that differs from the first",
        ),
        (ASCII_41[: ASCII_41.index("$PhysicalNames")], b"the file ends with no $Nodes section"),
        ("$MeshFormat\n", b"the file ends before the format line"),
    ],
    ids=lambda value: value.decode()[:40] if isinstance(value, bytes) and len(value) < 60 else "",
)
def test_broken_files_say_what_and_where(lib, load, tmp_path, content, message):
    assert not load(write(tmp_path, content))
    assert_status(lib, "Err_InvalidData")
    assert message in lib.KIVO_LastMessage()
    assert b"line " in lib.KIVO_LastMessage() or b"byte " in lib.KIVO_LastMessage()


def test_binary_element_block_with_a_huge_tag_count(lib, load, tmp_path):
    content = msh22(EXAMPLE, True)
    block = content.index(b"$Elements\n2\n") + len(b"$Elements\n2\n")
    broken = content[: block + 4] + struct.pack("<ii", 0, 2**31 - 1) + content[block + 12 :]
    assert not load(write(tmp_path, broken))
    assert b"element tag count 2147483647 is more than" in lib.KIVO_LastMessage()


@pytest.mark.parametrize("version", ["2.2", "4.1"])
def test_nothing_left_to_hold_a_group(lib, load, tmp_path, version):
    """Every element names a missing node: no faces, so no physical group;
    no nodes at all in a binary file."""
    dropped = Model(EXAMPLE.nodes, [Element(1, 2, (1, 2, 77), 7)])
    mesh = load(write(tmp_path, (msh22 if version == "2.2" else msh41)(dropped, True)))
    assert_status(lib, "Warn_ElementWithInvalidNode")
    assert (lib.KIVO_M_faceCount(mesh), lib.KIVO_M_datasetGroupCount(mesh)) == (0, 0)
    empty = load(write(tmp_path, (msh22 if version == "2.2" else msh41)(Model([], []), True), "empty.msh"))
    assert empty and lib.KIVO_M_vertexCount(empty) == 0


def test_binary_counts_larger_than_the_file(lib, load, tmp_path):
    """The block count, the node count and the block size of a binary 4.1
    $Nodes set to a huge value in turn (the lowest and highest tags are not
    needed to read the nodes)."""
    content = msh41(EXAMPLE, True)
    header = content.index(b"$Nodes\n") + len(b"$Nodes\n")
    for offset in (header, header + 8, header + 32 + 12):
        broken = content[:offset] + struct.pack("<Q", 2**62) + content[offset + 8 :]
        assert not load(write(tmp_path, broken))
        assert_status(lib, "Err_InvalidData")


# ---- writing ----


def build(lib, mesh, vertices, faces=(), edges=()):
    add_vertices(lib, mesh, vertices)
    if faces:
        add_faces(lib, mesh, faces)
    if edges:
        add_edges(lib, mesh, edges)


def add_group(lib, mesh, name, location, scalar=True):
    # GMSH writes groups on edges with the mesh but not on their own: such a
    # group is made in memory with a driver that can.
    driver = lib.KIVO_driverFromName(b"PLY" if location == EDGES else b"GMSH")
    group = lib.KIVO_M_addDatasetGroup(mesh, name.encode(), location, scalar, driver, b"")
    assert group, lib.KIVO_LastMessage()
    return group


SQUARE = ([[0, 0, 0], [1, 0, 0.5], [1, 1, 0], [0, 1, 0], [2, 0.5, -1]], [[0, 1, 2, 3], [1, 4, 2]], [[0, 1], [3, 0]])


def square_with_groups(lib, new_mesh, encoding=None, finite=False):
    """The square with groups on every location, several steps, vectors and a
    physical group; values include NaN and infinities unless `finite`."""
    mesh = new_mesh(b"GMSH")
    build(lib, mesh, *SQUARE)
    rng = np.random.default_rng(5)
    for name, location, scalar, times in [
        ("depth", VERTICES, True, [0.0, 0.5, 3.25]),
        ("velocity", VERTICES, False, [0.0]),
        ("manning", FACES, True, [0.0, 1.0]),
        ("flux", EDGES, False, [7.5]),
    ]:
        group = add_group(lib, mesh, name, location, scalar)
        if finite:
            count = {VERTICES: 5, FACES: 2, EDGES: 2}[location] * (1 if scalar else 2)
            for time in times:
                lib.KIVO_G_addDataset(group, time, pointer(rng.normal(size=count)), None)
        else:
            add_steps(lib, group, mesh, location, times, scalar)
        lib.KIVO_G_closeEditMode(group)
    physical = add_group(lib, mesh, PHYSICAL, FACES)
    lib.KIVO_G_addDataset(physical, 0.0, pointer(np.array([3.0, math.nan])), None)
    lib.KIVO_G_setMetadata(physical, b"3", b"main 'deep' channel")
    lib.KIVO_G_setMetadata(physical, b"4", b"unused")
    lib.KIVO_G_closeEditMode(physical)
    if encoding:
        lib.KIVO_M_setMetadata(mesh, b"gmsh:encoding", encoding)
    return mesh


@pytest.mark.parametrize("encoding", [None, b"ascii", b"binary"])
def test_round_trip_is_exact(lib, load, new_mesh, tmp_path, encoding):
    mesh = square_with_groups(lib, new_mesh, encoding=encoding)
    path = tmp_path / "out.msh"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"GMSH")
    assert_status(lib, "No_Err")
    assert path.read_bytes().startswith(
        b"$MeshFormat\n4.1 1 8\n" if encoding == b"binary" else b"$MeshFormat\n4.1 0 8\n"
    )
    again = load(path)
    assert_status(lib, "No_Err")
    first, second = snapshot(lib, mesh), snapshot(lib, again)
    # The physical group comes first on reading; the mesh metadata keeps only a binary encoding.
    first["groups"] = [first["groups"][-1]] + first["groups"][:-1]
    first["metadata"] = [(b"gmsh:encoding", b"binary")] if encoding == b"binary" else []
    assert second == first
    # Saved again, the file is the same byte for byte.
    lib.KIVO_SaveMesh(again, str(tmp_path / "again.msh").encode(), b"GMSH")
    assert (tmp_path / "again.msh").read_bytes() == path.read_bytes()


def test_binary_keeps_every_bit_and_ascii_every_value(lib, load, new_mesh, tmp_path):
    values = np.concatenate([AWKWARD, [NAN_WITH_PAYLOAD, -0.0, 1e-310]])
    for encoding in (b"binary", b"ascii"):
        mesh = new_mesh(b"GMSH")
        build(lib, mesh, np.column_stack([values, values[::-1], values]), [[0, 1, 2]])
        group = add_group(lib, mesh, "odd", VERTICES)
        lib.KIVO_G_addDataset(group, NAN_WITH_PAYLOAD, pointer(values), None)
        lib.KIVO_G_closeEditMode(group)
        lib.KIVO_M_setMetadata(mesh, b"gmsh:encoding", encoding)
        lib.KIVO_SaveMesh(mesh, str(tmp_path / "odd.msh").encode(), b"GMSH")
        again = load(tmp_path / "odd.msh")
        [(time, read)] = steps_of(lib, group_named(lib, again, "odd"))
        xyz = read_vertices(lib, again)[0]
        if encoding == b"binary":
            assert read.tobytes() == values.tobytes() and xyz[:, 0].tobytes() == values.tobytes()
        else:  # text keeps every value, NaN without its payload
            np.testing.assert_array_equal(read, values)
            assert read[~np.isnan(values)].tobytes() == values[~np.isnan(values)].tobytes()
        assert math.isnan(time)


def test_inactive_faces_are_written_as_missing_values(lib, load, new_mesh, tmp_path):
    mesh = new_mesh(b"GMSH")
    build(lib, mesh, SQUARE[0], SQUARE[1])
    group = add_group(lib, mesh, "wet", FACES)
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.array([1.5, 2.5])), pointer(np.array([1, 0], dtype=np.int32)))
    lib.KIVO_G_closeEditMode(group)
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "wet.msh").encode(), b"GMSH")
    [(_, values)] = steps_of(lib, group_named(lib, load(tmp_path / "wet.msh"), "wet"))
    np.testing.assert_array_equal(values, [1.5, math.nan])


@pytest.mark.parametrize(
    "name",
    [
        "msh/t1-bin.msh4",
        "msh/mixedtriquad.msh",
        "generated/gmsh/msh22_bin_views.msh",
        "generated/gmsh/msh41_ascii_partitioned.msh",
        "msh/cylinder_stokes.msh",
    ],
)
def test_files_of_other_tools_survive_a_save(lib, load, realdata, tmp_path, name):
    mesh = load(realdata / name)
    lib.KIVO_ResetStatus()
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "copy.msh").encode(), b"GMSH")
    assert_status(lib, "No_Err")
    assert snapshot(lib, load(tmp_path / "copy.msh")) == snapshot(lib, mesh)


def test_elements_in_several_physical_groups(lib, load, tmp_path):
    model = Model(
        EXAMPLE.nodes,
        [Element(1, 3, (1, 2, 3, 4), (7, 9)), Element(2, 2, (2, 9, 3), 7, 2)],
        names=[(2, 7, "floodplain"), (2, 9, "levee")],
    )
    mesh = load(write(tmp_path, msh41(model)))
    assert groups_of(lib, mesh) == [(PHYSICAL, FACES, 1, True), ("Physical 2", FACES, 1, True)]
    np.testing.assert_array_equal(steps_of(lib, group_named(lib, mesh, "Physical 2"))[0][1], [9, math.nan])
    # Written back as entities of both groups, which gmsh sees as such.
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "again.msh").encode(), b"GMSH")
    assert snapshot(lib, load(tmp_path / "again.msh")) == snapshot(lib, mesh)
    with session() as gmsh:
        gmsh.open(str(tmp_path / "again.msh"))
        assert sorted(gmsh.model.getPhysicalGroups()) == [(2, 7), (2, 9)]
        assert gmsh.model.getPhysicalName(2, 9) == "levee"


def test_faces_beyond_quadrangles_are_refused(lib, new_mesh, tmp_path):
    mesh = new_mesh(b"GMSH")
    build(lib, mesh, [[0, 0, 0], [1, 0, 0], [2, 1, 0], [1, 2, 0], [0, 1, 0]], [[0, 1, 2, 3, 4]])
    target = tmp_path / "pentagon.msh"
    lib.KIVO_SaveMesh(mesh, str(target).encode(), b"GMSH")
    assert_status(lib, "Err_IncompatibleMesh")
    assert not target.exists()


@pytest.mark.parametrize(
    "geometry",
    [([], [], []), ([[0, 0, 0], [1, 2, 3]], [], []), ([[0, 0, 0], [1, 2, 3]], [], [[0, 1]])],
    ids=["empty", "vertices only", "edges only"],
)
def test_meshes_without_faces_round_trip(lib, load, new_mesh, tmp_path, geometry):
    mesh = new_mesh(b"GMSH")
    if geometry[0]:
        build(lib, mesh, *geometry)
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "bare.msh").encode(), b"GMSH")
    assert_status(lib, "No_Err")
    again = load(tmp_path / "bare.msh")
    assert snapshot(lib, again)["vertices"] == snapshot(lib, mesh)["vertices"]
    assert snapshot(lib, again)["edges"] == snapshot(lib, mesh)["edges"]
    with session() as gmsh:
        gmsh.open(str(tmp_path / "bare.msh"))
        assert len(gmsh.model.mesh.getNodes()[0]) == len(geometry[0])


@pytest.mark.parametrize("encoding", [b"ascii", b"binary"])
def test_gmsh_reads_what_kivo_writes(lib, load, new_mesh, tmp_path, encoding):
    mesh = square_with_groups(lib, new_mesh, encoding=encoding, finite=True)
    path = tmp_path / "for_gmsh.msh"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"GMSH")
    expected = read_with_kivo(lib, mesh)
    found = read_with_gmsh(path)
    for part in ("vertices", "faces", "edges", "physical"):
        assert found[part] == expected[part], part
    # gmsh lists the names of the physical groups that hold elements.
    assert found["names"] == {(2, 3): "main 'deep' channel"}
    # gmsh keeps views and every step; vector views come back with z = 0.
    assert found["views"].keys() == expected["views"].keys()
    for name, steps in expected["views"].items():
        assert [time for time, _ in found["views"][name]] == [time for time, _ in steps]
        for (_, gmsh_values), (_, kivo_values) in zip(found["views"][name], steps, strict=True):
            assert gmsh_values.keys() == kivo_values.keys()
            for key, value in kivo_values.items():
                np.testing.assert_array_equal(gmsh_values[key], value)


@pytest.mark.parametrize("encoding", [b"ascii", b"binary"])
def test_meshio_reads_what_kivo_writes(lib, new_mesh, tmp_path, encoding):
    """meshio keeps one step per view and wants element data on every element
    block: a mesh of faces with one step of node and face data."""
    import meshio

    mesh = new_mesh(b"GMSH")
    build(lib, mesh, SQUARE[0], SQUARE[1])
    for name, location, scalar in [("depth", VERTICES, True), ("velocity", VERTICES, False), ("manning", FACES, True)]:
        group = add_group(lib, mesh, name, location, scalar)
        add_steps(lib, group, mesh, location, [0.0], scalar, seed=3)
        lib.KIVO_G_closeEditMode(group)
    lib.KIVO_M_setMetadata(mesh, b"gmsh:encoding", encoding)
    path = tmp_path / "for_meshio.msh"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"GMSH")
    read = meshio.read(path)
    np.testing.assert_array_equal(read.points, SQUARE[0])
    assert [(block.type, block.data.tolist()) for block in read.cells] == [
        ("quad", [[0, 1, 2, 3]]),
        ("triangle", [[1, 4, 2]]),
    ]
    steps = {name: steps_of(lib, group_named(lib, mesh, name))[0][1] for name in ("depth", "velocity", "manning")}
    assert read.point_data["depth"].tobytes() == steps["depth"].tobytes()
    np.testing.assert_array_equal(read.point_data["velocity"], np.column_stack([steps["velocity"], np.zeros(5)]))
    assert np.concatenate(read.cell_data["manning"]).tobytes() == steps["manning"].tobytes()


def test_group_written_alone_holds_the_mesh(lib, load, new_mesh, tmp_path):
    mesh = new_mesh(b"GMSH")
    build(lib, mesh, SQUARE[0], SQUARE[1])
    target = tmp_path / "results.msh"
    group = lib.KIVO_M_addDatasetGroup(
        mesh, b"depth", VERTICES, True, lib.KIVO_driverFromName(b"GMSH"), str(target).encode()
    )
    add_steps(lib, group, mesh, VERTICES, [0.0, 1.0])
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "No_Err")
    again = load(target)
    assert [len(steps_of(lib, group_named(lib, again, "depth")))] == [2]
    assert lib.KIVO_M_faceCount(again) == 2


def test_content_decides_not_the_suffix(lib, load, realdata, tmp_path):
    mesh = load(realdata / "msh/t1-txt.msh2")
    assert lib.KIVO_M_driverName(mesh) == b"GMSH"
    names = lib.KIVO_MeshNames(str(realdata / "msh/t1-bin.msh4").encode())
    assert names == b'GMSH:"' + str(realdata / "msh/t1-bin.msh4").encode() + b'"'
    assert (
        not load(write(tmp_path, "MESH2D\nND 1 0 0 0\n", "looks.msh"))
        or lib.KIVO_M_driverName(load(tmp_path / "looks.msh")) == b"2DM"
    )
