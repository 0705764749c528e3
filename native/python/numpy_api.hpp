// NumPy's C interface for every file of the module: one shared API table,
// filled by importNumpyCApi() (numpy_api.cpp owns it).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kivopy_ARRAY_API
#ifndef KIVOPY_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kivopy {
// NumPy's own _import_array: false, with the Python exception set, when the
// C interface cannot be loaded.
bool importNumpyCApi();
} // namespace kivopy
