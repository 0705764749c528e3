"""Writes the small seed files of the fuzz targets (fuzz/seeds/<format>/):
meshes and results written by kivo itself from the round-trip tables, plus a
few written by hand. The real files of other tools are seeds too; fuzz/run.sh
reads them from the shared real-data folder, they are not copied here.

Run as `python fuzz/make_seeds.py` with the package installed."""

import struct
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from library import test_vtk as vtk_cases  # noqa: E402

from support import round_trip  # noqa: E402
from support.kivo_ctypes import load_library  # noqa: E402
from support.msh_files import Element, Model, msh41  # noqa: E402
from support.ply_cases import add_group, build_geometry  # noqa: E402

SEEDS = HERE / "seeds"


def kivo_mesh(lib, format, geometry, extras, folder, name):
    """A mesh of the round-trip tables, written by kivo as `folder/name`."""
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(format.mesh_driver))
    build_geometry(lib, mesh, *round_trip.GEOMETRIES[geometry])
    files = []

    def add(group_name, location, scalar=True):
        file = b""
        if format.group_suffix:
            files.append(folder / f"{Path(name).stem}_{len(files)}{format.group_suffix}")
            file = str(files[-1]).encode()
        return add_group(lib, mesh, group_name, location, scalar, file=file, driver=format.group_driver)

    extras(lib, mesh, add)
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        if format.group_suffix:
            lib.KIVO_G_closeEditMode(lib.KIVO_M_datasetGroup(mesh, g))
    if not format.group_suffix:
        lib.KIVO_SaveMesh(mesh, str(folder / name).encode(), format.mesh_driver)
    assert lib.KIVO_LastStatus() == 0, lib.KIVO_LastMessage()
    lib.KIVO_CloseMesh(mesh)


def binary_dat(value_count, cell_count, steps, endian="<", float_size=4):
    """A binary DAT file of one scalar group; steps are (time, values, flags or None)."""
    f = "f" if float_size == 4 else "d"
    out = struct.pack(endian + "i", 3000) + struct.pack(endian + "6i", 100, 3, 110, float_size, 120, 1)
    out += struct.pack(endian + "2i", 250, 0) + struct.pack(endian + "id", 240, 2451544.5)
    out += struct.pack(endian + "5i", 130, 170, value_count, 180, cell_count)
    out += struct.pack(endian + "i", 190) + b"depth".ljust(40, b" ")
    for time, values, flags in steps:
        out += struct.pack(endian + "i", 200) + bytes([flags is not None]) + struct.pack(endian + f, time)
        out += bytes(flags or []) + np.asarray(values, dtype=endian + f).tobytes()
    return out + struct.pack(endian + "i", 210)


def main():
    lib = load_library()
    for folder in ["ply", "2dm", "dat", "gmsh", "vtk"]:
        (SEEDS / folder).mkdir(parents=True, exist_ok=True)
    kivo_mesh(
        lib, round_trip.PLY, "triangles, quad and edges", round_trip.everything_interleaved, SEEDS / "ply", "groups.ply"
    )
    kivo_mesh(
        lib,
        round_trip.PLY,
        "faces of 4, 5 and 3 vertices",
        round_trip.times_and_metadata,
        SEEDS / "ply",
        "mixed_faces.ply",
    )
    (SEEDS / "ply" / "square_ascii.ply").write_text(
        "ply\nformat ascii 1.0\ncomment made by hand\nelement vertex 4\nproperty float x\nproperty float y\n"
        "property float z\nproperty double depth\nelement face 2\nproperty list uchar int vertex_indices\n"
        "element edge 1\nproperty int vertex1\nproperty int vertex2\nend_header\n"
        "0 0 0 1.5\n1 0 0 2\n1 1 0.5 -3e-2\n0 1 0 4\n3 0 1 2\n4 0 1 2 3\n0 2\n"
    )
    kivo_mesh(lib, round_trip.MESH_2DM, "awkward coordinates", round_trip.materials, SEEDS / "2dm", "materials.2dm")
    (SEEDS / "2dm" / "cards.2dm").write_text(
        'MESH2D\nMESHNAME "by hand"\nNUM_MATERIALS_PER_ELEM 1\nND 1 0 0 0\nND 2 1 0 0\nND 3 1 1 0\nND 4 0 1 0\n'
        "ND 5 2 0 1\nND 6 2 1 1\nE4Q 1 1 2 3 4 1\nE3T 2 2 5 3 2\nE6T 3 2 5 6 6 3 3 1\nE2L 4 5 6 1\nNS 1 2 -5\n"
    )
    kivo_mesh(lib, round_trip.DAT, "triangles, quad and edges", round_trip.result_steps, SEEDS / "dat", "results.dat")
    kivo_mesh(lib, round_trip.DAT, "triangles, quad and edges", round_trip.dry_faces, SEEDS / "dat", "dry.dat")
    # Binary results for the fuzz target's mesh of 5 vertices and 2 faces.
    (SEEDS / "dat" / "binary_little.dat").write_bytes(
        binary_dat(5, 2, [(0.0, np.arange(5), None), (1.5, -np.arange(5), [1, 0])])
    )
    (SEEDS / "dat" / "binary_big_double.dat").write_bytes(
        binary_dat(2, 2, [(0.5, [1e300, -0.0], None)], endian=">", float_size=8)
    )
    # Binary 4.1 files whose vertices and faces stay in the file, in the
    # layouts the real files miss: big-endian, 4-byte size_t, with a triangle and a quad.
    counting = Model(
        [(t, t * 0.5, t * t, -t) for t in range(1, 7)],
        [Element(1, 2, (1, 2, 3)), Element(2, 3, (2, 3, 4, 5), 0, 2), Element(3, 1, (5, 6))],
    )
    for name, order, size in [("big_endian", ">", 8), ("size_t_4", "<", 4)]:
        (SEEDS / "gmsh" / f"msh41_{name}.msh").write_bytes(msh41(counting, True, order, size))
    # VTK: what kivo writes, and legacy and VTU encodings it does not write.
    for format, name in [(round_trip.VTU, "groups.vtu"), (round_trip.VTK_LEGACY, "groups.vtk")]:
        kivo_mesh(lib, format, "triangles, quad and edges", round_trip.point_then_cell_groups, SEEDS / "vtk", name)
    (SEEDS / "vtk" / "poly_data.vtk").write_text(vtk_cases.LEGACY_POLYDATA)
    (SEEDS / "vtk" / "binary_51.vtk").write_bytes(vtk_cases.big_endian_51_file())
    for name, encoding, header, compress, two in [
        ("inline_base64", "binary", "UInt32", False, True),
        ("appended_raw_zlib", "raw", "UInt64", True, False),
        ("appended_base64", "base64", "UInt32", False, False),
        ("ascii", "ascii", "UInt32", False, False),
    ]:
        (SEEDS / "vtk" / f"{name}.vtu").write_bytes(vtk_cases.vtu_file(encoding, header, compress, two))
    for path in sorted(SEEDS.rglob("*")):
        if path.is_file():
            print(f"{path.relative_to(HERE)}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
