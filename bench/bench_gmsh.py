"""Speed of the GMSH driver, as ratios measured in one run.

Loading a mesh of about a million triangles from MSH 4.1, ASCII and binary,
as a user gets it:
  - Kivo through the Python module: Datasource(path).load(), then the
    `vertices` (x, y, z float64 records) and `faces` (a vertex count and 3
    uint32 indices per record) arrays;
  - the Kivo library alone: KIVO_LoadMesh, then every vertex and face
    through the C iterators into NumPy buffers, one call each;
  - meshio.read: points (float64), triangles (int64), and the per-cell
    entity tags and per-node dim tags it reads beside them;
  - the gmsh API: open, then the nodes (tags and coordinates) and the
    triangles (tags and node tags) as arrays.
The file is what Kivo writes: one surface entity and no physical group, so
no side reads groups. Targets: Kivo at least 5x faster than meshio and faster
than gmsh. Also writing both encodings, against the floor of writing the
same bytes from memory.

Run as `python bench/bench_gmsh.py [--size N]` (N x N grid nodes, default
708: 501264 nodes, 999698 triangles); files go to a temporary folder. Each
Kivo side runs --kivo-repeat times, meshio --repeat times and gmsh one time
fewer; the ratios compare best runs, and the medians are printed beside them.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

# NumPy's BLAS threads would spin beside the library's threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_time, grid, run_times

from support.core_helpers import pointer
from support.kivo_ctypes import load_library

lib = load_library()


def kivo_mesh(xyz, triangles, encoding):
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"GMSH"))
    lib.KIVO_M_addVertices(mesh, len(xyz), pointer(np.ascontiguousarray(xyz)))
    sizes = np.full(len(triangles), 3, dtype=np.int32)
    lib.KIVO_M_addFaces(mesh, len(triangles), pointer(sizes), pointer(np.ascontiguousarray(triangles, dtype=np.int32)))
    lib.KIVO_M_setMetadata(mesh, b"gmsh:encoding", encoding)
    return mesh


def kivo_load(path, faces):
    mesh = lib.KIVO_LoadMesh(str(path).encode())
    assert mesh and lib.KIVO_M_faceCount(mesh) == faces, lib.KIVO_LastMessage()
    vertices = np.empty(3 * lib.KIVO_M_vertexCount(mesh))
    iterator = lib.KIVO_M_vertexIterator(mesh)
    assert lib.KIVO_VI_next(iterator, len(vertices) // 3, pointer(vertices)) == len(vertices) // 3
    lib.KIVO_VI_close(iterator)
    ends, indices = np.empty(faces, dtype=np.int32), np.empty(3 * faces, dtype=np.int32)
    iterator = lib.KIVO_M_faceIterator(mesh)
    assert lib.KIVO_FI_next(iterator, faces, pointer(ends), len(indices), pointer(indices)) == faces
    lib.KIVO_FI_close(iterator)
    lib.KIVO_CloseMesh(mesh)


def module_load(path, faces):
    from kivo.libkivopython import Datasource

    mesh = Datasource(str(path)).load()
    vertices, face_array = mesh.vertices, mesh.faces
    assert len(face_array) == faces and len(vertices) > 0


def meshio_load(path, faces):
    import meshio

    read = meshio.read(str(path), file_format="gmsh")
    assert sum(len(block.data) for block in read.cells) == faces


def gmsh_load(path, faces):
    import gmsh

    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        gmsh.open(str(path))
        tags, _xyz, _ = gmsh.model.mesh.getNodes()
        element_tags, _node_tags = gmsh.model.mesh.getElementsByType(2)
        assert len(element_tags) == faces and len(tags) > 0
    finally:
        gmsh.finalize()


def module_available():
    try:
        import kivo.libkivopython  # noqa: F401  (only its presence matters)
    except ImportError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=708)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--kivo-repeat", type=int, default=15, help="runs of each Kivo side (min and median printed)")
    args = parser.parse_args()
    xyz, triangles = grid(args.size, args.size)
    faces = len(triangles)
    print(f"MSH 4.1 with {len(xyz)} nodes and {faces} triangles")
    with tempfile.TemporaryDirectory() as folder:
        for encoding in (b"ascii", b"binary"):
            path = Path(folder) / f"big_{encoding.decode()}.msh"
            mesh = kivo_mesh(xyz, triangles, encoding)
            write_seconds = best_time(lambda: lib.KIVO_SaveMesh(mesh, str(path).encode(), b"GMSH"), args.repeat)
            lib.KIVO_CloseMesh(mesh)
            content = path.read_bytes()
            floor_seconds = best_time(lambda: (Path(folder) / "floor").write_bytes(content), args.repeat)
            size = len(content) / 1e6
            print(f"\n{encoding.decode()} ({size:.0f} MB):")
            print(
                f"  write: kivo {write_seconds * 1e3:.0f} ms, NumPy floor (same bytes) {floor_seconds * 1e3:.0f} ms, "
                f"ratio {write_seconds / floor_seconds:.2f}"
            )
            kivo_load(path, faces)  # warm the page cache
            runs = {"kivo library + arrays": run_times(lambda: kivo_load(path, faces), args.kivo_repeat)}
            if module_available():
                runs["kivo module + arrays"] = run_times(lambda: module_load(path, faces), args.kivo_repeat)
            runs["meshio"] = run_times(lambda: meshio_load(path, faces), args.repeat)
            runs["gmsh API"] = run_times(lambda: gmsh_load(path, faces), max(1, args.repeat - 1))
            # Ratios from the best run of each side; the medians show the spread.
            timings = {name: times[0] for name, times in runs.items()}
            print(
                "  load (best, median of the runs): "
                + ", ".join(
                    f"{name} {times[0] * 1e3:.1f}, {times[len(times) // 2] * 1e3:.1f} ms ({len(times)} runs)"
                    for name, times in runs.items()
                )
            )
            for kivo_name in [name for name in timings if name.startswith("kivo")]:
                for peer, target in (("meshio", 5.0), ("gmsh API", 1.0)):
                    speedup = timings[peer] / timings[kivo_name]
                    verdict = "meets" if speedup >= target else "misses"
                    print(f"  {kivo_name} is {speedup:.1f}x faster than {peer} ({verdict} the {target:g}x target)")


if __name__ == "__main__":
    main()
