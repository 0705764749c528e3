"""Datasource: driver choice, mesh listing, loading, new meshes and comparison."""

from pathlib import Path

import pytest

import kivo.libkivopython as lib
from support.mesh_arrays import SQUARE_POINTS, write_ascii_ply


def driver_of(source):
    """The driver name a Datasource chose, read back through the URI of a new mesh."""
    return source.add_mesh().uri.split(":")[0]


class TestDriverChoice:
    @pytest.mark.parametrize("exists", [False, True])
    def test_given_driver_name_is_kept(self, tmp_path, exists, square_file):
        path = square_file if exists else tmp_path / "missing.msh"
        assert driver_of(lib.Datasource(path, "2DM")) == "2DM"
        assert driver_of(lib.Datasource(str(path), driver_name="2DM")) == "2DM"

    def test_existing_file_is_judged_by_its_content(self, tmp_path):
        disguised = write_ascii_ply(tmp_path / "mesh.2dm", SQUARE_POINTS, [(0, 1, 2)])
        source = lib.Datasource(disguised, "")  # an empty driver name counts as absent
        assert driver_of(source) == "PLY"
        assert source.meshes == [f'PLY:"{disguised}"'] and source.mesh_name_string() == f'PLY:"{disguised}"'

    @pytest.mark.parametrize(
        "name, driver",
        [
            ("missing.ply", "PLY"),
            ("missing.2dm", "2DM"),
            ("missing.pl", "PLY"),  # a substring of a filter is enough
            ("no_suffix", "2DM"),  # the empty suffix is in every filter: the first driver
            ("folder.dat", "DAT"),
        ],
    )
    def test_otherwise_the_suffix_decides(self, tmp_path, name, driver):
        (tmp_path / "folder.dat").mkdir()
        assert driver_of(lib.Datasource(tmp_path / name)) == driver

    def test_unreadable_existing_file_lists_one_empty_uri(self, tmp_path):
        notes = tmp_path / "notes.ply"
        notes.write_text("not a mesh\n")
        source = lib.Datasource(str(notes))
        assert source.meshes == [""]
        with pytest.raises(ValueError, match=r"^Err_FileNotFound$"):
            source.add_mesh()  # PyMesh("") of the empty driver name: a file that is not there

    def test_refusals(self, tmp_path):
        with pytest.raises(ValueError, match=r"^Cannot Create Mesh$"):
            lib.Datasource(tmp_path / "mesh.unknown")
        with pytest.raises(TypeError, match=r"^Argument 'driver_name' has incorrect type \(expected str, got bytes\)$"):
            lib.Datasource("a.ply", b"PLY")
        with pytest.raises(TypeError):
            lib.Datasource(5)  # pathlib's own error
        with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at least 1 positional argument \(0 given\)$"):
            lib.Datasource()
        with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 2 positional arguments \(3 given\)$"):
            lib.Datasource("a.ply", "PLY", 3)

    def test_drivers_and_path_are_late_bound(self, monkeypatch):
        monkeypatch.setattr(lib, "drivers", lambda: [lib.Driver("DAT")])
        with pytest.raises(ValueError, match=r"^Cannot Create Mesh$"):
            lib.Datasource("missing.ply")
        monkeypatch.setattr(lib, "Path", lambda uri: Path("renamed.dat"))
        assert driver_of(lib.Datasource("missing.ply")) == "DAT"


class TestMeshes:
    def test_load(self, square_file):
        source = lib.Datasource(square_file)
        for mesh in (
            source.load(),
            source.load(0),
            source.load(-1),
            source.load(arg=0),
            source.load(f'PLY:"{square_file}"'),
        ):
            assert type(mesh) is lib.PyMesh and mesh.vertex_count == 5
        assert source.load().uri == f'PLY:"{square_file}"'
        with pytest.raises(IndexError):
            source.load(1)
        with pytest.raises(ValueError, match=r"^Mesh Creation Error$"):
            source.load(True)  # not exactly an int: handed to PyMesh as it is
        assert source.load("PLY").vertex_count == 0  # a driver name makes an empty mesh

    def test_meshes_is_empty_when_listing_fails(self):
        class Source(lib.Datasource):
            def mesh_name_string(self):
                raise KeyboardInterrupt

        assert Source("a.ply").meshes == []

    @pytest.mark.parametrize(
        "name, uri",
        [
            (None, 'PLY:"/data/a.ply"'),
            ("m2", 'PLY:"/data/a.ply":m2'),
            ("", 'PLY:"/data/a.ply"'),
        ],
    )
    def test_add_mesh(self, name, uri):
        mesh = lib.Datasource("/data/a.ply", "PLY").add_mesh(name)
        assert mesh.uri == uri and mesh.vertex_count == 0

    def test_add_mesh_refusals_and_drive_letters(self):
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
            lib.Datasource("a.ply", "PLY").add_mesh(5)
        mesh = lib.Datasource("C:\\data\\a.ply", "PLY").add_mesh()
        assert mesh.uri == 'PLY:"C:\\data\\a.ply"'  # the drive colon stays in the path


class TestComparison:
    def test_equal_by_uri(self, square_file):
        source = lib.Datasource(square_file)
        assert source == lib.Datasource(str(square_file), "2DM")
        assert source == lib.Datasource(str(square_file))
        assert source != lib.Datasource("other.ply")

    def test_other_objects_are_compared_by_their_uri(self, empty_mesh):
        empty_mesh.uri = 'PLY:"a.ply"'
        assert lib.Datasource('PLY:"a.ply"', "PLY") == empty_mesh
        assert (lib.Datasource("a.ply", "PLY") == empty_mesh) is False
        with pytest.raises(AttributeError):
            _ = lib.Datasource("a.ply", "PLY") == 5
        with pytest.raises(TypeError):
            _ = lib.Datasource("a.ply", "PLY") < lib.Datasource("b.ply", "PLY")
