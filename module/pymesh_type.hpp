// PyMesh: the Python type of one mesh. Its members are defined over several
// files; the type's method and property tables (pymesh_type.cpp) list them
// in the order the type presents them.
#pragma once

#include "python_helpers.hpp"

namespace kivopy {

class Mesh;

struct PyMeshObject {
  PyObject_HEAD Mesh* thisptr; // owned (new/delete); null before construction and after __exit__
  bool valid;                  // true while the object holds a live native mesh
  PyObject* path;              // str or None: the file-path field of the mesh URI
  PyObject* mesh_name;         // str or None: the mesh-name field of the mesh URI
};

extern PyTypeObject PyMeshType;

inline PyMeshObject* asPyMesh(PyObject* self) { return reinterpret_cast<PyMeshObject*>(self); }

// The native mesh of a PyMesh that has not been closed by __exit__; for a
// closed one, ValueError "Mesh is closed" (as PythonError).
Mesh& openMesh(PyObject* self);

// Dataset-group access (pymesh_groups.cpp).
PyObject* getPyMeshGroups(PyObject* self, void*);
PyObject* pyMeshGroup(PyObject* self, PyObject* selector);
PyObject* pyMeshAddGroup(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyMeshLoadDatasets(PyObject* self, PyObject* args, PyObject* kwargs);
// save, deep_copy and data_copy (pymesh_save.cpp).
PyObject* pyMeshSave(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyMeshDeepCopy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyMeshDataCopy(PyObject* self, PyObject* args, PyObject* kwargs);
// info() and the comparison (pymesh_report.cpp): ==, != by geometry,
// ordering NotImplemented.
PyObject* pyMeshInfo(PyObject* self, PyObject* unused);
PyObject* comparePyMeshes(PyObject* self, PyObject* other, int operation);

} // namespace kivopy
