"""The PLY driver through the C interface: exact round trips of meshes and
every kind of dataset group, real files of other tools, plyfile and meshio as
independent readers and writers, and broken files."""

import struct

import meshio
import numpy as np
import plyfile
import pytest

from support.core_helpers import (
    add_vertices,
    assert_status,
    pointer,
    read_edges,
    read_faces,
    read_vertices,
)
from support.kivo_ctypes import FACES, VERTICES
from support.ply_cases import add_group, add_steps, build_geometry, group_values, snapshot, text
from support.round_trip import GEOMETRIES, in_mesh_groups, plain_groups_everywhere, plain_vertex_group, vector_groups

CHUNK = 1024


def save(lib, mesh, path):
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    assert_status(lib, "No_Err")
    return path


def header_of(path):
    data = path.read_bytes()
    return data[: data.index(b"end_header")].decode("ascii")


# ---------------------------------------------------------------------------
# The file a mesh becomes (its round trips are rows of test_round_trips.py).


def test_one_step_scalar_groups_are_plain_double_properties(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES["triangles, quad and edges"])
    plain_groups_everywhere(lib, mesh, in_mesh_groups(lib, mesh))
    vector_groups(lib, mesh, in_mesh_groups(lib, mesh))
    add_steps(lib, add_group(lib, mesh, "depth", VERTICES), mesh, VERTICES, [0.0])  # a second "depth"
    header = header_of(save(lib, mesh, tmp_path / "plain.ply"))
    lines = header.splitlines()
    assert lines[:2] == ["ply", "format binary_little_endian 1.0"]
    vertex = lines.index("element vertex 5")
    assert lines[vertex + 1 : vertex + 6] == [
        "property double x",
        "property double y",
        "property double z",
        "property double depth",
        "property double kivo4_0_x",
    ]
    assert "property double kivo6_0" in lines  # the second "depth" cannot take the same property name
    face = lines.index("element face 3")
    # "bed level" is no property token.
    assert lines[face + 1 : face + 4] == [
        "property list uchar int vertex_indices",
        "property double kivo0_0",
        "property double roughness",
    ]
    assert "element edge 3" in lines and "property int vertex1" in lines and "property double flux" in lines


def test_faces_of_more_than_255_vertices_get_a_wider_count(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES["one face of 300 vertices"])
    header = header_of(save(lib, mesh, tmp_path / "wide.ply"))
    assert "property list int int vertex_indices" in header.splitlines()
    data = plyfile.PlyData.read(str(tmp_path / "wide.ply"))
    assert [len(face) for face in data["face"]["vertex_indices"]] == [300, 3]


# ---------------------------------------------------------------------------
# The C calls a PLY file goes through.


def test_mesh_names_and_uris_of_a_ply_file(lib, new_mesh, load, tmp_path):
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES["triangles, quad and edges"])
    path = save(lib, mesh, tmp_path / "named.ply")
    assert lib.KIVO_MeshNames(str(path).encode()) == f'PLY:"{path}"'.encode()
    for uri in [str(path).encode(), f'PLY:"{path}"'.encode()]:
        loaded = load(uri)
        assert loaded and lib.KIVO_M_faceCount(loaded) == 3
    assert_status(lib, "No_Err")


def test_closing_a_group_writes_its_file_with_the_whole_mesh(lib, new_mesh, load, tmp_path):
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES["triangles, quad and edges"])
    first = add_group(lib, mesh, "depth", VERTICES, file=str(tmp_path / "depth.ply").encode())
    add_steps(lib, first, mesh, VERTICES, [0.0, 1.0])
    lib.KIVO_G_closeEditMode(first)
    assert_status(lib, "No_Err")
    assert not lib.KIVO_G_isInEditMode(first)
    second = add_group(lib, mesh, "speed", FACES, scalar=False, file=str(tmp_path / "speed.ply").encode())
    add_steps(lib, second, mesh, FACES, [0.5], scalar=False)
    lib.KIVO_G_closeEditMode(second)
    assert_status(lib, "No_Err")
    expected = snapshot(lib, mesh)
    loaded = load(tmp_path / "speed.ply")
    assert snapshot(lib, loaded) == expected
    group = lib.KIVO_M_datasetGroup(loaded, 1)
    assert (lib.KIVO_G_driverName(group), lib.KIVO_G_uri(group)) == (b"PLY", str(tmp_path / "speed.ply").encode())
    # The first file was written before the second group existed.
    assert lib.KIVO_M_datasetGroupCount(load(tmp_path / "depth.ply")) == 1


def test_datasets_read_on_demand_from_other_files_are_written_whole(lib, load, realdata, tmp_path):
    # DAT results are read from their file on first use; a PLY file of the mesh must hold their values.
    mesh = load(realdata / "2dm" / "small_model_001.2dm")
    for name in ["small_model_001_d.dat", "small_model_001_V.dat"]:
        lib.KIVO_M_LoadDatasets(mesh, str(realdata / "dat" / name).encode())
    assert_status(lib, "No_Err")
    group = add_group(lib, mesh, "extra", FACES, file=str(tmp_path / "group.ply").encode())
    add_steps(lib, group, mesh, FACES, [0.0])
    lib.KIVO_G_closeEditMode(group)  # writes the whole mesh to group.ply
    assert_status(lib, "No_Err")
    save(lib, mesh, tmp_path / "mesh.ply")
    expected = snapshot(lib, mesh)
    assert [len(g["datasets"]) for g in expected["groups"]][1:5] == [13, 1, 13, 1]  # runs and their maximums
    for path in [tmp_path / "mesh.ply", tmp_path / "group.ply"]:
        assert snapshot(lib, load(path)) == expected


def test_closing_a_group_that_cannot_be_written_keeps_its_data(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES["triangles, quad and edges"])
    group = add_group(lib, mesh, "depth", VERTICES, file=str(tmp_path / "missing" / "depth.ply").encode())
    add_steps(lib, group, mesh, VERTICES, [0.0])
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "Err_FailToWriteToDisk")
    assert lib.KIVO_G_datasetCount(group) == 1 and not lib.KIVO_G_isInEditMode(group)


def test_datasets_that_no_longer_fit_the_geometry_are_refused(lib, new_mesh, tmp_path):
    # A mesh made in memory may grow after its datasets were added.
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES["triangles, quad and edges"])
    plain_vertex_group(lib, mesh, in_mesh_groups(lib, mesh))
    add_vertices(lib, mesh, np.ones((1, 3)))
    target = tmp_path / "grown.ply"
    target.write_bytes(b"old")
    lib.KIVO_SaveMesh(mesh, str(target).encode(), b"PLY")
    assert_status(lib, "Err_IncompatibleDataset")
    assert target.read_bytes() == b"old"


# ---------------------------------------------------------------------------
# Real files written by other tools.

# file: (vertices, faces, largest face, group names in order)
REAL_FILES = {
    "bunny.ply": (8171, 16301, 3, ["confidence", "intensity"]),
    "elephant.ply": (19753, 39290, 3, []),  # triangle strips only
    "fuze.ply": (502, 1000, 3, ["red", "green", "blue", "alpha"] * 2),
    "fuze_ascii.ply": (502, 1000, 3, ["red", "green", "blue", "alpha"] * 2),
    "icosahedron.ply": (12, 20, 3, ["nx", "ny", "nz"]),
    "icosahedron_ascii.ply": (12, 20, 3, ["nx", "ny", "nz"]),
    "metadata.ply": (4, 2, 3, ["face_type"]),
    "platonic_shelf.ply": (50, 50, 5, []),
    "platonic_shelf_ascii.ply": (50, 50, 5, []),
    "platonic_shelf_big_endian.ply": (50, 50, 5, []),
    "points_bin.ply": (5, 0, 0, []),
    "tet.ply": (4, 4, 3, []),
}


# fuze_ascii.ply has 6 undeclared values at the end of every face line, which
# puts what its face colours read in doubt; metadata.ply ends without a line
# end, as a file cut inside its last record would.
REAL_FILE_WARNINGS = {
    "fuze_ascii.ply": b"PLY line 523: 1000 records hold more values than their element declares (the first of element "
    b"face); read by the declared properties, the rest skipped",
    "metadata.ply": b"PLY line 16: the file ends inside the last record of element face, with no line end; "
    b"its last value may be cut",
}


def strip_triangles(strips):
    """Triangles of triangle strips: -1 starts a new strip, every second
    triangle is wound the other way, and those naming a vertex twice dropped."""
    triangles = []
    for strip in strips:
        run = []
        for index in list(strip) + [-1]:
            if index == -1:
                for i in range(len(run) - 2):
                    a, b, c = run[i : i + 3]
                    if len({a, b, c}) == 3:
                        triangles.append([b, a, c] if i % 2 else [a, b, c])
                run = []
            else:
                run.append(int(index))
    return triangles


@pytest.mark.parametrize("name", sorted(REAL_FILES))
def test_real_files_load_like_plyfile_reads_them(lib, load, realdata, name):
    vertices, faces, largest, names = REAL_FILES[name]
    path = realdata / "ply" / name
    mesh = load(path)
    if name in REAL_FILE_WARNINGS:
        assert_status(lib, "Warn_InvalidElements")
        assert lib.KIVO_LastMessage() == REAL_FILE_WARNINGS[name]
    else:
        assert_status(lib, "No_Err")
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh)) == (
        vertices,
        faces,
        0,
    )
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == largest
    groups = [
        text(lib.KIVO_G_name(lib.KIVO_M_datasetGroup(mesh, g))) for g in range(lib.KIVO_M_datasetGroupCount(mesh))
    ]
    assert groups == names
    if name == "fuze_ascii.ply":
        return  # plyfile cannot read it
    oracle = plyfile.PlyData.read(str(path))
    xyz = np.column_stack([oracle["vertex"][axis].astype(float) for axis in "xyz"])
    assert np.array_equal(read_vertices(lib, mesh)[0], xyz)
    if name == "elephant.ply":
        assert read_faces(lib, mesh)[0] == strip_triangles(oracle["tristrips"]["vertex_indices"])
        return
    if faces:
        lists = oracle["face"].data.dtype.names[0]
        assert read_faces(lib, mesh)[0] == [list(face) for face in oracle["face"][lists]]
    values = group_values(lib, mesh)
    for element, _location in [("vertex", VERTICES), ("face", FACES)]:
        for prop in oracle[element].properties if faces or element == "vertex" else []:
            if isinstance(prop, plyfile.PlyListProperty) or prop.name in "xyz":
                continue
            expected = oracle[element][prop.name].astype(float)
            assert any(np.array_equal(found, expected) for found in values[prop.name])


@pytest.mark.parametrize(
    "family",
    [
        ["platonic_shelf.ply", "platonic_shelf_ascii.ply", "platonic_shelf_big_endian.ply"],
        ["icosahedron.ply", "icosahedron_ascii.ply"],
        ["fuze.ply", "fuze_ascii.ply"],
    ],
)
def test_encodings_of_one_mesh_agree(lib, load, realdata, family):
    meshes = [load(realdata / "ply" / name) for name in family]
    vertices = [read_vertices(lib, mesh)[0] for mesh in meshes]
    faces = [read_faces(lib, mesh)[0] for mesh in meshes]
    for other in range(1, len(family)):
        # ASCII float values are rounded to float as the binary files hold them.
        assert np.array_equal(vertices[other], vertices[0])
        assert faces[other] == faces[0]
    if family[0] == "fuze.ply":  # vertex colours agree, the misaligned face colours do not
        binary, ascii = (group_values(lib, mesh) for mesh in meshes)
        for name in ["red", "green", "blue", "alpha"]:
            assert np.array_equal(binary[name][0], ascii[name][0])


def test_comments_and_obj_info_become_metadata_that_survives_saving(lib, load, realdata, tmp_path):
    mesh = load(realdata / "ply" / "fuze.ply")
    metadata = snapshot(lib, mesh)["metadata"]
    assert metadata == [(b"comment", b"VCGLIB generated\nTextureFile   fuze uv.jpg")]
    header = header_of(save(lib, mesh, tmp_path / "fuze.ply"))
    assert "comment VCGLIB generated\ncomment TextureFile   fuze uv.jpg" in header
    assert snapshot(lib, load(tmp_path / "fuze.ply"))["metadata"] == metadata


# ---------------------------------------------------------------------------
# Other tools as oracles.


@pytest.mark.parametrize("meshio_can_read", [False, True])
def test_plyfile_and_meshio_read_what_kivo_writes(lib, new_mesh, tmp_path, meshio_can_read):
    # meshio knows no edge element and misreads scalar face properties.
    mesh = new_mesh()
    vertices, faces, edges = GEOMETRIES["triangles, quad and edges"]
    build_geometry(lib, mesh, vertices, faces, [] if meshio_can_read else edges)
    add_steps(lib, add_group(lib, mesh, "depth", VERTICES), mesh, VERTICES, [0.0])
    add_steps(lib, add_group(lib, mesh, "water level", VERTICES), mesh, VERTICES, [0.0, 0.5])
    add_steps(lib, add_group(lib, mesh, "velocity", VERTICES, scalar=False), mesh, VERTICES, [0.0], scalar=False)
    if not meshio_can_read:
        plain_groups_everywhere(lib, mesh, in_mesh_groups(lib, mesh))
    path = save(lib, mesh, tmp_path / "oracle.ply")
    expected = snapshot(lib, mesh)["groups"]

    data = plyfile.PlyData.read(str(path))
    assert np.array_equal(np.column_stack([data["vertex"][axis] for axis in "xyz"]), vertices)
    assert [list(face) for face in data["face"]["vertex_indices"]] == faces
    assert data["vertex"]["depth"].tobytes() == expected[0]["datasets"][0]["values"]
    if meshio_can_read:
        assert [element.name for element in data.elements] == ["vertex", "face"]
        read = meshio.read(str(path))
        assert np.array_equal(read.points, vertices)
        assert sorted(list(cell) for block in read.cells for cell in block.data) == sorted(faces)
        assert read.point_data["depth"].tobytes() == expected[0]["datasets"][0]["values"]
    else:
        assert list(zip(data["edge"]["vertex1"], data["edge"]["vertex2"], strict=True)) == edges
        assert data["face"]["roughness"].tobytes() == expected[3]["datasets"][0]["values"]
        assert data["edge"]["flux"].tobytes() == expected[4]["datasets"][0]["values"]


@pytest.mark.parametrize("mesh_name", ["faces of 4, 5 and 3 vertices", "one face of 300 vertices"])
def test_plyfile_reads_the_faces_kivo_writes(lib, new_mesh, tmp_path, mesh_name):
    mesh = new_mesh()
    build_geometry(lib, mesh, *GEOMETRIES[mesh_name])
    data = plyfile.PlyData.read(str(save(lib, mesh, tmp_path / "faces.ply")))
    assert [face.tolist() for face in data["face"]["vertex_indices"]] == GEOMETRIES[mesh_name][1]


PLYFILE_VERTEX_TYPES = [
    ("x", "f4"),
    ("y", "f8"),
    ("z", "i2"),
    ("quality", "u1"),
    ("label", "i1"),
    ("weight", "u2"),
    ("id", "i4"),
    ("code", "u4"),
]


@pytest.mark.parametrize("list_types", [("u1", "i4"), ("i2", "u4"), ("u4", "i2"), ("i1", "u1")])
@pytest.mark.parametrize("encoding", ["ascii", "<", ">"])
def test_kivo_reads_what_plyfile_writes(lib, load, tmp_path, encoding, list_types):
    rng = np.random.default_rng(3)
    vertex = np.zeros(40, dtype=PLYFILE_VERTEX_TYPES)
    for name, kind in PLYFILE_VERTEX_TYPES:
        info = np.finfo(kind) if kind[0] == "f" else np.iinfo(kind)
        vertex[name] = rng.uniform(max(info.min, -1e6), min(info.max, 1e6), 40).astype(kind)
    faces = [list(rng.choice(40, size=int(rng.integers(3, 7)), replace=False)) for _ in range(30)]
    face = np.empty(30, dtype=[("vertex_index", "O"), ("material", "f4")])
    face["vertex_index"] = [np.array(f, dtype=list_types[1]) for f in faces]
    face["material"] = rng.normal(size=30).astype("f4")
    edge = np.array([(1, 2, 0.5), (3, 4, 1.5)], dtype=[("vertex1", "i4"), ("vertex2", "u2"), ("length", "f8")])
    unknown = np.empty(2, dtype=[("ids", "O"), ("tag", "u1")])
    unknown["ids"] = [np.arange(5, dtype="i4"), np.arange(2, dtype="i4")]
    unknown["tag"] = [7, 8]
    elements = [
        plyfile.PlyElement.describe(vertex, "vertex"),
        plyfile.PlyElement.describe(unknown, "strips"),
        plyfile.PlyElement.describe(face, "face", len_types={"vertex_index": list_types[0]}),
        plyfile.PlyElement.describe(edge, "edge"),
    ]
    path = tmp_path / "peer.ply"
    plyfile.PlyData(
        elements,
        text=encoding == "ascii",
        byte_order="=" if encoding == "ascii" else encoding,
        comments=["written by plyfile"],
        obj_info=["tool plyfile"],
    ).write(str(path))

    mesh = load(path)
    assert_status(lib, "No_Err")
    xyz = np.column_stack([vertex[axis].astype(float) for axis in "xyz"])
    assert np.array_equal(read_vertices(lib, mesh)[0], xyz)
    assert read_faces(lib, mesh)[0] == [[int(i) for i in f] for f in faces]
    assert read_edges(lib, mesh)[0] == [(1, 2), (3, 4)]
    values = group_values(lib, mesh)
    assert list(values) == ["quality", "label", "weight", "id", "code", "material", "length"]
    for name, _ in PLYFILE_VERTEX_TYPES[3:]:
        assert np.array_equal(values[name][0], vertex[name].astype(float))
    assert np.array_equal(values["length"][0], edge["length"])
    # plyfile writes the scalars of an element with lists in native byte order
    # whatever the file says, so the face values are compared with what plyfile
    # reads back, not with what it was given.
    assert np.array_equal(values["material"][0], plyfile.PlyData.read(str(path))["face"]["material"].astype(float))
    if encoding != ">":
        assert np.array_equal(values["material"][0], face["material"].astype(float))
    assert snapshot(lib, mesh)["metadata"] == [(b"comment", b"written by plyfile"), (b"obj_info", b"tool plyfile")]


# ---------------------------------------------------------------------------
# Hand-made files: quirks that must load, and broken files that must not.


def ply_file(tmp_path, header_lines, body=b"", name="made.ply"):
    path = tmp_path / name
    path.write_bytes(("\n".join(header_lines) + "\n").encode() + body)
    return path


TRIANGLE_HEADER = [
    "ply",
    "format binary_little_endian 1.0",
    "element vertex 3",
    "property float x",
    "property float y",
    "property float z",
    "element face 1",
    "property list uchar int vertex_indices",
    "end_header",
]
TRIANGLE_BODY = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0) + struct.pack("<B3i", 3, 0, 1, 2)


def test_crlf_lines_blank_lines_tabs_and_a_missing_z(lib, load, tmp_path):
    text_file = (
        b"ply\r\nformat ascii 1.0\r\n\r\ncomment  spaced   out  \r\nobj_info\tsomething\r\n"
        b"element vertex 3\r\nproperty float x\r\nproperty  float\ty\r\nelement face 1\r\n"
        b"property list uchar int vertex_indices\r\nend_header\r\n"
        b"0 0\r\n\r\n1.5e0 -0\r\n+2 0x\r\n"
    )
    path = tmp_path / "crlf.ply"
    path.write_bytes(text_file.replace(b"0x", b"1"))
    path.write_bytes(path.read_bytes() + b"3 0 1 2\r\n")
    mesh = load(path)
    assert_status(lib, "No_Err")
    assert read_vertices(lib, mesh)[0].tolist() == [[0, 0, 0], [1.5, 0, 0], [2, 1, 0]]
    assert read_faces(lib, mesh)[0] == [[0, 1, 2]]
    assert snapshot(lib, mesh)["metadata"] == [(b"comment", b"spaced   out"), (b"obj_info", b"something")]
    # Binary after a CRLF header: exactly one line end is skipped, even when
    # the first body byte looks like one.
    body = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0).replace(b"\0\0\0\0", b"\n\0\0\0", 1) + struct.pack(
        "<B3i", 3, 0, 1, 2
    )
    path = tmp_path / "crlf_binary.ply"
    path.write_bytes("\r\n".join(TRIANGLE_HEADER).encode() + b"\r\n" + body)
    mesh = load(path)
    assert_status(lib, "No_Err")
    assert read_vertices(lib, mesh)[0][0, 0] == struct.unpack("<f", b"\n\0\0\0")[0]


def test_records_may_wrap_and_surplus_tokens_are_skipped_with_a_warning(lib, load, tmp_path):
    path = ply_file(
        tmp_path,
        [
            "ply",
            "format ascii 1.0",
            "element vertex 3",
            "property double x",
            "property double y",
            "property double z",
            "property double depth",
            "element face 2",
            "property list uchar int vertex_indices",
            "property uchar kind",
            "end_header",
        ],
        b"0 0 0\n5\n1 0 0 6 surplus\n0 1\n0 7\n3 0 1\n2 9 4 4 4\n4 0 1 2 1 8\n",
    )
    mesh = load(path)
    assert_status(lib, "Warn_InvalidElements")
    assert lib.KIVO_LastMessage().startswith(b"PLY line 14: 2 records hold more values than their element declares")
    assert read_faces(lib, mesh)[0] == [[0, 1, 2], [0, 1, 2, 1]]
    assert {name: v[0].tolist() for name, v in group_values(lib, mesh).items()} == {"depth": [5, 6, 7], "kind": [9, 8]}


@pytest.mark.parametrize("encoding", ["ascii", "binary"])
def test_bad_faces_and_edges_are_dropped_with_their_values(lib, load, tmp_path, encoding):
    faces = [[0, 1, 2], [0, 1, 9], [0, 1], [2, 1, 0, 3], [-1, 0, 1]]
    edges = [(0, 1), (0, 4), (3, 2)]
    header = [
        "ply",
        f"format {'ascii' if encoding == 'ascii' else 'binary_little_endian'} 1.0",
        "element vertex 4",
        "property float x",
        "property float y",
        "property float z",
        f"element face {len(faces)}",
        "property list uchar int vertex_indices",
        "property double weight",
        f"element edge {len(edges)}",
        "property int vertex1",
        "property int vertex2",
        "property double flux",
        "end_header",
    ]
    if encoding == "ascii":
        body = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n" + "".join(
            f"{len(f)} {' '.join(map(str, f))} {i}.5\n" for i, f in enumerate(faces)
        )
        body = (body + "".join(f"{a} {b} {i}.25\n" for i, (a, b) in enumerate(edges))).encode()
    else:
        body = struct.pack("<12f", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0)
        body += b"".join(struct.pack(f"<B{len(f)}id", len(f), *f, i + 0.5) for i, f in enumerate(faces))
        body += b"".join(struct.pack("<iid", a, b, i + 0.25) for i, (a, b) in enumerate(edges))
    mesh = load(ply_file(tmp_path, header, body))
    assert mesh
    assert_status(lib, "Warn_ElementWithInvalidNode")
    assert read_faces(lib, mesh)[0] == [[0, 1, 2], [2, 1, 0, 3]]
    assert read_edges(lib, mesh)[0] == [(0, 1), (3, 2)]
    values = group_values(lib, mesh)
    assert values["weight"][0].tolist() == [0.5, 3.5] and values["flux"][0].tolist() == [0.25, 2.25]


@pytest.mark.parametrize("quads_at", [1, 25000, 59998])
def test_face_sizes_changing_deep_into_a_binary_file(lib, load, tmp_path, quads_at):
    # Records of one shape are read in blocks; a change of shape after many
    # blocks goes on record by record without losing the records before it.
    faces = 60000
    triangle = np.dtype([("n", "u1"), ("v", "<i4", (3,)), ("w", "<f4")])
    quad = np.dtype([("n", "u1"), ("v", "<i4", (4,)), ("w", "<f4")])
    rng = np.random.default_rng(5)
    head, tail = np.zeros(quads_at, dtype=triangle), np.zeros(faces - quads_at - 2, dtype=triangle)
    middle = np.zeros(2, dtype=quad)
    for part, size in [(head, 3), (middle, 4), (tail, 3)]:
        part["n"] = size
        part["v"] = rng.integers(0, 100, size=(len(part), size))
        part["w"] = rng.normal(size=len(part))
    vertices = np.arange(300, dtype="<f4").tobytes()
    path = ply_file(
        tmp_path,
        [
            "ply",
            "format binary_little_endian 1.0",
            "element vertex 100",
            "property float x",
            "property float y",
            "property float z",
            f"element face {faces}",
            "property list uchar int vertex_indices",
            "property float w",
            "end_header",
        ],
        vertices + head.tobytes() + middle.tobytes() + tail.tobytes(),
    )
    mesh = load(path)
    assert_status(lib, "No_Err")
    offsets, indices = face_arrays(lib, mesh)
    sizes = np.array([3] * len(head) + [4, 4] + [3] * len(tail))
    assert np.array_equal(offsets, np.cumsum(sizes))
    assert np.array_equal(indices, np.concatenate([head["v"].ravel(), middle["v"].ravel(), tail["v"].ravel()]))
    weights = np.concatenate([head["w"], middle["w"], tail["w"]]).astype(float)
    assert np.array_equal(group_values(lib, mesh)["w"][0], weights)
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == 4


def face_arrays(lib, mesh):
    """Face ends and vertex indices of all faces, in one call."""
    faces = lib.KIVO_M_faceCount(mesh)
    room = faces * lib.KIVO_M_faceVerticesMaximumCount(mesh)
    offsets, indices = np.zeros(faces, dtype=np.int32), np.zeros(room, dtype=np.int32)
    iterator = lib.KIVO_M_faceIterator(mesh)
    assert lib.KIVO_FI_next(iterator, faces, pointer(offsets), room, pointer(indices)) == faces
    lib.KIVO_FI_close(iterator)
    return offsets, indices[: offsets[-1] if faces else 0]


@pytest.fixture(scope="module")
def large_ascii():
    """An ASCII file of some 3.5 MB, large enough to be read by several threads,
    with the values it must give back: every line holds its own index, so any
    record out of place shows."""
    vertices, faces = 64000, 58000
    index = np.arange(vertices)
    xyz = np.column_stack([index % 1000 - 500, index // 1000, -index]).astype(float) / 8
    triangles = (np.arange(faces)[:, None] + [0, 1, 7]) % vertices
    header = (
        f"ply\nformat ascii 1.0\nelement vertex {vertices}\nproperty double x\nproperty double y\nproperty double z\n"
        f"property double depth\nelement face {faces}\nproperty list uchar int vertex_indices\nproperty double weight\n"
        "element edge 2\nproperty int vertex1\nproperty int vertex2\nend_header\n"
    )
    lines = [f"{x:.3f} {y:.3f} {z:.3f} {i}" for i, (x, y, z) in enumerate(xyz.tolist())]
    lines += [f"3 {a} {b} {c} -{i}.5" for i, (a, b, c) in enumerate(triangles.tolist())]
    lines += ["0 1", "5 7"]
    expected = {"xyz": xyz, "depth": index.astype(float), "triangles": triangles, "weight": -np.arange(faces) - 0.5}
    return header, lines, expected


LARGE_ASCII_VARIANTS = {
    "as written": ("\n", lambda lines: lines),
    "crlf": ("\r\n", lambda lines: lines),
    "surplus tokens": ("\n", lambda lines: [line + " 9 9" for line in lines]),
    # Records that do not keep to one line each, which only a sequential reading handles.
    "blank line": ("\n", lambda lines: lines[:90000] + [""] + lines[90000:]),
    "wrapped record": ("\r\n", lambda lines: lines[:100000] + [lines[100000].replace(" ", "\r\n", 2)] + lines[100001:]),
}


@pytest.mark.parametrize("variant", LARGE_ASCII_VARIANTS)
def test_large_ascii_files_read_alike_however_they_are_split(lib, load, tmp_path, large_ascii, variant):
    header, lines, expected = large_ascii
    line_end, change = LARGE_ASCII_VARIANTS[variant]
    path = tmp_path / "large.ply"
    path.write_bytes((header + line_end.join(change(lines)) + line_end).encode())
    mesh = load(path)
    if variant == "surplus tokens":  # named at the first record, on every thread count
        assert_status(lib, "Warn_InvalidElements")
        first = header.count("\n") + 1
        assert lib.KIVO_LastMessage().startswith(f"PLY line {first}: {len(lines)} records hold more values".encode())
    else:
        assert_status(lib, "No_Err")
    assert np.array_equal(read_vertices(lib, mesh)[0], expected["xyz"])
    offsets, indices = face_arrays(lib, mesh)
    assert np.array_equal(offsets, 3 * np.arange(1, len(expected["triangles"]) + 1))
    assert np.array_equal(indices, expected["triangles"].ravel())
    values = group_values(lib, mesh)
    assert np.array_equal(values["depth"][0], expected["depth"]) and np.array_equal(
        values["weight"][0], expected["weight"]
    )
    assert read_edges(lib, mesh)[0] == [(0, 1), (5, 7)]


@pytest.mark.parametrize("threads", ["1", None], ids=["one thread", "all threads"])
def test_large_ascii_file_ending_inside_its_last_record_warns(lib, load, tmp_path, monkeypatch, large_ascii, threads):
    """A file cut inside its last number would read it shortened: a last
    record without its line end is kept and named."""
    header, lines, _ = large_ascii
    if threads:
        monkeypatch.setenv("KIVO_THREADS", threads)
    path = tmp_path / "large.ply"
    path.write_bytes((header + "\n".join(lines[:-1] + ["5 70"]))[:-1].encode())
    mesh = load(path)
    assert_status(lib, "Warn_InvalidElements")
    line = header.count("\n") + len(lines)
    assert (
        lib.KIVO_LastMessage()
        == (
            f"PLY line {line}: the file ends inside the last record of element edge, with no line end; "
            "its last value may be cut"
        ).encode()
    )
    assert read_edges(lib, mesh)[0] == [(0, 1), (5, 7)]


def test_real_file_cut_inside_its_last_face_warns(lib, load, realdata, tmp_path):
    content = (realdata / "ply" / "bunny.ply").read_bytes()
    assert content.endswith(b"\n3 5673 5657 5674 \n")
    path = tmp_path / "cut.ply"
    path.write_bytes(content[:-3])
    mesh = load(path)
    assert_status(lib, "Warn_InvalidElements")
    line = content.count(b"\n")
    assert lib.KIVO_LastMessage().startswith(f"PLY line {line}: the file ends inside".encode())
    assert read_faces(lib, mesh)[0][-1] == [5673, 5657, 567]


@pytest.mark.parametrize("encoding", ["ascii", "binary"])
def test_triangle_strips_become_triangles(lib, load, tmp_path, encoding):
    """Strips restart at -1, turn every second triangle round so that all face
    alike, drop the triangles that only join strips, and their other
    properties are not face values."""
    strips = [[0, 1, 2, 3, 4, -1, 4, 3, 5, 5, 6], [1, 2, 3]]
    header = [
        "ply",
        f"format {'ascii' if encoding == 'ascii' else 'binary_little_endian'} 1.0",
        "element vertex 7",
        "property float x",
        "property float y",
        "property float z",
        "element tristrips 2",
        "property list int int vertex_indices",
        "property uchar material",
        "end_header",
    ]
    xyz = np.arange(21, dtype="<f4").reshape(7, 3)
    if encoding == "ascii":
        body = "".join("{:g} {:g} {:g}\n".format(*p) for p in xyz.tolist())
        body += "".join(f"{len(s)} {' '.join(map(str, s))} 4\n" for s in strips)
        body = body.encode()
    else:
        body = xyz.tobytes() + b"".join(struct.pack(f"<i{len(s)}iB", len(s), *s, 4) for s in strips)
    mesh = load(ply_file(tmp_path, header, body))
    assert_status(lib, "No_Err")
    expected = [[0, 1, 2], [2, 1, 3], [2, 3, 4], [4, 3, 5], [1, 2, 3]]
    assert strip_triangles(strips) == expected
    assert read_faces(lib, mesh)[0] == expected
    assert lib.KIVO_M_datasetGroupCount(mesh) == 0


@pytest.mark.parametrize("breakage, line", [("truncated", 120015), ("bad token", 100015)])
def test_large_ascii_errors_name_their_line(lib, load, tmp_path, large_ascii, breakage, line):
    header, lines, _ = large_ascii
    broken = lines[:120000] if breakage == "truncated" else lines[:100000] + ["1 2 x 4"] + lines[100001:]
    path = tmp_path / "large.ply"
    path.write_bytes((header + "\n".join(broken) + "\n").encode())
    assert load(path) is None
    assert_status(lib, "Err_InvalidData")
    assert lib.KIVO_LastMessage().decode().startswith(f"PLY line {line}:")


def test_ascii_numbers_read_to_the_nearest_double(lib, load, tmp_path):
    rng = np.random.default_rng(17)
    texts = [
        "0",
        "-0",
        "-0.0",
        "0.1",
        ".5",
        "5.",
        "-.5e+3",
        "1E5",
        "+1.5",
        "1e22",
        "1e-22",
        "1e23",
        "1e-23",
        "9007199254740992",
        "9007199254740993",
        "123456789012345678",
        "12345678901234567890123",
        "1.7976931348623157e308",
        "5e-324",
        "2.2250738585072014e-308",
        "0.30000000000000004",
        "1e400",
        "-1e-400",
        "00000000000000000000001.5",
        "1.00000000000000000000",
        "inf",
        "-inf",
        "4.35",
        "0.000001",
        "7e-10",
    ]
    for _ in range(400):
        digits = "".join(rng.choice(list("0123456789"), size=int(rng.integers(1, 20))))
        point = int(rng.integers(0, len(digits) + 1))
        texts.append(
            f"{'-' if rng.random() < 0.5 else ''}{digits[:point]}.{digits[point:]}e{int(rng.integers(-30, 31))}"
        )
    body = "".join(f"{text} 0 0\n" for text in texts).encode()
    mesh = load(
        ply_file(
            tmp_path,
            [
                "ply",
                "format ascii 1.0",
                f"element vertex {len(texts)}",
                "property double x",
                "property double y",
                "property double z",
                "end_header",
            ],
            body,
        )
    )
    assert_status(lib, "No_Err")
    read = read_vertices(lib, mesh)[0][:, 0]
    expected = np.array([float(text) for text in texts])
    assert read.tobytes() == expected.tobytes(), [t for t, a, b in zip(texts, read, expected, strict=True) if a != b]


def test_faces_of_fewer_than_three_vertices_warn(lib, load, tmp_path):
    mesh = load(
        ply_file(
            tmp_path,
            TRIANGLE_HEADER[:6] + ["element face 2", TRIANGLE_HEADER[7], "end_header"],
            TRIANGLE_BODY + struct.pack("<B2i", 2, 0, 1),
        )
    )
    assert_status(lib, "Warn_InvalidElements")
    assert lib.KIVO_M_faceCount(mesh) == 1


def test_unknown_kivo_notes_are_ordinary_comments(lib, load, tmp_path):
    header = TRIANGLE_HEADER[:2] + ["comment kivo someday 1 2", "comment kivo"] + TRIANGLE_HEADER[2:]
    mesh = load(ply_file(tmp_path, header, TRIANGLE_BODY))
    assert_status(lib, "No_Err")
    assert snapshot(lib, mesh)["metadata"] == [(b"comment", b"kivo someday 1 2\nkivo")]
    out = save(lib, mesh, tmp_path / "again.ply")
    assert snapshot(lib, load(out))["metadata"] == [(b"comment", b"kivo someday 1 2\nkivo")]


def binary_triangle(header_changes=(), body=TRIANGLE_BODY):
    header = list(TRIANGLE_HEADER)
    for old, new in header_changes:
        header = [new if line == old else line for line in header]
    return ("\n".join(line for line in header if line is not None) + "\n").encode() + body


ASCII_TRIANGLE = (
    b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    b"element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
)

BROKEN = {
    "truncated vertices": binary_triangle(body=TRIANGLE_BODY[:20]),
    "truncated face": binary_triangle(body=TRIANGLE_BODY[:-1]),
    "more vertices than bytes": binary_triangle([("element vertex 3", "element vertex 5")]),
    "a billion vertices": binary_triangle([("element vertex 3", "element vertex 1000000000")]),
    "vertex count beyond int": binary_triangle([("element vertex 3", "element vertex 99999999999999")]),
    "unknown element beyond the file": binary_triangle(
        [("end_header", "element blob 9223372036854775807\nproperty double v\nend_header")]
    ),
    "list count past the end": binary_triangle(body=TRIANGLE_BODY[:-13] + struct.pack("<B3i", 255, 0, 1, 2)),
    "uint list count overflow": binary_triangle(
        [("property list uchar int vertex_indices", "property list uint int vertex_indices")],
        TRIANGLE_BODY[:-13] + struct.pack("<I3i", 0xFFFFFFFF, 0, 1, 2),
    ),
    "negative list count": binary_triangle(
        [("property list uchar int vertex_indices", "property list char int vertex_indices")],
        TRIANGLE_BODY[:-13] + struct.pack("<b3i", -3, 0, 1, 2),
    ),
    "negative ascii list count": ASCII_TRIANGLE.replace(b"3 0 1 2", b"-3 0 1 2"),
    "ascii list count past the end": ASCII_TRIANGLE.replace(b"3 0 1 2", b"99999999 0 1 2"),
    "negative element count": binary_triangle([("element face 1", "element face -1")]),
    "element count not a number": binary_triangle([("element face 1", "element face one")]),
    "unknown type": binary_triangle([("property float y", "property half y")]),
    "float list count": binary_triangle(
        [("property list uchar int vertex_indices", "property list float int vertex_indices")]
    ),
    "property before element": binary_triangle([("element vertex 3", "property float w\nelement vertex 3")]),
    "missing end_header": binary_triangle([("end_header", None)], b""),
    "missing format": binary_triangle([("format binary_little_endian 1.0", None)]),
    "unknown format": binary_triangle([("format binary_little_endian 1.0", "format binary_middle_endian 1.0")]),
    "version 2": binary_triangle([("format binary_little_endian 1.0", "format binary_little_endian 2.0")]),
    "garbage header line": binary_triangle([("element face 1", "\x01\x02garbage\nelement face 1")]),
    "text after end_header": binary_triangle([("end_header", "end_header now")]),
    "vertex without x": binary_triangle([("property float x", "property float w")]),
    "ascii garbage value": ASCII_TRIANGLE.replace(b"1 0 0", b"1 zero 0"),
    "ascii truncated": ASCII_TRIANGLE[:-8],
    "note on a missing property": binary_triangle(
        [("end_header", "comment kivo group 0 vertices scalar 1 plain depth\nend_header")]
    ),
    "note with a bad location": binary_triangle(
        [("end_header", "comment kivo group 0 corners scalar 1 plain x\nend_header")]
    ),
    "notes out of order": binary_triangle([("end_header", "comment kivo group 3 faces scalar 0 coded a\nend_header")]),
    "times of an undeclared group": binary_triangle([("end_header", "comment kivo times 0 1 2\nend_header")]),
    "times that do not match the steps": binary_triangle(
        [("end_header", "comment kivo group 0 faces scalar 0 coded a\ncomment kivo times 0 1 2\nend_header")]
    ),
    "badly encoded text": binary_triangle([("end_header", "comment kivo crs %G1\nend_header")]),
}


@pytest.mark.parametrize("name", BROKEN)
def test_broken_files_are_invalid_data(lib, load, tmp_path, name):
    path = tmp_path / "broken.ply"
    path.write_bytes(BROKEN[name])
    assert load(path) is None
    assert_status(lib, "Err_InvalidData")
    message = lib.KIVO_LastMessage().decode()
    assert "line" in message or "byte" in message


def test_only_ply_files_are_recognised(lib, load, tmp_path):
    for content in [b"plyx\nformat ascii 1.0\n", b"PLY\n", b"ply"]:
        lib.KIVO_ResetStatus()
        path = tmp_path / "not.ply"
        path.write_bytes(content)
        assert load(path) is None
        assert_status(lib, "Err_UnknownFormat")
