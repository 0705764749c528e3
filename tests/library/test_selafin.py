"""The SELAFIN driver through the C interface: the real and generated files
with their counts, values against xarray-selafin and a raw record reading,
3D files as data on volumes, exact write-read round trips read back by
xarray-selafin, the boundary numbering, refusals, broken files and files
that change on disk after loading."""

import ctypes
import os
import struct
from datetime import datetime, timedelta

import numpy as np
import pytest
import serafin
import xarray as xr
import xarray_selafin.xarray_backend  # noqa: F401  (the peer: the "selafin" engine of xarray and its Dataset.selafin writer)

from support.core_helpers import (
    add_edges,
    add_faces,
    add_vertices,
    assert_status,
    dataset_times,
    dataset_values,
    pointer,
    read_faces,
    read_vertices,
)
from support.kivo_ctypes import (
    FACE_TO_VOLUME,
    FACES,
    LEVEL_COUNTS,
    LEVEL_VALUES,
    SCALAR,
    STATUS_NAMES,
    VECTOR,
    VERTICES,
    VOLUMES,
)
from support.selafin_files import GRID_IKLE, GRID_X, GRID_Y, selafin_bytes, walk

GENERATED_VARIABLES = [("WATER DEPTH", VERTICES, True), ("VELOCITY", VERTICES, False)]
GENERATED_DATE = "2020-01-02T03:04:05"

# file: (vertices, faces, largest face, groups (name, location, scalar), steps, first and last seconds, reference time)
FILES = {
    "selafin/r2d_tidal_flats.slf": (
        648,
        1030,
        3,
        [
            ("VELOCITY", VERTICES, False),
            ("WATER DEPTH", VERTICES, True),
            ("FREE SURFACE", VERTICES, True),
            ("BOTTOM", VERTICES, True),
        ],
        17,
        0.0,
        160000.0,
        "1900-01-01T00:00:00",
    ),
    "selafin/r1d_tomsail.slf": (
        1149,
        0,
        0,
        [("VELOCITY", VERTICES, False), ("FREE SURFACE", VERTICES, True)],
        73,
        0.0,
        21600.0,
        "2023-09-01T00:00:00",
    ),
    "selafin/r3d_bump.slf": (
        1452,
        2620,
        3,
        [
            ("ELEVATION Z", VOLUMES, True),
            ("VELOCITY", VOLUMES, False),
            ("VELOCITY W", VOLUMES, True),
            ("DYNAMIC PRESSURE", VOLUMES, True),
        ],
        3,
        0.0,
        50.0,
        "1900-01-01T00:00:00",
    ),
    "selafin/t2d_mersey.slf": (
        2429,
        4490,
        3,
        [("VELOCITY", VERTICES, False), ("WATER DEPTH", VERTICES, True), ("BOTTOM", VERTICES, True)],
        25,
        0.0,
        43200.0,
        "",
    ),
    "selafin/test_geo.slf": (102, 162, 3, [("BOTTOM", VERTICES, True)], 1, 0.0, 0.0, "2021-02-17T14:22:56"),
    **{
        f"generated/selafin/{name}.slf": (12, 12, 3, GENERATED_VARIABLES, 3, 0.0, 3600.25, GENERATED_DATE)
        for name in (
            "slf_double_be",
            "slf_double_le",
            "slf_double_le_converted",
            "slf_single_le",
            "slf_tag_mismatch",
            "slf_origin_offset",
        )
    },
    "generated/selafin/slf_single_be_nodate.slf": (12, 12, 3, GENERATED_VARIABLES, 3, 0.0, 3600.25, ""),
    "generated/selafin/slf_geometry_only.slf": (12, 12, 3, [], 0, None, None, ""),
    "generated/selafin/slf_truncated.slf": (12, 12, 3, GENERATED_VARIABLES, 2, 0.0, 0.1, GENERATED_DATE),
    "generated/selafin/slf_xarray_written.slf": (
        12,
        12,
        3,
        [("FREE SURFACE", VERTICES, True)],
        3,
        0.0,
        3600.0,
        "2021-06-01T00:00:00",
    ),
    "generated/selafin/slf_quads_ndp4.slf": (9, 4, 4, [("BOTTOM", VERTICES, True)], 1, 0.0, 0.0, ""),
}
# Files xarray-selafin reads (it refuses quads and cut files).
PEER_READABLE = sorted(name for name in FILES if "truncated" not in name and "quads" not in name)


def metadata(lib, handle, group=False):
    prefix = "KIVO_G_" if group else "KIVO_M_"
    count = getattr(lib, prefix + "metadataCount")(handle)
    return {
        getattr(lib, prefix + "metadataKey")(handle, i).decode(): getattr(lib, prefix + "metadataValue")(
            handle, i
        ).decode()
        for i in range(count)
    }


def groups_of(lib, mesh):
    return [lib.KIVO_M_datasetGroup(mesh, i) for i in range(lib.KIVO_M_datasetGroupCount(mesh))]


def describe(lib, group):
    return (lib.KIVO_G_name(group).decode(), lib.KIVO_G_dataLocation(group), lib.KIVO_G_hasScalarData(group))


def values(lib, group, index, kind=None):
    return dataset_values(lib, lib.KIVO_G_dataset(group, index), kind)


def status(lib):
    return STATUS_NAMES[lib.KIVO_LastStatus()]


def peer(path):
    return xr.open_dataset(path, engine="selafin")


def peer_seconds(ds):
    """The peer's times in seconds from its first time (it gives datetimes)."""
    return (ds.time.values - ds.time.values[0]) / np.timedelta64(1, "us") / 1e6


def peer_variable(ds, name):
    """A peer variable by its stored name (the peer renames them to short ids)."""
    for short, (long_name, unit) in ds.attrs["variables"].items():
        if long_name.strip() == name:
            return ds[short].values, unit.strip()
    raise KeyError(name)


@pytest.mark.parametrize("name", sorted(FILES))
def test_real_and_generated_files_load_with_their_counts(lib, load, realdata, name):
    vertices, faces, largest, groups, steps, first, last, reference = FILES[name]
    mesh = load(realdata / name)
    assert mesh, lib.KIVO_LastMessage()
    assert_status(lib, "Warn_InvalidElements" if "truncated" in name else "No_Err")
    assert lib.KIVO_M_driverName(mesh) == b"SELAFIN"
    assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh), lib.KIVO_M_edgeCount(mesh)) == (
        vertices,
        faces,
        0,
    )
    assert lib.KIVO_M_faceVerticesMaximumCount(mesh) == largest
    assert [describe(lib, g) for g in groups_of(lib, mesh)] == groups
    for group in groups_of(lib, mesh):
        seconds = [t * 3600 for t in dataset_times(lib, group)]
        assert (
            len(seconds) == steps
            and seconds[0] == pytest.approx(first, abs=1e-9)
            and seconds[-1] == pytest.approx(last, rel=1e-12)
        )
        assert lib.KIVO_G_referenceTime(group).decode() == reference
        assert lib.KIVO_G_driverName(group) == b"SELAFIN" and lib.KIVO_G_uri(group) == str(realdata / name).encode()
        assert lib.KIVO_G_isTemporal(group) and not lib.KIVO_G_isInEditMode(group)
        low, high = ctypes.c_double(), ctypes.c_double()
        lib.KIVO_G_minimumMaximum(group, ctypes.byref(low), ctypes.byref(high))
        assert low.value <= high.value
    expected = "double" if "double" in name or "mismatch" in name or "truncated" in name else "single"
    assert metadata(lib, mesh)["selafin:precision"] == expected


@pytest.mark.parametrize("name", [n for n in PEER_READABLE if "r3d" not in n])
def test_2d_values_geometry_names_and_times_match_the_peer(lib, load, realdata, name):
    ds = peer(realdata / name)
    mesh = load(realdata / name)
    xyz = read_vertices(lib, mesh)[0]
    assert np.array_equal(xyz[:, 0], ds.x.values.astype(float)) and np.array_equal(xyz[:, 1], ds.y.values.astype(float))
    assert not xyz[:, 2].any()
    if lib.KIVO_M_faceCount(mesh):
        assert np.array_equal(np.array(read_faces(lib, mesh)[0]) + 1, ds.attrs["ikle2"])
    for group in groups_of(lib, mesh):
        group_name = lib.KIVO_G_name(group).decode()
        meta = metadata(lib, group, group=True)
        components = (
            [group_name] if lib.KIVO_G_hasScalarData(group) else [meta["selafin:x_name"], meta["selafin:y_name"]]
        )
        got_seconds = np.array(dataset_times(lib, group)) * 3600
        assert np.allclose(got_seconds - got_seconds[0], peer_seconds(ds), rtol=0, atol=1e-6)
        reference = lib.KIVO_G_referenceTime(group).decode()
        if reference:
            assert datetime.fromisoformat(reference) == ds.time.values[0].astype("datetime64[us]").item() - timedelta(
                seconds=got_seconds[0]
            )
        for c, component in enumerate(components):
            expected, unit = peer_variable(ds, component)
            assert meta.get("units", "") == unit
            for step in range(len(got_seconds)):
                got = values(lib, group, step)
                assert np.array_equal(got if got.ndim == 1 else got[:, c], expected[step].astype(float))


def test_3d_prisms_become_volumes_of_the_first_plane(lib, load, realdata):
    """Each prism column is a face; its volumes (top layer first) hold the
    mean of the prism's six nodes, its levels the mean elevation per plane."""
    ds = peer(realdata / "selafin/r3d_bump.slf")
    mesh = load(realdata / "selafin/r3d_bump.slf")
    triangles = np.array(read_faces(lib, mesh)[0])
    assert np.array_equal(triangles + 1, ds.attrs["ikle2"])
    planes = ds.sizes["plan"]
    z = ds["Z"].values.astype(float)  # (time, plane, node)
    by_name = {lib.KIVO_G_name(g).decode(): g for g in groups_of(lib, mesh)}
    assert all(lib.KIVO_G_maximumVerticalLevelCount(g) == planes - 1 for g in by_name.values())

    def prism_means(node_values):  # (plane, node) -> (face, layer from the top)
        corners = node_values[:, triangles].mean(axis=2)  # (plane, face)
        return ((corners[:-1] + corners[1:]) / 2)[::-1].T

    for step in range(ds.sizes["time"]):
        for name, short in [("ELEVATION Z", "Z"), ("VELOCITY W", "W"), ("DYNAMIC PRESSURE", "DP")]:
            group = by_name[name]
            assert np.allclose(
                values(lib, group, step),
                prism_means(ds[short].values[step].astype(float)).ravel(),
                rtol=1e-12,
                atol=1e-15,
            )
        vector = values(lib, by_name["VELOCITY"], step)
        for c, short in enumerate("UV"):
            assert np.allclose(
                vector[:, c], prism_means(ds[short].values[step].astype(float)).ravel(), rtol=1e-12, atol=1e-15
            )
        faces = len(triangles)
        dataset = lib.KIVO_G_dataset(by_name["VELOCITY W"], step)
        counts, first = np.zeros(faces, np.int32), np.zeros(faces, np.int32)
        levels = np.zeros(faces * planes)
        assert lib.KIVO_D_data(dataset, 0, faces, LEVEL_COUNTS, pointer(counts)) == faces
        assert lib.KIVO_D_data(dataset, 0, faces, FACE_TO_VOLUME, pointer(first)) == faces
        assert lib.KIVO_D_data(dataset, 0, faces * planes, LEVEL_VALUES, pointer(levels)) == faces * planes
        assert (counts == planes - 1).all() and np.array_equal(first, np.arange(faces) * (planes - 1))
        expected_levels = z[step][:, triangles].mean(axis=2)[::-1].T  # (face, plane from the top)
        assert np.allclose(levels, expected_levels.ravel(), rtol=1e-12, atol=1e-15)
        assert (np.diff(levels.reshape(faces, planes), axis=1) <= 0).all()  # from the top down
        if step == 0:
            first_levels = levels
    # A group keeps one step read on demand: step 0 comes back from the file, levels and all.
    again = np.zeros(faces * planes)
    assert (
        lib.KIVO_D_data(lib.KIVO_G_dataset(by_name["VELOCITY W"], 0), 0, faces * planes, LEVEL_VALUES, pointer(again))
        == faces * planes
    )
    assert np.array_equal(again, first_levels)
    assert_status(lib, "No_Err")


def test_quads_and_cut_files_match_a_raw_reading(lib, load, realdata):
    for name in ("slf_quads_ndp4.slf", "slf_truncated.slf"):
        path = realdata / "generated/selafin" / name
        raw = walk(path.read_bytes())
        mesh = load(path)
        xyz = read_vertices(lib, mesh)[0]
        assert np.array_equal(xyz[:, 0], raw["x"].astype(float)) and np.array_equal(xyz[:, 1], raw["y"].astype(float))
        assert np.array_equal(np.array(read_faces(lib, mesh)[0]) + 1, raw["ikle"])
        first = groups_of(lib, mesh)[0]
        assert np.array(dataset_times(lib, first)).tolist() == [t / 3600 for t in raw["times"]]
        for step, step_values in enumerate(raw["values"]):
            assert np.array_equal(values(lib, first, step), step_values[0].astype(float))
    # A history (point) file: one vertex per point, no faces.
    raw = walk((realdata / "selafin/r1d_tomsail.slf").read_bytes())
    assert raw["ikle"].ravel().tolist() == list(range(1, 1150))


# ---- writing ----


def make_mesh(lib, new_mesh, points, faces=(), meta=None, groups=(), driver=b"SELAFIN"):
    """A mesh in memory; groups are (name, location, scalar, reference, metadata, [(hours, values)])."""
    lib.KIVO_ResetStatus()
    mesh = new_mesh(driver)
    add_vertices(lib, mesh, points)
    if len(faces):
        add_faces(lib, mesh, faces)
    for key, value in (meta or {}).items():
        lib.KIVO_M_setMetadata(mesh, key.encode(), value.encode())
    for name, location, scalar, reference, group_meta, steps in groups:
        group = lib.KIVO_M_addDatasetGroup(mesh, name.encode(), location, scalar, lib.KIVO_driverFromName(driver), b"")
        assert group, lib.KIVO_LastMessage()
        lib.KIVO_G_setReferenceTime(group, reference.encode())
        for key, value in group_meta.items():
            lib.KIVO_G_setMetadata(group, key.encode(), value.encode())
        for hours, step_values in steps:
            lib.KIVO_G_addDataset(group, hours, pointer(np.ascontiguousarray(step_values, dtype=float).ravel()), None)
        lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "No_Err")
    return mesh


def single(array):
    return np.asarray(array, np.float32).astype(float)


RNG = np.random.default_rng(7)
GRID_POINTS = np.column_stack([GRID_X, GRID_Y, np.zeros(12)])
QUAD_POINTS = np.array([(x, y, 0.0) for y in range(3) for x in range(3)], float)
QUADS = [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]]
DOUBLE_HOURS = [s / 3600 for s in sorted(RNG.uniform(0, 86400, 4))]

# case: (points, faces, mesh metadata, groups)
ROUND_TRIPS = {
    "triangles, single": (
        GRID_POINTS,
        GRID_IKLE - 1,
        {"title": "round trip"},
        [
            (
                "WATER DEPTH",
                VERTICES,
                True,
                "",
                {"units": "M"},
                [(h, single(RNG.uniform(0, 5, 12))) for h in (0.0, float(np.float32(0.1)) / 3600, 1.25)],
            ),
            (
                "VELOCITY",
                VERTICES,
                False,
                "",
                {"units": "M/S", "selafin:x_name": "VELOCITY U", "selafin:y_name": "VELOCITY V"},
                [(h, single(RNG.normal(size=(12, 2)))) for h in (0.0, float(np.float32(0.1)) / 3600, 1.25)],
            ),
        ],
    ),
    "quads, double, dated": (
        QUAD_POINTS + [0.125, -7.3, 0],
        QUADS,
        {"selafin:precision": "double"},
        [
            # Hours of times in seconds: the file holds seconds.
            (
                "BOTTOM",
                VERTICES,
                True,
                "2020-01-02T03:04:05",
                {"units": "M"},
                [(h, RNG.normal(size=9)) for h in DOUBLE_HOURS],
            ),
            ("wind", VERTICES, False, "2020-01-02T03:04:05", {}, [(h, RNG.normal(size=(9, 2))) for h in DOUBLE_HOURS]),
        ],
    ),
    "points only": (
        np.column_stack([single(RNG.uniform(-180, 180, 5)), single(RNG.uniform(-80, 80, 5)), np.zeros(5)]),
        [],
        {},
        [
            (
                "FREE SURFACE",
                VERTICES,
                True,
                "2023-09-01T00:00:00",
                {"units": "M"},
                [(0.0, single(RNG.normal(size=5))), (0.25, single(RNG.normal(size=5)))],
            ),
        ],
    ),
    "origin, Latin-1 names": (
        np.column_stack(
            [300000 + single(RNG.uniform(0, 30, 12)), 5000000 + single(RNG.uniform(0, 10, 12)), np.zeros(12)]
        ),
        GRID_IKLE - 1,
        {"selafin:origin": "300000 5000000"},
        [
            ("HAUTEUR D'EAU", VERTICES, True, "", {"units": "M"}, [(0.0, single(RNG.uniform(0, 2, 12)))]),
            ("CÔTE DU FOND", VERTICES, True, "", {"units": "M"}, [(0.0, single(RNG.uniform(0, 2, 12)))]),
        ],
    ),
    "geometry only": (GRID_POINTS, GRID_IKLE - 1, {}, []),
}


def snapshot(lib, mesh):
    """Everything the format keeps, for exact comparison."""
    groups = []
    for group in groups_of(lib, mesh):
        meta = metadata(lib, group, group=True)
        groups.append(
            (
                describe(lib, group),
                lib.KIVO_G_referenceTime(group).decode(),
                meta.get("units", ""),
                dataset_times(lib, group),
                [values(lib, group, i).tobytes() for i in range(lib.KIVO_G_datasetCount(group))],
            )
        )
    return read_vertices(lib, mesh)[0].tobytes(), read_faces(lib, mesh)[0], groups


def save(lib, mesh, path, driver=b"SELAFIN"):
    lib.KIVO_ResetStatus()
    lib.KIVO_SaveMesh(mesh, str(path).encode(), driver)
    return status(lib)


@pytest.mark.parametrize("case", sorted(ROUND_TRIPS))
def test_write_read_round_trips_are_exact_and_stable(lib, load, new_mesh, tmp_path, case):
    points, faces, meta, groups = ROUND_TRIPS[case]
    mesh = make_mesh(lib, new_mesh, points, faces, meta, groups)
    assert save(lib, mesh, tmp_path / "a.slf") == "No_Err", lib.KIVO_LastMessage()
    back = load(tmp_path / "a.slf")
    assert_status(lib, "No_Err")
    assert snapshot(lib, back) == snapshot(lib, mesh)
    back_meta = metadata(lib, back)
    for key, value in meta.items():
        assert back_meta[key] == value
    assert save(lib, back, tmp_path / "b.slf") == "No_Err"
    assert (tmp_path / "a.slf").read_bytes() == (tmp_path / "b.slf").read_bytes()
    raw = walk((tmp_path / "a.slf").read_bytes())
    assert raw["endian"] == ">" and raw["real_size"] == (8 if "double" in case else 4)
    assert raw["tag"] == (b"SERAFIND" if "double" in case else b"SERAFIN ")


@pytest.mark.parametrize("case", [c for c in sorted(ROUND_TRIPS) if "quads" not in c])
def test_the_peer_reads_what_is_written(lib, new_mesh, tmp_path, case):
    points, faces, meta, groups = ROUND_TRIPS[case]
    mesh = make_mesh(lib, new_mesh, points, faces, meta, groups)
    assert save(lib, mesh, tmp_path / "out.slf") == "No_Err"
    ds = peer(tmp_path / "out.slf")
    # Every case's coordinates fit single precision once the origin is taken off.
    assert np.array_equal(ds.x.values.astype(float), points[:, 0]) and np.array_equal(
        ds.y.values.astype(float), points[:, 1]
    )
    if len(faces):
        assert np.array_equal(ds.attrs["ikle2"], np.asarray(faces) + 1)
    stored = [(name, scalar, group_meta, steps) for name, _, scalar, _, group_meta, steps in groups]
    for name, scalar, group_meta, steps in stored:
        components = (
            [name]
            if scalar
            else [group_meta.get("selafin:x_name", name + " U"), group_meta.get("selafin:y_name", name + " V")]
        )
        for c, component in enumerate(components):
            got, unit = peer_variable(ds, component)
            assert unit == group_meta.get("units", "")
            for k, (_, step_values) in enumerate(steps):
                expected = np.asarray(step_values) if scalar else np.asarray(step_values)[:, c]
                assert np.array_equal(got[k].astype(float), single(expected))
    if groups:
        hours = [h for h, _ in groups[0][5]]
        assert np.allclose(peer_seconds(ds), np.array(hours) * 3600 - hours[0] * 3600, rtol=0, atol=1e-6)


def test_kivo_reads_what_the_peer_writes(lib, load, tmp_path):
    times_ = np.array(["2021-06-01T00:00:00", "2021-06-01T00:10:00", "2021-06-01T02:30:00"], dtype="datetime64[ns]")
    depth = RNG.uniform(0, 3, (3, 12)).astype(np.float32)
    speed = RNG.normal(size=(3, 12)).astype(np.float32)
    ds = xr.Dataset(
        {"H": (("time", "node"), depth), "U": (("time", "node"), speed), "V": (("time", "node"), -speed)},
        coords={"x": ("node", GRID_X), "y": ("node", GRID_Y), "time": times_},
    )
    ds.attrs["ikle2"] = GRID_IKLE
    ds.attrs["variables"] = {"H": ("WATER DEPTH", "M"), "U": ("VELOCITY U", "M/S"), "V": ("VELOCITY V", "M/S")}
    ds.selafin.write(str(tmp_path / "peer.slf"))
    mesh = load(tmp_path / "peer.slf")
    assert_status(lib, "No_Err")
    depth_group, velocity = groups_of(lib, mesh)
    assert describe(lib, velocity) == ("VELOCITY", VERTICES, False)
    assert lib.KIVO_G_referenceTime(depth_group) == b"2021-06-01T00:00:00"
    assert dataset_times(lib, velocity) == [0.0, 10 / 60, 2.5]
    for step in range(3):
        assert np.array_equal(values(lib, depth_group, step), depth[step].astype(float))
        assert np.array_equal(values(lib, velocity, step), np.column_stack([speed[step], -speed[step]]).astype(float))
    assert metadata(lib, velocity, group=True)["units"] == "M/S"


def holed_grid(size=6):
    """A grid of triangles with the middle cells left out (an island)."""
    x, y = np.meshgrid(np.arange(size, dtype=float), np.arange(size, dtype=float))
    triangles = []
    for j in range(size - 1):
        for i in range(size - 1):
            if 2 <= i <= 2 and 1 <= j <= 3:
                continue
            a = j * size + i
            triangles += [[a, a + 1, a + size + 1], [a, a + size + 1, a + size]]
    return np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)]), np.array(triangles)


@pytest.mark.parametrize("shape", ["grid", "island"])
def test_boundary_numbering_matches_the_peer(lib, new_mesh, tmp_path, shape):
    points, triangles = (GRID_POINTS, GRID_IKLE - 1) if shape == "grid" else holed_grid()
    mesh = make_mesh(lib, new_mesh, points, triangles)
    assert save(lib, mesh, tmp_path / "mesh.slf") == "No_Err"
    raw = walk((tmp_path / "mesh.slf").read_bytes())
    header = serafin.SerafinHeader("oracle")
    header.from_triangulation(points[:, :2].copy(), triangles + 1)
    assert raw["ipobo"].tolist() == list(header.ipobo)
    assert raw["iparam"][7] == int((raw["ipobo"] > 0).sum())


def test_boundary_numbering_of_real_meshes_marks_their_boundary_nodes(lib, load, realdata, tmp_path):
    for name in ("r2d_tidal_flats.slf", "t2d_mersey.slf", "test_geo.slf"):
        original = walk((realdata / "selafin" / name).read_bytes())
        mesh = load(realdata / "selafin" / name)
        assert save(lib, mesh, tmp_path / name) == "No_Err", lib.KIVO_LastMessage()
        written = walk((tmp_path / name).read_bytes())
        assert np.array_equal(written["ipobo"] > 0, original["ipobo"] > 0)
        assert sorted(written["ipobo"][written["ipobo"] > 0]) == list(range(1, int((original["ipobo"] > 0).sum()) + 1))
        assert [v[0] for v in written["variables"]] == [v[0] for v in original["variables"]]
        for got, expected in zip(written["values"], original["values"], strict=True):
            assert all(np.array_equal(a, b) for a, b in zip(got, expected, strict=True))


def test_partition_numbers_are_written_back(lib, load, tmp_path):
    """KNOLG of a partitioned file (IPARAM(9) != 0) is mesh metadata, written back."""
    knolg = np.arange(101, 113)
    path = tmp_path / "part.slf"
    path.write_bytes(
        selafin_bytes(
            GRID_X,
            GRID_Y,
            GRID_IKLE,
            [("DEPTH", "M")],
            [(0.0, [np.ones(12)])],
            iparam=[1, 0, 0, 0, 0, 0, 0, 10, 4, 0],
            ipobo=knolg,
        )
    )
    mesh = load(path)
    meta = metadata(lib, mesh)
    assert meta["selafin:global_node_numbers"] == " ".join(map(str, knolg)) and meta["selafin:interface_points"] == "4"
    assert save(lib, mesh, tmp_path / "again.slf") == "No_Err"
    written = walk((tmp_path / "again.slf").read_bytes())
    assert written["ipobo"].tolist() == knolg.tolist() and written["iparam"][8] == 4


def test_secondary_variables_and_invalid_dates(lib, load, tmp_path):
    """NBV2 variables are read like the others; a DATE record that is no date
    leaves the reference time unset."""
    path = tmp_path / "nbv2.slf"
    path.write_bytes(
        selafin_bytes(
            GRID_X,
            GRID_Y,
            GRID_IKLE,
            [("DEPTH", "M"), ("EXTRA", "")],
            [(60.0, [np.ones(12), np.arange(12)])],
            nbv2=1,
            date=(2020, 13, 1, 0, 0, 0),
        )
    )
    mesh = load(path)
    assert_status(lib, "No_Err")
    depth, extra = groups_of(lib, mesh)
    assert lib.KIVO_G_name(extra) == b"EXTRA" and np.array_equal(values(lib, extra, 0), np.arange(12.0))
    assert lib.KIVO_G_referenceTime(depth) == b"" and dataset_times(lib, depth) == [60 / 3600]
    assert "units" not in metadata(lib, extra, group=True)


@pytest.mark.parametrize("precision", ["single", "double"])
def test_odd_times_survive_a_save(lib, load, new_mesh, tmp_path, precision):
    hours = [-0.0, float("nan"), float("inf"), -1e-300, 1 / 3]
    mesh = make_mesh(
        lib,
        new_mesh,
        GRID_POINTS,
        GRID_IKLE - 1,
        {"selafin:precision": precision},
        [(name, VERTICES, True, "", {}, [(h, np.full(12, k)) for k, h in enumerate(hours)]) for name in ("A", "B")],
    )
    assert save(lib, mesh, tmp_path / "t.slf") == "No_Err"
    back = groups_of(lib, load(tmp_path / "t.slf"))
    assert len(back) == 2
    got = np.array(dataset_times(lib, back[1]))
    if precision == "double":
        assert got.tobytes() == np.array(hours).tobytes()
    else:
        assert got[:3].tobytes() == np.array(hours[:3]).tobytes() and got[4] == pytest.approx(1 / 3, rel=1e-7)


def test_reference_times_with_offsets_and_fractions_are_kept_as_instants(lib, load, new_mesh, tmp_path):
    mesh = make_mesh(
        lib,
        new_mesh,
        GRID_POINTS,
        GRID_IKLE - 1,
        {"selafin:precision": "double"},
        [("H", VERTICES, True, "2020-01-01T01:30:00.5+02:00", {}, [(0.0, np.zeros(12)), (1.0, np.ones(12))])],
    )
    assert save(lib, mesh, tmp_path / "t.slf") == "No_Err"
    raw = walk((tmp_path / "t.slf").read_bytes())
    assert raw["date"] == (2019, 12, 31, 23, 30, 0) and raw["times"] == [0.5, 3600.5]


# ---- what the writer refuses or leaves out ----


def test_meshes_the_format_cannot_hold_are_refused_leaving_the_target(lib, new_mesh, tmp_path):
    cases = {
        "mixed faces": (
            make_mesh(lib, new_mesh, QUAD_POINTS, [[0, 1, 4, 3], [1, 2, 5]], driver=b"PLY"),
            "Err_UnsupportedElement",
        ),
        "pentagon": (make_mesh(lib, new_mesh, QUAD_POINTS, [[0, 1, 2, 5, 4]], driver=b"PLY"), "Err_UnsupportedElement"),
        "precision": (
            make_mesh(lib, new_mesh, GRID_POINTS, GRID_IKLE - 1, {"selafin:precision": "half"}),
            "Err_InvalidData",
        ),
        "origin": (
            make_mesh(lib, new_mesh, GRID_POINTS, GRID_IKLE - 1, {"selafin:origin": "1.5 2"}),
            "Err_InvalidData",
        ),
    }
    target = tmp_path / "kept.slf"
    for case, (mesh, expected) in cases.items():
        target.write_bytes(b"old")
        assert save(lib, mesh, target) == expected, case
        assert target.read_bytes() == b"old", case
        assert save(lib, mesh, tmp_path / "new.slf") == expected, case
    assert sorted(os.listdir(tmp_path)) == ["kept.slf"]


def test_saving_leaves_out_the_groups_and_edges_the_file_cannot_hold(lib, load, new_mesh, tmp_path):
    ramp = np.arange(12.0)
    one_step = [(0.0, ramp)]
    mesh = make_mesh(
        lib,
        new_mesh,
        GRID_POINTS,
        GRID_IKLE - 1,
        driver=b"PLY",
        groups=[
            ("on faces", FACES, True, "", {}, [(0.0, np.arange(12.0))]),
            ("depth", VERTICES, True, "", {}, one_step),
            ("later", VERTICES, True, "", {}, [(1.0, ramp)]),
            ("two steps", VERTICES, True, "", {}, [(0.0, ramp), (1.0, ramp)]),
            ("level", VERTICES, True, "2020-01-01", {}, one_step),
            ("other date", VERTICES, True, "2020-01-02", {}, one_step),
            ("water surface level", VERTICES, True, "", {}, one_step),
            ("water surface lev", VERTICES, True, "", {}, one_step),
        ],
    )
    add_edges(lib, mesh, [(0, 1)])
    assert save(lib, mesh, tmp_path / "out.slf") == "No_Err"
    back = load(tmp_path / "out.slf")
    # One-step groups are written in every step of the others' time axis.
    names = ["depth", "later", "two steps", "level", "water surface le"]
    assert [lib.KIVO_G_name(g).decode() for g in groups_of(lib, back)] == names
    assert all(dataset_times(lib, g) == [0.0, 1.0] for g in groups_of(lib, back))
    assert all(lib.KIVO_G_referenceTime(g) == b"2020-01-01T00:00:00" for g in groups_of(lib, back))
    assert lib.KIVO_M_edgeCount(back) == 0
    driver = lib.KIVO_driverFromName(b"SELAFIN")
    assert not lib.KIVO_M_addDatasetGroup(back, b"on faces", FACES, True, driver, b"")
    assert_status(lib, "Err_MissingDriverCapability")


@pytest.mark.parametrize("bed_group", [None, ("BOTTOM", FACES), ("FOND", VERTICES)])
def test_heights_and_one_step_groups_fill_every_step_of_the_file(lib, new_mesh, tmp_path, bed_group):
    heights = np.arange(12.0) * 0.5 - 2
    ramp = np.arange(12.0)
    groups = [
        ("bed level", VERTICES, True, "", {}, [(0.25, ramp)]),
        ("depth", VERTICES, True, "", {"units": "M"}, [(0.0, ramp + 1), (1.5, ramp + 2), (3.0, ramp + 3)]),
    ]
    if bed_group:
        name, location = bed_group
        groups.append((name, location, True, "", {}, [(h, np.zeros(12)) for h in (0.0, 1.5, 3.0)]))
    points = np.column_stack([GRID_X, GRID_Y, heights])
    mesh = make_mesh(lib, new_mesh, points, GRID_IKLE - 1, groups=groups, driver=b"PLY")
    assert save(lib, mesh, tmp_path / "out.slf") == "No_Err"
    raw = walk((tmp_path / "out.slf").read_bytes())
    names = ["bed level", "depth"] + (["BOTTOM"] if bed_group is None else ["FOND"] if "FOND" in bed_group else [])
    assert [name for name, _ in raw["variables"]] == names
    assert raw["times"] == [0.0, 5400.0, 10800.0]
    for k, step in enumerate(raw["values"]):
        assert step[0].tolist() == ramp.tolist() and step[1].tolist() == (ramp + k + 1).tolist()
        if bed_group is None:
            assert step[2].tolist() == heights.tolist() and raw["variables"][2][1] == "M"
    # The peer reads the file as written.
    ds = peer(tmp_path / "out.slf")
    assert np.array_equal(peer_variable(ds, "bed level")[0], np.tile(ramp, (3, 1)))


def test_a_group_closed_on_a_loaded_file_rewrites_the_file_with_all_its_groups(lib, load, realdata, tmp_path):
    path = tmp_path / "result.slf"
    path.write_bytes((realdata / "generated/selafin/slf_double_be.slf").read_bytes())
    mesh = load(path)
    before = snapshot(lib, mesh)
    hours = dataset_times(lib, groups_of(lib, mesh)[0])
    driver = lib.KIVO_driverFromName(b"SELAFIN")
    group = lib.KIVO_M_addDatasetGroup(mesh, b"FROUDE", VERTICES, True, driver, b"")
    assert lib.KIVO_G_uri(group) == str(path).encode()
    for k, h in enumerate(hours):
        lib.KIVO_G_addDataset(group, h, pointer(np.full(12, k + 0.5)), None)
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "No_Err")
    again = load(path)
    vertices, faces, groups = snapshot(lib, again)
    assert vertices == before[0] and faces == before[1] and groups[:2] == before[2]
    assert [g[0][0] for g in groups] == ["WATER DEPTH", "VELOCITY", "FROUDE"]
    assert metadata(lib, again)["selafin:precision"] == "double"

    # A group on another time axis, or named like one in the file, is refused
    # and the file stays as it was.
    content = path.read_bytes()
    for name, step_times in [(b"LATE", [98.0, 99.0]), (b"FROUDE", hours)]:
        lib.KIVO_ResetStatus()
        other = lib.KIVO_M_addDatasetGroup(mesh, name, VERTICES, True, driver, b"")
        for h in step_times:
            lib.KIVO_G_addDataset(other, h, pointer(np.zeros(12)), None)
        lib.KIVO_G_closeEditMode(other)
        assert_status(lib, "Err_FailToWriteToDisk")
        assert path.read_bytes() == content


def test_a_vertex_group_is_not_written_over_3d_data(lib, load, realdata, tmp_path):
    path = tmp_path / "r3d.slf"
    path.write_bytes((realdata / "selafin/r3d_bump.slf").read_bytes())
    mesh = load(path)
    group = lib.KIVO_M_addDatasetGroup(mesh, b"EXTRA", VERTICES, True, lib.KIVO_driverFromName(b"SELAFIN"), b"")
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.zeros(1452)), None)
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "Err_FailToWriteToDisk")
    assert b"on vertices only" in lib.KIVO_LastMessage()
    assert path.read_bytes() == (realdata / "selafin/r3d_bump.slf").read_bytes()


def test_results_load_onto_a_mesh_that_fits(lib, load, realdata, tmp_path):
    path = realdata / "selafin/r2d_tidal_flats.slf"
    mesh = load(path)
    lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
    assert_status(lib, "No_Err")
    groups = groups_of(lib, mesh)
    assert len(groups) == 8 and np.array_equal(values(lib, groups[5], 16), values(lib, groups[1], 16))
    other = load(realdata / "selafin/test_geo.slf")
    lib.KIVO_M_LoadDatasets(other, str(path).encode())
    assert_status(lib, "Err_IncompatibleMesh")
    assert lib.KIVO_M_datasetGroupCount(other) == 1


# ---- broken files ----


def small_file(**options):
    return selafin_bytes(
        GRID_X,
        GRID_Y,
        GRID_IKLE,
        [("DEPTH", "M"), ("VELOCITY U", "M/S"), ("VELOCITY V", "M/S")],
        [(float(t), [np.full(12, t + v) for v in range(3)]) for t in range(3)],
        date=(2020, 1, 2, 3, 4, 5),
        **options,
    )


def read_everything(lib, load, path):
    """Loads a file and reads every value; the mesh (or None) and the first failing status."""
    lib.KIVO_ResetStatus()
    mesh = load(path)
    first = status(lib)
    if mesh:
        for group in groups_of(lib, mesh):
            for i in range(lib.KIVO_G_datasetCount(group)):
                dataset = lib.KIVO_G_dataset(group, i)
                buffer = np.zeros(2 * max(1, lib.KIVO_D_valueCount(dataset)))
                lib.KIVO_ResetStatus()
                lib.KIVO_D_data(
                    dataset,
                    0,
                    lib.KIVO_D_valueCount(dataset),
                    SCALAR if lib.KIVO_G_hasScalarData(group) else VECTOR,
                    pointer(buffer),
                )
                if first == "No_Err":
                    first = status(lib)
    return mesh, first


def test_every_cut_is_refused_or_loads_the_complete_steps(lib, load, tmp_path):
    data = small_file()
    header = walk(data)["header_size"]
    step = (len(data) - header) // 3
    path = tmp_path / "cut.slf"
    for size in range(len(data)):
        path.write_bytes(data[:size])
        mesh, first = read_everything(lib, load, path)
        if size < header:
            assert not mesh and first == ("Err_UnknownFormat" if size < 4 else "Err_InvalidData"), size
            if size >= 4:
                assert b"byte offset" in lib.KIVO_LastMessage()
        else:
            complete = (size - header) // step
            assert mesh and first == ("No_Err" if size == header + complete * step else "Warn_InvalidElements"), size
            assert all(lib.KIVO_G_datasetCount(g) == complete for g in groups_of(lib, mesh))


def patched(data, offset, value, fmt=">i"):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def broken_cases():
    data = small_file()
    raw = walk(data)
    header = raw["header_size"]
    sizes_at = 88 + 16 + 3 * 40 + 48 + 32  # the sizes record
    ikle_at = sizes_at + 24
    x_at = ikle_at + 8 + 12 * 12 + 8 + 12 * 4
    value_at = header + 12 + 56  # second variable of step 1
    return {
        "title marker": (patched(data, 0, 81), "Err_UnknownFormat"),
        "title end marker": (patched(data, 84, 79), "Err_UnknownFormat"),
        "variable count huge": (patched(data, 92, 2**30), "Err_InvalidData"),
        "variable count negative": (patched(data, 92, -3), "Err_InvalidData"),
        "name marker": (patched(data, 104, 33), "Err_InvalidData"),
        "name end marker": (patched(data, 104 + 36, 31), "Err_InvalidData"),
        "elements huge": (patched(data, sizes_at + 4, 2**28), "Err_InvalidData"),
        "elements and their marker huge": (
            patched(patched(data, sizes_at + 4, 2**26), ikle_at, 2**26 * 12),
            "Err_InvalidData",
        ),
        "nodes negative": (patched(data, sizes_at + 8, -12), "Err_InvalidData"),
        "nodes per element changed with its marker": (
            patched(patched(data, sizes_at + 12, 5), ikle_at, 12 * 5 * 4),
            "Err_InvalidData",
        ),
        "x marker neither 4 nor 8 per node": (patched(data, x_at, 12 * 6), "Err_InvalidData"),
        "time marker": (patched(data, header, 8), "Err_InvalidData"),
        "value marker of step 1": (patched(data, value_at, 44), "Err_InvalidData"),
        "value end marker of step 3": (patched(data, len(data) - 4, 44), "Err_InvalidData"),
        "node index 0": (patched(data, ikle_at + 4, 0), "Warn_ElementWithInvalidNode"),
        "node index past the nodes": (patched(data, ikle_at + 4 + 4 * 35, 13), "Warn_ElementWithInvalidNode"),
        "quadrilateral file in 3D": (
            selafin_bytes(
                QUAD_POINTS[:, 0], QUAD_POINTS[:, 1], np.array(QUADS) + 1, iparam=[1, 0, 0, 0, 0, 0, 3, 0, 0, 0]
            ),
            "Err_UnsupportedElement",
        ),
        "segments": (selafin_bytes(GRID_X, GRID_Y, [[1, 2], [2, 3]]), "Err_UnsupportedElement"),
        "prisms not stacked": (
            selafin_bytes(
                np.tile(GRID_X[:3], 2),
                np.tile(GRID_Y[:3], 2),
                [[1, 2, 3, 4, 6, 5]],
                iparam=[1, 0, 0, 0, 0, 0, 2, 0, 0, 0],
            ),
            "Err_InvalidData",
        ),
        "prisms on planes that do not divide the nodes": (
            selafin_bytes(np.arange(7.0), np.arange(7.0), [[1, 2, 3, 4, 5, 6]], iparam=[1, 0, 0, 0, 0, 0, 2, 0, 0, 0]),
            "Err_InvalidData",
        ),
    }


@pytest.mark.parametrize("case", sorted(broken_cases()))
def test_broken_files_give_a_clear_status(lib, load, tmp_path, case):
    data, expected = broken_cases()[case]
    path = tmp_path / "broken.slf"
    path.write_bytes(data)
    mesh, first = read_everything(lib, load, path)
    assert first == expected, lib.KIVO_LastMessage()
    if expected.startswith("Warn"):
        assert mesh and lib.KIVO_M_faceCount(mesh) == 11
        # The other faces are the file's own.
        assert all(max(face) < 12 for face in read_faces(lib, mesh)[0])
    elif case.startswith("value"):
        assert mesh  # values are read on demand: only the broken record fails


@pytest.mark.parametrize("change", ["cut", "rewritten in place", "replaced"])
def test_values_never_come_from_a_file_changed_after_loading(lib, load, tmp_path, change):
    path = tmp_path / "result.slf"
    data = small_file()
    path.write_bytes(data)
    mesh = load(path)
    depth = groups_of(lib, mesh)[0]
    assert values(lib, depth, 0).tolist() == [0.0] * 12
    if change == "cut":
        path.write_bytes(data[: len(data) - 100])
    elif change == "rewritten in place":
        with open(path, "r+b") as out:
            out.seek(len(data) - 60)
            out.write(b"\x7f" * 8)
    else:
        replacement = tmp_path / "other.slf"
        replacement.write_bytes(data)
        os.replace(replacement, path)
    for step in (1, 2, 0):  # step 0 too: a group keeps one step read on demand
        dataset = lib.KIVO_G_dataset(depth, step)
        out = np.full(12, -1.0)
        lib.KIVO_ResetStatus()
        assert lib.KIVO_D_data(dataset, 0, 12, SCALAR, pointer(out)) == 0
        assert_status(lib, "Err_InvalidData")
        assert b"since it was loaded" in lib.KIVO_LastMessage() and (out == -1).all()
