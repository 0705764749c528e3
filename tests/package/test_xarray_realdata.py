"""Every real file Kivo reads opens with the xarray engine, and xugrid takes the result."""

import warnings

import xarray as xr
import xugrid

import kivo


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


def test_every_real_file_opens_with_its_values(realdata):
    files = _readable(realdata)
    assert len(files) > 20
    for path in files:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mesh = kivo.read(path)
            ds = xr.open_dataset(path, engine="kivo")
        assert ds.sizes["mesh2d_nNodes"] == mesh.vertex_count, path
        seen = {}
        for group in mesh.groups:
            # Groups may share a name: the k-th group of a name is the k-th variable of it.
            named = [n for n in ds.data_vars if ds[n].attrs.get("long_name") == group.name and not n.endswith("_y")]
            name = named[seen.setdefault(group.name, 0)]
            seen[group.name] += 1
            last = group.dataset_count - 1
            timed = "time" in str(ds[name].dims[0])
            values = (ds[name][last] if timed else ds[name]).values.ravel()  # volumes: (face, layer) in face order
            expected = kivo.values(group, last)
            assert values.tobytes() == (expected if group.has_scalar else expected[:, 0]).tobytes(), (path, group.name)


def test_xugrid_takes_the_datasets(realdata):
    for path in [kivo.examples.path("estuary.ply"), *_readable(realdata)]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = xr.open_dataset(path, engine="kivo")
        if "mesh2d_face_nodes" not in ds:
            continue  # point clouds and line meshes are no 2D topology
        grid = xugrid.UgridDataset(ds)
        assert grid.ugrid.grid.n_node == ds.sizes["mesh2d_nNodes"], path
        assert grid.ugrid.grid.n_face == ds.sizes["mesh2d_nFaces"], path
