"""Plain NumPy arrays to and from the structured layouts the extension module speaks.

Vertices are records X, Y, Z (f8), faces records Vertices, V0, V1, ... (u4),
edges START, END (u4), dataset values U (and V) (f8). These helpers convert at
the edge, a whole array at a time.
"""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import KivoError
from .libkivopython import DatasetGroup, KIVO_DataLocation, KIVO_Status, PyMesh

__all__ = [
    "PaddedFaces",
    "cells",
    "edge_array",
    "face_array",
    "face_numbers",
    "from_arrays",
    "points",
    "value_array",
    "values",
    "vertex_array",
]

VERTEX_DTYPE = np.dtype({"names": ["X", "Y", "Z"], "formats": ["f8"] * 3})
EDGE_DTYPE = np.dtype({"names": ["START", "END"], "formats": ["u4"] * 2})
_INDEX_LIMIT = np.iinfo(np.uint32).max


class PaddedFaces:
    """Faces as rows of vertex numbers padded at their end with -1 (as UGRID stores them)."""

    def __init__(self, table: npt.ArrayLike) -> None:
        self.table = np.asarray(table)


Cells = npt.ArrayLike | Sequence[npt.ArrayLike] | PaddedFaces


def face_dtype(largest: int) -> np.dtype[Any]:
    """The face layout for faces of at most `largest` vertices."""
    names = ["Vertices"] + [f"V{i}" for i in range(largest)]
    return np.dtype({"names": names, "formats": ["u4"] * len(names)})


def value_dtype(vector: bool) -> np.dtype[Any]:
    names = ["U", "V"] if vector else ["U"]
    return np.dtype({"names": names, "formats": ["f8"] * len(names)})


def _refuse(message: str) -> KivoError:
    return KivoError(KIVO_Status.Err_InvalidData, message)


# ---- to the module's layouts ----


def vertex_array(points: npt.ArrayLike) -> np.ndarray[Any, np.dtype[np.void]]:
    """Vertices in the module's layout from (n, 2) or (n, 3) coordinates, or
    from a record array with fields x, y (and z) in lower or upper case."""
    array = np.asarray(points)
    out = np.zeros(array.shape[:1], dtype=VERTEX_DTYPE)
    if array.dtype.names is not None:
        if array.ndim != 1:
            raise _refuse(f"a record array of vertices must be one-dimensional, not of shape {array.shape}")
        fields = {name.lower(): name for name in array.dtype.names}
        for axis in ("x", "y", "z"):
            name = fields.get(axis)
            if name is None:
                if axis == "z":
                    continue
                raise _refuse(f"a record array of vertices needs fields x, y (and z); it has {list(array.dtype.names)}")
            out[axis.upper()] = array[name]
        return out
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise _refuse(f"vertices must be an (n, 2) or (n, 3) array, not of shape {array.shape}")
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_) or np.iscomplexobj(array):
        raise _refuse(f"vertex coordinates must be real numbers, not {array.dtype}")
    out["X"], out["Y"] = array[:, 0], array[:, 1]
    if array.shape[1] == 3:
        out["Z"] = array[:, 2]
    return out


def _index_array(array: np.ndarray[Any, Any], what: str, vertex_count: int | None) -> np.ndarray[Any, Any]:
    if (
        array.size
        and not np.issubdtype(array.dtype, np.integer)
        and (not np.issubdtype(array.dtype, np.floating) or not np.all(np.mod(array, 1) == 0))
    ):
        raise _refuse(f"{what} must be whole vertex numbers, not {array.dtype}")
    indices = array.astype(np.int64, copy=False)
    if indices.size:
        low, high = int(indices.min()), int(indices.max())
        if low < 0:
            raise _refuse(f"{what} name vertex {low}: vertex numbers start at 0")
        if vertex_count is None and high > _INDEX_LIMIT:
            raise _refuse(f"{what} name vertex {high}, beyond the largest vertex number {_INDEX_LIMIT}")
        if vertex_count is not None and high >= vertex_count:
            raise _refuse(f"{what} name vertex {high}, but there are only {vertex_count} vertices")
    return indices


def _block(array: npt.ArrayLike, vertex_count: int | None) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """One (m, k) block of faces of k vertices: (indices, sizes)."""
    block = np.asarray(array)
    if block.size == 0:
        return np.zeros((0, 0), dtype=np.int64), np.zeros(0, dtype=np.int64)
    if block.ndim != 2:
        raise _refuse(f"faces must be an (m, k) array of vertex numbers, not of shape {block.shape}")
    return _index_array(block, "faces", vertex_count), np.full(block.shape[0], block.shape[1], dtype=np.int64)


def _ragged(items: list[Any], vertex_count: int | None) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Index lists of any lengths as one padded block, without a loop per face."""
    sizes = np.fromiter(map(len, items), dtype=np.int64, count=len(items))
    flat = _index_array(np.fromiter(itertools.chain.from_iterable(items), dtype=np.float64), "faces", vertex_count)
    block = np.zeros((sizes.size, int(sizes.max(initial=0))), dtype=np.int64)
    rows = np.repeat(np.arange(sizes.size), sizes)
    columns = np.arange(flat.size) - np.repeat(np.cumsum(sizes) - sizes, sizes)
    block[rows, columns] = flat
    return block, sizes


def _padded(table: np.ndarray[Any, Any], vertex_count: int | None) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    if table.ndim != 2:
        raise _refuse(f"padded faces must be an (m, k) array, not of shape {table.shape}")
    present = table >= 0
    sizes = present.sum(axis=1).astype(np.int64)
    if (present != (np.arange(table.shape[1]) < sizes[:, None])).any():
        raise _refuse("padded faces must keep their fill values (-1) after their vertices")
    return _index_array(np.where(present, table, 0), "faces", vertex_count), sizes


def _blocks(cells: Cells, vertex_count: int | None) -> list[tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]]:
    if isinstance(cells, PaddedFaces):
        return [_padded(cells.table, vertex_count)]
    if isinstance(cells, np.ndarray):
        return [_block(cells, vertex_count)]
    items = list(cells)  # type: ignore[arg-type]
    if all(isinstance(item, np.ndarray) and item.ndim == 2 for item in items):
        return [_block(item, vertex_count) for item in items]
    return [_ragged(items, vertex_count)]


def face_array(cells: Cells, *, vertex_count: int | None = None) -> np.ndarray[Any, np.dtype[np.void]]:
    """Faces in the module's layout from an (m, k) index array, a list of
    such arrays (for example one per face size), or a list of index lists.

    Indices are 0-based; negative ones, and with ``vertex_count`` those
    beyond the last vertex, are refused. Faces need 3 vertices or more.
    """
    blocks = [(indices, sizes) for indices, sizes in _blocks(cells, vertex_count) if sizes.size]
    if not blocks:
        return np.zeros(0, dtype=face_dtype(0))
    smallest = min(int(sizes.min()) for _, sizes in blocks)
    if smallest < 3:
        raise _refuse(f"a face needs 3 vertices or more; one has {smallest}")
    largest = max(indices.shape[1] for indices, _ in blocks)
    out = np.zeros(sum(sizes.size for _, sizes in blocks), dtype=face_dtype(largest))
    table = out.view(np.uint32).reshape(out.size, largest + 1)
    row = 0
    for indices, sizes in blocks:
        table[row : row + sizes.size, 0] = sizes
        table[row : row + sizes.size, 1 : indices.shape[1] + 1] = indices
        row += sizes.size
    return out


def edge_array(pairs: npt.ArrayLike, *, vertex_count: int | None = None) -> np.ndarray[Any, np.dtype[np.void]]:
    """Edges in the module's layout from an (m, 2) array of vertex numbers."""
    array = np.asarray(pairs)
    if array.size == 0:
        return np.zeros(0, dtype=EDGE_DTYPE)
    if array.ndim != 2 or array.shape[1] != 2:
        raise _refuse(f"edges must be an (m, 2) array of vertex numbers, not of shape {array.shape}")
    indices = _index_array(array, "edges", vertex_count)
    out = np.zeros(array.shape[0], dtype=EDGE_DTYPE)
    out["START"], out["END"] = indices[:, 0], indices[:, 1]
    return out


def value_array(u: npt.ArrayLike, v: npt.ArrayLike | None = None) -> np.ndarray[Any, np.dtype[np.void]]:
    """Dataset values in the module's layout from plain floats: ``u`` of
    shape (n,) for a scalar, ``u`` and ``v`` of shape (n,) or ``u`` of shape
    (n, 2) for a vector."""
    first = np.asarray(u, dtype=np.float64)
    if v is None and first.ndim == 2 and first.shape[1] == 2:
        first, second = first[:, 0], first[:, 1]
    elif v is not None:
        second = np.asarray(v, dtype=np.float64)
        if second.shape != first.shape:
            raise _refuse(f"u and v differ in shape: {first.shape} and {second.shape}")
    else:
        second = None
    if first.ndim != 1:
        raise _refuse(f"values must be an (n,) array (or (n, 2) for a vector), not of shape {first.shape}")
    out = np.zeros(first.shape, dtype=value_dtype(second is not None))
    out["U"] = first
    if second is not None:
        out["V"] = second
    return out


def from_arrays(
    points: npt.ArrayLike,
    cells: Cells = (),
    edges: npt.ArrayLike = (),
    *,
    driver: str = "PLY",
    projection: str | None = None,
) -> PyMesh:
    """A new mesh of the driver named, from plain arrays of points, cells and edges.

    An empty ``cells`` makes a point cloud.
    """
    from ._drivers import driver_named
    from ._errors import translated

    vertices = vertex_array(points)
    faces = face_array(cells, vertex_count=vertices.size)
    edge_records = edge_array(edges, vertex_count=vertices.size)
    mesh = PyMesh(driver_named(driver).name)
    with translated("cannot build the mesh"):
        mesh.vertices = vertices
        if faces.size:
            mesh.faces = faces
        if edge_records.size:
            mesh.edges = edge_records
        if projection:
            mesh.projection = projection
    return mesh


# ---- from the module's layouts ----


def _closed(mesh: PyMesh) -> KivoError:
    return KivoError(KIVO_Status.Err_IncompatibleMesh, "the mesh is closed")


def points(mesh: PyMesh) -> np.ndarray[Any, np.dtype[np.float64]]:
    """The vertices of a mesh as an (n, 3) float64 array (a copy)."""
    vertices = mesh.vertices
    if vertices is None:
        raise _closed(mesh)
    out = np.empty((vertices.size, 3), dtype=np.float64)
    out[:, 0], out[:, 1], out[:, 2] = vertices["X"], vertices["Y"], vertices["Z"]
    return out


def _face_table(mesh: PyMesh) -> np.ndarray[Any, np.dtype[np.uint32]]:
    faces = mesh.faces
    if faces is None:
        raise _closed(mesh)
    names = faces.dtype.names or ()
    table = np.empty((faces.size, len(names)), dtype=np.uint32)
    for column, name in enumerate(names):
        table[:, column] = faces[name]
    return table


def cells(mesh: PyMesh) -> dict[int, np.ndarray[Any, np.dtype[np.int64]]]:
    """The faces of a mesh grouped by size: {k: (m_k, k) int64 array}, each
    in file order; :func:`face_numbers` gives the faces' original numbers."""
    table = _face_table(mesh)
    sizes = table[:, 0] if table.size else np.zeros(0, dtype=np.uint32)
    return {int(k): table[sizes == k, 1 : int(k) + 1].astype(np.int64) for k in np.unique(sizes)}


def face_numbers(mesh: PyMesh) -> dict[int, np.ndarray[Any, np.dtype[np.int64]]]:
    """For each face size of :func:`cells`, the numbers of those faces in the mesh."""
    table = _face_table(mesh)
    sizes = table[:, 0] if table.size else np.zeros(0, dtype=np.uint32)
    return {int(k): np.flatnonzero(sizes == k).astype(np.int64) for k in np.unique(sizes)}


def _position(index: int, count: int, what: str, owner: str, items: str) -> int:
    """The position of `index` (negative ones count from the end) among `count` `items` of `owner`,
    or IndexError naming the range; `what` names the index ("time step", "group")."""
    position = int(index) + count if index < 0 else int(index)
    if not 0 <= position < count:
        if count == 0:
            raise IndexError(f"{what} {index} out of range: {owner} has no {items}s")
        raise IndexError(
            f"{what} {index} out of range: {owner} has {count} {items}{'s' if count != 1 else ''}"
            f" (0 to {count - 1}, or -{count} to -1)"
        )
    return position


def step_index(step: int, count: int, owner: str) -> int:
    """The index of time step `step` (negative ones count from the end) among `count` steps of `owner`."""
    if not isinstance(step, (int, np.integer)) or isinstance(step, bool):
        raise TypeError(f"a time step is an int, not {type(step).__name__}")
    return _position(step, count, "time step", owner, "time step")


def checked_group(group: object) -> DatasetGroup:
    """`group` when it is a group of a mesh; a clear error for what PyMesh.group gives without one."""
    if group is None:
        raise TypeError("no dataset group (None): PyMesh.group(name) gives None for a name the mesh has no group of")
    if not isinstance(group, DatasetGroup):
        raise TypeError(f"a DatasetGroup is needed, not {type(group).__name__}")
    if group.location == KIVO_DataLocation.DataInvalidLocation:
        raise KivoError(
            KIVO_Status.Err_IncompatibleDatasetGroup, "the group is none of its mesh's (an index past the group count?)"
        )
    return group


def group_at(mesh: PyMesh, index: int) -> DatasetGroup:
    """Group `index` of a mesh (negative ones count from the end), or IndexError naming the range."""
    position = _position(index, mesh.group_count or 0, "group", "the mesh", "dataset group")
    return checked_group(mesh.group(position))


def values(group: DatasetGroup, step: int = 0) -> np.ndarray[Any, np.dtype[np.float64]]:
    """The values of one time step of a group: (n,) for a scalar group, (n, 2) for a vector group."""
    from ._errors import translated

    group = checked_group(group)
    index = step_index(step, group.dataset_count, f"group {group.name!r}")
    with translated(f"cannot read step {index} of group {group.name!r}"):
        records = group.data(index)
    if records.dtype.names is None:
        raise KivoError(KIVO_Status.Err_IncompatibleDataset, f"group {group.name!r} gave no values for step {index}")
    width = 1 if group.has_scalar else 2
    if records.dtype == np.dtype([(name, np.float64) for name in ("U", "V")[:width]]) and records.flags.c_contiguous:
        # The read made a new array of packed doubles: its values are handed on as they lie.
        packed = records.view(np.float64)
        return packed if width == 1 else packed.reshape(-1, 2)
    if group.has_scalar:
        return np.array(records["U"], dtype=np.float64)
    out = np.empty((records.size, 2), dtype=np.float64)
    out[:, 0], out[:, 1] = records["U"], records["V"]
    return out
