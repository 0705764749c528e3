"""The 2DM driver through the C interface: real files of other tools, the
cards and their quirks, warnings and broken files, exact round trips, and
py2dm as an independent reader and writer."""

import numpy as np
import py2dm
import pytest

from support.core_helpers import (
    add_faces,
    add_vertices,
    assert_status,
    dataset_values,
    pointer,
    read_edges,
    read_faces,
    read_vertices,
)
from support.kivo_ctypes import status_name
from support.round_trip import MESH_2DM, mesh_name, write_read

FACES, EDGES = 2, 4

# file: (vertices, faces, largest face, material values seen)
REAL_MESHES = {
    "Example_Patch_base.2dm": (65, 51, 4, {1}),
    "CasePatch7_base.2dm": (66, 50, 4, {1}),
    "bug14901_base.2dm": (510, 345, 4, {1}),
    "bug15186_base.2dm": (3373, 5895, 3, {1}),
    "SanDiego.3dm": (9140, 16869, 3, {1, 2, 3}),
    "angle_bt.3dm": (250, 392, 3, {1}),
    "small_model_001.2dm": (36, 25, 4, None),
    "small_model_002.2dm": (36, 25, 4, None),
    "EG00_001.2dm": (5361, 5156, 4, None),
}


def write(tmp_path, text, name="mesh.2dm"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def groups(lib, mesh):
    """(name, location) -> values of the group's single dataset."""
    found = {}
    for i in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, i)
        found[lib.KIVO_G_name(group).decode(), lib.KIVO_G_dataLocation(group)] = dataset_values(
            lib, lib.KIVO_G_dataset(group, 0)
        )
    return found


def geometry(lib, mesh):
    return read_vertices(lib, mesh)[0], read_faces(lib, mesh)[0], read_edges(lib, mesh)[0]


@pytest.mark.parametrize("name", sorted(REAL_MESHES))
def test_real_files_load_with_their_counts(lib, load, realdata, name):
    vertices, faces, largest, materials = REAL_MESHES[name]
    mesh = load(realdata / "2dm" / name)
    assert_status(lib, "No_Err")
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh)) == (
        vertices,
        faces,
        0,
    )
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == largest
    assert lib.KIVO_M_driverName(mesh) == b"2DM"
    values = groups(lib, mesh)["Material", FACES]
    assert len(values) == faces
    if materials is not None:
        assert set(values.tolist()) == materials


def test_real_file_matches_a_plain_reading(lib, load, realdata):
    """SanDiego lists its elements before its nodes; every face must point at
    the node its id names."""
    path = realdata / "2dm" / "SanDiego.3dm"
    nodes, elements = {}, []
    for line in path.read_text().splitlines():
        fields = line.split()
        if fields and fields[0] == "ND":
            nodes[int(fields[1])] = [float(v) for v in fields[2:5]]
        elif fields and fields[0] == "E3T":
            elements.append([int(v) for v in fields[2:5]])
    order = list(nodes)
    index = {node: i for i, node in enumerate(order)}
    vertices, faces, _ = geometry(lib, load(path))
    assert vertices.tolist() == [nodes[n] for n in order]
    assert faces == [[index[n] for n in element] for element in elements]
    assert lib.KIVO_M_metadataValue(load(path), 0) == b"SanDiego"


def test_cards_ids_and_quirks(lib, load, tmp_path):
    """Ids with gaps and a start other than 1, elements before nodes, the
    corner nodes of quadratic elements, edges, two material columns,
    nodestrings, unknown cards, comments, CRLF and blank lines."""
    text = "\r\n".join(
        [
            "MESH2D 1 2 3",
            "MESHNAME 'a mesh'",
            "NUM_MATERIALS_PER_ELEM 2",
            "E3T 7 10 20 30 4 0.5",
            "E4Q 9 10 30 40 50 5 6 # comment",
            "E6T 12 10 99 20 98 30 97 1 1",
            "E8Q 13 10 99 20 98 30 97 40 96 2 2",
            "E9Q 14 40 99 50 98 60 97 70 96 95 3 3",
            "E2L 15 60 70 7 7",
            "",
            "NS 10 20 -30",
            "BEGPARAMDEF",
            "GM  Mesh",
            "ENDPARAMDEF",
            "E3L 16 10 20 30 1",
            "ND 10 0.1 0.2 0.3",
            "ND 20 1e3 -2.5e-7 4",
            "ND 30 2 2 2",
            "  ND   40   3 3 3  ",
            "ND 50 4.00000000e+00 4 4 extra columns 1 2",
            "ND 60 5 5 5",
            "ND 70 6 6 6",
            "",
        ]
    )
    mesh = load(write(tmp_path, text))
    # The line element names nodes by ids that change on writing.
    assert_status(lib, "Warn_InvalidElements")
    assert b"1 cards naming nodes or elements by id were dropped" in lib.KIVO_LastMessage()
    vertices, faces, edges = geometry(lib, mesh)
    assert vertices.tolist() == [
        [0.1, 0.2, 0.3],
        [1e3, -2.5e-7, 4],
        [2, 2, 2],
        [3, 3, 3],
        [4, 4, 4],
        [5, 5, 5],
        [6, 6, 6],
    ]
    assert faces == [[0, 1, 2], [0, 2, 3, 4], [0, 1, 2], [0, 1, 2, 3], [3, 4, 5, 6]]
    assert edges == [(5, 6)]
    found = {key: values.tolist() for key, values in groups(lib, mesh).items()}
    assert found == {
        ("Material", FACES): [4, 5, 1, 2, 3],
        ("Material 2", FACES): [0.5, 6, 1, 2, 3],
        ("Material", EDGES): [7],
        ("Material 2", EDGES): [7],
    }
    assert metadata(lib, mesh) == {
        "name": "a mesh",
        "nodestrings": "NS 1 2 -3",
        "cards": "BEGPARAMDEF\nGM  Mesh\nENDPARAMDEF",
    }


def test_materials_default_to_one_column_and_may_be_absent(lib, load, tmp_path):
    nodes = "ND 1 0 0 0\nND 2 1 0 0\nND 3 0 1 0\n"
    # Without NUM_MATERIALS_PER_ELEM the first column is the material; the rest
    # (other writers' own numbers) is ignored.
    mesh = load(write(tmp_path, "MESH2D\n" + nodes + "E3T 1 1 2 3 8 1 2 3\n", "one.2dm"))
    assert {key: values.tolist() for key, values in groups(lib, mesh).items()} == {("Material", FACES): [8]}
    mesh = load(write(tmp_path, "MESH2D\n" + nodes + "E3T 1 1 2 3\n", "none.2dm"))
    assert lib.KIVO_M_datasetGroupCount(mesh) == 0
    mesh = load(write(tmp_path, "MESH2D\nNUM_MATERIALS_PER_ELEM 0\n" + nodes + "E3T 1 1 2 3 5\n", "zero.2dm"))
    assert lib.KIVO_M_datasetGroupCount(mesh) == 0


@pytest.mark.parametrize(
    "body, status, counts",
    [
        ("ND 1 0 0 0\nND 2 1 0 0\nND 1 9 9 9\nND 3 0 1 0\nE3T 1 1 2 3 1\n", "Warn_NodeNotUnique", (3, 1)),
        ("ND 1 0 0 0\nND 2 1 0 0\nND 3 0 1 0\nE3T 1 1 2 3 1\nE3T 1 3 2 1 1\n", "Warn_ElementNotUnique", (3, 2)),
        (
            "ND 1 0 0 0\nND 2 1 0 0\nND 3 0 1 0\nE3T 1 1 2 4 1\nE3T 2 1 2 3 1\nE2L 3 1 9 1\n",
            "Warn_ElementWithInvalidNode",
            (3, 1),
        ),
        # Sparse ids far apart take the sorted lookup instead of the dense one.
        (
            "ND 5000000000 0 0 0\nND -7 1 0 0\nND 3 0 1 0\nND -7 1 1 1\nE3T 1 5000000000 -7 3 1\nE3T 2 3 -7 8 1\n",
            "Warn_ElementWithInvalidNode",
            (3, 1),
        ),
    ],
)
def test_warnings_keep_what_is_usable(lib, load, tmp_path, body, status, counts):
    mesh = load(write(tmp_path, "MESH2D\n" + body))
    assert mesh
    assert_status(lib, status)
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh)) == counts
    vertices, faces, _ = geometry(lib, mesh)
    assert vertices[:3].tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0]]  # the first node of a repeated id wins
    assert faces[0] == [0, 1, 2]


def test_repeated_node_ids_resolve_to_the_first(lib, load, tmp_path):
    mesh = load(write(tmp_path, "MESH2D\nND 4 0 0 0\nND 4 7 7 7\nND 5 1 0 0\nND 6 0 1 0\nE3T 1 4 5 6\n"))
    assert_status(lib, "Warn_NodeNotUnique")
    vertices, faces, _ = geometry(lib, mesh)
    assert vertices.tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0]] and faces == [[0, 1, 2]]


@pytest.mark.parametrize(
    "body, line",
    [
        ("ND 1 0 0\n", 2),  # truncated node
        ("ND 1 0 0 0\nND 2 x 0 0\n", 3),  # non-numeric coordinate
        ("ND 1.5 0 0 0\n", 2),  # non-integer id
        ("ND 99999999999999999999 0 0 0\n", 2),  # id beyond 64 bits
        ("ND 1 0 0 0\nE3T 1 1 1\n", 3),  # truncated element
        ("ND 1 0 0 0\nE4Q 1 1 1 1 one\n", 3),  # non-numeric node id
        ("ND 1 0 0 0\nE3T\n", 3),  # element without id
        ("ND 1 0 0 0\nND 2 0 0 0\nND 3 0 0 0\nE3T 1 1 2 3 m\n", 5),  # non-numeric material
        # The material of a dropped element is not read.
        ("ND 1 0 0 0\nND 2 0 0 0\nND 3 0 0 0\nE3T 1 1 2 9 m\nE3T 2 1 2 3 q\n", 6),
        ("NUM_MATERIALS_PER_ELEM -1\n", 2),
        ("NUM_MATERIALS_PER_ELEM many\n", 2),
    ],
)
def test_broken_files_are_invalid_data_naming_the_line(lib, load, tmp_path, body, line):
    assert not load(write(tmp_path, "MESH2D\n" + body))
    assert_status(lib, "Err_InvalidData")
    assert f"line {line}:" in lib.KIVO_LastMessage().decode()


def test_real_file_cut_anywhere_fails_or_warns_unless_cut_at_a_line_end(lib, load, realdata, tmp_path):
    """2DM has no counts: a file cut at a line end reads as a whole one, but
    one cut inside a line says so (its last card may be a shortened number,
    or a lone letter of a card that read as an unknown card)."""
    content = (realdata / "2dm" / "Example_Patch_base.2dm").read_bytes()
    path = tmp_path / "cut.2dm"
    silent = 0
    for cut in range(content.index(b"\n") + 1, len(content), 7):
        lib.KIVO_ResetStatus()
        path.write_bytes(content[:cut])
        mesh = load(path)
        status = status_name(lib)
        if content[cut - 1 : cut] in (b"\n", b"\r") or content[:cut].rstrip(b" \t") != content[:cut]:
            silent += status == "No_Err"
            continue
        assert status in ("Err_InvalidData", "Warn_InvalidElements", "Warn_ElementWithInvalidNode"), cut
        if mesh:
            line = content[:cut].count(b"\n") + 1
            last = content[:cut].rsplit(b"\n", 1)[-1].decode().strip()[:40]
            assert lib.KIVO_LastMessage().decode() == (
                f"line {line}: the last line '{last}' has no line end; the file may be cut inside its last card"
            ), cut
    assert silent > 0


@pytest.mark.parametrize("last", ["N", "ND 3 0 1", "E3T 1 1 2 3 1", "ND 3 0 1 0   "])
def test_last_line_without_its_line_end_is_named(lib, load, tmp_path, last):
    mesh = load(write(tmp_path, "MESH2D\nND 1 0 0 0\nND 2 1 0 0\nND 3 0 1 0\nE3T 1 1 2 3 1\n" + last))
    if last == "ND 3 0 1":
        assert_status(lib, "Err_InvalidData")  # a card cut short of its fields is refused
        return
    assert_status(lib, "Warn_InvalidElements")
    assert lib.KIVO_LastMessage().decode() == (
        f"line 6: the last line '{last.strip()}' has no line end; the file may be cut inside its last card"
    )
    assert lib.KIVO_M_faceCount(mesh) == (2 if last.startswith("E3T") else 1)


@pytest.fixture(scope="module")
def big_mesh(tmp_path_factory):
    """About 10 MB of cards, so that the file is read in several chunks:
    elements first, node ids with gaps and in no order, the header cards last."""
    rng = np.random.default_rng(11)
    count = 100_000
    ids = rng.permutation(np.arange(1, 3 * count, 3))[:count]
    xyz = rng.normal(size=(count, 3)) * 1e4
    corners = rng.integers(0, count, size=(count, 3))
    path = tmp_path_factory.mktemp("big") / "big.2dm"
    with open(path, "w") as out:
        out.write("MESH2D\n")
        np.savetxt(
            out,
            np.column_stack([np.arange(1, count + 1), ids[corners], np.arange(count) % 7]),
            fmt="E3T %d %d %d %d %d",
        )
        np.savetxt(out, np.column_stack([ids, xyz]), fmt="ND %d %.17g %.17g %.17g")
        out.write('MESHNAME "late"\nNUM_MATERIALS_PER_ELEM 1\n')
    return path, xyz, corners


def test_big_file_cut_inside_a_line_warns(lib, load, tmp_path, big_mesh):
    content = big_mesh[0].read_bytes()
    cut = content.index(b"\n", content.index(b"\nND ", len(content) // 2) + 1) - 3  # inside its z
    mesh = load(write(tmp_path, content[:cut], "cut.2dm"))
    assert_status(lib, "Warn_InvalidElements")
    line = content[:cut].count(b"\n") + 1
    assert lib.KIVO_LastMessage().startswith(f"line {line}: the last line 'ND ".encode())
    assert mesh


def test_big_file_read_in_chunks_is_read_as_one(lib, load, big_mesh):
    path, xyz, corners = big_mesh
    mesh = load(path)
    assert_status(lib, "No_Err")
    assert np.array_equal(read_vertices(lib, mesh)[0], xyz)
    faces = np.zeros(3 * len(corners), dtype=np.int32)
    offsets = np.zeros(len(corners), dtype=np.int32)
    iterator = lib.KIVO_M_faceIterator(mesh)
    assert lib.KIVO_FI_next(iterator, len(corners), pointer(offsets), len(faces), pointer(faces)) == len(corners)
    lib.KIVO_FI_close(iterator)
    assert np.array_equal(faces.reshape(-1, 3), corners)
    assert np.array_equal(groups(lib, mesh)["Material", FACES], np.arange(len(corners)) % 7)
    assert lib.KIVO_M_metadataValue(mesh, 0) == b"late"


ELEMENT_KINDS = {"E3T": (3, 1), "E4Q": (4, 1), "E6T": (6, 2), "E2L": (2, 1)}  # nodes on the card, corner step


@pytest.mark.parametrize("wide_ids, columns", [(False, 1), (True, 2)], ids=["int-ids-1-column", "wide-ids-2-columns"])
def test_big_file_of_mixed_elements_drops_those_naming_missing_nodes(lib, load, tmp_path, wide_ids, columns):
    """Triangles, quadrilaterals, quadratic triangles and edges mixed over
    several chunks, some naming a node that is not there (with a material that
    does not read): the others in file order, with their materials."""
    rng = np.random.default_rng(5)
    node_count, element_count = 20_000, 250_000
    first_id = 3_000_000_001 if wide_ids else 1
    ids = rng.permutation(np.arange(first_id, first_id + 2 * node_count, 2))  # the ids between are missing
    kinds = rng.choice(list(ELEMENT_KINDS), element_count)
    nodes = rng.integers(0, node_count, size=(element_count, 6))
    dropped = rng.random(element_count) < 0.01
    lines = [f"NUM_MATERIALS_PER_ELEM {columns}"] if columns > 1 else []
    faces, edges, materials = [], [], {FACES: [], EDGES: []}
    for element, (kind, row, drop) in enumerate(zip(kinds, nodes, dropped, strict=True)):
        count, step = ELEMENT_KINDS[kind]
        named = [str(ids[n]) for n in row[:count]]
        if drop:
            named[0] = str(ids[row[0]] + 1)
        values = [element % 5 + 0.5, -element][:columns]
        material = " ".join("x" if drop else repr(value) for value in values)
        lines.append(f"{kind} {element + 1} {' '.join(named)} {material}")
        if drop:
            continue
        corners = row[:count:step].tolist()
        (edges if kind == "E2L" else faces).append(tuple(corners) if kind == "E2L" else corners)
        materials[EDGES if kind == "E2L" else FACES].append(values)
    xyz = rng.normal(size=(node_count, 3)).round(6)
    lines += [f"ND {i} {x!r} {y!r} {z!r}" for i, (x, y, z) in zip(ids, xyz.tolist(), strict=True)]
    path = write(tmp_path, "MESH2D\n" + "\n".join(lines) + "\n")
    assert path.stat().st_size > 8 << 20  # several chunks

    mesh = load(path)
    assert_status(lib, "Warn_ElementWithInvalidNode")
    assert f"{dropped.sum()} elements name a node" in lib.KIVO_LastMessage().decode()
    vertices, found_faces, found_edges = geometry(lib, mesh)
    assert np.array_equal(vertices, xyz)
    assert found_faces == faces and found_edges == edges
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == 4
    found = groups(lib, mesh)
    for location, kept in materials.items():
        for column in range(columns):
            name = "Material" if column == 0 else f"Material {column + 1}"
            assert found[name, location].tolist() == [values[column] for values in kept]


@pytest.mark.parametrize("where", ["early", "late"])
def test_big_file_reports_the_line_of_a_broken_card(lib, load, tmp_path, big_mesh, where):
    lines = big_mesh[0].read_text().split("\n")
    broken = 5 if where == "early" else len(lines) - 10
    lines[broken] = "ND 7 1.0 oops 2.0"
    assert not load(write(tmp_path, "\n".join(lines)))
    assert_status(lib, "Err_InvalidData")
    assert lib.KIVO_LastMessage().decode().startswith(f"line {broken + 1}: ")


def test_huge_material_count_is_refused_before_allocating(lib, load, tmp_path):
    body = "NUM_MATERIALS_PER_ELEM 2000000000\nND 1 0 0 0\n" + "".join(
        f"E3T {i} 1 1 1 " + "1 " * 40 + "\n" for i in range(1, 50)
    )
    mesh = load(write(tmp_path, "MESH2D\n" + body))
    # 40 columns of 49 elements are in the file: that much is read, no more.
    assert_status(lib, "No_Err")
    assert lib.KIVO_M_datasetGroupCount(mesh) == 40


@pytest.mark.parametrize(
    "text, status",
    [
        ("", "Err_UnknownFormat"),
        ("\n\n   \n", "Err_UnknownFormat"),
        ("MESH3D\nND 1 0 0 0\n", "Err_UnknownFormat"),
        ("ply\nformat ascii 1.0\n", None),
        ("\xef\xbb\xbfMESH2D\nND 1 0 0 0\n", "No_Err"),
        ("\n  MESH2D\nND 1 0 0 0\n", "No_Err"),
    ],
)
def test_recognised_by_content_not_suffix(lib, load, tmp_path, text, status):
    mesh = load(write(tmp_path, text.encode("latin-1"), "mesh.txt"))
    if status == "No_Err":
        assert mesh and lib.KIVO_M_driverName(mesh) == b"2DM" and lib.KIVO_M_vertexCount(mesh) == 1
    elif status is None:
        assert not mesh or lib.KIVO_M_driverName(mesh) != b"2DM"
    else:
        assert not mesh
        assert_status(lib, status)


def test_driver_named_in_uri_refuses_other_content(lib, load, tmp_path):
    path = write(tmp_path, "DATASET\nND 1\n", "x.2dm")
    assert not load(f'2DM:"{path}"')
    assert_status(lib, "Err_InvalidData")


def test_written_header_quotes_the_mesh_name(lib, load, new_mesh, tmp_path):
    # The exact round trips are rows of test_round_trips.py.
    _, path = write_read(lib, load, new_mesh, tmp_path, MESH_2DM, "awkward coordinates", mesh_name)
    assert path.read_text().startswith("MESH2D\nMESHNAME 'say \"hi\"'\nNUM_MATERIALS_PER_ELEM 0\nND 1 ")


@pytest.mark.parametrize("name", ["SanDiego.3dm", "Example_Patch_base.2dm", "EG00_001.2dm"])
def test_real_file_saved_and_loaded_again_loses_nothing(lib, load, realdata, tmp_path, name):
    original = load(realdata / "2dm" / name)
    path = tmp_path / "again.2dm"
    lib.KIVO_SaveMesh(original, str(path).encode(), b"2DM")
    assert_status(lib, "No_Err")
    again = load(path)
    before, after = geometry(lib, original), geometry(lib, again)
    assert np.array_equal(before[0], after[0]) and before[1:] == after[1:]
    assert {k: v.tolist() for k, v in groups(lib, original).items()} == {
        k: v.tolist() for k, v in groups(lib, again).items()
    }


def test_materials_are_written_back(lib, load, tmp_path):
    text = (
        "MESH2D\nNUM_MATERIALS_PER_ELEM 2\nND 1 0 0 0\nND 2 1 0 0\nND 3 0 1 0\nND 4 1 1 0\n"
        "E3T 1 1 2 3 4 0.25\nE3T 2 2 4 3 -1 1e-9\nE2L 3 1 4 7\n"
    )
    path = tmp_path / "again.2dm"
    lib.KIVO_SaveMesh(load(write(tmp_path, text)), str(path).encode(), b"2DM")
    lines = path.read_text().splitlines()
    assert "NUM_MATERIALS_PER_ELEM 2" in lines
    # Edges have one column of their own: they get no padding to the faces' two.
    assert "E3T 1 1 2 3 4 0.25" in lines and "E3T 2 2 4 3 -1 1e-09" in lines and "E2L 3 1 4 7" in lines
    assert {key: values.tolist() for key, values in groups(lib, load(path)).items()} == {
        ("Material", FACES): [4, -1],
        ("Material 2", FACES): [0.25, 1e-9],
        ("Material", EDGES): [7],
    }


# The second has 12 indices = 4 x 3 faces, as if all were quadrilaterals.
@pytest.mark.parametrize("faces", [[[0, 1, 2, 3, 4]], [[0, 1, 2, 3], [0, 1, 2, 3, 4], [3, 4, 5]]], ids=["5", "4 5 3"])
def test_faces_beyond_quadrilaterals_are_refused(lib, new_mesh, tmp_path, faces):
    mesh = new_mesh(b"2DM")
    add_vertices(lib, mesh, [(0, 0, 0), (1, 0, 0), (2, 1, 0), (1, 2, 0), (0, 1, 0), (2, 2, 1)])
    add_faces(lib, mesh, faces)
    path = write(tmp_path, "old content")
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"2DM")
    assert_status(lib, "Err_IncompatibleMesh")
    assert path.read_text() == "old content"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mesh.2dm"]


def test_files_py2dm_writes_load_the_same(lib, load, tmp_path):
    path = tmp_path / "py2dm.2dm"
    rng = np.random.default_rng(3)
    xyz = rng.uniform(-1e5, 1e5, size=(30, 3))
    with py2dm.Writer(path, materials=1) as writer:
        writer.write_header()
        for i, (x, y, z) in enumerate(xyz, start=1):
            writer.node(i, x, y, z)
        for i in range(1, 21):
            a, b, c, d = rng.choice(np.arange(1, 31), 4, replace=False).tolist()
            if i % 3:
                writer.element("E3T", i, a, b, c, materials=(i % 4,))
            else:
                writer.element("E4Q", i, a, b, c, d, materials=(i % 4,))
    mesh = load(path)
    assert_status(lib, "No_Err")
    vertices, faces, _ = geometry(lib, mesh)
    with py2dm.Reader(path) as reader:
        assert vertices.tolist() == [list(node.pos) for node in reader.nodes]
        assert faces == [[n - 1 for n in element.nodes] for element in reader.elements]
        assert groups(lib, mesh)["Material", FACES].tolist() == [element.materials[0] for element in reader.elements]


def test_files_kivo_writes_load_in_py2dm_the_same(lib, load, realdata, tmp_path):
    original = load(realdata / "2dm" / "bug14901_base.2dm")
    path = tmp_path / "kivo.2dm"
    lib.KIVO_SaveMesh(original, str(path).encode(), b"2DM")
    vertices, faces, _ = geometry(lib, original)
    materials = groups(lib, original)["Material", FACES]
    with py2dm.Reader(path) as reader:
        assert (reader.num_nodes, reader.num_elements, reader.materials_per_element) == (510, 345, 1)
        assert [list(node.pos) for node in reader.nodes] == vertices.tolist()
        assert [[n - 1 for n in element.nodes] for element in reader.elements] == faces
        assert [element.materials[0] for element in reader.elements] == materials.tolist()


# ---- Nodestrings and other cards: kept as mesh metadata and written back ----


def metadata(lib, mesh):
    return {
        lib.KIVO_M_metadataKey(mesh, i).decode(): lib.KIVO_M_metadataValue(mesh, i).decode()
        for i in range(lib.KIVO_M_metadataCount(mesh))
    }


def save_2dm(lib, mesh, path):
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"2DM")
    return path


def test_a_real_file_keeps_its_nodestring_and_model_cards(lib, load, realdata, tmp_path):
    original = load(realdata / "2dm" / "angle_bt.3dm")
    assert_status(lib, "No_Err")
    kept = metadata(lib, original)
    assert kept["nodestrings"] == "NS 1 2 3 4 -5"
    assert kept["cards"].splitlines() == [
        "BEGPARAMDEF",
        "GM  Mesh",
        "SI  0",
        "DY  0",
        "TD  0  0",
        "NUME  2",
        "ENDPARAMDEF",
        "BEG2DMBC",
        "END2DMBC",
    ]
    path = save_2dm(lib, original, tmp_path / "again.3dm")
    assert_status(lib, "No_Err")
    lines = path.read_text().splitlines()
    assert lines[-10:] == ["NS 1 2 3 4 -5", *kept["cards"].splitlines()]
    assert metadata(lib, load(path)) == kept


IDS_IN_ORDER = "MESH2D\nND 1 0 0 0\nND 2 1 0 0\nND 3 0 1 0\nND 4 1 1 0\nE3T 1 1 2 3 1\nE3T 2 2 4 3 1\n"
IDS_CHANGED = "MESH2D\nND 10 0 0 0\nND 20 1 0 0\nND 30 0 1 0\nND 40 1 1 0\nE3T 5 10 20 30 1\nE3T 6 20 40 30 1\n"
BOUNDARY_BLOCK = "BEG2DMBC\nBCN 1 3\nEND2DMBC\n"


@pytest.mark.parametrize(
    "text, nodestrings, cards, warned",
    [
        # A nodestring over several lines, a name after its last node, a comment.
        (
            IDS_IN_ORDER + "NS 1 2\nNS 4 -3 inlet\n# made by hand\n" + BOUNDARY_BLOCK,
            "NS 1 2\nNS 4 -3 inlet",
            "# made by hand\nBEG2DMBC\nBCN 1 3\nEND2DMBC",
            False,
        ),
        # Node ids become the numbers the writer gives; the boundary block names
        # old ids and cannot follow.
        (IDS_CHANGED + 'NS 40 10 -30\nGM "model"\n' + BOUNDARY_BLOCK, "NS 4 1 -3", 'GM "model"', True),
        # A nodestring naming a node that does not exist is dropped, the others kept.
        (IDS_IN_ORDER + "NS 1 -9\nNS 2 -3\nNS 4 x -1\n", "NS 2 -3", None, True),
        # The last nodestring of a file may lack its negative end.
        (IDS_IN_ORDER + "NS 1 2 3\n", "NS 1 2 3", None, False),
    ],
    ids=["ids kept", "ids changed", "missing node", "unterminated"],
)
def test_nodestrings_follow_the_vertices_and_other_cards_are_kept(
    lib, load, tmp_path, text, nodestrings, cards, warned
):
    mesh = load(write(tmp_path, text))
    assert status_name(lib) == ("Warn_InvalidElements" if warned else "No_Err"), lib.KIVO_LastMessage()
    kept = metadata(lib, mesh)
    assert (kept.get("nodestrings"), kept.get("cards")) == (nodestrings, cards)
    lib.KIVO_ResetStatus()
    again = load(save_2dm(lib, mesh, tmp_path / "again.2dm"))
    assert_status(lib, "No_Err")
    assert metadata(lib, again) == kept


def test_kept_cards_that_would_break_the_file_are_not_written(lib, new_mesh, tmp_path):
    mesh = new_mesh(b"2DM")
    add_vertices(lib, mesh, [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    add_faces(lib, mesh, [[0, 1, 2]])
    lib.KIVO_M_setMetadata(mesh, b"nodestrings", b"NS 1 2 -3\nNS 1 -4\nND 9 9 9 9")
    lib.KIVO_M_setMetadata(mesh, b"cards", b"GM x\nND 4 0 0 0\nE3T 9 1 2 3\nBAD\rLINE")
    path = save_2dm(lib, mesh, tmp_path / "out.2dm")
    assert_status(lib, "Warn_InvalidElements")
    assert path.read_text().splitlines()[-2:] == ["NS 1 2 -3", "GM x"]


def test_py2dm_nodestrings_both_ways(lib, load, tmp_path):
    path = tmp_path / "py2dm.2dm"
    with py2dm.Writer(path) as writer:
        writer.write_header()
        for i in range(1, 7):
            writer.node(i, float(i), float(i % 2), 0.0)
        writer.element("E4Q", 1, 1, 2, 4, 3)
        writer.element("E3T", 2, 3, 4, 5)
        writer.node_string(1, 2, 4)
        writer.node_string(5, 6, 3, name="outlet")
    mesh = load(path)
    assert_status(lib, "No_Err")
    assert metadata(lib, mesh)["nodestrings"] == "NS 1 2 -4\nNS 5 6 -3 outlet"
    with py2dm.Reader(save_2dm(lib, mesh, tmp_path / "kivo.2dm")) as reader:
        assert [(ns.nodes, ns.name) for ns in reader.node_strings] == [((1, 2, 4), None), ((5, 6, 3), "outlet")]
