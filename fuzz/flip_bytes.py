"""Flips single bytes of NetCDF files and loads each damaged copy with the
library in a forked child, reporting the copies whose child died of a signal
(libnetcdf and HDF5 crash on some). Damaged copies that crashed are kept in
OUT (default build/flips/) as NAME-OFFSET-VALUE.nc.

    python fuzz/flip_bytes.py FILE... [--out DIR] [--jobs N] [--values 0xff,0x00]
"""

import argparse
import ctypes
import os
import signal
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support.kivo_ctypes import library_path

SCRATCH = Path("/dev/shm") if Path("/dev/shm").is_dir() else Path("/tmp")


def load_in_child(lib, path):
    """The child's exit: 0 when the load ended (well or with a status), else the signal."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        mesh = lib.KIVO_LoadMesh(str(path).encode())
        if mesh:
            lib.KIVO_CloseMesh(mesh)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    return -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)


def flip_range(job):
    source, offsets, values, out = job
    lib = ctypes.CDLL(str(library_path()))
    lib.KIVO_LoadMesh.restype = ctypes.c_void_p
    lib.KIVO_LoadMesh.argtypes = [ctypes.c_char_p]
    lib.KIVO_CloseMesh.argtypes = [ctypes.c_void_p]
    original = Path(source).read_bytes()
    scratch = SCRATCH / f"kivo-flip-{os.getpid()}.nc"
    crashes = []
    for offset in offsets:
        for value in values:
            if original[offset] == value:
                continue
            damaged = bytearray(original)
            damaged[offset] = value
            scratch.write_bytes(damaged)
            code = load_in_child(lib, scratch)
            if code != 0:
                kept = Path(out) / f"{Path(source).stem}-{offset:#x}-{value:#04x}.nc"
                kept.write_bytes(damaged)
                crashes.append((offset, value, code))
    scratch.unlink(missing_ok=True)
    return source, crashes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("files", nargs="+")
    parser.add_argument("--out", default="build/flips")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--values", default="0xff,0x00")
    args = parser.parse_args()
    values = [int(v, 0) for v in args.values.split(",")]
    Path(args.out).mkdir(parents=True, exist_ok=True)
    jobs = []
    for source in args.files:
        size = Path(source).stat().st_size
        jobs += [(source, range(k, size, args.jobs), values, args.out) for k in range(args.jobs)]
    with ProcessPoolExecutor(args.jobs) as pool:
        for source, crashes in pool.map(flip_range, jobs):
            for offset, value, code in crashes:
                print(f"{source}: byte {offset:#x} = {value:#04x}: exit {code}", flush=True)


if __name__ == "__main__":
    main()
