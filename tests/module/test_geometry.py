"""Geometry arrays: vertices, faces and edges read from the library and handed back."""

import os
import sys

import numpy as np
import plyfile
import pytest

import kivo.libkivopython as lib
from support.mesh_arrays import (
    SQUARE_EDGES,
    SQUARE_FACES,
    SQUARE_POINTS,
    VERTEX_LAYOUT,
    edge_array,
    face_array,
    vertex_array,
    write_ascii_ply,
)


def grid(columns, rows, split=lambda x, y: (x + y) % 2 == 0):
    """Points of a columns x rows grid and its quads, the quads `split` picks
    (by default every second one) split into two triangles."""
    points = [(x, y, x * y) for y in range(rows) for x in range(columns)]
    faces = []
    for y in range(rows - 1):
        for x in range(columns - 1):
            a, b, c, d = y * columns + x, y * columns + x + 1, (y + 1) * columns + x + 1, (y + 1) * columns + x
            faces += [(a, b, c), (a, c, d)] if split(x, y) else [(a, b, c, d)]
    return points, faces


class TestReading:
    def test_loaded_mesh_arrays(self, square_file):
        mesh = lib.PyMesh(str(square_file))
        vertices, faces, edges = mesh.vertices, mesh.faces, mesh.edges
        assert vertices.dtype == np.dtype(VERTEX_LAYOUT)
        assert vertices.tolist() == [tuple(map(float, p)) for p in SQUARE_POINTS]
        # the layout follows the largest face; a triangle leaves V3 at 0
        assert faces.dtype.names == ("Vertices", "V0", "V1", "V2", "V3") and faces.dtype.itemsize == 20
        assert faces.tolist() == [(4, 0, 1, 2, 3), (3, 1, 4, 2, 0)]
        assert edges.dtype.names == ("START", "END") and edges.tolist() == SQUARE_EDGES
        for array in (vertices, faces, edges):
            assert array.ndim == 1 and array.flags.c_contiguous and array.flags.writeable and array.flags.owndata

    @pytest.mark.parametrize(
        "split",
        [lambda x, y: (x + y) % 2 == 0, lambda x, y: True, lambda x, y: False, lambda x, y: y != 20 or x != 30],
        ids=["mixed", "triangles", "quads", "triangles and one quad"],
    )
    def test_many_chunks(self, tmp_path, split):
        points, faces = grid(61, 41, split)  # 2501 vertices, 2400 to 4800 faces: several chunks of 1024
        edges = [(i, i + 1) for i in range(2100)]
        mesh = lib.PyMesh(str(write_ascii_ply(tmp_path / "grid.ply", points, faces, edges)))
        assert mesh.vertices.tolist() == [tuple(map(float, p)) for p in points]
        assert mesh.faces.tolist() == face_array(faces).tolist()
        assert mesh.edges.tolist() == edges

    def test_empty_arrays_keep_their_layouts(self, empty_mesh):
        assert empty_mesh.vertices.dtype.names == ("X", "Y", "Z") and len(empty_mesh.vertices) == 0
        assert empty_mesh.faces.dtype.names == ("Vertices",) and len(empty_mesh.faces) == 0
        assert empty_mesh.edges.dtype.names == ("START", "END") and len(empty_mesh.edges) == 0

    def test_cached_array_is_returned_and_never_written_back(self, square_file):
        mesh = lib.PyMesh(str(square_file))
        vertices = mesh.vertices
        vertices["X"][0] = 99.0
        assert mesh.vertices is vertices and mesh.vertices["X"][0] == 99.0
        assert mesh.extent == (0.0, 2.0, 0.0, 1.0)

    def test_face_larger_than_a_chunk_is_reported(self, tmp_path):
        points = [(i, i % 7, 0) for i in range(1100)]
        mesh = lib.PyMesh(str(write_ascii_ply(tmp_path / "huge.ply", points, [tuple(range(1100))])))
        assert mesh.largest_face == 1100
        with pytest.raises(ValueError, match="stopped after 0 of 1"):
            _ = mesh.faces
        assert len(mesh.vertices) == 1100

    @pytest.mark.parametrize("reading", ["vertices", "faces", "values"])
    def test_a_binary_file_cut_after_loading_is_refused_when_its_arrays_are_read(self, tmp_path, reading):
        """Binary records stay in the file until read: a file cut since the load gives no array."""
        points, _ = grid(61, 41)
        vertex = np.array([p + (float(i),) for i, p in enumerate(points)], dtype=VERTEX_LAYOUT + [("depth", "f8")])
        vertex.dtype.names = ("x", "y", "z", "depth")
        face = np.empty(4000, dtype=[("vertex_indices", "O")])
        face["vertex_indices"] = [np.array([i % 2400, i % 2400 + 1, i % 2400 + 61], dtype="i4") for i in range(4000)]
        path = tmp_path / "grid.ply"
        plyfile.PlyData(
            [plyfile.PlyElement.describe(vertex, "vertex"), plyfile.PlyElement.describe(face, "face")]
        ).write(str(path))
        mesh = lib.PyMesh(str(path))
        assert (mesh.vertex_count, mesh.face_count, mesh.largest_face) == (2501, 4000, 3)
        os.truncate(path, 1000)
        if reading == "values":
            with pytest.raises(ValueError, match=r"^Err_InvalidData$"):
                mesh.groups[0].data(0)
        else:
            with pytest.raises(ValueError, match="stopped after 0 of"):
                getattr(mesh, reading)
            assert lib.last_status() is lib.Err_InvalidData


class TestWriting:
    def test_arrays_reach_the_library_and_are_kept(self, square_mesh):
        assert (square_mesh.vertex_count, square_mesh.face_count, square_mesh.edge_count) == (5, 2, 1)
        assert square_mesh.largest_face == 4 and square_mesh.extent == (0.0, 2.0, 0.0, 1.0)
        vertices = vertex_array([(5, 5, 5)])
        square_mesh.vertices = vertices  # adds to the mesh
        assert square_mesh.vertices is vertices and square_mesh.vertex_count == 6

    def test_large_arrays(self, empty_mesh):
        points, faces = grid(120, 90)
        empty_mesh.vertices = vertex_array(points)
        empty_mesh.faces = face_array(faces)
        assert (empty_mesh.vertex_count, empty_mesh.face_count) == (len(points), len(faces))

    def test_fields_are_found_by_name_and_type(self, empty_mesh):
        vertices = np.zeros(3, dtype=[("id", "i4"), ("Z", "f4"), ("Y", ">f8"), ("X", "i8")])
        vertices["X"], vertices["Y"], vertices["Z"] = [0, 1, 2], [3.5, 4.5, 5.5], [6, 7, 8]
        empty_mesh.vertices = vertices[::-1]
        faces = np.array(
            [(7, 3, 0, 1, 2)], dtype=[("tag", "u1"), ("Vertices", "i2"), ("V0", "u8"), ("V1", "i4"), ("V2", "u2")]
        )[["Vertices", "V0", "V1", "V2"]]
        empty_mesh.faces = faces
        assert empty_mesh.vertex_count == 3 and empty_mesh.face_count == 1
        assert empty_mesh.extent == (0.0, 2.0, 3.5, 5.5)

    def test_ndarray_subclasses_are_arrays(self, empty_mesh):
        empty_mesh.vertices = vertex_array(SQUARE_POINTS).view(np.recarray)
        assert empty_mesh.vertex_count == 5

    def test_edges_without_end_use_the_first_field(self, square_mesh):
        square_mesh.edges = np.array([(1,), (2,)], dtype=[("START", "u4")])
        assert square_mesh.edge_count == 3

    def test_edges_report_an_earlier_status(self, square_mesh):
        lib.Driver("NOPE")  # leaves Err_MissingDriver
        with pytest.raises(ValueError, match=r"^Err_MissingDriver$"):
            square_mesh.edges = edge_array([(0, 2)])
        assert square_mesh.edge_count == 2  # handed to the library all the same

    @pytest.mark.parametrize(
        "fields", [[("X", "f8"), ("Y", "f8"), ("z", "f8")], [("X", "f8")], [("a", "f8"), ("b", "f8"), ("c", "f8")]]
    )
    def test_vertices_without_x_y_and_z_fail_without_a_status(self, empty_mesh, fields):
        refused = np.zeros(2, dtype=fields)
        with pytest.raises(ValueError) as caught:
            empty_mesh.vertices = refused
        assert caught.value.args == ("No_Err",)
        assert empty_mesh.vertices is refused and empty_mesh.vertex_count == 0

    @pytest.mark.parametrize(
        "property, array, status",
        [
            ("faces", face_array([(0, 1, 9)]), "Err_InvalidData"),  # a missing vertex
            ("faces", face_array([(0, 1)]), "Err_InvalidData"),  # fewer than 3 vertices
            ("edges", edge_array([(0, 5)]), "Err_InvalidData"),
        ],
    )
    def test_library_refusals_keep_the_array(self, empty_mesh, property, array, status):
        empty_mesh.vertices = vertex_array(SQUARE_POINTS[:3])
        with pytest.raises(ValueError) as caught:
            setattr(empty_mesh, property, array)
        assert caught.value.args == (status,)
        assert getattr(empty_mesh, property) is array

    @pytest.mark.parametrize("property", ["vertices", "faces", "edges"])
    def test_setter_type_rules(self, empty_mesh, property):
        with pytest.raises(TypeError) as caught:
            setattr(empty_mesh, property, [(0, 0, 0)])
        assert str(caught.value) == f"Argument '{property}' has incorrect type (expected numpy.ndarray, got list)"
        with pytest.raises(NotImplementedError, match=r"^__del__$"):
            delattr(empty_mesh, property)
        with pytest.raises(TypeError, match=r"^Cannot convert NoneType to numpy.ndarray$"):
            setattr(empty_mesh, property, None)
        empty_mesh.__exit__(None, None, None)
        setattr(empty_mesh, property, vertex_array([(0, 0, 0)]))  # a closed mesh ignores it
        assert getattr(empty_mesh, property) is None

    @pytest.mark.parametrize(
        "property, array, error",
        [
            ("vertices", np.zeros((2, 3)), TypeError),  # plain arrays have no fields
            ("edges", np.zeros(2, dtype="i4"), TypeError),
            ("faces", np.zeros((2, 4), dtype="u4"), TypeError),
            ("vertices", np.zeros((2, 2), dtype=VERTEX_LAYOUT), ValueError),  # not one-dimensional
            ("faces", np.zeros((), dtype=[("Vertices", "u4")]), IndexError),
            ("vertices", np.zeros(2, dtype=[("X", "U3"), ("Y", "f8"), ("Z", "f8")]), TypeError),
            ("vertices", np.zeros(2, dtype=[("X", "O"), ("Y", "f8"), ("Z", "f8")]), TypeError),
            ("vertices", np.zeros(2, dtype=[("X", "f8", (2,)), ("Y", "f8"), ("Z", "f8")]), ValueError),
            ("edges", np.zeros(2, dtype=[("START", "f8"), ("END", "f8")]), TypeError),
            ("edges", np.zeros(2, dtype=[("START", ">u4"), ("END", ">u4")]), TypeError),
            (
                "faces",
                np.array([(3, 0, 1, 2.0)], dtype=[("Vertices", "u4"), ("V0", "u4"), ("V1", "u4"), ("V2", "f8")]),
                TypeError,
            ),
            (
                "faces",
                np.array([(5, 0, 1, 2)], dtype=[("Vertices", "u4"), ("V0", "u4"), ("V1", "u4"), ("V2", "u4")]),
                ValueError,
            ),  # more vertices than the record holds
            (
                "faces",
                np.array([(-3, 0, 1, 2)], dtype=[("Vertices", "i4"), ("V0", "u4"), ("V1", "u4"), ("V2", "u4")]),
                ValueError,
            ),
        ],
    )
    def test_arrays_outside_the_layouts_are_refused(self, square_mesh, property, array, error):
        counts = (square_mesh.vertex_count, square_mesh.face_count, square_mesh.edge_count)
        with pytest.raises(error):
            setattr(square_mesh, property, array)
        assert (square_mesh.vertex_count, square_mesh.face_count, square_mesh.edge_count) == counts

    @pytest.mark.parametrize(
        "layout",
        [
            [("Vertices", "u4"), ("V0", "u4")],  # summed in C++ from the array's memory
            [("Vertices", "u4"), ("V0", "f8")],  # summed with NumPy
        ],
    )
    def test_face_index_count_errors(self, square_mesh, layout):
        with pytest.raises(IndexError):
            square_mesh.faces = np.zeros(0, dtype=layout)
        with pytest.raises(OverflowError):
            square_mesh.faces = np.array([(2**31 - 1, 0), (1, 0)], dtype=layout)
        assert square_mesh.face_count == 2

    def test_face_index_count_wraps_as_numpy_does(self, square_mesh):
        # int64 counts wrap around in NumPy's sum; the record width then refuses them
        faces = np.array([(2**62, 0, 1, 2)] * 4, dtype=[("Vertices", "i8"), ("V0", "i8"), ("V1", "i8"), ("V2", "i8")])
        assert int(np.sum(np.array([list(r) for r in faces]), 0)[0]) == 0
        with pytest.raises(ValueError, match="record holds only 3"):
            square_mesh.faces = faces


def test_faces_are_counted_by_a_rebound_npy(monkeypatch, square_mesh):
    calls = []

    class CountingOneLess:
        """Stands for NumPy; its column sums are one short."""

        def array(self, rows):
            calls.append("array")
            return np.array(rows)

        def sum(self, stacked, axis):
            calls.append("sum")
            return np.sum(stacked, axis) - 1

    monkeypatch.setattr(lib, "npy", CountingOneLess())
    with pytest.raises(ValueError, match="more vertex indices than their count of 6"):
        square_mesh.faces = face_array(SQUARE_FACES)
    assert calls == ["array", "sum"]


def test_without_numpy_c_interface(monkeypatch, square_file):
    mesh = lib.PyMesh("PLY")
    for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
        monkeypatch.setitem(sys.modules, name, None)
    for property, array in (("vertices", vertex_array(SQUARE_POINTS)), ("faces", face_array(SQUARE_FACES))):
        with pytest.raises(ValueError) as caught:
            setattr(mesh, property, array)
        assert caught.value.args == ("Err_FailToWriteToDisk",)
    with pytest.raises(ValueError, match=r"^Mesh Creation Error$"):
        lib.PyMesh(str(square_file))  # nothing is loaded
    assert lib.PyMesh("PLY").vertex_count == 0  # an empty mesh is still made
