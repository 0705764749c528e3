"""Files that another process shortens while the library reads them: every
load either gives the whole file's mesh or fails with Err_InvalidData;
nothing kills the process. The loads run in a child process, so a
crash shows as its exit status instead of ending the test run."""

import hashlib
import json
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from support.child_process import child_environment
from support.core_helpers import add_faces, add_vertices, assert_status, read_faces, read_vertices

# What may sit in front of the library's bus-error handler once it is
# installed: faulthandler (it dumps, then raises the signal again), a Python
# handler (it only sets a flag: a fault under it comes back forever), another
# library's handler that returns (here libc's getpid), or the default, as some
# libraries set every signal back when they start.
HANDLERS = {
    "none": "",
    "faulthandler": "import faulthandler; faulthandler.enable()",
    "Python handler": "import signal; signal.signal(signal.SIGBUS, lambda *_: None)",
    "another library's": (
        "import ctypes, signal; libc = ctypes.CDLL(None); libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]; "
        "libc.signal(signal.SIGBUS, ctypes.cast(libc.getpid, ctypes.c_void_p))"
    ),
    "reset to default": "import signal; signal.signal(signal.SIGBUS, signal.SIG_DFL)",
}

LOADER = r"""
import hashlib, json, sys, time
from support.core_helpers import read_faces, read_vertices
from support.kivo_ctypes import load_library, status_name

lib = load_library()
path, seconds = sys.argv[1].encode(), float(sys.argv[2])
lib.KIVO_CloseMesh(lib.KIVO_LoadMesh(path))  # installs the library's handler
exec(sys.argv[3])  # a handler put in front of it
outcomes = {}
stop = time.monotonic() + seconds
while time.monotonic() < stop or not outcomes:
    lib.KIVO_ResetStatus()
    mesh = lib.KIVO_LoadMesh(path)
    if mesh:
        vertices = read_vertices(lib, mesh, chunk=1 << 20)[0]
        faces = read_faces(lib, mesh, 1 << 20, 1 << 22)[0]
        lib.KIVO_CloseMesh(mesh)
        key = "loaded " + hashlib.sha1(vertices.tobytes() + repr(faces).encode()).hexdigest()
        # Records left in the file are read now: a file cut since the load is refused here.
        if lib.KIVO_LastStatus():
            key = status_name(lib)
    else:
        key = status_name(lib)
    outcomes[key] = outcomes.get(key, 0) + 1
print(json.dumps(outcomes))
"""


def mesh_digest(lib, path):
    mesh = lib.KIVO_LoadMesh(str(path).encode())
    assert mesh, lib.KIVO_LastMessage()
    try:
        vertices = read_vertices(lib, mesh, chunk=1 << 20)[0]
        faces = read_faces(lib, mesh, 1 << 20, 1 << 22)[0]
    finally:
        lib.KIVO_CloseMesh(mesh)
    return "loaded " + hashlib.sha1(vertices.tobytes() + repr(faces).encode()).hexdigest()


def binary_mesh(lib, path, count, driver=b"PLY"):
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(driver))
    rng = np.random.default_rng(3)
    add_vertices(lib, mesh, rng.normal(size=(count, 3)))
    add_faces(lib, mesh, rng.integers(0, count, size=(count, 3)).tolist())
    if driver == b"GMSH":
        lib.KIVO_M_setMetadata(mesh, b"gmsh:encoding", b"binary")
    lib.KIVO_SaveMesh(mesh, str(path).encode(), driver)
    lib.KIVO_CloseMesh(mesh)
    assert_status(lib, "No_Err")


def ascii_ply(path, count):
    rng = np.random.default_rng(4)
    with open(path, "w") as out:
        out.write(
            f"ply\nformat ascii 1.0\nelement vertex {count}\nproperty double x\nproperty double y\n"
            f"property double z\nelement face {count}\nproperty list uchar int vertex_indices\nend_header\n"
        )
        np.savetxt(out, rng.normal(size=(count, 3)), fmt="%.17g")
        np.savetxt(out, np.column_stack([np.full(count, 3), rng.integers(0, count, size=(count, 3))]), fmt="%d")


def mesh_2dm(path, count):
    rng = np.random.default_rng(5)
    with open(path, "w") as out:
        out.write("MESH2D\n")
        np.savetxt(
            out, np.column_stack([np.arange(1, count + 1), rng.normal(size=(count, 3))]), fmt="ND %d %.17g %.17g %.17g"
        )
        np.savetxt(
            out,
            np.column_stack([np.arange(1, count + 1), rng.integers(1, count + 1, size=(count, 3)), np.ones(count)]),
            fmt="E3T %d %d %d %d %d",
        )


def truncate_in_a_loop(path, stop):
    """Cuts the file to a third and writes the rest back, again and again: a
    read sees the whole file, or finds pages missing under it."""
    data = path.read_bytes()
    keep = len(data) // 3
    with open(path, "r+b") as out:
        while not stop.is_set():
            out.truncate(keep)
            out.seek(keep)
            out.write(data[keep:])
            out.flush()


def run_while_shortened(path, script, *args):
    """Runs `script` in a child process while `path` is cut and rewritten in a
    loop; the outcomes it prints (JSON), after checking that it did not die."""
    stop = threading.Event()
    writer = threading.Thread(target=truncate_in_a_loop, args=(path, stop))
    writer.start()
    try:
        child = subprocess.run(
            [sys.executable, "-c", script, *args], capture_output=True, text=True, env=child_environment(), timeout=120
        )
    finally:
        stop.set()
        writer.join()
    assert child.returncode == 0, f"the child died ({child.returncode}): {child.stderr[-2000:]}"
    return json.loads(child.stdout)


@pytest.mark.parametrize(
    "kind, handler",
    [(kind, "none") for kind in ("binary PLY", "ascii PLY", "2DM", "binary GMSH")]
    + [(kind, handler) for kind in ("binary PLY", "ascii PLY", "binary GMSH") for handler in list(HANDLERS)[1:]],
)
def test_a_file_shortened_while_read_is_an_error_not_a_crash(lib, tmp_path, kind, handler):
    path = tmp_path / {"2DM": "mesh.2dm", "binary GMSH": "mesh.msh"}.get(kind, "mesh.ply")
    # Large enough for the readers' threads to share the body.
    {
        "binary PLY": lambda: binary_mesh(lib, path, 400_000),
        "binary GMSH": lambda: binary_mesh(lib, path, 400_000, b"GMSH"),
        "ascii PLY": lambda: ascii_ply(path, 150_000),
        "2DM": lambda: mesh_2dm(path, 150_000),
    }[kind]()
    whole = mesh_digest(lib, path)
    outcomes = run_while_shortened(path, LOADER, str(path), "1.0", HANDLERS[handler])
    # A file found short when opened is broken where a header promises more
    # (PLY); the lines of a 2DM file that was short when opened may still
    # make a mesh (with a warning when it ends inside a line). A file cut
    # under the reader is reported as changed.
    if kind == "2DM":
        outcomes = {
            key: count
            for key, count in outcomes.items()
            if not key.startswith("loaded ") and key != "Warn_InvalidElements"
        }
    assert set(outcomes) <= {whole, "Err_InvalidData"}, outcomes


DATASET_LOADER = r"""
import json, sys, time
from support.kivo_ctypes import load_library, status_name

lib = load_library()
mesh_path, path, seconds = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])
mesh = lib.KIVO_LoadMesh(mesh_path)
outcomes = {}
stop = time.monotonic() + seconds
while time.monotonic() < stop or not outcomes:
    lib.KIVO_ResetStatus()
    before = lib.KIVO_M_datasetGroupCount(mesh)
    lib.KIVO_M_LoadDatasets(mesh, path)
    added = lib.KIVO_M_datasetGroupCount(mesh) - before
    key = status_name(lib) if lib.KIVO_LastStatus() else f"{added} group"
    outcomes[key] = outcomes.get(key, 0) + 1
print(json.dumps(outcomes))
"""


def test_a_dataset_file_shortened_while_scanned_is_an_error_not_a_crash(lib, tmp_path):
    """An ASCII DAT file of many steps cut and rewritten while it is opened."""
    count, steps = 2000, 400
    mesh_path, path = tmp_path / "mesh.2dm", tmp_path / "results.dat"
    mesh_path.write_text("MESH2D\n" + "".join(f"ND {i + 1} {i} 0 0\n" for i in range(count)))
    values = "".join(f"{v:.6g}\n" for v in np.random.default_rng(6).uniform(0, 5, count))
    path.write_text(
        f"DATASET\nBEGSCL\nND {count}\nNAME depth\n" + "".join(f"TS 0 {t}\n{values}" for t in range(steps)) + "ENDDS\n"
    )
    # A file found short when opened keeps its complete steps, with a warning.
    assert set(run_while_shortened(path, DATASET_LOADER, str(mesh_path), str(path), "1.0")) <= {
        "1 group",
        "Warn_InvalidElements",
        "Err_InvalidData",
    }


# A bus error outside the library's files is none of its business: it reaches
# the handler that was there before (here Python's faulthandler).
OTHER_BUS_ERROR = r"""
import faulthandler, mmap, os, sys
from support.kivo_ctypes import load_library

faulthandler.enable()
lib = load_library()
lib.KIVO_CloseMesh(lib.KIVO_LoadMesh(sys.argv[1].encode()))  # installs the library's handler
with open(sys.argv[2], "wb") as out:
    out.write(b"x" * 65536)
with open(sys.argv[2], "rb") as source:
    view = mmap.mmap(source.fileno(), 65536, access=mmap.ACCESS_READ)
os.truncate(sys.argv[2], 0)
print(view[40000])
"""


def test_other_bus_errors_reach_the_handler_installed_before(lib, tmp_path):
    path = tmp_path / "mesh.ply"
    binary_mesh(lib, path, 10)
    child = subprocess.run(
        [sys.executable, "-c", OTHER_BUS_ERROR, str(path), str(tmp_path / "other.bin")],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=60,
    )
    # Killed by the signal, or ended by a sanitizer's handler further down the chain.
    assert child.returncode in (-signal.SIGBUS, 1) and "Bus error" in child.stderr, (
        child.returncode,
        child.stderr[-500:],
    )


# Geometry left in a file is read from a mapping held between calls: a file
# cut under a pass is still an error, not a crash or a hang, whatever handler
# was put in front of the library's before the pass, before the load (a new
# mapping) or after it (the load's mapping, kept for the first pass).
HANDLER_IN_FRONT = r"""
import os, sys
import numpy as np
from support.core_helpers import pointer
from support.kivo_ctypes import load_library, status_name

lib = load_library()
path, when, handler = sys.argv[1:4]
lib.KIVO_CloseMesh(lib.KIVO_LoadMesh(path.encode()))  # installs the library's handler
if when == "before the load":
    exec(handler)
mesh = lib.KIVO_LoadMesh(path.encode())
if when == "after the load":
    exec(handler)
ends, indices = np.zeros(1024, dtype=np.int32), np.zeros(1024, dtype=np.int32)
iterator = lib.KIVO_M_faceIterator(mesh)
step = lambda: lib.KIVO_FI_next(iterator, 1024, pointer(ends), 1024, pointer(indices))
done = step()
os.truncate(path, os.path.getsize(path) // 3)
while (n := step()) > 0:
    done += n
print(done < lib.KIVO_M_faceCount(mesh), status_name(lib))
"""


@pytest.mark.parametrize("handler", list(HANDLERS)[1:])
@pytest.mark.parametrize("when", ["before the load", "after the load"])
def test_a_file_cut_under_a_pass_with_another_handler_in_front(lib, tmp_path, when, handler):
    path = tmp_path / "mesh.msh"
    binary_mesh(lib, path, 50_000, b"GMSH")
    child = subprocess.run(
        [sys.executable, "-c", HANDLER_IN_FRONT, str(path), when, HANDLERS[handler]],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=60,
    )
    assert child.returncode == 0, f"the child died ({child.returncode}): {child.stderr[-2000:]}"
    assert child.stdout.split() == ["True", "Err_InvalidData"]
