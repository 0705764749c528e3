// Driver: one format driver of the library, by name or index.
#pragma once

#include "python_helpers.hpp"

#include "kivo.h"

namespace kivopy {

struct DriverObject {
  PyObject_HEAD KIVO_DriverH handle; // owned by the library; null for an unknown name or index
};

extern PyTypeObject DriverType;

} // namespace kivopy
