"""The maximum depth over every time step of a large result, eagerly and with dask.

A SELAFIN result of 200 steps on about 200k nodes (generated once into a
temporary folder) is reduced to its maximum per node:

1. eagerly in one process, a step at a time through kivo.values;
2. through kivo.open_dataset(path, chunks={"time": 1}) on a
   dask.distributed LocalCluster of 1, 2 and 4 worker processes, and with
   chunks of 20 steps on 4 workers (fewer, larger tasks).

It prints the speed-up of each cluster against the eager run and the peak
memory of a worker against the size of one step and of the file. On a machine
with 4 free cores, 4 workers should be at least 2.5x faster than one process.

Run as `python bench/bench_xarray_dask.py [nodes] [steps]`.
"""

import os
import resource
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import kivo


def make_result(folder, nodes, steps):
    side = int(np.sqrt(nodes))
    path = Path(folder) / f"result_{side}x{side}_{steps}.slf"
    if path.exists():
        return path
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    cell = (np.arange(side - 1)[:, None] * side + np.arange(side - 1)[None, :]).ravel()
    triangles = np.concatenate(
        [np.column_stack([cell, cell + 1, cell + side + 1]), np.column_stack([cell, cell + side + 1, cell + side])]
    )
    mesh = kivo.from_arrays(np.column_stack([x.ravel() * 5, y.ravel() * 5]), triangles, driver="SELAFIN")
    depth = mesh.add_group("depth", file=str(path), driver="SELAFIN")
    rng = np.random.default_rng(3)
    for step in range(steps):
        depth.add_data(kivo.value_array(rng.random(x.size, dtype=np.float32).astype(np.float64) * 10), step * 0.25)
    depth.reference_time = "2026-01-01T00:00:00"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kivo.write(mesh, path)
    return path


def eager_maximum(path):
    mesh = kivo.read(path)
    group = mesh.group("depth")
    peak = kivo.values(group, 0)
    for step in range(1, group.dataset_count):
        np.maximum(peak, kivo.values(group, step), out=peak)
    return peak


def peak_memory_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def open_in_worker(path):
    """Imports kivo and opens the file, so that the timing leaves out a worker's start."""
    import kivo._xarray as backend

    backend._mesh_of(backend._Source(os.fsencode(path), (), None))
    return peak_memory_mb()


def main():
    from distributed import Client, LocalCluster

    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    folder = Path(tempfile.gettempdir()) / "kivo-bench-xarray"
    folder.mkdir(exist_ok=True)
    path = make_result(folder, nodes, steps)
    count = kivo.read(path).vertex_count
    step_mb, file_mb = count * 8 / 2**20, path.stat().st_size / 2**20
    print(
        f"{path.name}: {count} nodes, {steps} steps; one step {step_mb:.1f} MB, file {file_mb:.0f} MB; "
        f"{os.cpu_count()} cores here"
    )

    start = time.perf_counter()
    expected = eager_maximum(path)
    eager = time.perf_counter() - start
    print(f"eager, one process: {eager:.2f} s")

    for workers, chunk in ((1, 1), (2, 1), (4, 1), (4, 20)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with (
                LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
                ) as cluster,
                Client(cluster) as client,
            ):
                before = max(client.run(open_in_worker, str(path)).values())
                start = time.perf_counter()
                peak = kivo.open_dataset(path, chunks={"time": chunk})["depth"].max("time").compute().values
                took = time.perf_counter() - start
                memory = max(client.run(peak_memory_mb).values()) - before
        assert peak.tobytes() == expected.tobytes()
        print(
            f"dask, {workers} worker process{'es' if workers > 1 else ''}, {chunk} step{'s' if chunk > 1 else ''} "
            f"a chunk: {took:.2f} s, "
            f"speed-up {eager / took:.2f}x; worker peak memory above its start {memory:.0f} MB "
            f"= {memory / step_mb:.1f} steps, {memory / file_mb:.3f} of the file"
        )


if __name__ == "__main__":
    main()
