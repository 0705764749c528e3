// The native mesh: construction, queries, metadata, projection, saving and
// dataset groups. The geometry arrays are in MeshGeometry.cpp.
#include "Mesh.hpp"

#include "Metadata.hpp"

#include "numpy_api.hpp"

namespace kivopy {

Mesh::Mesh(KIVO_DriverH driver) {
  // A new mesh is created even when NumPy cannot be loaded; the geometry
  // conversions report that failure themselves.
  if (!importNumpyCApi()) PyErr_Clear();
  handle = KIVO_CreateMesh(driver);
}

Mesh::Mesh(const char* uri) {
  // Returning here leaves `handle` null, so a caller has to check for the pending Python exception
  // before it relies on the mesh.
  if (!importNumpyCApi()) return;
  handle = KIVO_LoadMesh(uri);
}

// Resetting the arrays drops Python references, so the GIL must be held when a mesh is destroyed.
// Arrays filled by the getters have their own memory, so one still referenced from Python outlives
// the library mesh.
Mesh::~Mesh() {
  verticesArray.reset();
  facesArray.reset();
  edgesArray.reset();
  if (handle) KIVO_CloseMesh(handle);
}

int Mesh::vertexCount() const { return handle ? KIVO_M_vertexCount(handle) : 0; }
int Mesh::faceCount() const { return handle ? KIVO_M_faceCount(handle) : 0; }
int Mesh::edgeCount() const { return handle ? KIVO_M_edgeCount(handle) : 0; }
int Mesh::faceVerticesMaximumCount() const { return handle ? KIVO_M_faceVerticesMaximumCount(handle) : 0; }
int Mesh::datasetGroupCount() const { return handle ? KIVO_M_datasetGroupCount(handle) : 0; }

// The group belongs to the library mesh: the returned handle must not be used once this Mesh is
// destroyed.
KIVO_DatasetGroupH Mesh::datasetGroup(int index) const { return handle ? KIVO_M_datasetGroup(handle, index) : nullptr; }

// Without a handle the four outputs keep their old values, so callers should initialise them
// first.
void Mesh::extent(double* minX, double* maxX, double* minY, double* maxY) const {
  if (handle) KIVO_M_extent(handle, minX, maxX, minY, maxY);
}

const char* Mesh::projection() const { return handle ? KIVO_M_projection(handle) : nullptr; }
const char* Mesh::driverName() const { return handle ? KIVO_M_driverName(handle) : nullptr; }

namespace {
const MetadataFunctions<KIVO_MeshH> meshMetadata{KIVO_M_metadataCount, KIVO_M_metadataKey, KIVO_M_metadataValue,
                                                 KIVO_M_setMetadata};
} // namespace

PyRef Mesh::getMetadata() const {
  if (!handle) {
    npy_intp length = 1;
    return check(PyArray_ZEROS(1, &length, NPY_BYTE, 0));
  }
  return readMetadata(handle, meshMetadata);
}

int Mesh::setMetadata(PyObject* dict, const char* encoding) {
  KIVO_ResetStatus();
  if (!handle) {
    KIVO_SetStatus(KIVO_LogError, Err_IncompatibleMesh, "Invalid Mesh (null)");
    return KIVO_LastStatus();
  }
  // A Python failure in here leaves as an exception, so the status below is returned only when the
  // entries could be encoded.
  writeMetadata(handle, dict, encoding, meshMetadata);
  return KIVO_LastStatus();
}

int Mesh::setProjection(const char* text) {
  KIVO_ResetStatus();
  if (handle) KIVO_M_setProjection(handle, text);
  else KIVO_SetStatus(KIVO_LogError, Err_IncompatibleMesh, "Invalid Mesh (null)");
  return KIVO_LastStatus();
}

bool Mesh::save(const char* uri, const char* driverName) {
  KIVO_ResetStatus();
  // Records the target without an error, so only the save itself can change the status.
  KIVO_SetStatus(KIVO_LogDebug, No_Err, uri);
  // The outcome is read from the status alone, which is why it has to be cleared before this call.
  KIVO_SaveMesh(handle, uri, driverName);
  return KIVO_LastStatus() == No_Err;
}

// The other overload then resets the status, so an error raised by the driver lookup is not what
// the result reports.
bool Mesh::save(const char* uri) {
  // The driver is asked before the status is reset, null handle included.
  const char* name = KIVO_M_driverName(handle);
  return save(uri, name);
}

bool Mesh::loadDatasets(const char* file) {
  KIVO_ResetStatus();
  KIVO_M_LoadDatasets(handle, file);
  return KIVO_LastStatus() == No_Err;
}

// Uses the mesh's own driver for the new group. The status is not reset in either overload, so a
// caller that checks it afterwards must reset it first.
KIVO_DatasetGroupH Mesh::addDatasetGroup(const char* name, int location, bool hasScalar, const char* file) {
  KIVO_DriverH driver = KIVO_driverFromName(KIVO_M_driverName(handle));
  return KIVO_M_addDatasetGroup(handle, name, static_cast<KIVO_DataLocation>(location), hasScalar, driver, file);
}

// `location` is cast unchecked and must already be a KIVO_DataLocation value, such as DataOnFaces.
KIVO_DatasetGroupH Mesh::addDatasetGroup(const char* name, int location, bool hasScalar, const char* file,
                                         KIVO_DriverH driver) {
  return KIVO_M_addDatasetGroup(handle, name, static_cast<KIVO_DataLocation>(location), hasScalar, driver, file);
}

} // namespace kivopy
