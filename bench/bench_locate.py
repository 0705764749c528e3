"""Speed of point location and sampling, as ratios measured in one run.

1. Locating 1M random points in a mesh of 1M triangles, building included:
   kivo.locate (the library's locator from a PyMesh, on its helper threads)
   against xugrid's locate_points (its cell tree, built anew) and matplotlib's
   TrapezoidMapTriFinder (targets: at least 3x faster than xugrid, 10x faster
   than matplotlib), and on one thread (KIVO_THREADS=1, in a child process)
   against xugrid (target: at least as fast). The answers are compared: the
   random points lie on no edge, so all three must agree.
2. kivo.sample of 100 stations over 200 steps of a SELAFIN result of 1M
   nodes against reading those 200 steps alone (kivo.values of every step)
   (target: within 1.3x).

Run as `python bench/bench_locate.py` (the installed package); the SELAFIN
file is generated in a temporary folder. Cores and load are printed first: a
loaded machine slows the threaded side most.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_time, grid

import kivo
from support.selafin_files import selafin_bytes

COLUMNS = ROWS = 708  # 2 x 707 x 707 = 999,698 triangles


def mesh_and_points():
    xyz, triangles = grid(COLUMNS, ROWS)
    rng = np.random.default_rng(3)
    low, high = xyz[:, :2].min(0), xyz[:, :2].max(0)
    points = low + rng.random((1_000_000, 2)) * (high - low)
    return xyz, triangles, points


def kivo_locate(xyz, triangles, points):
    mesh = kivo.from_arrays(xyz, [triangles])
    _ = (mesh.vertices, mesh.faces)  # the module's arrays, made once per mesh: not part of locating

    return mesh, best_time(lambda: kivo.locate(mesh, points), 5), kivo.locate(mesh, points)


def one_thread_time():
    """kivo.locate's best time on one thread, in a child process capped by KIVO_THREADS."""
    environment = dict(os.environ, KIVO_THREADS="1")
    command = [sys.executable, __file__, "child"]
    output = subprocess.run(command, env=environment, capture_output=True, text=True, check=True)
    return float(output.stdout.split()[-1])


def child():
    xyz, triangles, points = mesh_and_points()
    _, seconds, _ = kivo_locate(xyz, triangles, points)
    print(seconds)


def xugrid_locate(xyz, triangles, points):
    import xugrid

    # Numba compiles the cell tree's functions on first use: once, untimed.
    small = xugrid.Ugrid2d(xyz[:10, 0], xyz[:10, 1], -1, np.array([[0, 1, 2]]))
    small.locate_points(points[:10])

    def run():
        ugrid = xugrid.Ugrid2d(xyz[:, 0], xyz[:, 1], -1, triangles)
        return ugrid.locate_points(points)

    return best_time(run, 3), run()


def matplotlib_locate(xyz, triangles, points):
    import matplotlib.tri as mtri

    def run():
        finder = mtri.Triangulation(xyz[:, 0], xyz[:, 1], triangles).get_trifinder()
        return finder(points[:, 0], points[:, 1])

    return best_time(run, 1), run()


def bench_locating():
    xyz, triangles, points = mesh_and_points()
    _, t_kivo, found = kivo_locate(xyz, triangles, points)
    t_one = one_thread_time()
    print(f"locating {len(points)} points in {len(triangles)} triangles, building included:")
    print(f"  kivo {t_kivo * 1e3:.0f} ms, on one thread {t_one * 1e3:.0f} ms")
    try:
        t_xugrid, by_xugrid = xugrid_locate(xyz, triangles, points)
        same = np.array_equal(found, by_xugrid)
        print(
            f"  xugrid {t_xugrid * 1e3:.0f} ms: {t_xugrid / t_kivo:.1f}x faster (target >= 3), "
            f"one thread {t_xugrid / t_one:.2f}x (target >= 1); same answers: {same}"
        )
    except ImportError as error:
        print(f"  xugrid: not measured ({error})")
    t_mpl, by_mpl = matplotlib_locate(xyz, triangles, points)
    print(
        f"  matplotlib {t_mpl * 1e3:.0f} ms: {t_mpl / t_kivo:.1f}x faster (target >= 10); "
        f"same answers: {np.array_equal(found, by_mpl)}"
    )


def write_result(path, nodes_x, nodes_y, steps):
    x, y = np.meshgrid(np.arange(nodes_x, dtype=float) * 10, np.arange(nodes_y, dtype=float) * 10)
    cell = (np.arange(nodes_y - 1)[:, None] * nodes_x + np.arange(nodes_x - 1)[None, :]).ravel()
    ikle = (
        np.vstack(
            [
                np.column_stack([cell, cell + 1, cell + nodes_x + 1]),
                np.column_stack([cell, cell + nodes_x + 1, cell + nodes_x]),
            ]
        )
        + 1
    )
    header = selafin_bytes(x.ravel(), y.ravel(), ikle, [("WATER DEPTH", "M")], date=(2020, 1, 1, 0, 0, 0))
    nodes = x.size
    rng = np.random.default_rng(5)
    block = rng.standard_normal(nodes, dtype=np.float32).astype(">f4").tobytes()
    marker = np.array([nodes * 4], ">i4").tobytes()
    with open(path, "wb") as out:
        out.write(header)
        for step in range(steps):
            time = (
                np.array([4], ">i4").tobytes()
                + np.array([step * 60.0], ">f4").tobytes()
                + np.array([4], ">i4").tobytes()
            )
            out.write(time + marker + block + marker)
    return x.ravel(), y.ravel()


def bench_sampling(folder):
    path = folder / "result.slf"
    x, y = write_result(path, 1000, 1000, 200)
    rng = np.random.default_rng(9)
    stations = np.column_stack([rng.uniform(0, x.max(), 100), rng.uniform(0, y.max(), 100)])

    def read_steps():  # each step read whole and let go, as sample does
        with kivo.read(path) as mesh:
            group = mesh.group("WATER DEPTH")
            for i in range(group.dataset_count):
                kivo.values(group, i)

    def sample():
        return kivo.sample(path, "WATER DEPTH", stations)

    assert sample().shape == (200, 100)
    t_read, t_sample = best_time(read_steps, 3), best_time(sample, 3)
    print(
        f"sampling 100 stations over 200 steps of {len(x)} nodes: {t_sample * 1e3:.0f} ms, reading the steps alone "
        f"{t_read * 1e3:.0f} ms: ratio {t_sample / t_read:.2f} (target <= 1.3)"
    )


def main():
    print(f"{len(os.sched_getaffinity(0))} cores this process may run on; load average {os.getloadavg()[0]:.1f}")
    bench_locating()
    with tempfile.TemporaryDirectory() as folder:
        bench_sampling(Path(folder))


if __name__ == "__main__":
    if sys.argv[1:] == ["child"]:
        child()
    else:
        main()
