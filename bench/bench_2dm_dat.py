"""Speed of the 2DM and DAT drivers, as ratios.

1. Loading a 2DM mesh of about a million triangles against pandas' C parser
   reading the same numbers (nodes and elements) as CSV: kivo / pandas.
2. Opening a DAT file of 500 time steps against one of 1 step on the same
   mesh (binary and ASCII): values stay in the file until read, so the ratio
   for binary files is near 1; ASCII files must still be scanned for the
   line of every time step.

Run as `python bench/bench_2dm_dat.py` (the library from $KIVO_LIBRARY, else
the installed package); data is generated in a temporary folder.
"""
import ctypes
import struct
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from support.kivo_ctypes import load_library  # noqa: E402
from timing import best_time  # noqa: E402

lib = load_library()


def grid(columns, rows, seed=1):
    """Nodes of a jittered grid and two triangles per cell."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(columns, dtype=float), np.arange(rows, dtype=float))
    xyz = np.column_stack([x.ravel() * 10 + 292725.0, y.ravel() * 10 + 6177615.0, rng.uniform(-20, 80, x.size)])
    xyz[:, :2] += rng.uniform(-1, 1, (x.size, 2))
    cell = (np.arange(rows - 1)[:, None] * columns + np.arange(columns - 1)[None, :]).ravel()
    lower = np.column_stack([cell, cell + 1, cell + columns + 1])
    upper = np.column_stack([cell, cell + columns + 1, cell + columns])
    triangles = np.empty((2 * len(cell), 3), dtype=np.int64)
    triangles[0::2], triangles[1::2] = lower, upper
    return xyz, triangles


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
    print(f"  kivo {kivo_seconds * 1e3:.0f} ms, pandas read_csv (C engine) {pandas_seconds * 1e3:.0f} ms, "
          f"ratio kivo/pandas {kivo_seconds / pandas_seconds:.2f}")


def binary_dat(path, values_per_step, steps):
    with open(path, "wb") as out:
        out.write(struct.pack("<i", 3000) + struct.pack("<6i", 100, 3, 110, 4, 120, 1) + struct.pack("<2i", 250, 0))
        out.write(struct.pack("<5i", 130, 170, values_per_step.shape[1], 180, 0) + struct.pack("<i", 190) + b"depth".ljust(40))
        for step in range(steps):
            out.write(struct.pack("<i", 200) + b"\x00" + struct.pack("<f", step * 0.25))
            out.write(values_per_step[step % len(values_per_step)].astype("<f4").tobytes())
        out.write(struct.pack("<i", 210))


def ascii_dat(path, values_per_step, steps):
    with open(path, "w") as out:
        out.write(f'DATASET\nOBJTYPE "mesh2d"\nBEGSCL\nND {values_per_step.shape[1]}\nNC 0\nNAME "depth"\nTIMEUNITS Hours\n')
        for step in range(steps):
            out.write(f"TS 0 {step * 0.25}\n")
            np.savetxt(out, values_per_step[step % len(values_per_step)], fmt="%.6g")
        out.write("ENDDS\n")


def bench_dat(folder):
    xyz, triangles = grid(150, 150)
    mesh_path = folder / "dat_mesh.2dm"
    write_2dm(mesh_path, xyz, triangles)
    rng = np.random.default_rng(2)
    values = rng.uniform(0, 5, (8, len(xyz)))
    print(f"DAT open on a mesh of {len(xyz)} vertices (KIVO_M_LoadDatasets; values read on demand):")
    for kind, writer in (("binary", binary_dat), ("ASCII", ascii_dat)):
        paths = {}
        for steps in (1, 500):
            paths[steps] = folder / f"{kind}_{steps}.dat"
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

        def open_mesh_and_datasets(path):
            mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())
            lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
            lib.KIVO_CloseMesh(mesh)

        def read_all(path):
            mesh = lib.KIVO_LoadMesh(str(mesh_path).encode())
            lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
            group = lib.KIVO_M_datasetGroup(mesh, lib.KIVO_M_datasetGroupCount(mesh) - 1)
            buffer = np.zeros(len(xyz))
            for i in range(lib.KIVO_G_datasetCount(group)):
                assert lib.KIVO_D_data(lib.KIVO_G_dataset(group, i), 0, len(xyz), 0, buffer.ctypes.data_as(ctypes.c_void_p)) == len(xyz)
            lib.KIVO_CloseMesh(mesh)

        opened = {steps: min(open_only(paths[steps], steps) for _ in range(7)) for steps in (1, 500)}
        both = {steps: best_time(lambda: open_mesh_and_datasets(paths[steps]), 5) for steps in (1, 500)}
        everything = best_time(lambda: read_all(paths[500]), 1)
        size = paths[500].stat().st_size / 1e6
        print(f"  {kind}: open 1 step {opened[1] * 1e3:.3f} ms, 500 steps ({size:.0f} MB) {opened[500] * 1e3:.3f} ms, "
              f"ratio {opened[500] / opened[1]:.2f}")
        print(f"  {kind}: mesh + datasets open, 1 step {both[1] * 1e3:.2f} ms, 500 steps {both[500] * 1e3:.2f} ms, "
              f"ratio {both[500] / both[1]:.2f}; reading all 500 steps {everything * 1e3:.0f} ms")


def main():
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        bench_2dm(folder)
        bench_dat(folder)


if __name__ == "__main__":
    main()
