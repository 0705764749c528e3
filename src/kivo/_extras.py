"""Entry points of the optional parts: xarray (kivo[xarray]), meshio (kivo[meshio]), plots (kivo[plot]).

Each imports its part on first use, so that ``import kivo`` needs none of them.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from ._paths import PathLike
from .libkivopython import PyMesh

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["from_meshio", "from_xarray", "open_dataset", "plot", "to_meshio", "write_xdmf_series"]


def open_dataset(
    path: PathLike, *, datasets: Sequence[PathLike] = (), mesh: str | None = None, **options: Any
) -> xr.Dataset:
    """The file as a lazy xarray dataset in the UGRID conventions (``engine="kivo"``);
    ``options`` go to ``xarray.open_dataset`` (``chunks={"time": 1}`` for dask)."""
    from ._xarray import open_dataset as implementation

    return implementation(path, datasets=datasets, mesh=mesh, **options)


def from_xarray(dataset: xr.Dataset, *, driver: str = "PLY") -> PyMesh:
    """A :class:`PyMesh` with its dataset groups from a UGRID-conventions dataset."""
    from ._xarray import from_xarray as implementation

    return implementation(dataset, driver=driver)


def to_meshio(mesh: PyMesh, step: int = 0) -> Any:
    """The mesh as a ``meshio.Mesh`` with the values of time step ``step``."""
    from ._meshio import to_meshio as implementation

    return implementation(mesh, step)


def from_meshio(source: Any, *, driver: str = "PLY") -> PyMesh:
    """A :class:`PyMesh` from a ``meshio.Mesh`` (faces, lines, point and cell data)."""
    from ._meshio import from_meshio as implementation

    return implementation(source, driver=driver)


def write_xdmf_series(mesh: PyMesh, path: PathLike, *, edges_path: PathLike | None = None) -> None:
    """Every time step of the mesh's groups as one XDMF time series; the edges of a
    mesh with faces as a second one at ``edges_path`` (left out with a warning without it)."""
    from ._meshio import write_xdmf_series as implementation

    implementation(mesh, path, edges_path=edges_path)


def plot(
    mesh: PyMesh,
    group: str | int | None = None,
    step: int = 0,
    ax: Any = None,
    edges: bool = False,
    arrows: bool = False,
) -> Any:
    """Draw the mesh coloured by a dataset group with matplotlib; returns the Axes."""
    from ._plot import plot as implementation

    return implementation(mesh, group, step, ax, edges, arrows)
