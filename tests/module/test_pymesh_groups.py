"""PyMesh's dataset groups: groups and group(index or name), add_group in its
create and copy modes, and load_datasets of a DAT file onto a loaded mesh."""

from pathlib import Path

import numpy as np
import pytest

import kivo.libkivopython as lib
from support.group_helpers import values_for

DAT_VERTICES = (
    'DATASET\nOBJTYPE "mesh2d"\nBEGSCL\nND 5\nNC 2\nNAME "water depth"\nRT_JULIAN 2451545.25\n'
    "TS 0 0.5\n1\n2\n3\n4\n5\nTS 0 1.5\n6\n7\n8\n9\n10\nENDDS\n"
)
DAT_FACES = "DATASET\nBEGVEC\nND 2\nNC 2\nNAME velocity\nTS 0 3\n1 -1\n2 -2\nENDDS\n"


@pytest.fixture
def saved_mesh(mesh, tmp_path):
    """A PLY file holding the square mesh, loaded by its mesh URI."""
    path = tmp_path / "square.ply"
    mesh.save(str(path))
    return lib.PyMesh(f'PLY:"{path}"')


class TestAccess:
    def test_groups_in_index_order_tied_to_their_mesh(self, mesh):
        assert mesh.groups == []
        for name in ("a", "b", "a"):
            mesh.add_group(name, file="unused.ply")
        groups = mesh.groups
        assert [g.name for g in groups] == ["a", "b", "a"]
        assert all(type(g) is lib.DatasetGroup and g.mesh is mesh for g in groups)
        assert mesh.group(0) is not mesh.group(0)

    def test_group_by_name_or_index(self, mesh):
        for name, location in (("a", lib.DataOnVertices), ("b", lib.DataOnFaces), ("a", lib.DataOnEdges)):
            mesh.add_group(name, location=location, file="unused.ply")
        assert mesh.group("a").location is lib.DataOnVertices  # the first of that name
        assert mesh.group("missing") is None
        assert mesh.group(1.9).name == "b" and mesh.group(lib.DataOnFaces).location is lib.DataOnEdges
        assert mesh.group(True).name == "b"

    def test_name_search_swallows_errors_of_the_search(self, mesh):
        class Broken(lib.PyMesh):
            @property
            def groups(self):
                raise RuntimeError("no groups")

        assert Broken("PLY").group("a") is None

    def test_groups_and_group_are_late_bound(self, mesh):
        mesh.add_group("a", file="unused.ply")

        class Renamed(lib.PyMesh):
            group_count = 3

            def group(self, index):
                return f"group {index}"

        assert Renamed("PLY").groups == ["group 0", "group 1", "group 2"]

    @pytest.mark.parametrize("index", [1, -1, 2**31 - 1])
    def test_index_without_a_group_reports_the_null_handle(self, mesh, index):
        real = mesh.add_group("a", file="unused.ply")
        real.add_data(values_for(lib.DataOnVertices), 0.0)
        group = mesh.group(index)
        assert group.mesh is mesh and group.name == "" and group.location is lib.DataInvalidLocation
        # Every call that reads through the null handle reports the library's
        # status for it, also after a call that left the status clean.
        for call in (
            lambda: group.data(),
            lambda: group.data(3),
            lambda: group.metadata,
            lambda: group.get_metadata("units"),
            lambda: group.dataset_time(0),
        ):
            assert real.data(0).size and lib.last_status() == lib.No_Err
            with pytest.raises(ValueError, match=r"^Err_IncompatibleDatasetGroup$"):
                call()

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda m: m.group(object()), TypeError, "^an integer is required$"),
            (lambda m: m.group(2**31), OverflowError, None),
            (lambda m: m.group(), TypeError, None),
            (lambda m: m.group(0, 1), TypeError, None),
        ],
    )
    def test_refusals(self, mesh, call, error, message):
        with pytest.raises(error, match=message):
            call(mesh)

    def test_closed_mesh_has_no_groups(self, mesh, face_group):
        mesh.__exit__(None, None, None)
        assert mesh.groups is None and mesh.group(0) is None and mesh.group("depth") is None


class TestCreate:
    @pytest.mark.parametrize(
        "options, location, scalar, file, driver",
        [
            ({}, lib.DataOnVertices, True, "__mesh__", "PLY"),
            ({"location": 2, "vector": True, "file": "f.dat", "driver": "DAT"}, lib.DataOnFaces, False, "f.dat", "DAT"),
            ({"location": lib.DataOnEdges, "vector": None, "file": "f.ply"}, lib.DataOnEdges, True, "f.ply", "PLY"),
            ({"location": 1.7, "vector": 0, "file": "f.ply"}, lib.DataOnVertices, True, "f.ply", "PLY"),
            (
                {"uri": 'DAT:"g.dat":ignored', "file": "f.ply", "driver": "PLY"},
                lib.DataOnVertices,
                True,
                "g.dat",
                "DAT",
            ),
            ({"uri": "no colon", "file": "f.ply"}, lib.DataOnVertices, True, "f.ply", "PLY"),
            ({"uri": "no colon"}, lib.DataOnVertices, True, "__mesh__", "PLY"),
            ({"unknown": object(), "file": "f.ply"}, lib.DataOnVertices, True, "f.ply", "PLY"),
        ],
    )
    def test_where_the_group_is_stored(self, saved_mesh, options, location, scalar, file, driver):
        group = saved_mesh.add_group("g", **options)
        expected_file = saved_mesh.uri.split(":")[1].strip('"') if file == "__mesh__" else file
        assert (group.name, group.location, group.has_scalar) == ("g", location, scalar)
        assert (group.uri, group.driver_name, group.edit_mode) == (expected_file, driver, True)
        assert group.mesh is saved_mesh and group.dataset_count == 0
        assert saved_mesh.group_count == 1

    def test_name_given_as_keyword_or_bytes(self, mesh):
        assert mesh.add_group(arg="k", file="f.ply").name == "k"
        assert mesh.add_group("é".encode(), file="f.ply").name == "é"

    @pytest.mark.parametrize(
        "name, options, error, message",
        [
            ("g", {"file": "f.ply", "driver": "NOPE"}, ValueError, "^Group creation error : Err_MissingDriver$"),
            (
                "g",
                {"file": "f.dat", "driver": "DAT", "location": lib.DataOnEdges},
                ValueError,
                "^Group creation error : Err_MissingDriverCapability$",
            ),
            ("g", {"file": "f.ply", "location": 9}, ValueError, "^Group creation error : Err_InvalidData$"),
            ("", {"file": "f.ply"}, ValueError, "^Group creation error : Err_InvalidData$"),
            ("g", {"file": 5}, TypeError, "^Expected unicode, got int$"),
            ("g", {"file": "f.ply", "driver": b"PLY"}, TypeError, "^Expected unicode, got bytes$"),
            ("g", {"file": None}, TypeError, None),
            ("g", {"file": "f.ply", "driver": None}, TypeError, None),
            ("g", {"file": "f.ply", "location": "1"}, TypeError, "^an integer is required$"),
            ("g", {"uri": None}, TypeError, None),
            (5, {"file": "f.ply"}, TypeError, None),
        ],
    )
    def test_refusals(self, mesh, name, options, error, message):
        with pytest.raises(error, match=message):
            mesh.add_group(name, **options)

    def test_group_creation_error_leaves_the_status(self, mesh):
        with pytest.raises(ValueError):
            mesh.add_group("g", file="f.ply", driver="NOPE")
        assert lib.last_status() is lib.Err_MissingDriver

    def test_argument_count(self, mesh):
        with pytest.raises(TypeError, match=r"^add_group\(\) takes exactly 1 positional argument \(0 given\)$"):
            mesh.add_group()
        with pytest.raises(TypeError, match=r"^add_group\(\) takes exactly 1 positional argument \(2 given\)$"):
            mesh.add_group("a", "b")

    def test_a_closed_mesh(self, mesh):
        with mesh:
            pass
        with pytest.raises(ValueError, match=r"^No valid place to save data$"):
            mesh.add_group("g")
        with pytest.raises(TypeError):  # the closed mesh's driver name is None
            mesh.add_group("g", file="f.ply")
        with pytest.raises(ValueError, match=r"^Mesh is closed$"):
            mesh.add_group("g", file="f.ply", driver="PLY")

    def test_a_subclass_of_dataset_group_is_taken_as_a_name(self, mesh, face_group):
        Sub = type("GroupSubclass", (lib.DatasetGroup,), {})
        with pytest.raises(TypeError):
            mesh.add_group(Sub(), file="f.ply")


class TestCopy:
    def test_copy_takes_name_location_kind_and_every_dataset(self, mesh, tmp_path):
        source = mesh.add_group("speed", location=lib.DataOnEdges, vector=True, file=str(tmp_path / "s.ply"))
        for step, time in enumerate((0.0, 2.5, 7.0)):
            source.add_data(values_for(lib.DataOnEdges, vector=True, offset=step), time)
        target_mesh = lib.PyMesh("PLY")
        target_mesh.deep_copy(mesh)
        copy = target_mesh.add_group(source, location=lib.DataOnFaces, file="ignored.ply", driver="NOPE")
        assert copy.mesh is target_mesh and copy.edit_mode is True
        assert (copy.name, copy.location, copy.has_scalar, copy.uri) == ("speed", lib.DataOnEdges, False, source.uri)
        assert [copy.dataset_time(i) for i in range(copy.dataset_count)] == [0.0, 2.5, 7.0]
        for i in range(3):
            assert np.array_equal(copy.data(i), source.data(i))

    def test_copy_onto_a_mesh_that_does_not_fit_fails_at_the_first_dataset(self, face_group):
        empty = lib.PyMesh("PLY")
        with pytest.raises(ValueError, match=r"^Invalid Dataset$"):
            empty.add_group(face_group)
        assert empty.group_count == 1 and empty.group(0).dataset_count == 0

    def test_copy_of_a_group_the_library_cannot_create_reports_nothing_without_datasets(self, mesh):
        copy = mesh.add_group(lib.DatasetGroup())  # no name: the library refuses the group
        assert copy.mesh is mesh and copy.name == "" and mesh.group_count == 0
        assert lib.last_status() is not lib.No_Err


class TestLoadDatasets:
    @pytest.mark.parametrize("as_path", [str, Path, lambda p: str(p).encode()])
    def test_groups_of_a_dat_file_join_the_mesh(self, mesh_file, tmp_path, as_path):
        data = tmp_path / "depth.dat"
        data.write_text(DAT_VERTICES)
        loaded = lib.PyMesh(str(mesh_file))
        before = loaded.group_count
        assert loaded.load_datasets(as_path(data)) is None
        group = loaded.group(before)
        assert (group.name, group.location, group.driver_name, group.uri) == (
            "water depth",
            lib.DataOnVertices,
            "DAT",
            str(data),
        )
        assert group.data(1)["U"].tolist() == [6, 7, 8, 9, 10]
        assert [group.dataset_time(i) for i in (0, 1)] == [0.5, 1.5]
        assert group.reference_time == "2000-01-01T18:00:00" and group.edit_mode is False

    def test_face_vectors(self, mesh_file, tmp_path):
        data = tmp_path / "velocity.dat"
        data.write_text(DAT_FACES)
        loaded = lib.PyMesh(str(mesh_file))
        loaded.load_datasets(path=str(data))
        group = loaded.group("velocity")
        assert group.location is lib.DataOnFaces and group.data().tolist() == [(1, -1), (2, -2)]

    @pytest.mark.parametrize(
        "content, status",
        [
            (None, "Err_FileNotFound"),
            ("not a dataset file\n", "Err_UnknownFormat"),
            ("DATASET\nBEGSCL\nND 4\nNC 2\nNAME d\nTS 0 0\n1\n2\n3\n4\nENDDS\n", "Err_IncompatibleMesh"),
            (DAT_VERTICES[: DAT_VERTICES.index("5\nTS 0 1.5")], "Err_InvalidData"),  # cut with no whole step
        ],
    )
    def test_library_failures(self, mesh_file, tmp_path, content, status):
        data = tmp_path / "broken.dat"
        if content is not None:
            data.write_text(content)
        loaded = lib.PyMesh(str(mesh_file))
        with pytest.raises(ValueError, match=f"^{status}$"):
            loaded.load_datasets(str(data))
        assert lib.last_status().name == status

    def test_refusals(self, mesh_file, tmp_path):
        loaded = lib.PyMesh(str(mesh_file))
        with pytest.raises(TypeError):
            loaded.load_datasets(5)
        with pytest.raises(ValueError, match="null byte"):
            loaded.load_datasets("a\0b.dat")
        with pytest.raises(TypeError, match=r"^load_datasets\(\) takes exactly 1 positional argument \(0 given\)$"):
            loaded.load_datasets()
        with loaded:
            pass
        with pytest.raises(ValueError, match=r"^Mesh is closed$"):
            loaded.load_datasets(str(tmp_path / "x.dat"))
