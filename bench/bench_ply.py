"""Loading speed of the PLY driver against peer readers.

Generates a grid mesh of about 1 million vertices and 2 million triangles with
two vertex datasets, writes it as binary PLY (through the library) and ASCII
PLY (with NumPy), then times loading geometry and values into NumPy arrays:
kivo through the Python module when it is installed (and always through its
C interface, iterating in chunks of 1024 records as the module does),
pyminiply, plyfile, meshio, and numpy.fromfile of the same bytes as the floor.
Prints each time (best of a few runs) and the ratios. Then saves a mesh of
the same grid with a vertex group of 50 time steps as binary PLY, against
NumPy filling and writing the same bytes (target: within 1.25x of that floor).

Run as `python bench/bench_ply.py [--side N] [--steps N] [--write-only] [--library path/to/libkivo.so]`.
Data goes to bench/data/ (git-ignored).
"""

import argparse
import ctypes
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from timing import best_time  # noqa: E402

from support.kivo_ctypes import load_library  # noqa: E402

CHUNK = 1024
VERTICES = 1
BLOCK = 4096  # records per step of the NumPy floors: a few hundred KiB to 2 MiB of records
PLY_TYPES = {
    "char": "i1",
    "int8": "i1",
    "uchar": "u1",
    "uint8": "u1",
    "short": "i2",
    "int16": "i2",
    "ushort": "u2",
    "uint16": "u2",
    "int": "i4",
    "int32": "i4",
    "uint": "u4",
    "uint32": "u4",
    "float": "f4",
    "float32": "f4",
    "double": "f8",
    "float64": "f8",
}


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
    number = repr if digits is None else (lambda value: f"{value:.{digits}g}")
    columns = np.column_stack([xyz] + [datasets[name] for name in names])
    with open(path, "w") as out:
        out.write("\n".join(header) + "\n")
        for start in range(0, len(columns), 100000):
            block = columns[start : start + 100000]
            out.write("\n".join(" ".join(map(number, row)) for row in block.tolist()) + "\n")
        for start in range(0, len(triangles), 200000):
            block = triangles[start : start + 200000]
            out.write("\n".join("3 {} {} {}".format(*row) for row in block.tolist()) + "\n")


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


def binary_layout(path):
    """Header length and [(element name, count, record dtype)] of a binary
    little-endian PLY file whose lists all have the length of their first item."""
    with open(path, "rb") as stream:
        head = stream.read(1 << 20)
        end = head.index(b"end_header\n") + len(b"end_header\n")
        lines = head[:end].decode("ascii").splitlines()
        assert "format binary_little_endian 1.0" in lines, path
        declared = []
        for words in (line.split() for line in lines):
            if words[0] == "element":
                declared.append((words[1], int(words[2]), []))
            elif words[0] == "property":
                declared[-1][2].append(words[1:])
        elements, offset = [], end
        for name, count, properties in declared:
            fields = []
            for words in properties:
                if words[0] != "list":
                    fields.append((words[1], "<" + PLY_TYPES[words[0]]))
                    continue
                count_type = np.dtype("<" + PLY_TYPES[words[1]])
                stream.seek(offset + (np.dtype(fields).itemsize if fields else 0))
                length = int(np.frombuffer(stream.read(count_type.itemsize), count_type)[0])
                fields += [(words[3] + "_count", count_type), (words[3], "<" + PLY_TYPES[words[2]], (length,))]
            dtype = np.dtype(fields)
            elements.append((name, count, dtype))
            offset += count * dtype.itemsize
    return end, elements


def numpy_write(path, header, layout, sources, block=BLOCK):
    """NumPy writing the same bytes: the header, then the records of every
    element, filled from `sources` (one array per property, or a constant) a
    block at a time into one reused record buffer and written with tofile.
    With `sources` None, the record arrays of `layout` are written as they are."""
    with open(path, "wb") as stream:
        stream.write(header)
        for records_ in layout.values():
            if sources is None:
                records_.tofile(stream)
                continue
            buffer = np.empty(min(block, len(records_)), records_.dtype)
            for start in range(0, len(records_), block):
                part = buffer[: min(block, len(records_) - start)]
                for field in part.dtype.names:
                    source = sources[field]
                    part[field] = source if np.isscalar(source) else source[start : start + len(part)]
                part.tofile(stream)


def bench_write(lib, side, steps, repeat):
    """Saving a mesh with a vertex group of `steps` steps as binary PLY
    (KIVO_SaveMesh, on every thread the library may use) against the floor:
    NumPy filling the same records a block at a time and writing them with
    tofile on one thread, byte for byte the file kivo wrote. Both write to
    tmpfs (/dev/shm) when there is one, so that the disk does not set the pace."""
    xyz, triangles, _ = grid(side)
    rng = np.random.default_rng(5)
    steps_values = [rng.uniform(-5.0, 50.0, len(xyz)) for _ in range(steps)]
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"PLY"))
    lib.KIVO_M_addVertices(mesh, len(xyz), address(np.ascontiguousarray(xyz)))
    sizes = np.full(len(triangles), 3, dtype=np.int32)
    lib.KIVO_M_addFaces(mesh, len(triangles), address(sizes), address(np.ascontiguousarray(triangles)))
    group = lib.KIVO_M_addDatasetGroup(mesh, b"depth", VERTICES, True, lib.KIVO_driverFromName(b"PLY"), b"")
    for step, values in enumerate(steps_values):
        lib.KIVO_G_addDataset(group, float(step), address(values), None)
    lib.KIVO_G_closeEditMode(group)
    folder = Path("/dev/shm") if Path("/dev/shm").is_dir() else Path(tempfile.gettempdir())
    path, floor_path = folder / f"kivo-bench-{os.getpid()}.ply", folder / f"kivo-bench-{os.getpid()}-numpy.ply"

    def kivo_save():
        lib.KIVO_ResetStatus()
        lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
        assert lib.KIVO_LastStatus() == 0, lib.KIVO_LastMessage()

    try:
        kivo_save()
        header_end, elements = binary_layout(path)
        header = path.read_bytes()[:header_end]
        sources = {"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "vertex_indices_count": 3}
        sources["vertex_indices"] = triangles
        sources.update({f"kivo0_{step}": values for step, values in enumerate(steps_values)})
        # Record arrays of the right length and layout, never filled: numpy_write fills one block at a time.
        layout = {name: np.empty(count, dtype) for name, count, dtype in elements}
        numpy_write(floor_path, header, layout, sources)
        assert floor_path.read_bytes() == path.read_bytes(), "the NumPy writer must write the same bytes"
        kivo_seconds = best_time(kivo_save, repeat)
        floor_seconds = best_time(lambda: numpy_write(floor_path, header, layout, sources), repeat)
        size = path.stat().st_size / 1e6
    finally:
        lib.KIVO_CloseMesh(mesh)
        for written in (path, floor_path):
            written.unlink(missing_ok=True)
    ratio = kivo_seconds / floor_seconds
    print(
        f"\nbinary PLY write, {len(xyz)} vertices x {steps} steps and {len(triangles)} triangles "
        f"({size:.0f} MB, to {folder}; {len(os.sched_getaffinity(0))} CPUs in the affinity mask):"
    )
    print(
        f"  kivo KIVO_SaveMesh {kivo_seconds * 1e3:.0f} ms, NumPy fill + tofile (floor, one thread) "
        f"{floor_seconds * 1e3:.0f} ms"
    )
    print(f"  kivo / floor: {ratio:.2f} (target <= 1.25: {'met' if ratio <= 1.25 else 'NOT met'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=1000, help="vertices per grid side (default 1000)")
    parser.add_argument("--library", help="libkivo.so to use (default: $KIVO_LIBRARY or the installed package)")
    parser.add_argument("--skip-slow", action="store_true", help="skip plyfile and meshio on the ASCII files")
    parser.add_argument("--steps", type=int, default=50, help="time steps of the write benchmark (default 50)")
    parser.add_argument("--write-only", action="store_true", help="run the write benchmark only")
    args = parser.parse_args()
    lib = load_library(args.library)
    if args.write_only:
        bench_write(lib, args.side, args.steps, 3)
        return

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
    assert all(np.array_equal(a, b) for a, b in zip(loaded[3], datasets.values(), strict=True))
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
        assert all(np.array_equal(a["U"], b) for a, b in zip(values, datasets.values(), strict=True))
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

    bench_write(lib, args.side, args.steps, 3)


if __name__ == "__main__":
    main()
