"""Speed of the SELAFIN driver, as ratios measured in one run.

1. Opening a result of 500 time steps against opening one of 1 step on the
   same mesh: loading reads the header and computes where every step lies,
   so the ratio stays near 1 (target: at most 2).
2. Reading every step of a variable on a mesh of a million nodes through the
   Python module (group.data(i) for every i) against a NumPy floor that reads
   the same records (np.fromfile at each record's offset, widened to float64)
   (target: within 1.5x) and against xarray-selafin reading the variable,
   whole and step by step (target: at least 3x faster). The library's own
   read (one KIVO_D_data call per step through ctypes, straight into the
   caller's array) is shown beside it, and so is the cost of merely filling
   as many fresh float64 arrays: xarray-selafin reads with NumPy and hands out
   float32 values, unwidened, in about that time, so no reader that returns
   float64 arrays can be 3x faster than it (see the printed figures).

Run as `python bench/bench_selafin.py` (the installed package); the files
are generated in a temporary folder.
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_time  # noqa: E402

import kivo  # noqa: E402
from support.kivo_ctypes import load_library  # noqa: E402
from support.selafin_files import selafin_bytes  # noqa: E402


def grid(columns, rows):
    """Nodes of a grid and two counter-clockwise triangles per cell (1-based)."""
    x, y = np.meshgrid(np.arange(columns, dtype=float) * 10, np.arange(rows, dtype=float) * 10)
    cell = (np.arange(rows - 1)[:, None] * columns + np.arange(columns - 1)[None, :]).ravel()
    lower = np.column_stack([cell, cell + 1, cell + columns + 1])
    upper = np.column_stack([cell, cell + columns + 1, cell + columns])
    return x.ravel(), y.ravel(), np.vstack([lower, upper]) + 1


def write_result(path, x, y, ikle, names, steps):
    """A single-precision result: the header, then `steps` steps of every variable."""
    header = selafin_bytes(x, y, ikle, [(name, "M") for name in names], date=(2020, 1, 1, 0, 0, 0))
    nodes = len(x)
    rng = np.random.default_rng(5)
    with open(path, "wb") as out:
        out.write(header)
        marker = np.array([nodes * 4], ">i4").tobytes()
        for step in range(steps):
            out.write(
                np.array([4], ">i4").tobytes()
                + np.array([step * 60.0], ">f4").tobytes()
                + np.array([4], ">i4").tobytes()
            )
            for _ in names:
                out.write(marker + rng.standard_normal(nodes, dtype=np.float32).astype(">f4").tobytes() + marker)
    return len(header), 12 + len(names) * (8 + 4 * nodes)


def open_mesh(path):
    mesh = kivo.libkivopython.Datasource(str(path)).load()
    assert mesh.group_count >= 1 and mesh.group(mesh.groups[0].name).dataset_count >= 1
    return mesh


def bench_opening(folder):
    x, y, ikle = grid(300, 300)
    one, many = folder / "one.slf", folder / "many.slf"
    write_result(one, x, y, ikle, ["WATER DEPTH"], 1)
    write_result(many, x, y, ikle, ["WATER DEPTH"], 500)
    assert open_mesh(many).groups[0].dataset_count == 500
    t_one = best_time(lambda: open_mesh(one), 15)
    t_many = best_time(lambda: open_mesh(many), 15)
    print(
        f"opening, {len(x)} nodes: 1 step {t_one * 1e3:.2f} ms, 500 steps {t_many * 1e3:.2f} ms: "
        f"ratio {t_many / t_one:.2f} (target <= 2)"
    )


def bench_reading(folder):
    x, y, ikle = grid(1000, 1000)
    steps = 20
    path = folder / "big.slf"
    header, step_size = write_result(path, x, y, ikle, ["WATER DEPTH", "FREE SURFACE"], steps)
    nodes = len(x)

    def kivo_read(mesh):
        group = mesh.group("FREE SURFACE")
        return [group.data(i) for i in range(group.dataset_count)]

    lib = load_library()

    def library_open():
        mesh = lib.KIVO_LoadMesh(str(path).encode())
        return mesh, lib.KIVO_M_datasetGroup(mesh, 1)

    def library_read(opened):
        _, group = opened
        out = []
        for i in range(steps):
            values = np.empty(nodes)
            assert lib.KIVO_D_data(lib.KIVO_G_dataset(group, i), 0, nodes, 0, values.ctypes.data) == nodes
            out.append(values)
        return out

    def numpy_read():
        out = []
        with open(path, "rb") as f:
            for step in range(steps):
                offset = header + step * step_size + 12 + (8 + 4 * nodes) + 4
                out.append(np.fromfile(f, dtype=">f4", count=nodes, offset=offset - f.tell()).astype(np.float64))
        return out

    def output_floor():
        out = []
        for _ in range(steps):
            values = np.empty(nodes)
            values.fill(1.0)
            out.append(values)
        return out

    def peer_read():
        import xarray as xr

        with xr.open_dataset(path, engine="selafin") as ds:
            short = next(k for k, (name, _) in ds.attrs["variables"].items() if name.strip() == "FREE SURFACE")
            return ds[short].values

    def peer_read_steps():
        import xarray as xr

        with xr.open_dataset(path, engine="selafin") as ds:
            short = next(k for k, (name, _) in ds.attrs["variables"].items() if name.strip() == "FREE SURFACE")
            return [ds[short][i].values for i in range(steps)]

    got = kivo_read(open_mesh(path))
    expected = numpy_read()
    assert all(np.array_equal(g["U"], e) for g, e in zip(got, expected))
    opened = library_open()
    assert all(np.array_equal(g, e) for g, e in zip(library_read(opened), expected))
    lib.KIVO_CloseMesh(opened[0])
    library_meshes = []

    def library_setup():
        library_meshes.append(library_open())
        return library_meshes[-1]

    t_kivo = best_time(kivo_read, 5, setup=lambda: open_mesh(path))
    t_library = best_time(library_read, 5, setup=library_setup)
    for mesh, _ in library_meshes:
        lib.KIVO_CloseMesh(mesh)
    t_numpy = best_time(numpy_read, 5)
    t_floor = best_time(output_floor, 5)
    t_peer = best_time(peer_read, 3)
    t_peer_steps = best_time(peer_read_steps, 3)
    print(
        f"reading {steps} steps of a {nodes}-node variable: module {t_kivo * 1e3:.1f} ms, "
        f"library (one call a step) {t_library * 1e3:.1f} ms, NumPy floor {t_numpy * 1e3:.1f} ms, "
        f"filling {steps} fresh float64 arrays {t_floor * 1e3:.1f} ms, "
        f"xarray-selafin {t_peer * 1e3:.1f} ms whole, {t_peer_steps * 1e3:.1f} ms step by step (float32, not widened)"
    )
    print(
        f"  module / NumPy {t_kivo / t_numpy:.2f} (target <= 1.5), library / NumPy {t_library / t_numpy:.2f}; "
        f"xarray-selafin / module {t_peer / t_kivo:.2f} whole, {t_peer_steps / t_kivo:.2f} step by step "
        f"(target >= 3; at most {t_peer / t_floor:.2f} and {t_peer_steps / t_floor:.2f} for a reader as fast as "
        f"filling its output)"
    )


def main():
    with tempfile.TemporaryDirectory() as folder:
        bench_opening(Path(folder))
        bench_reading(Path(folder))


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")
