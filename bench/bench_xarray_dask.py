"""The maximum depth over every time step of a large result, eagerly and with dask.

A result of 200 steps on about 200k nodes (SELAFIN, or binary DAT beside a 2DM
mesh; generated once into a temporary folder) is reduced to its maximum per node:

1. eagerly in one process, a step at a time through kivo.values (np.fmax, the
   NaN-skipping maximum that xarray's max computes), and through xarray
   without dask (every step loaded, then reduced);
2. as ``kivo.open_dataset(path, chunks={"time": k})["depth"].max("time")`` on a
   dask.distributed LocalCluster of 1, 2 and 4 worker processes (one thread
   each), for k = 1 (a task per step), several steps a chunk and "auto".

Fair to dask: each cluster is started, its workers have imported kivo, opened
the file and run the reduction once before anything is timed, and the dataset
is opened before the clock starts; the time is the best of three runs of the
graph's building and computing. The eager times are the best of three too.

dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, under which glibc
hands every freed block of more than 128 kB back to the system: each step's
new array is then fresh memory, which costs more than reading the step. So
each cluster size runs twice: with dask's worker environment and with the
malloc settings of the eager process (glibc's defaults).

It prints the speed-up of each run against the eager one and the peak resident
size of a worker during the run (reset first) above what it held once it had
opened the file, before any reduction, as steps of values and as a fraction of
the file: an upper bound, since memory kept by malloc from a run of smaller
chunks counts too. On a machine
with 4 free cores, 4 workers with several steps a chunk should be at least
2.5x faster than one process; it prints the load average so that a shared
machine's numbers can be read for what they are.

Run as `python bench/bench_xarray_dask.py [nodes] [steps] [selafin|dat]`; "dat" reads
the same values from a binary DAT file beside a 2DM mesh.
"""

import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import kivo

REPEATS = 3
DASK_DEFAULT = "dask's worker environment (MALLOC_TRIM_THRESHOLD_=65536)"
GLIBC_DEFAULT = "the eager process's malloc settings (glibc's defaults)"
CLUSTERS = [(workers, environment) for environment in (DASK_DEFAULT, GLIBC_DEFAULT) for workers in (1, 2, 4)]


def _grid(side):
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    cell = (np.arange(side - 1)[:, None] * side + np.arange(side - 1)[None, :]).ravel()
    triangles = np.concatenate(
        [np.column_stack([cell, cell + 1, cell + side + 1]), np.column_stack([cell, cell + side + 1, cell + side])]
    )
    return np.column_stack([x.ravel() * 5, y.ravel() * 5]), triangles


def _depths(count, steps):
    rng = np.random.default_rng(3)
    for _ in range(steps):
        yield rng.random(count, dtype=np.float32) * 10


def make_result(folder, nodes, steps, kind):
    """The result file and its dataset files: a SELAFIN file, or a 2DM mesh with a binary DAT file."""
    side = int(np.sqrt(nodes))
    if kind == "dat":
        path, dat = Path(folder) / f"mesh_{side}x{side}.2dm", Path(folder) / f"depth_{side}x{side}_{steps}.dat"
        if not (path.exists() and dat.exists()):
            points, triangles = _grid(side)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                kivo.write(kivo.from_arrays(points, triangles, driver="2DM"), path)
            with open(dat, "wb") as out:
                out.write(np.array([3000, 100, 3, 110, 4, 120, 1, 250, 0, 130, 170], "<i4").tobytes())
                out.write(np.array([side * side, 180, len(triangles), 190], "<i4").tobytes() + b"depth".ljust(40))
                for step, values in enumerate(_depths(side * side, steps)):
                    out.write(np.array([200], "<i4").tobytes() + b"\0" + np.array([step * 0.25], "<f4").tobytes())
                    out.write(values.astype("<f4").tobytes())
                out.write(np.array([210], "<i4").tobytes())
        return path, (dat,)
    path = Path(folder) / f"result_{side}x{side}_{steps}.slf"
    if not path.exists():
        points, triangles = _grid(side)
        mesh = kivo.from_arrays(points, triangles, driver="SELAFIN")
        depth = mesh.add_group("depth", file=str(path), driver="SELAFIN")
        for step, values in enumerate(_depths(side * side, steps)):
            depth.add_data(kivo.value_array(values.astype(np.float64)), step * 0.25)
        depth.reference_time = "2026-01-01T00:00:00"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kivo.write(mesh, path)
    return path, ()


def eager_maximum(path, datasets):
    mesh = kivo.read(path, datasets=datasets)
    group = mesh.group("depth")
    peak = kivo.values(group, 0)
    for step in range(1, group.dataset_count):
        np.fmax(peak, kivo.values(group, step), out=peak)
    return peak


def xarray_maximum(path, datasets):
    return kivo.open_dataset(path, datasets=datasets)["depth"].max("time").values


def best_of(run):
    times, result = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def _status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def reset_peak_memory():
    """Resets this process's peak resident size to what it holds now."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def peak_memory():
    return _status_kb("VmHWM:") / 1024


def open_in_worker(path, datasets):
    """Opens the file and reduces its first step here, so that a worker has imported all a
    task runs before anything is timed; gives what the worker then holds (MB)."""
    kivo.open_dataset(path, datasets=datasets, chunks={"time": 1})["depth"][:1].max("time").compute(scheduler="sync")
    return _status_kb("VmRSS:") / 1024


def main():
    import dask
    from distributed import Client, LocalCluster, get_task_stream

    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    folder = Path(tempfile.gettempdir()) / "kivo-bench-xarray"
    folder.mkdir(exist_ok=True)
    kind = sys.argv[3] if len(sys.argv) > 3 else "selafin"
    path, datasets = make_result(folder, nodes, steps, kind)
    count = kivo.read(path).vertex_count
    names = " + ".join(p.name for p in (path, *datasets))
    step_mb, file_mb = count * 8 / 2**20, sum(p.stat().st_size for p in (path, *datasets)) / 2**20
    print(
        f"{names} ({'binary DAT' if datasets else 'SELAFIN'}, float32 values): {count} nodes, {steps} steps; "
        f"one step {step_mb:.1f} MB as float64, "
        f"file {file_mb:.0f} MB; {os.cpu_count()} cores here, load average {os.getloadavg()[0]:.1f} at the start"
    )

    eager, expected = best_of(lambda: eager_maximum(path, datasets))
    print(f"eager, one process, a step at a time: {eager:.3f} s")
    through_xarray, loaded = best_of(lambda: xarray_maximum(path, datasets))
    assert loaded.tobytes() == expected.tobytes()
    print(f"eager through xarray without dask (every step loaded): {through_xarray:.3f} s")

    best = {}
    start_environment = dict(os.environ)
    for workers, environment in CLUSTERS:
        # A task per step costs the same in either environment; it is timed once.
        step_chunks = (1, 10, 25, 50, "auto") if environment == DASK_DEFAULT else (10, 25, 50, "auto")
        print(f"{workers} worker process{'es' if workers > 1 else ''}, {environment}:")
        settings = {} if environment == DASK_DEFAULT else {"distributed.nanny.pre-spawn-environ": {}}
        # A nanny sets its variables in this process's environment before it starts a worker and
        # leaves them there: each cluster starts from the environment the eager runs had.
        os.environ.clear()
        os.environ.update(start_environment)
        with warnings.catch_warnings(), dask.config.set(settings):
            warnings.simplefilter("ignore")
            with (
                LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
                ) as cluster,
                Client(cluster) as client,
            ):
                opened = client.run(open_in_worker, str(path), [str(d) for d in datasets])
                for chunk in step_chunks:
                    dataset = kivo.open_dataset(path, datasets=datasets, chunks={"time": chunk})
                    tasks = len(dataset["depth"].data.chunks[0])
                    with get_task_stream() as stream:  # the workers' first run of this graph
                        dataset["depth"].max("time").compute()
                    busy = sum(
                        part["stop"] - part["start"]
                        for task in stream.data
                        for part in task["startstops"]
                        if part["action"] == "compute"
                    )
                    client.run(reset_peak_memory)
                    took, peak = best_of(lambda: dataset["depth"].max("time").compute().values)
                    memory = max(peak - opened[worker] for worker, peak in client.run(peak_memory).items())
                    assert peak.tobytes() == expected.tobytes()
                    if took < best.get(workers, (np.inf,))[0]:
                        best[workers] = (took, chunk, environment, memory)
                    print(
                        f"  chunks of {chunk} step{'s' if chunk != 1 else ''} ({tasks} chunks): {took:.3f} s, "
                        f"speed-up {eager / took:.2f}x; "
                        f"worker peak above the open file {memory:.0f} MB = {memory / step_mb:.1f} steps, "
                        f"{memory / file_mb:.2f} of the file; the tasks computed {busy:.3f} s in all"
                    )
    for workers, (took, chunk, environment, memory) in sorted(best.items()):
        print(
            f"best with {workers} worker{'s' if workers > 1 else ''}: {took:.3f} s, speed-up {eager / took:.2f}x "
            f"(chunks of {chunk} steps, {environment}); worker peak {memory / step_mb:.1f} steps"
        )
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
