"""Memory of loading text meshes, as ratios to the arrays they give.

Each case runs in a fresh process through the Python module: the mesh is
loaded, then its vertices, faces, edges and the values of every group are
taken as arrays, the mesh kept alive. Measured against the bytes of those
arrays: the peak resident memory the load itself adds (VmHWM after the load
minus VmRSS before), what stays resident while the mesh and its arrays live,
and the peak of the whole. Cases: a 2DM mesh of a million triangles with a
material column, an ASCII PLY of the same mesh with one vertex value, and an
ASCII MSH 2.2 file of it with one node view.
pandas reading the same numbers from CSV is the peer (its peak over the bytes
of its frames). Targets: load peak at most 2.5x, held at most 1.3x.

The parsed geometry is let go once read whole, so a second read of it parses
the file again: through the C interface, the load, a first read of every
vertex and face in 1024-record chunks and a second one are timed (best of 3),
the second read over the load + first read.

Run as `python bench/bench_text_memory.py [--quick]`.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
TARGETS = {"load peak": 2.5, "held": 1.3}

MEASURE = r"""
import json, sys
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
if sys.argv[1] == "pandas":
    import pandas as pd
    before = status("VmRSS")
    frames = [pd.read_csv(path, engine="c", header=None) for path in sys.argv[2].split(",")]
    arrays = sum(frame.memory_usage(index=False).sum() for frame in frames)
    print(json.dumps({"load peak": status("VmHWM") - before, "arrays": int(arrays)}))
else:
    from kivo.libkivopython import Datasource  # imported before the baseline, like pandas
    before = status("VmRSS")
    mesh = Datasource(sys.argv[2]).load()
    load_peak = status("VmHWM") - before
    arrays = [mesh.vertices, mesh.faces, mesh.edges]
    arrays += [group.data(i) for group in mesh.groups for i in range(group.dataset_count)]
    print(json.dumps({"load peak": load_peak, "held": status("VmRSS") - before, "peak": status("VmHWM") - before,
                      "arrays": sum(array.nbytes for array in arrays)}))
"""


TIME_READS = r"""
import ctypes, json, sys, time
import numpy as np
from support.kivo_ctypes import load_library
lib = load_library()
path = sys.argv[1].encode()
def read_geometry(mesh):
    vertices, faces = lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh)
    xyz = np.empty(3 * vertices)
    iterator, done = lib.KIVO_M_vertexIterator(mesh), 0
    while done < vertices:
        done += lib.KIVO_VI_next(iterator, 1024, ctypes.c_void_p(xyz.ctypes.data + 24 * done))
    lib.KIVO_VI_close(iterator)
    ends, indices = np.empty(1024, np.int32), np.empty(4 * faces + 4096, np.int32)
    iterator, done, used = lib.KIVO_M_faceIterator(mesh), 0, 0
    while done < faces:
        got = lib.KIVO_FI_next(iterator, 1024, ctypes.c_void_p(ends.ctypes.data), 4096,
                               ctypes.c_void_p(indices.ctypes.data + 4 * used))
        done, used = done + got, used + int(ends[got - 1])
    lib.KIVO_FI_close(iterator)
best = {"load": 1e9, "first read": 1e9, "second read": 1e9}
for _ in range(3):
    start = time.perf_counter()
    mesh = lib.KIVO_LoadMesh(path)
    times = [time.perf_counter()]
    read_geometry(mesh)
    times.append(time.perf_counter())
    read_geometry(mesh)
    times.append(time.perf_counter())
    lib.KIVO_CloseMesh(mesh)
    for key, seconds in zip(best, [times[0] - start, times[1] - times[0], times[2] - times[1]]):
        best[key] = min(best[key], seconds)
print(json.dumps(best))
"""


def time_reads(path):
    done = subprocess.run(
        [sys.executable, "-c", TIME_READS, str(path)],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(HERE.parent / "tests")},
    )
    return json.loads(done.stdout)


def measure(kind, path):
    done = subprocess.run(
        [sys.executable, "-c", MEASURE, kind, str(path)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def grid(side, seed=1):
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    xyz = np.column_stack([x.ravel() * 10 + 292725.0, y.ravel() * 10 + 6177615.0, rng.uniform(-20, 80, x.size)])
    cell = (np.arange(side - 1)[:, None] * side + np.arange(side - 1)[None, :]).ravel()
    triangles = np.concatenate(
        [np.column_stack([cell, cell + 1, cell + side + 1]), np.column_stack([cell, cell + side + 1, cell + side])]
    )
    return xyz, triangles


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a smaller mesh")
    args = parser.parse_args()
    xyz, triangles = grid(150 if args.quick else 708)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        ids = np.arange(1, len(xyz) + 1)
        elements = np.column_stack([np.arange(1, len(triangles) + 1), triangles + 1, np.arange(len(triangles)) % 3 + 1])
        mesh_2dm = folder / "mesh.2dm"
        with open(mesh_2dm, "w") as out:
            out.write("MESH2D\nNUM_MATERIALS_PER_ELEM 1\n")
            np.savetxt(out, np.column_stack([ids, xyz]), fmt="ND %d %.3f %.3f %.6f")
            np.savetxt(out, elements, fmt="E3T %d %d %d %d %d")
        mesh_ply = folder / "mesh.ply"
        with open(mesh_ply, "w") as out:
            out.write(
                f"ply\nformat ascii 1.0\nelement vertex {len(xyz)}\nproperty double x\nproperty double y\n"
                f"property double z\nproperty double depth\nelement face {len(triangles)}\n"
                "property list uchar int vertex_indices\nend_header\n"
            )
            np.savetxt(out, np.column_stack([xyz, xyz[:, 2] * 0.5]), fmt="%.3f %.3f %.6f %.4f")
            np.savetxt(out, np.column_stack([np.full(len(triangles), 3), triangles]), fmt="%d %d %d %d")
        mesh_msh = folder / "mesh.msh"
        with open(mesh_msh, "w") as out:
            out.write(f"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n{len(xyz)}\n")
            np.savetxt(out, np.column_stack([ids, xyz]), fmt="%d %.3f %.3f %.6f")
            out.write(f"$EndNodes\n$Elements\n{len(triangles)}\n")
            np.savetxt(
                out,
                np.column_stack(
                    [
                        elements[:, :1],
                        np.full((len(triangles), 2), 2),
                        elements[:, 4:],
                        np.ones(len(triangles), int),
                        triangles + 1,
                    ]
                ),
                fmt="%d",
            )
            out.write(f'$EndElements\n$NodeData\n1\n"depth"\n1\n0\n3\n0\n1\n{len(xyz)}\n')
            np.savetxt(out, np.column_stack([ids, xyz[:, 2] * 0.5]), fmt="%d %.4f")
            out.write("$EndNodeData\n")
        nodes_csv, elements_csv = folder / "nodes.csv", folder / "elements.csv"
        np.savetxt(nodes_csv, np.column_stack([ids, xyz]), fmt="%d,%.3f,%.3f,%.6f")
        np.savetxt(elements_csv, elements, fmt="%d,%d,%d,%d,%d")

        print(
            f"Memory of text loads through the module, {len(xyz)} vertices and {len(triangles)} triangles, "
            "over the bytes of the arrays taken (fresh process per case):"
        )
        for label, path in [("2DM", mesh_2dm), ("ASCII PLY", mesh_ply), ("ASCII GMSH", mesh_msh)]:
            used = measure("kivo", path)
            arrays = used["arrays"]
            parts = []
            for key in ["load peak", "held", "peak"]:
                ratio = used[key] / arrays
                target = TARGETS.get(key)
                verdict = "" if target is None else f" (target {target}x: {'met' if ratio <= target else 'MISSED'})"
                parts.append(f"{key} {ratio:.2f}x{verdict}")
            print(f"  {label} ({path.stat().st_size / 1e6:.0f} MB, arrays {arrays / 1e6:.0f} MB): " + ", ".join(parts))
        peer = measure("pandas", f"{nodes_csv},{elements_csv}")
        print(
            f"  pandas read_csv of the same numbers: load peak {peer['load peak'] / peer['arrays']:.2f}x "
            f"of {peer['arrays'] / 1e6:.0f} MB of frames"
        )
        print("Time of a second read of the geometry, which parses the file again (fresh process per case):")
        for label, path in [("2DM", mesh_2dm), ("ASCII PLY", mesh_ply), ("ASCII GMSH", mesh_msh)]:
            took = time_reads(path)
            print(
                f"  {label}, through the C interface: load {took['load'] * 1e3:.0f} ms, first read of the geometry "
                f"{took['first read'] * 1e3:.0f} ms, second read (parsed again) {took['second read'] * 1e3:.0f} ms "
                f"= {took['second read'] / (took['load'] + took['first read']):.2f}x the load and first read"
            )


if __name__ == "__main__":
    main()
