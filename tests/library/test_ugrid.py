"""The UGRID NetCDF driver through the C interface: the real and generated
files against netCDF4's reading of them, the connectivity and time forms,
xugrid reading what Kivo writes and Kivo reading what xugrid writes, and
broken files."""

import datetime
import warnings

import netCDF4
import numpy as np
import pytest
import xarray as xr
import xugrid

from support.core_helpers import (
    add_edges,
    add_faces,
    add_vertices,
    assert_status,
    dataset_times,
    dataset_values,
    pointer,
    read_edges,
    read_faces,
    read_vertices,
)
from support.kivo_ctypes import EDGES, FACES, SCALAR, VERTICES, VOLUMES

# file: {mesh: (vertices, faces, edges, largest face, steps of the longest group)}, 2D meshes
# first as the library lists them. Counts from SOURCES.md and the generated README.
REAL_FILES = {
    "ugrid/ResultFile.nc": {"mesh2d": (228, 70, 211, 4, 42), "mesh1d": (86, 0, 91, 0, 42)},
    "ugrid/OneMesh2D.nc": {"mesh2d": (16, 9, 24, 4, 1)},
    "ugrid/AllUGridEntities.nc": {"mesh2d": (452, 375, 825, 4, 0), "network": (2, 0, 1, 0, 1)},
    "ugrid/UGRIDv0.9_eleven_points_with_depth.nc": {"Mesh2": (11, 13, 0, 3, 1)},
    "ugrid/small_ugrid_zero_based.nc": {"mesh": (20, 21, 41, 3, 1)},
    "ugrid/quad-hexagon_grid.nc": {"grid_topology": (16, 4, 0, 6, 0)},
    "ugrid/outCSne30.ug": {"Mesh2": (5402, 5400, 0, 4, 0)},
    # D-Flow FM net files: the mesh1d in network coordinates alone is left out.
    "ugrid/dflowfm_demo_FlowFM_net.nc": {"network1d": (10, 0, 11, 0, 1)},
    "ugrid/dflowfm_magdalena_FlowFM_net.nc": {"network1d": (4, 0, 3, 0, 1)},
    "generated/ugrid/ugrid_xugrid_mixed_nc4.nc": {"mesh2d": (8, 4, 11, 4, 3)},
    "generated/ugrid/ugrid_xugrid_mixed_classic.nc": {"mesh2d": (8, 4, 11, 4, 3)},
    "generated/ugrid/ugrid_xugrid_1d_nc4.nc": {"network1d": (4, 0, 3, 0, 3)},
    "generated/ugrid/ugrid_1based_fill999_classic.nc": {"mesh2d": (8, 4, 0, 4, 3)},
    "generated/ugrid/ugrid_1based_transposed_64bit.nc": {"mesh2d": (8, 4, 0, 4, 3)},
    "generated/ugrid/ugrid_0based_defaultfill_nc4classic.nc": {"mesh2d": (8, 4, 0, 4, 3)},
    "generated/ugrid/ugrid_c_api_classic.nc": {"mesh2d": (5, 2, 0, 4, 2)},
    "generated/ugrid/ugrid_c_api_nc4.nc": {"mesh2d": (5, 2, 0, 4, 2)},
}

# Vector groups and the variables of their components.
VECTORS = {
    ("ugrid/ResultFile.nc", "mesh1d", "mesh1d_uc"): ("mesh1d_ucx", "mesh1d_ucy"),
    ("ugrid/ResultFile.nc", "mesh2d", "mesh2d_uc"): ("mesh2d_ucx", "mesh2d_ucy"),
    ("ugrid/UGRIDv0.9_eleven_points_with_depth.nc", "Mesh2", "Mesh2_face"): ("Mesh2_face_u", "Mesh2_face_v"),
    ("ugrid/small_ugrid_zero_based.nc", "mesh", "sea_water_velocity"): ("u", "v"),
}


@pytest.fixture(autouse=True)
def ugrid(lib):
    if not lib.KIVO_driverFromName(b"Ugrid"):
        lib.KIVO_ResetStatus()
        pytest.skip("the library was built without libnetcdf (KIVO_WITH_NETCDF=OFF)")


def uri(path, mesh=""):
    return f'Ugrid:"{path}"{":" + mesh if mesh else ""}'.encode()


def groups_of(lib, mesh):
    return {
        lib.KIVO_G_name(g).decode(): g
        for g in (lib.KIVO_M_datasetGroup(mesh, i) for i in range(lib.KIVO_M_datasetGroupCount(mesh)))
    }


def values(lib, group, step=0):
    return dataset_values(lib, lib.KIVO_G_dataset(group, step))


def masked(variable, index=()):
    """netCDF4's reading, masked values as NaN."""
    data = variable[index]
    return np.ma.filled(np.ma.masked_invalid(np.ma.asarray(data, dtype=float)), np.nan)


def oracle_faces(dataset, mesh, attribute="face_node_connectivity", dimension="face_dimension"):
    """The faces (or edges) as netCDF4 reads the table: start_index taken
    off, fill and out-of-range entries end a face, faces under 3 corners
    (edges under 2) dropped."""
    topology = dataset[mesh]
    table = dataset[getattr(topology, attribute)]
    table.set_auto_mask(False)
    raw = np.asarray(table[:]).astype(np.int64)
    element = getattr(topology, dimension, None)
    if element is None and table.dimensions[0] in ("Three",):  # the eleven points file lacks face_dimension
        element = table.dimensions[1]
    if element is not None and table.dimensions[1] == element:
        raw = raw.T
    start = int(getattr(table, "start_index", 0))
    fill = getattr(table, "_FillValue", None)
    nodes = len(dataset[topology.node_coordinates.split()[0]])
    minimum = 3 if attribute.startswith("face") else 2
    elements = []
    for row in raw:
        corners = []
        for index in row.tolist():
            if (fill is not None and index == int(fill)) or not start <= index < start + nodes:
                break
            corners.append(index - start)
        if len(corners) >= minimum:
            elements.append(corners if minimum == 3 else tuple(corners[:2]))
    return elements


@pytest.mark.parametrize("name", list(REAL_FILES))
def test_files_of_other_tools_give_their_counts_and_netcdf4s_values(lib, load, realdata, name):
    path = realdata / name
    expected = REAL_FILES[name]
    listed = lib.KIVO_MeshNames(str(path).encode()).split(b";;")
    assert listed == [uri(path, mesh) for mesh in expected]
    with netCDF4.Dataset(path) as dataset:
        for mesh_name, (nodes, faces, edges, largest, steps) in expected.items():
            lib.KIVO_ResetStatus()
            mesh = load(uri(path, mesh_name))
            assert mesh, lib.KIVO_LastMessage()
            assert lib.KIVO_M_driverName(mesh) == b"Ugrid"
            assert (
                lib.KIVO_M_vertexCount(mesh),
                lib.KIVO_M_faceCount(mesh),
                lib.KIVO_M_edgeCount(mesh),
                lib.KIVO_M_faceVerticesMaximumCount(mesh),
            ) == (nodes, faces, edges, largest)
            topology = dataset[mesh_name]
            x_name, y_name = topology.node_coordinates.split()[:2]
            vertices = read_vertices(lib, mesh)[0]
            np.testing.assert_array_equal(vertices[:, 0], masked(dataset[x_name]))
            np.testing.assert_array_equal(vertices[:, 1], masked(dataset[y_name]))
            if faces:
                assert read_faces(lib, mesh)[0] == oracle_faces(dataset, mesh_name)
            if edges:
                assert read_edges(lib, mesh)[0] == oracle_faces(
                    dataset, mesh_name, "edge_node_connectivity", "edge_dimension"
                )
            groups = groups_of(lib, mesh)
            assert max([lib.KIVO_G_datasetCount(g) for g in groups.values()], default=0) == steps
            for group_name, group in groups.items():
                components = VECTORS.get((name, mesh_name, group_name), (group_name,))
                variables = [dataset[component] for component in components]
                has_time = lib.KIVO_G_isTemporal(group)
                for step in range(lib.KIVO_G_datasetCount(group)):
                    got = values(lib, group, step)
                    for c, variable in enumerate(variables):
                        want = masked(variable, step if has_time else slice(None))
                        np.testing.assert_array_equal(
                            got if len(variables) == 1 else got[:, c], want.ravel(), err_msg=f"{group_name} step {step}"
                        )


def test_real_file_groups_their_times_and_metadata(lib, load, realdata):
    path = realdata / "ugrid" / "ResultFile.nc"
    mesh = load(uri(path, "mesh2d"))
    groups = groups_of(lib, mesh)
    s1 = groups["mesh2d_s1"]
    assert lib.KIVO_G_dataLocation(s1) == FACES and lib.KIVO_G_isTemporal(s1)
    assert lib.KIVO_G_referenceTime(s1) == b"2018-01-01T00:00:00"
    with netCDF4.Dataset(path) as dataset:
        seconds = dataset["time"][:]
        assert dataset_times(lib, s1) == list(seconds / 3600.0)
        dates = netCDF4.num2date(seconds, dataset["time"].units, only_use_cftime_datetimes=False)
    reference = datetime.datetime(2018, 1, 1)
    assert [reference + datetime.timedelta(hours=h) for h in dataset_times(lib, s1)] == list(dates)
    metadata = {
        lib.KIVO_G_metadataKey(s1, i): lib.KIVO_G_metadataValue(s1, i) for i in range(lib.KIVO_G_metadataCount(s1))
    }
    assert metadata[b"units"] == b"m" and metadata[b"standard_name"] == b"sea_surface_height"
    assert metadata[b"long_name"] == b"Water level"
    velocity = groups["mesh2d_uc"]
    assert not lib.KIVO_G_hasScalarData(velocity)
    assert {
        lib.KIVO_G_metadataKey(velocity, i): lib.KIVO_G_metadataValue(velocity, i)
        for i in range(lib.KIVO_G_metadataCount(velocity))
    }[b"standard_name"] == b"sea_water_velocity"
    assert lib.KIVO_G_dataLocation(groups["mesh2d_node_z"]) == VERTICES
    assert lib.KIVO_G_dataLocation(groups["mesh2d_q1"]) == EDGES
    # Geometry variables and D-Flow FM's own timestep variable are not data.
    assert not {"mesh2d_face_x", "mesh2d_edge_x_bnd", "mesh2d_face_nodes", "timestep", "time"} & set(groups)


def test_xugrid_minutes_and_missing_values(lib, load, realdata):
    mesh = load(realdata / "generated" / "ugrid" / "ugrid_xugrid_mixed_nc4.nc")
    level = groups_of(lib, mesh)["water_level"]
    assert lib.KIVO_G_referenceTime(level) == b"2020-01-01T00:00:00"
    assert dataset_times(lib, level) == [0.0, 0.5, 1.0]
    bed = groups_of(lib, mesh)["bed_level"]
    assert not lib.KIVO_G_isTemporal(bed) and dataset_times(lib, bed) == [0.0]
    # -999 in the D-Flow FM style file is missing.
    mesh = load(realdata / "generated" / "ugrid" / "ugrid_1based_fill999_classic.nc")
    assert np.isnan(values(lib, groups_of(lib, mesh)["mesh2d_s1"], 1)[3])


def test_several_meshes_list_load_first_2d_and_skip_network_coordinates(lib, load, realdata):
    path = realdata / "ugrid" / "AllUGridEntities.nc"
    lib.KIVO_MeshNames(str(path).encode())
    assert_status(lib, "Warn_InvalidElements")
    assert b"1dmesh" in lib.KIVO_LastMessage()
    lib.KIVO_ResetStatus()
    mesh = load(path)
    assert_status(lib, "Warn_MultipleMeshesInFile")
    assert lib.KIVO_M_faceCount(mesh) == 375
    lib.KIVO_ResetStatus()
    assert not load(uri(path, "1dmesh"))
    assert_status(lib, "Err_InvalidData")
    assert b"network" in lib.KIVO_LastMessage()
    lib.KIVO_ResetStatus()
    assert not load(uri(path, "nope"))
    assert_status(lib, "Err_InvalidData")
    lib.KIVO_ResetStatus()
    assert load(uri(realdata / "ugrid" / "ResultFile.nc"))
    assert_status(lib, "Warn_MultipleMeshesInFile")


def _edited_copy(source, target, edit):
    target.write_bytes(source.read_bytes())
    with netCDF4.Dataset(target, "a") as dataset:
        edit(dataset)
    return target


def _with_network_coordinates(dataset):
    """mesh1d of the result file as a D-Flow FM 1D model gives it: branch ids and offsets beside x and y."""
    for name, kind, values in (("branch", "i4", np.arange(86) // 10), ("offset", "f8", np.arange(86) * 7.5)):
        variable = dataset.createVariable(f"mesh1d_node_{name}", kind, ("nmesh1d_node",))
        variable.long_name = f"{name} of mesh nodes"
        variable[:] = values
    dataset["mesh1d_node_offset"].units = "m"
    dataset["mesh1d"].coordinate_space = "network1d"
    dataset["mesh1d"].node_coordinates = "mesh1d_node_branch mesh1d_node_offset mesh1d_node_x mesh1d_node_y"


# source, mesh, how it is changed: the counts (vertices, faces, edges) and the
# node coordinates the vertices' x and y must be.
MESHES_WITHOUT_FACES = {
    "1D mesh in network coordinates and x/y": (
        "ResultFile.nc",
        "mesh1d",
        _with_network_coordinates,
        (86, 0, 91),
        ("mesh1d_node_x", "mesh1d_node_y"),
    ),
    "2D net file before its cells are made": (
        "OneMesh2D.nc",
        "mesh2d",
        lambda dataset: dataset["mesh2d"].delncattr("face_node_connectivity"),
        (16, 0, 24),
        ("mesh2d_node_x", "mesh2d_node_y"),
    ),
}


@pytest.mark.parametrize("case", list(MESHES_WITHOUT_FACES))
def test_meshes_of_vertices_and_edges_read_their_x_and_y(lib, load, realdata, tmp_path, case):
    name, mesh_name, edit, counts, (x_name, y_name) = MESHES_WITHOUT_FACES[case]
    path = _edited_copy(realdata / "ugrid" / name, tmp_path / name, edit)
    assert uri(path, mesh_name) in lib.KIVO_MeshNames(str(path).encode()).split(b";;")
    lib.KIVO_ResetStatus()
    mesh = load(uri(path, mesh_name))
    assert mesh, lib.KIVO_LastMessage()
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh)) == counts
    vertices = read_vertices(lib, mesh)[0]
    with netCDF4.Dataset(path) as dataset:
        np.testing.assert_array_equal(vertices[:, 0], masked(dataset[x_name]))
        np.testing.assert_array_equal(vertices[:, 1], masked(dataset[y_name]))
        assert not vertices[:, 2].any()  # branch ids and offsets are no z
        assert read_edges(lib, mesh)[0] == oracle_faces(dataset, mesh_name, "edge_node_connectivity", "edge_dimension")
        node_data = [v for v in dataset.variables.values() if getattr(v, "location", "") == "node"]
    groups = groups_of(lib, mesh)
    for variable in node_data:
        if getattr(variable, "mesh", "") == mesh_name and variable.name not in (x_name, y_name):
            assert lib.KIVO_G_dataLocation(groups[variable.name]) == VERTICES
    assert not any(lib.KIVO_G_dataLocation(g) == FACES for g in groups.values())
    if mesh_name == "mesh1d":  # xugrid reads no 2D mesh without faces
        grid = xugrid.Ugrid1d.from_dataset(xr.open_dataset(path), topology=mesh_name)
        assert (grid.n_node, grid.n_edge) == (counts[0], counts[2])
        np.testing.assert_array_equal(grid.node_x, vertices[:, 0])


def test_layered_data_without_levels_is_skipped_naming_the_variable(lib, load, realdata):
    mesh = load(realdata / "generated" / "ugrid" / "ugrid_1based_fill999_classic.nc")
    assert_status(lib, "Warn_InvalidElements")
    assert b"mesh2d_ucx" in lib.KIVO_LastMessage()
    assert "mesh2d_ucx" not in groups_of(lib, mesh)


# ---------------------------------------------------------------------------
# Files written here with netCDF4: connectivity and attribute forms.

NODES_X = [0.0, 10, 20, 0, 10, 20, 30, 30]
NODES_Y = [0.0, 0, 0, 10, 10, 10, 0, 10]
FACES_0 = [[0, 1, 4, 3], [1, 2, 5, 4], [2, 6, 5], [6, 7, 5]]


def write_ugrid(
    path,
    *,
    fmt="NETCDF4",
    index_type="i4",
    start=0,
    start_type="i4",
    fill=-1,
    write_fill=True,
    transposed=False,
    face_dimension=True,
    extra=None,
):
    """The 8-node mesh of 2 quads and 2 triangles, in the form asked for."""
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.createDimension("nNodes", 8)
        ds.createDimension("nFaces", 4)
        ds.createDimension("nMax", 4)
        ds.createDimension("time", None)
        mesh = ds.createVariable("mesh", "i4")
        mesh.cf_role = "mesh_topology"
        mesh.topology_dimension = 2
        mesh.node_coordinates = "node_x node_y"
        mesh.face_node_connectivity = "face_nodes"
        if face_dimension:
            mesh.face_dimension = "nFaces"
        for axis, values in (("x", NODES_X), ("y", NODES_Y)):
            variable = ds.createVariable(f"node_{axis}", "f8", ("nNodes",))
            variable.standard_name = f"projection_{axis}_coordinate"
            variable[:] = values
        table = np.full((4, 4), fill, dtype=np.int64)
        for f, face in enumerate(FACES_0):
            table[f, : len(face)] = np.array(face) + start
        dims = ("nMax", "nFaces") if transposed else ("nFaces", "nMax")
        nodes = ds.createVariable("face_nodes", index_type, dims, fill_value=fill if write_fill else False)
        nodes.cf_role = "face_node_connectivity"
        if start_type:
            nodes.start_index = np.array(start, dtype=start_type)
        nodes.set_auto_mask(False)
        nodes[:] = table.T if transposed else table
        if extra:
            extra(ds)


CONNECTIVITY_FORMS = {
    "int32 0-based fill -1": {},
    "int64 NetCDF-4 INT64_MIN fill": dict(index_type="i8", fill=np.iinfo(np.int64).min, start_type="i8"),
    "1-based start_index as double": dict(start=1, start_type="f8", fill=-999),
    "1-based start_index as int64": dict(start=1, start_type="i8", fill=-999, index_type="i8"),
    "positive fill larger than the nodes": dict(fill=999999, start=1),
    "no fill attribute, default padding": dict(fill=-2147483647, write_fill=False),
    "transposed with face_dimension": dict(transposed=True),
    # Against the rules, as in the eleven points file: face data tell which dimension holds the faces.
    "transposed without face_dimension": dict(
        transposed=True,
        face_dimension=False,
        start=1,
        start_type="f8",
        extra=lambda ds: ds.createVariable("area", "f8", ("nFaces",)),
    ),
    "classic CDF-1": dict(fmt="NETCDF3_CLASSIC"),
    "CDF-5": dict(fmt="NETCDF3_64BIT_DATA", index_type="i8", start_type="i8"),
    "1-based without start_index": dict(start=1, start_type=None, fill=0),
}


@pytest.mark.parametrize("form", list(CONNECTIVITY_FORMS))
def test_connectivity_forms_give_the_same_faces(lib, load, tmp_path, form):
    path = tmp_path / "mesh.nc"
    write_ugrid(path, **CONNECTIVITY_FORMS[form])
    mesh = load(path)
    assert mesh, lib.KIVO_LastMessage()
    assert read_faces(lib, mesh)[0] == FACES_0
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == 4


def test_faces_with_missing_nodes_are_dropped_and_their_data_follows(lib, load, tmp_path):
    def extra(ds):
        ds["face_nodes"][1, :] = [1, 2, 77, -1]  # 77 is no node: a face of 2 corners
        depth = ds.createVariable("depth", "f8", ("time", "nFaces"))
        depth[0, :] = [1.0, 2.0, 3.0, 4.0]

    path = tmp_path / "mesh.nc"
    write_ugrid(path, extra=extra)
    mesh = load(path)
    assert_status(lib, "Warn_ElementWithInvalidNode")
    assert read_faces(lib, mesh)[0] == [FACES_0[0], FACES_0[2], FACES_0[3]]
    assert values(lib, groups_of(lib, mesh)["depth"]).tolist() == [1.0, 3.0, 4.0]


def test_data_attributes_vectors_packing_and_projection(lib, load, tmp_path):
    def extra(ds):
        ds.createVariable("time", "f8", ("time",))
        ds["time"].units = "days since 1990-1-1 0:0:0 +01:00"
        ds["time"][:] = [0.0, 0.5]
        for axis, offset in (("x", 0.0), ("y", 100.0)):
            v = ds.createVariable(f"wind_{axis}", "i2", ("time", "nFaces"), fill_value=np.int16(-32767))
            v.standard_name = f"{axis}_wind"
            v.units = "m s-1"
            v.scale_factor = 0.5
            v.add_offset = offset
            v.grid_mapping = "crs"
            v.set_auto_maskandscale(False)
            v[:] = [[2, 4, -32767, 8], [1, 3, 5, 7]]
        level = ds.createVariable("level", "f4", ("nNodes",))
        level.missing_value = np.float32(-99.0)
        level.long_name = "bed level"
        level[:] = [1, 2, -99, 4, 5, 6, 7, 8]
        crs = ds.createVariable("crs", "i4")
        crs.EPSG_code = "EPGS:28992"

    path = tmp_path / "mesh.nc"
    write_ugrid(path, extra=extra)
    mesh = load(path)
    assert lib.KIVO_M_projection(mesh) == b"EPSG:28992"
    groups = groups_of(lib, mesh)
    assert set(groups) == {"wind", "level"}
    wind = groups["wind"]
    assert lib.KIVO_G_referenceTime(wind) == b"1990-01-01T00:00:00+01:00"
    assert dataset_times(lib, wind) == [0.0, 12.0]
    got = values(lib, wind, 0)
    np.testing.assert_array_equal(got, [[1, 101], [2, 102], [np.nan, np.nan], [4, 104]])
    assert lib.KIVO_G_metadataValue(wind, 0) == b"wind"  # standard_name without the component
    level = groups["level"]
    np.testing.assert_array_equal(values(lib, level), [1, 2, np.nan, 4, 5, 6, 7, 8])
    assert (lib.KIVO_G_metadataKey(level, 0), lib.KIVO_G_metadataValue(level, 0)) == (b"long_name", b"bed level")


VOLUME_SCALAR, LEVEL_COUNTS, LEVEL_VALUES, FACE_TO_VOLUME = 6, 3, 4, 5


def read_volume_step(lib, group, step):
    dataset = lib.KIVO_G_dataset(group, step)
    faces = lib.KIVO_M_faceCount(lib.KIVO_G_mesh(group))
    volumes = lib.KIVO_D_valueCount(dataset)
    arrays = {}
    for name, kind, count, dtype in (
        ("values", VOLUME_SCALAR, volumes, float),
        ("counts", LEVEL_COUNTS, faces, np.int32),
        ("levels", LEVEL_VALUES, volumes + faces, float),
        ("first", FACE_TO_VOLUME, faces, np.int32),
    ):
        arrays[name] = np.zeros(count, dtype=dtype)
        assert lib.KIVO_D_data(dataset, 0, count, kind, pointer(arrays[name])) == count, lib.KIVO_LastMessage()
    return arrays


def sigma_layers(ds):
    """D-Flow FM style sigma layers: two layers numbered from the bed up,
    values stored (time, face, layer)."""
    ds.createDimension("nLayers", 2)
    ds.createDimension("nInterfaces", 3)
    layer = ds.createVariable("layer_sigma", "f8", ("nLayers",))
    layer.standard_name = "ocean_sigma_coordinate"
    layer[:] = [-0.75, -0.25]
    interface = ds.createVariable("interface_sigma", "f8", ("nInterfaces",))
    interface.standard_name = "ocean_sigma_coordinate"
    interface.formula_terms = "sigma: interface_sigma eta: s1 depth: bed_depth"
    interface[:] = [-1.0, -0.5, 0.0]
    time = ds.createVariable("time", "f8", ("time",))
    time.units = "hours since 2020-01-01"
    time[:] = [0.0, 1.0]
    s1 = ds.createVariable("s1", "f8", ("time", "nFaces"))
    s1[:] = [[1.0, 2.0, 3.0, 4.0], [0.5, 0.5, 0.5, 0.5]]
    ds.createVariable("bed_depth", "f8", ("nFaces",))[:] = [10.0, 20.0, 30.0, 40.0]
    ucx = ds.createVariable("ucx", "f8", ("time", "nFaces", "nLayers"))
    ucx[:] = np.arange(16.0).reshape(2, 4, 2)


def z_layers(ds):
    """Fixed z layers given by bounds, values stored (time, layer, face)."""
    ds.createDimension("nLayers", 3)
    ds.createDimension("two", 2)
    layer = ds.createVariable("layer_z", "f8", ("nLayers",))
    layer.standard_name = "altitude"
    layer.positive = "up"
    layer.bounds = "layer_z_bounds"
    layer[:] = [-5.0, -3.0, -1.0]
    ds.createVariable("layer_z_bounds", "f8", ("nLayers", "two"))[:] = [[-6, -4], [-4, -2], [-2, 0]]
    ds.createVariable("time", "f8", ("time",))[:] = [0.0]
    ds["time"].units = "seconds since 2020-01-01"
    temperature = ds.createVariable("temperature", "f8", ("time", "nLayers", "nFaces"))
    temperature[:] = np.arange(12.0).reshape(1, 3, 4)


def test_layered_data_becomes_volumes_going_down_from_the_top(lib, load, tmp_path):
    path = tmp_path / "sigma.nc"
    write_ugrid(path, extra=sigma_layers)
    mesh = load(path)
    group = groups_of(lib, mesh)["ucx"]
    assert lib.KIVO_G_dataLocation(group) == VOLUMES and lib.KIVO_G_maximumVerticalLevelCount(group) == 2
    step = read_volume_step(lib, group, 1)
    with netCDF4.Dataset(path) as ds:
        ucx, eta, depth = ds["ucx"][1], ds["s1"][1], ds["bed_depth"][:]
        sigma = ds["interface_sigma"][:]
    np.testing.assert_array_equal(step["counts"], [2, 2, 2, 2])
    np.testing.assert_array_equal(step["first"], [0, 2, 4, 6])
    np.testing.assert_array_equal(step["values"], ucx[:, ::-1].ravel())  # the top layer first
    levels = eta[:, None] + sigma[::-1][None, :] * (depth + eta)[:, None]
    np.testing.assert_array_equal(step["levels"], levels.ravel())
    # Read again after another step took its place: the same arrays.
    read_volume_step(lib, group, 0)
    again = read_volume_step(lib, group, 1)
    assert all(np.array_equal(again[name], step[name]) for name in step)

    path = tmp_path / "z.nc"
    write_ugrid(path, extra=z_layers)
    group = groups_of(lib, load(path))["temperature"]
    step = read_volume_step(lib, group, 0)
    np.testing.assert_array_equal(step["values"], np.arange(12.0).reshape(3, 4).T[:, ::-1].ravel())
    np.testing.assert_array_equal(step["levels"], np.tile([0.0, -2, -4, -6], 4))


# ---------------------------------------------------------------------------
# Writing: xugrid reads what Kivo writes.

MIXED_POINTS = np.column_stack([NODES_X, NODES_Y, np.zeros(8)])
MIXED_EDGES = [(0, 1), (1, 2), (2, 6), (6, 7)]


def build_mixed(lib, new_mesh, z=None):
    mesh = new_mesh(b"Ugrid")
    points = MIXED_POINTS.copy()
    if z is not None:
        points[:, 2] = z
    add_vertices(lib, mesh, points)
    add_faces(lib, mesh, FACES_0)
    add_edges(lib, mesh, MIXED_EDGES)
    return mesh


def add_group(lib, mesh, name, location, steps, scalar=True, reference=b""):
    group = lib.KIVO_M_addDatasetGroup(mesh, name.encode(), location, scalar, lib.KIVO_driverFromName(b"Ugrid"), b"")
    assert group, lib.KIVO_LastMessage()
    count = {VERTICES: lib.KIVO_M_vertexCount, FACES: lib.KIVO_M_faceCount, EDGES: lib.KIVO_M_edgeCount}[location](mesh)
    written = []
    for step, time in enumerate(steps):
        data = np.arange(count * (1 if scalar else 2), dtype=float) * 0.25 + step
        if count:
            data[step % len(data)] = np.nan
        assert lib.KIVO_G_addDataset(group, time, pointer(data), None)
        written.append(data)
    if reference:
        lib.KIVO_G_setReferenceTime(group, reference)
    return written


def test_xugrid_reads_what_kivo_writes(lib, new_mesh, tmp_path):

    mesh = build_mixed(lib, new_mesh, z=np.arange(8) * -0.5)
    level = add_group(lib, mesh, "water level", FACES, [0.0, 0.5, 1.0], reference=b"2020-01-01T00:00:00")
    depth = add_group(lib, mesh, "depth", VERTICES, [0.0, 0.5, 1.0], reference=b"2020-01-01T00:00:00")
    flux = add_group(lib, mesh, "flux", EDGES, [0.25, 2.0], reference=b"2020-01-01T00:00:00")
    velocity = add_group(lib, mesh, "velocity", FACES, [0.0, 0.5, 1.0], scalar=False, reference=b"2020-01-01T00:00:00")
    bed = add_group(lib, mesh, "bed", VERTICES, [0.0])
    lib.KIVO_M_setProjection(mesh, b"EPSG:28992")
    path = tmp_path / "out.nc"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"Ugrid")
    assert_status(lib, "No_Err")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = xugrid.open_dataset(path)
    grid = ds.ugrid.grid
    np.testing.assert_array_equal(grid.node_x, NODES_X)
    np.testing.assert_array_equal(grid.node_y, NODES_Y)
    expected_faces = np.full((4, 4), -1)
    for f, face in enumerate(FACES_0):
        expected_faces[f, : len(face)] = face
    np.testing.assert_array_equal(grid.face_node_connectivity, expected_faces)
    np.testing.assert_array_equal(grid.edge_node_connectivity, MIXED_EDGES)
    np.testing.assert_array_equal(ds["water level"].values, np.array(level))
    np.testing.assert_array_equal(ds["depth"].values, np.array(depth))
    np.testing.assert_array_equal(ds["flux"].values, np.array(flux))
    np.testing.assert_array_equal(ds["velocity_x"].values, np.array(velocity)[:, 0::2])
    np.testing.assert_array_equal(ds["velocity_y"].values, np.array(velocity)[:, 1::2])
    np.testing.assert_array_equal(ds["bed"].values, bed[0])
    start = np.datetime64("2020-01-01T00:00:00")
    assert list(ds["water level"]["time"].values) == [
        start,
        start + np.timedelta64(30, "m"),
        start + np.timedelta64(1, "h"),
    ]
    # Steps that differ from the others' get a time dimension of their own.
    assert ds["flux"].dims[0] != ds["water level"].dims[0]
    assert list(ds["flux"][ds["flux"].dims[0]].values) == [
        start + np.timedelta64(15, "m"),
        start + np.timedelta64(2, "h"),
    ]

    with netCDF4.Dataset(path) as raw:
        assert raw.data_model == "NETCDF4"
        assert raw.Conventions == "CF-1.9 UGRID-1.0"
        water = raw["water level"]
        assert water.chunking() == [1, 4]
        assert water.filters()["zlib"] and water.filters()["complevel"] == 1
        assert raw[water.dimensions[0]].units == "hours since 2020-01-01 00:00:00"
        assert raw["mesh2d_face_nodes"].start_index == 0 and raw["mesh2d_face_nodes"]._FillValue == -1
        assert raw["projected_coordinate_system"].epsg == 28992
        np.testing.assert_array_equal(raw["mesh2d_node_z"][:], np.arange(8) * -0.5)


@pytest.mark.parametrize("fmt", ["NETCDF4", "NETCDF3_CLASSIC"])
def test_kivo_reads_what_xugrid_writes(lib, load, tmp_path, fmt):

    faces = np.full((4, 4), -1)
    for f, face in enumerate(FACES_0):
        faces[f, : len(face)] = face
    grid = xugrid.Ugrid2d(np.array(NODES_X), np.array(NODES_Y), -1, faces)
    time = np.array(["2021-06-01T00:00", "2021-06-01T06:00"], dtype="datetime64[ns]")
    level = np.array([[1.0, 2.0, np.nan, 4.0], [5.0, 6.0, 7.0, 8.0]])
    data = xr.DataArray(level, dims=("time", grid.face_dimension), coords={"time": time})
    ds = xugrid.UgridDataset(xr.Dataset({"level": data}), grids=[grid])
    path = tmp_path / "xu.nc"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.ugrid.to_netcdf(path, format=fmt)
    mesh = load(path)
    assert mesh, lib.KIVO_LastMessage()
    assert read_faces(lib, mesh)[0] == FACES_0
    np.testing.assert_array_equal(read_vertices(lib, mesh)[0][:, :2], np.column_stack([NODES_X, NODES_Y]))
    group = groups_of(lib, mesh)["level"]
    assert lib.KIVO_G_referenceTime(group) == b"2021-06-01T00:00:00"
    assert dataset_times(lib, group) == [0.0, 6.0]
    np.testing.assert_array_equal(values(lib, group, 0), level[0])
    np.testing.assert_array_equal(values(lib, group, 1), level[1])


def test_group_written_on_closing_edit_mode_and_results_on_another_mesh(lib, load, new_mesh, tmp_path, realdata):
    source = realdata / "generated" / "ugrid" / "ugrid_c_api_nc4.nc"
    copy = tmp_path / "results.nc"
    copy.write_bytes(source.read_bytes())
    mesh = load(copy)
    group = lib.KIVO_M_addDatasetGroup(
        mesh, b"extra", VERTICES, True, lib.KIVO_driverFromName(b"Ugrid"), str(copy).encode()
    )
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(5.0)), None)
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "No_Err")
    again = load(copy)
    assert set(groups_of(lib, again)) == {"water_level", "bed_level", "extra"}
    np.testing.assert_array_equal(
        values(lib, groups_of(lib, again)["water_level"], 1), values(lib, groups_of(lib, mesh)["water_level"], 1)
    )
    # The same results read onto a mesh made elsewhere with the same counts.
    other = new_mesh(b"PLY")
    add_vertices(lib, other, np.zeros((5, 3)))
    add_faces(lib, other, [[0, 1, 2, 3], [1, 4, 2]])
    lib.KIVO_M_LoadDatasets(other, str(source).encode())
    assert_status(lib, "No_Err")
    assert set(groups_of(lib, other)) == {"water_level", "bed_level"}
    lib.KIVO_M_LoadDatasets(other, str(realdata / "ugrid" / "outCSne30.ug").encode())
    assert_status(lib, "Err_IncompatibleMesh")


# ---------------------------------------------------------------------------
# Broken files: a clear status, never a crash or silent zeros.


def huge_dimension(tmp_path, realdata):
    path = tmp_path / "huge.nc"
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("nNodes", 400_000_000)
        ds.createDimension("nFaces", 1)
        ds.createDimension("three", 3)
        mesh = ds.createVariable("mesh", "i4")
        mesh.cf_role = "mesh_topology"
        mesh.topology_dimension = 2
        mesh.node_coordinates = "x y"
        mesh.face_node_connectivity = "faces"
        ds.createVariable("x", "f8", ("nNodes",))
        ds.createVariable("y", "f8", ("nNodes",))
        ds.createVariable("faces", "i4", ("nFaces", "three"))
    return path


def classic_claiming_huge_nodes(tmp_path, realdata):
    """A classic file whose header says mesh2d_nNodes = 2**31 - 1."""
    data = bytearray((realdata / "generated" / "ugrid" / "ugrid_c_api_classic.nc").read_bytes())
    at = data.find(b"mesh2d_nNodes") + 16  # the name, padded to 4 bytes, then the length
    assert data[at : at + 4] == b"\x00\x00\x00\x05"
    data[at : at + 4] = b"\x7f\xff\xff\xff"
    path = tmp_path / "huge_classic.nc"
    path.write_bytes(bytes(data))
    return path


def edit(change, **form):
    def make(tmp_path, realdata):
        path = tmp_path / "edited.nc"
        write_ugrid(path, **form)
        with netCDF4.Dataset(path, "a") as ds:
            change(ds)
        return path

    return make


def random_after_magic(magic):
    def make(tmp_path, realdata):
        path = tmp_path / "random.nc"
        path.write_bytes(magic + np.random.default_rng(7).bytes(2000))
        return path

    return make


BROKEN = {
    "classic cut inside its data": ("ugrid/ResultFile.nc", 60000, "Err_InvalidData"),
    "classic cut inside its header": ("ugrid/ResultFile.nc", 5000, "Err_InvalidData"),
    "classic cut by one byte": ("generated/ugrid/ugrid_c_api_classic.nc", -1, "Err_InvalidData"),
    "64-bit offset cut": ("generated/ugrid/ugrid_1based_transposed_64bit.nc", 1500, "Err_InvalidData"),
    "NetCDF-4 cut early": ("ugrid/small_ugrid_zero_based.nc", 3000, "Err_InvalidData"),
    "NetCDF-4 cut late": ("ugrid/small_ugrid_zero_based.nc", 20000, "Err_InvalidData"),
}


@pytest.mark.parametrize("case", list(BROKEN))
def test_truncated_files_are_refused(lib, load, realdata, tmp_path, case):
    name, size, status = BROKEN[case]
    data = (realdata / name).read_bytes()
    path = tmp_path / "cut.nc"
    path.write_bytes(data[:size])
    for source in (f'Ugrid:"{path}"'.encode(), path):  # named or found by content
        lib.KIVO_ResetStatus()
        assert not load(source)
        assert_status(lib, status)
        assert lib.KIVO_LastMessage()


BROKEN_WRITTEN = {
    "dangling face connectivity": (
        edit(lambda ds: setattr(ds["mesh"], "face_node_connectivity", "gone")),
        "Err_InvalidData",
    ),
    "dangling node coordinate": (
        edit(lambda ds: setattr(ds["mesh"], "node_coordinates", "node_x nowhere")),
        "Err_InvalidData",
    ),
    "no node coordinates": (edit(lambda ds: ds["mesh"].delncattr("node_coordinates")), "Err_InvalidData"),
    "3D topology": (edit(lambda ds: setattr(ds["mesh"], "topology_dimension", 3)), "Err_InvalidData"),
    "huge node dimension": (huge_dimension, "Err_InvalidData"),
    "classic header claiming a huge dimension": (classic_claiming_huge_nodes, "Err_InvalidData"),
    "random bytes after a classic magic": (random_after_magic(b"CDF\x01"), "Err_InvalidData"),
    "random bytes after the HDF5 signature": (random_after_magic(b"\x89HDF\r\n\x1a\n"), "Err_InvalidData"),
}


@pytest.mark.parametrize("case", list(BROKEN_WRITTEN))
def test_broken_files_give_a_clear_status(lib, load, tmp_path, realdata, case):
    make, status = BROKEN_WRITTEN[case]
    path = make(tmp_path, realdata)
    assert not load(f'Ugrid:"{path}"'.encode())
    assert_status(lib, status)
    assert lib.KIVO_LastMessage()


def test_connectivity_out_of_range_drops_every_face(lib, load, tmp_path):
    def change(ds):
        ds["face_nodes"][:] = np.full((4, 4), 1000)

    path = edit(change)(tmp_path, None)
    mesh = load(path)
    assert_status(lib, "Warn_ElementWithInvalidNode")
    assert lib.KIVO_M_faceCount(mesh) == 0 and lib.KIVO_M_vertexCount(mesh) == 8


def test_netcdf_without_mesh_topology_is_unknown_format(lib, load, tmp_path):
    path = tmp_path / "plain.nc"
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("n", 3)
        ds.createVariable("v", "f8", ("n",))[:] = [1, 2, 3]
    assert not load(path)
    assert_status(lib, "Err_UnknownFormat")


def test_a_file_changed_after_loading_is_not_read_as_its_old_self(lib, load, tmp_path, realdata):
    path = tmp_path / "results.nc"
    path.write_bytes((realdata / "ugrid" / "ResultFile.nc").read_bytes())
    mesh = load(uri(path, "mesh2d"))
    group = groups_of(lib, mesh)["mesh2d_s1"]
    values(lib, group, 0)
    with open(path, "r+b") as file:
        file.truncate(60000)
    dataset = lib.KIVO_G_dataset(group, 41)
    buffer = np.zeros(70)
    assert lib.KIVO_D_data(dataset, 0, 70, SCALAR, pointer(buffer)) == 0
    assert_status(lib, "Err_InvalidData")
