"""A mesh and one of its dataset groups drawn with matplotlib."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _arrays
from ._errors import KivoError, reference_time
from .libkivopython import DatasetGroup, KIVO_DataLocation, KIVO_Status, PyMesh

__all__ = ["plot"]


def triangles(mesh: PyMesh) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The faces split into triangles (fans from each face's first vertex), and the face of each triangle."""
    cells, numbers = _arrays.cells(mesh), _arrays.face_numbers(mesh)
    parts, owners = [], []
    for size, block in cells.items():
        for corner in range(1, size - 1):
            parts.append(block[:, [0, corner, corner + 1]])
            owners.append(numbers[size])
    if not parts:
        return np.zeros((0, 3), dtype=np.int64), np.zeros(0, dtype=np.int64)
    return np.concatenate(parts), np.concatenate(owners)


def _group(mesh: PyMesh, group: str | int | None) -> DatasetGroup | None:
    if group is None:
        return None
    if not isinstance(group, str):
        return _arrays.group_at(mesh, group)
    found = mesh.group(group)
    if found is None:
        names = ", ".join(repr(g.name) for g in mesh.groups or [])
        raise KivoError(KIVO_Status.Err_IncompatibleDatasetGroup, f"no group {group!r} (groups: {names or 'none'})")
    return found


def _label(group: DatasetGroup | None, step: int) -> str:
    if group is None:
        return "z"
    metadata = group.metadata if isinstance(group.metadata, dict) else {}
    units = next((v.decode("utf-8", "replace") for k, v in metadata.items() if k.lower() in (b"units", b"unit")), "")
    label = group.name + (f" [{units}]" if units else "")
    reference = reference_time(group)
    if group.dataset_count > 1 or reference:
        hours = group.dataset_time(step)
        label += f", t = {hours:g} h" + (f" from {reference}" if reference else "")
    if not group.has_scalar:
        label = "|" + group.name + "|" + label[len(group.name) :]
    return label


def plot(
    mesh: PyMesh,
    group: str | int | None = None,
    step: int = 0,
    ax: Any = None,
    edges: bool = False,
    arrows: bool = False,
) -> Any:
    """Draw a mesh coloured by a dataset group (by its z without one); returns the Axes.

    Vertex groups are smooth over the faces split into triangles, face groups
    flat per face, vector groups by their magnitude (with ``arrows=True`` also
    as arrows); edge groups colour the edges. The colour bar names the group,
    its units and the step's time; ``edges=True`` draws the face outlines.
    """
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.tri import Triangulation

    chosen = _group(mesh, group)
    if chosen is not None and chosen.dataset_count == 1:
        step = 0  # a one-step group (bed level, roughness) holds for every step
    elif chosen is not None:
        step = _arrays.step_index(step, chosen.dataset_count, f"group {chosen.name!r}")
    points = _arrays.points(mesh)
    if ax is None:
        _, ax = plt.subplots()
    tris, owners = triangles(mesh)
    figure = ax.figure
    values = points[:, 2] if chosen is None else _arrays.values(chosen, step)
    location = KIVO_DataLocation.DataOnVertices if chosen is None else chosen.location
    vectors = values if values.ndim == 2 else None
    if vectors is not None:
        values = np.hypot(vectors[:, 0], vectors[:, 1])
    if location == KIVO_DataLocation.DataOnEdges:
        records = mesh.edges
        if records is None:
            raise KivoError(KIVO_Status.Err_IncompatibleMesh, "the mesh is closed")
        segments = points[np.column_stack([records["START"], records["END"]]).astype(np.int64)][:, :, :2]
        artist: Any = LineCollection(list(segments), array=values, linewidths=2)
        ax.add_collection(artist)
        ax.autoscale_view()
    elif not tris.size:
        artist = ax.scatter(
            points[:, 0], points[:, 1], c=values if location == KIVO_DataLocation.DataOnVertices else None, s=4
        )
    else:
        triangulation = Triangulation(points[:, 0], points[:, 1], tris)
        if location == KIVO_DataLocation.DataOnFaces:
            artist = ax.tripcolor(triangulation, facecolors=values[owners], shading="flat")
        else:
            artist = ax.tripcolor(triangulation, values, shading="gouraud")
    if arrows and vectors is not None:
        if location == KIVO_DataLocation.DataOnFaces:
            faces = _arrays.cells(mesh)
            numbers = _arrays.face_numbers(mesh)
            centres = np.zeros((mesh.face_count or 0, 2))
            for size, block in faces.items():
                centres[numbers[size]] = points[block][:, :, :2].mean(axis=1)
            ax.quiver(centres[:, 0], centres[:, 1], vectors[:, 0], vectors[:, 1])
        elif location == KIVO_DataLocation.DataOnVertices:
            ax.quiver(points[:, 0], points[:, 1], vectors[:, 0], vectors[:, 1])
    if edges and tris.size:
        outlines = [points[block][:, :, :2] for block in _arrays.cells(mesh).values()]
        lines = [np.concatenate([o, o[:, :1]], axis=1) for o in outlines]
        ax.add_collection(LineCollection([segment for block in lines for segment in block], colors="k", linewidths=0.3))
    colorbar = figure.colorbar(artist, ax=ax)
    colorbar.set_label(_label(chosen, step))
    ax.set_aspect("equal")
    return ax
