// The pieces the module's execute step assembles: each type readies itself
// and joins the module namespace; the enumerations are built last.
#pragma once

#include "python_helpers.hpp"

namespace kivopy {

// Readies `type` and adds it to the module under `name`.
void addType(PyObject* module, PyTypeObject* type, const char* name);

void readyDriverType(PyObject* module);
void readyDatasourceType(PyObject* module);
void readyPyMeshType(PyObject* module);
void readyDatasetGroupType(PyObject* module);
void createEnumerations(PyObject* module);

// drivers(): one Driver per library driver, in index order.
PyObject* listDrivers(PyObject* self, PyObject* unused);

} // namespace kivopy
