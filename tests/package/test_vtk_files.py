"""kivo.read, kivo.write and kivo.convert with .vtk, .vtu and .pvd files:
the suffix picks the file kind, time steps need a collection (a .vtu or .vtk
keeps one and says what it left out), and a failed write leaves no file."""

import warnings

import numpy as np
import pytest

import kivo

pytestmark = pytest.mark.skipif("VTK" not in [d.name for d in kivo.drivers()], reason="built without the VTK driver")


def two_step_mesh():
    mesh = kivo.from_arrays([[0, 0, 1], [1, 0, 2], [0, 1, 3], [1, 1, 4]], [[0, 1, 2], [1, 3, 2]], [[0, 3]])
    depth = mesh.add_group("depth", file="")
    for time in (0.0, 0.5):
        depth.add_data(kivo.value_array([1.0, 2.0, 3.0, 4.0 + time]), time=time)
    flux = mesh.add_group("flux", location=kivo.DataOnEdges, file="")
    flux.add_data(kivo.value_array([0.25]), time=0.5)
    return mesh


def steps(mesh):
    return {
        (g.name, g.location): [(g.dataset_time(i), g.data(i)["U"].tolist()) for i in range(g.dataset_count)]
        for g in mesh.groups
    }


def test_a_collection_keeps_every_step_of_every_group(tmp_path):
    mesh = two_step_mesh()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = kivo.write(mesh, tmp_path / "run.pvd")
    assert report.driver == "VTK"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.pvd", "run_0.vtu", "run_1.vtu"]
    with kivo.read(tmp_path / "run.pvd") as back:
        assert steps(back) == steps(mesh)


@pytest.mark.parametrize("suffix", [".vtu", ".vtk"])
def test_one_file_keeps_the_first_step_and_names_what_it_left_out(tmp_path, suffix):
    mesh = two_step_mesh()
    with pytest.warns(kivo.DataLossWarning) as caught:
        kivo.write(mesh, tmp_path / f"one{suffix}")
    # Times are not kept either: the one step reads back at time 0.
    assert sorted(str(w.message).split(" cannot hold ")[1] for w in caught) == [
        "1 time steps of group 'depth': left out",
        "the times of group 'flux': left out",
    ]
    assert [p.name for p in tmp_path.iterdir()] == [f"one{suffix}"]
    with kivo.read(tmp_path / f"one{suffix}") as back:
        assert steps(back)[("depth", kivo.DataOnVertices)] == [(0.0, [1.0, 2.0, 3.0, 4.0])]
        assert np.array_equal(back.vertices["Z"], [1, 2, 3, 4])


@pytest.mark.parametrize("source_suffix, target_suffix", [(".ply", ".vtu"), (".vtu", ".vtk"), (".vtk", ".2dm")])
def test_convert_passes_geometry_through_vtk_files(tmp_path, estuary, source_suffix, target_suffix):
    source = tmp_path / f"source{source_suffix}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        kivo.write(estuary, source)
        kivo.convert(source, tmp_path / f"target{target_suffix}")
    with kivo.read(tmp_path / f"target{target_suffix}") as back:
        assert np.array_equal(back.vertices, estuary.vertices)
        assert np.array_equal(back.faces, estuary.faces)


def test_content_decides_not_the_suffix(tmp_path):
    mesh = two_step_mesh()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        kivo.write(mesh, tmp_path / "grid.vtu")
    (tmp_path / "grid.vtu").rename(tmp_path / "grid.data")
    with kivo.read(tmp_path / "grid.data") as back:
        assert back.driver_name == "VTK" and back.face_count == 2


def test_a_mesh_of_volumes_alone_is_refused_and_a_bad_step_file_names_itself(tmp_path):
    (tmp_path / "tets.vtk").write_text(
        "# vtk DataFile Version 4.2\nt\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 4 double\n0 0 0 1 0 0 0 1 0 0 0 1\n"
        "CELLS 1 5\n4 0 1 2 3\nCELL_TYPES 1\n10\n"
    )
    with pytest.raises(kivo.KivoError) as raised:
        kivo.read(tmp_path / "tets.vtk")
    assert raised.value.status is kivo.Err_UnsupportedElement
    (tmp_path / "c.pvd").write_text(
        '<VTKFile type="Collection"><Collection><DataSet timestep="0" file="tets.vtk"/></Collection></VTKFile>'
    )
    with pytest.raises(kivo.KivoError) as raised:
        kivo.read(tmp_path / "c.pvd")
    assert raised.value.status is kivo.Err_UnsupportedElement and "tets.vtk" in raised.value.message
