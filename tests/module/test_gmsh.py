"""Gmsh files through the extension module and the command line: Datasource
picks the driver by content, loads meshes with their views, and kivo info
summarises them."""

import numpy as np
import pytest

import kivo
import kivo.libkivopython as lib
from kivo.__main__ import main


@pytest.mark.parametrize("name", ["msh/t1-bin.msh4", "msh/t1-txt.msh2", "generated/gmsh/msh41_bin_sparse_tags.msh"])
def test_datasource_reads_gmsh_files_whatever_their_suffix(realdata, name):
    path = realdata / name
    source = lib.Datasource(str(path))
    assert source.meshes == [f'GMSH:"{path}"']
    mesh = source.load()
    assert mesh.driver_name == "GMSH"
    assert mesh.vertex_count in (403, 5)


def test_views_reach_python_with_their_steps(realdata):
    """Gmsh writes an $InterpolationScheme before each view, which is skipped
    with a warning: the module's load raises it, as for every load that
    warns; kivo.read keeps the mesh and issues the warning."""
    path = str(realdata / "generated/gmsh/msh22_bin_views.msh")
    with pytest.raises(ValueError) as raised:
        lib.Datasource(path).load()
    assert raised.value.args == ("Warn_InvalidElements",)
    with pytest.warns(kivo.KivoWarning, match=r"^Warn_InvalidElements: 4 \$InterpolationScheme sections were skipped$"):
        mesh = kivo.read(path)
    groups = {(group.name, int(group.location)): group for group in mesh.groups}
    depth = groups["depth", 1]
    assert depth.dataset_count == 3 and depth.has_scalar
    assert not groups["velocity", 1].has_scalar
    assert groups["Physical", 2].get_metadata("11") == "left"


def test_kivo_info_on_a_gmsh_file(realdata, capsys):
    assert main(["info", str(realdata / "generated/gmsh/msh41_ascii_views.msh")]) == 0
    out = capsys.readouterr().out
    for line in (
        "Driver: GMSH",
        "Vertices: 49",
        "Faces: 53 (largest has 4 vertices)",
        "Edges: 3",
        "Dataset groups: 6",
        "depth: scalar on vertices, 3 time steps",
        "velocity: vector on vertices, 3 time steps",
        "Physical: scalar on faces, 1 time step, range 11 .. 12",
    ):
        assert line in out


def test_saved_as_gmsh_from_python(tmp_path, realdata):
    mesh = lib.Datasource(str(realdata / "msh/mixedtriquad.msh")).load()
    mesh.save(str(tmp_path / "copy.msh"))
    again = lib.Datasource(str(tmp_path / "copy.msh")).load()
    assert (again.vertex_count, again.face_count, again.edge_count) == (56, 52, 22)
    assert np.array_equal(again.vertices, mesh.vertices) and np.array_equal(again.faces, mesh.faces)
