"""Dataset groups and datasets in memory: creation and its refusals, edit
mode, every data type code (3D volumes included), statistics, metadata and
the reference time."""

import ctypes
import functools
import math
import operator

import numpy as np
import pytest

from support.core_helpers import add_faces, add_vertices, assert_status, pointer
from support.kivo_ctypes import (
    ACTIVE,
    EDGES,
    FACE_TO_VOLUME,
    FACES,
    LEVEL_COUNTS,
    LEVEL_VALUES,
    SCALAR,
    SCALAR_VOLUMES,
    VECTOR,
    VECTOR_VOLUMES,
    VERTICES,
    VOLUMES,
)

TYPES = {
    SCALAR: np.float64,
    VECTOR: np.float64,
    ACTIVE: np.int32,
    LEVEL_COUNTS: np.int32,
    LEVEL_VALUES: np.float64,
    FACE_TO_VOLUME: np.int32,
    SCALAR_VOLUMES: np.float64,
    VECTOR_VOLUMES: np.float64,
}


@pytest.fixture
def mesh(lib, new_mesh):
    """Four vertices, three triangles, two edges."""
    mesh = new_mesh()
    add_vertices(lib, mesh, [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    add_faces(lib, mesh, [[0, 1, 2], [0, 2, 3], [1, 2, 3]])
    starts, ends = np.array([0, 1], np.int32), np.array([1, 2], np.int32)
    lib.KIVO_M_addEdges(mesh, 2, pointer(starts), pointer(ends))
    assert_status(lib, "No_Err")
    return mesh


def add_group(lib, mesh, name=b"g", location=VERTICES, scalar=True, driver=b"PLY", file=b""):
    return lib.KIVO_M_addDatasetGroup(mesh, name, location, scalar, lib.KIVO_driverFromName(driver), file)


def data(lib, dataset, type_code, count, start=0):
    """Reads `count` elements of a type; returns (elements written, values)."""
    width = 2 if type_code in (VECTOR, VECTOR_VOLUMES) else 1
    buffer = np.full(max(count, 0) * width + 4, -9, dtype=TYPES[type_code])
    written = lib.KIVO_D_data(dataset, start, count, type_code, pointer(buffer))
    assert (buffer[max(count, 0) * width :] == -9).all()  # nothing past the range asked for
    return written, buffer[: written * width].tolist()


def minimum_maximum(lib, group):
    low, high = ctypes.c_double(1.5), ctypes.c_double(1.5)
    lib.KIVO_G_minimumMaximum(group, ctypes.byref(low), ctypes.byref(high))
    return low.value, high.value


def test_new_group_is_empty_and_in_edit_mode(lib, mesh):
    group = add_group(lib, mesh, b"depth", FACES, file=b"/tmp/somewhere/depth.ply")
    assert group
    assert lib.KIVO_M_datasetGroupCount(mesh) == 1 and lib.KIVO_M_datasetGroup(mesh, 0) == group
    assert lib.KIVO_G_mesh(group) == mesh
    assert lib.KIVO_G_name(group) == b"depth"
    assert lib.KIVO_G_driverName(group) == b"PLY"
    assert lib.KIVO_G_uri(group) == b"/tmp/somewhere/depth.ply"
    assert lib.KIVO_G_dataLocation(group) == FACES
    assert lib.KIVO_G_hasScalarData(group) is True
    assert lib.KIVO_G_isInEditMode(group) is True
    assert lib.KIVO_G_isTemporal(group) is False
    assert lib.KIVO_G_datasetCount(group) == 0
    assert lib.KIVO_G_maximumVerticalLevelCount(group) == 0
    assert lib.KIVO_G_referenceTime(group) == b""
    assert lib.KIVO_G_metadataCount(group) == 0
    assert all(math.isnan(v) for v in minimum_maximum(lib, group))
    assert_status(lib, "No_Err")


def test_groups_are_unlimited_and_may_share_a_name(lib, mesh):
    groups = [
        add_group(lib, mesh, b"same", location, scalar, b"DAT" if location != EDGES else b"PLY")
        for location in (VERTICES, FACES, EDGES)
        for scalar in (True, False)
    ]
    assert len(set(groups)) == 6 and lib.KIVO_M_datasetGroupCount(mesh) == 6
    assert [lib.KIVO_M_datasetGroup(mesh, i) for i in range(6)] == groups
    assert [lib.KIVO_G_hasScalarData(g) for g in groups] == [True, False] * 3
    assert lib.KIVO_G_driverName(groups[0]) == b"DAT"
    assert_status(lib, "No_Err")


@pytest.mark.parametrize(
    "arguments, status",
    [
        (dict(mesh=None), "Err_IncompatibleMesh"),
        (dict(driver=None), "Err_MissingDriver"),
        (dict(driver=b"2DM"), "Err_MissingDriverCapability"),
        (dict(driver=b"DAT", location=EDGES), "Err_MissingDriverCapability"),
        (dict(driver=b"DAT", location=VOLUMES), "Err_MissingDriverCapability"),
        (dict(name=b""), "Err_InvalidData"),
        (dict(name=None), "Err_InvalidData"),
        (dict(location=0), "Err_InvalidData"),
        (dict(location=5), "Err_InvalidData"),
        (dict(location=-1), "Err_InvalidData"),
    ],
)
def test_add_group_refusals(lib, mesh, arguments, status):
    target = arguments.get("mesh", mesh)
    driver = arguments.get("driver", b"PLY")
    handle = lib.KIVO_driverFromName(driver) if driver else None
    group = lib.KIVO_M_addDatasetGroup(
        target, arguments.get("name", b"g"), arguments.get("location", VERTICES), True, handle, b""
    )
    assert group is None
    assert_status(lib, status)
    assert lib.KIVO_M_datasetGroupCount(mesh) == 0


@pytest.mark.parametrize("location, count", [(VERTICES, 4), (FACES, 3), (EDGES, 2)])
def test_scalar_and_vector_values_round_trip(lib, mesh, location, count):
    scalar = add_group(lib, mesh, b"s", location)
    vector = add_group(lib, mesh, b"v", location, scalar=False)
    values = np.arange(count, dtype=np.float64) * 0.1 - 0.05
    pairs = np.arange(2 * count, dtype=np.float64) * 1.5
    first = lib.KIVO_G_addDataset(scalar, 0.25, pointer(values), None)
    second = lib.KIVO_G_addDataset(vector, -3.0, pointer(pairs), None)
    values[:] = 0  # copied on adding
    assert lib.KIVO_D_valueCount(first) == count and lib.KIVO_D_valueCount(second) == count
    assert lib.KIVO_D_time(first) == 0.25 and lib.KIVO_D_time(second) == -3.0
    assert lib.KIVO_D_group(first) == scalar and lib.KIVO_D_isValid(first) is True
    assert lib.KIVO_G_dataset(scalar, 0) == first
    assert data(lib, first, SCALAR, count) == (count, (np.arange(count) * 0.1 - 0.05).tolist())
    assert data(lib, second, VECTOR, count) == (count, pairs.tolist())
    assert data(lib, second, VECTOR, 1, start=count - 1) == (1, pairs[-2:].tolist())
    assert_status(lib, "No_Err")


def test_values_read_in_chunks(lib, new_mesh):
    mesh = new_mesh()
    add_vertices(lib, mesh, np.zeros((2500, 3)))
    group = add_group(lib, mesh)
    dataset = lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(2500.0)), None)
    chunks = [data(lib, dataset, SCALAR, min(1024, 2500 - start), start) for start in (0, 1024, 2048)]
    assert [n for n, _ in chunks] == [1024, 1024, 452]
    assert functools.reduce(operator.iadd, (values for _, values in chunks), []) == list(range(2500))


@pytest.mark.parametrize(
    "type_code, start, count, status",
    [
        (VECTOR, 0, 4, "Err_IncompatibleDataset"),  # scalar group
        (SCALAR_VOLUMES, 0, 4, "Err_IncompatibleDataset"),  # not on volumes
        (LEVEL_COUNTS, 0, 3, "Err_IncompatibleDataset"),
        (LEVEL_VALUES, 0, 3, "Err_IncompatibleDataset"),
        (FACE_TO_VOLUME, 0, 3, "Err_IncompatibleDataset"),
        (8, 0, 4, "Err_IncompatibleDataset"),  # no such type code
        (-1, 0, 4, "Err_IncompatibleDataset"),
        (SCALAR, 0, 5, "Err_InvalidData"),  # one past the end
        (SCALAR, 4, 1, "Err_InvalidData"),
        (SCALAR, 3, 2**31 - 1, "Err_InvalidData"),  # start + count overflows int
        (SCALAR, -1, 2, "Err_InvalidData"),
        (SCALAR, 0, -1, "Err_InvalidData"),
        (ACTIVE, 2, 2, "Err_InvalidData"),  # three faces
    ],
)
def test_data_refusals(lib, mesh, type_code, start, count, status):
    group = add_group(lib, mesh)
    dataset = lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(4.0)), None)
    buffer = np.zeros(64, np.float64)
    assert lib.KIVO_D_data(dataset, start, count, type_code, pointer(buffer)) == 0
    assert_status(lib, status)
    assert (buffer == 0).all()


def test_data_zero_count_and_null_buffer(lib, mesh):
    group = add_group(lib, mesh)
    dataset = lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(4.0)), None)
    assert lib.KIVO_D_data(dataset, 0, 0, SCALAR, None) == 0
    assert_status(lib, "No_Err")
    assert lib.KIVO_D_data(dataset, 0, 2, SCALAR, None) == 0
    assert_status(lib, "Err_InvalidData")


def test_active_flags(lib, mesh):
    group = add_group(lib, mesh, location=FACES)
    flagged = lib.KIVO_G_addDataset(
        group, 0.0, pointer(np.array([1.0, 50.0, 3.0])), pointer(np.array([1, 0, 1], np.int32))
    )
    plain = lib.KIVO_G_addDataset(group, 1.0, pointer(np.array([2.0, 4.0, 6.0])), None)
    assert data(lib, flagged, ACTIVE, 3) == (3, [1, 0, 1])
    assert data(lib, plain, ACTIVE, 3) == (3, [1, 1, 1])
    # Inactive faces do not count in the statistics.
    assert minimum_maximum(lib, group) == (1.0, 6.0)
    # Flags cover the faces the mesh had when the dataset was added.
    add_faces(lib, mesh, [[0, 1, 3]])
    assert data(lib, flagged, ACTIVE, 4) == (0, [])
    assert_status(lib, "Err_InvalidData")


def test_temporal_after_two_datasets(lib, mesh):
    group = add_group(lib, mesh)
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.zeros(4)), None)
    assert lib.KIVO_G_isTemporal(group) is False
    lib.KIVO_G_addDataset(group, 1.0, pointer(np.zeros(4)), None)
    assert lib.KIVO_G_isTemporal(group) is True and lib.KIVO_G_datasetCount(group) == 2
    assert [lib.KIVO_D_time(lib.KIVO_G_dataset(group, i)) for i in range(2)] == [0.0, 1.0]


@pytest.mark.parametrize(
    "scalar, steps, expected",
    [
        (True, [[3.0, -1.0, 2.0, 0.5], [7.0, 1.0, 1.0, 1.0]], (-1.0, 7.0)),
        (True, [[math.nan, 2.0, math.nan, -2.0]], (-2.0, 2.0)),  # NaN values are skipped
        (False, [[3.0, 4.0, 0.0, 0.0, -6.0, 8.0, 1.0, 0.0]], (0.0, 10.0)),  # vector magnitude
        (True, [[math.nan] * 4], (math.nan, math.nan)),  # no values
        (True, [], (math.nan, math.nan)),
    ],
)
def test_statistics_on_closing(lib, mesh, scalar, steps, expected):
    group = add_group(lib, mesh, scalar=scalar)
    for time, step in enumerate(steps):
        lib.KIVO_G_addDataset(group, float(time), pointer(np.array(step)), None)
    lib.KIVO_G_closeEditMode(group)
    assert lib.KIVO_G_isInEditMode(group) is False
    assert_status(lib, "No_Err")
    np.testing.assert_equal(minimum_maximum(lib, group), expected)


def test_statistics_follow_datasets_added_in_edit_mode(lib, mesh):
    group = add_group(lib, mesh)
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.array([1.0, 2.0, 3.0, 4.0])), None)
    assert minimum_maximum(lib, group) == (1.0, 4.0)
    lib.KIVO_G_addDataset(group, 1.0, pointer(np.array([0.0, 9.0, 3.0, 4.0])), None)
    assert minimum_maximum(lib, group) == (0.0, 9.0)


def test_edit_mode_closes_once(lib, mesh):
    group = add_group(lib, mesh)
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.zeros(4)), None)
    lib.KIVO_G_closeEditMode(group)
    lib.KIVO_G_closeEditMode(group)  # already closed: nothing to do
    assert_status(lib, "No_Err")
    assert lib.KIVO_G_addDataset(group, 1.0, pointer(np.zeros(4)), None) is None
    assert_status(lib, "Err_IncompatibleDataset")
    assert lib.KIVO_G_datasetCount(group) == 1


@pytest.mark.parametrize("driver", [b"PLY", b"DAT"])
def test_failed_group_write_keeps_the_data(lib, mesh, tmp_path, driver):
    target = str(tmp_path / "missing-folder" / "depth.out").encode()
    group = add_group(lib, mesh, driver=driver, file=target)
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.array([1.0, 2.0, 3.0, 4.0])), None)
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "Err_FailToWriteToDisk")
    assert lib.KIVO_G_isInEditMode(group) is False
    assert data(lib, lib.KIVO_G_dataset(group, 0), SCALAR, 4) == (4, [1.0, 2.0, 3.0, 4.0])
    assert minimum_maximum(lib, group) == (1.0, 4.0)
    assert not (tmp_path / "missing-folder").exists()


def test_empty_mesh_takes_datasets_without_buffers(lib, new_mesh):
    # A dataset of no values may come as a null pointer (an empty NumPy buffer).
    mesh = new_mesh()
    group = add_group(lib, mesh)
    dataset = lib.KIVO_G_addDataset(group, 0.0, None, None)
    assert dataset and lib.KIVO_D_valueCount(dataset) == 0
    volumes = add_group(lib, mesh, location=VOLUMES)
    dataset = lib.KIVO_G_addDataset3D(volumes, 0.0, None, None, None)
    assert dataset and lib.KIVO_D_valueCount(dataset) == 0
    assert_status(lib, "No_Err")


def test_add_dataset_refusals(lib, mesh):
    group = add_group(lib, mesh)
    assert lib.KIVO_G_addDataset(group, 0.0, None, None) is None
    assert_status(lib, "Err_InvalidData")
    lib.KIVO_ResetStatus()
    volumes = add_group(lib, mesh, location=VOLUMES)
    assert lib.KIVO_G_addDataset(volumes, 0.0, pointer(np.zeros(8)), None) is None
    assert_status(lib, "Err_IncompatibleDataset")
    lib.KIVO_ResetStatus()
    counts, levels = np.ones(3, np.int32), np.zeros(6)
    assert lib.KIVO_G_addDataset3D(group, 0.0, pointer(np.zeros(3)), pointer(counts), pointer(levels)) is None
    assert_status(lib, "Err_IncompatibleDataset")
    assert lib.KIVO_G_datasetCount(group) == 0 and lib.KIVO_G_datasetCount(volumes) == 0


# Three faces with 2, 0 and 3 levels: 5 volumes, 2 + 1 + 0 + 1 + 3 + 1 = 8 level values.
FACE_LEVEL_COUNTS = [2, 0, 3]
LEVELS = [0.0, -1.0, -2.0, 5.0, 0.5, -0.5, -1.5, -2.5]


@pytest.mark.parametrize("scalar", [True, False])
def test_volumes_round_trip(lib, mesh, scalar):
    group = add_group(lib, mesh, location=VOLUMES, scalar=scalar)
    values = np.arange(5.0 if scalar else 10.0) + 0.5
    dataset = lib.KIVO_G_addDataset3D(
        group, 2.0, pointer(values), pointer(np.array(FACE_LEVEL_COUNTS, np.int32)), pointer(np.array(LEVELS))
    )
    assert dataset and lib.KIVO_D_valueCount(dataset) == 5
    assert lib.KIVO_G_maximumVerticalLevelCount(group) == 3
    assert data(lib, dataset, LEVEL_COUNTS, 3) == (3, FACE_LEVEL_COUNTS)
    assert data(lib, dataset, FACE_TO_VOLUME, 3) == (3, [0, 2, 2])
    # Level values: valueCount + faceCount of them.
    assert data(lib, dataset, LEVEL_VALUES, 8) == (8, LEVELS)
    assert data(lib, dataset, LEVEL_VALUES, 9) == (0, [])
    assert_status(lib, "Err_InvalidData")
    lib.KIVO_ResetStatus()
    assert data(lib, dataset, SCALAR_VOLUMES if scalar else VECTOR_VOLUMES, 5) == (5, values.tolist())
    for wrong in (SCALAR, VECTOR, VECTOR_VOLUMES if scalar else SCALAR_VOLUMES):
        assert data(lib, dataset, wrong, 1) == (0, [])
        assert_status(lib, "Err_IncompatibleDataset")
    lib.KIVO_G_closeEditMode(group)
    expected = (0.5, 4.5) if scalar else (math.hypot(0.5, 1.5), math.hypot(8.5, 9.5))
    assert minimum_maximum(lib, group) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "counts, levels, status",
    [
        ([2, -1, 3], LEVELS, "Err_InvalidData"),
        (None, LEVELS, "Err_InvalidData"),
        (FACE_LEVEL_COUNTS, None, "Err_InvalidData"),
    ],
)
def test_volumes_refused(lib, mesh, counts, levels, status):
    group = add_group(lib, mesh, location=VOLUMES)
    counts = None if counts is None else np.array(counts, np.int32)
    levels = None if levels is None else np.array(levels)
    assert lib.KIVO_G_addDataset3D(group, 0.0, pointer(np.zeros(8)), pointer(counts), pointer(levels)) is None
    assert_status(lib, status)
    assert lib.KIVO_G_datasetCount(group) == 0


def test_group_metadata(lib, mesh):
    group = add_group(lib, mesh)
    for key, value in [(b"units", b"m"), (b"source", b"model"), (b"units", b"ft")]:
        lib.KIVO_G_setMetadata(group, key, value)
    entries = [
        (lib.KIVO_G_metadataKey(group, i), lib.KIVO_G_metadataValue(group, i))
        for i in range(lib.KIVO_G_metadataCount(group))
    ]
    assert entries == [(b"units", b"ft"), (b"source", b"model")]
    assert_status(lib, "No_Err")
    for call in (
        lambda: lib.KIVO_G_metadataKey(group, 2),
        lambda: lib.KIVO_G_metadataValue(group, -1),
        lambda: lib.KIVO_G_setMetadata(group, None, b"x"),
        lambda: lib.KIVO_G_setMetadata(group, b"x", None),
    ):
        lib.KIVO_ResetStatus()
        assert call() in (None, b"")
        assert_status(lib, "Err_InvalidData")
    assert lib.KIVO_G_metadataCount(group) == 2


VALID_TIMES = [
    "2024-02-29",
    "1999-12-31T23:59:59",
    "2000-01-01T00:00",
    "2000-01-01 12:30:00",
    "2000-01-01T00:00:00Z",
    "2000-01-01T00:00:00.125+02:00",
    "2000-01-01T00:00:00,5-0530",
    "2000-01-01T24:00:00",
    "1900-01-01T00:00:00+14",
]
INVALID_TIMES = [
    "yesterday",
    "2000-13-01",
    "2000-00-10",
    "2000-01-32",
    "2023-02-29",
    "1900-02-29",
    "2000-04-31",
    "2000-01-01T25:00",
    "2000-01-01T24:00:01",
    "2000-01-01T12:60",
    "2000-01-01T12",
    "2000-01-01T12:00:00.",
    "2000-01-01T12:00:00Zx",
    "2000-01-01T12:00+2",
    "2000-01-01T12:00+24:00",
    "2000-1-01",
    "20000101",
    "2000-01-01X12:00",
    " 2000-01-01",
    "2000-01-01T12:00:00 ",
]


def test_reference_time(lib, mesh):
    group = add_group(lib, mesh)
    for text in VALID_TIMES:
        lib.KIVO_G_setReferenceTime(group, text.encode())
        assert_status(lib, "No_Err")
        assert lib.KIVO_G_referenceTime(group) == text.encode()
    lib.KIVO_G_setReferenceTime(group, b"2001-05-06T07:08:09")
    for text in INVALID_TIMES:
        lib.KIVO_ResetStatus()
        lib.KIVO_G_setReferenceTime(group, text.encode())
        assert_status(lib, "Err_InvalidData")
        assert lib.KIVO_G_referenceTime(group) == b"2001-05-06T07:08:09", text
    lib.KIVO_ResetStatus()
    lib.KIVO_G_setReferenceTime(group, None)
    assert_status(lib, "Err_InvalidData")
    lib.KIVO_ResetStatus()
    lib.KIVO_G_setReferenceTime(group, b"")  # unsets it
    assert_status(lib, "No_Err")
    assert lib.KIVO_G_referenceTime(group) == b""


def test_group_and_dataset_index_out_of_range(lib, mesh):
    group = add_group(lib, mesh)
    for call in (
        lambda: lib.KIVO_M_datasetGroup(mesh, 1),
        lambda: lib.KIVO_M_datasetGroup(mesh, -1),
        lambda: lib.KIVO_G_dataset(group, 0),
        lambda: lib.KIVO_G_dataset(group, -1),
    ):
        lib.KIVO_ResetStatus()
        assert call() is None
        assert_status(lib, "Err_IncompatibleDataset")


def _null_minimum_maximum(lib):
    values = minimum_maximum(lib, None)
    return "nan" if all(math.isnan(v) for v in values) else values


NULL_GROUP_CALLS = {
    "mesh": (lambda lib: lib.KIVO_G_mesh(None), None),
    "name": (lambda lib: lib.KIVO_G_name(None), b""),
    "driverName": (lambda lib: lib.KIVO_G_driverName(None), b""),
    "uri": (lambda lib: lib.KIVO_G_uri(None), b""),
    "datasetCount": (lambda lib: lib.KIVO_G_datasetCount(None), 0),
    "dataset": (lambda lib: lib.KIVO_G_dataset(None, 0), None),
    "hasScalarData": (lambda lib: lib.KIVO_G_hasScalarData(None), False),
    "isTemporal": (lambda lib: lib.KIVO_G_isTemporal(None), False),
    "isInEditMode": (lambda lib: lib.KIVO_G_isInEditMode(None), False),
    "dataLocation": (lambda lib: lib.KIVO_G_dataLocation(None), 0),
    "maximumVerticalLevelCount": (lambda lib: lib.KIVO_G_maximumVerticalLevelCount(None), 0),
    "minimumMaximum": (_null_minimum_maximum, "nan"),
    "referenceTime": (lambda lib: lib.KIVO_G_referenceTime(None), b""),
    "setReferenceTime": (lambda lib: lib.KIVO_G_setReferenceTime(None, b"2000-01-01"), None),
    "metadataCount": (lambda lib: lib.KIVO_G_metadataCount(None), 0),
    "metadataKey": (lambda lib: lib.KIVO_G_metadataKey(None, 0), b""),
    "metadataValue": (lambda lib: lib.KIVO_G_metadataValue(None, 0), b""),
    "setMetadata": (lambda lib: lib.KIVO_G_setMetadata(None, b"k", b"v"), None),
    "closeEditMode": (lambda lib: lib.KIVO_G_closeEditMode(None), None),
    "addDataset": (lambda lib: lib.KIVO_G_addDataset(None, 0.0, pointer(np.zeros(4)), None), None),
    "addDataset3D": (lambda lib: lib.KIVO_G_addDataset3D(None, 0.0, None, None, None), None),
}


@pytest.mark.parametrize("call, neutral", NULL_GROUP_CALLS.values(), ids=NULL_GROUP_CALLS.keys())
def test_null_group_handle(lib, call, neutral):
    assert call(lib) == neutral
    assert_status(lib, "Err_IncompatibleDatasetGroup")


NULL_DATASET_CALLS = {
    "group": (lambda lib: lib.KIVO_D_group(None), None),
    "valueCount": (lambda lib: lib.KIVO_D_valueCount(None), 0),
    "time": (lambda lib: "nan" if math.isnan(lib.KIVO_D_time(None)) else "number", "nan"),
    "isValid": (lambda lib: lib.KIVO_D_isValid(None), False),
    "data": (lambda lib: lib.KIVO_D_data(None, 0, 1, SCALAR, pointer(np.zeros(1))), 0),
}


@pytest.mark.parametrize("call, neutral", NULL_DATASET_CALLS.values(), ids=NULL_DATASET_CALLS.keys())
def test_null_dataset_handle(lib, call, neutral):
    assert call(lib) == neutral
    assert_status(lib, "Err_IncompatibleDataset")
