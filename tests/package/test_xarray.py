"""Kivo files as lazy xarray datasets (UGRID conventions), with dask, and back."""

import importlib
import pickle
import warnings

import distributed
import numpy as np
import pytest
import xarray as xr

import kivo
import kivo._xarray as backend


def _result(path, steps):
    """A small mesh with a vertex group and a vector group of `steps` steps, as PLY."""
    mesh = kivo.from_arrays([[0, 0], [1, 0], [1, 1], [0, 1], [2, 0.5]], [[0, 1, 2, 3], [1, 4, 2]])
    depth = mesh.add_group("depth", file=str(path))
    flow = mesh.add_group("flow", vector=True, file=str(path))
    rng = np.random.default_rng(5)
    for step in range(steps):
        depth.add_data(kivo.value_array(rng.random(5)), step * 0.5)
        flow.add_data(kivo.value_array(rng.random(5), rng.random(5)), step * 0.5)
    depth.reference_time = "2026-01-01T00:00:00"
    kivo.write(mesh, path)
    return path


@pytest.fixture
def steps_read(monkeypatch):
    """How many steps the backend arrays have read since the test began."""
    count = [0]
    original = backend.KivoBackendArray._step

    def counting(self, group, step):
        count[0] += 1
        return original(self, group, step)

    monkeypatch.setattr(backend.KivoBackendArray, "_step", counting)
    return lambda: count[0]


@pytest.fixture(scope="module")
def long_result(tmp_path_factory):
    return _result(tmp_path_factory.mktemp("long") / "long.ply", 500)


def test_the_example_opens_in_the_ugrid_conventions():
    ds = xr.open_dataset(kivo.examples.path("estuary.ply"), engine="kivo")
    mesh = kivo.read(kivo.examples.path("estuary.ply"))
    topology = ds["mesh2d"].attrs
    assert topology["cf_role"] == "mesh_topology" and topology["topology_dimension"] == 2
    assert topology["face_node_connectivity"] == "mesh2d_face_nodes"
    assert topology["edge_node_connectivity"] == "mesh2d_edge_nodes"
    faces = ds["mesh2d_face_nodes"]
    assert faces.attrs["_FillValue"] == -1 and faces.attrs["start_index"] == 0
    assert faces.shape == (754, 4) and (faces.values[:, 3] == -1).sum() == 598
    assert np.array_equal(ds["mesh2d_node_x"].values, kivo.points(mesh)[:, 0])
    assert ds["time"].dtype.kind == "M" and str(ds["time"].values[0])[:19] == "2026-03-14T06:00:00"
    assert ds["water_depth"].dims == ("time", "mesh2d_nNodes") and ds["Manning_n"].dims == ("mesh2d_nFaces",)
    assert ds["water_depth"].attrs["units"] == "m" and ds["water_depth"].attrs["grid_mapping"] == "crs"
    assert ds["crs"].attrs["spatial_ref"] == "EPSG:32630" and ds.attrs["title"].startswith("Estuary")
    for step in range(7):
        assert ds["water_depth"][step].values.tobytes() == kivo.values(mesh.group("water depth"), step).tobytes()
        assert ds["velocity_y"][step].values.tobytes() == kivo.values(mesh.group("velocity"), step)[:, 1].tobytes()
    assert kivo.open_dataset(kivo.examples.path("estuary.ply")).identical(ds)


def test_opening_reads_no_step_and_one_step_reads_one(long_result, steps_read):
    ds = kivo.open_dataset(long_result)
    assert steps_read() == 0
    last = ds["depth"].isel(time=-1).values
    assert steps_read() == 1
    assert last.tobytes() == kivo.values(kivo.read(long_result).group("depth"), 499).tobytes()
    assert ds["time"].size == 500 and ds["flow_x"].dims == ("time2", "mesh2d_nNodes")  # no reference time: hours
    assert float(ds["time2"][-1]) == 249.5


def test_closing_a_dataset_closes_its_mesh_and_reading_opens_it_again(long_result):
    ds = kivo.open_dataset(long_result)
    assert len(backend._open_meshes) >= 1
    ds.close()
    assert not any(key[0] == bytes(long_result) for key in backend._open_meshes)
    assert ds["depth"][7].values.tobytes() == kivo.values(kivo.read(long_result).group("depth"), 7).tobytes()


def test_backend_arrays_pickle_as_file_and_group(long_result):
    from xarray.core import indexing

    ds = kivo.open_dataset(long_result)
    array = ds["flow_y"].variable._data
    while not isinstance(array, backend.KivoBackendArray):
        array = array.array
    blob = pickle.dumps(array)
    assert len(blob) < 1000  # the file's name and the group, not its values
    backend._open_meshes.clear()  # as in a fresh worker process
    again = pickle.loads(blob)
    values = again[indexing.BasicIndexer((slice(3, 5), slice(None)))]
    assert values.tobytes() == ds["flow_y"][3:5].values.tobytes()


def test_dask_chunks_of_one_step(long_result):
    ds = kivo.open_dataset(long_result, chunks={"time": 1})
    assert ds["depth"].data.chunks[0] == (1,) * 500
    eager = kivo.open_dataset(long_result)
    assert float(ds["depth"].max()) == float(eager["depth"].max())


def test_a_local_cluster_of_processes_computes_what_one_process_does(tmp_path):
    def count_steps_read():  # runs in each worker: pickled by value
        """Counts in this process the time steps the backend arrays read, in `KivoBackendArray.steps_read`."""
        import kivo._xarray as counted

        array = counted.KivoBackendArray
        if "steps_read" not in vars(array):
            read_step = array._step

            def counting(self, group, step):
                array.steps_read += 1
                return read_step(self, group, step)

            array.steps_read = 0
            array._step = counting

    result = _result(tmp_path / "forty.ply", 40)  # a task per step: a few dozen keep the test short
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            client.run(count_steps_read)
            lazy = kivo.open_dataset(result, chunks={"time": 1})
            peak = lazy["depth"].max("time").compute()
            read_by_workers = client.run(lambda: importlib.import_module("kivo._xarray").KivoBackendArray.steps_read)
    assert sum(read_by_workers.values()) == 40  # each step read once, in the workers' processes
    eager = kivo.open_dataset(result)["depth"].max("time")
    assert peak.values.tobytes() == eager.values.tobytes()


def test_from_xarray_builds_the_mesh_and_groups_back(tmp_path):
    ds = kivo.open_dataset(kivo.examples.path("estuary.ply"))
    mesh = kivo.from_xarray(ds)
    source = kivo.read(kivo.examples.path("estuary.ply"))
    assert mesh == source and mesh.projection == "EPSG:32630"
    assert [g.name for g in mesh.groups] == [g.name for g in source.groups]
    for built, original in zip(mesh.groups, source.groups, strict=True):
        assert (built.has_scalar, built.location, built.dataset_count) == (
            original.has_scalar,
            original.location,
            original.dataset_count,
        )
        assert built.reference_time == original.reference_time
        for step in range(original.dataset_count):
            assert built.dataset_time(step) == original.dataset_time(step)
            assert built.data(step).tobytes() == original.data(step).tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        report = kivo.write(kivo.from_xarray(ds), tmp_path / "out.2dm")
    assert kivo.read(tmp_path / "out.2dm", datasets=[entry.path for entry in report.datasets]).group_count == 4


def test_values_on_volumes_have_a_layer_dimension(realdata):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = kivo.open_dataset(realdata / "selafin" / "r3d_bump.slf")
        mesh = kivo.read(realdata / "selafin" / "r3d_bump.slf")
    group = mesh.groups[0]
    variable = ds[backend._safe(group.name)]
    assert variable.dims == ("time", "mesh2d_nFaces", "mesh2d_nLayers") and variable.shape == (3, mesh.face_count, 4)
    assert (
        variable.isel(time=2, mesh2d_nLayers=1).values.tobytes() == kivo.values(group, 2).reshape(-1, 4)[:, 1].tobytes()
    )


def _small_result(path, offset, steps=3):
    mesh = kivo.from_arrays([[0, 0], [1, 0], [1, 1], [0, 1]], [[0, 1, 2], [0, 2, 3]])
    depth = mesh.add_group("depth", file=str(path))
    for step in range(steps):
        depth.add_data(kivo.value_array(np.arange(4.0) + offset + step), float(step))
    kivo.write(mesh, path)


def test_a_file_changed_on_disk_is_read_again_or_refused(tmp_path):
    path = tmp_path / "changing.ply"
    _small_result(path, 0.0)
    ds = kivo.open_dataset(path)
    assert ds["depth"][1].values.tolist() == [1, 2, 3, 4]
    _small_result(path, 10.0)  # replaced: the next read opens the new file
    assert ds["depth"][2].values.tolist() == [12, 13, 14, 15]
    _small_result(path, 0.0, steps=2)  # no step 2 any more
    with pytest.raises(kivo.KivoError, match="changed since it was opened"):
        _ = ds["depth"][2].values


@pytest.fixture
def layered_result(tmp_path):
    """Faces of 1, 3 and 2 layers (a vector group) and of 2 layers each (a scalar group), 3 steps, as PLY."""
    path = tmp_path / "layered.ply"
    mesh = kivo.from_arrays([[0, 0], [1, 0], [1, 1], [0, 1], [2, 0.5]], [[0, 1, 2, 3], [1, 4, 2], [0, 2, 3]])
    flow = mesh.add_group("flow", location=kivo.KIVO_DataLocation.DataOnVolumes, vector=True, file=str(path))
    salt = mesh.add_group("salinity", location=kivo.KIVO_DataLocation.DataOnVolumes, file=str(path))
    for group, layers in ((flow, [1, 3, 2]), (salt, [2, 2, 2])):
        counts = np.array([(n,) for n in layers], dtype=[("value", "<u4")])
        volumes = sum(layers)
        for step in range(3):
            values = kivo.value_array(np.arange(volumes) + step * 10.0, -np.arange(volumes) - step * 0.25)
            if group is salt:
                values = kivo.value_array(np.linspace(30, 35, volumes) + step)
            levels = np.zeros(volumes + len(layers), dtype=[("value", "<f8")])
            levels["value"] = -np.arange(levels.size) * 0.5 - step
            group.add_volumetric(values, counts, levels, float(step))
    flow.reference_time = salt.reference_time = "2026-05-01T00:00:00"
    kivo.write(mesh, path)
    return path


def test_faces_of_different_layer_counts_are_padded_with_nan(layered_result):
    ds = kivo.open_dataset(layered_result)
    mesh = kivo.read(layered_result)
    flow, salt = mesh.group("flow"), mesh.group("salinity")
    assert ds["flow_x"].dims == ("time", "mesh2d_nFaces", "mesh2d_nLayers") and ds["flow_x"].shape == (3, 3, 3)
    assert ds["salinity"].dims == ("time", "mesh2d_nFaces", "mesh2d_nLayers2") and ds["salinity"].shape == (3, 3, 2)
    assert ds["flow_x"].attrs["layer_count_variable"] == "flow_layers"
    assert ds["flow_layers"].dtype == np.int32 and ds["flow_layers"][2].values.tolist() == [1, 3, 2]
    assert ds["flow_levels"].dims == ("time", "mesh2d_nFaces", "mesh2d_nInterfaces")
    padded = ds["flow_y"][1].values
    assert np.isnan(padded[0, 1:]).all() and np.isnan(padded[2, 2]) and not np.isnan(padded[1]).any()
    assert padded[~np.isnan(padded)].tobytes() == kivo.values(flow, 1)[:, 1].tobytes()
    levels = ds["flow_levels"][2].values
    _, expected_levels, _ = flow.volumetric(2)
    assert levels[~np.isnan(levels)].tobytes() == expected_levels["value"].tobytes()
    assert ds["salinity"][2].values.ravel().tobytes() == kivo.values(salt, 2).tobytes()


@pytest.mark.parametrize("through_netcdf", [False, True])
def test_values_on_volumes_come_back_from_xarray_exactly(layered_result, tmp_path, through_netcdf):
    ds = kivo.open_dataset(layered_result)
    if through_netcdf:
        ds.to_netcdf(tmp_path / "layered.nc")
        ds = xr.open_dataset(tmp_path / "layered.nc")
    built, source = kivo.from_xarray(ds), kivo.read(layered_result)
    assert [(g.name, g.location, g.has_scalar, g.dataset_count) for g in built.groups] == [
        (g.name, g.location, g.has_scalar, g.dataset_count) for g in source.groups
    ]
    for copy, original in zip(built.groups, source.groups, strict=True):
        assert copy.reference_time == original.reference_time
        for step in range(3):
            assert copy.dataset_time(step) == original.dataset_time(step)
            assert copy.data(step).tobytes() == original.data(step).tobytes()
            for mine, theirs in zip(copy.volumetric(step), original.volumetric(step), strict=True):
                assert mine.tobytes() == theirs.tobytes()


def test_from_xarray_refuses_layer_counts_past_the_layers_it_has(layered_result):
    ds = kivo.open_dataset(layered_result).load()
    ds["flow_layers"][0, 1] = 4
    with pytest.raises(kivo.KivoError, match="room for 3 layers"):
        kivo.from_xarray(ds)


def test_from_xarray_warns_of_variables_it_cannot_place():
    ds = kivo.open_dataset(kivo.examples.path("estuary.ply"))
    ds["cube"] = (("time", "mesh2d_nNodes", "pair"), np.zeros((ds.sizes["time"], ds.sizes["mesh2d_nNodes"], 2)))
    with pytest.warns(kivo.DataLossWarning, match="'cube'"):
        mesh = kivo.from_xarray(ds)
    assert mesh.group_count == 4


def test_meshes_closed_to_bound_the_open_ones_are_opened_again(tmp_path, monkeypatch):
    monkeypatch.setattr(backend, "_MOST_OPEN", 1)
    first, second = _result(tmp_path / "a.ply", 3), _result(tmp_path / "b.ply", 4)
    a, b = kivo.open_dataset(first), kivo.open_dataset(second)
    for _ in range(2):
        assert a["depth"][2].values.tobytes() == kivo.values(kivo.read(first).group("depth"), 2).tobytes()
        assert b["flow_x"][3].values.tobytes() == kivo.values(kivo.read(second).group("flow"), 3)[:, 0].tobytes()
        assert len(backend._open_meshes) == 1
