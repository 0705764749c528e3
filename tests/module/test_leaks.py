"""Every public operation of the module, run a few thousand times, keeps the
reference counts of its arguments and the process's memory flat: on success
and on each error path.

A Python object left behind by each call shows in the count of the
interpreter's allocated blocks; what the native layer and the library keep
shows in the resident size of the process.
"""

import contextlib
import gc
import io
import os
import pickle
import sys

import numpy as np
import pytest

import kivo.libkivopython as lib
from support.group_helpers import (
    EDGES,
    FACES,
    MESH_2DM,
    POINTS,
    VOLUME_COUNTS,
    VOLUME_LEVELS,
    VOLUME_VALUES,
    build_mesh,
    level_counts,
    level_values,
    scalars,
)
from support.mesh_arrays import edge_array, face_array, vertex_array

ROUNDS = 2000
WARM_UP = 100


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Operation:
    """One call with its arguments, and the exception it is expected to raise."""

    def __init__(self, name, function, *arguments, raises=None, rounds=ROUNDS, **keywords):
        self.name, self.function, self.arguments, self.keywords, self.raises, self.rounds = (
            name,
            function,
            arguments,
            keywords,
            raises,
            rounds,
        )

    def run(self):
        if self.raises is None:
            return self.function(*self.arguments, **self.keywords)
        try:
            self.function(*self.arguments, **self.keywords)
        except self.raises:
            return None
        raise AssertionError(f"{self.name} did not raise {self.raises}")

    def watched(self, result):
        """The objects whose reference counts must not move: the arguments
        and a result of an earlier call (the same object again when the
        operation hands out a kept one), but for the objects the interpreter
        shares (small ints, None, booleans, interned names)."""
        owner = getattr(self.function, "__self__", None)
        objects = [
            self.function,
            *([owner] if owner is not None else []),
            *self.arguments,
            *self.keywords.values(),
            result,
        ]
        return [
            o for o in objects if not isinstance(o, (int, type(None))) and not (isinstance(o, str) and o.isidentifier())
        ]


def operations(folder):
    ply = folder / "square.ply"
    mesh = build_mesh()
    mesh.save(str(ply))
    mesh_2dm = folder / "square.2dm"
    mesh_2dm.write_text(MESH_2DM)
    dat = folder / "depth.dat"
    source = lib.PyMesh(str(mesh_2dm))
    depth = source.add_group("depth", file=str(dat), driver="DAT")
    depth.add_data(scalars(range(5)), 0.0)
    depth.save()

    loaded = lib.PyMesh(str(ply))
    group = mesh.add_group("depth", file=str(folder / "depth.ply"))
    group.add_data(scalars(range(5)), 0.5)
    volumes = mesh.add_group("volumes", location=lib.DataOnVolumes, file=str(folder / "volumes.ply"))
    volume_arrays = (scalars(VOLUME_VALUES), level_counts(VOLUME_COUNTS), level_values(VOLUME_LEVELS))
    volumes.add_volumetric(*volume_arrays, 1.0)
    copy_source = build_mesh()
    copy_source.add_group("depth", file=str(folder / "copied.ply")).add_data(scalars(range(5)), 0.5)
    bare = lib.DatasetGroup()
    closed = build_mesh()
    closed.__exit__(None, None, None)
    driver = lib.Driver("PLY")
    datasource = lib.Datasource(str(ply))

    vertices, faces, edges = vertex_array(POINTS), face_array(FACES), edge_array(EDGES)
    values, wrong_length = scalars(range(5)), scalars(range(4))
    plain = np.zeros(5)
    no_x = np.zeros(5, [("Y", "f8"), ("Z", "f8"), ("W", "f8")])
    swapped = vertices.astype([("X", ">f8"), ("Y", ">f8"), ("Z", ">f8")])
    bad_faces = np.array([(9, 0)], [("Vertices", "u4"), ("V0", "u4")])
    metadata = {"key": "value"}
    missing = str(folder / "missing.ply")
    out = str(folder / "out.ply")

    def fresh(setter, value):
        setattr(build_mesh(points=POINTS, faces=(), edges=()), setter, value)

    def fresh_group_add(array, time=0.0):
        build_mesh().add_group("g", file=str(folder / "fresh.ply")).add_data(array, time)

    def fresh_volumes_add(*arrays):
        build_mesh().add_group("v", location=lib.DataOnVolumes, file=str(folder / "fresh.ply")).add_volumetric(*arrays)

    def fresh_copy(what, other):
        getattr(build_mesh(), what)(other)

    def quiet_info(target):
        with contextlib.redirect_stdout(io.StringIO()):
            target.info()

    ops = [
        Operation("version_string", lib.version_string),
        Operation("version_string(1)", lib.version_string, 1, raises=TypeError),
        Operation("last_status", lib.last_status),
        Operation("driver_count", lib.driver_count),
        Operation("drivers", lib.drivers),
        Operation("Driver(name)", lib.Driver, "PLY"),
        Operation("Driver(index)", lib.Driver, 1.5),
        Operation("Driver(unknown)", lib.Driver, "no such driver"),
        Operation("Driver()", lib.Driver, raises=IndexError),
        Operation("Driver(bytes)", lib.Driver, b"PLY", raises=TypeError),
        Operation("Driver(keyword)", lib.Driver, x=0, raises=TypeError),
        Operation("Driver.write_dataset_capability", driver.write_dataset_capability, lib.DataOnFaces),
        Operation("Driver.write_dataset_capability(str)", driver.write_dataset_capability, "x", raises=TypeError),
        Operation("pickle Driver", pickle.dumps, driver, raises=TypeError),
        Operation("Datasource(file)", lib.Datasource, str(ply)),
        Operation("Datasource(file, driver)", lib.Datasource, str(ply), "PLY"),
        Operation("Datasource(no driver fits)", lib.Datasource, "a.nothing", raises=ValueError),
        Operation("Datasource(driver_name=5)", lib.Datasource, str(ply), 5, raises=TypeError),
        Operation("Datasource.meshes", getattr, datasource, "meshes"),
        Operation("Datasource.mesh_name_string", datasource.mesh_name_string),
        Operation("Datasource.load", datasource.load),
        Operation("Datasource.load(9)", datasource.load, 9, raises=IndexError),
        Operation("Datasource.add_mesh", datasource.add_mesh, "m"),
        Operation("Datasource.add_mesh(5)", datasource.add_mesh, 5, raises=TypeError),
        Operation("Datasource ==", datasource.__eq__, loaded),
        Operation("Datasource == 5", datasource.__eq__, 5, raises=AttributeError),
        Operation("PyMesh()", lib.PyMesh),
        Operation("PyMesh(name)", lib.PyMesh, "PLY"),
        Operation("PyMesh(driver)", lib.PyMesh, driver),
        Operation("PyMesh(file)", lib.PyMesh, str(ply)),
        Operation("PyMesh(missing)", lib.PyMesh, missing, raises=ValueError),
        Operation("PyMesh(5)", lib.PyMesh, 5, raises=ValueError),
        Operation("PyMesh(keyword)", lib.PyMesh, x=1, raises=TypeError),
        Operation("PyMesh with", lambda: build_mesh().__exit__(None, None, None)),
        Operation("PyMesh.__exit__()", loaded.__exit__, raises=TypeError),
        Operation("PyMesh.uri = ...", setattr, loaded, "uri", f'PLY:"{ply}":m'),
        Operation("PyMesh.uri = 5", setattr, loaded, "uri", 5, raises=TypeError),
        Operation("del PyMesh.uri", delattr, loaded, "uri", raises=NotImplementedError),
        Operation("PyMesh.projection = ...", setattr, loaded, "projection", "".join(["EPSG:", "4326"])),
        Operation("PyMesh.projection = 5", setattr, loaded, "projection", 5, raises=TypeError),
        Operation("PyMesh.metadata = ...", setattr, loaded, "metadata", metadata),
        Operation("PyMesh.metadata = list", setattr, loaded, "metadata", [], raises=TypeError),
        Operation("PyMesh.metadata = closed", setattr, closed, "metadata", metadata, raises=ValueError),
        Operation("PyMesh.vertices = ...", fresh, "vertices", vertices),
        Operation("PyMesh.vertices = swapped", fresh, "vertices", swapped),
        Operation("PyMesh.vertices = no X", fresh, "vertices", no_x, raises=ValueError),
        Operation("PyMesh.vertices = plain", fresh, "vertices", plain, raises=TypeError),
        Operation("PyMesh.vertices = list", fresh, "vertices", [], raises=TypeError),
        Operation("PyMesh.faces = ...", fresh, "faces", faces),
        Operation("PyMesh.faces = bad", fresh, "faces", bad_faces, raises=ValueError),
        Operation("PyMesh.edges = ...", fresh, "edges", edges),
        Operation("PyMesh.edges = plain", fresh, "edges", plain, raises=TypeError),
        Operation("del PyMesh.faces", delattr, loaded, "faces", raises=NotImplementedError),
        Operation("PyMesh.info", quiet_info, loaded),
        Operation("PyMesh.info closed", quiet_info, closed, raises=ValueError),
        Operation("PyMesh.group(0)", loaded.group, 0),
        Operation("PyMesh.group(name)", mesh.group, "depth"),
        Operation("PyMesh.group(missing name)", mesh.group, "nothing"),
        Operation("PyMesh.group(str index)", mesh.group, b"0", raises=TypeError),
        Operation("PyMesh.get_metadata", loaded.get_metadata, "key"),
        Operation("PyMesh.get_metadata(1)", loaded.get_metadata, 1, raises=TypeError),
        Operation("PyMesh.add_metadata", loaded.add_metadata, "key", "value"),
        Operation("PyMesh.add_metadata closed", closed.add_metadata, "key", "value", None),
        Operation("PyMesh.add_metadata(bytes)", loaded.add_metadata, "key", b"v", raises=TypeError),
        # Each save writes and syncs a file: fewer rounds.
        Operation("PyMesh.save", mesh.save, out, rounds=ROUNDS // 8),
        Operation("PyMesh.save(uri, drv)", mesh.save, out, driver, rounds=ROUNDS // 8),
        Operation("PyMesh.save(bad driver)", mesh.save, 'NOPE:"x.ply"', raises=ValueError),
        Operation("PyMesh.save(5)", mesh.save, 5, raises=TypeError),
        Operation("PyMesh.add_group", lambda: build_mesh().add_group("g", file=out, location=2, vector=True)),
        Operation("PyMesh.add_group(copy)", lambda source: build_mesh().add_group(source), group),
        Operation(
            "PyMesh.add_group(no place)", lib.PyMesh("PLY").__exit__ and closed.add_group, "g", raises=ValueError
        ),
        Operation("PyMesh.add_group(bad driver)", mesh.add_group, "g", file=out, driver="nope", raises=ValueError),
        Operation("PyMesh.deep_copy", fresh_copy, "deep_copy", mesh),
        Operation("PyMesh.deep_copy(None)", fresh_copy, "deep_copy", None, raises=AttributeError),
        Operation("PyMesh.data_copy", fresh_copy, "data_copy", copy_source),
        Operation("PyMesh.data_copy(5)", fresh_copy, "data_copy", 5, raises=TypeError),
        Operation("PyMesh.load_datasets", lambda path: lib.PyMesh(str(mesh_2dm)).load_datasets(path), str(dat)),
        Operation("PyMesh.load_datasets(missing)", source.load_datasets, missing, raises=ValueError),
        Operation("PyMesh ==", mesh.__eq__, loaded),
        Operation("PyMesh == 5", mesh.__eq__, 5, raises=AttributeError),
        Operation("PyMesh <", lambda a, b: a < b, mesh, loaded, raises=TypeError),
        Operation("pickle PyMesh", pickle.dumps, mesh, raises=TypeError),
        Operation("DatasetGroup.reference_time = ...", setattr, group, "reference_time", "2020-01-01T00:00:00"),
        Operation("DatasetGroup.reference_time = 5", setattr, group, "reference_time", 5, raises=TypeError),
        Operation("DatasetGroup.metadata = ...", setattr, group, "metadata", metadata),
        Operation("DatasetGroup.metadata = list", setattr, group, "metadata", [], raises=TypeError),
        Operation("DatasetGroup.mesh = ...", setattr, group, "mesh", mesh),
        Operation("DatasetGroup.mesh = 3", setattr, group, "mesh", 3, raises=TypeError),
        Operation("del DatasetGroup.mesh", delattr, group, "mesh", raises=NotImplementedError),
        Operation("DatasetGroup.data", group.data, 0),
        Operation("DatasetGroup.data(9)", group.data, 9, raises=ValueError),
        Operation("DatasetGroup.data(str)", group.data, "0", raises=TypeError),
        Operation("DatasetGroup.dataset_time", group.dataset_time, 0),
        Operation("DatasetGroup.volumetric", volumes.volumetric, 0),
        Operation("DatasetGroup.volumetric(faces)", group.volumetric, 0, raises=ValueError),
        Operation("DatasetGroup.get_metadata", group.get_metadata, "key"),
        Operation("DatasetGroup.add_metadata", group.add_metadata, "key", "value"),
        Operation("DatasetGroup.add_metadata(None)", group.add_metadata, "key", "value", None, raises=TypeError),
        Operation("DatasetGroup.save", group.save),
        Operation("DatasetGroup.add_data", fresh_group_add, values, 1.0),
        Operation("DatasetGroup.add_data(wrong length)", group.add_data, wrong_length, raises=ValueError),
        Operation("DatasetGroup.add_data(plain)", group.add_data, plain, raises=ValueError),
        Operation("DatasetGroup.add_data(list)", group.add_data, [0.0] * 5, raises=TypeError),
        Operation("DatasetGroup.add_volumetric", fresh_volumes_add, *volume_arrays),
        Operation("DatasetGroup.add_volumetric(list)", volumes.add_volumetric, [], [], [], raises=TypeError),
        Operation("DatasetGroup() data", bare.data, raises=ValueError),
        Operation("pickle DatasetGroup", pickle.dumps, group, raises=TypeError),
    ]
    for name in (
        "uri",
        "vertex_count",
        "face_count",
        "edge_count",
        "largest_face",
        "projection",
        "extent",
        "driver_name",
        "group_count",
        "groups",
        "metadata",
        "vertices",
        "faces",
        "edges",
    ):
        ops.append(Operation(f"PyMesh.{name}", getattr, loaded, name))
    ops.append(Operation("PyMesh.metadata closed", getattr, closed, "metadata", raises=ValueError))
    for name in (
        "location",
        "name",
        "dataset_count",
        "driver_name",
        "has_scalar",
        "is_temporal",
        "reference_time",
        "level_count",
        "minmax",
        "metadata",
        "vertex_count",
        "face_count",
        "edge_count",
        "mesh",
        "edit_mode",
        "uri",
    ):
        ops.append(Operation(f"DatasetGroup.{name}", getattr, group, name))
    for name in (
        "name",
        "long_name",
        "filters",
        "save_mesh_capability",
        "write_datasets_suffix",
        "mesh_load_capability",
    ):
        ops.append(Operation(f"Driver.{name}", getattr, driver, name))
    ops.append(Operation("Driver.name = ...", setattr, driver, "name", "x", raises=AttributeError))
    return ops


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    return operations(tmp_path_factory.mktemp("leaks"))


def test_every_operation_keeps_references_and_memory_flat(table):
    for operation in table:
        for _ in range(WARM_UP):
            operation.run()
    gc.collect()
    resident_before = resident_bytes()
    growing = []
    for operation in table:
        result = operation.run()
        gc.collect()
        counts = [sys.getrefcount(o) for o in operation.watched(result)]
        blocks = sys.getallocatedblocks()
        for _ in range(operation.rounds):
            operation.run()
        gc.collect()
        # One object left behind per call would be `rounds` blocks; caches of
        # the interpreter and of pathlib grow a little at first.
        grown = sys.getallocatedblocks() - blocks
        if [sys.getrefcount(o) for o in operation.watched(result)] != counts or grown > operation.rounds // 4:
            growing.append((operation.name, grown))
    assert growing == [], growing
    # A sanitizer's quarantine keeps freed memory resident on purpose; there the
    # reference counts and allocated blocks above are the check.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert resident_bytes() - resident_before < 4 * 2**20
