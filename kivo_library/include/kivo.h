/*
 * The Kivo library: unstructured meshes, their dataset groups and datasets,
 * read and written through format drivers. Plain C interface; every handle is
 * an opaque pointer owned by the library, every count and index an `int`,
 * every text NUL-terminated UTF-8 owned by the library.
 *
 * The library keeps one process-wide status. Functions never clear it: they
 * set it when something goes wrong, so a caller that wants a clean reading
 * calls KIVO_ResetStatus() first.
 */
#ifndef KIVO_H
#define KIVO_H

#include <stdbool.h>
#include <stddef.h>

#if defined(_WIN32)
#if defined(KIVO_BUILDING_LIBRARY)
#define KIVO_EXPORT __declspec(dllexport)
#else
#define KIVO_EXPORT __declspec(dllimport)
#endif
#else
#define KIVO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  No_Err = 0,
  Err_NotEnoughMemory = 1,
  Err_FileNotFound = 2,
  Err_UnknownFormat = 3,
  Err_IncompatibleMesh = 4,
  Err_InvalidData = 5,
  Err_IncompatibleDataset = 6,
  Err_IncompatibleDatasetGroup = 7,
  Err_MissingDriver = 8,
  Err_MissingDriverCapability = 9,
  Err_FailToWriteToDisk = 10,
  Err_UnsupportedElement = 11,
  Warn_InvalidElements = 12,
  Warn_ElementWithInvalidNode = 13,
  Warn_ElementNotUnique = 14,
  Warn_NodeNotUnique = 15,
  Warn_MultipleMeshesInFile = 16
} KIVO_Status;

typedef enum {
  DataInvalidLocation = 0,
  DataOnVertices = 1,
  DataOnFaces = 2,
  DataOnVolumes = 3,
  DataOnEdges = 4
} KIVO_DataLocation;

/* What KIVO_D_data writes into its buffer. */
typedef enum {
  KIVO_ScalarDouble = 0,               /* one double per element */
  KIVO_Vector2DDouble = 1,             /* two doubles per element */
  KIVO_ActiveInteger = 2,              /* one int per face: 1 active, 0 inactive */
  KIVO_VerticalLevelCountInteger = 3,  /* one int per face */
  KIVO_VerticalLevelDouble = 4,        /* level values: (levels + 1) per face, faces in order */
  KIVO_FaceIndexForVolumesInteger = 5, /* first volume index of each face */
  KIVO_ScalarVolumesDouble = 6,        /* one double per volume */
  KIVO_Vector2DVolumesDouble = 7       /* two doubles per volume */
} KIVO_DataType;

typedef enum { KIVO_LogError = 0, KIVO_LogWarning = 1, KIVO_LogInfo = 2, KIVO_LogDebug = 3 } KIVO_LogLevel;

typedef struct KIVO_Driver* KIVO_DriverH;
typedef struct KIVO_Mesh* KIVO_MeshH;
typedef struct KIVO_DatasetGroup* KIVO_DatasetGroupH;
typedef struct KIVO_Dataset* KIVO_DatasetH;
typedef struct KIVO_VertexIterator* KIVO_VertexIteratorH;
typedef struct KIVO_FaceIterator* KIVO_FaceIteratorH;
typedef struct KIVO_EdgeIterator* KIVO_EdgeIteratorH;

/* Receives every status set, with its level and message. */
typedef void (*KIVO_LoggerCallback)(KIVO_LogLevel level, KIVO_Status status, const char* message);

/* ---- status ---- */
KIVO_EXPORT void KIVO_ResetStatus(void);
KIVO_EXPORT void KIVO_SetStatus(KIVO_LogLevel level, KIVO_Status status, const char* message);
KIVO_EXPORT KIVO_Status KIVO_LastStatus(void);
KIVO_EXPORT const char* KIVO_LastMessage(void);
KIVO_EXPORT void KIVO_SetLoggerCallback(KIVO_LoggerCallback callback);

/* ---- library ---- */
KIVO_EXPORT const char* KIVO_Version(void);
KIVO_EXPORT int KIVO_driverCount(void);
KIVO_EXPORT KIVO_DriverH KIVO_driverFromIndex(int index);
KIVO_EXPORT KIVO_DriverH KIVO_driverFromName(const char* name);
/* One mesh URI per mesh of the source, joined by ";;". */
KIVO_EXPORT const char* KIVO_MeshNames(const char* uri);
/* Faults in the pages of a fresh buffer of `bytes` that the caller is about to
   fill completely through the iterators or KIVO_D_data, on the library's helper
   threads: the kernel clears a large fresh buffer's pages faster on several
   threads than on the one that fills it. Its contents become unspecified. */
KIVO_EXPORT void KIVO_FaultInBuffer(void* buffer, size_t bytes);

/* ---- drivers ---- */
KIVO_EXPORT const char* KIVO_DR_name(KIVO_DriverH driver);
KIVO_EXPORT const char* KIVO_DR_longName(KIVO_DriverH driver);
KIVO_EXPORT const char* KIVO_DR_filters(KIVO_DriverH driver);
KIVO_EXPORT const char* KIVO_DR_writeDatasetsSuffix(KIVO_DriverH driver);
KIVO_EXPORT bool KIVO_DR_meshLoadCapability(KIVO_DriverH driver);
KIVO_EXPORT bool KIVO_DR_saveMeshCapability(KIVO_DriverH driver);
KIVO_EXPORT bool KIVO_DR_writeDatasetsCapability(KIVO_DriverH driver, KIVO_DataLocation location);

/* ---- meshes ---- */
KIVO_EXPORT KIVO_MeshH KIVO_LoadMesh(const char* uri);
KIVO_EXPORT KIVO_MeshH KIVO_CreateMesh(KIVO_DriverH driver);
KIVO_EXPORT void KIVO_CloseMesh(KIVO_MeshH mesh);
KIVO_EXPORT void KIVO_SaveMesh(KIVO_MeshH mesh, const char* file, const char* driverName);
KIVO_EXPORT void KIVO_M_LoadDatasets(KIVO_MeshH mesh, const char* file);
KIVO_EXPORT int KIVO_M_vertexCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_faceCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_edgeCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_faceVerticesMaximumCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_datasetGroupCount(KIVO_MeshH mesh);
KIVO_EXPORT void KIVO_M_extent(KIVO_MeshH mesh, double* minX, double* maxX, double* minY, double* maxY);
KIVO_EXPORT const char* KIVO_M_projection(KIVO_MeshH mesh);
KIVO_EXPORT void KIVO_M_setProjection(KIVO_MeshH mesh, const char* projection);
KIVO_EXPORT const char* KIVO_M_driverName(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_metadataCount(KIVO_MeshH mesh);
KIVO_EXPORT const char* KIVO_M_metadataKey(KIVO_MeshH mesh, int index);
KIVO_EXPORT const char* KIVO_M_metadataValue(KIVO_MeshH mesh, int index);
KIVO_EXPORT void KIVO_M_setMetadata(KIVO_MeshH mesh, const char* key, const char* value);

/* ---- geometry ---- */
KIVO_EXPORT void KIVO_M_addVertices(KIVO_MeshH mesh, int count, const double* xyz);
KIVO_EXPORT void KIVO_M_addFaces(KIVO_MeshH mesh, int count, const int* faceSizes, const int* vertexIndices);
KIVO_EXPORT void KIVO_M_addEdges(KIVO_MeshH mesh, int count, const int* starts, const int* ends);

KIVO_EXPORT KIVO_VertexIteratorH KIVO_M_vertexIterator(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_VI_next(KIVO_VertexIteratorH iterator, int count, double* xyz);
KIVO_EXPORT void KIVO_VI_close(KIVO_VertexIteratorH iterator);

KIVO_EXPORT KIVO_FaceIteratorH KIVO_M_faceIterator(KIVO_MeshH mesh);
/* Writes whole faces only; offsets[j] is the end of face j's indices in
 * `indices`, counted from 0 on every call. Returns the faces written. */
KIVO_EXPORT int KIVO_FI_next(KIVO_FaceIteratorH iterator, int offsetsLen, int* offsets, int indicesLen, int* indices);
KIVO_EXPORT void KIVO_FI_close(KIVO_FaceIteratorH iterator);

KIVO_EXPORT KIVO_EdgeIteratorH KIVO_M_edgeIterator(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_EI_next(KIVO_EdgeIteratorH iterator, int count, int* starts, int* ends);
KIVO_EXPORT void KIVO_EI_close(KIVO_EdgeIteratorH iterator);

/* ---- dataset groups ---- */
KIVO_EXPORT KIVO_DatasetGroupH KIVO_M_datasetGroup(KIVO_MeshH mesh, int index);
KIVO_EXPORT KIVO_DatasetGroupH KIVO_M_addDatasetGroup(KIVO_MeshH mesh, const char* name, KIVO_DataLocation location,
                                                      bool hasScalarData, KIVO_DriverH driver, const char* file);
KIVO_EXPORT KIVO_MeshH KIVO_G_mesh(KIVO_DatasetGroupH group);
KIVO_EXPORT const char* KIVO_G_name(KIVO_DatasetGroupH group);
KIVO_EXPORT const char* KIVO_G_driverName(KIVO_DatasetGroupH group);
KIVO_EXPORT const char* KIVO_G_uri(KIVO_DatasetGroupH group);
KIVO_EXPORT int KIVO_G_datasetCount(KIVO_DatasetGroupH group);
KIVO_EXPORT KIVO_DatasetH KIVO_G_dataset(KIVO_DatasetGroupH group, int index);
KIVO_EXPORT bool KIVO_G_hasScalarData(KIVO_DatasetGroupH group);
KIVO_EXPORT bool KIVO_G_isTemporal(KIVO_DatasetGroupH group);
KIVO_EXPORT bool KIVO_G_isInEditMode(KIVO_DatasetGroupH group);
KIVO_EXPORT KIVO_DataLocation KIVO_G_dataLocation(KIVO_DatasetGroupH group);
KIVO_EXPORT int KIVO_G_maximumVerticalLevelCount(KIVO_DatasetGroupH group);
KIVO_EXPORT void KIVO_G_minimumMaximum(KIVO_DatasetGroupH group, double* min, double* max);
KIVO_EXPORT const char* KIVO_G_referenceTime(KIVO_DatasetGroupH group);
KIVO_EXPORT void KIVO_G_setReferenceTime(KIVO_DatasetGroupH group, const char* referenceTimeIso8601);
KIVO_EXPORT int KIVO_G_metadataCount(KIVO_DatasetGroupH group);
KIVO_EXPORT const char* KIVO_G_metadataKey(KIVO_DatasetGroupH group, int index);
KIVO_EXPORT const char* KIVO_G_metadataValue(KIVO_DatasetGroupH group, int index);
KIVO_EXPORT void KIVO_G_setMetadata(KIVO_DatasetGroupH group, const char* key, const char* value);
KIVO_EXPORT void KIVO_G_closeEditMode(KIVO_DatasetGroupH group);
/* values: one (scalar) or two (vector) doubles per element; active: one int
 * per face (faces only, may be null: all active). */
KIVO_EXPORT KIVO_DatasetH KIVO_G_addDataset(KIVO_DatasetGroupH group, double time, const double* values,
                                            const int* active);
/* Volumes: levelCounts one int per face, levelValues (levelCount + 1)
 * doubles per face, values one or two doubles per volume. */
KIVO_EXPORT KIVO_DatasetH KIVO_G_addDataset3D(KIVO_DatasetGroupH group, double time, const double* values,
                                              const int* levelCounts, const double* levelValues);

/* ---- datasets ---- */
KIVO_EXPORT KIVO_DatasetGroupH KIVO_D_group(KIVO_DatasetH dataset);
KIVO_EXPORT int KIVO_D_valueCount(KIVO_DatasetH dataset);
KIVO_EXPORT double KIVO_D_time(KIVO_DatasetH dataset);
KIVO_EXPORT bool KIVO_D_isValid(KIVO_DatasetH dataset);
KIVO_EXPORT int KIVO_D_data(KIVO_DatasetH dataset, int start, int count, KIVO_DataType type, void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_H */
