"""Speed of the UGRID driver, as ratios against floors and peers measured in
the same run.

1. Opening a result of 500 time steps against one of 1 step on the same mesh
   (about a million quads): values stay in the file until read
   (target: at most 2x).
2. Reading one step of a face variable against netCDF4 reading the same
   slice, from the NetCDF-4 (zlib) result and from a classic file
   (target: within 1.5x).
3. Loading the geometry of the mesh against
   xugrid.open_dataset(...).ugrid.grid with its face_node_connectivity and
   node coordinates materialised (target: at least 3x faster).

Run as `python bench/bench_ugrid.py [--quick] [--faces N]` (the library from
$KIVO_LIBRARY, else the installed package); the files are generated in a
temporary folder. --quick uses a quarter of the faces and fewer runs.
"""

import argparse
import os
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import netCDF4
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_time

from support.kivo_ctypes import load_library

lib = load_library()


def quad_grid(faces):
    """Nodes and quads of a square grid of about `faces` cells."""
    side = round(faces**0.5)
    x, y = np.meshgrid(np.arange(side + 1, dtype=float) * 10.0, np.arange(side + 1, dtype=float) * 10.0)
    cell = (np.arange(side)[:, None] * (side + 1) + np.arange(side)[None, :]).ravel()
    quads = np.column_stack([cell, cell + 1, cell + side + 2, cell + side + 1]).astype(np.int32)
    return x.ravel(), y.ravel(), quads


def write_result(path, x, y, quads, steps, fmt="NETCDF4"):
    """A result in xugrid's naming: water level on faces, one step per chunk."""
    compressed = fmt == "NETCDF4"
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.createDimension("mesh2d_nNodes", len(x))
        ds.createDimension("mesh2d_nFaces", len(quads))
        ds.createDimension("mesh2d_nMax_face_nodes", 4)
        ds.createDimension("time", None)
        mesh = ds.createVariable("mesh2d", "i4")
        mesh.cf_role = "mesh_topology"
        mesh.topology_dimension = 2
        mesh.node_coordinates = "mesh2d_node_x mesh2d_node_y"
        mesh.face_node_connectivity = "mesh2d_face_nodes"
        mesh.face_dimension = "mesh2d_nFaces"
        for name, values, standard in (
            ("mesh2d_node_x", x, "projection_x_coordinate"),
            ("mesh2d_node_y", y, "projection_y_coordinate"),
        ):
            variable = ds.createVariable(name, "f8", ("mesh2d_nNodes",))
            variable.standard_name = standard
            variable[:] = values
        faces = ds.createVariable("mesh2d_face_nodes", "i4", ("mesh2d_nFaces", "mesh2d_nMax_face_nodes"), fill_value=-1)
        faces.cf_role = "face_node_connectivity"
        faces.start_index = 0
        faces[:] = quads
        time = ds.createVariable("time", "f8", ("time",))
        time.units = "seconds since 2020-01-01 00:00:00"
        options = dict(zlib=True, complevel=1, chunksizes=(1, len(quads))) if compressed else {}
        level = ds.createVariable("water_level", "f8", ("time", "mesh2d_nFaces"), fill_value=-999.0, **options)
        level.units = "m"
        base = np.sin(np.arange(len(quads)) / 1000.0)
        for step in range(steps):
            time[step] = step * 600.0
            # Constant steps keep writing 500 of them quick; the first one varies.
            level[step, :] = base if step == 0 else np.full(len(quads), step * 0.01)


def open_mesh(path):
    mesh = lib.KIVO_LoadMesh(str(path).encode())
    assert mesh, lib.KIVO_LastMessage()
    return mesh


def kivo_open(path):
    lib.KIVO_CloseMesh(open_mesh(path))


def kivo_step_reader(path, step):
    mesh = open_mesh(path)
    group = lib.KIVO_M_datasetGroup(mesh, 0)
    dataset = lib.KIVO_G_dataset(group, step)
    count = lib.KIVO_D_valueCount(dataset)
    buffer = np.empty(count)

    def read():
        # A buffer that takes every value: read from the file each time.
        assert lib.KIVO_D_data(dataset, 0, count, 0, buffer.ctypes.data) == count

    return mesh, read


def netcdf4_step_reader(path, step, mask):
    ds = netCDF4.Dataset(path)
    variable = ds["water_level"]
    variable.set_auto_mask(mask)
    return ds, lambda: variable[step, :]


def xugrid_geometry(path):
    import xugrid

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        grid = xugrid.open_dataset(path).ugrid.grid
        np.asarray(grid.face_node_connectivity)
        np.asarray(grid.node_x), np.asarray(grid.node_y)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--faces", type=int, default=1_000_000)
    args = parser.parse_args()
    faces = args.faces // 4 if args.quick else args.faces
    repeat = 3 if args.quick else 5
    x, y, quads = quad_grid(faces)
    print(f"mesh: {len(x)} nodes, {len(quads)} quads; cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as folder:
        one, many, classic = (Path(folder) / name for name in ("one.nc", "many.nc", "classic.nc"))
        write_result(one, x, y, quads, 1)
        write_result(many, x, y, quads, 500)
        write_result(classic, x, y, quads, 4, fmt="NETCDF3_64BIT_OFFSET")

        t_one = best_time(lambda: kivo_open(one), repeat)
        t_many = best_time(lambda: kivo_open(many), repeat)
        print(f"1. open 500 steps / 1 step: {t_many:.4f} s / {t_one:.4f} s = {t_many / t_one:.2f}x (target <= 2x)")

        for label, path, step in (("NetCDF-4 zlib", many, 0), ("classic", classic, 3)):
            mesh, kivo_read = kivo_step_reader(path, step)
            t_kivo = best_time(kivo_read, repeat * 2)
            lib.KIVO_CloseMesh(mesh)
            for mask in (True, False):
                ds, peer_read = netcdf4_step_reader(path, step, mask)
                t_peer = best_time(peer_read, repeat * 2)
                ds.close()
                print(
                    f"2. one step, {label}, kivo / netCDF4 (auto mask {'on' if mask else 'off'}): "
                    f"{t_kivo * 1e3:.2f} ms / {t_peer * 1e3:.2f} ms = {t_kivo / t_peer:.2f}x (target <= 1.5x)"
                )

        t_geometry = best_time(lambda: kivo_open(one), repeat)
        t_xugrid = best_time(lambda: xugrid_geometry(one), repeat)
        print(
            f"3. geometry: xugrid / kivo: {t_xugrid:.4f} s / {t_geometry:.4f} s = {t_xugrid / t_geometry:.1f}x faster "
            "(target >= 3x)"
        )


if __name__ == "__main__":
    main()
