"""A 2DM mesh with DAT results beside it, from Python: built from arrays,
written with its results, read back exactly; and the real files of other tools."""

import numpy as np
import pytest

import kivo

SCALAR = {"names": ["U"], "formats": ["f8"]}
VECTOR = {"names": ["U", "V"], "formats": ["f8", "f8"]}


def square_mesh():
    mesh = kivo.PyMesh("2DM")
    vertices = np.zeros(5, dtype={"names": ["X", "Y", "Z"], "formats": ["f8"] * 3})
    vertices["X"] = [0.0, 1.0, 1.0, 0.0, 2.0 / 3.0]
    vertices["Y"] = [0.0, 0.0, 1.0, 1.0, 0.1]
    vertices["Z"] = [1e-9, -3.25, 7.0, 0.1, 1.0 / 3.0]
    faces = np.zeros(2, dtype={"names": ["Vertices", "V0", "V1", "V2", "V3"], "formats": ["u4"] * 5})
    faces[0] = (4, 0, 1, 2, 3)
    faces[1] = (3, 1, 4, 2, 0)
    mesh.vertices, mesh.faces = vertices, faces
    return mesh


def steps(dtype, count, times, seed):
    rng = np.random.default_rng(seed)
    out = []
    for _ in times:
        values = np.zeros(count, dtype=dtype)
        for field in values.dtype.names:
            values[field] = rng.normal(size=count) * 1e3
        out.append(values)
    return out


def test_mesh_and_results_round_trip_exactly(tmp_path):
    mesh_path, depth_path, velocity_path = tmp_path / "m.2dm", tmp_path / "depth.dat", tmp_path / "velocity.dat"
    mesh = square_mesh()
    mesh.save(str(mesh_path))

    written = {}
    for name, location, vector, path, dtype, count in [
        ("depth", kivo.DataOnVertices, False, depth_path, SCALAR, 5),
        ("velocity", kivo.DataOnFaces, True, velocity_path, VECTOR, 2),
    ]:
        group = mesh.add_group(name, location=location, vector=vector, file=str(path), driver="DAT")
        times = [0.0, 0.25, 1.0 / 3.0]
        values = steps(dtype, count, times, seed=len(name))
        for time, step in zip(times, values, strict=True):
            group.add_data(step, time)
        group.save()
        written[name] = (location, times, values)

    loaded = kivo.Datasource(str(mesh_path)).load()
    assert loaded.driver_name == "2DM"
    assert loaded == mesh
    loaded.load_datasets(str(depth_path))
    loaded.load_datasets(velocity_path)
    assert [group.name for group in loaded.groups][-2:] == ["depth", "velocity"]
    for name, (location, times, values) in written.items():
        group = loaded.group(name)
        assert group.location == location and group.driver_name == "DAT"
        assert group.dataset_count == len(times)
        for i, (time, step) in enumerate(zip(times, values, strict=True)):
            assert group.dataset_time(i) == time
            assert group.data(i).tobytes() == step.tobytes()


def test_results_that_fit_neither_vertices_nor_faces_are_refused(tmp_path):
    mesh_path, dat_path = tmp_path / "m.2dm", tmp_path / "wrong.dat"
    square_mesh().save(str(mesh_path))
    dat_path.write_text("DATASET\nBEGSCL\nND 7\nNC 7\nNAME x\nTS 0 0\n" + "1\n" * 7 + "ENDDS\n")
    mesh = kivo.Datasource(str(mesh_path)).load()
    with pytest.raises(ValueError, match=r"^Err_IncompatibleMesh$"):
        mesh.load_datasets(str(dat_path))
    assert mesh.group_count == 0


@pytest.mark.parametrize("model, counts", [("small_model_001", (36, 25)), ("EG00_001", (5361, 5156))])
def test_real_model_with_its_results(realdata, model, counts):
    mesh = kivo.Datasource(str(realdata / "2dm" / f"{model}.2dm")).load()
    assert (mesh.vertex_count, mesh.face_count) == counts
    before = mesh.group_count
    for suffix in ("d", "h", "V"):
        mesh.load_datasets(str(realdata / "dat" / f"{model}_{suffix}.dat"))
    added = mesh.groups[before:]
    # Each file: the steps of the run, then its maximums (time 99999) as a group of its own.
    assert [group.has_scalar for group in added] == [True, True, True, True, False, False]
    for run, maximums in zip(added[::2], added[1::2], strict=True):
        assert maximums.name == run.name + "/Maximums" and maximums.dataset_count == 1
        assert run.dataset_count >= 3 and run.dataset_time(run.dataset_count - 1) == pytest.approx(1.0)
        assert maximums.dataset_time(0) == pytest.approx(99999.0)
        for group in (run, maximums):
            assert group.location == kivo.DataOnVertices
            assert len(group.data(group.dataset_count - 1)) == counts[0]


def test_results_changed_after_loading_are_refused(tmp_path):
    mesh_path, dat_path = tmp_path / "m.2dm", tmp_path / "depth.dat"
    square_mesh().save(str(mesh_path))

    def steps(scale):
        return (
            "DATASET\nBEGSCL\nND 5\nNC 2\nNAME d\n"
            + "".join(f"TS 0 {t}\n" + "".join(f"{scale * (t + i)}.0\n" for i in range(5)) for t in range(3))
            + "ENDDS\n"
        )

    dat_path.write_text(steps(1))
    mesh = kivo.Datasource(str(mesh_path)).load()
    mesh.load_datasets(str(dat_path))
    group = mesh.groups[-1]
    assert group.data(1)["U"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    replacement = tmp_path / "new.dat"
    replacement.write_text(steps(2))
    replacement.replace(dat_path)
    with pytest.raises(ValueError, match=r"^Err_InvalidData$"):
        group.data(2)
