"""The VTK driver: legacy files (ASCII and big-endian binary, both cell
layouts, poly data), VTU in every encoding (ascii, inline base64 in one or two
streams, raw and base64 appended, UInt32 and UInt64 headers, zlib blocks), PVD
collections read a step at a time, the real files of other tools, what meshio
writes, meshio and pyvista reading what Kivo writes, and broken files."""

import base64
import struct
import zlib
from pathlib import Path

import meshio
import numpy as np
import pytest

import kivo
from kivo import KivoError
from kivo.libkivopython import KIVO_DataLocation as Location
from kivo.libkivopython import KIVO_Status as Status

REALDATA = Path(__file__).resolve().parents[3] / "shared" / "realdata" / "vtk"

pytestmark = pytest.mark.skipif("VTK" not in [d.name for d in kivo.drivers()], reason="built without the VTK driver")


def read(path):
    return kivo.read(path, strict=False)


def xyz(mesh):
    v = mesh.vertices
    return np.column_stack([v["X"], v["Y"], v["Z"]])


def faces(mesh):
    if not mesh.face_count:
        return []
    records = mesh.faces
    return [[int(r[f"V{i}"]) for i in range(int(r["Vertices"]))] for r in records]


def edges(mesh):
    if not mesh.edge_count:
        return []
    return [(int(e["START"]), int(e["END"])) for e in mesh.edges]


def groups(mesh):
    """name, location -> values of every step (scalar: 1 column, vector: 2)."""
    out = {}
    for g in mesh.groups:
        steps = []
        for i in range(g.dataset_count):
            data = g.data(i)
            steps.append(np.column_stack([data[name] for name in data.dtype.names]))
        out[(g.name, g.location)] = steps
    return out


def fails_with(path, status, *words):
    with pytest.raises(KivoError) as raised:
        kivo.read(path)
    assert raised.value.status == status, str(raised.value)
    for word in words:
        assert word in str(raised.value)


# ---- real files (counts of shared/realdata/SOURCES.md) ----


@pytest.mark.skipif(not REALDATA.is_dir(), reason="no shared real files")
def test_real_poly_data_reads_with_its_polygons_and_decoded_array_name():
    mesh = read(REALDATA / "globe.vtk")
    assert (mesh.vertex_count, mesh.face_count, mesh.edge_count) == (540, 980, 0)
    assert [(g.name, g.location, g.has_scalar) for g in mesh.groups] == [
        ("Texture Coordinates", Location.DataOnVertices, False)
    ]


@pytest.mark.skipif(not REALDATA.is_dir(), reason="no shared real files")
@pytest.mark.parametrize(
    "name, cells", [("06_unstructured.vtk", 12), ("00_raw_binary.vtu", 162), ("02_raw_compressed.vtu", 162)]
)
def test_real_files_of_volumes_alone_are_refused_naming_their_count(name, cells):
    # The raw and the zlib-compressed files decode whole before their cells are judged.
    fails_with(REALDATA / name, Status.Err_UnsupportedElement, f"only 3D cells ({cells})")


# ---- files meshio writes ----

POINTS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0.5], [2, 1, 0.25], [3, 0.5, 0]], float)
MESHIO_CELLS = [
    ("triangle", [[0, 1, 2], [1, 4, 5]]),
    ("vertex", [[6]]),
    ("quad", [[0, 1, 2, 3]]),
    ("line", [[4, 6], [5, 6]]),
    ("triangle", [[1, 5, 2]]),
]


# Values that ASCII files written with few digits keep exactly.
DEPTH = np.arange(7.0) / 4


def meshio_mesh():
    cell_data = {"c": [np.arange(len(b), dtype=float) + 10 * k for k, (_, b) in enumerate(MESHIO_CELLS)]}
    velocity = np.column_stack([np.arange(7.0), -np.arange(7.0), np.zeros(7)])
    return meshio.Mesh(POINTS, MESHIO_CELLS, point_data={"d": DEPTH, "v": velocity}, cell_data=cell_data)


@pytest.mark.parametrize(
    "suffix, options",
    [
        (".vtu", {"binary": True}),
        (".vtu", {"binary": True, "compression": None}),
        (".vtu", {"binary": True, "header_type": "UInt64"}),
        (".vtu", {"binary": False}),
        (".vtk", {"binary": False, "fmt_version": "4.2"}),
        (".vtk", {"binary": True, "fmt_version": "4.2"}),
        (".vtk", {"binary": False, "fmt_version": "5.1"}),
        (".vtk", {"binary": True, "fmt_version": "5.1"}),
    ],
)
def test_reads_what_meshio_writes_with_several_cell_blocks(tmp_path, suffix, options):
    path = tmp_path / f"m{suffix}"
    (meshio.vtu.write if suffix == ".vtu" else meshio.vtk.write)(path, meshio_mesh(), **options)
    mesh = read(path)
    assert np.array_equal(xyz(mesh), POINTS)
    assert faces(mesh) == [[0, 1, 2], [1, 4, 5], [0, 1, 2, 3], [1, 5, 2]]
    assert edges(mesh) == [(4, 6), (5, 6)]
    got = groups(mesh)
    assert np.array_equal(got[("d", Location.DataOnVertices)][0][:, 0], DEPTH)
    assert np.array_equal(got[("v", Location.DataOnVertices)][0], np.column_stack([np.arange(7.0), -np.arange(7.0)]))
    assert np.array_equal(got[("c", Location.DataOnFaces)][0][:, 0], [0, 1, 20, 40])
    assert np.array_equal(got[("c", Location.DataOnEdges)][0][:, 0], [30, 31])


# ---- meshio and pyvista read what Kivo writes ----


@pytest.fixture(scope="module")
def kivo_mesh(tmp_path_factory):
    """The meshio mesh, read by Kivo from the VTU meshio wrote."""
    path = tmp_path_factory.mktemp("source") / "source.vtu"
    meshio.write(path, meshio_mesh())
    return kivo.read(path)


@pytest.mark.parametrize("suffix", [".vtu", ".vtk"])
def test_meshio_and_pyvista_read_what_kivo_writes(tmp_path, kivo_mesh, suffix):
    pyvista = pytest.importorskip("pyvista")
    path = tmp_path / f"out{suffix}"
    kivo.write(kivo_mesh, path)
    # meshio
    back = meshio.read(path)
    assert np.array_equal(back.points, POINTS)
    blocks = [(block.type, block.data.tolist()) for block in back.cells]
    assert blocks == [
        ("triangle", [[0, 1, 2], [1, 4, 5]]),
        ("quad", [[0, 1, 2, 3]]),
        ("triangle", [[1, 5, 2]]),
        ("line", [[4, 6], [5, 6]]),
    ]
    assert np.array_equal(back.point_data["d"].ravel(), DEPTH)
    assert np.array_equal(back.point_data["v"][:, :2], np.column_stack([np.arange(7.0), -np.arange(7.0)]))
    assert np.array_equal(np.concatenate(back.cell_data["c"]).ravel(), [0, 1, 20, 40, 30, 31])
    # pyvista (VTK's own readers)
    grid = pyvista.read(path)
    assert np.array_equal(grid.points, POINTS)
    assert grid.n_cells == 6
    assert list(grid.celltypes) == [5, 5, 9, 5, 3, 3]
    assert np.array_equal(grid.point_data["d"], DEPTH)
    assert np.array_equal(grid.cell_data["c"], [0, 1, 20, 40, 30, 31])
    assert np.array_equal(grid.cell_connectivity, [0, 1, 2, 1, 4, 5, 0, 1, 2, 3, 1, 5, 2, 4, 6, 5, 6])


# ---- legacy cases ----

LEGACY_POLYDATA = """# vtk DataFile Version 3.0
strips, lines and polygons
ASCII
DATASET POLYDATA
POINTS 6 float
0 0 0 1 0 0 0 1 0
1 1 0 0 2 0 1 2 0
POLYGONS 1 4
3 0 1 2
TRIANGLE_STRIPS 1 7
6 0 1 2 3 4 5
LINES 1 4
3 0 3 5
VERTICES 1 2
1 4
CELL_DATA 4
SCALARS id int
1 2 3 4
POINT_DATA 6
SCALARS two%20parts double 2
LOOKUP_TABLE default
0 1 2 3 4 5 6 7 8 9 10 11
FIELD extra 1
flag 1 6 float
1 0 1 0 1 0
"""


def test_legacy_poly_data_splits_strips_and_lines_and_reads_every_attribute_form(tmp_path):
    path = tmp_path / "poly.vtk"
    path.write_text(LEGACY_POLYDATA)
    mesh = read(path)
    # Cells come in the order vertices, lines, polygons, strips; strip triangles alternate.
    assert faces(mesh) == [[0, 1, 2], [0, 1, 2], [2, 1, 3], [2, 3, 4], [4, 3, 5]]
    assert edges(mesh) == [(0, 3), (3, 5)]
    got = groups(mesh)
    # Cell data in cell order: vertex (1), line (2), polygon (3), strip (4).
    assert got[("id", Location.DataOnFaces)][0][:, 0].tolist() == [3, 4, 4, 4, 4]
    assert got[("id", Location.DataOnEdges)][0][:, 0].tolist() == [2, 2]
    assert got[("two parts", Location.DataOnVertices)][0].tolist() == [[2 * i, 2 * i + 1] for i in range(6)]
    assert got[("flag", Location.DataOnVertices)][0][:, 0].tolist() == [1, 0, 1, 0, 1, 0]


def big_endian_51_file():
    """VTK 5.1 BINARY: int64 OFFSETS and CONNECTIVITY; a pixel, a quad, a tetra."""
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 0, 1]], ">f8")
    offsets = np.array([0, 4, 8, 12], ">i8")
    connectivity = np.array([0, 1, 2, 3, 0, 1, 3, 2, 0, 1, 2, 4], ">i8")
    out = b"# vtk DataFile Version 5.1\nbinary\nBINARY\nDATASET UNSTRUCTURED_GRID\n"
    out += b"POINTS 5 double\n" + points.tobytes() + b"\n"
    out += b"CELLS 4 12\nOFFSETS vtktypeint64\n" + offsets.tobytes() + b"\n"
    out += b"CONNECTIVITY vtktypeint64\n" + connectivity.tobytes() + b"\n"
    out += b"CELL_TYPES 3\n" + np.array([8, 9, 10], ">i4").tobytes() + b"\n"
    out += b"CELL_DATA 3\nVECTORS flow float\n" + np.array([1, 2, 0, 3, 4, 5, 6, 7, 8], ">f4").tobytes() + b"\n"
    return out


def test_legacy_binary_51_reorders_pixels_skips_volumes_and_keeps_x_and_y_of_vectors(tmp_path):
    path = tmp_path / "b.vtk"
    path.write_bytes(big_endian_51_file())
    with pytest.warns(kivo.KivoWarning) as caught:
        mesh = kivo.read(path, strict=False)
    messages = " ".join(str(w.message) for w in caught)
    assert "1 3D cells" in messages and "z components that are not zero (1)" in messages
    assert faces(mesh) == [[0, 1, 3, 2], [0, 1, 3, 2]]
    assert groups(mesh)[("flow", Location.DataOnFaces)][0].tolist() == [[1, 2], [3, 4]]


def test_legacy_keywords_read_in_any_case(tmp_path):
    path = tmp_path / "lower.vtk"
    path.write_text(
        "# vtk DataFile Version 2.0\nt\nascii\ndataset unstructured_grid\npoints 3 double\n0 0 0\t1 0 0\n\n0 1 0\n"
        "cells 1 4\n3 0 1 2\ncell_types 1\n5\n"
    )
    assert faces(read(path)) == [[0, 1, 2]]


# ---- VTU encodings ----


def vtu_block(raw, header, compress, block_size=32):
    """The bytes of one binary block: its header and its data, zlib blocks when asked."""
    h = "Q" if header == "UInt64" else "I"
    if not compress:
        return struct.pack("<" + h, len(raw)), raw
    chunks = [raw[i : i + block_size] for i in range(0, len(raw), block_size)] or []
    packed = [zlib.compress(chunk) for chunk in chunks]
    last = len(chunks[-1]) if chunks and len(chunks[-1]) < block_size else 0
    head = struct.pack("<" + h * (3 + len(packed)), len(packed), block_size, last, *map(len, packed))
    return head, b"".join(packed)


def vtu_file(encoding, header="UInt32", compress=False, two_streams=False):
    """A VTU of two triangles and a line with a point array, in one encoding."""
    arrays = [
        ("Points", "Float64", 3, np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0.5]], "<f8")),
        ("connectivity", "Int64", 1, np.array([0, 1, 2, 0, 2, 3, 1, 3], "<i8")),
        ("offsets", "Int32", 1, np.array([3, 6, 8], "<i4")),
        ("types", "UInt8", 1, np.array([5, 5, 3], "u1")),
        ("depth", "Float32", 1, np.array([0.5, 1.5, 2.5, 3.5], "<f4")),
    ]
    appended = b""
    elements = {}
    for name, vtype, comps, values in arrays:
        attrs = f'type="{vtype}" Name="{name}" NumberOfComponents="{comps}"'
        if encoding == "ascii":
            body = " ".join(repr(v.item()) for v in values.ravel())
            elements[name] = (
                f'<DataArray {attrs} format="ascii">\n{body}\n<InformationKey name="x">9 9</InformationKey></DataArray>'
            )
            continue
        head, data = vtu_block(values.tobytes(), header, compress)
        if encoding == "binary":
            text = (
                (base64.b64encode(head) + base64.b64encode(data))
                if (two_streams or compress)
                else base64.b64encode(head + data)
            )
            elements[name] = f'<DataArray {attrs} format="binary">\n  {text.decode()}\n</DataArray>'
        else:
            offset = len(appended)
            chunk = head + data
            if encoding == "base64":
                chunk = (
                    base64.b64encode(head) + base64.b64encode(data)
                    if (two_streams or compress)
                    else base64.b64encode(chunk)
                )
            appended += chunk
            elements[name] = f'<DataArray {attrs} format="appended" offset="{offset}"/>'
    options = f' header_type="{header}"' + (' compressor="vtkZLibDataCompressor"' if compress else "")
    text = (
        f'<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian"{options}>\n'
        f'<UnstructuredGrid><Piece NumberOfPoints="4" NumberOfCells="3">\n'
        f"<PointData>{elements['depth']}</PointData>\n<Points>{elements['Points']}</Points>\n"
        f"<Cells>{elements['connectivity']}{elements['offsets']}{elements['types']}</Cells>\n"
        "</Piece></UnstructuredGrid>\n"
    ).encode()
    if encoding in ("raw", "base64"):
        text += f'<AppendedData encoding="{encoding}">\n   _'.encode() + appended + b"\n</AppendedData>\n"
    return text + b"</VTKFile>\n"


VTU_ENCODINGS = [
    pytest.param(
        encoding,
        header,
        compress,
        two,
        id=f"{encoding}-{header}-{'zlib' if compress else 'plain'}{'-2' if two else ''}",
    )
    for encoding in ("binary", "raw", "base64")
    for header in ("UInt32", "UInt64")
    for compress in (False, True)
    for two in ((False, True) if encoding != "raw" and not compress else (False,))
] + [pytest.param("ascii", "UInt32", False, False, id="ascii")]


@pytest.mark.parametrize("encoding, header, compress, two_streams", VTU_ENCODINGS)
def test_vtu_reads_in_every_encoding(tmp_path, encoding, header, compress, two_streams):
    path = tmp_path / "e.vtu"
    path.write_bytes(vtu_file(encoding, header, compress, two_streams))
    mesh = read(path)
    assert np.array_equal(xyz(mesh), [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0.5]])
    assert faces(mesh) == [[0, 1, 2], [0, 2, 3]]
    assert edges(mesh) == [(1, 3)]
    assert groups(mesh)[("depth", Location.DataOnVertices)][0][:, 0].tolist() == [0.5, 1.5, 2.5, 3.5]


def test_zlib_blocks_whose_last_one_is_full_read(tmp_path):
    # 32 bytes of connectivity per block: 8 Int64 indices fill one block exactly (lastsize 0).
    path = tmp_path / "full.vtu"
    path.write_bytes(vtu_file("raw", "UInt64", compress=True))
    assert faces(read(path)) == [[0, 1, 2], [0, 2, 3]]


# ---- broken files ----


def _replace(data, old, new):
    assert old in data
    return data.replace(old, new, 1)


LEGACY_GOOD = big_endian_51_file()
BROKEN = [
    ("truncated binary section", LEGACY_GOOD[:120], Status.Err_InvalidData, "byte offset"),
    (
        "count larger than the file",
        _replace(LEGACY_GOOD, b"POINTS 5", b"POINTS 500000000"),
        Status.Err_InvalidData,
        "larger than the file",
    ),
    (
        "offsets past the connectivity",
        _replace(LEGACY_GOOD, b"CELLS 4 12", b"CELLS 4 13"),
        Status.Err_InvalidData,
        "line",
    ),
    (
        "unknown cell type",
        _replace(LEGACY_GOOD, np.array([8, 9, 10], ">i4").tobytes(), np.array([8, 99, 10], ">i4").tobytes()),
        Status.Err_InvalidData,
        "unknown VTK cell type 99",
    ),
    ("unknown keyword", LEGACY_GOOD.replace(b"CELL_DATA", b"CELL_DATUM"), Status.Err_InvalidData, "unknown keyword"),
    (
        "legacy ascii ends early",
        b"# vtk DataFile Version 2.0\nt\nASCII\nDATASET POLYDATA\nPOINTS 3 float\n0 0 0 1 0\n",
        Status.Err_InvalidData,
        "line 5",
    ),
    (
        "appended offset past the end",
        _replace(vtu_file("raw"), b'offset="0"', b'offset="99999"'),
        Status.Err_InvalidData,
        "offset 99999",
    ),
    ("appended block past the end", vtu_file("raw")[:-60], Status.Err_InvalidData, "past the end"),
    (
        "base64 of the wrong length",
        _replace(vtu_file("binary"), b"=\n</DataArray>", b"\n</DataArray>"),
        Status.Err_InvalidData,
        "base64",
    ),
    (
        "stated size the block lacks",
        _replace(
            vtu_file("binary"), base64.b64encode(struct.pack("<I", 96))[:4], base64.b64encode(struct.pack("<I", 97))[:4]
        ),
        Status.Err_InvalidData,
        "bytes where 96",
    ),
    (
        "block that does not inflate to its size",
        vtu_file("raw", compress=True).replace(
            zlib.compress(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0.5]], "<f8").tobytes()[:32]), b"x" * 8, 1
        ),
        Status.Err_InvalidData,
        "inflate",
    ),
    (
        "unknown compressor",
        _replace(vtu_file("raw", compress=True), b"vtkZLibDataCompressor", b"vtkLZ4DataCompressor"),
        Status.Err_InvalidData,
        "vtkLZ4DataCompressor",
    ),
    ("not XML", b'<VTKFile type="UnstructuredGrid"><UnstructuredGrid><Piece', Status.Err_InvalidData, "XML error"),
    (
        "cell counts larger than the file",
        _replace(vtu_file("raw"), b'NumberOfCells="3"', b'NumberOfCells="999999999999"'),
        Status.Err_InvalidData,
        "larger than the file",
    ),
]


@pytest.mark.parametrize("data, status, words", [pytest.param(d, s, w, id=i) for i, d, s, w in BROKEN])
def test_broken_files_give_a_clear_status(tmp_path, data, status, words):
    path = tmp_path / ("b.vtk" if data.startswith(b"# vtk") else "b.vtu")
    path.write_bytes(data)
    fails_with(path, status, words)


# ---- PVD ----


def write_steps(tmp_path, times, change_geometry_at=None):
    files = []
    for k, time in enumerate(times):
        points = POINTS.copy()
        if k == change_geometry_at:
            points[0, 0] = 0.5
        mesh = meshio.Mesh(points, [("triangle", [[0, 1, 2]])], point_data={"h": np.arange(7.0) + k})
        name = f"steps/s{k}.vtu"
        (tmp_path / "steps").mkdir(exist_ok=True)
        meshio.write(tmp_path / name, mesh)
        files.append(f'<DataSet timestep="{time}" part="0" file="{name}"/>')
    pvd = tmp_path / "run.pvd"
    pvd.write_text(
        '<?xml version="1.0"?>\n<VTKFile type="Collection" version="0.1">\n<Collection>\n'
        + "\n".join(reversed(files))
        + "\n</Collection>\n</VTKFile>\n"
    )
    return pvd


def test_a_collection_is_one_mesh_whose_steps_are_read_when_asked(tmp_path):
    pvd = write_steps(tmp_path, [0, 1.5, 3])
    mesh = kivo.read(pvd)
    (group,) = mesh.groups
    assert [group.dataset_time(i) for i in range(3)] == [0, 1.5, 3]
    assert group.data(2)["U"].tolist() == (np.arange(7.0) + 2).tolist()
    # Steps stay in their files: one removed after loading fails when it is read.
    (tmp_path / "steps" / "s1.vtu").unlink()
    with pytest.raises(ValueError, match="Err_FileNotFound"):
        group.data(1)


def test_a_collection_whose_geometry_changes_is_refused_naming_the_file(tmp_path):
    fails_with(write_steps(tmp_path, [0, 1, 2], change_geometry_at=2), Status.Err_InvalidData, "s2.vtu", "differs")


def test_kivo_written_collections_read_back_and_pyvista_reads_them(tmp_path):
    pyvista = pytest.importorskip("pyvista")
    mesh = kivo.read(write_steps(tmp_path, [0, 0.25, 1 / 3]))
    target = tmp_path / "out" / "series.pvd"
    target.parent.mkdir()
    kivo.write(mesh, target)
    assert sorted(p.name for p in target.parent.iterdir()) == [
        "series.pvd",
        "series_0.vtu",
        "series_1.vtu",
        "series_2.vtu",
    ]
    back = kivo.read(target)
    (group,) = back.groups
    assert [group.dataset_time(i) for i in range(3)] == [0, 0.25, 1 / 3]
    assert all(np.array_equal(group.data(i)["U"], np.arange(7.0) + i) for i in range(3))
    reader = pyvista.PVDReader(target)
    assert reader.time_values == [0, 0.25, 1 / 3]
    reader.set_active_time_value(1 / 3)
    block = reader.read()[0]
    assert np.array_equal(block.point_data["h"], np.arange(7.0) + 2)
