// DatasetGroup: one dataset group of a mesh, with its native Data and the
// PyMesh that keeps the library mesh (and so the group) alive.
#pragma once

#include "python_helpers.hpp"

#include "kivo.h"

class Data;

namespace kivo {

struct DatasetGroupObject {
  PyObject_HEAD
  KIVO_DatasetGroupH thisptr; // owned by the library mesh
  Data* thisdata;             // owned; null in an object created from Python
  PyObject* mesh;             // the PyMesh, or None
};

extern PyTypeObject DatasetGroupType;

} // namespace kivo
