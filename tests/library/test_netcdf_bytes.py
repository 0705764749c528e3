"""NetCDF files as bytes: classic headers and HDF5 superblocks are checked
before libnetcdf sees them (a long name overflowed a buffer, huge counts
allocated gigabytes, damaged NetCDF-4 files crash inside HDF5), and UGRID
saves that fail or are killed leave the old file and nothing else. Damaged
files are loaded in a child process."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import netCDF4
import numpy as np
import pytest

from support.child_process import child_environment

FINDINGS = Path(__file__).resolve().parent.parent / "fuzz_findings" / "ugrid"

LOADER = """
import sys
from support.kivo_ctypes import load_library, STATUS_NAMES
lib = load_library()
for path in sys.argv[1:]:
    lib.KIVO_ResetStatus()
    mesh = lib.KIVO_LoadMesh(path.encode())
    if mesh:
        lib.KIVO_CloseMesh(mesh)
    print(STATUS_NAMES[lib.KIVO_LastStatus()], lib.KIVO_LastMessage().decode(errors="replace"), flush=True)
"""


def load_in_child(*paths, timeout=60):
    """(status name, message) of loading each file, in one child process that must not crash."""
    child = subprocess.run(
        [sys.executable, "-c", LOADER, *map(str, paths)],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=timeout,
    )
    assert child.returncode == 0, f"the child died ({child.returncode}): {child.stderr[-2000:]}"
    return [tuple(line.split(" ", 1)) for line in child.stdout.splitlines()]


def write_mesh(path, fmt, long_names=False):
    """A UGRID mesh of 4 nodes and 1 quad; `long_names` gives a variable and
    attributes names of NC_MAX_NAME (256) bytes, the longest allowed."""
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.createDimension("nNodes", 4)
        ds.createDimension("nFaces", 1)
        ds.createDimension("nMax", 4)
        mesh = ds.createVariable("mesh", "i4")
        mesh.cf_role = "mesh_topology"
        mesh.topology_dimension = 2
        mesh.node_coordinates = "node_x node_y"
        mesh.face_node_connectivity = "face_nodes"
        for axis, values in (("x", [0.0, 1.0, 1.0, 0.0]), ("y", [0.0, 0.0, 1.0, 1.0])):
            ds.createVariable(f"node_{axis}", "f8", ("nNodes",))[:] = values
        nodes = ds.createVariable("face_nodes", "i4", ("nFaces", "nMax"))
        nodes.cf_role = "face_node_connectivity"
        nodes.start_index = 0
        nodes[:] = np.array([[0, 1, 2, 3]])
        if long_names:
            ds.setncattr("g" * 256, "global")
            ds.createVariable("v" * 256, "f8", ("nNodes",))[:] = 1.0
            ds.variables["v" * 256].setncattr("a" * 256, "x")


CLASSIC = {"CDF-1": "NETCDF3_CLASSIC", "CDF-2": "NETCDF3_64BIT_OFFSET", "CDF-5": "NETCDF3_64BIT_DATA"}


def count_width(fmt):
    return 8 if fmt == "NETCDF3_64BIT_DATA" else 4


def with_count(data, name, value, fmt, after=None):
    """The file with the count just before the header name `name` (its length)
    or, with `after`, the count `after` bytes past the name set to `value`."""
    width = count_width(fmt)
    # a name, not a text holding it: its length comes first
    at = data.index(len(name).to_bytes(width, "big") + name) + width
    if after is not None:
        at += len(name) + (-len(name)) % 4 + after
    else:
        at -= width
    return data[:at] + value.to_bytes(width, "big") + data[at + width :]


# Each damage of a classic header, and what the refusal says.
HEADER_DAMAGE = {
    # 0x2D16: the length that made libnetcdf write 11 KB past its caller's name buffer
    "dimension name length 0x2D16": (lambda d, f: with_count(d, b"nMax", 0x2D16, f), "longer than 256"),
    "variable name length 257": (lambda d, f: with_count(d, b"node_x", 257, f), "longer than 256"),
    "dimension length huge": (lambda d, f: with_count(d, b"nNodes", 0x7FFFFFF0, f, after=0), "truncated"),
    # past the name, the type and then the count of values
    "attribute value count huge": (lambda d, f: with_count(d, b"cf_role", 0x7FFFFFF0, f, after=4), "ends inside"),
    "dimension count huge": (lambda d, f: d[: 8 + count_width(f)] + b"\x7f" + d[9 + count_width(f) :], "ends inside"),
    "list tag damaged": (lambda d, f: d[: 4 + count_width(f)] + b"\0\0\0\x0b" + d[8 + count_width(f) :], "damaged"),
    "cut inside the header": (lambda d, f: d[:60], "ends inside"),
}


@pytest.mark.parametrize("fmt", CLASSIC.values(), ids=CLASSIC.keys())
def test_damaged_classic_headers_are_refused_before_libnetcdf_reads_them(tmp_path, fmt):
    good = tmp_path / "good.nc"
    write_mesh(good, fmt)
    data = good.read_bytes()
    paths = []
    for number, (damage, _) in enumerate(HEADER_DAMAGE.values()):
        paths.append(tmp_path / f"damaged{number}.nc")
        paths[-1].write_bytes(damage(data, fmt))
    started = time.monotonic()
    results = load_in_child(good, *paths)
    assert results[0][0] == "No_Err", results[0]
    for (name, (_, words)), (status, message) in zip(HEADER_DAMAGE.items(), results[1:], strict=True):
        assert status == "Err_InvalidData" and words in message, (name, status, message)
    # libnetcdf took up to a minute and gigabytes on huge counts
    assert time.monotonic() - started < 30


def test_the_realdata_file_with_a_long_dimension_name_is_refused(tmp_path, realdata):
    data = bytearray((realdata / "generated" / "ugrid" / "ugrid_1based_transposed_64bit.nc").read_bytes())
    data[0x40:0x44] = (0x2D16).to_bytes(4, "big")
    damaged = tmp_path / "long_name.nc"
    damaged.write_bytes(data)
    [(status, message)] = load_in_child(damaged)
    assert status == "Err_InvalidData" and "longer than 256 bytes" in message


@pytest.mark.parametrize("fmt", ["NETCDF3_CLASSIC", "NETCDF3_64BIT_DATA", "NETCDF4"])
def test_names_of_the_longest_length_are_read_whole(lib, load, tmp_path, fmt):
    path = tmp_path / "long.nc"
    write_mesh(path, fmt, long_names=True)
    mesh = load(path)
    assert mesh, lib.KIVO_LastMessage()
    count = lib.KIVO_M_metadataCount(mesh)
    metadata = {lib.KIVO_M_metadataKey(mesh, i): lib.KIVO_M_metadataValue(mesh, i) for i in range(count)}
    assert metadata[b"g" * 256] == b"global"
    groups = [lib.KIVO_G_name(lib.KIVO_M_datasetGroup(mesh, g)) for g in range(lib.KIVO_M_datasetGroupCount(mesh))]
    assert b"v" * 256 in groups


# Saves a mesh of COUNT vertices as UGRID to TARGET, with the file size
# limited to LIMIT bytes (0: none) and SIGXFSZ ignored, as a shell's ulimit -f
# does; "repeat" saves again and again until killed.
SAVER = r"""
import os, resource, signal, sys
import numpy as np
from support.core_helpers import add_vertices, pointer
from support.kivo_ctypes import load_library, status_name

lib = load_library()
target, count, limit, repeat = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "repeat"
mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"Ugrid"))
add_vertices(lib, mesh, np.random.default_rng(1).random(3 * count))
sizes = np.full(count - 2, 3, dtype=np.int32)
indices = (np.arange(count - 2)[:, None] + np.arange(3)).astype(np.int32)
lib.KIVO_M_addFaces(mesh, len(sizes), pointer(sizes), pointer(indices))
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
print("ready", flush=True)
while True:
    lib.KIVO_SaveMesh(mesh, target, b"Ugrid")
    if not repeat:
        break
print(status_name(lib), lib.KIVO_LastMessage().decode(), flush=True)
print(len(os.listdir("/proc/self/fd")), flush=True)
"""


def save_in_child(target, count, limit=0):
    child = subprocess.run(
        [sys.executable, "-c", SAVER, str(target), str(count), str(limit), "once"],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=120,
    )
    assert child.returncode == 0, f"the saver died ({child.returncode}): {child.stderr[-2000:]}"
    return child.stdout.splitlines()[1:]


@pytest.mark.parametrize("limit", [4096, 65536, 1 << 20])
def test_a_save_past_the_file_size_limit_fails_and_keeps_the_old_file(tmp_path, limit):
    target = tmp_path / "mesh.nc"
    target.write_bytes(b"old contents")
    # descriptors open after a save that fit, to compare with
    _, descriptors = save_in_child(tmp_path / "fits.nc", 1000)
    status, after = save_in_child(target, 200000, limit)
    assert status.startswith("Err_FailToWriteToDisk") and "File too large" in status, status
    assert target.read_bytes() == b"old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fits.nc", "mesh.nc"]
    assert after == descriptors


def test_a_killed_save_leaves_no_hidden_file(tmp_path):
    target = tmp_path / "mesh.nc"
    for delay in (0.0, 0.05, 0.1, 0.2, 0.3):
        saver = subprocess.Popen(
            [sys.executable, "-c", SAVER, str(target), "200000", "0", "repeat"],
            stdout=subprocess.PIPE,
            env=child_environment(),
        )
        assert saver.stdout.readline() == b"ready\n"
        time.sleep(delay)
        saver.send_signal(signal.SIGKILL)
        saver.wait()
        saver.stdout.close()
        # Only a kill between naming the finished file and renaming it over
        # the target leaves one behind, complete; the next save removes it.
        assert len([p for p in tmp_path.iterdir() if p.name != "mesh.nc"]) <= 1
    save_in_child(target, 10)
    assert [p.name for p in tmp_path.iterdir() if p.name != "mesh.nc"] == []


THREAD_READER = r"""
import sys, threading
import kivo

def read_all(path):
    mesh = kivo.read(path)
    for group in mesh.groups:
        for step in range(group.dataset_count):
            group.data(step)

read_all(sys.argv[1])  # the main thread opens the first file
thread = threading.Thread(target=read_all, args=(sys.argv[1],))
thread.start()
thread.join()
print("read")
"""


def test_netcdf4_read_on_another_thread_prints_nothing(tmp_path, realdata):
    path = realdata / "ugrid" / "small_ugrid_zero_based.nc"
    child = subprocess.run(
        [sys.executable, "-c", THREAD_READER, str(path)],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=120,
    )
    assert child.returncode == 0 and child.stdout == "read\n", child.stderr[-2000:]
    assert child.stderr == ""


def test_damaged_netcdf4_files_that_crashed_hdf5_are_refused():
    # One byte changed in a fractal heap, its root block, a B-tree leaf and a
    # global heap collection: HDF5 1.10.8 crashed on each inside nc_open.
    paths = sorted(FINDINGS.glob("hdf5_*.nc"))
    assert paths
    for path, (status, message) in zip(paths, load_in_child(*paths), strict=True):
        assert status == "Err_InvalidData" and message, (path.name, status, message)


@pytest.mark.parametrize("code", ["EPSG:" + "9" * 25, "EPSG:12x" + "9" * 20])
def test_an_epsg_code_of_many_digits_is_no_projection(lib, load, tmp_path, code):
    # The digits were multiplied up past a 64-bit integer (undefined behaviour).
    path = tmp_path / "crs.nc"
    write_mesh(path, "NETCDF3_CLASSIC")
    with netCDF4.Dataset(path, "a") as ds:
        ds.createVariable("crs", "i4").EPSG_code = code
        ds.createVariable("depth", "f8", ("nNodes",)).grid_mapping = "crs"
    mesh = load(path)
    assert mesh, lib.KIVO_LastMessage()
    assert lib.KIVO_M_projection(mesh) == b""
