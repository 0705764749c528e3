// DatasetGroup: one dataset group of a mesh, with its native Data and the
// PyMesh that keeps the library mesh (and so the group) alive.
#pragma once

#include "python_helpers.hpp"

#include "kivo.h"

namespace kivopy {

class Data;

struct DatasetGroupObject {
  PyObject_HEAD KIVO_DatasetGroupH thisptr; // owned by the library mesh
  Data* thisdata;                           // owned (new/delete); null in an object created from Python
  PyObject* mesh;                           // the PyMesh, or None; settable from Python
  // The PyMesh whose library mesh owns `thisptr`, fixed when the group is
  // handed out (null otherwise). Unlike `mesh` it cannot be reassigned, so
  // the group can always tell whether its library mesh is still open.
  PyObject* owner;
};

extern PyTypeObject DatasetGroupType;

// A new DatasetGroup (made as DatasetGroup() is) on the library group
// `handle` of the PyMesh `mesh`, with a new Data on that handle.
PyRef newDatasetGroup(KIVO_DatasetGroupH handle, PyObject* mesh);

// The steps of newDatasetGroup for a group already made, for callers that
// must read other objects between making the group and filling it.
void fillDatasetGroup(PyObject* group, KIVO_DatasetGroupH handle, PyObject* mesh);

} // namespace kivopy
