"""The maximum depth over every time step of a large result, eagerly and with dask.

A result of 800 steps on about 200k nodes (SELAFIN, or binary DAT beside a 2DM
mesh; generated once into a temporary folder) is reduced to its maximum per node:

1. eagerly in one process, a step at a time through kivo.values (np.fmax into
   the running maximum: the NaN-skipping maximum that xarray's max computes);
2. as ``kivo.open_dataset(path, chunks={"time": k})["depth"].max("time")`` on a
   dask.distributed LocalCluster of 1, 2 and 4 worker processes of one thread
   each, for a few chunk sizes k;
3. as floors: the same reduction by plain NumPy (np.fromfile of each step's
   bytes) in 1 and 4 processes of a multiprocessing pool, and the same dask
   graph with np.fromfile reading the chunks instead of kivo.

Fair to both sides: each cluster and pool is started, and each worker has
imported kivo, opened the file and run a one-step reduction, before anything
is timed; the dataset is opened before the clock starts; every time is the best
of three runs (the graph's building and computing, for dask).

Worker environment: dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536,
which also fixes glibc's mmap threshold at 128 kB: every step-sized array is
then fresh memory from the kernel (page faults and zeroing), which costs more
than reading the step. Each cluster size runs with dask's environment and with
it less that variable (glibc's defaults, as in the eager process: freed blocks
up to 32 MB are reused); both are printed.

For each run it prints the speed-up against the eager loop and the peak
resident size of a worker above what it held once it had opened the file, as
steps of values and as a fraction of the file (an upper bound: memory kept by
malloc from an earlier run counts too). For one worker it prints what a step
costs inside the tasks against the eager loop (n workers are at most n over
that ratio faster), and what it costs when the same chunks are read and reduced
in a loop inside one task, without dask's work per task. The load average and
the cores this process may run on are printed, so that a shared machine's
numbers can be read for what they are.

Run as `python bench/bench_xarray_dask.py [nodes] [steps] [selafin|dat]`.
"""

import multiprocessing
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import kivo

REPEATS = 3
WORKERS = (1, 2, 4)
CHUNK_STEPS = (8, 16, 25)
CHOSEN_CHUNK = 16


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


# Bytes before a step's values in a binary DAT step (card, status flag, time) and after its last step.
DAT_STEP_HEAD, DAT_TAIL = 9, 4
# A SELAFIN step: its time record (marker, real, marker), then each variable's record (marker, reals, marker).
SELAFIN_TIME_RECORD, MARKER = 12, 4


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


def value_layout(files, count, steps):
    """The file holding the values, the offset of each step's values and their type: what the
    files above hold, from the end of the file (the steps are its last bytes)."""
    if len(files) > 1:  # binary DAT: little-endian reals, one card per step, one after the last
        step_bytes = DAT_STEP_HEAD + 4 * count
        first = files[1].stat().st_size - DAT_TAIL - steps * step_bytes + DAT_STEP_HEAD
        return files[1], first + step_bytes * np.arange(steps), np.dtype("<f4")
    step_bytes = SELAFIN_TIME_RECORD + 2 * MARKER + 4 * count  # one variable of big-endian reals
    first = files[0].stat().st_size - steps * step_bytes + SELAFIN_TIME_RECORD + MARKER
    return files[0], first + step_bytes * np.arange(steps), np.dtype(">f4")


def numpy_maximum(layout, count, first, last):
    """The maximum over steps first..last-1 read with np.fromfile: the floor of any reader."""
    path, offsets, real = layout
    peak = np.full(count, np.nan)
    with open(path, "rb") as source:
        for offset in offsets[first:last]:
            np.fmax(peak, np.fromfile(source, real, count, offset=int(offset) - source.tell()), out=peak)
    return peak


def numpy_chunk(layout, count, first, last):
    """Steps first..last-1 as one (steps, count) chunk read with np.fromfile."""
    path, offsets, real = layout
    chunk = np.empty((last - first, count))
    with open(path, "rb") as source:
        for row, offset in enumerate(offsets[first:last]):
            chunk[row] = np.fromfile(source, real, count, offset=int(offset) - source.tell())
    return chunk


def eager_maximum(path, datasets):
    mesh = kivo.read(path, datasets=datasets)
    group = mesh.group("depth")
    peak = kivo.values(group, 0)  # a new array: the running maximum
    for step in range(1, group.dataset_count):
        np.fmax(peak, kivo.values(group, step), out=peak)
    return peak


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


def chunk_loop(path, datasets, chunk):
    """The chunks a task reads, through xarray without dask, reduced one after another in a
    loop: a worker's cost without dask's per-task work (seconds, maximum)."""
    depth = kivo.open_dataset(path, datasets=datasets)["depth"]
    start = time.perf_counter()
    peak = None
    for first in range(0, depth.shape[0], chunk):
        part = np.nanmax(depth[first : first + chunk].values, axis=0)
        peak = part if peak is None else np.fmax(peak, part, out=peak)
    return time.perf_counter() - start, peak


def numpy_floor(layout, count, steps, expected):
    """Plain NumPy in 1 and 4 processes of a started pool, each over its share of the steps."""
    one, peak = best_of(lambda: numpy_maximum(layout, count, 0, steps))
    assert peak.tobytes() == expected.tobytes()
    timed = {1: one}
    with multiprocessing.get_context("spawn").Pool(4) as pool:
        shares = [(layout, count, k * steps // 4, (k + 1) * steps // 4) for k in range(4)]
        pool.starmap(numpy_maximum, shares)
        timed[4], parts = best_of(lambda: pool.starmap(numpy_maximum, shares))
    assert np.fmax.reduce(parts).tobytes() == expected.tobytes()
    return timed


def numpy_graph(layout, count, steps, chunk):
    """The maximum over time of a dask array whose chunks np.fromfile reads."""
    import dask
    import dask.array as da

    starts = range(0, steps, chunk)
    blocks = [
        da.from_delayed(
            dask.delayed(numpy_chunk)(layout, count, a, min(a + chunk, steps)),
            (min(a + chunk, steps) - a, count),
            float,
        )
        for a in starts
    ]
    return da.nanmax(da.concatenate(blocks), axis=0)


def task_seconds(stream):
    return sum(
        part["stop"] - part["start"]
        for task in stream.data
        for part in task["startstops"]
        if part["action"] == "compute"
    )


class Case:
    """The result reduced and what the eager loop gave."""

    def __init__(self, path, datasets, steps):
        self.path, self.datasets, self.steps = path, datasets, steps
        self.files = (path, *datasets)
        self.count = kivo.read(path).vertex_count
        self.step_mb = self.count * 8 / 2**20
        self.file_mb = sum(p.stat().st_size for p in self.files) / 2**20
        self.layout = value_layout(self.files, self.count, steps)
        self.eager, self.expected = best_of(lambda: eager_maximum(path, datasets))


def time_chunks(client, case, opened, chunk):
    """Best time of the reduction in chunks of `chunk` steps, the largest worker's peak above
    what it held once it had opened the file (MB) and the seconds its tasks computed."""
    from distributed import get_task_stream

    dataset = kivo.open_dataset(case.path, datasets=case.datasets, chunks={"time": chunk})
    dataset["depth"].max("time").compute()  # the workers' first run of this graph
    client.run(reset_peak_memory)
    with get_task_stream() as stream:
        took, peak = best_of(lambda: dataset["depth"].max("time").compute().values)
    assert peak.tobytes() == case.expected.tobytes()
    memory = max(peak - opened[worker] for worker, peak in client.run(peak_memory).items())
    return took, memory, task_seconds(stream) / REPEATS


def time_cluster(case, workers, environment, chunks, with_floor):
    """The runs on one cluster; gives {chunk: (seconds, worker peak MB)}."""
    import dask
    from distributed import Client, LocalCluster

    timed = {}
    with warnings.catch_warnings(), dask.config.set({"distributed.nanny.pre-spawn-environ": environment}):
        warnings.simplefilter("ignore")
        with (
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
            Client(cluster) as client,
        ):
            reopen = str(case.path), [str(d) for d in case.datasets]
            opened = client.run(open_in_worker, *reopen)
            print(f"  {workers} worker process{'es' if workers > 1 else ''}:")
            for chunk in chunks:
                took, memory, busy = time_chunks(client, case, opened, chunk)
                timed[chunk] = (took, memory)
                line = (
                    f"    chunks of {chunk} steps ({-(-case.steps // chunk)} chunks): {took:.3f} s, "
                    f"speed-up {case.eager / took:.2f}x; worker peak above the open file {memory:.0f} MB = "
                    f"{memory / case.step_mb:.1f} steps, {memory / case.file_mb:.2f} of the file"
                )
                if workers == 1:
                    line += f"; the tasks took {busy / case.steps * 1e3:.2f} ms a step, {busy / case.eager:.2f}x eager"
                print(line)
                if workers == 1 and chunk == CHOSEN_CHUNK:
                    runs = [client.submit(chunk_loop, *reopen, chunk, pure=False).result() for _ in range(REPEATS)]
                    assert runs[0][1].tobytes() == case.expected.tobytes()
                    took = min(run[0] for run in runs)
                    print(
                        f"    the same chunks read through xarray and reduced in a loop in one task: {took:.3f} s, "
                        f"{took / case.steps * 1e3:.2f} ms a step, {took / case.eager:.2f}x eager"
                    )
            if with_floor:
                graph = numpy_graph(case.layout, case.count, case.steps, CHOSEN_CHUNK)
                graph.compute()
                took, peak = best_of(lambda: graph.compute())
                assert peak.tobytes() == case.expected.tobytes()
                print(
                    f"    the same reduction with np.fromfile reading chunks of {CHOSEN_CHUNK} steps: "
                    f"{took:.3f} s, {case.eager / took:.2f}x the eager loop"
                )
    return timed


def main():
    import dask
    import distributed  # noqa: F401 (its configuration: the nanny's worker environment)

    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 800
    kind = sys.argv[3] if len(sys.argv) > 3 else "selafin"
    folder = Path(tempfile.gettempdir()) / "kivo-bench-xarray"
    folder.mkdir(exist_ok=True)
    case = Case(*make_result(folder, nodes, steps, kind), steps)
    print(
        f"{' + '.join(p.name for p in case.files)} ({'binary DAT' if case.datasets else 'SELAFIN'}, float32 values): "
        f"{case.count} nodes, {steps} steps; one step {case.step_mb:.1f} MB as float64, file {case.file_mb:.0f} MB"
    )
    print(
        f"{len(os.sched_getaffinity(0))} cores this process may run on ({os.cpu_count()} here); "
        f"load average {os.getloadavg()[0]:.1f} at the start"
    )
    eager = case.eager
    print(f"eager, one process, a step at a time: {eager:.3f} s ({eager / steps * 1e3:.2f} ms a step)")
    through_xarray, loaded = best_of(
        lambda: kivo.open_dataset(case.path, datasets=case.datasets)["depth"].max("time").values
    )
    assert loaded.tobytes() == case.expected.tobytes()
    print(f"eager through xarray without dask (every step loaded): {through_xarray:.3f} s")
    floor = numpy_floor(case.layout, case.count, steps, case.expected)
    print(
        f"floor, plain NumPy (np.fromfile of each step, np.fmax): 1 process {floor[1]:.3f} s, "
        f"4 processes {floor[4]:.3f} s: {floor[1] / floor[4]:.2f}x from 1 to 4 processes, "
        f"{eager / floor[4]:.2f}x against the eager loop"
    )

    dask_environment = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    glibc_environment = {k: v for k, v in dask_environment.items() if k != "MALLOC_TRIM_THRESHOLD_"}
    start_environment = dict(os.environ)
    best = {}
    for name, environment in [("glibc's malloc defaults", glibc_environment), ("dask's environment", dask_environment)]:
        print(f"workers started with {name}: {environment}")
        # dask's environment is timed at one chunk size: what it costs shows there.
        chunks = CHUNK_STEPS if environment is glibc_environment else (CHOSEN_CHUNK,)
        for workers in WORKERS:
            # A nanny sets its variables in this process's environment before it starts a worker
            # and leaves them there: each cluster starts from the environment the eager runs had.
            os.environ.clear()
            os.environ.update(start_environment)
            timed = time_cluster(case, workers, environment, chunks, with_floor=environment is glibc_environment)
            for chunk, (took, memory) in timed.items():
                if took < best.get(workers, (np.inf,))[0]:
                    best[workers] = (took, chunk, name, memory)
    for workers, (took, chunk, name, memory) in sorted(best.items()):
        print(
            f"best with {workers} worker{'s' if workers > 1 else ''}: {took:.3f} s, speed-up {eager / took:.2f}x "
            f"(chunks of {chunk} steps, {name}); worker peak {memory / case.step_mb:.1f} steps"
        )
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
