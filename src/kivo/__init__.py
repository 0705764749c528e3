"""Kivo: unstructured meshes and the datasets that live on them, as NumPy arrays."""

__version__ = "0.1.0"

from . import libkivopython
from .libkivopython import (
    DatasetGroup,
    Datasource,
    Driver,
    KIVO_DataLocation,
    KIVO_Status,
    PyMesh,
    driver_count,
    drivers,
    last_status,
    version_string,
)

# The enumeration members are module names of the extension too (No_Err, DataOnFaces, ...).
globals().update({member.name: member for member in (*KIVO_DataLocation, *KIVO_Status)})

__all__ = [
    "DatasetGroup",
    "Datasource",
    "Driver",
    "KIVO_DataLocation",
    "KIVO_Status",
    "PyMesh",
    "driver_count",
    "drivers",
    "last_status",
    "version_string",
    *(member.name for member in (*KIVO_DataLocation, *KIVO_Status)),
]
