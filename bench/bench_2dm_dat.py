"""Speed and memory of the 2DM and DAT drivers, as ratios against floors and
peers measured in the same run.

1. Loading a 2DM mesh of about a million triangles against pandas' C parser
   reading the same numbers (nodes and elements) as CSV: kivo / pandas; then
   writing it on all threads against one thread (KIVO_THREADS=1) and pandas'
   to_csv of the same numbers.
2. Opening a DAT file of 500 time steps against one of 1 step on the same
   mesh (binary and ASCII): values stay in the file until read; for ASCII the
   target is 500 steps within 3x of (1 step + a raw read of the 500-step file).
3. Binary DAT values (float32, 100k per step): one step and all steps read
   against np.fromfile + conversion to float64 (targets 2x and 1.3x); and,
   when the package is installed, the time per step of DatasetGroup.data(i).
4. ASCII DAT, all steps read against pandas read_csv on the same numbers
   (target: at least as fast), through the C interface and, when the package
   is installed, through the module as a user reads every step; then the
   time per step of each.
5. DAT write of 50M values on all the threads the library may use, against
   the same write limited to one thread (KIVO_THREADS=1).
6. Memory: in a fresh process, reading every step of a 500-step result of
   100k vertices one after another, the caller keeping none: what the process
   holds afterwards and at most, beyond what it held before, in steps
   (target: at most one step held). Then, through the module, what a process
   holds after DatasetGroup.data(i) of every step of a 1M-vertex SELAFIN
   result and of binary and ASCII DAT files on its mesh, over the arrays
   returned (target at most 1.3x).

Run as `python bench/bench_2dm_dat.py [--quick]` (the library from
$KIVO_LIBRARY, else the installed package); data is generated in a temporary
folder. --quick uses fewer steps and single runs.
"""

import argparse
import ctypes
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# NumPy's BLAS threads would spin beside the library's threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_time, grid

from support.kivo_ctypes import load_library

lib = load_library()
try:
    from kivo.libkivopython import Datasource
except ImportError:  # the library alone, without the package
    Datasource = None


def write_2dm(path, xyz, triangles):
    ids = np.arange(1, len(xyz) + 1)
    elements = np.column_stack([np.arange(1, len(triangles) + 1), triangles + 1, (np.arange(len(triangles)) % 3) + 1])
    with open(path, "w") as out:
        out.write("MESH2D\nNUM_MATERIALS_PER_ELEM 1\n")
        np.savetxt(out, np.column_stack([ids, xyz]), fmt="ND %d %.3f %.3f %.6f")
        np.savetxt(out, elements, fmt="E3T %d %d %d %d %d")
    return ids, elements


def bench_2dm(folder):
    xyz, triangles = grid(708, 708)
    mesh_path = folder / "big.2dm"
    ids, elements = write_2dm(mesh_path, xyz, triangles)
    nodes_csv, elements_csv = folder / "nodes.csv", folder / "elements.csv"
    np.savetxt(nodes_csv, np.column_stack([ids, xyz]), fmt="%d,%.3f,%.3f,%.6f", header="id,x,y,z", comments="")
    np.savetxt(elements_csv, elements, fmt="%d,%d,%d,%d,%d", header="id,n1,n2,n3,material", comments="")

    def kivo_load():
        mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())
        assert mesh and lib.KIVO_M_faceCount(mesh) == len(triangles), lib.KIVO_LastMessage()
        lib.KIVO_CloseMesh(mesh)

    def pandas_load():
        nodes = pd.read_csv(nodes_csv, engine="c")
        faces = pd.read_csv(elements_csv, engine="c")
        assert len(nodes) == len(xyz) and len(faces) == len(triangles)

    kivo_load()  # warm the page cache for both
    pandas_load()
    kivo_seconds = best_time(kivo_load, 5)
    pandas_seconds = best_time(pandas_load, 5)
    size = mesh_path.stat().st_size / 1e6
    print(f"2DM load, {len(xyz)} nodes and {len(triangles)} triangles ({size:.0f} MB):")
    print(
        f"  kivo {kivo_seconds * 1e3:.0f} ms, pandas read_csv (C engine) {pandas_seconds * 1e3:.0f} ms, "
        f"ratio kivo/pandas {kivo_seconds / pandas_seconds:.2f}"
    )

    # Writing the mesh: numbers formatted on every thread, against one thread and pandas.
    mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())
    out = folder / "written.2dm"

    def kivo_save():
        lib.KIVO_SaveMesh(mesh, str(out).encode(), b"2DM")
        assert lib.KIVO_LastStatus() == 0, lib.KIVO_LastMessage()

    def kivo_save_one_thread():
        os.environ["KIVO_THREADS"] = "1"
        try:
            kivo_save()
        finally:
            del os.environ["KIVO_THREADS"]

    nodes, faces = pd.DataFrame(np.column_stack([ids, xyz])), pd.DataFrame(elements)

    def pandas_save():
        nodes.to_csv(folder / "nodes_out.csv", header=False, index=False)
        faces.to_csv(folder / "elements_out.csv", header=False, index=False)

    saving = {
        name: best_time(save, 3)
        for name, save in [("kivo", kivo_save), ("one thread", kivo_save_one_thread), ("pandas", pandas_save)]
    }
    lib.KIVO_CloseMesh(mesh)
    print(f"2DM write ({out.stat().st_size / 1e6:.0f} MB, {len(os.sched_getaffinity(0))} CPUs in the affinity mask):")
    print(
        f"  kivo {saving['kivo'] * 1e3:.0f} ms, kivo on one thread {saving['one thread'] * 1e3:.0f} ms, "
        f"pandas to_csv {saving['pandas'] * 1e3:.0f} ms; "
        f"one thread / kivo {saving['one thread'] / saving['kivo']:.2f}, "
        f"kivo / pandas {saving['kivo'] / saving['pandas']:.2f}"
    )


def binary_dat(path, values_per_step, steps):
    with open(path, "wb") as out:
        out.write(struct.pack("<i", 3000) + struct.pack("<6i", 100, 3, 110, 4, 120, 1) + struct.pack("<2i", 250, 0))
        out.write(
            struct.pack("<5i", 130, 170, values_per_step.shape[1], 180, 0) + struct.pack("<i", 190) + b"depth".ljust(40)
        )
        for step in range(steps):
            out.write(struct.pack("<i", 200) + b"\x00" + struct.pack("<f", step * 0.25))
            out.write(values_per_step[step % len(values_per_step)].astype("<f4").tobytes())
        out.write(struct.pack("<i", 210))
    header = 4 + 24 + 8 + 20 + 4 + 40
    return header, 9, 4 * values_per_step.shape[1] + 9  # first step, values within a step, bytes per step


def value_blocks(values_per_step):
    """The value lines of each distinct step, as text."""
    return ["\n".join(f"{v:.6g}" for v in step) + "\n" for step in values_per_step]


def ascii_dat(path, values_per_step, steps, blocks=None):
    blocks = blocks or value_blocks(values_per_step)
    with open(path, "w") as out:
        out.write(
            f'DATASET\nOBJTYPE "mesh2d"\nBEGSCL\nND {values_per_step.shape[1]}\nNC 0\nNAME "depth"\nTIMEUNITS Hours\n'
        )
        for step in range(steps):
            out.write(f"TS 0 {step * 0.25}\n")
            out.write(blocks[step % len(blocks)])
        out.write("ENDDS\n")


def raw_read(path):
    """Reads a whole file into one buffer (the floor of any reading)."""
    size = path.stat().st_size
    buffer = bytearray(size)
    with open(path, "rb", buffering=0) as f:
        view = memoryview(buffer)
        done = 0
        while done < size:
            done += f.readinto(view[done:])


def verdict(ratio, target, better="below"):
    met = ratio <= target if better == "below" else ratio >= target
    return f"target {'<=' if better == 'below' else '>='} {target}: {'met' if met else 'NOT met'}"


class Results:
    """A mesh with a DAT file loaded on it; closes the mesh when done."""

    def __init__(self, mesh_path, dat_path):
        self.mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())
        lib.KIVO_M_LoadDatasets(self.mesh, str(dat_path).encode())
        self.group = lib.KIVO_M_datasetGroup(self.mesh, lib.KIVO_M_datasetGroupCount(self.mesh) - 1)
        assert self.group and lib.KIVO_LastStatus() == 0, lib.KIVO_LastMessage()
        self.count = lib.KIVO_M_vertexCount(self.mesh)
        self.steps = lib.KIVO_G_datasetCount(self.group)

    def read(self, step, buffer):
        dataset = lib.KIVO_G_dataset(self.group, step)
        got = lib.KIVO_D_data(dataset, 0, self.count, 0, buffer.ctypes.data_as(ctypes.c_void_p))
        assert got == self.count, lib.KIVO_LastMessage()

    def close(self):
        lib.KIVO_CloseMesh(self.mesh)


def bench_dat_open(folder, mesh_path, values, repeat):
    print(f"DAT open on a mesh of {values.shape[1]} vertices (KIVO_M_LoadDatasets; values read on demand):")
    for kind, writer in (("binary", binary_dat), ("ASCII", ascii_dat)):
        paths = {}
        for steps in (1, 500):
            paths[steps] = folder / f"open_{kind}_{steps}.dat"
            writer(paths[steps], values, steps)

        def open_only(path, steps):
            mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())
            start = time.perf_counter()
            lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
            seconds = time.perf_counter() - start
            group = lib.KIVO_M_datasetGroup(mesh, lib.KIVO_M_datasetGroupCount(mesh) - 1)
            assert lib.KIVO_G_datasetCount(group) == steps, lib.KIVO_LastMessage()
            lib.KIVO_CloseMesh(mesh)
            return seconds

        opened = {steps: min(open_only(paths[steps], steps) for _ in range(repeat)) for steps in (1, 500)}
        raw = best_time(lambda: raw_read(paths[500]), repeat)
        size = paths[500].stat().st_size / 1e6
        print(
            f"  {kind}: open 1 step {opened[1] * 1e3:.3f} ms, 500 steps ({size:.0f} MB) {opened[500] * 1e3:.3f} ms, "
            f"raw read of that file {raw * 1e3:.2f} ms"
        )
        ratio = opened[500] / (opened[1] + raw)
        print(f"    500 steps / (1 step + raw read) = {ratio:.2f} ({verdict(ratio, 3)})")


def bench_binary_steps(folder, mesh_path, values, steps, repeat):
    path = folder / "binary_steps.dat"
    first, within, step_bytes = binary_dat(path, values, steps)
    count = values.shape[1]
    results = Results(mesh_path, path)
    out = np.empty(count)
    order = iter(range(10**9))

    def kivo_one():  # another step each time: nothing is served from memory
        results.read(next(order) % steps, out)

    def numpy_one():
        step = next(order) % steps
        np.fromfile(path, dtype="<f4", count=count, offset=first + step * step_bytes + within).astype(np.float64)

    def kivo_all():
        for step in range(steps):
            results.read(step, out)

    def numpy_all():
        with open(path, "rb") as f:
            for step in range(steps):
                f.seek(first + step * step_bytes + within)
                np.fromfile(f, dtype="<f4", count=count).astype(np.float64)

    def module_all():  # DatasetGroup.data(i) of every step, in chunks as the module reads
        for step in range(steps):
            assert len(module_group.data(step)) == count

    kivo_all(), numpy_all()  # page cache
    one = best_time(kivo_one, 20 * repeat), best_time(numpy_one, 20 * repeat)
    every = best_time(kivo_all, repeat), best_time(numpy_all, repeat)
    module_seconds = None
    if Datasource:
        loaded = Datasource(str(mesh_path)).load()
        loaded.load_datasets(str(path))
        module_group = loaded.group(loaded.group_count - 1)
        module_seconds = best_time(module_all, repeat)
    results.close()
    print(f"Binary DAT, float32, {count} values per step, {steps} steps, through KIVO_D_data:")
    print(
        f"  one step: kivo {one[0] * 1e3:.3f} ms, np.fromfile + astype {one[1] * 1e3:.3f} ms, "
        f"ratio {one[0] / one[1]:.2f} ({verdict(one[0] / one[1], 2)})"
    )
    print(
        f"  all steps: kivo {every[0] * 1e3:.0f} ms, np.fromfile + astype {every[1] * 1e3:.0f} ms, "
        f"ratio {every[0] / every[1]:.2f} ({verdict(every[0] / every[1], 1.3)})"
    )
    if module_seconds:
        print(
            f"  per step through the module (data(i), chunks of 1024): {module_seconds / steps * 1e3:.3f} ms, "
            f"np.fromfile + astype {every[1] / steps * 1e3:.3f} ms, ratio {module_seconds / every[1]:.2f}"
        )


def bench_ascii_steps(folder, mesh_path, values, steps, repeat):
    path, csv = folder / "ascii_steps.dat", folder / "ascii_steps.csv"
    blocks = value_blocks(values)
    ascii_dat(path, values, steps, blocks)
    with open(csv, "w") as out:
        out.write("value\n")
        for step in range(steps):
            out.write(blocks[step % len(blocks)])
    count = values.shape[1]
    out = np.empty(count)

    mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())

    def kivo_all():  # the datasets opened on a loaded mesh, every step read
        lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
        group = lib.KIVO_M_datasetGroup(mesh, lib.KIVO_M_datasetGroupCount(mesh) - 1)
        for step in range(lib.KIVO_G_datasetCount(group)):
            assert (
                lib.KIVO_D_data(lib.KIVO_G_dataset(group, step), 0, count, 0, out.ctypes.data_as(ctypes.c_void_p))
                == count
            )

    def pandas_all():
        assert len(pd.read_csv(csv, engine="c", dtype=np.float64)) == count * steps

    def module_all():  # what a user of the package does: DatasetGroup.data(i) for every step
        loaded = Datasource(str(mesh_path)).load()
        loaded.load_datasets(str(path))
        group = loaded.group(loaded.group_count - 1)
        for step in range(group.dataset_count):
            assert len(group.data(step)) == count

    kivo_all(), pandas_all()
    kivo_seconds, pandas_seconds = best_time(kivo_all, repeat), best_time(pandas_all, repeat)
    module_seconds = best_time(module_all, repeat) if Datasource else None
    lib.KIVO_CloseMesh(mesh)
    size = path.stat().st_size / 1e6
    threads = len(os.sched_getaffinity(0)) if "KIVO_THREADS" not in os.environ else os.environ["KIVO_THREADS"]
    print(f"ASCII DAT, {steps} steps of {count} values ({size:.0f} MB), open and read every step:")
    print(
        f"  pandas: read_csv (C engine, one thread, dtype float64) of a one-column CSV holding the same value "
        f"lines; kivo: up to {threads} threads (the CPUs of its affinity mask, or KIVO_THREADS)"
    )
    ratio = pandas_seconds / kivo_seconds
    print(
        f"  kivo {kivo_seconds * 1e3:.0f} ms (KIVO_D_data of whole steps), pandas {pandas_seconds * 1e3:.0f} ms, "
        f"speed-up kivo over pandas {ratio:.2f} ({verdict(ratio, 1.0, 'above')})"
    )
    if module_seconds:
        ratio = pandas_seconds / module_seconds
        print(
            f"  through the module (Datasource.load, load_datasets, data(i) for every step) {module_seconds * 1e3:.0f}"
            f" ms, speed-up over pandas {ratio:.2f} ({verdict(ratio, 1.0, 'above')})"
        )
        print(
            f"  per step: module data(i) {module_seconds / steps * 1e3:.3f} ms, KIVO_D_data of the whole step "
            f"{kivo_seconds / steps * 1e3:.3f} ms, pandas {pandas_seconds / steps * 1e3:.3f} ms (open included)"
        )


WRITE_SCRIPT = """
import ctypes, sys, time
import numpy as np
sys.path[:0] = sys.argv[1:3]
from support.kivo_ctypes import load_library
lib = load_library()
count, steps, path = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"2DM"))
xyz = np.zeros((count, 3))
lib.KIVO_M_addVertices(mesh, count, xyz.ctypes.data_as(ctypes.c_void_p))
group = lib.KIVO_M_addDatasetGroup(mesh, b"depth", 1, True, lib.KIVO_driverFromName(b"DAT"), path.encode())
rng = np.random.default_rng(4)
for step in range(steps):
    values = rng.uniform(-5, 50, count)
    lib.KIVO_G_addDataset(group, step * 0.5, values.ctypes.data_as(ctypes.c_void_p), None)
start = time.perf_counter()
lib.KIVO_G_closeEditMode(group)
print(time.perf_counter() - start)
assert lib.KIVO_LastStatus() == 0, lib.KIVO_LastMessage()
"""


def bench_dat_write(folder, count, steps, repeat):
    here = Path(__file__).resolve().parent
    paths = [str(here.parent / "tests"), str(here)]

    def write(threads):
        env = dict(os.environ)
        if threads:
            env["KIVO_THREADS"] = str(threads)
        else:
            env.pop("KIVO_THREADS", None)
        runs = [
            float(
                subprocess.run(
                    [sys.executable, "-c", WRITE_SCRIPT, *paths, str(count), str(steps), str(folder / "w.dat")],
                    env=env,
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout
            )
            for _ in range(repeat)
        ]
        return min(runs)

    threads = len(os.sched_getaffinity(0))
    every, one = write(None), write(1)
    size = (folder / "w.dat").stat().st_size / 1e6
    print(
        f"DAT write, {steps} steps x {count} random doubles ({count * steps / 1e6:.0f}M values, {size:.0f} MB), "
        f"shortest round-trip text:"
    )
    print(
        f"  all threads ({threads} CPUs in the affinity mask, KIVO_THREADS unset) "
        f"{every:.2f} s, one thread {one:.2f} s, "
        f"speed-up {one / every:.2f}"
    )


MEMORY_SCRIPT = """
import ctypes, sys
import numpy as np
sys.path[:0] = sys.argv[1:3]
from support.kivo_ctypes import load_library
lib = load_library()

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

mesh = lib.KIVO_LoadMesh(sys.argv[3].encode())
lib.KIVO_M_LoadDatasets(mesh, sys.argv[4].encode())
group = lib.KIVO_M_datasetGroup(mesh, lib.KIVO_M_datasetGroupCount(mesh) - 1)
count, steps = lib.KIVO_M_vertexCount(mesh), lib.KIVO_G_datasetCount(group)
np.empty(count).fill(0)  # NumPy's own first allocations
before = peak = resident()
for step in range(steps):
    values = np.empty(count)  # the caller's array, dropped at the next step
    dataset = lib.KIVO_G_dataset(group, step)
    assert lib.KIVO_D_data(dataset, 0, count, 0, values.ctypes.data_as(ctypes.c_void_p)) == count
    del values
    peak = max(peak, resident())
print(count * 8, steps, resident() - before, peak - before)
"""


def bench_memory(folder, mesh_path, values, steps):
    here = Path(__file__).resolve().parent
    paths = [str(here.parent / "tests"), str(here)]
    print(f"Memory, reading every step of a {steps}-step result of {values.shape[1]} vertices once (fresh process):")
    for kind, writer in (("binary", binary_dat), ("ASCII", ascii_dat)):
        path = folder / f"memory_{kind}.dat"
        writer(path, values, steps)
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_SCRIPT, *paths, str(mesh_path), str(path)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        step_bytes, steps_read, held, peak = (int(v) for v in out)
        print(
            f"  {kind}: {steps_read} steps of {step_bytes / 1e6:.1f} MB; held after {held / step_bytes:.2f} steps, "
            f"at most {peak / step_bytes:.2f} steps beyond the start ({verdict(held / step_bytes, 1)})"
        )
        path.unlink()


MODULE_MEMORY_SCRIPT = """
import ctypes, json, sys
from kivo.libkivopython import Datasource

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

mesh = Datasource(sys.argv[1]).load()
if len(sys.argv) > 3:
    mesh.load_datasets(sys.argv[3])
group = mesh.group(sys.argv[2])
ctypes.CDLL(None).malloc_trim(0)  # memory the load freed is not counted as the arrays'
before = status("VmRSS")
arrays = [group.data(0)]
first = status("VmRSS") - before
arrays += [group.data(i) for i in range(1, group.dataset_count)]
print(json.dumps({"first": first, "one": arrays[0].nbytes, "held": status("VmRSS") - before,
                  "arrays": sum(a.nbytes for a in arrays), "steps": len(arrays)}))
"""


def bench_module_memory(folder, side):
    """What a process holds once DatasetGroup.data(i) gave every step of a
    result, over the bytes of those arrays: a SELAFIN result, and binary and
    ASCII DAT files of the same values on its mesh (a fresh process each)."""
    from support.selafin_files import selafin_bytes

    xyz, triangles = grid(side, side)
    values = np.random.default_rng(3).uniform(0, 5, (4, len(xyz))).astype(np.float32).astype(np.float64)
    slf = folder / "module_memory.slf"
    steps = [(60.0 * s, [values[s]]) for s in range(len(values))]
    slf.write_bytes(selafin_bytes(xyz[:, 0], xyz[:, 1], triangles + 1, [("depth", "M")], steps))
    cases = [("SELAFIN", [str(slf), "depth"])]
    for kind, writer in (("binary DAT", binary_dat), ("ASCII DAT", ascii_dat)):
        path = folder / f"module_memory_{kind.split()[0]}.dat"
        writer(path, values, len(values))
        cases.append((kind, [str(slf), "depth", str(path)]))
    print(
        f"Memory held through the module, {len(values)} steps of {len(xyz)} values: after DatasetGroup.data(0) "
        "and after data(i) of every step, over the arrays returned (fresh process each):"
    )
    for kind, arguments in cases:
        out = subprocess.run(
            [sys.executable, "-c", MODULE_MEMORY_SCRIPT, *arguments], check=True, capture_output=True, text=True
        ).stdout
        used = json.loads(out)
        first, every = used["first"] / used["one"], used["held"] / used["arrays"]
        print(
            f"  {kind}: after data(0) {first:.2f}x ({verdict(first, 1.3)}), "
            f"after all {used['steps']} steps {every:.2f}x ({verdict(every, 1.3)})"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer steps and single runs, for a smoke test")
    args = parser.parse_args()
    quick = args.quick
    repeat = 1 if quick else 3
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        if not quick:
            bench_2dm(folder)
        xyz, triangles = grid(150, 150)
        small_mesh = folder / "dat_mesh.2dm"
        write_2dm(small_mesh, xyz, triangles)
        rng = np.random.default_rng(2)
        bench_dat_open(folder, small_mesh, rng.uniform(0, 5, (8, len(xyz))), 3 if quick else 7)

        xyz, triangles = grid(317, 317)  # about 100k vertices
        mesh_path = folder / "results_mesh.2dm"
        write_2dm(mesh_path, xyz, triangles)
        values = rng.uniform(0, 5, (8, len(xyz)))
        steps = 100 if quick else 500
        bench_binary_steps(folder, mesh_path, values, steps, repeat)
        bench_ascii_steps(folder, mesh_path, values, steps, repeat)
        bench_memory(folder, mesh_path, values, steps)
        if Datasource:
            bench_module_memory(folder, 300 if quick else 1000)
        bench_dat_write(folder, 1_000_000, 10 if quick else 50, repeat)


if __name__ == "__main__":
    main()
