"""Whole-mesh comparison: ``kivo.equal`` and ``kivo.diff``.

``mesh == other`` compares geometry only; these compare everything a mesh
carries that a file can keep: geometry, projection, metadata, and every
group's name, location, kind, times, reference time, metadata and values, bit
for bit (a NaN equals a NaN with the same bits). The driver a mesh was read
with, its file name and the files its groups live in are not compared: a
mesh converted to another format is equal to its source when nothing was lost.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .libkivopython import DataOnVolumes, DatasetGroup, PyMesh


def _bits(array: Any) -> np.ndarray[Any, Any]:
    """The bytes of an array's records, one row per record."""
    array = np.ascontiguousarray(array)
    return array.view(np.uint8).reshape(len(array), -1) if len(array) else np.zeros((0, 0), np.uint8)


def _differing_records(what: str, a: Any, b: Any) -> list[str]:
    """What differs between two record arrays, bit for bit (nothing when equal)."""
    a_none, b_none = a is None, b is None
    if a_none or b_none:
        return [] if a_none and b_none else [f"{what}: present in only one"]
    if len(a) != len(b):
        return [f"{what}: {len(a)} != {len(b)}"]
    if a.dtype != b.dtype:
        return [f"{what}: record layouts differ ({a.dtype} != {b.dtype})"]
    rows = np.flatnonzero((_bits(a) != _bits(b)).any(axis=1)) if len(a) else np.zeros(0, np.int64)
    if rows.size == 0:
        return []
    return [f"{what}: {rows.size} of {len(a)} differ (first at {int(rows[0])})"]


def _differing_texts(what: str, a: object, b: object) -> list[str]:
    return [] if a == b else [f"{what}: {a!r} != {b!r}"]


def _differing_metadata(what: str, a: dict[bytes, bytes], b: dict[bytes, bytes]) -> list[str]:
    found = []
    only_a = [key.decode("utf-8", "replace") for key in a if key not in b]
    only_b = [key.decode("utf-8", "replace") for key in b if key not in a]
    changed = [key.decode("utf-8", "replace") for key in a if key in b and a[key] != b[key]]
    if only_a:
        found.append(f"{what}: only in the first: {', '.join(only_a)}")
    if only_b:
        found.append(f"{what}: only in the second: {', '.join(only_b)}")
    if changed:
        found.append(f"{what}: values differ for {', '.join(changed)}")
    return found


def _step_arrays(group: DatasetGroup, step: int) -> list[tuple[str, Any]]:
    if group.location == DataOnVolumes:
        counts, levels, values = group.volumetric(step)
        return [("level counts", counts), ("levels", levels), ("values", values)]
    return [("values", group.data(step))]


def _differing_groups(index: int, a: DatasetGroup, b: DatasetGroup) -> list[str]:
    what = f"group {index} ({a.name!r})"
    found = _differing_texts(f"{what} name", a.name, b.name)
    found += _differing_texts(f"{what} location", a.location, b.location)
    found += _differing_texts(f"{what} scalar", a.has_scalar, b.has_scalar)
    found += _differing_texts(f"{what} reference time", a.reference_time, b.reference_time)
    found += _differing_metadata(f"{what} metadata", a.metadata, b.metadata)
    if a.dataset_count != b.dataset_count:
        return [*found, f"{what} steps: {a.dataset_count} != {b.dataset_count}"]
    if a.location != b.location or a.has_scalar != b.has_scalar:
        return found  # values of another layout cannot be compared
    times_a = np.array([a.dataset_time(i) for i in range(a.dataset_count)], np.float64)
    times_b = np.array([b.dataset_time(i) for i in range(b.dataset_count)], np.float64)
    found += _differing_records(f"{what} times", times_a, times_b)
    for step in range(a.dataset_count):
        for (part, left), (_, right) in zip(_step_arrays(a, step), _step_arrays(b, step), strict=True):
            found += _differing_records(f"{what} step {step} {part}", left, right)
    return found


def diff(a: PyMesh, b: PyMesh) -> list[str]:
    """What differs between two meshes, one line per difference; empty when they are equal.

    Geometry (vertices, faces, edges), projection and metadata are compared,
    then the groups in order: name, location, scalar or vector, reference
    time, metadata, step count, times and every step's values, bit for bit.
    """
    for mesh in (a, b):
        if not isinstance(mesh, PyMesh):
            raise TypeError(f"kivo.diff compares meshes, not {type(mesh).__name__}")
    found: list[str] = []
    for part in ("vertices", "faces", "edges"):
        found += _differing_records(part, getattr(a, part), getattr(b, part))
    found += _differing_texts("projection", a.projection or "", b.projection or "")
    found += _differing_metadata("metadata", a.metadata, b.metadata)
    groups_a, groups_b = a.groups or [], b.groups or []
    if len(groups_a) != len(groups_b):
        names_a = [group.name for group in groups_a]
        names_b = [group.name for group in groups_b]
        return [*found, f"groups: {names_a} != {names_b}"]
    for index, (left, right) in enumerate(zip(groups_a, groups_b, strict=True)):
        found += _differing_groups(index, left, right)
    return found


def equal(a: PyMesh, b: PyMesh) -> bool:
    """Whether two meshes carry the same geometry, projection, metadata and groups, bit for bit (see ``diff``)."""
    return not diff(a, b)
