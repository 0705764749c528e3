"""Values at points and mesh boundaries: kivo.Locator, kivo.locate, kivo.sample, kivo.boundary.

The library locates the points (a grid of buckets over the faces, built once
and searched on its helper threads) and walks the boundary; this module
turns meshes and points into the arrays it takes and its answers into arrays,
xarray objects or shapely polygons.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from . import _library
from ._arrays import VERTEX_DTYPE, _face_table, face_dtype, points, values
from ._errors import KivoError, translated
from .libkivopython import DatasetGroup, KIVO_DataLocation, KIVO_Status, PyMesh

if TYPE_CHECKING:
    import xarray

__all__ = ["BoundaryRing", "Locator", "boundary", "locate", "sample"]

Steps = int | Sequence[int] | None


def _geometry(mesh: PyMesh) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """(xyz, face sizes, vertex indices) of a mesh, as the library module takes them."""
    vertices, faces = mesh.vertices, mesh.faces
    if vertices is None or faces is None:
        raise KivoError(KIVO_Status.Err_IncompatibleMesh, "the mesh is closed")
    # Packed records are read as plain columns in place; the library copies them at once.
    packed = vertices.dtype == VERTEX_DTYPE and vertices.flags.c_contiguous
    xyz = vertices.view(np.float64).reshape(-1, 3) if packed else points(mesh)
    names = faces.dtype.names or ()
    plain = faces.dtype == face_dtype(len(names) - 1) and faces.flags.c_contiguous and names
    table = faces.view(np.uint32).reshape(len(faces), len(names)) if plain else _face_table(mesh)
    if table.size == 0 or table.shape[1] < 2:
        return xyz, np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int32)
    sizes = table[:, 0].astype(np.int32)
    body = table[:, 1:]
    if (sizes == body.shape[1]).all():
        indices = body.astype(np.int32).ravel()
    else:
        indices = body[np.arange(body.shape[1]) < sizes[:, None]].astype(np.int32)
    return xyz, sizes, indices


def _points(xy: npt.ArrayLike) -> tuple[np.ndarray[Any, np.dtype[np.float64]], tuple[int, ...]]:
    """Points as a contiguous (n, 2) float64 array, and the shape of one answer per point."""
    array = np.asarray(xy)
    if array.ndim == 0 or array.shape[-1] not in (2, 3):
        raise KivoError(
            KIVO_Status.Err_InvalidData, f"points must be an (n, 2) or (n, 3) array, not of shape {array.shape}"
        )
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_) or np.iscomplexobj(array):
        raise KivoError(KIVO_Status.Err_InvalidData, f"point coordinates must be real numbers, not {array.dtype}")
    shape = array.shape[:-1]
    return np.ascontiguousarray(array[..., :2].reshape(-1, 2), dtype=np.float64), shape


class Locator:
    """Finds the face holding each point of a mesh; built once, reused for any number of points.

    Points on an edge or vertex that several faces share get the lowest face
    index, every time; points outside every face get -1. Faces of no area,
    or with a vertex that is missing or not finite, hold no point. The
    locator keeps its own copy of the geometry: later changes to the mesh
    are not seen, and it may be used from several threads at once.
    """

    def __init__(self, mesh: PyMesh) -> None:
        if not isinstance(mesh, PyMesh):
            raise TypeError(f"a Locator is built on a PyMesh, not {type(mesh).__name__}")
        xyz, sizes, indices = _geometry(mesh)
        with translated("cannot build a locator"):
            self._native = _library.Locator(xyz, sizes, indices)
        self.vertex_count = len(xyz)
        self.face_count = len(sizes)

    @property
    def largest_face(self) -> int:
        """The vertex count of the largest face (the width of :meth:`weights`)."""
        return int(self._native.largest_face)

    def locate(self, xy: npt.ArrayLike) -> np.ndarray[Any, np.dtype[np.int64]]:
        """The face of each point (int64, -1 outside) for points of shape (..., 2) or (..., 3)."""
        flat, shape = _points(xy)
        with translated("cannot locate the points"):
            return self._native.locate(flat).reshape(shape)

    def weights(
        self, xy: npt.ArrayLike
    ) -> tuple[
        np.ndarray[Any, np.dtype[np.int64]], np.ndarray[Any, np.dtype[np.int64]], np.ndarray[Any, np.dtype[np.float64]]
    ]:
        """(faces, vertex indices, weights) of each point, the last two of shape (..., largest_face).

        Weights sum to 1 and interpolate linear fields exactly: barycentric on
        triangles, mean-value coordinates on larger faces (on a quad they are
        not bilinear; they are linear along its edges). Past a face's own
        vertices, and for points outside, indices are -1 and weights 0.
        """
        flat, shape = _points(xy)
        with translated("cannot weigh the points"):
            faces, vertices, weights = self._native.weights(flat)
        width = vertices.shape[1]
        return faces.reshape(shape), vertices.reshape(*shape, width), weights.reshape(*shape, width)


def locate(mesh: PyMesh, xy: npt.ArrayLike) -> np.ndarray[Any, np.dtype[np.int64]]:
    """The face of each point of a mesh (int64, -1 outside): ``Locator(mesh).locate(xy)`` in one call."""
    return Locator(mesh).locate(xy)


# ---- values at points ----


def _group_of(mesh: PyMesh, group: str | int | DatasetGroup) -> DatasetGroup:
    if isinstance(group, DatasetGroup):
        return group
    groups = mesh.groups
    if groups is None:
        raise KivoError(KIVO_Status.Err_IncompatibleMesh, "the mesh is closed")
    if isinstance(group, (int, np.integer)) and not isinstance(group, bool):
        if not -len(groups) <= group < len(groups):
            raise IndexError(f"the mesh has {len(groups)} groups; there is no group {group}")
        return groups[int(group)]
    for candidate in groups:
        if candidate.name == group:
            return candidate
    names = ", ".join(repr(g.name) for g in groups) or "none"
    raise KivoError(KIVO_Status.Err_IncompatibleDatasetGroup, f"no group {group!r} (groups: {names})")


def _step_list(group: DatasetGroup, steps: Steps) -> list[int]:
    count = group.dataset_count
    chosen = range(count) if steps is None else [steps] if isinstance(steps, (int, np.integer)) else steps
    out = []
    for step in chosen:
        if not isinstance(step, (int, np.integer)) or isinstance(step, bool):
            raise TypeError(f"a time step is an int, not {type(step).__name__}")
        index = int(step) + count if step < 0 else int(step)
        if not 0 <= index < count:
            raise IndexError(f"group {group.name!r} has {count} time steps; there is no step {step}")
        out.append(index)
    return out


def sample(
    mesh_or_path: PyMesh | str | os.PathLike[str],
    group: str | int | DatasetGroup,
    xy: npt.ArrayLike,
    steps: Steps = None,
    method: str = "linear",
    *,
    as_xarray: bool = False,
    locator: Locator | None = None,
) -> np.ndarray[Any, np.dtype[np.float64]] | xarray.DataArray:
    """Values of a dataset group at points, for one time step or many.

    ``steps``: None for every step, an int for one (no time axis in the
    answer), or a sequence. The answer has shape (steps, points), with a
    trailing 2 for vector groups; NaN outside the mesh and where values are
    inactive. Vertex values are interpolated with :meth:`Locator.weights`
    (``method="linear"``) or taken from the nearest vertex of the point's face
    (``"nearest"``); face values come from the point's face with either
    method. Data on edges or volumes is refused. Each step is read once for
    all points. ``as_xarray=True`` gives an ``xarray.DataArray`` with dims
    ``time`` and ``point`` (and ``component``), the points' x, y and face as
    coordinates. A ``locator`` built on the same mesh is reused.
    """
    if method not in ("linear", "nearest"):
        raise ValueError(f"method is 'linear' or 'nearest', not {method!r}")
    if isinstance(mesh_or_path, PyMesh):
        return _sample(mesh_or_path, group, xy, steps, method, as_xarray, locator)
    from ._io import read

    with read(mesh_or_path) as mesh:
        return _sample(mesh, group, xy, steps, method, as_xarray, locator)


def _sample(
    mesh: PyMesh,
    group_selector: str | int | DatasetGroup,
    xy: npt.ArrayLike,
    steps: Steps,
    method: str,
    as_xarray: bool,
    locator: Locator | None,
) -> np.ndarray[Any, np.dtype[np.float64]] | xarray.DataArray:
    group = _group_of(mesh, group_selector)
    location = group.location
    if location not in (KIVO_DataLocation.DataOnVertices, KIVO_DataLocation.DataOnFaces):
        where = "edges" if location == KIVO_DataLocation.DataOnEdges else "volumes"
        raise KivoError(
            KIVO_Status.Err_IncompatibleDataset,
            f"group {group.name!r} has values on {where}; sample takes values on vertices or faces",
        )
    flat, shape = _points(xy)
    chosen = _step_list(group, steps)
    locator = locator or Locator(mesh)
    faces, vertices, weights = locator.weights(flat)
    inside = faces >= 0
    if location == KIVO_DataLocation.DataOnFaces:
        take, weigh = np.where(inside, faces, 0)[:, None], None
    elif method == "nearest":
        corners = points(mesh)[:, :2][np.where(vertices >= 0, vertices, 0)]
        distance = np.where(vertices >= 0, ((corners - flat[:, None, :]) ** 2).sum(-1), np.inf)
        nearest = np.take_along_axis(vertices, distance.argmin(1)[:, None], 1)
        take, weigh = np.where(inside[:, None], nearest, 0), None
    else:
        take, weigh = np.where(vertices >= 0, vertices, 0), weights
    vector = not group.has_scalar
    out = np.full((len(chosen), len(flat), 2) if vector else (len(chosen), len(flat)), np.nan)
    for row, step in enumerate(chosen):
        picked = values(group, step)[take]  # (points, k) or (points, k, 2)
        if weigh is None:
            result = picked[:, 0]
        else:
            w = weigh[..., None] if vector else weigh
            # Padding and zero weights add nothing, not even a NaN of an unused vertex.
            result = np.where(w != 0, picked * w, 0.0).sum(1)
        out[row] = np.where(inside[:, None] if vector else inside, result, np.nan)
    single = isinstance(steps, (int, np.integer))
    out = out.reshape(len(chosen), *shape, *out.shape[2:])
    if not as_xarray:
        return out[0] if single else out
    return _as_data_array(out, group, chosen, flat, faces, shape, single)


def _as_data_array(
    out: np.ndarray[Any, Any],
    group: DatasetGroup,
    chosen: list[int],
    flat: np.ndarray[Any, Any],
    faces: np.ndarray[Any, Any],
    shape: tuple[int, ...],
    single: bool,
) -> xarray.DataArray:
    import xarray as xr

    from ._xarray import _time_coordinate

    data = out.reshape(len(chosen), len(flat), *out.shape[1 + len(shape) :])
    dims = ["time", "point"] + (["component"] if not group.has_scalar else [])
    coords: dict[str, Any] = {
        "time": _time_coordinate("time", tuple(group.dataset_time(i) for i in chosen), group.reference_time),
        "x": ("point", flat[:, 0]),
        "y": ("point", flat[:, 1]),
        "face": ("point", faces),
    }
    if not group.has_scalar:
        coords["component"] = ["x", "y"]
    array = xr.DataArray(data, dims=dims, coords=coords, name=group.name)
    return array.isel(time=0) if single else array


# ---- boundaries ----


class BoundaryRing(NamedTuple):
    """One closed ring of a mesh's boundary: its first vertex repeated at its end."""

    vertices: np.ndarray[Any, np.dtype[np.int64]]
    xy: np.ndarray[Any, np.dtype[np.float64]]
    is_hole: bool


def _rings(mesh: PyMesh) -> list[BoundaryRing]:
    xyz, sizes, indices = _geometry(mesh)
    with translated("cannot find the boundary"):
        ends, flat = _library.boundary(xyz, sizes, indices)
    rings = []
    for part in np.split(flat.astype(np.int64), ends[:-1]) if len(ends) else []:
        closed = np.append(part, part[0])
        xy = xyz[closed, :2]
        area = np.sum(xy[:-1, 0] * xy[1:, 1] - xy[1:, 0] * xy[:-1, 1])
        rings.append(BoundaryRing(closed, xy, bool(area < 0)))
    return rings


def _inside(ring: np.ndarray[Any, Any], point: np.ndarray[Any, Any]) -> bool:
    """Is `point` inside the closed ring (crossing count)?"""
    a, b = ring[:-1], ring[1:]
    crosses = (a[:, 1] > point[1]) != (b[:, 1] > point[1])
    with np.errstate(divide="ignore", invalid="ignore"):
        x = a[:, 0] + (point[1] - a[:, 1]) * (b[:, 0] - a[:, 0]) / (b[:, 1] - a[:, 1])
    return bool(np.count_nonzero(crosses & (point[0] < x)) % 2)


def polygons(rings: list[BoundaryRing]) -> list[tuple[BoundaryRing, list[BoundaryRing]]]:
    """Each outer ring with the holes it holds: a hole goes to the smallest outer ring around it."""
    shells = [ring for ring in rings if not ring.is_hole]
    areas = [0.5 * abs(np.sum(r.xy[:-1, 0] * r.xy[1:, 1] - r.xy[1:, 0] * r.xy[:-1, 1])) for r in shells]
    holes: list[list[BoundaryRing]] = [[] for _ in shells]
    for hole in (ring for ring in rings if ring.is_hole):
        probe = (hole.xy[0] + hole.xy[1]) / 2  # an edge's middle: a hole meets its ring at vertices only
        around = [k for k, shell in enumerate(shells) if _inside(shell.xy, probe)]
        if around:
            holes[min(around, key=areas.__getitem__)].append(hole)
    return list(zip(shells, holes, strict=False))


def boundary(mesh: PyMesh, *, as_shapely: bool = False) -> list[BoundaryRing] | list[Any]:
    """The boundary of a mesh's faces as closed rings.

    Edges used by one face only, chained into rings: outer rings run
    counter-clockwise and holes clockwise, whatever the faces' own
    orientation; rings that meet at a vertex stay apart. Each
    :class:`BoundaryRing` has its vertex indices and x, y, first point
    repeated at the end. ``as_shapely=True`` gives shapely polygons instead,
    each outer ring with its holes.
    """
    rings = _rings(mesh)
    if not as_shapely:
        return rings
    shapely = importlib.import_module("shapely")  # optional, and without type information
    return [shapely.Polygon(shell.xy, [hole.xy for hole in holes]) for shell, holes in polygons(rings)]
