"""The command line: ``kivo info``, ``kivo convert``, ``kivo formats``, ``kivo sample``, ``kivo boundary``,
``kivo --version``."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any

import numpy as np

from . import __version__, examples
from ._drivers import LOCATION_NAMES, driver_table, markdown_table
from ._errors import KivoError, reference_time
from ._io import convert, read
from ._paths import display
from .libkivopython import DatasetGroup, KIVO_Status, PyMesh

EXAMPLE = examples.path("estuary.ply")


def _number(value: float) -> str:
    return "nan" if math.isnan(value) else f"{value:.10g}"


def _json_number(value: float) -> float | None:
    return None if math.isnan(value) or math.isinf(value) else value


def _text(value: bytes) -> str:
    return value.decode("utf-8", "replace")


def _metadata(owner: PyMesh | DatasetGroup) -> dict[str, str]:
    metadata = owner.metadata
    return {_text(key): _text(value) for key, value in metadata.items()} if isinstance(metadata, dict) else {}


def _units(group: DatasetGroup) -> str:
    for key, value in _metadata(group).items():
        if key.lower() in ("units", "unit"):
            return value
    return ""


def group_summary(group: DatasetGroup) -> dict[str, Any]:
    """What ``kivo info`` says about one dataset group."""
    low, high = group.minmax
    steps = group.dataset_count
    times = [group.dataset_time(0), group.dataset_time(steps - 1)] if steps else []
    return {
        "name": group.name,
        "kind": "scalar" if group.has_scalar else "vector",
        "location": LOCATION_NAMES.get(group.location, "invalid location"),
        "time_steps": steps,
        "time_range_hours": [_json_number(t) for t in times] if times else None,
        "reference_time": reference_time(group) or None,
        "units": _units(group) or None,
        "range": [_json_number(low), _json_number(high)],
        "metadata": _metadata(group),
    }


def mesh_summary(mesh: PyMesh, path: str) -> dict[str, Any]:
    """What ``kivo info`` says about one mesh."""
    min_x, max_x, min_y, max_y = mesh.extent or (math.nan,) * 4
    vertices = mesh.vertices
    z = vertices["Z"] if vertices is not None and vertices.size else np.zeros(0)
    z_range = [float(np.nanmin(z)), float(np.nanmax(z))] if z.size and not np.isnan(z).all() else [math.nan] * 2
    return {
        "file": path,
        "driver": mesh.driver_name,
        "vertices": mesh.vertex_count,
        "faces": mesh.face_count,
        "largest_face": mesh.largest_face,
        "edges": mesh.edge_count,
        "extent": {
            "x": [_json_number(min_x), _json_number(max_x)],
            "y": [_json_number(min_y), _json_number(max_y)],
            "z": [_json_number(v) for v in z_range],
        },
        "projection": mesh.projection or None,
        "metadata": _metadata(mesh),
        "groups": [group_summary(group) for group in mesh.groups or []],
    }


def _range(values: list[float | None]) -> str:
    return " .. ".join("nan" if v is None else _number(v) for v in values)


def describe_group(summary: dict[str, Any]) -> str:
    steps = summary["time_steps"]
    line = (
        f"  {summary['name']}: {summary['kind']} on {summary['location']}, {steps} time step{'s' if steps != 1 else ''}"
    )
    if summary["time_range_hours"] and (steps > 1 or summary["reference_time"]):
        line += f", hours {_range(summary['time_range_hours'])}"
        if summary["reference_time"]:
            line += f" from {summary['reference_time']}"
    line += f", range {_range(summary['range'])}"
    if summary["units"]:
        line += f" {summary['units']}"
    return line


def describe(summary: dict[str, Any]) -> list[str]:
    """The summary of a mesh as the lines ``kivo info`` prints."""
    extent = summary["extent"]
    lines = [
        f"Driver: {summary['driver']}",
        f"File: {summary['file']}",
        f"Vertices: {summary['vertices']}",
        f"Faces: {summary['faces']} (largest has {summary['largest_face']} vertices)",
        f"Edges: {summary['edges']}",
        f"Extent: x {_range(extent['x'])}, y {_range(extent['y'])}, z {_range(extent['z'])}",
        f"Projection: {summary['projection'] or '(none)'}",
    ]
    metadata = summary["metadata"]
    lines.append("Metadata:" if metadata else "Metadata: (none)")
    lines += [f"  {key} = {value}" for key, value in metadata.items()]
    groups = summary["groups"]
    lines.append(f"Dataset groups: {len(groups)}" if groups else "Dataset groups: (none)")
    lines += [describe_group(group) for group in groups]
    return lines


@contextmanager
def _warnings_to_stderr() -> Iterator[None]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            yield
        finally:
            for warning in caught:
                print(f"kivo: warning: {warning.message}", file=sys.stderr)


def _info(args: argparse.Namespace) -> int:
    files = args.files or [os.fsencode(EXAMPLE)]
    if args.datasets and len(files) > 1:
        print("kivo: --datasets goes with one FILE", file=sys.stderr)
        return 2
    summaries = []
    failed = False
    for file in files:
        shown = display(file)
        try:
            with _warnings_to_stderr(), read(file, datasets=args.datasets or ()) as mesh:
                summaries.append(mesh_summary(mesh, shown))
        except (KivoError, OSError) as error:
            print(f"kivo: cannot read {shown}: {error}", file=sys.stderr)
            failed = True
            continue
        if not args.json:
            if len(summaries) > 1:
                print()
            print("\n".join(describe(summaries[-1])))
            sys.stdout.flush()
    if args.json:
        print(json.dumps(summaries if len(files) > 1 else (summaries[0] if summaries else None), indent=2))
    return 1 if failed else 0


def _progress_bar() -> tuple[Callable[[str], None], Callable[[], None]]:
    """A progress bar on stderr, shown once a conversion takes longer than a moment."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    bar = tqdm(total=None, unit=" steps", delay=0.5, disable=not sys.stderr.isatty(), file=sys.stderr, leave=False)

    def step(text: str) -> None:
        bar.set_description_str(text)
        bar.update()

    return step, bar.close


def _convert(args: argparse.Namespace) -> int:
    step, close = _progress_bar()
    try:
        with _warnings_to_stderr():
            report = convert(
                args.input,
                args.output,
                datasets=args.datasets or (),
                mesh=args.mesh,
                driver=args.driver,
                progress=step,
                split_quads=args.split_quads,
                precision=args.precision,
            )
    except (KivoError, OSError) as error:
        close()
        print(f"kivo: cannot convert {display(args.input)}: {error}", file=sys.stderr)
        return 1
    close()
    print(f"wrote {display(os.fsencode(report.path))} ({report.driver})")
    for name, path in report.datasets:
        print(f"wrote {display(os.fsencode(path))} (dataset group {name!r})")
    return 0


def _formats(args: argparse.Namespace) -> int:
    if args.markdown:
        print(markdown_table())
        return 0
    table = driver_table()
    rows = [("Driver", "Format", "Suffixes", "Read", "Write", "Datasets on")]
    rows += [
        (
            info.name,
            info.long_name,
            " ".join(info.suffixes),
            "mesh" if info.reads_meshes else "-",
            "mesh" if info.writes_meshes else "-",
            ", ".join(info.dataset_locations) or "-",
        )
        for info in table
    ]
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths, strict=False)).rstrip())
    return 0


def _plot(args: argparse.Namespace) -> int:
    import matplotlib

    matplotlib.use("Agg")
    from ._plot import plot

    try:
        with _warnings_to_stderr(), read(args.file, datasets=args.datasets or ()) as mesh:
            ax = plot(mesh, args.group, args.step, edges=args.edges, arrows=args.arrows)
            ax.figure.savefig(args.output, dpi=args.dpi, bbox_inches="tight")
    except (KivoError, OSError, IndexError) as error:
        print(f"kivo: cannot plot {display(args.file)}: {error}", file=sys.stderr)
        return 1
    return 0


# ---- values at points and boundaries: kivo sample, kivo boundary ----


def _write_text_atomically(target: bytes | None, text: str) -> None:
    """Writes `text` to stdout, or to `target` through a temporary beside it renamed over it."""
    if target is None:
        sys.stdout.write(text)
        return
    import tempfile

    folder = os.path.dirname(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=b".kivo-", suffix=b".tmp")
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="") as stream:
            stream.write(text)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def _read_points(path: bytes) -> tuple[np.ndarray[Any, Any], list[str]]:
    """x, y and names of the points of a CSV file: columns x and y (any case) under a
    header, or the first two columns; a column name, id or station names them."""
    import csv

    with open(path, newline="", encoding="utf-8") as stream:
        rows = [row for row in csv.reader(stream) if row and any(field.strip() for field in row)]

    def numeric(text: str) -> bool:
        try:
            float(text)
        except ValueError:
            return False
        return True

    header = [field.strip().lower() for field in rows[0]] if rows and not all(map(numeric, rows[0][:2])) else None
    body = rows[1:] if header is not None else rows
    x_column, y_column, name_column = 0, 1, None
    if header is not None:
        if "x" in header and "y" in header:
            x_column, y_column = header.index("x"), header.index("y")
        name_column = next((header.index(key) for key in ("name", "id", "station") if key in header), None)
    try:
        xy = np.array([[float(row[x_column]), float(row[y_column])] for row in body], dtype=np.float64)
    except (ValueError, IndexError) as error:
        raise KivoError(KIVO_Status.Err_InvalidData, f"{display(path)}: a row without x and y ({error})") from None
    names = (
        [row[name_column].strip() for row in body] if name_column is not None else [str(k) for k in range(len(body))]
    )
    return xy.reshape(-1, 2), names


def _sample_command(args: argparse.Namespace) -> int:
    from ._analysis import sample

    try:
        xy, names = _read_points(args.points)
        with _warnings_to_stderr(), read(args.file, datasets=args.datasets or ()) as mesh:
            group = next((g for g in mesh.groups or [] if g.name == args.group), None)
            if group is None:
                known = ", ".join(repr(g.name) for g in mesh.groups or []) or "none"
                raise KivoError(KIVO_Status.Err_IncompatibleDatasetGroup, f"no group {args.group!r} (groups: {known})")
            series = sample(mesh, group, xy, method=args.method)
            times = [group.dataset_time(i) for i in range(group.dataset_count)]
            vector = not group.has_scalar
    except (KivoError, OSError) as error:
        print(f"kivo: cannot sample {display(args.file)}: {error}", file=sys.stderr)
        return 1
    columns = [f"{name}_{axis}" for name in names for axis in "xy"] if vector else names
    lines = [",".join(["time", *(_csv_field(column) for column in columns)])]
    for hours, row in zip(times, series.reshape(len(times), -1), strict=False):
        lines.append(",".join([_number(hours), *("" if math.isnan(v) else _number(v) for v in row.tolist())]))
    try:
        _write_text_atomically(args.output, "\n".join(lines) + "\n")
    except OSError as error:
        print(f"kivo: cannot write {display(args.output)}: {error}", file=sys.stderr)
        return 1
    return 0


def _csv_field(text: str) -> str:
    return '"' + text.replace('"', '""') + '"' if any(c in text for c in ',"\n') else text


def _boundary_command(args: argparse.Namespace) -> int:
    from ._analysis import _rings, polygons

    try:
        with _warnings_to_stderr(), read(args.file) as mesh:
            parts = polygons(_rings(mesh))
    except (KivoError, OSError) as error:
        print(f"kivo: cannot find the boundary of {display(args.file)}: {error}", file=sys.stderr)
        return 1
    features = [
        {
            "type": "Feature",
            "properties": {"holes": len(holes)},
            "geometry": {"type": "Polygon", "coordinates": [ring.xy.tolist() for ring in (shell, *holes)]},
        }
        for shell, holes in parts
    ]
    text = json.dumps({"type": "FeatureCollection", "features": features}) + "\n"
    try:
        _write_text_atomically(args.out, text)
    except OSError as error:
        print(f"kivo: cannot write {display(args.out)}: {error}", file=sys.stderr)
        return 1
    return 0


def _analysis_commands(commands: Any) -> None:
    sampling = commands.add_parser("sample", help="write the time series of a group at points as CSV")
    sampling.add_argument("file", type=_file_name, metavar="FILE")
    sampling.add_argument("--points", type=_file_name, required=True, metavar="CSV", help="x, y (and name) per row")
    sampling.add_argument("--group", required=True, help="the dataset group to sample")
    sampling.add_argument("--datasets", nargs="+", type=_file_name, metavar="F", help="dataset files of FILE")
    sampling.add_argument("--method", choices=("linear", "nearest"), default="linear")
    sampling.add_argument("-o", "--output", type=_file_name, help="CSV file (default: standard output)")
    sampling.set_defaults(run=_sample_command)

    outline = commands.add_parser("boundary", help="write the boundary of a mesh as GeoJSON polygons")
    outline.add_argument("file", type=_file_name, metavar="FILE")
    outline.add_argument("--out", type=_file_name, help="GeoJSON file (default: standard output)")
    outline.set_defaults(run=_boundary_command)


def _file_name(text: str) -> bytes:
    # File names reach argparse as text with surrogate escapes; the bytes are the name.
    return os.fsencode(text)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="kivo", description="Unstructured meshes and their datasets.")
    top.add_argument("--version", action="version", version=f"kivo {__version__}")
    commands = top.add_subparsers(dest="command", required=True)

    info = commands.add_parser("info", help="print the summary of mesh files")
    info.add_argument(
        "files", nargs="*", type=_file_name, metavar="FILE", help="mesh file (default: the bundled example)"
    )
    info.add_argument(
        "--datasets", nargs="+", type=_file_name, metavar="F", help="dataset files of the mesh (DAT, ...)"
    )
    info.add_argument("--json", action="store_true", help="print JSON")
    info.set_defaults(run=_info)

    conversion = commands.add_parser("convert", help="write a mesh file in another format")
    conversion.add_argument("input", type=_file_name, metavar="IN")
    conversion.add_argument("output", type=_file_name, metavar="OUT", help="the suffix picks the format")
    conversion.add_argument("--datasets", nargs="+", type=_file_name, metavar="F", help="dataset files of IN")
    conversion.add_argument("--driver", metavar="NAME", help="the driver of OUT, when its suffix does not say")
    conversion.add_argument(
        "--mesh", metavar="NAME", help="which mesh of IN, when it holds several (default: the first)"
    )
    conversion.add_argument(
        "--split-quads",
        action="store_true",
        help="write each quadrilateral as two triangles (SELAFIN holds one face shape per file)",
    )
    conversion.add_argument(
        "--precision",
        choices=("single", "double"),
        help="the reals of a SELAFIN OUT: single (the default, rounds large x and y) or double (keeps them exact)",
    )
    conversion.set_defaults(run=_convert)

    drawing = commands.add_parser("plot", help="draw a mesh coloured by a dataset group into an image file")
    drawing.add_argument("file", type=_file_name, metavar="FILE")
    drawing.add_argument("--datasets", nargs="+", type=_file_name, metavar="F", help="dataset files of FILE")
    drawing.add_argument("--group", help="the group to colour by (default: the vertices' z)")
    drawing.add_argument("--step", type=int, default=0, help="the time step (default 0; -1 is the last)")
    drawing.add_argument("--edges", action="store_true", help="draw the face outlines")
    drawing.add_argument("--arrows", action="store_true", help="draw a vector group's arrows")
    drawing.add_argument("--dpi", type=int, default=150)
    drawing.add_argument("-o", "--output", required=True, help="image file (PNG, SVG, PDF, ...)")
    drawing.set_defaults(run=_plot)

    formats = commands.add_parser("formats", help="list the formats and what each can read and write")
    formats.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    formats.set_defaults(run=_formats)
    _analysis_commands(commands)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = parser().parse_args(argv)
    try:
        status: int = args.run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (kivo info ... | head): stop quietly, and keep
        # Python from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    return status
