"""TELEMAC SELAFIN files from Python: Datasource and `kivo info` on the real
files, values against xarray-selafin, 3D results as data on volumes, and a
mesh with its results written from arrays and read back exactly."""

import numpy as np
import pytest
import xarray as xr
import xarray_selafin  # noqa: F401  (the peer reader: the "selafin" engine of xarray)

import kivo
from kivo.__main__ import main

SCALAR = {"names": ["U"], "formats": ["f8"]}
VECTOR = {"names": ["U", "V"], "formats": ["f8", "f8"]}


def test_datasource_lists_loads_and_reads_values_like_the_peer(realdata):
    path = realdata / "selafin" / "t2d_mersey.slf"
    source = kivo.Datasource(str(path))
    assert source.meshes == [f'SELAFIN:"{path}"']
    mesh = source.load()
    assert (mesh.driver_name, mesh.vertex_count, mesh.face_count) == ("SELAFIN", 2429, 4490)
    ds = xr.open_dataset(path, engine="selafin")
    velocity = mesh.group("VELOCITY")
    assert not velocity.has_scalar and velocity.dataset_count == 25 and velocity.get_metadata("units") == "M/S"
    for step in (0, 24):
        data = velocity.data(step)
        assert np.array_equal(data["U"], ds["U"].values[step].astype(float))
        assert np.array_equal(data["V"], ds["V"].values[step].astype(float))
        assert velocity.dataset_time(step) == step * 0.5
    vertices = mesh.vertices
    assert np.array_equal(vertices["X"], ds.x.values.astype(float))


def test_suffix_picks_the_driver_for_a_new_file(tmp_path):
    for suffix in ("slf", "srf", "res"):
        assert kivo.Datasource(str(tmp_path / f"new.{suffix}")).add_mesh().uri.startswith("SELAFIN:")


def test_3d_results_are_volumes(realdata):
    mesh = kivo.Datasource(str(realdata / "selafin" / "r3d_bump.slf")).load()
    group = mesh.group("VELOCITY W")
    assert group.location == kivo.DataOnVolumes and group.level_count == 4
    counts, levels, first = group.volumetric(2)
    assert len(counts) == mesh.face_count and (counts["value"] == 4).all()
    assert len(levels) == 5 * mesh.face_count and np.array_equal(first["value"], np.arange(mesh.face_count) * 4)
    assert len(group.data(2)) == 4 * mesh.face_count


@pytest.mark.parametrize(
    "name, lines",
    [
        (
            "r2d_tidal_flats.slf",
            [
                "Driver: SELAFIN",
                "Vertices: 648",
                "Faces: 1030 (largest has 3 vertices)",
                "title = Sloped flume Rouse profile test",
                "Dataset groups: 4",
                "VELOCITY: vector on vertices, 17 time steps",
            ],
        ),
        (
            "r3d_bump.slf",
            ["Vertices: 1452", "Faces: 2620 (largest has 3 vertices)", "ELEVATION Z: scalar on volumes, 3 time steps"],
        ),
        (
            "r1d_tomsail.slf",
            ["Vertices: 1149", "Faces: 0 (largest has 0 vertices)", "FREE SURFACE: scalar on vertices, 73 time steps"],
        ),
    ],
)
def test_info_describes_selafin_files(realdata, capsys, name, lines):
    assert main(["info", str(realdata / "selafin" / name)]) == 0
    out = capsys.readouterr().out
    for line in lines:
        assert line in out


def test_a_cut_file_raises_its_warning(realdata):
    with pytest.raises(ValueError, match=r"^Warn_InvalidElements$"):
        kivo.PyMesh(str(realdata / "generated" / "selafin" / "slf_truncated.slf"))


def test_mesh_and_results_written_from_arrays_read_back_exactly(tmp_path):
    mesh = kivo.PyMesh("SELAFIN")
    vertices = np.zeros(4, dtype={"names": ["X", "Y", "Z"], "formats": ["f8"] * 3})
    vertices["X"], vertices["Y"] = [0.0, 10.0, 10.0, 0.0], [0.0, 0.0, 5.0, 5.0]
    faces = np.zeros(2, dtype={"names": ["Vertices", "V0", "V1", "V2"], "formats": ["u4"] * 4})
    faces[0], faces[1] = (3, 0, 1, 2), (3, 0, 2, 3)
    mesh.vertices, mesh.faces = vertices, faces
    mesh.add_metadata("selafin:precision", "double")
    path = tmp_path / "result.slf"
    rng = np.random.default_rng(3)
    times = [0.0, 0.25, 2.0]
    written = {}
    for name, dtype in [("DEPTH", SCALAR), ("VELOCITY", VECTOR)]:
        group = mesh.add_group(
            name, location=kivo.DataOnVertices, vector=dtype is VECTOR, file=str(path), driver="SELAFIN"
        )
        steps = []
        for time in times:
            values = np.zeros(4, dtype=dtype)
            for field in values.dtype.names:
                values[field] = rng.normal(size=4)
            group.add_data(values, time)
            steps.append(values)
        group.save()
        written[name] = steps
    loaded = kivo.Datasource(str(path)).load()
    assert [g.name for g in loaded.groups] == ["DEPTH", "VELOCITY"]
    for name, steps in written.items():
        group = loaded.group(name)
        assert [group.dataset_time(i) for i in range(group.dataset_count)] == times
        for i, step in enumerate(steps):
            assert group.data(i).tobytes() == step.tobytes()
