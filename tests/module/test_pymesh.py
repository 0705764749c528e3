"""PyMesh: construction, the context manager, URI, counts, projection, extent and metadata."""

from collections import OrderedDict

import pytest

import kivo.libkivopython as lib
from support.mesh_arrays import SQUARE_POINTS, write_ascii_ply


class TestConstruction:
    def test_without_argument_a_new_ply_mesh(self):
        mesh = lib.PyMesh()
        assert (mesh.driver_name, mesh.uri, mesh.vertex_count, mesh.face_count, mesh.edge_count) == (
            "PLY",
            'PLY:"None"',
            0,
            0,
            0,
        )

    @pytest.mark.parametrize("argument, driver", [("PLY", "PLY"), ("2DM", "2DM"), (lib.Driver("2DM"), "2DM")])
    def test_driver_or_driver_name_makes_an_empty_mesh(self, argument, driver):
        mesh = lib.PyMesh(argument, "ignored", 3)
        assert mesh.driver_name == driver and mesh.vertex_count == 0
        assert mesh.uri == f'{driver}:"None"'

    @pytest.mark.parametrize("argument", [5, None, b"PLY", 2.5, type("Name", (str,), {})("PLY")])
    def test_neither_text_nor_driver(self, argument):
        with pytest.raises(ValueError) as caught:
            lib.PyMesh(argument)
        assert caught.value.args == ("Mesh Creation Error",)

    def test_keywords_are_refused(self):
        with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'uri'$"):
            lib.PyMesh(uri="PLY")
        with pytest.raises(TypeError, match=r"^__cinit__\(\) keywords must be strings$"):
            lib.PyMesh(**{1: 2})

    def test_loads_a_file_by_name_and_by_uri(self, square_file):
        by_name = lib.PyMesh(str(square_file))
        assert (by_name.vertex_count, by_name.face_count, by_name.edge_count, by_name.largest_face) == (5, 2, 1, 4)
        assert by_name.uri == 'PLY:"None"'  # a name without a colon sets no path
        by_uri = lib.PyMesh(f'PLY:"{square_file}":first')
        assert by_uri.uri == f'PLY:"{square_file}":first' and by_uri.vertex_count == 5

    @pytest.mark.parametrize(
        "make_source, status",
        [
            (lambda tmp: tmp / "missing.ply", "Err_FileNotFound"),
            (lambda tmp: (tmp / "notes.txt", (tmp / "notes.txt").write_text("no mesh here\n"))[0], "Err_UnknownFormat"),
            (lambda tmp: f'NOPE:"{tmp / "a.ply"}"', "Err_MissingDriver"),
            (
                lambda tmp: write_ascii_ply(tmp / "bad.ply", SQUARE_POINTS[:3], [(0, 1, 7)]),
                "Warn_ElementWithInvalidNode",
            ),
        ],
    )
    def test_library_failures_and_warnings_raise_the_status_name(self, tmp_path, make_source, status):
        with pytest.raises(ValueError) as caught:
            lib.PyMesh(str(make_source(tmp_path)))
        assert caught.value.args == (status,)
        assert lib.last_status().name == status  # the status stays after raising

    def test_unresolved_driver_fails_at_the_status_check(self):
        with pytest.raises(ValueError, match=r"^Err_MissingDriver$"):
            lib.PyMesh(lib.Driver("NOPE"))

    def test_construction_uses_late_bound_drivers(self, monkeypatch):
        monkeypatch.setattr(lib, "drivers", lambda: [])
        with pytest.raises(ValueError, match=r"^Err_FileNotFound$"):  # "PLY" is now taken as a file name
            lib.PyMesh("PLY")
        monkeypatch.setattr(lib, "drivers", lambda: 1 / 0)
        with pytest.raises(ValueError, match=r"^Mesh Creation Error$") as caught:
            lib.PyMesh("PLY")
        assert isinstance(caught.value.__context__, ZeroDivisionError)

    def test_subclass(self):
        class Mesh(lib.PyMesh):
            @property
            def driver_name(self):
                return "OVERRIDDEN"

        mesh = Mesh("PLY")
        assert isinstance(mesh, lib.PyMesh) and mesh.uri == 'OVERRIDDEN:"None"'


class TestUri:
    @pytest.mark.parametrize(
        "assignments, path, mesh_name",
        [
            (['PLY:"a.ply":m1'], "a.ply", "m1"),
            (['PLY:"a.ply":m1', 'PLY:"b.ply"'], "b.ply", "m1"),  # no third field keeps the mesh name
            (['PLY:"a.ply":m1', "no colon here"], "a.ply", "m1"),
            (['PLY:"C:\\data\\a.ply"'], "C:\\data\\a.ply", ""),  # a quoted path keeps its colons
            (['PLY:""a.ply"":m1:b'], '"a.ply"', "m1:b"),  # ... and its quotes; so does the mesh name
            (["PLY:a.ply:m1:ignored"], "a.ply", "m1"),  # a known driver without quotes: cut at colons
            (['PLY:"a.ply":m1', "/run_12:00/b.ply"], "/run_12:00/b.ply", "m1"),  # a plain path is whole
        ],
    )
    def test_assignments(self, empty_mesh, assignments, path, mesh_name):
        for uri in assignments:
            empty_mesh.uri = uri
        suffix = f":{mesh_name}" if mesh_name else ""
        assert empty_mesh.uri == f'PLY:"{path}"{suffix}'

    def test_empty_mesh_name_is_not_written(self, empty_mesh):
        empty_mesh.uri = 'PLY:"a.ply":'
        assert empty_mesh.uri == 'PLY:"a.ply"'

    def test_refusals(self, empty_mesh):
        with pytest.raises(NotImplementedError, match=r"^__del__$"):
            del empty_mesh.uri
        with pytest.raises(TypeError):
            empty_mesh.uri = 5

    def test_after_exit_the_driver_reads_none(self, empty_mesh):
        empty_mesh.uri = 'PLY:"a.ply"'
        empty_mesh.__exit__(None, None, None)
        assert empty_mesh.uri == 'None:"a.ply"'
        empty_mesh.uri = 'X:"b.ply":m'
        assert empty_mesh.uri == 'None:"b.ply":m'


class TestContextManager:
    def test_with_closes_the_mesh(self, square_file):
        with lib.PyMesh(str(square_file)) as mesh:
            assert mesh.vertex_count == 5
        assert mesh.vertex_count is None and mesh.projection is None and mesh.extent is None
        assert mesh.driver_name is None and mesh.vertices is None and mesh.group_count is None

    def test_exceptions_propagate_and_exit_returns_false(self, empty_mesh):
        with pytest.raises(KeyError), empty_mesh:
            raise KeyError("inside")
        assert empty_mesh.__exit__(type=None, value=None, traceback=None) is False

    @pytest.mark.parametrize("arguments, given", [((), 0), ((1, 2), 2), ((1, 2, 3, 4), 4)])
    def test_exit_takes_exactly_three_arguments(self, empty_mesh, arguments, given):
        with pytest.raises(TypeError) as caught:
            empty_mesh.__exit__(*arguments)
        assert str(caught.value) == f"__exit__() takes exactly 3 positional arguments ({given} given)"

    def test_closed_mesh_refuses_what_needs_the_native_mesh(self, empty_mesh):
        empty_mesh.__exit__(None, None, None)
        assert empty_mesh.add_metadata("k", "v") is None
        assert empty_mesh.add_metadata("k", "v", None) is None  # nothing is converted
        with pytest.raises(TypeError, match=r"^Argument 'encoding' has incorrect type"):
            empty_mesh.add_metadata("k", "v", b"utf-8")
        empty_mesh.projection = "EPSG:4326"  # does nothing
        for attempt in (
            lambda: empty_mesh.metadata,
            lambda: empty_mesh.get_metadata("k"),
            lambda: setattr(empty_mesh, "metadata", {"k": "v"}),
        ):
            with pytest.raises(ValueError, match=r"^Mesh is closed$"):
                attempt()


class TestProjectionAndExtent:
    def test_projection_round_trip(self, empty_mesh):
        assert empty_mesh.projection == ""
        empty_mesh.projection = "EPSG:32633 \u00e9"
        assert empty_mesh.projection == "EPSG:32633 \u00e9"

    def test_projection_refusals(self, empty_mesh):
        with pytest.raises(TypeError, match=r"^Argument 'proj' has incorrect type \(expected str, got int\)$"):
            empty_mesh.projection = 4326
        with pytest.raises(TypeError):
            empty_mesh.projection = None
        with pytest.raises(NotImplementedError, match=r"^__del__$"):
            del empty_mesh.projection

    def test_extent_is_min_max_x_then_y(self, square_mesh):
        assert square_mesh.extent == (0.0, 2.0, 0.0, 1.0)
        assert all(isinstance(v, float) for v in square_mesh.extent)


class TestMetadata:
    def test_round_trip_as_bytes(self, empty_mesh):
        empty_mesh.metadata = {"author": "Ann", "empty": ""}
        empty_mesh.add_metadata("place", "K\u00f6ln")
        assert empty_mesh.metadata == {b"author": b"Ann", b"empty": b"", b"place": "K\u00f6ln".encode()}
        assert empty_mesh.get_metadata("place") == "K\u00f6ln"
        assert empty_mesh.get_metadata("empty") == b""
        assert empty_mesh.get_metadata("missing") is None
        empty_mesh.metadata = None  # writes nothing
        assert len(empty_mesh.metadata) == 3

    def test_encoding_is_the_callers(self, empty_mesh):
        empty_mesh.add_metadata("city", "K\u00f6ln", encoding="latin-1")
        assert empty_mesh.metadata[b"city"] == "K\u00f6ln".encode("latin-1")
        assert empty_mesh.get_metadata("city", encoding="latin-1") == "K\u00f6ln"
        with pytest.raises(UnicodeEncodeError, match=r"'latin-1' codec can't encode character '\\u4eac'"):
            empty_mesh.add_metadata("city", "\u4eac", encoding="latin-1")

    @pytest.mark.parametrize(
        "call, name, offered",
        [
            (lambda m: m.get_metadata(1), "key", "int"),
            (lambda m: m.get_metadata("k", b"utf-8"), "encoding", "bytes"),
            (lambda m: m.add_metadata("k", 2), "value", "int"),
            (lambda m: m.add_metadata(key=b"k", value="v"), "key", "bytes"),
            (lambda m: m.add_metadata("k", "v", encoding=1), "encoding", "int"),
        ],
    )
    def test_argument_types(self, empty_mesh, call, name, offered):
        with pytest.raises(TypeError) as caught:
            call(empty_mesh)
        assert str(caught.value) == f"Argument '{name}' has incorrect type (expected str, got {offered})"

    def test_argument_counts(self, empty_mesh):
        with pytest.raises(TypeError, match=r"^get_metadata\(\) takes at least 1 positional argument \(0 given\)$"):
            empty_mesh.get_metadata()
        with pytest.raises(TypeError, match=r"^add_metadata\(\) takes at most 3 positional arguments \(4 given\)$"):
            empty_mesh.add_metadata("a", "b", "c", "d")
        with pytest.raises(TypeError, match=r"^add_metadata\(\) got an unexpected keyword argument 'colour'$"):
            empty_mesh.add_metadata("a", "b", colour="c")
        with pytest.raises(TypeError, match=r"^add_metadata\(\) got multiple values for keyword argument 'key'$"):
            empty_mesh.add_metadata("a", "b", key="c")

    def test_metadata_setter_refusals(self, empty_mesh):
        with pytest.raises(TypeError, match=r"^Expected dict, got collections.OrderedDict$"):
            empty_mesh.metadata = OrderedDict(a="b")
        with pytest.raises(TypeError):
            empty_mesh.metadata = {"k": 1}
        with pytest.raises(NotImplementedError, match=r"^__del__$"):
            del empty_mesh.metadata

    def test_none_key_and_encoding(self, empty_mesh):
        with pytest.raises(AttributeError):
            empty_mesh.get_metadata(None)
        with pytest.raises(TypeError):
            empty_mesh.add_metadata("k", "v", encoding=None)

    def test_get_metadata_reads_the_property(self, empty_mesh):
        class Mesh(lib.PyMesh):
            metadata = {b"k": b"overridden"}

        assert Mesh("PLY").get_metadata("k") == "overridden"


def test_ordering_comparisons_are_not_supported(empty_mesh):
    with pytest.raises(TypeError):
        _ = empty_mesh < empty_mesh
