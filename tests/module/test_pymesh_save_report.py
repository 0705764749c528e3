"""PyMesh.save, deep_copy and data_copy; equality by geometry and info()."""

import math

import numpy as np
import pytest

import kivo.libkivopython as lib
from support.group_helpers import EDGES, FACES, POINTS, build_mesh, values_for


class TestSave:
    def test_mesh_uri_names_driver_and_file(self, mesh, tmp_path):
        path = tmp_path / "out.ply"
        assert mesh.save(f'PLY:"{path}":m1') is None
        assert mesh.uri == f'PLY:"{path}":m1'
        assert lib.PyMesh(str(path)) == mesh

    def test_plain_file_name_uses_the_mesh_driver_and_keeps_the_uri(self, mesh, tmp_path):
        path = tmp_path / "plain.ply"
        mesh.save(str(path))
        assert mesh.uri == 'PLY:"None"'
        assert lib.PyMesh(str(path)) == mesh

    def test_driver_argument_takes_the_text_unchanged(self, mesh_file, tmp_path):
        loaded = lib.PyMesh(f'2DM:"{mesh_file}"')
        path = tmp_path / "converted.ply"
        loaded.save(str(path), lib.Driver("PLY"))
        assert loaded.uri == f'2DM:"{mesh_file}"'
        assert lib.PyMesh(str(path)).driver_name == "PLY" and lib.PyMesh(str(path)) == loaded
        loaded.save(uri=str(tmp_path / "again.2dm"), drv=lib.Driver("2DM"))
        assert (tmp_path / "again.2dm").read_text().startswith("MESH2D")

    def test_without_uri_the_mesh_uri_is_the_target(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        mesh = build_mesh()
        mesh.save()  # PLY:"None": a file named None
        assert lib.PyMesh("None") == mesh
        mesh.uri = f'PLY:"{tmp_path / "named.ply"}"'
        mesh.save("")
        assert (tmp_path / "named.ply").is_file()

    def test_a_colon_after_no_driver_name_is_part_of_the_file_name(self, mesh, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        mesh.save("C:\\data\\out.ply")
        assert [path.name for path in tmp_path.iterdir()] == ["C:\\data\\out.ply"]
        assert mesh.uri == 'PLY:"C:\\data\\out.ply"'

    def test_save_keeps_the_groups(self, mesh, face_group, tmp_path):
        path = tmp_path / "with_groups.ply"
        mesh.save(str(path))
        group = lib.PyMesh(str(path)).group("depth")
        assert group.data(1).tolist() == face_group.data(1).tolist()

    @pytest.mark.parametrize(
        "args, status",
        [
            (('NOPE:"x.ply"',), "Err_MissingDriver"),
            (("x.dat", lib.Driver("DAT")), "Err_MissingDriverCapability"),
            (("/nonexistent/dir/x.ply",), "Err_FailToWriteToDisk"),
        ],
    )
    def test_library_failures(self, mesh, tmp_path, args, status):
        with pytest.raises(ValueError, match=f"^{status}$"):
            mesh.save(*args)
        assert lib.last_status().name == status

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda m: m.save(5), r"^Argument 'uri' has incorrect type \(expected str, got int\)$"),
            (
                lambda m: m.save("a.ply", "PLY"),
                r"^Argument 'drv' has incorrect type \(expected kivo.libkivopython.Driver, got str\)$",
            ),
            (lambda m: m.save("a", None, 3), r"^save\(\) takes at most 2 positional arguments \(3 given\)$"),
            (lambda m: m.save(None, lib.Driver("PLY")), None),
        ],
    )
    def test_refusals(self, mesh, call, message):
        with pytest.raises(TypeError, match=message):
            call(mesh)

    def test_closed_mesh(self, mesh, tmp_path):
        with mesh:
            pass
        with pytest.raises(ValueError, match=r"^Mesh is closed$"):
            mesh.save(str(tmp_path / "closed.ply"))
        assert not (tmp_path / "closed.ply").exists()


class TestCopies:
    def test_deep_copy_takes_geometry_and_projection(self, mesh):
        mesh.projection = "EPSG:4326"
        before = [a.copy() for a in (mesh.vertices, mesh.faces, mesh.edges)]
        copy = lib.PyMesh()
        assert copy.deep_copy(mesh) is None
        assert copy == mesh and copy.projection == "EPSG:4326"
        assert (copy.vertex_count, copy.face_count, copy.edge_count) == (5, 2, 3)
        assert all(np.array_equal(a, b) for a, b in zip(before, (mesh.vertices, mesh.faces, mesh.edges), strict=True))

    def test_data_copy_adds_every_group(self, mesh, face_group):
        vectors = mesh.add_group("speed", vector=True, file="unused.ply")
        vectors.add_data(values_for(lib.DataOnVertices, vector=True), 4.0)
        copy = lib.PyMesh()
        copy.deep_copy(mesh)
        assert copy.data_copy(mesh) is None
        assert [(g.name, g.location, g.dataset_count) for g in copy.groups] == [
            ("depth", lib.DataOnFaces, 2),
            ("speed", lib.DataOnVertices, 1),
        ]
        assert copy.group("speed").data().tolist() == vectors.data().tolist()

    def test_data_copy_without_groups_adds_nothing(self, mesh):
        copy = lib.PyMesh()
        copy.data_copy(mesh)
        assert copy.groups == []

    @pytest.mark.parametrize("method", ["deep_copy", "data_copy"])
    def test_refusals(self, mesh, method):
        copy = getattr(lib.PyMesh(), method)
        with pytest.raises(
            TypeError,
            match=r"^Argument 'other' has incorrect type \(expected "
            r"kivo.libkivopython.PyMesh, got int\)$",
        ):
            copy(5)
        with pytest.raises(AttributeError):
            copy(None)
        with pytest.raises(TypeError, match=rf"^{method}\(\) takes exactly 1 positional argument \(0 given\)$"):
            copy()

    def test_data_copy_from_a_closed_mesh(self, mesh):
        with mesh:
            pass
        with pytest.raises(TypeError):
            lib.PyMesh().data_copy(mesh)


class TestEquality:
    def test_same_file_and_itself(self, mesh_file):
        first, second = lib.PyMesh(str(mesh_file)), lib.PyMesh(str(mesh_file))
        assert first == second and first == first and first == second
        assert isinstance(first != second, bool)

    def test_geometry_alone_decides(self, mesh):
        other = build_mesh()
        other.projection = "EPSG:3857"
        other.add_metadata("k", "v")
        assert mesh == other
        assert mesh != build_mesh(edges=EDGES[:2])
        assert mesh != build_mesh(faces=FACES[:1])

    def test_nan_coordinates_are_unequal(self):
        points = [(math.nan, 0, 0)] + POINTS[1:]
        mesh = build_mesh(points=points)
        assert mesh != mesh

    def test_first_falsy_result_is_returned(self, mesh, monkeypatch):
        answers = iter([1, 0, "never"])
        monkeypatch.setattr(lib.npy, "array_equal", lambda a, b: next(answers), raising=True)
        assert (mesh == mesh) == 0
        monkeypatch.setattr(lib, "npy", type("FakeNumpy", (), {"array_equal": staticmethod(lambda a, b: "yes")}))
        assert (mesh == mesh) == "yes"

    def test_other_objects(self, mesh):
        with pytest.raises(AttributeError):
            _ = mesh == 5
        duck = type("Duck", (), {"vertices": mesh.vertices, "faces": mesh.faces, "edges": mesh.edges})()
        assert mesh == duck
        with pytest.raises(TypeError):
            _ = mesh < mesh


class TestInfo:
    def test_seven_lines(self, mesh_file, tmp_path, capsys):
        data = tmp_path / "d.dat"
        data.write_text("DATASET\nBEGSCL\nND 5\nNC 2\nNAME depth\nTS 0 0\n1\n2\n3\n4\n5\nENDDS\n")
        mesh = lib.PyMesh(f'2DM:"{mesh_file}":main')
        mesh.load_datasets(str(data))
        mesh.projection = "EPSG:32632"
        mesh.add_metadata("author", "me")
        assert mesh.info() is None
        assert capsys.readouterr().out.splitlines()[-7:] == [
            "Driver : 2DM",
            f"File : {mesh_file}",
            "Mesh Name : main",
            "Is valid ? : True",
            "Metadata : {b'author': b'me'}",
            "CRS : EPSG:32632",
            "Groups : ['Material', 'depth']",
        ]

    def test_new_mesh(self, capsys):
        lib.PyMesh().info()
        assert capsys.readouterr().out.splitlines()[-7:] == [
            "Driver : PLY",
            "File : None",
            "Mesh Name : None",
            "Is valid ? : True",
            "Metadata : {}",
            "CRS : ",
            "Groups : []",
        ]

    def test_closed_mesh_stops_before_touching_it(self, mesh, capsys):
        with mesh:
            pass
        with pytest.raises(ValueError, match=r"^Mesh is closed$"):
            mesh.info()
        assert capsys.readouterr().out.splitlines()[-4:] == [
            "Driver : None",
            "File : None",
            "Mesh Name : None",
            "Is valid ? : False",
        ]
