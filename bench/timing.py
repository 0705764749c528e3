"""Timing and test meshes shared by the benchmarks."""

import time

import numpy as np


def run_times(work, repeat, setup=None):
    """Wall times of `work` over `repeat` runs, sorted; `setup`, when given,
    runs untimed before each run and its result is passed to `work`."""
    times = []
    for _ in range(repeat):
        argument = setup() if setup else None
        start = time.perf_counter()
        work(argument) if setup else work()
        times.append(time.perf_counter() - start)
    return sorted(times)


def best_time(work, repeat, setup=None):
    """Best wall time of `work` over `repeat` runs (see run_times)."""
    return run_times(work, repeat, setup)[0]


def grid(columns, rows, seed=1):
    """Nodes (x, y, z) of a jittered grid of columns x rows and two triangles
    per cell (0-based int64 vertex indices)."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(columns, dtype=float), np.arange(rows, dtype=float))
    xyz = np.column_stack([x.ravel() * 10 + 292725.0, y.ravel() * 10 + 6177615.0, rng.uniform(-20, 80, x.size)])
    xyz[:, :2] += rng.uniform(-1, 1, (x.size, 2))
    cell = (np.arange(rows - 1)[:, None] * columns + np.arange(columns - 1)[None, :]).ravel()
    triangles = np.empty((2 * len(cell), 3), dtype=np.int64)
    triangles[0::2] = np.column_stack([cell, cell + 1, cell + columns + 1])
    triangles[1::2] = np.column_stack([cell, cell + columns + 1, cell + columns])
    return xyz, triangles
