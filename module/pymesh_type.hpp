// PyMesh: the Python type of one mesh. Its members are split over several
// files; each file contributes a table of methods and one of properties, and
// the type lists them in one fixed order.
#pragma once

#include "python_helpers.hpp"

class Mesh;

namespace kivo {

struct PyMeshObject {
  PyObject_HEAD
  Mesh* thisptr;       // owned (new/delete); null before construction and after __exit__
  bool valid;          // true while the object holds a live native mesh
  PyObject* path;      // str or None: the file-path field of the mesh URI
  PyObject* mesh_name; // str or None: the mesh-name field of the mesh URI
};

extern PyTypeObject PyMeshType;

inline PyMeshObject* asPyMesh(PyObject* self) { return reinterpret_cast<PyMeshObject*>(self); }

// The native mesh of a PyMesh that has not been closed by __exit__; for a
// closed one, ValueError "Mesh is closed" (as PythonError).
Mesh& openMesh(PyObject* self);

// Tables contributed by the other PyMesh files, each ending with a null entry:
// dataset-group access (groups, group, add_group) in pymesh_groups.cpp;
// save, deep_copy and data_copy in pymesh_save.cpp; info and the comparison
// in pymesh_report.cpp.
extern PyMethodDef pyMeshGroupMethods[];
extern PyGetSetDef pyMeshGroupProperties[];
extern PyMethodDef pyMeshSaveMethods[];
extern PyMethodDef pyMeshReportMethods[];
// tp_richcompare of PyMesh (==, != by geometry; ordering NotImplemented).
PyObject* comparePyMeshes(PyObject* self, PyObject* other, int operation);

} // namespace kivo
