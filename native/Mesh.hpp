// Mesh: the native side of one library mesh. Owns the mesh handle (closed by
// the destructor) and the three cached geometry arrays through which vertices,
// faces and edges cross into NumPy and back.
//
// Methods report library failures through the library status; Python
// failures (NumPy cannot build an array, an array that cannot be read) leave
// as PythonError with the Python exception set, allocation failures as
// std::bad_alloc.
#pragma once

#include "python_helpers.hpp"

#include "kivo.h"

#include <optional>

namespace kivopy {

class Mesh {
public:
  // A new, empty mesh for `driver`.
  explicit Mesh(KIVO_DriverH driver);
  // Loads the mesh named by a mesh URI or file name (UTF-8). When NumPy's C
  // interface cannot be loaded nothing is loaded and the Python exception
  // stays set for the caller.
  explicit Mesh(const char* uri);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Queries: neutral answers (0, null, nothing written) without a handle.
  int vertexCount() const;
  int faceCount() const;
  int edgeCount() const;
  int faceVerticesMaximumCount() const;
  int datasetGroupCount() const;
  KIVO_DatasetGroupH datasetGroup(int index) const;
  void extent(double* minX, double* maxX, double* minY, double* maxY) const;
  const char* projection() const;
  const char* driverName() const;

  // A dict of bytes keys to bytes values; without a handle a one-element
  // int8 array instead.
  PyRef getMetadata() const;
  // Writes every entry of `dict` (None counts as empty) encoded with
  // `encoding`; returns the library's last status.
  int setMetadata(PyObject* dict, const char* encoding);
  // Returns the library's last status.
  int setProjection(const char* text);

  // True when the library's status is No_Err after saving.
  bool save(const char* uri, const char* driverName);
  bool save(const char* uri);

  // Reads the dataset groups of a dataset file onto the mesh; true when the
  // library's status is No_Err afterwards (it is reset first).
  bool loadDatasets(const char* file);

  KIVO_DatasetGroupH addDatasetGroup(const char* name, int location, bool hasScalar, const char* file);
  KIVO_DatasetGroupH addDatasetGroup(const char* name, int location, bool hasScalar, const char* file,
                                     KIVO_DriverH driver);

  // The cached geometry arrays (borrowed), built from the library on first use.
  PyObject* getVertices();
  PyObject* getFaces();
  PyObject* getEdges();
  // Hand an array to the library; true on success. The array is kept as the
  // cached one even when it is refused.
  bool addVertices(PyObject* array);
  bool addFaces(PyObject* array, int indexCount);
  bool addEdges(PyObject* array);

  // The total number of vertex indices of a face array (the sum of its first
  // field) computed from its memory, for one-dimensional arrays whose fields
  // are all native integers; the same value and errors as summing the records
  // with NumPy (IndexError for an empty array, OverflowError outside an int).
  // Nothing for any other array.
  static std::optional<int> countFaceIndices(PyObject* array);

private:
  PyRef verticesArray;
  PyRef facesArray;
  PyRef edgesArray;
  KIVO_MeshH handle = nullptr;
};

} // namespace kivopy
