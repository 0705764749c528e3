"""Speed of the Python module on PLY files, against peer libraries and NumPy.

1. Geometry: a grid of about 1M vertices and 2M triangles in a binary PLY
   file. Loading it with `Datasource(path).load()` and reading `vertices` and
   `faces`, against plyfile and meshio loading the same file into NumPy arrays
   of vertices and faces; then giving the arrays to a new `PyMesh("PLY")` and
   saving it, against plyfile and meshio writing the same geometry.
2. Datasets: a grid of about 200,000 vertices with a scalar vertex group of 50
   time steps and a vector face group, built and saved by the module.
   (a) Loading the file and reading every step with `data(i)`, against the
       floor (numpy.fromfile of the file plus NumPy copies of the value columns
       into arrays of the module's layout), against plyfile, and against meshio
       (whose binary PLY reader cannot read face properties, so it is timed on
       a second file holding the vertex group only).
   (b) Adding the steps with `add_group`/`add_data` and saving the mesh, against
       NumPy writing the same bytes with `tofile`.

plyfile is timed twice: told the length of the face lists (its fast path for
binary lists, a memory map plus NumPy copies) and with its default reader,
which reads list elements record by record. The NumPy floors read or write
the records a block at a time, so that each block stays in the cache while
all its columns are copied; the floor writers produce byte for byte the file
kivo wrote, which is checked.

Every time is the best of a few runs in this process (plyfile's default
reader: one run); ratios compare times taken in the same run. Run as `python bench/bench_module.py [--quick]` with the
package importable (for example PYTHONPATH pointing at a staged copy of it).
Data goes to a temporary directory.
"""

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_ply import BLOCK, binary_layout, grid, numpy_write  # noqa: E402
from timing import best_time  # noqa: E402

from kivo.libkivopython import DataOnFaces, DataOnVertices, Datasource, PyMesh  # noqa: E402

VERTEX = np.dtype([("X", "f8"), ("Y", "f8"), ("Z", "f8")])
TRIANGLE = np.dtype([("Vertices", "u4"), ("V0", "u4"), ("V1", "u4"), ("V2", "u4")])
SCALAR = np.dtype([("U", "f8")])
VECTOR = np.dtype([("U", "f8"), ("V", "f8")])


def records(xyz, triangles):
    vertices = np.empty(len(xyz), VERTEX)
    vertices["X"], vertices["Y"], vertices["Z"] = xyz.T
    faces = np.empty(len(triangles), TRIANGLE)
    faces["Vertices"] = 3
    faces["V0"], faces["V1"], faces["V2"] = triangles.T
    return vertices, faces


# ---- geometry ----


def element_views(raw, layout):
    end, elements = layout
    views, offset = {}, end
    for name, count, dtype in elements:
        views[name] = raw[offset : offset + count * dtype.itemsize].view(dtype)
        offset += count * dtype.itemsize
    return views


def as_points(array):
    """An (n, 3) float array of a structured array of x, y, z or of an (n, 3) array."""
    return np.column_stack([array[name] for name in array.dtype.names]) if array.dtype.names else array


def kivo_load_geometry(path):
    mesh = Datasource(str(path)).load()
    return mesh.vertices, mesh.faces


def plyfile_read(path, known_lengths):
    """plyfile's reader, told the face list length (its fast path for binary
    lists) or not (its default, which reads lists record by record)."""
    import plyfile

    return plyfile.PlyData.read(str(path), known_list_len={"face": {"vertex_indices": 3}} if known_lengths else {})


def plyfile_load_geometry(path, known_lengths=True):
    data = plyfile_read(path, known_lengths)
    indices = data["face"].data["vertex_indices"]
    return np.array(data["vertex"].data), np.ascontiguousarray(indices) if known_lengths else np.vstack(indices)


def meshio_load_geometry(path):
    import meshio

    mesh = meshio.read(str(path), file_format="ply")
    return mesh.points, mesh.cells_dict["triangle"]


def numpy_load_geometry(path, layout):
    """The floor: the file's bytes, then the coordinates and the vertex indices
    copied out into arrays of their own."""
    views = element_views(np.fromfile(path, dtype=np.uint8), layout)
    vertex = views["vertex"]
    return vertex.view(np.float64).reshape(len(vertex), 3).copy(), np.ascontiguousarray(views["face"]["vertex_indices"])


def kivo_save_geometry(path, vertices, faces):
    mesh = PyMesh("PLY")
    mesh.vertices = vertices
    mesh.faces = faces
    mesh.save(str(path))


def plyfile_save_geometry(path, vertices, triangles):
    import plyfile

    vertex = plyfile.PlyElement.describe(vertices, "vertex")
    face = plyfile.PlyElement.describe(triangles, "face", len_types={"vertex_indices": "u1"})
    plyfile.PlyData([vertex, face], text=False, byte_order="<").write(str(path))


def meshio_save_geometry(path, points, triangles):
    import meshio

    meshio.write(str(path), meshio.Mesh(points, [("triangle", triangles)]), file_format="ply", binary=True)


def geometry_section(side, repeat, slow_repeat, work):
    xyz, triangles, _ = grid(side)
    vertices, faces = records(xyz, triangles)
    print(f"1. Geometry: {len(xyz)} vertices, {len(triangles)} triangles")
    path = work / "geometry.ply"
    kivo_save_geometry(path, vertices, faces)
    print(f"   binary PLY written by kivo: {path.stat().st_size / 1e6:.1f} MB\n")
    layout = binary_layout(path)

    # The same numbers out of every reader before any time means anything.
    loaded_vertices, loaded_faces = kivo_load_geometry(path)
    assert np.array_equal(loaded_vertices, vertices) and np.array_equal(loaded_faces, faces)
    expected = triangles.astype(np.int64)
    for points, cells in (
        plyfile_load_geometry(path),
        plyfile_load_geometry(path, False),
        meshio_load_geometry(path),
        numpy_load_geometry(path, layout),
    ):
        assert np.array_equal(as_points(points), xyz) and np.array_equal(cells, expected)

    ply_vertices = np.empty(len(xyz), [("x", "f8"), ("y", "f8"), ("z", "f8")])
    ply_vertices["x"], ply_vertices["y"], ply_vertices["z"] = xyz.T
    ply_faces = np.empty(len(triangles), [("vertex_indices", "i4", (3,))])
    ply_faces["vertex_indices"] = triangles
    out = {name: work / f"written_{name}.ply" for name in ("kivo", "plyfile", "meshio", "numpy")}
    header = path.read_bytes()[: layout[0]]
    sources = {"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "vertex_indices_count": 3, "vertex_indices": triangles}
    prebuilt = {name: np.empty(count, dtype) for name, count, dtype in layout[1]}

    loads = {
        "kivo   Datasource.load + vertices + faces": best_time(lambda: kivo_load_geometry(path), repeat),
        "plyfile read + arrays, list length given": best_time(lambda: plyfile_load_geometry(path), repeat),
        "plyfile read + arrays, default": best_time(lambda: plyfile_load_geometry(path, False), 1),
        "meshio read": best_time(lambda: meshio_load_geometry(path), slow_repeat),
        "numpy.fromfile + column copies (floor)": best_time(lambda: numpy_load_geometry(path, layout), repeat),
    }
    saves = {
        "kivo   PyMesh + vertices + faces + save": best_time(
            lambda: kivo_save_geometry(out["kivo"], vertices, faces), repeat
        ),
        "plyfile write": best_time(lambda: plyfile_save_geometry(out["plyfile"], ply_vertices, ply_faces), slow_repeat),
        "meshio write": best_time(lambda: meshio_save_geometry(out["meshio"], xyz, triangles), slow_repeat),
        "numpy fill records + tofile (floor)": best_time(
            lambda: numpy_write(out["numpy"], header, prebuilt, sources), repeat
        ),
    }
    assert out["numpy"].read_bytes() == path.read_bytes(), "the NumPy writer must write the same bytes"
    for name, written in out.items():  # every writer wrote the same mesh
        points, cells = plyfile_load_geometry(written)
        assert np.array_equal(as_points(points), xyz), name
        assert np.array_equal(cells, expected), name

    results = []
    for title, times in (("load", loads), ("save", saves)):
        kivo = next(iter(times.values()))
        print(f"   {title}:")
        for name, seconds in times.items():
            print(f"     {name:44s} {seconds * 1000:9.1f} ms   this / kivo = {seconds / kivo:6.2f}")
        floor = next(seconds for name, seconds in times.items() if "(floor)" in name)
        print(f"     kivo / floor = {kivo / floor:.2f}")
        for name, seconds in times.items():
            if name.startswith(("plyfile", "meshio")):
                peer = name.replace(" read + arrays", "").replace(" read", "").replace(" write", "")
                results.append(report(f"geometry {title}: kivo vs {peer}", seconds / kivo, "faster", 3.0))
        print()
    return results


# ---- datasets ----


def step_values(xyz, triangles, steps, face_steps):
    """Per-step arrays in the module's value layout, as a user would hold them."""
    depth = []
    for step in range(steps):
        values = np.empty(len(xyz), SCALAR)
        values["U"] = 2.0 - xyz[:, 2] + 0.01 * step
        depth.append(values)
    centre = xyz[triangles].mean(axis=1)
    velocity = []
    for step in range(face_steps):
        values = np.empty(len(triangles), VECTOR)
        values["U"] = np.sin(centre[:, 0] / 50.0 + step)
        values["V"] = np.cos(centre[:, 1] / 50.0 + step)
        velocity.append(values)
    return depth, velocity


def kivo_add_and_save(mesh, path, groups, times):
    for name, location, vector, steps in groups:
        group = mesh.add_group(name, location=location, vector=vector, file=str(path))
        for values, when in zip(steps, times, strict=True):
            group.add_data(values, when)
    mesh.save(str(path))


def kivo_read_steps(path):
    mesh = Datasource(str(path)).load()
    return [group.data(i) for group in mesh.groups for i in range(group.dataset_count)]


def numpy_read_steps(path, layout, columns, block=BLOCK):
    """The floor: the file's bytes, then every step copied into an array of the
    module's value layout. `columns` lists (element, dtype, [property per field]).
    The copies go a block of records at a time, so that the records being read
    stay in the cache while all their columns are copied out."""
    views = element_views(np.fromfile(path, dtype=np.uint8), layout)
    steps = [np.empty(len(views[element]), dtype) for element, dtype, _ in columns]
    for element, source in views.items():
        targets = [
            (values, list(zip(dtype.names, names, strict=True)))
            for values, (owner, dtype, names) in zip(steps, columns, strict=True)
            if owner == element
        ]
        for start in range(0, len(source), block):
            records_ = source[start : start + block]
            for values, fields in targets:
                for field, name in fields:
                    values[field][start : start + block] = records_[name]
    return steps


def plyfile_read_steps(path, known_lengths=True):
    data = plyfile_read(path, known_lengths)
    return {
        element.name: [np.ascontiguousarray(element.data[name]) for name in element.data.dtype.names]
        for element in data.elements
    }


def meshio_read_steps(path):
    import meshio

    mesh = meshio.read(str(path), file_format="ply")
    return [np.ascontiguousarray(values) for values in mesh.point_data.values()]


def datasets_section(side, steps, face_steps, repeat, slow_repeat, work):
    xyz, triangles, _ = grid(side)
    vertices, faces = records(xyz, triangles)
    depth, velocity = step_values(xyz, triangles, steps, face_steps)
    times = [3600.0 * step for step in range(max(steps, face_steps))]
    groups = [("depth", DataOnVertices, False, depth), ("velocity", DataOnFaces, True, velocity)]
    print(
        f"2. Datasets: {len(xyz)} vertices, {len(triangles)} triangles; vertex group 'depth' of {steps} steps, "
        f"face group 'velocity' (vector) of {face_steps} steps"
    )

    def fresh_mesh():
        mesh = PyMesh("PLY")
        mesh.vertices = vertices
        mesh.faces = faces
        return mesh

    path, vertex_only = work / "results.ply", work / "results_vertex_group.ply"
    kivo_add_and_save(fresh_mesh(), path, groups, times)
    kivo_add_and_save(fresh_mesh(), vertex_only, groups[:1], times)
    expected = depth + velocity
    got = kivo_read_steps(path)
    assert len(got) == len(expected) and all(np.array_equal(a, b) for a, b in zip(got, expected, strict=True))
    assert all(a.dtype == b.dtype for a, b in zip(got, expected, strict=True))
    print(
        f"   binary PLY written by kivo: {path.stat().st_size / 1e6:.1f} MB "
        f"(vertex group only: {vertex_only.stat().st_size / 1e6:.1f} MB)\n"
    )

    header_end, elements = layout = binary_layout(path)
    names = {element: dtype.names for element, _, dtype in elements}
    columns = [("vertex", SCALAR, [f"kivo0_{s}"]) for s in range(steps)]
    columns += [("face", VECTOR, [f"kivo1_{s}_x", f"kivo1_{s}_y"]) for s in range(face_steps)]
    assert all(all(n in names[e] for n in ns) for e, _, ns in columns), names
    floor = numpy_read_steps(path, layout, columns)
    assert all(np.array_equal(a, b) for a, b in zip(floor, expected, strict=True))
    vertex_layout = binary_layout(vertex_only)
    vertex_columns = columns[:steps]
    meshio_problem = None
    try:
        meshio_read_steps(path)
    except Exception as error:
        meshio_problem = f"{type(error).__name__}: {error}"
    assert all(
        np.array_equal(a, b) for a, b in zip(meshio_read_steps(vertex_only), (d["U"] for d in depth), strict=True)
    )

    # (a) reading
    read = {
        "kivo   Datasource.load + data(i) for all steps": best_time(lambda: kivo_read_steps(path), repeat),
        "numpy.fromfile + value copies (floor)": best_time(lambda: numpy_read_steps(path, layout, columns), repeat),
        "plyfile read + column arrays, list length given": best_time(lambda: plyfile_read_steps(path), repeat),
        "plyfile read + column arrays, default": best_time(lambda: plyfile_read_steps(path, False), 1),
    }
    read_vertex_only = {
        "kivo   (vertex group file)": best_time(lambda: kivo_read_steps(vertex_only), repeat),
        "numpy floor (vertex group file)": best_time(
            lambda: numpy_read_steps(vertex_only, vertex_layout, vertex_columns), repeat
        ),
        "meshio read + column arrays (vertex group file)": best_time(
            lambda: meshio_read_steps(vertex_only), slow_repeat
        ),
    }

    # (b) adding and saving; the floor writes byte for byte the file kivo wrote
    header = path.read_bytes()[:header_end]
    sources = {"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "vertex_indices_count": 3, "vertex_indices": triangles}
    sources.update({f"kivo0_{s}": depth[s]["U"] for s in range(steps)})
    sources.update({f"kivo1_{s}_x": velocity[s]["U"] for s in range(face_steps)})
    sources.update({f"kivo1_{s}_y": velocity[s]["V"] for s in range(face_steps)})

    prebuilt = {}
    for name, count, dtype in elements:
        prebuilt[name] = np.empty(count, dtype)
        for field in dtype.names:
            prebuilt[name][field] = sources[field]
    floor_path = work / "results_numpy.ply"
    for filled in (sources, None):
        numpy_write(floor_path, header, prebuilt, filled)
        assert floor_path.read_bytes() == path.read_bytes(), "the NumPy writer must write the same bytes"
    write = {
        "kivo   add_group + add_data + PyMesh.save": best_time(
            lambda mesh: kivo_add_and_save(mesh, work / "results_again.ply", groups, times), repeat, setup=fresh_mesh
        ),
        "numpy fill records + tofile (floor)": best_time(
            lambda: numpy_write(floor_path, header, prebuilt, sources), repeat
        ),
        "numpy tofile of prebuilt records": best_time(lambda: numpy_write(floor_path, header, prebuilt, None), repeat),
    }
    kivo_alone = best_time(lambda mesh: kivo_add_only(mesh, groups, times), repeat, setup=fresh_mesh)

    results = []
    for title, times_ in (("(a) read", read), ("(a) read, vertex group only", read_vertex_only), ("(b) write", write)):
        kivo = next(iter(times_.values()))
        print(f"   {title}:")
        for name, seconds in times_.items():
            print(f"     {name:50s} {seconds * 1000:9.1f} ms   this / kivo = {seconds / kivo:6.2f}")
        print()
    if meshio_problem:
        print(
            f"   meshio cannot read the file with the face group ({meshio_problem}); "
            f"it is compared on the vertex group file\n"
        )
    print(f"   of the kivo write, add_group + add_data alone take {kivo_alone * 1000:.1f} ms\n")

    kivo_read = read["kivo   Datasource.load + data(i) for all steps"]
    results.append(
        report(
            "datasets read: kivo vs numpy floor",
            kivo_read / read["numpy.fromfile + value copies (floor)"],
            "slower",
            2.0,
            at_most=True,
        )
    )
    for variant in ("list length given", "default"):
        results.append(
            report(
                f"datasets read: kivo vs plyfile, {variant}",
                read[f"plyfile read + column arrays, {variant}"] / kivo_read,
                "faster",
                3.0,
            )
        )
    results.append(
        report(
            "datasets read (vertex group file): kivo vs meshio",
            read_vertex_only["meshio read + column arrays (vertex group file)"]
            / read_vertex_only["kivo   (vertex group file)"],
            "faster",
            3.0,
        )
    )
    kivo_write = write["kivo   add_group + add_data + PyMesh.save"]
    results.append(
        report(
            "datasets write: kivo vs numpy fill + tofile",
            kivo_write / write["numpy fill records + tofile (floor)"],
            "slower",
            2.0,
            at_most=True,
        )
    )
    print(
        f"   (kivo write takes {kivo_write / write['numpy tofile of prebuilt records']:.2f}x the time of a tofile "
        f"of records already built, no target)"
    )
    print()
    return results


def kivo_add_only(mesh, groups, times):
    for name, location, vector, steps in groups:
        group = mesh.add_group(name, location=location, vector=vector, file="unused.ply")
        for values, when in zip(steps, times, strict=True):
            group.add_data(values, when)


def report(what, ratio, sense, target, at_most=False):
    """One verdict line. `ratio` is peer time / kivo time for a target of
    being `target` times faster, kivo time / floor time for a target of at
    most `target` times the floor's time."""
    if at_most:
        met = ratio <= target
        measured = f"kivo takes {ratio:.2f}x the time of the floor (target <= {target:g}x)"
    else:
        met = ratio >= target
        measured = f"kivo is {ratio:.2f}x faster" if ratio >= 1 else f"kivo is {1 / ratio:.2f}x SLOWER"
        measured += f" (target >= {target:g}x {sense})"
    line = f"{what}: {measured}: {'met' if met else 'MISSED'}"
    print("   " + line)
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small meshes and single runs, for a smoke test")
    parser.add_argument("--repeat", type=int, default=5, help="runs of the fast contenders (default 5)")
    args = parser.parse_args()
    if args.quick:
        geometry_side, dataset_side, steps, face_steps, repeat, slow_repeat = 150, 100, 50, 5, 2, 1
    else:
        geometry_side, dataset_side, steps, face_steps, repeat, slow_repeat = 1000, 448, 50, 10, args.repeat, 2
    with tempfile.TemporaryDirectory(prefix="kivo-bench-") as directory:
        work = Path(directory)
        results = geometry_section(geometry_side, repeat, slow_repeat, work)
        results += datasets_section(dataset_side, steps, face_steps, repeat, slow_repeat, work)
    print("Summary:")
    for line in results:
        print("   " + line)


if __name__ == "__main__":
    main()
