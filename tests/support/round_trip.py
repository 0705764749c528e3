"""Write-read round trips for every driver, fed by tables.

A row names a format (how a driver writes and reads a mesh and its groups), a
geometry and what else the mesh carries (groups, metadata). `write_read`
builds the mesh in memory, writes it, reads it back and compares everything
the C interface tells about it, bit for bit (`snapshot`); then it writes the
mesh it read and checks that the same bytes come out. A new driver's round
trip is a few rows in tests/library/test_round_trips.py."""

from dataclasses import dataclass
from functools import partial

import numpy as np
import pytest

from support.core_helpers import assert_status
from support.kivo_ctypes import EDGES, FACES, OPTIONAL_DRIVERS, VERTICES, VOLUMES
from support.ply_cases import (
    NAN_WITH_PAYLOAD,
    add_group,
    add_steps,
    add_volume_steps,
    build_geometry,
    snapshot,
    values_for,
)


@dataclass(frozen=True)
class Format:
    """How a driver writes a mesh and its groups, and reads them back."""

    name: str
    mesh_driver: bytes  # creates, saves and loads the mesh file
    suffix: str  # of the mesh file
    group_driver: bytes  # the groups are added with this driver
    group_suffix: str = ""  # when set, each group has a file of its own, written when its edit mode closes
    largest_face: int = 1 << 30
    holds_edges: bool = True
    keeps_nan_payloads: bool = True  # text formats write every NaN as "nan"
    nan_marks_inactive: bool = False  # NaN values are written as inactive elements (status flags)
    holds_z: bool = True
    mixed_faces: bool = True  # faces of different sizes in one mesh


PLY = Format("PLY", b"PLY", ".ply", b"PLY")
MESH_2DM = Format(
    "2DM", b"2DM", ".2dm", b"PLY", largest_face=4, keeps_nan_payloads=False
)  # 2DM keeps material groups only
DAT = Format(
    "DAT",
    b"2DM",
    ".2dm",
    b"DAT",
    group_suffix=".dat",
    largest_face=4,
    keeps_nan_payloads=False,
    nan_marks_inactive=True,
)
UGRID = Format("Ugrid", b"Ugrid", ".nc", b"Ugrid")
# Groups on edges are added with PLY: GMSH writes them with the mesh only.
GMSH = Format("GMSH", b"GMSH", ".msh", b"PLY", largest_face=4, keeps_nan_payloads=False)
# Vertex groups only, written with the mesh; 4-byte reals unless the mesh asks for 8.
SELAFIN = Format(
    "SELAFIN",
    b"SELAFIN",
    ".slf",
    b"SELAFIN",
    largest_face=4,
    holds_edges=False,
    keeps_nan_payloads=False,
    holds_z=False,
    mixed_faces=False,
)
# VTK: binary VTU and ASCII legacy files hold one step of each group, vertex
# groups before face and edge groups (point data, then cell data).
VTU = Format("VTU", b"VTK", ".vtu", b"VTK")
VTK_LEGACY = Format("VTK legacy", b"VTK", ".vtk", b"VTK", keeps_nan_payloads=False)


# ---------------------------------------------------------------------------
# Geometries: (vertices, faces, edges).

GEOMETRIES = {
    "triangles, quad and edges": (
        np.array([[0, 0, 0], [1, 0, 0.5], [1, 1, 1], [0, 1, 2], [0.5, 2, 3]], dtype=float) / 3,
        [[0, 1, 2], [0, 2, 3], [2, 4, 3, 1]],
        [(0, 1), (3, 4), (4, 0)],
    ),
    # 4 + 5 + 3 indices are as many as three quads'.
    "faces of 4, 5 and 3 vertices": (
        np.array([[0, 0, 0], [1, 0, 0], [1.5, 1, 0], [0.5, 1.5, 0], [-0.5, 1, 0], [1, 2, 1]], dtype=float),
        [[0, 1, 2, 3], [0, 1, 2, 3, 4], [3, 4, 5]],
        [],
    ),
    "one face of 300 vertices": (
        np.column_stack([np.cos(np.arange(300) / 48), np.sin(np.arange(300) / 48), np.zeros(300)]),
        [list(range(300)), [0, 1, 2]],
        [],
    ),
    "points only": (np.array([[1e300, -1e-300, NAN_WITH_PAYLOAD], [2, 3, 4], [5, 6, 7]], dtype=float), [], [(0, 2)]),
    "empty": (np.zeros((0, 3)), [], []),
    # Coordinates a text format could round badly.
    "awkward coordinates": (
        np.array(
            [
                (1 / 3, -0.0, 1e-300),
                (2.0**53 + 2, 5e-324, -1.7976931348623157e308),
                (0.1, 0.2, 0.30000000000000004),
                (123456.789, -98765.4321, 7.0),
                (1e22, 1e-7, 3.0),
            ]
        ),
        [[0, 1, 2], [1, 2, 3, 4], [4, 3, 0]],
        [(0, 4), (2, 3)],
    ),
    # Plane meshes of one face size, coordinates that 4-byte reals hold.
    "plane triangles": (
        np.array([[0, 0, 0], [0.5, 0, 0], [1.25, -0.125, 0], [0, 1, 0], [0.75, 1, 0], [2.0**20, 2.0**-20, 0]]),
        [[0, 1, 3], [1, 4, 3], [1, 2, 4], [2, 5, 4]],
        [],
    ),
    "plane quadrilaterals": (
        np.array([(x * 0.25, y * 3.5 - 100, 0.0) for y in range(3) for x in range(3)]),
        [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]],
        [],
    ),
}
# Those add nothing for formats that keep z and mix face sizes.
PLANE_GEOMETRIES = {"plane triangles", "plane quadrilaterals"}


def has_nan_payloads(values):
    bits = np.asarray(values, dtype=np.float64).view(np.uint64)
    return bool((np.isnan(values) & (bits & ~np.uint64(1 << 63) != np.array(np.nan).view(np.uint64))).any())


def geometries_for(format):
    """The geometries a format holds."""
    return [
        name
        for name, (vertices, faces, edges) in GEOMETRIES.items()
        if all(len(face) <= format.largest_face for face in faces)
        and (format.holds_edges or not edges)
        and (format.keeps_nan_payloads or not has_nan_payloads(vertices))
        and (format.holds_z or not vertices[:, 2].any())
        and (format.mixed_faces or len({len(face) for face in faces}) <= 1)
        and (name not in PLANE_GEOMETRIES or not (format.holds_z and format.mixed_faces))
    ]


# ---------------------------------------------------------------------------
# What a mesh carries besides its geometry. Each kind takes `add(name,
# location, scalar=True)`, which adds a group the way the row's format wants.


def plain_vertex_group(lib, mesh, add):
    add_steps(lib, add("depth", VERTICES), mesh, VERTICES, [0.0])


def plain_groups_everywhere(lib, mesh, add):
    for name, location in [("bed level", FACES), ("roughness", FACES), ("flux", EDGES), ("depth", VERTICES)]:
        add_steps(lib, add(name, location), mesh, location, [0.0], seed=location)


def vector_groups(lib, mesh, add):
    add_steps(lib, add("velocity", VERTICES, scalar=False), mesh, VERTICES, [0.0], scalar=False)
    add_steps(lib, add("discharge", FACES, scalar=False), mesh, FACES, [2.5, 5.0], scalar=False)


def time_steps(lib, mesh, add):
    add_steps(lib, add("water level", VERTICES), mesh, VERTICES, [0.0, 0.25, 1 / 3, 1e9])
    add_steps(lib, add("odd times", EDGES), mesh, EDGES, [-0.0, float("inf"), 5e-324])
    add_steps(lib, add("late", FACES), mesh, FACES, [7.5])


def times_and_metadata(lib, mesh, add):
    group = add("depth", VERTICES)
    add_steps(lib, group, mesh, VERTICES, [0.0, 1.0])
    lib.KIVO_G_setReferenceTime(group, b"2024-02-29T13:45:00+01:00")
    for key, value in [("units", "m"), ("note", "50% of it, \u00e9t\u00e9 \t\n\r"), ("empty", ""), ("", "no key")]:
        lib.KIVO_G_setMetadata(group, key.encode(), value.encode())
    lib.KIVO_M_setProjection(mesh, b'PROJCS["WGS 84 / UTM 33N", UNIT["m",1]]\n')
    for key, value in [
        ("source", "survey 2024"),
        ("comment", "first line\nsecond line"),
        ("obj_info", "made here"),
        ("\u00e9", "%41"),
    ]:
        lib.KIVO_M_setMetadata(mesh, key.encode(), value.encode())


def groups_without_datasets(lib, mesh, add):
    add("empty on faces", FACES)
    add("empty vector", VERTICES, scalar=False)
    add("empty volumes", VOLUMES)
    lib.KIVO_G_closeEditMode(lib.KIVO_M_datasetGroup(mesh, 0))


def awkward_names(lib, mesh, add):
    for name, location in [
        ("x", VERTICES),
        ("depth", VERTICES),
        ("depth", VERTICES),
        ("vertex_indices", FACES),
        ("vertex1", EDGES),
        ("kivo0_0", VERTICES),
        ("h\u00f6he \u6c34", FACES),
        ("100%", EDGES),
        ("comment", VERTICES),
        ("end_header", FACES),
    ]:
        add_steps(lib, add(name, location), mesh, location, [0.0])


def active_flags(lib, mesh, add):
    faces = lib.KIVO_M_faceCount(mesh)
    flags = [(f + 1) % 2 for f in range(faces)]
    add_steps(lib, add("wet", FACES), mesh, FACES, [0.0], active=flags)
    add_steps(lib, add("speed", VERTICES, scalar=False), mesh, VERTICES, [0.0, 1.0], scalar=False, active=[1] * faces)


def volumes(lib, mesh, add):
    add_volume_steps(lib, add("temperature", VOLUMES), mesh, [0.0])
    add_volume_steps(lib, add("current", VOLUMES, scalar=False), mesh, [0.0, 3.0], scalar=False)


def everything_interleaved(lib, mesh, add):
    volumes(lib, mesh, add)
    time_steps(lib, mesh, add)
    plain_groups_everywhere(lib, mesh, add)
    awkward_names(lib, mesh, add)
    active_flags(lib, mesh, add)


def materials(lib, mesh, add):
    """2DM material columns: one-step scalar groups on faces and edges."""
    for name, location in [("Material", FACES), ("Material 2", FACES), ("Material", EDGES)]:
        count = {FACES: lib.KIVO_M_faceCount, EDGES: lib.KIVO_M_edgeCount}[location](mesh)
        if count:
            values = np.arange(count, dtype=float) * -1.5 + (1e-9 if name.endswith("2") else 7)
            group = add(name, location)
            assert lib.KIVO_G_addDataset(group, 0.0, values.ctypes.data, None), lib.KIVO_LastMessage()


def mesh_name(lib, mesh, add):
    lib.KIVO_M_setMetadata(mesh, b"name", b'say "hi"')


def result_steps(lib, mesh, add):
    """DAT results: several steps of scalars on vertices with a reference
    time, vectors on faces, doubles a text could round badly."""
    depth = add("depth", VERTICES)
    add_steps(lib, depth, mesh, VERTICES, [0.0, 1 / 3, 1e6 + 0.1])
    lib.KIVO_G_setReferenceTime(depth, b"2001-02-03T04:05:06.789")
    add_steps(lib, add("flow", FACES, scalar=False), mesh, FACES, [-2.5, 7.0], scalar=False, seed=3)


def dry_faces(lib, mesh, add):
    """DAT results with status flags: inactive faces hold no values (NaN)."""
    faces = lib.KIVO_M_faceCount(mesh)
    flags = np.array([f % 2 for f in range(faces)], dtype=np.int32)
    group = add("wet depth", FACES)
    for step, time in enumerate([0.0, 0.5]):
        values = np.where(flags == 1, np.arange(faces) + 0.25 * step, np.nan)
        assert lib.KIVO_G_addDataset(group, time, values.ctypes.data, flags.ctypes.data), lib.KIVO_LastMessage()


def steps_in_time_order(lib, mesh, add):
    """time_steps with each group's times increasing, for formats that read
    the steps of a group back in the order of their times."""
    add_steps(lib, add("water level", VERTICES), mesh, VERTICES, [0.0, 0.25, 1 / 3, 1e9])
    add_steps(lib, add("odd times", EDGES), mesh, EDGES, [-0.0, 5e-324, float("inf")])
    add_steps(lib, add("late", FACES), mesh, FACES, [7.5])


def binary_msh(lib, mesh, add):
    """A mesh that asks for binary MSH, with groups on every location."""
    lib.KIVO_M_setMetadata(mesh, b"gmsh:encoding", b"binary")
    plain_groups_everywhere(lib, mesh, add)
    vector_groups(lib, mesh, add)


def selafin_results(lib, mesh, add, precision):
    """SELAFIN results: vertex groups on one time axis and one reference time
    (the DATE record), units, a vector pair, the title and the precision,
    values and times (in seconds in the file) that the reals of `precision` hold."""
    lib.KIVO_M_setMetadata(mesh, b"title", b"TIDAL RUN 3, \xc3\xa9t\xc3\xa9")
    lib.KIVO_M_setMetadata(mesh, b"selafin:precision", precision.encode())
    real = np.float32 if precision == "single" else np.float64
    vertices = lib.KIVO_M_vertexCount(mesh)
    times = [0.0, 0.25, 1 / 3, 36.0]
    for seed, (name, scalar, units, parts) in enumerate(
        [
            ("WATER DEPTH", True, "M", ()),
            ("VELOCITY", False, "M/S", ("VELOCITY U", "VELOCITY V")),
            ("FREE SURFACE", True, "", ()),
        ]
    ):
        group = add(name, VERTICES, scalar)
        lib.KIVO_G_setReferenceTime(group, b"2021-06-30T12:05:00")
        if units:
            lib.KIVO_G_setMetadata(group, b"units", units.encode())
        for key, part in zip((b"selafin:x_name", b"selafin:y_name"), parts, strict=False):  # no names for scalars
            lib.KIVO_G_setMetadata(group, key, part.encode())
        for step, time in enumerate(times):
            with np.errstate(over="ignore"):  # -1e308 becomes a 4-byte -inf
                values = values_for(vertices, 1 if scalar else 2, 10 * seed + step).astype(real).astype(np.float64)
            assert lib.KIVO_G_addDataset(group, time, values.ctypes.data, None), lib.KIVO_LastMessage()


def single_precision_results(lib, mesh, add):
    selafin_results(lib, mesh, add, "single")


def double_precision_results(lib, mesh, add):
    selafin_results(lib, mesh, add, "double")


def point_then_cell_groups(lib, mesh, add):
    """Groups in the order a VTK file gives them back: vertices, then faces, then edges."""
    add_steps(lib, add("depth", VERTICES), mesh, VERTICES, [0.0])
    add_steps(lib, add("velocity", VERTICES, scalar=False), mesh, VERTICES, [0.0], scalar=False)
    if lib.KIVO_M_faceCount(mesh):
        add_steps(lib, add("bed level", FACES), mesh, FACES, [0.0], seed=FACES)
        add_steps(lib, add("discharge", FACES, scalar=False), mesh, FACES, [0.0], scalar=False)
    if lib.KIVO_M_edgeCount(mesh):
        add_steps(lib, add("flux", EDGES), mesh, EDGES, [0.0], seed=EDGES)
        add_steps(lib, add("100% h\u00f6he", EDGES), mesh, EDGES, [0.0])


def nothing(lib, mesh, add):
    pass


# ---------------------------------------------------------------------------


def write_read(lib, load, new_mesh, tmp_path, format, geometry, extras=nothing):
    """Builds a mesh, writes it with `format`, reads it back and checks that
    everything came back bit for bit and that writing it again gives the same
    bytes. Returns the mesh read back and the path of its file."""
    if format.mesh_driver in OPTIONAL_DRIVERS and not lib.KIVO_driverFromName(format.mesh_driver):
        lib.KIVO_ResetStatus()
        pytest.skip(f"the library was built without the {format.name} driver")
    mesh = new_mesh(format.mesh_driver)
    build_geometry(lib, mesh, *GEOMETRIES[geometry])
    group_files = []

    def add(name, location, scalar=True):
        file = b""
        if format.group_suffix:
            group_files.append(tmp_path / f"group{len(group_files)}{format.group_suffix}")
            file = str(group_files[-1]).encode()
        return add_group(lib, mesh, name, location, scalar, file=file, driver=format.group_driver)

    extras(lib, mesh, add)
    if format.group_suffix:
        for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
            lib.KIVO_G_closeEditMode(lib.KIVO_M_datasetGroup(mesh, g))
    assert_status(lib, "No_Err")
    before = snapshot(lib, mesh)

    first, second = tmp_path / f"first{format.suffix}", tmp_path / f"second{format.suffix}"
    lib.KIVO_SaveMesh(mesh, str(first).encode(), format.mesh_driver)
    assert_status(lib, "No_Err")
    loaded = load(first)
    assert loaded, lib.KIVO_LastMessage()
    assert lib.KIVO_M_driverName(loaded) == format.mesh_driver
    for path in group_files:
        lib.KIVO_M_LoadDatasets(loaded, str(path).encode())
    assert_status(lib, "No_Err")
    after = snapshot(lib, loaded)
    if format.nan_marks_inactive:
        take_faces_made_inactive_by_nan(before, after, GEOMETRIES[geometry][1])
    assert after == before
    # Writing what was read gives the same bytes: nothing drifts.
    lib.KIVO_SaveMesh(loaded, str(second).encode(), format.mesh_driver)
    assert_status(lib, "No_Err")
    assert second.read_bytes() == first.read_bytes()
    return loaded, first


def take_faces_made_inactive_by_nan(before, after, faces):
    """Checks that the faces a format turned inactive are faces with a NaN
    value (or a NaN vertex, for vertex data), then gives `before` those flags."""
    for written, read in zip(before["groups"], after["groups"], strict=True):
        for step, back in zip(written["datasets"], read["datasets"], strict=True):
            if "active" not in step:
                continue
            old, new = np.frombuffer(step["active"], np.int32), np.frombuffer(back["active"], np.int32)
            width = 1 if written["scalar"] else 2
            missing = np.isnan(np.frombuffer(step["values"], np.float64).reshape(-1, width)).all(axis=1)
            assert not ((old == 0) & (new == 1)).any()
            for face in np.flatnonzero((old == 1) & (new == 0)):
                assert missing[face] if written["location"] == FACES else missing[faces[face]].any()
            step["active"] = back["active"]


def in_mesh_groups(lib, mesh, driver=b"PLY"):
    """`add` for a kind whose groups live in the mesh's file."""
    return partial(add_group, lib, mesh, driver=driver)
