"""The process-wide status, the library functions and the driver registry."""

import ctypes
import re

import pytest

from support.core_helpers import STATUS, assert_status
from support.kivo_ctypes import OPTIONAL_DRIVERS

# In registry order: name, long name, filters, dataset suffix, loads, saves,
# writes datasets on vertices, faces, volumes, edges.
REGISTRY = [
    (b"2DM", b"SMS 2DM mesh", b"*.2dm", b"", True, True, (False, False, False, False)),
    (b"PLY", b"Stanford PLY polygon file", b"*.ply", b"ply", True, True, (True, True, True, True)),
    (b"DAT", b"SMS DAT dataset", b"*.dat", b"dat", False, False, (True, True, False, False)),
    (
        b"SELAFIN",
        b"TELEMAC Selafin",
        b"*.slf;;*.ser;;*.geo;;*.res;;*.srf",
        b"slf",
        True,
        True,
        (True, False, False, False),
    ),
    (b"Ugrid", b"UGRID NetCDF", b"*.nc", b"nc", True, True, (True, True, False, True)),
    (b"GMSH", b"Gmsh mesh", b"*.msh", b"msh", True, True, (True, True, False, False)),
    (b"VTK", b"VTK / VTU", b"*.vtk;;*.vtu;;*.pvd", b"vtu", True, True, (True, True, False, True)),
]


def test_status_set_read_reset(lib):
    assert_status(lib, "No_Err")
    lib.KIVO_SetStatus(1, STATUS["Warn_NodeNotUnique"], b"two nodes 7")
    assert_status(lib, "Warn_NodeNotUnique")
    assert lib.KIVO_LastMessage() == b"two nodes 7"
    # The level does not matter: a debug-level No_Err sets the status to No_Err.
    lib.KIVO_SetStatus(0, STATUS["Err_InvalidData"], b"bad")
    lib.KIVO_SetStatus(3, STATUS["No_Err"], b"out.ply")
    assert_status(lib, "No_Err")
    lib.KIVO_SetStatus(0, STATUS["Err_InvalidData"], None)
    assert lib.KIVO_LastMessage() == b""
    lib.KIVO_ResetStatus()
    assert_status(lib, "No_Err")
    assert lib.KIVO_LastMessage() == b""


@pytest.mark.parametrize("level, code", [(0, 17), (0, -1), (7, 99), (-2, 2**31 - 1)])
def test_status_outside_the_enumeration_is_invalid_data(lib, level, code):
    lib.KIVO_SetStatus(level, code, b"odd")
    assert_status(lib, "Err_InvalidData")
    assert str(code).encode() in lib.KIVO_LastMessage()


def test_logger_receives_every_status(lib):
    received = []
    callback_type = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)
    callback = callback_type(lambda level, status, message: received.append((level, status, message)))
    lib.KIVO_SetLoggerCallback.argtypes = [callback_type]
    lib.KIVO_SetLoggerCallback(callback)
    try:
        lib.KIVO_SetStatus(2, STATUS["No_Err"], b"note")
        lib.KIVO_driverFromName(b"NOPE")
    finally:
        lib.KIVO_SetLoggerCallback(callback_type())
    assert received[0] == (2, 0, b"note")
    assert received[1][:2] == (0, STATUS["Err_MissingDriver"])
    assert b"NOPE" in received[1][2]


def test_version_is_major_minor_patch(lib):
    assert re.fullmatch(rb"\d+\.\d+\.\d+", lib.KIVO_Version())


def test_registry_order_and_capabilities(lib):
    present = [row for row in REGISTRY if row[0] not in OPTIONAL_DRIVERS or lib.KIVO_driverFromName(row[0])]
    lib.KIVO_ResetStatus()
    assert lib.KIVO_driverCount() == len(present)
    for index, (name, long_name, filters, suffix, load, save, locations) in enumerate(present):
        driver = lib.KIVO_driverFromIndex(index)
        assert driver == lib.KIVO_driverFromName(name)
        assert lib.KIVO_DR_name(driver) == name
        assert lib.KIVO_DR_longName(driver) == long_name
        assert lib.KIVO_DR_filters(driver) == filters
        assert lib.KIVO_DR_writeDatasetsSuffix(driver) == suffix
        assert lib.KIVO_DR_meshLoadCapability(driver) is load
        assert lib.KIVO_DR_saveMeshCapability(driver) is save
        for location, expected in zip((1, 2, 3, 4), locations, strict=True):
            assert lib.KIVO_DR_writeDatasetsCapability(driver, location) is expected
        for location in (0, 5, -1, 99):
            assert lib.KIVO_DR_writeDatasetsCapability(driver, location) is False
    assert_status(lib, "No_Err")


def test_every_registered_driver_answers(lib):
    names = set()
    for index in range(lib.KIVO_driverCount()):
        driver = lib.KIVO_driverFromIndex(index)
        name = lib.KIVO_DR_name(driver)
        assert name and name not in names
        names.add(name)
        assert all(re.fullmatch(rb"\*\.\w+", f) for f in lib.KIVO_DR_filters(driver).split(b";;"))
    assert_status(lib, "No_Err")


@pytest.mark.parametrize(
    "lookup",
    [
        lambda lib: lib.KIVO_driverFromIndex(-1),
        lambda lib: lib.KIVO_driverFromIndex(lib.KIVO_driverCount()),
        lambda lib: lib.KIVO_driverFromName(b"NOPE"),
        lambda lib: lib.KIVO_driverFromName(b"ply"),  # names are exact
        lambda lib: lib.KIVO_driverFromName(b""),
        lambda lib: lib.KIVO_driverFromName(None),
    ],
    ids=["index -1", "index count", "unknown name", "lower case", "empty name", "null name"],
)
def test_unknown_driver_is_null_and_missing_driver(lib, lookup):
    assert lookup(lib) is None
    assert_status(lib, "Err_MissingDriver")


@pytest.mark.parametrize(
    "call, neutral",
    [
        (lambda lib: lib.KIVO_DR_name(None), b""),
        (lambda lib: lib.KIVO_DR_longName(None), b""),
        (lambda lib: lib.KIVO_DR_filters(None), b""),
        (lambda lib: lib.KIVO_DR_writeDatasetsSuffix(None), b""),
        (lambda lib: lib.KIVO_DR_meshLoadCapability(None), False),
        (lambda lib: lib.KIVO_DR_saveMeshCapability(None), False),
        (lambda lib: lib.KIVO_DR_writeDatasetsCapability(None, 1), False),
        (lambda lib: lib.KIVO_CreateMesh(None), None),
    ],
)
def test_null_driver_handle(lib, call, neutral):
    assert call(lib) == neutral
    assert_status(lib, "Err_MissingDriver")


def test_success_does_not_clear_an_earlier_status(lib):
    lib.KIVO_driverFromName(b"NOPE")
    assert lib.KIVO_driverFromName(b"PLY")
    assert lib.KIVO_DR_name(lib.KIVO_driverFromIndex(0)) == b"2DM"
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"PLY"))
    assert lib.KIVO_M_vertexCount(mesh) == 0
    lib.KIVO_CloseMesh(mesh)
    assert_status(lib, "Err_MissingDriver")
