"""ctypes binding of the library's C interface, for the library's own tests and
benchmarks. The library is taken from $KIVO_LIBRARY when set, else from the
installed package (found without importing it)."""

import ctypes
import importlib.util
import os
from ctypes import POINTER, c_bool, c_char_p, c_double, c_int, c_size_t, c_void_p
from pathlib import Path

# name: (result type, argument types)
SIGNATURES = {
    "KIVO_ResetStatus": (None, []),
    "KIVO_SetStatus": (None, [c_int, c_int, c_char_p]),
    "KIVO_LastStatus": (c_int, []),
    "KIVO_LastMessage": (c_char_p, []),
    "KIVO_Version": (c_char_p, []),
    "KIVO_driverCount": (c_int, []),
    "KIVO_driverFromIndex": (c_void_p, [c_int]),
    "KIVO_driverFromName": (c_void_p, [c_char_p]),
    "KIVO_MeshNames": (c_char_p, [c_char_p]),
    "KIVO_FaultInBuffer": (None, [c_void_p, c_size_t]),
    "KIVO_DR_name": (c_char_p, [c_void_p]),
    "KIVO_DR_longName": (c_char_p, [c_void_p]),
    "KIVO_DR_filters": (c_char_p, [c_void_p]),
    "KIVO_DR_writeDatasetsSuffix": (c_char_p, [c_void_p]),
    "KIVO_DR_meshLoadCapability": (c_bool, [c_void_p]),
    "KIVO_DR_saveMeshCapability": (c_bool, [c_void_p]),
    "KIVO_DR_writeDatasetsCapability": (c_bool, [c_void_p, c_int]),
    "KIVO_LoadMesh": (c_void_p, [c_char_p]),
    "KIVO_CreateMesh": (c_void_p, [c_void_p]),
    "KIVO_CloseMesh": (None, [c_void_p]),
    "KIVO_SaveMesh": (None, [c_void_p, c_char_p, c_char_p]),
    "KIVO_M_LoadDatasets": (None, [c_void_p, c_char_p]),
    "KIVO_M_vertexCount": (c_int, [c_void_p]),
    "KIVO_M_faceCount": (c_int, [c_void_p]),
    "KIVO_M_edgeCount": (c_int, [c_void_p]),
    "KIVO_M_faceVerticesMaximumCount": (c_int, [c_void_p]),
    "KIVO_M_datasetGroupCount": (c_int, [c_void_p]),
    "KIVO_M_extent": (None, [c_void_p] + [POINTER(c_double)] * 4),
    "KIVO_M_projection": (c_char_p, [c_void_p]),
    "KIVO_M_setProjection": (None, [c_void_p, c_char_p]),
    "KIVO_M_driverName": (c_char_p, [c_void_p]),
    "KIVO_M_metadataCount": (c_int, [c_void_p]),
    "KIVO_M_metadataKey": (c_char_p, [c_void_p, c_int]),
    "KIVO_M_metadataValue": (c_char_p, [c_void_p, c_int]),
    "KIVO_M_setMetadata": (None, [c_void_p, c_char_p, c_char_p]),
    "KIVO_M_addVertices": (None, [c_void_p, c_int, c_void_p]),
    "KIVO_M_addFaces": (None, [c_void_p, c_int, c_void_p, c_void_p]),
    "KIVO_M_addEdges": (None, [c_void_p, c_int, c_void_p, c_void_p]),
    "KIVO_M_vertexIterator": (c_void_p, [c_void_p]),
    "KIVO_VI_next": (c_int, [c_void_p, c_int, c_void_p]),
    "KIVO_VI_close": (None, [c_void_p]),
    "KIVO_M_faceIterator": (c_void_p, [c_void_p]),
    "KIVO_FI_next": (c_int, [c_void_p, c_int, c_void_p, c_int, c_void_p]),
    "KIVO_FI_close": (None, [c_void_p]),
    "KIVO_M_edgeIterator": (c_void_p, [c_void_p]),
    "KIVO_EI_next": (c_int, [c_void_p, c_int, c_void_p, c_void_p]),
    "KIVO_EI_close": (None, [c_void_p]),
    "KIVO_M_datasetGroup": (c_void_p, [c_void_p, c_int]),
    "KIVO_M_addDatasetGroup": (c_void_p, [c_void_p, c_char_p, c_int, c_bool, c_void_p, c_char_p]),
    "KIVO_G_mesh": (c_void_p, [c_void_p]),
    "KIVO_G_name": (c_char_p, [c_void_p]),
    "KIVO_G_driverName": (c_char_p, [c_void_p]),
    "KIVO_G_uri": (c_char_p, [c_void_p]),
    "KIVO_G_datasetCount": (c_int, [c_void_p]),
    "KIVO_G_dataset": (c_void_p, [c_void_p, c_int]),
    "KIVO_G_hasScalarData": (c_bool, [c_void_p]),
    "KIVO_G_isTemporal": (c_bool, [c_void_p]),
    "KIVO_G_isInEditMode": (c_bool, [c_void_p]),
    "KIVO_G_dataLocation": (c_int, [c_void_p]),
    "KIVO_G_maximumVerticalLevelCount": (c_int, [c_void_p]),
    "KIVO_G_minimumMaximum": (None, [c_void_p, POINTER(c_double), POINTER(c_double)]),
    "KIVO_G_referenceTime": (c_char_p, [c_void_p]),
    "KIVO_G_setReferenceTime": (None, [c_void_p, c_char_p]),
    "KIVO_G_metadataCount": (c_int, [c_void_p]),
    "KIVO_G_metadataKey": (c_char_p, [c_void_p, c_int]),
    "KIVO_G_metadataValue": (c_char_p, [c_void_p, c_int]),
    "KIVO_G_setMetadata": (None, [c_void_p, c_char_p, c_char_p]),
    "KIVO_G_closeEditMode": (None, [c_void_p]),
    "KIVO_G_addDataset": (c_void_p, [c_void_p, c_double, c_void_p, c_void_p]),
    "KIVO_G_addDataset3D": (c_void_p, [c_void_p, c_double, c_void_p, c_void_p, c_void_p]),
    "KIVO_D_group": (c_void_p, [c_void_p]),
    "KIVO_D_valueCount": (c_int, [c_void_p]),
    "KIVO_D_time": (c_double, [c_void_p]),
    "KIVO_D_isValid": (c_bool, [c_void_p]),
    "KIVO_D_data": (c_int, [c_void_p, c_int, c_int, c_int, c_void_p]),
    "KIVO_M_createLocator": (c_void_p, [c_void_p]),
    "KIVO_LOC_faceVerticesMaximumCount": (c_int, [c_void_p]),
    "KIVO_LOC_locate": (c_int, [c_void_p, c_int, c_void_p, c_void_p]),
    "KIVO_LOC_weights": (c_int, [c_void_p, c_int, c_void_p, c_int, c_void_p, c_void_p, c_void_p]),
    "KIVO_LOC_close": (None, [c_void_p]),
    "KIVO_M_createBoundary": (c_void_p, [c_void_p]),
    "KIVO_BD_ringCount": (c_int, [c_void_p]),
    "KIVO_BD_vertexCount": (c_int, [c_void_p]),
    "KIVO_BD_rings": (c_int, [c_void_p, c_int, c_void_p, c_int, c_void_p]),
    "KIVO_BD_close": (None, [c_void_p]),
}

STATUS_NAMES = [
    "No_Err",
    "Err_NotEnoughMemory",
    "Err_FileNotFound",
    "Err_UnknownFormat",
    "Err_IncompatibleMesh",
    "Err_InvalidData",
    "Err_IncompatibleDataset",
    "Err_IncompatibleDatasetGroup",
    "Err_MissingDriver",
    "Err_MissingDriverCapability",
    "Err_FailToWriteToDisk",
    "Err_UnsupportedElement",
    "Warn_InvalidElements",
    "Warn_ElementWithInvalidNode",
    "Warn_ElementNotUnique",
    "Warn_NodeNotUnique",
    "Warn_MultipleMeshesInFile",
]
STATUS = {name: value for value, name in enumerate(STATUS_NAMES)}

# Drivers a build may leave out: UGRID without libnetcdf (KIVO_WITH_NETCDF=OFF).
OPTIONAL_DRIVERS = {b"Ugrid", b"VTK"}

# The codes of KIVO_DataLocation and KIVO_DataType in kivo.h.
VERTICES, FACES, VOLUMES, EDGES = 1, 2, 3, 4
SCALAR, VECTOR, ACTIVE, LEVEL_COUNTS, LEVEL_VALUES, FACE_TO_VOLUME, SCALAR_VOLUMES, VECTOR_VOLUMES = range(8)


def library_path():
    if os.environ.get("KIVO_LIBRARY"):
        return Path(os.environ["KIVO_LIBRARY"])
    spec = importlib.util.find_spec("kivo")
    if spec is None or not spec.submodule_search_locations:
        raise ImportError("the kivo package is not installed")
    for folder in spec.submodule_search_locations:
        candidate = Path(folder) / "libkivo.so"
        if candidate.exists():
            return candidate
    raise ImportError("libkivo.so not found beside the kivo package")


def load_library(path=None):
    lib = ctypes.CDLL(str(path or library_path()))
    for name, (restype, argtypes) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def status_name(lib):
    return STATUS_NAMES[lib.KIVO_LastStatus()]
