"""Kivo: unstructured meshes and the datasets that live on them, as NumPy arrays.

``kivo.read`` opens a mesh file (with its dataset files), ``kivo.write`` and
``kivo.convert`` write one in the format its suffix names, ``kivo.points``,
``kivo.cells`` and ``kivo.values`` give plain arrays, ``kivo.equal`` and
``kivo.diff`` compare two meshes with all they carry. Failures raise
:class:`KivoError`; warnings of the library come as :class:`KivoWarning`,
data a format cannot hold as :class:`DataLossWarning`. The types of the
extension module (:class:`PyMesh`, :class:`DatasetGroup`, ...) are here too.
"""

__version__ = "0.1.0"

from . import examples, libkivopython  # noqa: F401  (kivo.libkivopython is the module itself)
from ._analysis import BoundaryRing, Locator, boundary, locate, sample
from ._arrays import (
    cells,
    edge_array,
    face_array,
    face_numbers,
    from_arrays,
    points,
    value_array,
    values,
    vertex_array,
)
from ._compare import diff, equal
from ._drivers import DriverInfo, driver_table
from ._errors import DataLossWarning, KivoError, KivoWarning, last_message
from ._extras import from_meshio, from_xarray, open_dataset, plot, to_meshio, write_xdmf_series
from ._io import DatasetFile, WriteReport, convert, read, write

# The enumeration members are names of the extension module too (No_Err, DataOnFaces, ...).
from .libkivopython import (
    DataInvalidLocation,
    DataOnEdges,
    DataOnFaces,
    DataOnVertices,
    DataOnVolumes,
    DatasetGroup,
    Datasource,
    Driver,
    Err_FailToWriteToDisk,
    Err_FileNotFound,
    Err_IncompatibleDataset,
    Err_IncompatibleDatasetGroup,
    Err_IncompatibleMesh,
    Err_InvalidData,
    Err_MissingDriver,
    Err_MissingDriverCapability,
    Err_NotEnoughMemory,
    Err_UnknownFormat,
    Err_UnsupportedElement,
    KIVO_DataLocation,
    KIVO_Status,
    No_Err,
    PyMesh,
    Warn_ElementNotUnique,
    Warn_ElementWithInvalidNode,
    Warn_InvalidElements,
    Warn_MultipleMeshesInFile,
    Warn_NodeNotUnique,
    driver_count,
    drivers,
    last_status,
    version_string,
)

__all__ = [
    "BoundaryRing",
    "DataInvalidLocation",
    "DataLossWarning",
    "DataOnEdges",
    "DataOnFaces",
    "DataOnVertices",
    "DataOnVolumes",
    "DatasetFile",
    "DatasetGroup",
    "Datasource",
    "Driver",
    "DriverInfo",
    "Err_FailToWriteToDisk",
    "Err_FileNotFound",
    "Err_IncompatibleDataset",
    "Err_IncompatibleDatasetGroup",
    "Err_IncompatibleMesh",
    "Err_InvalidData",
    "Err_MissingDriver",
    "Err_MissingDriverCapability",
    "Err_NotEnoughMemory",
    "Err_UnknownFormat",
    "Err_UnsupportedElement",
    "KIVO_DataLocation",
    "KIVO_Status",
    "KivoError",
    "KivoWarning",
    "Locator",
    "No_Err",
    "PyMesh",
    "Warn_ElementNotUnique",
    "Warn_ElementWithInvalidNode",
    "Warn_InvalidElements",
    "Warn_MultipleMeshesInFile",
    "Warn_NodeNotUnique",
    "WriteReport",
    "boundary",
    "cells",
    "convert",
    "diff",
    "driver_count",
    "driver_table",
    "drivers",
    "edge_array",
    "equal",
    "examples",
    "face_array",
    "face_numbers",
    "from_arrays",
    "from_meshio",
    "from_xarray",
    "last_message",
    "last_status",
    "locate",
    "open_dataset",
    "plot",
    "points",
    "read",
    "sample",
    "to_meshio",
    "value_array",
    "values",
    "version_string",
    "vertex_array",
    "write",
    "write_xdmf_series",
]
