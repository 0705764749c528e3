"""Meshes to and from meshio: points, cells by type, point and cell data of one step, XDMF time series."""

from __future__ import annotations

import itertools
import os
import stat
import warnings
from typing import Any

import meshio  # type: ignore[import-untyped]
import numpy as np

from . import _arrays
from ._errors import DataLossWarning
from ._paths import PathLike, display, file_system_name
from .libkivopython import DatasetGroup, KIVO_DataLocation, PyMesh

__all__ = ["from_meshio", "to_meshio", "write_xdmf_series"]

_FACE_TYPES = {3: "triangle", 4: "quad"}


def _cell_blocks(mesh: PyMesh) -> tuple[list[tuple[str, np.ndarray[Any, Any]]], list[np.ndarray[Any, Any]]]:
    """meshio's cell blocks (faces by size, then edges) and the face numbers of each face block."""
    cells, numbers = _arrays.cells(mesh), _arrays.face_numbers(mesh)
    blocks = [(_FACE_TYPES.get(size, "polygon"), block) for size, block in cells.items()]
    order = [numbers[size] for size in cells]
    edges = mesh.edges
    if edges is not None and edges.size:
        blocks.append(("line", np.column_stack([edges["START"], edges["END"]]).astype(np.int64)))
    return blocks, order


def _step_values(group: DatasetGroup, step: int) -> np.ndarray[Any, Any]:
    # A group of one step (bed levels, roughness) belongs to every step.
    return _arrays.values(group, step if group.dataset_count > 1 else 0)


def _data(
    mesh: PyMesh, step: int, blocks: list[tuple[str, Any]], order: list[Any]
) -> tuple[dict[str, Any], dict[str, Any]]:
    point_data: dict[str, Any] = {}
    cell_data: dict[str, Any] = {}
    face_blocks = len(order)
    for group in mesh.groups or []:
        if group.dataset_count == 0 or (group.dataset_count > 1 and step >= group.dataset_count):
            continue
        values = _step_values(group, step)
        if group.location == KIVO_DataLocation.DataOnVertices:
            point_data[group.name] = values
        elif group.location == KIVO_DataLocation.DataOnFaces and order:
            per_block = [values[numbers] for numbers in order]
            if face_blocks < len(blocks):
                per_block.append(np.full((blocks[-1][1].shape[0], *values.shape[1:]), np.nan))
            cell_data[group.name] = per_block
        elif group.location == KIVO_DataLocation.DataOnEdges and len(blocks) > face_blocks:
            per_block = [np.full((numbers.size, *values.shape[1:]), np.nan) for numbers in order]
            cell_data[group.name] = [*per_block, values]
    return point_data, cell_data


def to_meshio(mesh: PyMesh, step: int = 0) -> meshio.Mesh:
    """The mesh as a ``meshio.Mesh``: triangle, quad, polygon and line cells, and
    the values of time step ``step`` as point data (vertex groups) and cell data
    (face and edge groups, NaN on the cells of the other kind)."""
    steps = max((group.dataset_count for group in mesh.groups or []), default=1)
    step = _arrays.step_index(step, max(steps, 1), "the mesh's longest group" if steps > 1 else "the mesh")
    blocks, order = _cell_blocks(mesh)
    point_data, cell_data = _data(mesh, step, blocks, order)
    return meshio.Mesh(_arrays.points(mesh), blocks, point_data=point_data, cell_data=cell_data)


def from_meshio(source: meshio.Mesh, *, driver: str = "PLY") -> PyMesh:
    """A :class:`PyMesh` from a ``meshio.Mesh``: its triangles, quads and polygons as
    faces, lines as edges, point data as vertex groups and face cell data as face
    groups (one time step each). Other cells (volumes, quadratic cells) are left
    out with a :class:`DataLossWarning`."""
    faces: list[np.ndarray[Any, Any]] = []
    edges: list[np.ndarray[Any, Any]] = []
    face_blocks: list[int] = []
    for index, block in enumerate(source.cells):
        if block.type in ("triangle", "quad") or block.type.startswith("polygon"):
            faces.append(np.asarray(block.data))
            face_blocks.append(index)
        elif block.type == "line":
            edges.append(np.asarray(block.data))
        else:
            warnings.warn(
                DataLossWarning(f"{len(block.data)} {block.type} cells have no place in a Kivo mesh: left out"),
                stacklevel=2,
            )
    edge_array = np.concatenate(edges) if edges else np.zeros((0, 2), dtype=np.int64)
    mesh = _arrays.from_arrays(source.points, faces, edge_array, driver=driver)
    placeholder = f"from-meshio.{driver.lower()}"
    for name, values in source.point_data.items():
        _add(mesh, str(name), KIVO_DataLocation.DataOnVertices, np.asarray(values), placeholder, driver)
    for name, per_block in source.cell_data.items():
        if face_blocks:
            _add(
                mesh,
                str(name),
                KIVO_DataLocation.DataOnFaces,
                np.concatenate([np.asarray(per_block[i]) for i in face_blocks]),
                placeholder,
                driver,
            )
    return mesh


def _add(
    mesh: PyMesh, name: str, location: KIVO_DataLocation, values: np.ndarray[Any, Any], file: str, driver: str
) -> None:
    vector = values.ndim == 2 and values.shape[1] == 2
    if values.ndim != 1 and not vector:
        warnings.warn(
            DataLossWarning(f"data {name!r} of shape {values.shape} is neither scalar nor 2D vector: left out"),
            stacklevel=3,
        )
        return
    group = mesh.add_group(name, location=int(location), vector=vector, file=file, driver=driver)
    group.add_data(_arrays.value_array(values.astype(np.float64)), 0.0)


def write_xdmf_series(mesh: PyMesh, path: PathLike, *, edges_path: PathLike | None = None) -> None:
    """Write every time step of the mesh's groups as an XDMF time series (meshio's
    ``TimeSeriesWriter``), the time in hours; one-step groups come with every step.

    meshio's XDMF writer cannot put lines and faces in one grid: the edges of a
    mesh with faces (and the edge groups) go to a second series at
    ``edges_path`` when it is given, with the vertex groups too, and are left out
    with a :class:`DataLossWarning` otherwise. The edges of a mesh without faces
    go to ``path`` unless ``edges_path`` is given. Each file is written whole
    under a temporary name first, so that a failure leaves what was there before.
    """
    shown = display(file_system_name(path))
    face_blocks, order = _cell_blocks(mesh)
    line_blocks = face_blocks[len(order) :]
    face_blocks = face_blocks[: len(order)]
    series: list[tuple[PathLike, list[tuple[str, Any]], list[Any]]] = []
    if edges_path is not None and line_blocks:
        if os.path.realpath(file_system_name(edges_path)) == os.path.realpath(file_system_name(path)):
            raise ValueError(f"the edges cannot go to {shown}, the file of the faces")
        series.append((edges_path, line_blocks, []))
        line_blocks = []
    if face_blocks and line_blocks:
        edge_groups = [g.name for g in mesh.groups or [] if g.location == KIVO_DataLocation.DataOnEdges]
        named = f" and the edge groups {', '.join(map(repr, edge_groups))}" if edge_groups else ""
        warnings.warn(
            DataLossWarning(
                f"{shown} cannot hold lines beside faces: the {len(line_blocks[0][1])} edges{named} left out "
                "(edges_path= writes them to a second series)"
            ),
            stacklevel=3,
        )
        line_blocks = []
    series.insert(0, (path, face_blocks + line_blocks, order))
    staged: list[tuple[bytes, bytes]] = []
    try:
        for target, blocks, numbers in series:
            staged.append(_staged_file(target))
            _write_series(mesh, os.fsdecode(staged[-1][0]), blocks, numbers)
        for temporary, destination in staged:
            os.replace(temporary, destination)
    finally:
        for temporary, _ in staged:
            if os.path.lexists(temporary):
                os.unlink(temporary)


_staged_numbers = itertools.count()


def _staged_file(path: PathLike) -> tuple[bytes, bytes]:
    """A new hidden file beside the file `path` names (links followed) and that file's name: written
    whole, then renamed over it, with the permissions of the file it replaces or those of a new file."""
    destination = os.path.realpath(file_system_name(path))
    try:
        existing: os.stat_result | None = os.stat(destination)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        raise IsADirectoryError(f"cannot write {display(path)}: it is not a regular file")
    folder = os.path.dirname(destination)
    while True:
        temporary = os.path.join(folder, f".kivo-{os.getpid()}-{next(_staged_numbers)}.tmp".encode())
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        break
    try:
        if existing is not None:
            os.fchmod(descriptor, stat.S_IMODE(existing.st_mode))
    finally:
        os.close(descriptor)
    return temporary, destination


def _write_series(mesh: PyMesh, path: str, blocks: list[tuple[str, Any]], order: list[Any]) -> None:
    steps = max([group.dataset_count for group in mesh.groups or []], default=1)
    timed = next((group for group in mesh.groups or [] if group.dataset_count == steps), None)
    with meshio.xdmf.TimeSeriesWriter(path, data_format="XML") as writer:
        writer.write_points_cells(_arrays.points(mesh), blocks)
        for step in range(max(steps, 1)):
            point_data, cell_data = _data(mesh, step, blocks, order)
            time = timed.dataset_time(step) if timed is not None and steps > 0 else 0.0
            writer.write_data(time, point_data=point_data, cell_data=cell_data)
