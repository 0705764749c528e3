"""Speed of the VTK driver, as ratios measured in one run.

A binary VTU of about a million triangles with two point arrays (a scalar
and a 3-component vector), as meshio writes it by default (inline base64,
zlib blocks) and as Kivo writes it (inline base64, no compression):
  - reading, as a user gets it: Kivo through the package (kivo.read, then the
    vertices, the faces and both arrays as NumPy arrays), meshio.read
    (points, cells, point data) and pyvista.read (VTK's own reader; points,
    connectivity, point data). Targets: 3x meshio, faster than pyvista;
  - writing the same mesh and arrays: kivo.write (and PyMesh.save, the
    library's write without the read-back check) against meshio.write with
    meshio's default (zlib) and without compression. Target: 3x meshio.

Run as `python bench/bench_vtk.py [--size N]` (N x N grid nodes, default
708: 501264 nodes, 999698 triangles); files go to a temporary folder. The
ratios compare best runs of --repeat runs each.
"""

import argparse
import os
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_time, grid

import kivo


def arrays(xyz):
    depth = xyz[:, 2] * 0.5
    velocity = np.column_stack([np.sin(xyz[:, 0]), np.cos(xyz[:, 1]), np.zeros(len(xyz))])
    return {"depth": depth, "velocity": velocity}


def kivo_read(path, faces):
    mesh = kivo.read(path)
    vertices, face_records = mesh.vertices, mesh.faces
    values = [group.data(0) for group in mesh.groups]
    assert len(face_records) == faces and len(vertices) > 0 and len(values) == 2


def meshio_read(path, faces):
    import meshio

    mesh = meshio.read(path)
    assert sum(len(block.data) for block in mesh.cells) == faces and len(mesh.point_data) == 2


def pyvista_read(path, faces):
    import pyvista

    grid_ = pyvista.read(path)
    points, connectivity = np.asarray(grid_.points), np.asarray(grid_.cell_connectivity)
    assert grid_.n_cells == faces and len(points) and len(connectivity) == 3 * faces
    assert np.asarray(grid_.point_data["depth"]).size and np.asarray(grid_.point_data["velocity"]).size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=708)
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()
    import meshio

    xyz, triangles = grid(options.size, options.size)
    faces = len(triangles)
    data = arrays(xyz)
    folder = Path(tempfile.mkdtemp(prefix="kivo-bench-vtk-"))
    source = meshio.Mesh(xyz, [("triangle", triangles)], point_data=data)
    by_meshio = folder / "meshio.vtu"
    meshio.write(by_meshio, source)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mesh = kivo.read(by_meshio)
    by_kivo = folder / "kivo.vtu"
    kivo.write(mesh, by_kivo)
    print(f"{len(xyz)} vertices, {faces} triangles, 2 point arrays")
    print(f"files: meshio (zlib) {by_meshio.stat().st_size / 1e6:.1f} MB, kivo {by_kivo.stat().st_size / 1e6:.1f} MB")

    repeat = options.repeat
    for label, path in [("meshio's file (zlib)", by_meshio), ("kivo's file", by_kivo)]:
        kivo_time = best_time(lambda: kivo_read(path, faces), repeat)
        meshio_time = best_time(lambda: meshio_read(path, faces), repeat)
        pyvista_time = best_time(lambda: pyvista_read(path, faces), repeat)
        print(f"read {label}: kivo {kivo_time:.3f} s, meshio {meshio_time:.3f} s, pyvista {pyvista_time:.3f} s")
        print(
            f"  ratios: meshio/kivo {meshio_time / kivo_time:.2f}x (target 3x), "
            f"pyvista/kivo {pyvista_time / kivo_time:.2f}x (target > 1x)"
        )

    out = folder / "out.vtu"
    kivo_time = best_time(lambda: kivo.write(mesh, out), repeat)
    # The library's write alone: kivo.write also reads the file back to name what it could not hold.
    save_time = best_time(lambda: mesh.save(str(out), kivo.libkivopython.Driver("VTK")), repeat)
    meshio_zlib = best_time(lambda: meshio.write(folder / "m.vtu", source), repeat)
    meshio_plain = best_time(lambda: meshio.vtu.write(folder / "m.vtu", source, compression=None), repeat)
    print(
        f"write: kivo {kivo_time:.3f} s (PyMesh.save alone {save_time:.3f} s), "
        f"meshio zlib {meshio_zlib:.3f} s, meshio uncompressed {meshio_plain:.3f} s"
    )
    print(
        f"  ratios: meshio zlib/kivo {meshio_zlib / kivo_time:.2f}x, "
        f"meshio uncompressed/kivo {meshio_plain / kivo_time:.2f}x (target 3x)"
    )
    for path in folder.iterdir():
        path.unlink()
    folder.rmdir()


if __name__ == "__main__":
    main()
