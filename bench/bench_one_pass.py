"""One pass from a binary PLY file to the arrays a user gets.

Binary PLY meshes of about 1 and 5 million vertices (triangles, one vertex
value) are loaded through the Python module: load + `vertices` + `faces` +
one group's `data(0)`. Floors measured in the same run on the same file:
NumPy reading the same bytes and copying them into the same output layouts
(the module's structured arrays), NumPy reading the bytes alone (into a fresh
buffer, as the module's arrays are fresh), and, for where the time goes, the
output arrays written once with nothing read. Memory
is measured in a fresh process per case: what stays resident while the mesh
and its arrays live, and the peak, each over the bytes of the arrays returned.

Targets: time within 1.1x the NumPy copy and 1.6x the bytes alone; memory
held at most 1.2x the arrays, peak at most 1.3x.

Run as `python bench/bench_one_pass.py [--sides 1000,2236] [--repeat 5]`.
Data goes to bench/data/ (git-ignored).
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))
from timing import best_time  # noqa: E402

TARGETS = {"numpy copy": 1.1, "bytes alone": 1.6, "held": 1.2, "peak": 1.3}

VERTEX_FILE = np.dtype([("x", "<f8"), ("y", "<f8"), ("z", "<f8"), ("depth", "<f8")])
FACE_FILE = np.dtype([("n", "u1"), ("v", "<i4", (3,))])  # packed: 13 bytes
VERTEX_OUT = np.dtype([("X", "f8"), ("Y", "f8"), ("Z", "f8")])
FACE_OUT = np.dtype([("Vertices", "u4"), ("V0", "u4"), ("V1", "u4"), ("V2", "u4")])
VALUE_OUT = np.dtype([("U", "f8")])


def write_mesh(path, side):
    """A side x side grid, two triangles per cell, and a depth per vertex, written by the library."""
    from bench_ply import grid, write_binary

    from support.kivo_ctypes import load_library

    xyz, triangles, datasets = grid(side)
    write_binary(load_library(), path, xyz, triangles, {"depth": datasets["depth"]})


def body_offset(path):
    with open(path, "rb") as source:
        head = source.read(4096)
    return head.index(b"end_header\n") + len(b"end_header\n")


def kivo_arrays(path):
    from kivo.libkivopython import Datasource

    mesh = Datasource(str(path)).load()
    return mesh, [mesh.vertices, mesh.faces, mesh.groups[0].data(0)]


def kivo_parts(path, repeat):
    """Best time of each step of kivo_arrays over `repeat` runs: where the time goes."""
    from kivo.libkivopython import Datasource

    steps = {
        "load": lambda state: state.update(mesh=Datasource(str(path)).load()),
        "vertices": lambda state: state["mesh"].vertices,
        "faces": lambda state: state["mesh"].faces,
        "data(0)": lambda state: state["mesh"].groups[0].data(0),
    }
    best = dict.fromkeys(steps, float("inf"))
    for _ in range(repeat):
        state = {}
        for name, step in steps.items():
            start = time.perf_counter()
            step(state)
            best[name] = min(best[name], time.perf_counter() - start)
        del state
    return best


def numpy_arrays(path, vertices, faces):
    """The same bytes read by NumPy and copied into the module's layouts."""
    raw = np.fromfile(path, dtype=np.uint8)
    start = body_offset(path)
    vertex = raw[start : start + vertices * VERTEX_FILE.itemsize].view(VERTEX_FILE)
    start += vertices * VERTEX_FILE.itemsize
    face = raw[start : start + faces * FACE_FILE.itemsize].view(FACE_FILE)
    xyz = np.empty(vertices, dtype=VERTEX_OUT)
    for name in "XYZ":
        xyz[name] = vertex[name.lower()]
    records = np.empty(faces, dtype=FACE_OUT)
    records["Vertices"] = face["n"]
    for k in range(3):
        records[f"V{k}"] = face["v"][:, k]
    values = np.empty(vertices, dtype=VALUE_OUT)
    values["U"] = vertex["depth"]
    return raw, [xyz, records, values]


def bytes_alone(path):
    return np.fromfile(path, dtype=np.uint8)


def arrays_alone(vertices, faces):
    """The module's output arrays, each written once with nothing read: what
    their fresh pages cost on their own."""
    arrays = [np.empty(vertices, VERTEX_OUT), np.empty(faces, FACE_OUT), np.empty(vertices, VALUE_OUT)]
    for array in arrays:
        array.view(np.uint8).fill(1)
    return arrays


MEASURE = r"""
import json, sys
sys.path.insert(0, sys.argv[4])
import numpy as np
import bench_one_pass as bench
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
kind, path, counts = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
import kivo.libkivopython  # imported before the baseline, like NumPy
before = status("VmRSS")
if kind == "kivo":
    keep, arrays = bench.kivo_arrays(path)
else:
    keep, arrays = bench.numpy_arrays(path, counts["vertices"], counts["faces"])
    if kind == "numpy copy, bytes dropped":
        keep = None
held = status("VmRSS") - before
print(json.dumps({"held": held, "peak": status("VmHWM") - before, "arrays": sum(a.nbytes for a in arrays)}))
"""


def memory(kind, path, counts):
    done = subprocess.run(
        [sys.executable, "-c", MEASURE, kind, str(path), json.dumps(counts), str(HERE)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def verdict(ratio, target):
    return "ok" if ratio <= target else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sides", default="1000,2236", help="grid sides, comma-separated (default 1000,2236)")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per case; the best counts (default 5)")
    args = parser.parse_args()
    data = HERE / "data"
    data.mkdir(exist_ok=True)
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    for side in (int(s) for s in args.sides.split(",")):
        path = data / f"one_pass_{side}.ply"
        if not path.exists():
            write_mesh(path, side)
        mesh, arrays = kivo_arrays(path)
        counts = {"vertices": len(arrays[0]), "faces": len(arrays[1])}
        # Both paths must give the same arrays before their times mean anything.
        _, expected = numpy_arrays(path, counts["vertices"], counts["faces"])
        assert all(a.tobytes() == b.tobytes() for a, b in zip(arrays, expected, strict=True))
        del mesh, arrays, expected

        times = {
            "kivo": best_time(lambda: kivo_arrays(path), args.repeat),
            "numpy copy": best_time(lambda: numpy_arrays(path, counts["vertices"], counts["faces"]), args.repeat),
            "bytes alone": best_time(lambda: bytes_alone(path), args.repeat),
            "output arrays alone": best_time(lambda: arrays_alone(counts["vertices"], counts["faces"]), args.repeat),
        }
        size = path.stat().st_size
        print(f"\n{counts['vertices']} vertices, {counts['faces']} triangles, one value; {size / 1e6:.0f} MB")
        print(f"  kivo: load + vertices + faces + data(0)   {times['kivo'] * 1000:8.1f} ms")
        parts = kivo_parts(path, args.repeat)
        print("    best of each step: " + ", ".join(f"{name} {t * 1000:.1f} ms" for name, t in parts.items()))
        for floor in ("numpy copy", "bytes alone"):
            ratio = times["kivo"] / times[floor]
            print(
                f"  {floor:40s} {times[floor] * 1000:8.1f} ms   kivo / it {ratio:5.2f}"
                f"  (target {TARGETS[floor]}: {verdict(ratio, TARGETS[floor])})"
            )
        floor = times["output arrays alone"]
        print(
            f"  {'output arrays alone (no target)':40s} {floor * 1000:8.1f} ms   kivo / it {times['kivo'] / floor:5.2f}"
        )
        for kind in ("kivo", "numpy copy"):
            used = memory(kind, path, counts)
            held, peak = used["held"] / used["arrays"], used["peak"] / used["arrays"]
            line = f"  memory, {kind:10s} arrays {used['arrays'] / 1e6:6.0f} MB: held {held:4.2f}x, peak {peak:4.2f}x"
            if kind == "kivo":
                line += (
                    f"  (targets {TARGETS['held']} and {TARGETS['peak']}:"
                    f" {verdict(held, TARGETS['held'])}, {verdict(peak, TARGETS['peak'])})"
                )
            print(line)


if __name__ == "__main__":
    main()
