"""Kivo files as xarray datasets that follow the UGRID conventions, read lazily.

``xr.open_dataset(path, engine="kivo", datasets=[...])`` (or
``kivo.open_dataset``) gives one variable per dataset group on the node, face
or edge dimension of a mesh topology variable named after the mesh (its name
in a UGRID file, else ``mesh2d``, or ``mesh1d`` for edges alone), a variable
of the file keeping its name and attributes; values are read a
time step at a time, only when asked, and the arrays pickle as "file + group
+ component" so that dask workers in other processes read the file themselves.
``kivo.from_xarray`` builds a mesh back from such a dataset.
"""

from __future__ import annotations

import os
import re
import tempfile
import threading
import warnings
from collections import OrderedDict
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.backends.locks import SerializableLock
from xarray.core import indexing

from . import _arrays
from ._errors import DataLossWarning, KivoError, reference_time, translated
from ._io import _mesh_name_of, read
from ._paths import PathLike, display, file_system_name
from .libkivopython import DatasetGroup, KIVO_DataLocation, KIVO_Status, PyMesh

__all__ = ["KivoBackendEntrypoint", "from_xarray", "open_dataset"]

# Without a mesh name of its own, a mesh is named for its kind, as xugrid names them.
MESH, MESH_1D = "mesh2d", "mesh1d"
_LOCATIONS = {
    KIVO_DataLocation.DataOnVertices: "node",
    KIVO_DataLocation.DataOnFaces: "face",
    KIVO_DataLocation.DataOnEdges: "edge",
}

# The library keeps one status for the process: one read at a time.
LIBRARY_LOCK = SerializableLock()


def _identity(files: tuple[bytes, ...]) -> tuple[tuple[int, ...] | None, ...]:
    """What tells a file from the one it replaced or became: device, inode, size, change time."""
    found: list[tuple[int, ...] | None] = []
    for name in files:
        try:
            info = os.stat(name)
        except OSError:
            found.append(None)
        else:
            found.append((info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns))
    return tuple(found)


class _Source:
    """What reopens a mesh in another process: the file, its dataset files and the mesh name."""

    def __init__(self, path: bytes, datasets: tuple[bytes, ...], mesh: str | None) -> None:
        self.key = (path, datasets, mesh)

    @property
    def files(self) -> tuple[bytes, ...]:
        return (self.key[0], *self.key[1])

    def __reduce__(self) -> tuple[Any, ...]:
        return (_Source, self.key)


# The meshes this process has open, most recently used last, each with the identity
# of its files when it was opened: a file changed since is opened again.
_open_meshes: OrderedDict[tuple[Any, ...], tuple[tuple[Any, ...], PyMesh]] = OrderedDict()
_open_lock = threading.Lock()
_MOST_OPEN = 64


def _mesh_of(source: _Source) -> PyMesh:
    """The open mesh of a source (call with LIBRARY_LOCK held)."""
    identity = _identity(source.files)
    with _open_lock:
        entry = _open_meshes.get(source.key)
        if entry is not None and entry[0] == identity:
            _open_meshes.move_to_end(source.key)
            return entry[1]
        stale = [_open_meshes.pop(source.key)[1]] if entry is not None else []
    for old in stale:
        old.__exit__(None, None, None)
    path, datasets, name = source.key
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mesh = read(path, datasets=datasets, mesh=name)
    with _open_lock:
        _open_meshes[source.key] = (identity, mesh)
        evicted = [_open_meshes.popitem(last=False)[1][1] for _ in range(len(_open_meshes) - _MOST_OPEN)]
    for old in evicted:
        old.__exit__(None, None, None)
    return mesh


def _forget(source: _Source) -> None:
    """Closes the mesh a dataset read from (a later read opens it again)."""
    with _open_lock:
        entry = _open_meshes.pop(source.key, None)
    if entry is not None:
        with LIBRARY_LOCK:
            entry[1].__exit__(None, None, None)


def _outer_shape(key: tuple[Any, ...], shape: tuple[int, ...]) -> tuple[int, ...]:
    """The shape an outer-indexing key (slices, integers, integer arrays) gives an array of `shape`."""
    kept: list[int] = []
    for part, size in zip(key, shape, strict=False):
        if isinstance(part, slice):
            kept.append(len(range(*part.indices(size))))
        elif np.ndim(part):
            kept.append(len(part))
    return (*kept, *shape[len(key) :])


class KivoBackendArray(BackendArray):
    """One variable of a dataset group, read a time step at a time: (time, element) or (element,).

    `part` is the component of the values ("U", or "V" of a vector group). Values on volumes
    are (time, face, layer), NaN past each face's own layers, beside two more parts of the
    group: "layers", the layer count of each face, and "levels", the levels bounding each
    face's layers (one more than its layers, NaN past them)."""

    def __init__(
        self,
        source: _Source,
        group: int,
        part: str,
        steps: int,
        element_shape: tuple[int, ...],
        timed: bool,
        volumes: bool = False,
    ) -> None:
        self.source, self.group, self.part, self.timed, self.volumes = source, group, part, timed, volumes
        self.shape = (steps, *element_shape) if timed else element_shape
        self.dtype = np.dtype(np.int32 if part == "layers" else np.float64)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray[Any, Any]:
        result: np.ndarray[Any, Any] = indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw
        )
        return result

    @property
    def _element_shape(self) -> tuple[int, ...]:
        return self.shape[1:] if self.timed else self.shape

    def _group(self) -> DatasetGroup:
        mesh = _mesh_of(self.source)
        group = mesh.group(self.group) if self.group < (mesh.group_count or 0) else None
        steps = self.shape[0] if self.timed else 1
        if group is None or group.dataset_count < steps:
            # The file changed on disk since the dataset was opened and no longer has these values.
            raise KivoError(
                KIVO_Status.Err_IncompatibleDataset,
                f"{display(self.source.key[0])} changed since it was opened: "
                f"it has no group {self.group} of {steps} time steps any more",
            )
        return group

    def _refuse(self, group: DatasetGroup, step: int, what: str) -> KivoError:
        return KivoError(KIVO_Status.Err_IncompatibleDataset, f"group {group.name!r}, step {step}: {what}")

    def _values(self, group: DatasetGroup, step: int) -> np.ndarray[Any, Any]:
        with translated(f"cannot read step {step} of group {group.name!r}"):
            records = group.data(step)
        if records.dtype.names is None or self.part not in records.dtype.names:
            raise self._refuse(group, step, "no values")
        return records[self.part]

    def _step(self, group: DatasetGroup, step: int) -> np.ndarray[Any, Any]:
        if self.volumes:
            return self._volume_step(group, step)
        values = self._values(group, step)
        if values.shape != self._element_shape:
            raise self._refuse(group, step, f"{values.size} values, not {self._element_shape[0]}")
        return values

    def _volume_step(self, group: DatasetGroup, step: int) -> np.ndarray[Any, Any]:
        with translated(f"cannot read step {step} of group {group.name!r}"):
            counts_records, levels_records, first_records = group.volumetric(step)
        faces = self._element_shape[0]
        counts = np.asarray(counts_records["value"], dtype=np.int64)
        if counts.shape != (faces,):
            raise self._refuse(group, step, f"{counts.size} layer counts, not {faces}")
        if self.part == "layers":
            return counts.astype(np.int32)
        width = self._element_shape[1]
        if self.part == "levels":
            source = np.asarray(levels_records["value"])
            kept = counts + 1
            first = np.cumsum(kept) - kept  # the levels lie face by face
        else:
            source = self._values(group, step)
            kept = counts
            first = np.asarray(first_records["value"], dtype=np.int64)
        if counts.size and (kept.max() > width or first.shape != (faces,)):
            raise self._refuse(group, step, f"more layers on a face than the group's {self.shape[-1]}")
        columns = np.arange(width)
        inside = columns < kept[:, None]
        picked = (first[:, None] + columns)[inside]
        if picked.size and (picked.min() < 0 or picked.max() >= source.size):
            raise self._refuse(group, step, f"layers of the faces past its {source.size} values")
        out = np.full((faces, width), np.nan)
        out[inside] = source[picked]
        return out

    def _raw(self, key: tuple[Any, ...]) -> np.ndarray[Any, Any]:
        with LIBRARY_LOCK:
            group = self._group()
            # A step's values are a new array already: one step is handed on without a copy.
            if not self.timed:
                return np.ascontiguousarray(self._step(group, 0)[key])
            steps = np.arange(self.shape[0])[key[0]]
            within = key[1:]
            if steps.ndim == 0:
                return np.ascontiguousarray(self._step(group, int(steps))[within])
            if steps.size == 1:
                return np.ascontiguousarray(self._step(group, int(steps[0]))[within])[None]
            # A range of steps in one call, each step read straight into its row.
            out = np.empty((steps.size, *_outer_shape(within, self.shape[1:])), dtype=self.dtype)
            for row, step in enumerate(steps):
                out[row] = self._step(group, int(step))[within]
            return out


def _safe(name: str) -> str:
    return re.sub(r"\W+", "_", name).strip("_") or "group"


def _times(group: DatasetGroup) -> tuple[float, ...]:
    return tuple(group.dataset_time(i) for i in range(group.dataset_count))


def _time_coordinate(dimension: str, hours: tuple[float, ...], reference: str) -> xr.Variable:
    if reference:
        origin = np.datetime64(reference.replace("Z", ""), "ns")
        values = origin + np.round(np.asarray(hours) * 3.6e12).astype("timedelta64[ns]")
        return xr.Variable(dimension, values, {"standard_name": "time"}, {"units": f"hours since {reference}"})
    return xr.Variable(dimension, np.asarray(hours, dtype=np.float64), {"units": "hours", "long_name": "time"})


def _text(value: bytes) -> str:
    return value.decode("utf-8", "replace")


def _mesh_name(mesh: PyMesh) -> str:
    """The name of the mesh in its file (a UGRID topology), else mesh2d, or mesh1d for edges alone."""
    named = _mesh_name_of(mesh.uri or "")
    if named:
        return named
    return MESH_1D if not mesh.face_count and mesh.edge_count else MESH


def _dataset(mesh: PyMesh, source: _Source) -> xr.Dataset:
    name = _mesh_name(mesh)
    node_dim, face_dim, edge_dim = f"{name}_nNodes", f"{name}_nFaces", f"{name}_nEdges"
    counts = {node_dim: mesh.vertex_count or 0, face_dim: mesh.face_count or 0, edge_dim: mesh.edge_count or 0}
    dimensions = {
        KIVO_DataLocation.DataOnVertices: node_dim,
        KIVO_DataLocation.DataOnFaces: face_dim,
        KIVO_DataLocation.DataOnEdges: edge_dim,
    }
    # The groups first: a variable of the file keeps its name, and what is added
    # here to describe the mesh takes another name when one is taken.
    variables: dict[str, xr.Variable] = {}
    time_axes: list[tuple[tuple[float, ...], str]] = []
    layer_dims: dict[int, str] = {}
    interface_dims: dict[int, str] = {}

    def add(wanted: str, dims: tuple[str, ...], array: KivoBackendArray, attrs: dict[str, str]) -> str:
        chosen = wanted
        while chosen in variables:
            chosen += "_"
        # A step is what one read gives: dask chunks hold whole steps ("auto" never splits one
        # over several chunks unless a step alone passes dask's chunk size).
        preferred = dict(zip(dims, (1, *array.shape[1:]) if array.timed else array.shape, strict=False))
        variables[chosen] = xr.Variable(
            dims, indexing.LazilyIndexedArray(array), attrs, {"preferred_chunks": preferred}
        )
        return chosen

    for index, group in enumerate(mesh.groups or []):
        volumes = group.location == KIVO_DataLocation.DataOnVolumes
        location = "face" if volumes else _LOCATIONS.get(group.location)
        if location is None:
            continue
        dimension = face_dim if volumes else dimensions[group.location]
        count = counts[dimension]
        layers = group.level_count if volumes else 0
        if volumes and (layers < 1 or not count):
            continue  # no volumes to put values on
        times, reference = _times(group), reference_time(group)
        timed = group.dataset_count > 1 or bool(reference)
        leading: tuple[str, ...] = ()
        if timed:
            axis = (times, reference)
            if axis not in time_axes:
                time_axes.append(axis)
            leading = ("time" if time_axes.index(axis) == 0 else f"time{time_axes.index(axis) + 1}",)
        attrs = {key: value for key, value in ((_text(k), _text(v)) for k, v in group.metadata.items())}
        attrs.setdefault("long_name", group.name)
        attrs.update(location=location, mesh=name)
        if mesh.projection:
            attrs["grid_mapping"] = "crs"
        steps, base = group.dataset_count, _safe(group.name)
        element_shape: tuple[int, ...]
        if volumes:
            layer_dim = layer_dims.setdefault(
                layers, f"{name}_nLayers" + (f"{len(layer_dims) + 1}" if layer_dims else "")
            )
            interface_dim = interface_dims.setdefault(
                layers + 1, f"{name}_nInterfaces" + (f"{len(interface_dims) + 1}" if interface_dims else "")
            )
            shared = {"location": location, "mesh": name}
            attrs["layer_count_variable"] = add(
                base + "_layers",
                (*leading, face_dim),
                KivoBackendArray(source, index, "layers", steps, (count,), timed, volumes=True),
                {"long_name": f"layer count of {group.name}", **shared},
            )
            attrs["level_variable"] = add(
                base + "_levels",
                (*leading, face_dim, interface_dim),
                KivoBackendArray(source, index, "levels", steps, (count, layers + 1), timed, volumes=True),
                {"long_name": f"levels bounding the layers of {group.name}", **shared},
            )
            dims, element_shape = (*leading, face_dim, layer_dim), (count, layers)
        else:
            dims, element_shape = (*leading, dimension), (count,)
        for suffix, part in [("", "U")] if group.has_scalar else [("_x", "U"), ("_y", "V")]:
            array = KivoBackendArray(source, index, part, steps, element_shape, timed, volumes)
            add(base + suffix, dims, array, dict(attrs))

    own: dict[str, xr.Variable] = {}

    def free(wanted: str) -> str:
        taken = wanted
        while taken in variables or taken in own:
            taken += "_"
        return taken

    topology_name, crs_name = free(name), free("crs") if mesh.projection else "crs"
    own[topology_name] = xr.Variable((), np.int32(0))  # its attributes once the names below are known
    if (topology_name, crs_name) != (name, "crs"):
        for variable in variables.values():
            variable.attrs["mesh"] = topology_name
            if "grid_mapping" in variable.attrs:
                variable.attrs["grid_mapping"] = crs_name
    points = _arrays.points(mesh)
    x_name, y_name, z_name = free(f"{name}_node_x"), free(f"{name}_node_y"), free(f"{name}_node_z")
    coords: dict[str, xr.Variable] = {
        x_name: xr.Variable(node_dim, points[:, 0], {"standard_name": "projection_x_coordinate"}),
        y_name: xr.Variable(node_dim, points[:, 1], {"standard_name": "projection_y_coordinate"}),
    }
    own[z_name] = xr.Variable(node_dim, points[:, 2], {"long_name": "z of the vertices"})
    faces, edges = mesh.faces, mesh.edges
    faces = faces if faces is not None and faces.size else None
    edges = edges if edges is not None and edges.size else None
    topology: dict[str, Any] = {
        "cf_role": "mesh_topology",
        # A mesh of edges alone is 1D, as xugrid reads it.
        "topology_dimension": 1 if edges is not None and faces is None else 2,
        "node_coordinates": f"{x_name} {y_name} {z_name}",
        "node_dimension": node_dim,
    }
    if faces is not None:
        largest = len(faces.dtype.names or ()) - 1
        table = np.full((faces.size, largest), -1, dtype=np.int64)
        vertex_counts = np.asarray(faces["Vertices"], dtype=np.int64)
        for column in range(largest):
            keep = vertex_counts > column
            table[keep, column] = faces[f"V{column}"][keep]
        faces_name, max_dim = free(f"{name}_face_nodes"), f"{name}_nMax_face_nodes"
        own[faces_name] = xr.Variable(
            (face_dim, max_dim), table, {"cf_role": "face_node_connectivity", "_FillValue": -1, "start_index": 0}
        )
        topology.update(face_node_connectivity=faces_name, face_dimension=face_dim, max_face_nodes_dimension=max_dim)
    if edges is not None:
        pairs = np.column_stack([edges["START"], edges["END"]]).astype(np.int64)
        edges_name = free(f"{name}_edge_nodes")
        own[edges_name] = xr.Variable((edge_dim, "Two"), pairs, {"cf_role": "edge_node_connectivity", "start_index": 0})
        topology.update(edge_node_connectivity=edges_name, edge_dimension=edge_dim)
    own[topology_name].attrs.update(topology)
    if mesh.projection:
        own[crs_name] = xr.Variable((), np.int32(0), {"spatial_ref": mesh.projection, "crs_wkt": mesh.projection})
    for number, (hours, reference) in enumerate(time_axes):
        time_name = "time" if number == 0 else f"time{number + 1}"
        coords[time_name] = _time_coordinate(time_name, hours, reference)

    dataset = xr.Dataset({**own, **variables}, coords=coords)
    dataset.attrs.update({_text(k): _text(v) for k, v in mesh.metadata.items()})
    dataset.attrs["Conventions"] = "CF-1.8 UGRID-1.0"
    dataset.attrs["kivo_driver"] = mesh.driver_name or ""
    return dataset


class KivoBackendEntrypoint(BackendEntrypoint):
    """The xarray engine "kivo": any file Kivo reads, as a UGRID dataset."""

    description = "Unstructured meshes and their dataset groups through Kivo"
    url = "https://example.invalid/kivo"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "datasets", "mesh")

    def open_dataset(
        self,
        filename_or_obj: Any,
        *,
        drop_variables: str | Iterable[str] | None = None,
        datasets: Sequence[PathLike] = (),
        mesh: str | None = None,
    ) -> xr.Dataset:
        source = _Source(file_system_name(filename_or_obj), tuple(file_system_name(d) for d in datasets), mesh)
        with LIBRARY_LOCK:
            dataset = _dataset(_mesh_of(source), source)
        dataset.set_close(lambda: _forget(source))
        if drop_variables:
            dataset = dataset.drop_vars([drop_variables] if isinstance(drop_variables, str) else list(drop_variables))
        return dataset

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            name = os.fsdecode(os.fspath(filename_or_obj))
        except TypeError:
            return False
        from ._drivers import driver_table

        return any(info.reads_meshes and info.matches(name) for info in driver_table())


def open_dataset(
    path: PathLike, *, datasets: Sequence[PathLike] = (), mesh: str | None = None, **options: Any
) -> xr.Dataset:
    """``xr.open_dataset(path, engine="kivo", datasets=..., mesh=...)``: options go to xarray (chunks, ...)."""
    return xr.open_dataset(os.fsdecode(file_system_name(path)), engine="kivo", datasets=datasets, mesh=mesh, **options)


# ---- back from xarray ----


def _topology(dataset: xr.Dataset) -> tuple[str, dict[str, Any]]:
    for name, variable in dataset.variables.items():
        if variable.attrs.get("cf_role") == "mesh_topology":
            return str(name), dict(variable.attrs)
    raise KivoError(KIVO_Status.Err_InvalidData, "the dataset has no mesh topology variable (cf_role = mesh_topology)")


def _connectivity(dataset: xr.Dataset, name: str) -> np.ndarray[Any, Any]:
    variable = dataset[name]
    values = np.asarray(variable.values)
    fill = variable.attrs.get("_FillValue", variable.encoding.get("_FillValue"))
    start = int(variable.attrs.get("start_index", 0))
    if np.issubdtype(values.dtype, np.floating):
        missing = np.isnan(values)
        values = np.where(missing, -1, values).astype(np.int64)
    else:
        values = values.astype(np.int64)
        missing = values == fill if fill is not None else np.zeros(values.shape, dtype=bool)
    shifted: np.ndarray[Any, Any] = values - start
    shifted[missing] = -1
    return shifted


def _hours(dataset: xr.Dataset, dimension: str) -> tuple[np.ndarray[Any, Any], str]:
    if dimension not in dataset.coords:
        return np.arange(dataset.sizes[dimension], dtype=np.float64), ""
    values = dataset[dimension].values
    if np.issubdtype(values.dtype, np.datetime64):
        units = str(dataset[dimension].encoding.get("units", ""))
        reference = units.split("since", 1)[1].strip() if "since" in units else str(values[0])[:19]
        origin = np.datetime64(reference.replace("Z", ""), "ns")
        hours = (values - origin) / np.timedelta64(1, "h")
        return np.asarray(hours, dtype=np.float64), str(origin.astype("datetime64[s]"))
    return np.asarray(values, dtype=np.float64), ""


_LAYER_ATTRS = ("layer_count_variable", "level_variable")


def _layer_counts(counts: np.ndarray[Any, Any], layers: int, levels: int, name: str) -> np.ndarray[Any, Any]:
    """The layer counts of the faces, checked against the layers the values and levels have room for."""
    if np.issubdtype(counts.dtype, np.floating) and not np.isfinite(counts).all():
        raise KivoError(KIVO_Status.Err_InvalidData, f"the layer counts of {name!r} are not all numbers")
    kept = np.asarray(counts).astype(np.int64)
    if kept.size and (kept.min() < 0 or kept.max() > min(layers, levels)):
        raise KivoError(
            KIVO_Status.Err_InvalidData,
            f"the layer counts of {name!r} run from {kept.min()} to {kept.max()}: "
            f"its values have room for {layers} layers and its levels for {levels}",
        )
    return kept


def from_xarray(dataset: xr.Dataset, *, driver: str = "PLY") -> PyMesh:
    """A :class:`PyMesh` with its groups from a dataset that follows the UGRID conventions.

    Variables on the node, face or edge dimension of the mesh topology become
    dataset groups (``name_x`` / ``name_y`` pairs vector groups), with one
    dataset per step of their time dimension.
    """
    mesh_name, topology = _topology(dataset)
    x_name, y_name, *rest = str(topology["node_coordinates"]).split()
    x, y = np.asarray(dataset[x_name].values, dtype=np.float64), np.asarray(dataset[y_name].values, dtype=np.float64)
    node_dim = dataset[x_name].dims[0]
    # The vertices' z is a third node coordinate; any other variable on the nodes is a group.
    z_name = rest[0] if rest and rest[0] in dataset else None
    z = np.asarray(dataset[z_name].values, dtype=np.float64) if z_name else np.zeros_like(x)
    table = np.zeros((0, 3), dtype=np.int64)
    face_dim = edge_dim = None
    if "face_node_connectivity" in topology:
        table = _connectivity(dataset, topology["face_node_connectivity"])
        face_dim = dataset[topology["face_node_connectivity"]].dims[0]
    edges = np.zeros((0, 2), dtype=np.int64)
    if "edge_node_connectivity" in topology:
        edges = _connectivity(dataset, topology["edge_node_connectivity"])
        edge_dim = dataset[topology["edge_node_connectivity"]].dims[0]
    crs = next(
        (
            dataset[name].attrs.get("crs_wkt") or dataset[name].attrs.get("spatial_ref")
            for name in dataset.variables
            if "crs_wkt" in dataset[name].attrs or "spatial_ref" in dataset[name].attrs
        ),
        None,
    )
    mesh = _arrays.from_arrays(
        np.column_stack([x, y, z]), _arrays.PaddedFaces(table), edges, driver=driver, projection=crs
    )
    mesh.metadata = {str(k): str(v) for k, v in dataset.attrs.items() if k not in ("Conventions", "kivo_driver")}

    locations = {
        node_dim: KIVO_DataLocation.DataOnVertices,
        face_dim: KIVO_DataLocation.DataOnFaces,
        edge_dim: KIVO_DataLocation.DataOnEdges,
    }
    skip = {
        x_name,
        y_name,
        z_name,
        mesh_name,
        topology.get("face_node_connectivity"),
        topology.get("edge_node_connectivity"),
    }
    for variable in dataset.data_vars.values():
        skip.update(str(variable.attrs[key]) for key in _LAYER_ATTRS if key in variable.attrs)
    names = [str(name) for name in dataset.data_vars if name not in skip]
    placeholder = os.path.join(tempfile.gettempdir(), f"kivo-from-xarray-{os.getpid()}.{driver.lower()}")
    done: set[str] = set()
    for name in names:
        if name in done:
            continue
        variable = dataset[name]
        element_dims = [dim for dim in variable.dims if dim in locations and dim is not None]
        layered = [variable.attrs.get(key) for key in _LAYER_ATTRS]
        volumes = all(layered) and all(str(n) in dataset for n in layered) and element_dims == [face_dim]
        if len(element_dims) != 1 or variable.ndim > (3 if volumes else 2):
            if element_dims and variable.size:
                warnings.warn(
                    DataLossWarning(f"variable {name!r} of dimensions {variable.dims} fits no dataset group: left out"),
                    stacklevel=2,
                )
            continue
        element = element_dims[0]
        pair = None
        if name.endswith("_x") and name[:-2] + "_y" in dataset:
            pair = dataset[name[:-2] + "_y"]
            done.add(name[:-2] + "_y")
        # The group's name is its long_name when the variable was named after it, else the
        # variable's own name (a file's variable keeps its long_name as metadata).
        base = name[:-2] if pair is not None else name
        long_name = variable.attrs.get("long_name")
        named_after = long_name is not None and _safe(str(long_name)) == base.rstrip("_")
        group_name = str(long_name) if named_after else base
        location = KIVO_DataLocation.DataOnVolumes if volumes else locations[element]
        group = mesh.add_group(
            group_name, location=int(location), vector=pair is not None, file=placeholder, driver=driver
        )
        if volumes:
            counts, levels = dataset[str(layered[0])], dataset[str(layered[1])]
            time_dims = [dim for dim in counts.dims if dim != element]
        else:
            time_dims = [dim for dim in variable.dims if dim != element]
        hours, reference = _hours(dataset, str(time_dims[0])) if time_dims else (np.zeros(1), "")

        def steps(
            values: xr.DataArray, time_dims: list[Any] = time_dims, element: Any = element
        ) -> np.ndarray[Any, Any]:
            """The values as (step, element, ...) whatever their order of dimensions."""
            ordered = values.transpose(*time_dims, element, ...).values
            return ordered if time_dims else ordered[None]

        first = steps(variable)
        second = steps(pair) if pair is not None else None
        if volumes:
            layer_counts, bounds = steps(counts), steps(levels)
        for step, hour in enumerate(hours):
            if not volumes:
                values = _arrays.value_array(first[step], None if second is None else second[step])
                group.add_data(values, float(hour))
                continue
            kept = _layer_counts(layer_counts[step], first.shape[2], bounds.shape[2] - 1, name)
            inside = np.arange(first.shape[2]) < kept[:, None]
            values = _arrays.value_array(first[step][inside], None if second is None else second[step][inside])
            level_values = np.zeros(int((kept + 1).sum()), dtype=[("value", "<f8")])
            level_values["value"] = bounds[step][np.arange(bounds.shape[2]) < kept[:, None] + 1]
            count_records = np.zeros(kept.size, dtype=[("value", "<u4")])
            count_records["value"] = kept
            group.add_volumetric(values, count_records, level_values, float(hour))
        if reference:
            group.reference_time = reference
        metadata = {
            str(k): str(v)
            for k, v in variable.attrs.items()
            if k not in ("location", "mesh", "grid_mapping", "_FillValue", *_LAYER_ATTRS)
            and not (k == "long_name" and named_after)
        }
        if metadata:
            group.metadata = metadata
        done.add(name)
    return mesh
