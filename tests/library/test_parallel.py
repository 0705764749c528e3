"""Thread counts of the parallel readers and writers: the CPU affinity and
KIVO_THREADS cap them (each load case runs in a fresh process through ctypes,
which lets go of the interpreter lock, while the main thread watches
/proc/self/task), and what is written is the same on any number of threads."""

import os
import subprocess
import sys

import numpy as np
import pytest

from support.child_process import child_environment
from support.core_helpers import (
    add_edges,
    add_faces,
    add_vertices,
    assert_status,
    create_mesh,
    one_thread_then_all,
    pointer,
    read_edges,
    read_faces,
    read_vertices,
)
from support.kivo_ctypes import library_path
from support.ply_cases import add_group

WATCH = """
import os, sys, threading
from support.kivo_ctypes import load_library, status_name
lib = load_library(sys.argv[2])
if sys.argv[3]:
    os.sched_setaffinity(0, {int(cpu) for cpu in sys.argv[3].split(",")})
before = len(os.listdir("/proc/self/task"))
result = {}
loader = threading.Thread(target=lambda: result.update(mesh=lib.KIVO_LoadMesh(sys.argv[1].encode())))
loader.start()
most = 0
while loader.is_alive():
    most = max(most, len(os.listdir("/proc/self/task")))
loader.join()
assert result["mesh"] and status_name(lib) == "No_Err", status_name(lib)
print(max(0, most - before - 1))
"""


@pytest.fixture(scope="module")
def big_2dm(tmp_path_factory):
    """About 18 MB of node cards: several chunks' worth."""
    path = tmp_path_factory.mktemp("parallel") / "nodes.2dm"
    with open(path, "w") as out:
        out.write("MESH2D\n")
        out.writelines(f"ND {i} {i * 0.25} -{i * 0.5} 1.0625e+02\n" for i in range(1, 600_001))
    return path


def extra_threads(path, threads_variable, cpus):
    env = child_environment()
    env.pop("KIVO_THREADS", None)
    if threads_variable is not None:
        env["KIVO_THREADS"] = threads_variable
    done = subprocess.run(
        [sys.executable, "-c", WATCH, str(path), str(library_path()), cpus],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


@pytest.mark.parametrize(
    "threads_variable, cpus", [("1", ""), (None, "0"), ("1", "0")], ids=["KIVO_THREADS=1", "one-cpu-affinity", "both"]
)
def test_caps_keep_a_big_load_on_one_thread(big_2dm, threads_variable, cpus):
    assert extra_threads(big_2dm, threads_variable, cpus) == 0


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize("threads_variable", [None, "2", "not a number"])
def test_without_a_cap_a_big_load_uses_more_threads(big_2dm, threads_variable):
    cpus = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[:2])
    assert extra_threads(big_2dm, threads_variable, cpus) >= 1


@pytest.fixture(scope="module")
def big_in_memory(lib):
    """200k vertices and triangles and 1000 edges, made in memory (a PLY mesh)."""
    rng = np.random.default_rng(7)
    count = 200_000
    xyz = rng.normal(size=(count, 3)) * 10.0 ** rng.integers(-8, 8, size=(count, 1))
    triangles = rng.integers(0, count, size=(count, 3))
    mesh = create_mesh(lib, b"PLY")
    add_vertices(lib, mesh, xyz)
    add_faces(lib, mesh, triangles.tolist())
    add_edges(lib, mesh, rng.integers(0, count, size=(1000, 2)))
    depth = rng.normal(size=count)
    group = add_group(lib, mesh, "depth", 1)
    assert lib.KIVO_G_addDataset(group, 0.0, pointer(depth), None)
    yield mesh
    lib.KIVO_CloseMesh(mesh)


@pytest.mark.parametrize("driver, suffix", [(b"PLY", ".ply"), (b"2DM", ".2dm"), (b"GMSH", ".msh")])
def test_big_saves_are_the_same_on_any_number_of_threads(
    lib, load, big_in_memory, tmp_path, monkeypatch, driver, suffix
):
    written = {}
    for threads in one_thread_then_all(monkeypatch):
        path = tmp_path / f"threads-{threads}{suffix}"
        lib.KIVO_SaveMesh(big_in_memory, str(path).encode(), driver)
        assert_status(lib, "No_Err")
        written[threads] = path.read_bytes()
    assert written["1"] == written[None]
    back = load(tmp_path / f"threads-None{suffix}")
    assert read_vertices(lib, back)[0].tobytes() == read_vertices(lib, big_in_memory)[0].tobytes()
    assert read_faces(lib, back)[0] == read_faces(lib, big_in_memory)[0]
    assert read_edges(lib, back)[0] == read_edges(lib, big_in_memory)[0]


@pytest.mark.parametrize("size", [0, 4096, 9 << 20, (33 << 20) + 4095])
@pytest.mark.parametrize("start", [0, 1, 4095])
def test_fault_in_stays_inside_its_buffer_and_sets_no_status(lib, size, start):
    """Pages are faulted in by writing into them: nothing before or after the
    buffer is touched, whatever its alignment, and a status set before stays."""
    margin = 8192
    memory = np.full(margin + start + size + margin, 0xA5, dtype=np.uint8)
    lib.KIVO_SetStatus(1, 4, b"set before")
    lib.KIVO_FaultInBuffer(memory.ctypes.data + margin + start, size)
    lib.KIVO_FaultInBuffer(None, size)
    assert_status(lib, "Err_IncompatibleMesh")
    assert (memory[: margin + start] == 0xA5).all()
    assert (memory[margin + start + size :] == 0xA5).all()
