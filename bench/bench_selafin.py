"""Speed of the SELAFIN driver, as ratios measured in one run.

1. Opening a result of 500 time steps against opening one of 1 step on the
   same mesh: loading reads the header and computes where every step lies,
   so the ratio stays near 1 (target: at most 2).
2. Reading every step of a variable on a mesh of a million nodes through the
   Python module (group.data(i) for every i) against a NumPy floor that reads
   the same records (np.fromfile at each record's offset, widened to float64)
   (target: within 1.5x) and against xarray-selafin reading the variable,
   whole and step by step, each opening the file as a user does (target: at
   least 3x faster). The library's own read (one KIVO_D_data call per step
   through ctypes, straight into the caller's array) is shown beside it. The
   floors of the same run: NumPy reading the records alone, and merely
   filling as many fresh float64 (and float32) arrays as the readers return.
   xarray-selafin hands out float32 values, unwidened, in one fresh array;
   the module returns fresh float64 records: the last line says how far a
   float64 reader as fast as filling its own output could get.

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
from timing import best_time

import kivo
from support.kivo_ctypes import load_library
from support.selafin_files import selafin_bytes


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

    def fill_floor(dtype):
        def fill():
            out = []
            for _ in range(steps):
                values = np.empty(nodes, dtype=dtype)
                values.fill(1.0)
                out.append(values)
            return out

        return fill

    def numpy_records():  # the records' bytes alone, as NumPy reads them (big-endian float32)
        out = []
        with open(path, "rb") as f:
            for step in range(steps):
                offset = header + step * step_size + 12 + (8 + 4 * nodes) + 4
                out.append(np.fromfile(f, dtype=">f4", count=nodes, offset=offset - f.tell()))
        return out

    def peer_name(ds):
        return next(k for k, (name, _) in ds.attrs["variables"].items() if name.strip() == "FREE SURFACE")

    def peer_open():
        import xarray as xr

        with xr.open_dataset(path, engine="selafin") as ds:
            return peer_name(ds)

    def peer_read():
        import xarray as xr

        with xr.open_dataset(path, engine="selafin") as ds:
            return ds[peer_name(ds)].values

    def peer_read_steps():
        import xarray as xr

        with xr.open_dataset(path, engine="selafin") as ds:
            short = peer_name(ds)
            return [ds[short][i].values for i in range(steps)]

    got = kivo_read(open_mesh(path))
    expected = numpy_read()
    assert all(np.array_equal(g["U"], e) for g, e in zip(got, expected, strict=True))
    opened = library_open()
    assert all(np.array_equal(g, e) for g, e in zip(library_read(opened), expected, strict=True))
    lib.KIVO_CloseMesh(opened[0])
    peer = peer_read()
    assert peer.dtype == np.float32 and np.array_equal(peer.astype(np.float64), np.array(expected))
    library_meshes = []

    def library_setup():
        library_meshes.append(library_open())
        return library_meshes[-1]

    t_kivo = best_time(kivo_read, 5, setup=lambda: open_mesh(path))
    t_kivo_open = best_time(lambda: kivo_read(open_mesh(path)), 5)
    t_library = best_time(library_read, 5, setup=library_setup)
    for mesh, _ in library_meshes:
        lib.KIVO_CloseMesh(mesh)
    t_numpy = best_time(numpy_read, 5)
    t_records = best_time(numpy_records, 5)
    t_fill64 = best_time(fill_floor(np.float64), 5)
    t_fill32 = best_time(fill_floor(np.float32), 5)
    t_peer_open = best_time(peer_open, 3)
    t_peer = best_time(peer_read, 3)
    t_peer_steps = best_time(peer_read_steps, 3)
    ms = 1e3
    print(f"reading {steps} steps of a {nodes}-node single-precision variable; every side makes fresh arrays:")
    print(
        f"  module, DatasetGroup.data(i) for every i (a float64 record array a step): {t_kivo * ms:.1f} ms, "
        f"{t_kivo_open * ms:.1f} ms with Datasource(path).load(); "
        f"library, one KIVO_D_data a step into np.empty: {t_library * ms:.1f} ms"
    )
    print(
        f"  xarray-selafin, open_dataset + the variable's .values (one float32 array): {t_peer * ms:.1f} ms; "
        f"step by step, ds[v][i].values (a float32 array a step): {t_peer_steps * ms:.1f} ms; "
        f"open_dataset alone {t_peer_open * ms:.1f} ms"
    )
    print(
        f"  floors: np.fromfile of each record + .astype(float64) {t_numpy * ms:.1f} ms; np.fromfile alone "
        f"(big-endian float32, not converted) {t_records * ms:.1f} ms; filling {steps} fresh arrays of float64 "
        f"{t_fill64 * ms:.1f} ms, of float32 {t_fill32 * ms:.1f} ms"
    )
    print(
        f"  module / NumPy {t_kivo / t_numpy:.2f} (target <= 1.5), library / NumPy {t_library / t_numpy:.2f}, "
        f"module / filling its float64 arrays {t_kivo / t_fill64:.2f}"
    )
    print(
        f"  xarray-selafin / module (both opening the file): whole {t_peer / t_kivo_open:.2f}, "
        f"step by step {t_peer_steps / t_kivo_open:.2f}; the reads alone (the open taken out of both): whole "
        f"{(t_peer - t_peer_open) / t_kivo:.2f}, step by step {(t_peer_steps - t_peer_open) / t_kivo:.2f} "
        "(target >= 3); "
        f"a float64 reader as fast as filling its fresh arrays would reach {t_peer / t_fill64:.2f} and "
        f"{t_peer_steps / t_fill64:.2f}: 3x is {'within' if t_peer / t_fill64 >= 3 else 'beyond'} reach of "
        "any reader that returns fresh float64 arrays"
    )


def main():
    with tempfile.TemporaryDirectory() as folder:
        bench_opening(Path(folder))
        bench_reading(Path(folder))


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")
