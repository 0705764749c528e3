"""What the checks of a file left open cost a reader that reads one step at a
time: DatasetGroup.data(i) of every step, for binary and ASCII DAT, SELAFIN
in microseconds per step (best of several
passes). Each step is checked against the file loaded (its identity and a
sample of its content) as its read starts and ends, and a step read through a
mapping first makes sure that the library's bus-error guard is in front.
Printed beside each: the time of the same steps under a Python SIGBUS handler
put in front of the guard, which makes the library read by pread instead of
through mappings (ratio against the guarded read).

Run as `python bench/bench_file_checks.py [--quick]` against the installed
package; data is generated in a temporary folder.
"""

import argparse
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

import kivo

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_2dm_dat import ascii_dat, binary_dat, write_2dm
from bench_selafin import grid as selafin_grid
from bench_selafin import write_result
from timing import grid


def per_step(group, passes):
    """Best microseconds per step of reading every step of `group`, over `passes`."""
    best = float("inf")
    for _ in range(passes):
        start = time.perf_counter()
        for index in range(group.dataset_count):
            group.data(index)
        best = min(best, (time.perf_counter() - start) / group.dataset_count)
    return best * 1e6


def make_files(folder, vertices, steps):
    side = int(vertices**0.5)
    xyz, triangles = grid(side, side)
    write_2dm(folder / "mesh.2dm", xyz, triangles)
    values = np.random.default_rng(2).uniform(0, 5, (4, len(xyz)))
    binary_dat(folder / "binary.dat", values, steps)
    ascii_dat(folder / "ascii.dat", values, steps)
    x, y, ikle = selafin_grid(side, side)
    write_result(folder / "result.slf", x, y, ikle, ["DEPTH"], steps)
    return {"binary DAT": folder / "binary.dat", "ASCII DAT": folder / "ascii.dat", "SELAFIN": folder / "result.slf"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    vertices, steps, passes = (10_000, 50, 3) if options.quick else (100_000, 100, 7)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        files = make_files(folder, vertices, steps)
        print(f"{vertices} values a step, {steps} steps; microseconds per step of DatasetGroup.data(i)")
        for kind, path in files.items():
            mesh = kivo.read(path) if kind == "SELAFIN" else kivo.read(folder / "mesh.2dm", datasets=[path])
            with mesh:
                group = mesh.groups[-1]
                guarded = per_step(group, passes)
                previous = signal.signal(signal.SIGBUS, lambda *_: None)
                try:
                    unguarded = per_step(group, passes)
                finally:
                    signal.signal(signal.SIGBUS, previous)
                print(
                    f"  {kind:<11} {guarded:9.1f} us; another SIGBUS handler in front {unguarded:9.1f} us "
                    f"({unguarded / guarded:.2f}x)"
                )


if __name__ == "__main__":
    main()
