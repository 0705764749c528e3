/*
 * The Kivo library: unstructured meshes, their dataset groups and datasets,
 * read and written through format drivers. Plain C interface; every handle is
 * an opaque pointer owned by the library, every count and index an `int`
 * (0-based), every text NUL-terminated UTF-8.
 *
 * Status. The library keeps one status (a code and a message) per thread: a
 * call reads and sets that of the thread it runs on, and the library's helper
 * threads set that of the call they work for. Functions never clear it: they
 * set it when something goes wrong, so a caller that wants a clean reading
 * calls KIVO_ResetStatus() first. Warnings (Warn_*) are set like
 * errors; the call still did its work.
 *
 * Null handles. Every function accepts a null handle: it does nothing,
 * answers a neutral value (0, false, "", NaN, a null handle) and sets
 * Err_MissingDriver (drivers), Err_IncompatibleMesh (meshes and iterators),
 * Err_IncompatibleDatasetGroup (groups) or Err_IncompatibleDataset (datasets).
 * A handle that was closed, or never came from the library, is the caller's
 * fault and is not detected.
 *
 * Texts returned. They belong to the library and stay valid until the next
 * call that can change them on the same object: a mesh's, group's or
 * driver's texts until that text is set again or the mesh is closed (drivers
 * live as long as the process); KIVO_MeshNames' answer until its next call on
 * the same thread.
 * Copy what must outlive that.
 *
 * Units. Dataset times are hours from the group's reference time; reference
 * times are ISO 8601 texts; coordinates and values are as stored in the file.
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

/* Receives every status set on any thread, with its level and message. */
typedef void (*KIVO_LoggerCallback)(KIVO_LogLevel level, KIVO_Status status, const char* message);

/* ---- status ---- */
/* Sets the status to No_Err and its message to "". */
KIVO_EXPORT void KIVO_ResetStatus(void);
/* Sets the status to `status` whatever the level, keeps a copy of `message`
 * (null: "") and hands all three to the logger callback, if one is set. */
KIVO_EXPORT void KIVO_SetStatus(KIVO_LogLevel level, KIVO_Status status, const char* message);
/* The status last set on this thread (No_Err after KIVO_ResetStatus). */
KIVO_EXPORT KIVO_Status KIVO_LastStatus(void);
/* The message set with the last status; valid until the status is next set or reset. */
KIVO_EXPORT const char* KIVO_LastMessage(void);
/* Receives every status set from now on, on any thread; null removes the callback. */
KIVO_EXPORT void KIVO_SetLoggerCallback(KIVO_LoggerCallback callback);

/* ---- library ---- */
/* "major.minor.patch"; a static text. Sets no status. */
KIVO_EXPORT const char* KIVO_Version(void);
/* The number of registered drivers. Sets no status. */
KIVO_EXPORT int KIVO_driverCount(void);
/* The driver at `index` in registry order; null and Err_MissingDriver out of range. */
KIVO_EXPORT KIVO_DriverH KIVO_driverFromIndex(int index);
/* The driver called `name` (exact match); null and Err_MissingDriver if none (or `name` is null). */
KIVO_EXPORT KIVO_DriverH KIVO_driverFromName(const char* name);
/* One mesh URI per mesh of the source (a mesh URI or a plain path), in the
 * form DRIVER:"path" or DRIVER:"path":meshname, joined by ";;". "" and a
 * status for a source that no driver reads: Err_FileNotFound (no such file),
 * Err_UnknownFormat (no driver recognises it), Err_MissingDriver (the URI
 * names an unknown driver), Err_InvalidData (recognised but broken). The text
 * lives until the next call of KIVO_MeshNames on the same thread. */
KIVO_EXPORT const char* KIVO_MeshNames(const char* uri);

/* ---- drivers ----
 * Drivers live as long as the process, and so do their texts. A null driver
 * answers "" or false and sets Err_MissingDriver. */
/* The short name a driver is known by in URIs ("PLY"). */
KIVO_EXPORT const char* KIVO_DR_name(KIVO_DriverH driver);
/* A descriptive name ("Stanford PLY polygon file"). */
KIVO_EXPORT const char* KIVO_DR_longName(KIVO_DriverH driver);
/* File patterns joined by ";;" ("*.slf;;*.ser"); they guide writing by suffix, not reading. */
KIVO_EXPORT const char* KIVO_DR_filters(KIVO_DriverH driver);
/* The suffix (no dot) of the files the driver writes dataset groups to; "" if it writes none. */
KIVO_EXPORT const char* KIVO_DR_writeDatasetsSuffix(KIVO_DriverH driver);
/* Whether KIVO_LoadMesh can load meshes with this driver. */
KIVO_EXPORT bool KIVO_DR_meshLoadCapability(KIVO_DriverH driver);
/* Whether KIVO_SaveMesh can write meshes with this driver. */
KIVO_EXPORT bool KIVO_DR_saveMeshCapability(KIVO_DriverH driver);
/* Whether the driver writes dataset groups at `location`; false (no status) for an invalid location. */
KIVO_EXPORT bool KIVO_DR_writeDatasetsCapability(KIVO_DriverH driver, KIVO_DataLocation location);

/* ---- meshes ---- */
/* Loads the mesh a URI names (DRIVER:"path", DRIVER:"path":meshname, the
 * quoted path keeping its colons and quotes; DRIVER:path:meshname without
 * quotes for a registered driver's name; or a plain path, when the drivers
 * are tried in registry order, each deciding by the file's content). The caller owns the handle and closes it with
 * KIVO_CloseMesh. Null and Err_FileNotFound, Err_UnknownFormat,
 * Err_MissingDriver, Err_MissingDriverCapability or Err_InvalidData (the
 * message names the line or byte offset) on failure. A loaded mesh may carry
 * a warning: Warn_ElementWithInvalidNode, Warn_NodeNotUnique,
 * Warn_ElementNotUnique, Warn_InvalidElements, Warn_MultipleMeshesInFile.
 * Values of large results stay in the file until KIVO_D_data asks for them. */
KIVO_EXPORT KIVO_MeshH KIVO_LoadMesh(const char* uri);
/* A new empty mesh to be written by `driver`; the caller closes it. Null and
 * Err_MissingDriver for a null driver. */
KIVO_EXPORT KIVO_MeshH KIVO_CreateMesh(KIVO_DriverH driver);
/* Frees the mesh, its groups and datasets and every text they answered. */
KIVO_EXPORT void KIVO_CloseMesh(KIVO_MeshH mesh);
/* Writes the geometry, projection, metadata and every group the format can
 * hold to `file` with the driver called `driverName`, through a temporary in
 * the same folder renamed over `file` when complete: a failed save leaves the
 * old file as it was. Err_MissingDriver (unknown driver),
 * Err_MissingDriverCapability (it cannot save meshes), Err_FailToWriteToDisk
 * (no file name, or the file cannot be written). */
KIVO_EXPORT void KIVO_SaveMesh(KIVO_MeshH mesh, const char* file, const char* driverName);
/* Adds the dataset groups of a dataset file (a DAT file, say) to a loaded
 * mesh. Err_FileNotFound, Err_UnknownFormat (no driver reads datasets from
 * it), Err_IncompatibleMesh (values that fit neither the vertices nor the
 * faces), Err_InvalidData (broken file); groups read before a failure stay. */
KIVO_EXPORT void KIVO_M_LoadDatasets(KIVO_MeshH mesh, const char* file);
/* Counts; 0 for a null mesh. */
KIVO_EXPORT int KIVO_M_vertexCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_faceCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_edgeCount(KIVO_MeshH mesh);
/* The vertex count of the largest face (0 without faces). */
KIVO_EXPORT int KIVO_M_faceVerticesMaximumCount(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_M_datasetGroupCount(KIVO_MeshH mesh);
/* The bounding box of the vertices; NaN for an empty or null mesh. Any output may be null. */
KIVO_EXPORT void KIVO_M_extent(KIVO_MeshH mesh, double* minX, double* maxX, double* minY, double* maxY);
/* The CRS text as given ("EPSG:32630", WKT, ...); "" when unknown. */
KIVO_EXPORT const char* KIVO_M_projection(KIVO_MeshH mesh);
/* Replaces the CRS text; a null text is refused with Err_InvalidData. */
KIVO_EXPORT void KIVO_M_setProjection(KIVO_MeshH mesh, const char* projection);
/* The name of the driver the mesh was loaded or created with. */
KIVO_EXPORT const char* KIVO_M_driverName(KIVO_MeshH mesh);
/* Metadata: ordered key/value texts. An index out of range answers "" and
 * Err_InvalidData. Setting an existing key replaces its value in place; a
 * null key or value is refused with Err_InvalidData. */
KIVO_EXPORT int KIVO_M_metadataCount(KIVO_MeshH mesh);
KIVO_EXPORT const char* KIVO_M_metadataKey(KIVO_MeshH mesh, int index);
KIVO_EXPORT const char* KIVO_M_metadataValue(KIVO_MeshH mesh, int index);
KIVO_EXPORT void KIVO_M_setMetadata(KIVO_MeshH mesh, const char* key, const char* value);

/* ---- geometry ----
 * The add functions append to what the mesh has and copy the buffers. They
 * work on a mesh made by KIVO_CreateMesh, or on a loaded one whose groups are
 * all empty (else Err_IncompatibleMesh). Bad input is refused whole, nothing
 * added, with Err_InvalidData: a negative count, a null buffer, a face of
 * fewer than 3 vertices, an index outside the vertices, a total past INT_MAX. */
/* xyz: 3 doubles per vertex. */
KIVO_EXPORT void KIVO_M_addVertices(KIVO_MeshH mesh, int count, const double* xyz);
/* faceSizes: the vertex count of each face; vertexIndices: all faces' indices in order. */
KIVO_EXPORT void KIVO_M_addFaces(KIVO_MeshH mesh, int count, const int* faceSizes, const int* vertexIndices);
KIVO_EXPORT void KIVO_M_addEdges(KIVO_MeshH mesh, int count, const int* starts, const int* ends);

/* Iterators read the geometry in chunks; the caller closes each with its
 * close function (null is fine). An iterator of a null mesh is null, and
 * next on it answers 0 with Err_IncompatibleMesh. A null buffer gives 0 and
 * Err_InvalidData; a count of 0 or less gives 0. */
KIVO_EXPORT KIVO_VertexIteratorH KIVO_M_vertexIterator(KIVO_MeshH mesh);
/* Writes up to `count` vertices (3 doubles each); returns how many, 0 at the end. */
KIVO_EXPORT int KIVO_VI_next(KIVO_VertexIteratorH iterator, int count, double* xyz);
KIVO_EXPORT void KIVO_VI_close(KIVO_VertexIteratorH iterator);

KIVO_EXPORT KIVO_FaceIteratorH KIVO_M_faceIterator(KIVO_MeshH mesh);
/* Writes whole faces only; offsets[j] is the end of face j's indices in
 * `indices`, counted from 0 on every call. Returns the faces written. */
KIVO_EXPORT int KIVO_FI_next(KIVO_FaceIteratorH iterator, int offsetsLen, int* offsets, int indicesLen, int* indices);
KIVO_EXPORT void KIVO_FI_close(KIVO_FaceIteratorH iterator);

KIVO_EXPORT KIVO_EdgeIteratorH KIVO_M_edgeIterator(KIVO_MeshH mesh);
/* Writes up to `count` edges (start and end vertex indices); returns how many, 0 at the end. */
KIVO_EXPORT int KIVO_EI_next(KIVO_EdgeIteratorH iterator, int count, int* starts, int* ends);
KIVO_EXPORT void KIVO_EI_close(KIVO_EdgeIteratorH iterator);

/* ---- dataset groups ----
 * Groups belong to their mesh and live until it is closed. */
/* The group at `index`; null and Err_IncompatibleDataset out of range. */
KIVO_EXPORT KIVO_DatasetGroupH KIVO_M_datasetGroup(KIVO_MeshH mesh, int index);
/* A new group in edit mode, to be written by `driver` to `file` when its edit
 * mode is closed (null or "": the mesh's own file when the mesh has that
 * driver, else kept in memory until the mesh is saved). Null and
 * Err_MissingDriver (null driver), Err_MissingDriverCapability (the driver
 * writes no datasets at `location`) or Err_InvalidData (empty name, invalid
 * location). Two groups may share a name. */
KIVO_EXPORT KIVO_DatasetGroupH KIVO_M_addDatasetGroup(KIVO_MeshH mesh, const char* name, KIVO_DataLocation location,
                                                      bool hasScalarData, KIVO_DriverH driver, const char* file);
KIVO_EXPORT KIVO_MeshH KIVO_G_mesh(KIVO_DatasetGroupH group);
KIVO_EXPORT const char* KIVO_G_name(KIVO_DatasetGroupH group);
/* The driver the group's file is written with. */
KIVO_EXPORT const char* KIVO_G_driverName(KIVO_DatasetGroupH group);
/* The file the group is stored in: a plain path, not a mesh URI ("" in memory). */
KIVO_EXPORT const char* KIVO_G_uri(KIVO_DatasetGroupH group);
KIVO_EXPORT int KIVO_G_datasetCount(KIVO_DatasetGroupH group);
/* The dataset (time step) at `index`; null and Err_IncompatibleDataset out of range. */
KIVO_EXPORT KIVO_DatasetH KIVO_G_dataset(KIVO_DatasetGroupH group, int index);
/* true: one value per element; false: two (x, y). */
KIVO_EXPORT bool KIVO_G_hasScalarData(KIVO_DatasetGroupH group);
/* More than one dataset, or a time axis in the file. */
KIVO_EXPORT bool KIVO_G_isTemporal(KIVO_DatasetGroupH group);
KIVO_EXPORT bool KIVO_G_isInEditMode(KIVO_DatasetGroupH group);
/* DataInvalidLocation for a null group. */
KIVO_EXPORT KIVO_DataLocation KIVO_G_dataLocation(KIVO_DatasetGroupH group);
/* The largest level count of any face in any dataset (data on volumes); 0 otherwise. */
KIVO_EXPORT int KIVO_G_maximumVerticalLevelCount(KIVO_DatasetGroupH group);
/* Over all datasets (the magnitude for vector data); NaN without values. Either output may be null. */
KIVO_EXPORT void KIVO_G_minimumMaximum(KIVO_DatasetGroupH group, double* min, double* max);
/* ISO 8601 text; "" when unset. */
KIVO_EXPORT const char* KIVO_G_referenceTime(KIVO_DatasetGroupH group);
/* A text that is not ISO 8601 is refused with Err_InvalidData and the old value kept; "" unsets. */
KIVO_EXPORT void KIVO_G_setReferenceTime(KIVO_DatasetGroupH group, const char* referenceTimeIso8601);
/* Metadata, as for meshes. */
KIVO_EXPORT int KIVO_G_metadataCount(KIVO_DatasetGroupH group);
KIVO_EXPORT const char* KIVO_G_metadataKey(KIVO_DatasetGroupH group, int index);
KIVO_EXPORT const char* KIVO_G_metadataValue(KIVO_DatasetGroupH group, int index);
KIVO_EXPORT void KIVO_G_setMetadata(KIVO_DatasetGroupH group, const char* key, const char* value);
/* Computes the statistics, leaves edit mode and has the group's driver write
 * the group to its file. A failure to write sets Err_FailToWriteToDisk and
 * keeps the data in memory; a file holding another mesh or format is never
 * replaced. Nothing happens for a group not in edit mode. */
KIVO_EXPORT void KIVO_G_closeEditMode(KIVO_DatasetGroupH group);
/* Adds one dataset at `time` (hours) to a group in edit mode (else
 * Err_IncompatibleDataset), copying the buffers. values: one (scalar) or two
 * (vector) doubles per element of the group's location; active: one int per
 * face (faces only, may be null: all active). Null on failure. */
KIVO_EXPORT KIVO_DatasetH KIVO_G_addDataset(KIVO_DatasetGroupH group, double time, const double* values,
                                            const int* active);
/* Volumes: levelCounts one int per face, levelValues (levelCount + 1)
 * doubles per face, values one or two doubles per volume. Only for groups on
 * volumes (else Err_IncompatibleDataset); negative level counts are
 * Err_InvalidData. */
KIVO_EXPORT KIVO_DatasetH KIVO_G_addDataset3D(KIVO_DatasetGroupH group, double time, const double* values,
                                              const int* levelCounts, const double* levelValues);

/* ---- datasets ----
 * Datasets belong to their group and live until the mesh is closed. */
KIVO_EXPORT KIVO_DatasetGroupH KIVO_D_group(KIVO_DatasetH dataset);
/* Elements with values: vertices, faces, edges or volumes (per the group's location). */
KIVO_EXPORT int KIVO_D_valueCount(KIVO_DatasetH dataset);
/* Hours from the group's reference time; NaN for a null dataset. */
KIVO_EXPORT double KIVO_D_time(KIVO_DatasetH dataset);
KIVO_EXPORT bool KIVO_D_isValid(KIVO_DatasetH dataset);
/* Writes elements [start, start + count) of one kind (KIVO_DataType) into
 * `buffer` and returns how many it wrote. Values still in the file are read
 * now. 0 and a status for a type that does not fit the group
 * (Err_IncompatibleDataset), a range outside the dataset or a null buffer
 * (Err_InvalidData), or a file that changed or was cut since it was opened
 * (Err_InvalidData, the message says what changed). */
KIVO_EXPORT int KIVO_D_data(KIVO_DatasetH dataset, int start, int count, KIVO_DataType type, void* buffer);

/* ---- points and boundaries ----
 * A locator and a boundary are made from a mesh's faces once and keep their
 * own copy of the geometry: they outlive the mesh, and the caller closes
 * them with their close function (null is fine). A null locator or boundary
 * does nothing, answers 0 and sets Err_IncompatibleMesh. Points are x, y
 * pairs; faces with an invalid vertex, a coordinate that is not finite or no
 * area hold no point. Locators may answer several threads at once. */
typedef struct KIVO_Locator* KIVO_LocatorH;
typedef struct KIVO_Boundary* KIVO_BoundaryH;
/* Null and Err_IncompatibleMesh for a null mesh; Err_InvalidData (geometry
 * in a file that changed) or Err_NotEnoughMemory on failure. */
KIVO_EXPORT KIVO_LocatorH KIVO_M_createLocator(KIVO_MeshH mesh);
/* The vertex count of the largest face: the least `width` of KIVO_LOC_weights. */
KIVO_EXPORT int KIVO_LOC_faceVerticesMaximumCount(KIVO_LocatorH locator);
/* Writes the face holding each of `count` points to `faces` (-1 outside any
 * face); a point on an edge or vertex of several faces gets the lowest face
 * index, every time. Returns `count`; 0 and Err_InvalidData for a negative
 * count or a null buffer. */
KIVO_EXPORT int KIVO_LOC_locate(KIVO_LocatorH locator, int count, const double* xy, long long* faces);
/* As KIVO_LOC_locate, and for each point `width` vertex indices and their
 * interpolation weights, summing to 1: barycentric on triangles, mean-value
 * coordinates on larger faces (linear along an edge, 1 at a vertex). Past a
 * face's size, and for points outside, indices are -1 and weights 0. 0 and
 * Err_InvalidData for a width below KIVO_LOC_faceVerticesMaximumCount. */
KIVO_EXPORT int KIVO_LOC_weights(KIVO_LocatorH locator, int count, const double* xy, int width, long long* faces,
                                 long long* vertices, double* weights);
KIVO_EXPORT void KIVO_LOC_close(KIVO_LocatorH locator);
/* The boundary of the faces as closed rings of vertex indices (first vertex
 * not repeated): edges of one face only, outer rings counter-clockwise, holes
 * clockwise, each ring from its lowest vertex index; rings meeting at a
 * vertex stay apart. Null and a status as KIVO_M_createLocator. */
KIVO_EXPORT KIVO_BoundaryH KIVO_M_createBoundary(KIVO_MeshH mesh);
KIVO_EXPORT int KIVO_BD_ringCount(KIVO_BoundaryH boundary);
/* The vertex indices of all rings together. */
KIVO_EXPORT int KIVO_BD_vertexCount(KIVO_BoundaryH boundary);
/* Writes where each ring ends in `vertices` (counted from 0) and the rings'
 * vertex indices; returns the rings written. 0 and Err_InvalidData when a
 * buffer is null or shorter than KIVO_BD_ringCount / KIVO_BD_vertexCount. */
KIVO_EXPORT int KIVO_BD_rings(KIVO_BoundaryH boundary, int endsLen, int* ends, int verticesLen, int* vertices);
KIVO_EXPORT void KIVO_BD_close(KIVO_BoundaryH boundary);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_H */
