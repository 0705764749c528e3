"""Command line: ``kivo info [FILE]`` prints the summary of a mesh file.

Without FILE it describes the example mesh bundled with the package.
"""
import argparse
import math
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent / "examples" / "estuary.ply"

LOCATION_NAMES = {1: "vertices", 2: "faces", 3: "volumes", 4: "edges"}


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _number(value):
    return "nan" if isinstance(value, float) and math.isnan(value) else f"{value:.10g}"


def describe_groups(mesh):
    """One line per dataset group: name, location, kind, time steps, value range."""
    lines = []
    for group in mesh.groups or []:
        low, high = group.minmax
        kind = "scalar" if group.has_scalar else "vector"
        where = LOCATION_NAMES.get(int(group.location), "invalid location")
        steps = group.dataset_count
        lines.append(
            f"  {group.name}: {kind} on {where}, {steps} time step{'s' if steps != 1 else ''}, "
            f"range {_number(low)} .. {_number(high)}"
        )
    return lines


def describe(path):
    """The summary of the mesh file at `path`, as a list of lines."""
    from . import libkivopython as kivo

    mesh = kivo.Datasource(str(path)).load()
    min_x, max_x, min_y, max_y = mesh.extent
    lines = [
        f"Driver: {mesh.driver_name}",
        f"File: {path}",
        f"Vertices: {mesh.vertex_count}",
        f"Faces: {mesh.face_count} (largest has {mesh.largest_face} vertices)",
        f"Edges: {mesh.edge_count}",
        f"Extent: x {_number(min_x)} .. {_number(max_x)}, y {_number(min_y)} .. {_number(max_y)}",
        f"Projection: {mesh.projection or '(none)'}",
    ]
    metadata = mesh.metadata
    lines.append("Metadata:" if metadata else "Metadata: (none)")
    lines += [f"  {_text(key)} = {_text(value)}" for key, value in metadata.items()]
    groups = describe_groups(mesh)
    lines.append(f"Dataset groups: {len(groups)}" if groups else "Dataset groups: (none)")
    lines += groups
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kivo", description="Unstructured meshes and their datasets.")
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="print the summary of a mesh file")
    info.add_argument("file", nargs="?", help="mesh file (default: the bundled example)")
    args = parser.parse_args(argv)

    path = Path(args.file) if args.file else EXAMPLE
    try:
        lines = describe(path)
    except ValueError as error:
        print(f"kivo: cannot read {path}: {error}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
