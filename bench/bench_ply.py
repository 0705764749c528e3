"""Loading speed of the PLY driver against peer readers.

Generates a grid mesh of about 1 million vertices and 2 million triangles with
two vertex datasets, writes it as binary PLY (through the library) and ASCII
PLY (with NumPy), then times loading geometry and values into NumPy arrays:
kivo through the Python module when it is installed (and always through its
C interface, iterating in chunks of 1024 records as the module does),
pyminiply, plyfile, meshio, and numpy.fromfile of the same bytes as the floor.
Prints each time (best of a few runs) and the ratios.

Run as `python bench/bench_ply.py [--side N] [--library path/to/libkivo.so]`.
Data goes to bench/data/ (git-ignored).
"""

import argparse
import ctypes
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from timing import best_time  # noqa: E402

from support.kivo_ctypes import load_library  # noqa: E402

CHUNK = 1024
VERTICES = 1


def address(array, offset_items=0):
    return ctypes.c_void_p(array.ctypes.data + offset_items * array.itemsize)


def grid(side):
    """A side x side grid of vertices, two triangles per cell, and two datasets."""
    x, y = np.meshgrid(np.linspace(0.0, 1000.0, side), np.linspace(0.0, 500.0, side))
    z = np.sin(x / 37.0) * np.cos(y / 23.0)
    xyz = np.column_stack([x.ravel(), y.ravel(), z.ravel()])
    corner = (np.arange(side - 1)[None, :] + side * np.arange(side - 1)[:, None]).ravel()
    triangles = np.concatenate(
        [
            np.column_stack([corner, corner + 1, corner + side + 1]),
            np.column_stack([corner, corner + side + 1, corner + side]),
        ]
    ).astype(np.int32)
    depth = 2.0 - z.ravel()
    speed = np.hypot(x.ravel() - 500.0, y.ravel() - 250.0) / 100.0
    return xyz, triangles, {"depth": depth, "speed": speed}


def write_binary(lib, path, xyz, triangles, datasets):
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"PLY"))
    lib.KIVO_M_addVertices(mesh, len(xyz), address(np.ascontiguousarray(xyz)))
    sizes = np.full(len(triangles), 3, dtype=np.int32)
    lib.KIVO_M_addFaces(mesh, len(triangles), address(sizes), address(np.ascontiguousarray(triangles)))
    driver = lib.KIVO_driverFromName(b"PLY")
    for name, values in datasets.items():
        group = lib.KIVO_M_addDatasetGroup(mesh, name.encode(), VERTICES, True, driver, b"")
        lib.KIVO_G_addDataset(group, 0.0, address(np.ascontiguousarray(values)), None)
        lib.KIVO_G_closeEditMode(group)
    lib.KIVO_ResetStatus()
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    assert lib.KIVO_LastStatus() == 0, lib.KIVO_LastMessage()
    lib.KIVO_CloseMesh(mesh)


def write_ascii(path, xyz, triangles, datasets, digits=None):
    """Doubles in their shortest exact form, or (digits given) floats with that
    many significant digits, as most ASCII writers print them."""
    names = list(datasets)
    kind = "double" if digits is None else "float"
    header = (
        ["ply", "format ascii 1.0", f"element vertex {len(xyz)}"]
        + [f"property {kind} {name}" for name in ["x", "y", "z"] + names]
        + [f"element face {len(triangles)}", "property list uchar int vertex_indices", "end_header"]
    )
    number = repr if digits is None else (lambda value: "%.*g" % (digits, value))
    columns = np.column_stack([xyz] + [datasets[name] for name in names])
    with open(path, "w") as out:
        out.write("\n".join(header) + "\n")
        for start in range(0, len(columns), 100000):
            block = columns[start : start + 100000]
            out.write("\n".join(" ".join(map(number, row)) for row in block.tolist()) + "\n")
        for start in range(0, len(triangles), 200000):
            block = triangles[start : start + 200000]
            out.write("\n".join("3 %d %d %d" % tuple(row) for row in block.tolist()) + "\n")


def kivo_load(lib, path):
    """Geometry and every dataset into NumPy arrays, in chunks like the Python module."""
    mesh = lib.KIVO_LoadMesh(str(path).encode())
    assert mesh, lib.KIVO_LastMessage()
    vertex_count = lib.KIVO_M_vertexCount(mesh)
    face_count = lib.KIVO_M_faceCount(mesh)
    largest = lib.KIVO_M_faceVerticesMaximumCount(mesh)
    xyz = np.empty(3 * vertex_count)
    iterator = lib.KIVO_M_vertexIterator(mesh)
    done = 0
    while done < vertex_count:
        done += lib.KIVO_VI_next(iterator, CHUNK, address(xyz, 3 * done))
    lib.KIVO_VI_close(iterator)

    offsets = np.empty(face_count, dtype=np.int32)
    indices = np.empty(face_count * largest, dtype=np.int32)
    iterator = lib.KIVO_M_faceIterator(mesh)
    faces = written = 0
    while faces < face_count:
        n = lib.KIVO_FI_next(iterator, CHUNK, address(offsets, faces), CHUNK * largest, address(indices, written))
        offsets[faces : faces + n] += written
        written = int(offsets[faces + n - 1])
        faces += n
    lib.KIVO_FI_close(iterator)

    values = []
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        dataset = lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(mesh, g), 0)
        count = lib.KIVO_D_valueCount(dataset)
        array = np.empty(count)
        lib.KIVO_D_data(dataset, 0, count, 0, address(array))
        values.append(array)
    lib.KIVO_CloseMesh(mesh)
    return xyz.reshape(-1, 3), offsets, indices[:written], values


def module_load(path):
    """The same through the Python module: the arrays a user gets."""
    from kivo.libkivopython import Datasource

    mesh = Datasource(str(path)).load()
    return mesh.vertices, mesh.faces, [group.data(0) for group in mesh.groups]


def module_available():
    try:
        import kivo.libkivopython  # noqa: F401  (only its presence matters)
    except ImportError:
        return False
    return True


def kivo_load_only(lib, path):
    mesh = lib.KIVO_LoadMesh(str(path).encode())
    assert mesh, lib.KIVO_LastMessage()
    lib.KIVO_CloseMesh(mesh)


def numpy_floor(path):
    return np.fromfile(path, dtype=np.uint8)


def pyminiply_load(path):
    import pyminiply

    return pyminiply.read(str(path), read_normals=False, read_uv=False, read_color=False)


def plyfile_load(path):
    import plyfile

    data = plyfile.PlyData.read(str(path))
    vertex = data["vertex"].data
    return ([np.asarray(vertex[name]) for name in vertex.dtype.names], data["face"]["vertex_indices"])


def meshio_load(path):
    import meshio

    return meshio.read(str(path), file_format="ply")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=1000, help="vertices per grid side (default 1000)")
    parser.add_argument("--library", help="libkivo.so to use (default: $KIVO_LIBRARY or the installed package)")
    parser.add_argument("--skip-slow", action="store_true", help="skip plyfile and meshio on the ASCII files")
    args = parser.parse_args()
    lib = load_library(args.library)

    data = HERE / "data"
    data.mkdir(exist_ok=True)
    xyz, triangles, datasets = grid(args.side)
    binary = data / f"grid{args.side}_binary.ply"
    ascii_exact, ascii_typical = data / f"grid{args.side}_ascii.ply", data / f"grid{args.side}_ascii9.ply"
    write_binary(lib, binary, xyz, triangles, datasets)
    if not ascii_exact.exists():
        write_ascii(ascii_exact, xyz, triangles, datasets)
    if not ascii_typical.exists():
        write_ascii(ascii_typical, xyz, triangles, datasets, digits=9)
    print(f"{len(xyz)} vertices, {len(triangles)} triangles, {len(datasets)} vertex datasets")

    # The files must load to the same numbers before their times mean anything.
    loaded = kivo_load(lib, binary)
    assert np.array_equal(loaded[0], xyz) and np.array_equal(loaded[2], triangles.ravel())
    assert all(np.array_equal(a, b) for a, b in zip(loaded[3], datasets.values()))
    loaded = kivo_load(lib, ascii_exact)
    assert np.array_equal(loaded[0], xyz) and np.array_equal(loaded[2], triangles.ravel())
    loaded = kivo_load(lib, ascii_typical)
    assert np.allclose(loaded[0], xyz, rtol=1e-6, atol=1e-4) and np.array_equal(loaded[2], triangles.ravel())

    # Through the module when it is installed (the user's path), else through ctypes.
    use_module = module_available()
    if use_module:
        vertices, faces, values = module_load(binary)
        assert np.array_equal(np.stack([vertices["X"], vertices["Y"], vertices["Z"]], axis=1), xyz)
        assert np.array_equal(np.stack([faces["V0"], faces["V1"], faces["V2"]], axis=1), triangles)
        assert all(np.array_equal(a["U"], b) for a, b in zip(values, datasets.values()))
    print("kivo timed through " + ("the Python module" if use_module else "the C interface (ctypes)"))

    files = [
        ("binary little-endian", binary, True),
        ("ascii, floats of 9 significant digits", ascii_typical, not args.skip_slow),
        ("ascii, doubles of up to 17 digits", ascii_exact, False),
    ]
    for label, path, slow_peers in files:
        fast, slow = (5, 2) if path == binary else (3, 1)
        times = {
            "numpy.fromfile (floor)": best_time(lambda: numpy_floor(path), fast),
            "kivo KIVO_LoadMesh only": best_time(lambda: kivo_load_only(lib, path), fast),
            "kivo load + chunked copy": best_time(lambda: kivo_load(lib, path), fast),
        }
        if use_module:
            times["kivo module: load + vertices + faces + data"] = best_time(lambda: module_load(path), fast)
        times |= {
            "pyminiply (xyz as float32, no datasets)": best_time(lambda: pyminiply_load(path), fast),
        }
        if slow_peers:
            times["plyfile"] = best_time(lambda: plyfile_load(path), slow)
            times["meshio"] = best_time(lambda: meshio_load(path), slow)
        kivo = times["kivo module: load + vertices + faces + data" if use_module else "kivo load + chunked copy"]
        print(f"\n{label}, {path.stat().st_size / 1e6:.1f} MB:")
        for name, seconds in times.items():
            print(f"  {name:46s} {seconds * 1000:9.1f} ms   {seconds / kivo:6.2f} x kivo")
        peers = {
            name.split()[0]: seconds
            for name, seconds in times.items()
            if name.split()[0] in ("pyminiply", "plyfile", "meshio")
        }
        floor = times["numpy.fromfile (floor)"]
        print(
            f"  kivo / floor: {kivo / floor:.2f} (KIVO_LoadMesh only: {times['kivo KIVO_LoadMesh only'] / floor:.2f})"
            + "".join(f"; {peer} / kivo: {seconds / kivo:.1f}" for peer, seconds in peers.items())
        )


if __name__ == "__main__":
    main()
