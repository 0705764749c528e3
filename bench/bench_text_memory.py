"""Peak memory of loading text meshes, as a ratio to the arrays they give.

Each load runs in a fresh process through the C interface: the peak resident
memory the load adds (VmHWM after minus VmRSS before) is divided by the bytes
of the mesh's arrays (vertices as 3 doubles, face offsets and indices as
ints, edges, one double per value of each group). Cases: a 2DM mesh of about
a million triangles with a material column, and an ASCII PLY of the same
mesh with one vertex value. pandas reading the same numbers from CSV is the
peer (its peak over the bytes of its frames). Target: at most 2.5x.

Run as `python bench/bench_text_memory.py [--quick]`.
"""

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
TARGET = 2.5

MEASURE = r"""
import json, sys
sys.path.insert(0, sys.argv[3])
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
if sys.argv[1] == "pandas":
    import pandas as pd
    before = status("VmRSS")
    frames = [pd.read_csv(path, engine="c", header=None) for path in sys.argv[2].split(",")]
    held = sum(frame.memory_usage(index=False).sum() for frame in frames)
else:
    from support.kivo_ctypes import load_library
    lib = load_library()
    before = status("VmRSS")
    mesh = lib.KIVO_LoadMesh(sys.argv[2].encode())
    assert mesh, lib.KIVO_LastMessage()
    values = 0
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, g)
        for d in range(lib.KIVO_G_datasetCount(group)):
            values += lib.KIVO_D_valueCount(lib.KIVO_G_dataset(group, d))
    faces = lib.KIVO_M_faceCount(mesh)
    # The indices of a mesh of triangles: three per face.
    held = 24 * lib.KIVO_M_vertexCount(mesh) + 4 * (faces + 1) + 4 * 3 * faces + 8 * lib.KIVO_M_edgeCount(mesh)
    held += 8 * values
print(json.dumps({"peak": status("VmHWM") - before, "held": int(held)}))
"""


def measure(kind, path):
    done = subprocess.run(
        [sys.executable, "-c", MEASURE, kind, str(path), str(HERE.parent / "tests")],
        capture_output=True,
        text=True,
        check=True,
    )
    result = json.loads(done.stdout)
    return result["peak"], result["held"]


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
        nodes_csv, elements_csv = folder / "nodes.csv", folder / "elements.csv"
        np.savetxt(nodes_csv, np.column_stack([ids, xyz]), fmt="%d,%.3f,%.3f,%.6f")
        np.savetxt(elements_csv, elements, fmt="%d,%d,%d,%d,%d")

        print(
            f"Peak memory of text loads, {len(xyz)} vertices and {len(triangles)} triangles "
            f"(peak added by the load / bytes of the arrays it gives; target <= {TARGET}x):"
        )
        peer_peak, peer_held = measure("pandas", f"{nodes_csv},{elements_csv}")
        for label, path in [("2DM", mesh_2dm), ("ASCII PLY", mesh_ply)]:
            peak, held = measure("kivo", path)
            verdict = "met" if peak / held <= TARGET else "MISSED"
            print(
                f"  {label} ({path.stat().st_size / 1e6:.0f} MB): peak {peak / 1e6:.0f} MB for {held / 1e6:.0f} MB of "
                f"arrays: {peak / held:.2f}x ({verdict})"
            )
        print(
            f"  pandas read_csv of the same numbers: peak {peer_peak / 1e6:.0f} MB for {peer_held / 1e6:.0f} MB "
            f"of frames: {peer_peak / peer_held:.2f}x"
        )


if __name__ == "__main__":
    main()
