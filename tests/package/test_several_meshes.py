"""Files of several meshes (D-Flow FM 1D, 1D2D and net files): the mesh named or
the first readable one loads, each mesh left out or not loaded is a warning,
and a conversion names the meshes it leaves out."""

import warnings

import netCDF4
import pytest

import kivo
from kivo.__main__ import main

LEFT_OUT, SEVERAL = kivo.KIVO_Status.Warn_InvalidElements, kivo.KIVO_Status.Warn_MultipleMeshesInFile

# file, mesh asked for: the mesh loaded (vertices, faces, edges) and the warnings (status, words).
CASES = {
    "1D2D, no name": (
        "AllUGridEntities.nc",
        None,
        (452, 375, 825),
        [(LEFT_OUT, "1dmesh has its nodes in the coordinate space of network"), (SEVERAL, "loaded mesh2d")],
    ),
    "1D2D, 2D named": ("AllUGridEntities.nc", "mesh2d", (452, 375, 825), [(LEFT_OUT, "1dmesh")]),
    "1D2D, network named": (
        "AllUGridEntities.nc",
        "network",
        (2, 0, 1),
        [(LEFT_OUT, "1dmesh"), (LEFT_OUT, "do not tell x from y")],  # both of its standard names say x
    ),
    "1D net file": ("dflowfm_demo_FlowFM_net.nc", None, (10, 0, 11), [(LEFT_OUT, "mesh1d has its nodes")]),
    "1D net file, network named": (
        "dflowfm_magdalena_FlowFM_net.nc",
        "network1d",
        (4, 0, 3),
        [(LEFT_OUT, "mesh1d has its nodes")],
    ),
    "1D and 2D results, no name": ("ResultFile.nc", None, (228, 70, 211), [(SEVERAL, "the others, read with")]),
    "1D and 2D results, 1D named": ("ResultFile.nc", "mesh1d", (86, 0, 91), []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_mesh_asked_for_loads_and_the_others_are_warnings(realdata, case):
    name, mesh_name, counts, expected = CASES[case]
    path = realdata / "ugrid" / name
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mesh = kivo.read(path, mesh=mesh_name)
        ds = kivo.open_dataset(path, mesh=mesh_name)
    assert (mesh.vertex_count, mesh.face_count, mesh.edge_count) == counts
    assert ds.sizes[ds[_topology(ds)].attrs["node_dimension"]] == counts[0]
    found = [(w.message.status, w.message.message) for w in caught if isinstance(w.message, kivo.KivoWarning)]
    assert [status for status, _ in found] == [status for status, _ in expected]
    for (_, message), (_, words) in zip(found, expected, strict=True):
        assert words in message
    if expected:
        with pytest.raises(kivo.KivoError) as raised:
            kivo.read(path, mesh=mesh_name, strict=True)
        assert raised.value.status == expected[0][0]


def _topology(ds):
    return next(n for n in ds.variables if ds[n].attrs.get("cf_role") == "mesh_topology")


def test_a_mesh_left_out_asked_for_by_name_says_why(realdata):
    with pytest.raises(kivo.KivoError, match=r"no mesh named '1dmesh'.*coordinate space of network") as raised:
        kivo.read(realdata / "ugrid" / "AllUGridEntities.nc", mesh="1dmesh")
    assert raised.value.status == kivo.KIVO_Status.Err_IncompatibleMesh


def test_a_file_of_no_readable_mesh_says_why_each_was_left_out(realdata, tmp_path):
    path = tmp_path / "net.nc"
    path.write_bytes((realdata / "ugrid" / "dflowfm_demo_FlowFM_net.nc").read_bytes())
    with netCDF4.Dataset(path, "a") as dataset:
        dataset["network1d"].delncattr("cf_role")  # mesh1d alone, in network coordinates
    with pytest.raises(kivo.KivoError, match="no mesh that can be read; mesh1d has its nodes in the coordinate space"):
        kivo.read(path)


def test_info_shows_the_readable_mesh_and_the_warning(realdata, capsys):
    assert main(["info", str(realdata / "ugrid" / "dflowfm_demo_FlowFM_net.nc")]) == 0
    out, err = capsys.readouterr()
    assert "Vertices: 10" in out and "Edges: 11" in out
    assert "mesh1d has its nodes in the coordinate space of network1d" in err


@pytest.mark.parametrize("mesh_name, kept, left_out", [(None, "mesh2d", "mesh1d"), ("mesh1d", "mesh1d", "mesh2d")])
def test_converting_names_the_meshes_left_out(realdata, tmp_path, mesh_name, kept, left_out):
    source = realdata / "ugrid" / "ResultFile.nc"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = kivo.convert(source, tmp_path / "rf.nc", mesh=mesh_name)
    lost = [str(w.message) for w in caught if isinstance(w.message, kivo.DataLossWarning)]
    assert [item for item in report.dropped if "mesh" in item] == [
        f"the mesh {left_out!r} of {source} (convert it with mesh={left_out!r})"
    ]
    assert any(f"mesh {left_out!r}" in text for text in lost)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        written, original = kivo.read(tmp_path / "rf.nc"), kivo.read(source, mesh=kept)
    assert kivo.Datasource(str(tmp_path / "rf.nc")).meshes == [f'Ugrid:"{tmp_path / "rf.nc"}":{kept}']
    assert (written.vertex_count, written.face_count, written.edge_count) == (
        original.vertex_count,
        original.face_count,
        original.edge_count,
    )
