"""Every real file Kivo reads opens with the xarray engine, and xugrid takes the result."""

import warnings

import netCDF4
import numpy as np
import pytest
import xarray as xr
import xugrid

import kivo
import kivo._xarray as backend

# Attributes that tie a file's variable to its mesh, which the dataset sets itself.
_TIES = {"mesh", "location", "coordinates", "grid_mapping", "bounds", "formula_terms", "cf_role"}


def _readable(folder):
    found = []
    for path in sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix not in (".md", ".py", ".txt", ".json")):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                kivo.read(path).__exit__(None, None, None)
        except kivo.KivoError:
            continue
        found.append(path)
    return found


def _meshes(path):
    """Each mesh of a file by name (None for a file of one unnamed mesh)."""
    names = [uri[uri.rfind('"') + 2 :] or None for uri in kivo.Datasource(str(path)).meshes]
    return names or [None]


def _opened(path, mesh=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kivo.read(path, mesh=mesh), xr.open_dataset(path, engine="kivo", mesh=mesh)


def _topology(ds):
    (name,) = [n for n in ds.variables if ds[n].attrs.get("cf_role") == "mesh_topology"]
    return name, ds[name].attrs


def test_every_real_file_opens_with_its_values(realdata):
    files = _readable(realdata)
    assert len(files) > 20
    for path in files:
        mesh, ds = _opened(path)
        _, topology = _topology(ds)
        assert ds.sizes[topology["node_dimension"]] == mesh.vertex_count, path
        seen = {}
        for group in mesh.groups:
            # Groups may share a name: the k-th group of a name is its name with k underscores.
            base = backend._safe(group.name) + ("" if group.has_scalar else "_x")
            name = base + "_" * seen.setdefault(base, 0)
            seen[base] += 1
            last = group.dataset_count - 1
            timed = "time" in str(ds[name].dims[0])
            values = (ds[name][last] if timed else ds[name]).values.ravel()  # volumes: (face, layer) in face order
            expected = kivo.values(group, last)
            assert values.tobytes() == (expected if group.has_scalar else expected[:, 0]).tobytes(), (path, group.name)


def test_xugrid_takes_every_mesh_of_every_file(realdata):
    for path in [kivo.examples.path("estuary.ply"), *_readable(realdata)]:
        for name in _meshes(path):
            mesh, ds = _opened(path, name)
            if not mesh.face_count and not mesh.edge_count:
                continue  # a point cloud is no UGRID topology
            grid = xugrid.UgridDataset(ds).ugrid.grid
            assert grid.topology_dimension == (2 if mesh.face_count else 1), (path, name)
            assert grid.n_node == mesh.vertex_count, (path, name)
            assert grid.n_edge == mesh.edge_count or (mesh.face_count and not mesh.edge_count), (path, name)
            if mesh.face_count:
                assert grid.n_face == mesh.face_count, (path, name)


def test_the_files_variables_keep_their_names_values_and_attributes(realdata):
    for path in sorted((realdata / "ugrid").iterdir()):
        with netCDF4.Dataset(path) as oracle:
            for name in _meshes(path):
                mesh, ds = _opened(path, name)
                assert _topology(ds)[0] == name, path
                for group in mesh.groups:
                    if not group.has_scalar or group.location == kivo.KIVO_DataLocation.DataOnVolumes:
                        continue
                    variable, theirs = ds[group.name], oracle[group.name]
                    expected = np.ma.filled(np.ma.asarray(theirs[:], dtype=float), np.nan)
                    np.testing.assert_array_equal(variable.values.reshape(expected.shape), expected, (path, group.name))
                    text = {k: v for k, v in theirs.__dict__.items() if isinstance(v, str) and k not in _TIES}
                    assert text.items() <= variable.attrs.items(), (path, group.name)


def test_bathymetry_of_a_result_file_is_its_own_and_the_vertices_z_apart(realdata):
    mesh, ds = _opened(realdata / "ugrid" / "ResultFile.nc")
    bed = ds["mesh2d_node_z"]
    assert (round(float(bed.min()), 2), round(float(bed.max()), 2)) == (-1.59, 2.18)
    assert bed.attrs["long_name"] == "z-coordinate of mesh nodes" and bed.attrs["location"] == "node"
    z = ds["mesh2d"].attrs["node_coordinates"].split()[2]
    assert z != "mesh2d_node_z" and not ds[z].values.any()  # no z in the file's node coordinates
    # Back from xarray, the bathymetry is a group again, not the vertices' z.
    built = kivo.from_xarray(ds)
    assert (
        built == mesh
        and built.group("mesh2d_node_z").data(0).tobytes() == mesh.group("mesh2d_node_z").data(0).tobytes()
    )
    assert dict(built.group("mesh2d_s1").metadata) == dict(mesh.group("mesh2d_s1").metadata)


def _without_faces(realdata, tmp_path):
    """A net file's 2D mesh before its cells are made: vertices and edges."""
    path = tmp_path / "net.nc"
    path.write_bytes((realdata / "ugrid" / "OneMesh2D.nc").read_bytes())
    with netCDF4.Dataset(path, "a") as dataset:
        dataset["mesh2d"].delncattr("face_node_connectivity")
    return path


# how the file is made, the mesh asked for: its name in the dataset and its vertex and edge counts.
MESHES_OF_EDGES = {
    "1D mesh of a result file": (lambda realdata, _: realdata / "ugrid" / "ResultFile.nc", "mesh1d", (86, 91)),
    "2D mesh without faces": (_without_faces, None, (16, 24)),
}


@pytest.mark.parametrize("case", list(MESHES_OF_EDGES))
def test_a_mesh_of_edges_is_named_and_shaped_as_1d(realdata, tmp_path, case):
    make, asked, (nodes, edges) = MESHES_OF_EDGES[case]
    mesh, ds = _opened(make(realdata, tmp_path), asked)
    name = asked or "mesh2d"
    topology = ds[name].attrs
    assert topology["topology_dimension"] == 1 and "face_node_connectivity" not in topology
    assert ds[topology["edge_node_connectivity"]].dims == (f"{name}_nEdges", "Two")
    assert (ds.sizes[f"{name}_nNodes"], ds.sizes[f"{name}_nEdges"]) == (nodes, edges)
    assert all(str(dim).startswith(name) for dim in ds.dims if dim not in ("Two", "time"))
    grid = xugrid.UgridDataset(ds).ugrid.grid
    assert isinstance(grid, xugrid.Ugrid1d) and (grid.n_node, grid.n_edge) == (nodes, edges)
    assert kivo.from_xarray(ds) == mesh
