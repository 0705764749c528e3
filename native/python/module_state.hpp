// The module's process-wide state in one place: the module object and the
// interpreter that loaded it, its namespace, and the objects start-up caches
// (NumPy, numpy.ndarray, the module's own last_status and enumerations).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kivopy {

// An enumeration as start-up made it, with its members by value (values 0 to
// size - 1) and their names, so that the status and location of a library
// call are turned into members without running Python code.
struct CachedEnumeration {
  static constexpr int capacity = 17;
  PyObject* type = nullptr;         // owned
  PyObject* members[capacity] = {}; // owned
  PyObject* names[capacity] = {};   // owned: each member's name
  int size = 0;
};

struct ModuleState {
  // The one module object of the process; null until start-up runs, and
  // again after a failed start-up so that a later import starts afresh.
  PyObject* module = nullptr;
  // The interpreter that loaded the module: its static types cannot be shared.
  std::int64_t interpreter = -1;
  // The module's namespace, borrowed from the module (which lives forever once ready).
  PyObject* namespaceDict = nullptr;
  PyObject* numpy = nullptr;              // owned: the numpy module
  PyTypeObject* arrayType = nullptr;      // owned: numpy.ndarray
  PyObject* lastStatusFunction = nullptr; // owned: the module's own last_status
  CachedEnumeration statuses;             // KIVO_Status
  CachedEnumeration locations;            // KIVO_DataLocation
};

ModuleState& moduleState();

// Drops what a failed start-up cached, so that the next import starts afresh.
void clearModuleState();

} // namespace kivopy
