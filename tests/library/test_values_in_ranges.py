"""Values of datasets still in their file, asked a chunk at a time as the
module asks them: every chunk is what a whole read gives, bit for bit, for
each lazy driver and layout (steps larger than one read-ahead window, read
forwards, backwards and in chunks larger than a window); a file changed
during a pass over a step is refused before the pass ends; threads reading
different steps of one group each get their own values."""

import os
import struct
import threading

import netCDF4
import numpy as np
import pytest

from support.core_helpers import CHUNK, add_faces, add_vertices, assert_status, create_mesh, pointer
from support.file_changes import replace_by_rename, rewrite_in_place, rewrite_keeping_times
from support.kivo_ctypes import SCALAR, VECTOR
from support.msh_files import Data, Element, Model, msh22, msh41
from support.selafin_files import record, selafin_bytes

NODES = 40_000  # more values than one window holds, for scalars and for vectors
STEPS = 3


def oracle(seed, real="f8"):
    """Scalar and vector values per step, exact in the file's precision; -0.0 kept."""
    rng = np.random.default_rng(seed)
    scalar = [rng.normal(size=NODES).astype(real).astype("f8") for _ in range(STEPS)]
    vector = [rng.normal(size=(NODES, 2)).astype(real).astype("f8") for _ in range(STEPS)]
    scalar[0][7] = -0.0
    return {"scalar": scalar, "vector": vector}


XY = np.column_stack([np.arange(NODES) * 1.0, np.arange(NODES) % 7 * 1.0])


# ---- files: each builder writes `path` from an oracle and names its groups ----


def selafin_file(path, values, endian, real, apart):
    """U and V of the vector stored next to each other, or with the scalar between them."""
    names = [("VELOCITY U", "M/S"), ("DEPTH", "M"), ("VELOCITY V", "M/S")]
    order = [0, 1, 2] if apart else [1, 0, 2]
    steps = []
    for s in range(STEPS):
        columns = [values["vector"][s][:, 0], values["scalar"][s], values["vector"][s][:, 1]]
        steps.append((float(s), [columns[i] for i in order]))
    path.write_bytes(
        selafin_bytes(XY[:, 0], XY[:, 1], [[1, 2, 3]], [names[i] for i in order], steps, endian=endian, real=real)
    )
    return {"DEPTH": "scalar", "VELOCITY": "vector"}


def binary_dat(path, values, endian, float_size, vector):
    f = endian + ("f4" if float_size == 4 else "f8")
    out = struct.pack(endian + "i", 3000) + struct.pack(endian + "6i", 100, 3, 110, float_size, 120, 1)
    out += struct.pack(endian + "5i", 140 if vector else 130, 170, NODES, 180, 1)
    out += struct.pack(endian + "i", 190) + b"d".ljust(40, b" ")
    for s in range(STEPS):
        out += struct.pack(endian + "i", 200) + b"\0" + struct.pack(endian + ("f" if float_size == 4 else "d"), s)
        out += np.asarray(values["vector" if vector else "scalar"][s], dtype=f).tobytes()
    path.write_bytes(out + struct.pack(endian + "i", 210))
    return {"d": "vector" if vector else "scalar"}


def dat_binary(kind):
    endian, size, vector = kind

    def write(path, values):
        return binary_dat(path, values, endian, size, vector)

    return write


def ascii_dat(path, values):
    lines = ["DATASET", 'OBJTYPE "mesh2d"', "BEGVEC", f"ND {NODES}", "NC 1", 'NAME "flow"']
    for s in range(STEPS):
        lines.append(f"TS 0 {s}")
        lines += [f"{float(x)!r} {float(y)!r}" for x, y in values["vector"][s]]
    path.write_text("\n".join([*lines, "ENDDS", ""]))
    return {"flow": "vector"}


def msh_file(version, binary, order="<"):
    def write(path, values):
        nodes = [(i + 1, x, y, 0.0) for i, (x, y) in enumerate(XY)]
        data = []
        for s in range(STEPS):
            data.append(
                Data("NodeData", "depth", float(s), s, 1, [(i + 1, (v,)) for i, v in enumerate(values["scalar"][s])])
            )
            flow = [(i + 1, (x, y, 0.0)) for i, (x, y) in enumerate(values["vector"][s])]
            data.append(Data("NodeData", "flow", float(s), s, 3, flow))
        model = Model(nodes=nodes, elements=[Element(1, 2, (1, 2, 3))], data=data)
        write_msh = msh41 if version == 4 else msh22
        path.write_bytes(write_msh(model, binary=binary, order=order))
        return {"depth": "scalar", "flow": "vector"}

    return write


def ugrid_file(fmt):
    def write(path, values):
        with netCDF4.Dataset(path, "w", format=fmt) as ds:
            ds.createDimension("nNodes", NODES)
            ds.createDimension("nFaces", 1)
            ds.createDimension("three", 3)
            ds.createDimension("time", None)
            mesh = ds.createVariable("mesh", "i4")
            mesh.cf_role = "mesh_topology"
            mesh.topology_dimension = 2
            mesh.node_coordinates = "node_x node_y"
            mesh.face_node_connectivity = "face_nodes"
            for axis, column in (("x", XY[:, 0]), ("y", XY[:, 1])):
                variable = ds.createVariable(f"node_{axis}", "f8", ("nNodes",))
                variable.standard_name = f"projection_{axis}_coordinate"
                variable[:] = column
            faces = ds.createVariable("face_nodes", "i4", ("nFaces", "three"))
            faces.cf_role = "face_node_connectivity"
            faces.start_index = 0
            faces[:] = [[0, 1, 2]]
            time = ds.createVariable("time", "f8", ("time",))
            time.units = "hours since 2000-01-01"
            time[:] = np.arange(STEPS)
            columns = {
                "depth": values["scalar"],
                "u": [v[:, 0] for v in values["vector"]],
                "v": [v[:, 1] for v in values["vector"]],
            }
            names = {"u": "sea_water_x_velocity", "v": "sea_water_y_velocity"}
            for name, steps in columns.items():
                variable = ds.createVariable(name, "f8", ("time", "nNodes"), fill_value=False)
                variable.mesh = "mesh"
                variable.location = "node"
                if name in names:
                    variable.standard_name = names[name]
                variable[:] = np.array(steps)
        return {"depth": "scalar", "sea_water_velocity": "vector"}

    return write


# case: (file name, writer, real type of its values, loaded onto a mesh in memory)
CASES = {
    "SELAFIN single big-endian": ("r.slf", lambda p, v: selafin_file(p, v, ">", "f", False), "f4", False),
    "SELAFIN double little-endian, vector apart": (
        "r.slf",
        lambda p, v: selafin_file(p, v, "<", "d", True),
        "f8",
        False,
    ),
    "DAT binary float32": ("d.dat", dat_binary(("<", 4, False)), "f4", True),
    "DAT binary float64 big-endian vector": ("d.dat", dat_binary((">", 8, True)), "f8", True),
    "DAT binary float32 big-endian vector": ("d.dat", dat_binary((">", 4, True)), "f4", True),
    "DAT ASCII vector": ("d.dat", ascii_dat, "f8", True),
    "GMSH 4.1 binary": ("m.msh", msh_file(4, True), "f8", False),
    "GMSH 2.2 binary big-endian": ("m.msh", msh_file(2, True, ">"), "f8", False),
    "GMSH 4.1 ASCII": ("m.msh", msh_file(4, False), "f8", False),
    "UGRID NetCDF-4": ("u.nc", ugrid_file("NETCDF4"), "f8", False),
    "UGRID classic": ("u.nc", ugrid_file("NETCDF3_CLASSIC"), "f8", False),
}


@pytest.fixture
def loaded(lib, load, tmp_path):
    """Factory: writes a case and loads it; gives the path, {name: (group, kind)} and the oracle."""
    meshes = []

    def make(case, seed=1):
        name, write, real, in_memory = CASES[case]
        path = tmp_path / name
        values = oracle(seed, real)
        kinds = write(path, values)
        if in_memory:
            mesh = create_mesh(lib)
            meshes.append(mesh)
            add_vertices(lib, mesh, np.column_stack([XY, np.zeros(NODES)]))
            add_faces(lib, mesh, [(0, 1, 2)])
            lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
        else:
            mesh = load(path)
        assert mesh, lib.KIVO_LastMessage()
        groups = {}
        for i in range(lib.KIVO_M_datasetGroupCount(mesh)):
            group = lib.KIVO_M_datasetGroup(mesh, i)
            group_name = lib.KIVO_G_name(group).decode()
            if group_name in kinds:
                groups[group_name] = (group, kinds[group_name])
        assert sorted(groups) == sorted(kinds)
        return path, groups, values

    yield make
    for mesh in meshes:
        lib.KIVO_CloseMesh(mesh)


def read_chunks(lib, dataset, kind, chunks):
    """The values of a dataset asked as (start, count) chunks; the first failure's chunk index, or None."""
    width = 1 if kind == "scalar" else 2
    out = np.full(NODES * width, -12345.0)
    for index, (start, count) in enumerate(chunks):
        got = lib.KIVO_D_data(dataset, start, count, SCALAR if width == 1 else VECTOR, pointer(out[start * width :]))
        if got != count:
            return out, index
    return out, None


def forward(size):
    return [(start, min(size, NODES - start)) for start in range(0, NODES, size)]


PATTERNS = {
    "as the module asks": forward(CHUNK),
    "backwards": forward(CHUNK)[::-1],
    "larger than a window": [(0, 5000), (5000, 33000), (38000, NODES - 38000)],
    "skipping about": [(30000, 1000), (100, 900), (39000, 1000), (0, 100), (1000, 29000), (31000, 8000)],
}


@pytest.mark.parametrize("case", CASES)
def test_chunks_give_the_values_of_a_whole_read(lib, loaded, case):
    _, groups, values = loaded(case)
    for group, kind in groups.values():
        for step in (0, STEPS - 1, 1):
            dataset = lib.KIVO_G_dataset(group, step)
            whole, failed = read_chunks(lib, dataset, kind, [(0, NODES)])
            assert failed is None, lib.KIVO_LastMessage()
            assert whole.tobytes() == values[kind][step].tobytes()
            for pattern, chunks in PATTERNS.items():
                chunked, failed = read_chunks(lib, dataset, kind, chunks)
                assert failed is None, (pattern, lib.KIVO_LastMessage())
                assert chunked.tobytes() == whole.tobytes(), pattern


CHANGES = {
    "rewritten in place": lambda path, other: rewrite_in_place(path, other),
    "rewritten keeping its times": lambda path, other: rewrite_keeping_times(path, other),
    "replaced by rename": lambda path, other: replace_by_rename(path, other),
    "cut short": lambda path, other: os.truncate(path, len(other) // 2),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("case", CASES)
def test_a_file_changed_during_a_pass_is_refused_before_it_ends(lib, loaded, case, change):
    path, groups, _ = loaded(case)
    # Other values in the same layout: digits shifted in the middle of the file.
    other = bytearray(path.read_bytes())
    middle = len(other) // 2
    other[middle : middle + 4096] = bytes(b + 1 if 0x30 <= b < 0x39 else b for b in other[middle : middle + 4096])
    other_bytes = bytes(other)
    group, kind = next(iter(groups.values()))
    chunks = forward(CHUNK)
    dataset = lib.KIVO_G_dataset(group, 1)
    assert read_chunks(lib, dataset, kind, chunks[:1])[1] is None
    CHANGES[change](path, other_bytes)
    lib.KIVO_ResetStatus()
    _, failed = read_chunks(lib, dataset, kind, chunks[1:])
    assert failed is not None
    assert_status(lib, "Err_InvalidData")
    assert str(path) in lib.KIVO_LastMessage().decode()


@pytest.mark.parametrize(
    "case", ["SELAFIN single big-endian", "DAT binary float32", "GMSH 4.1 binary", "DAT ASCII vector"]
)
def test_threads_reading_steps_of_one_group_each_get_their_own(lib, loaded, case):
    _, groups, values = loaded(case)
    group, kind = next(iter(groups.values()))
    results, failures = {}, []

    def read(step):
        dataset = lib.KIVO_G_dataset(group, step)
        for round_ in range(4):
            out, failed = read_chunks(lib, dataset, kind, forward(CHUNK))
            if failed is not None or out.tobytes() != values[kind][step].tobytes():
                failures.append((step, round_))
        results[step] = True

    threads = [threading.Thread(target=read, args=(step % STEPS,)) for step in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and len(results) == STEPS


@pytest.mark.parametrize("marker", ["leading", "trailing"])
def test_selafin_record_markers_are_checked_by_a_read_of_any_range(lib, loaded, tmp_path, marker):
    """A value record whose marker is wrong fails every read of it, also one
    that starts or ends inside it."""
    path, _groups, _ = loaded("SELAFIN single big-endian")
    data = bytearray(path.read_bytes())
    payload = struct.pack(">i", NODES * 4)
    # The last step's records: time, DEPTH, VELOCITY U, VELOCITY V.
    at = len(data) - 2 * len(record(b"\0" * NODES * 4))
    assert data[at : at + 4] == payload
    offset = at if marker == "leading" else at + 4 + NODES * 4
    data[offset : offset + 4] = struct.pack(">i", 12)
    broken = tmp_path / "broken.slf"
    broken.write_bytes(bytes(data))
    mesh = lib.KIVO_LoadMesh(str(broken).encode())
    try:
        velocity = next(
            lib.KIVO_M_datasetGroup(mesh, i)
            for i in range(lib.KIVO_M_datasetGroupCount(mesh))
            if lib.KIVO_G_name(lib.KIVO_M_datasetGroup(mesh, i)) == b"VELOCITY"
        )
        dataset = lib.KIVO_G_dataset(velocity, STEPS - 1)
        for chunks in ([(20000, 1024)], [(0, 1024)], [(NODES - 1024, 1024)], [(0, NODES)]):
            lib.KIVO_ResetStatus()
            assert read_chunks(lib, dataset, "vector", chunks)[1] == 0
            assert_status(lib, "Err_InvalidData")
            assert b"the markers of variable" in lib.KIVO_LastMessage()
        # The step before is whole.
        assert read_chunks(lib, lib.KIVO_G_dataset(velocity, 0), "vector", [(20000, 1024)])[1] is None
    finally:
        lib.KIVO_CloseMesh(mesh)
