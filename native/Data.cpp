// The native dataset-group object (see Data.hpp).
#include "Data.hpp"

#include "numpy_api.hpp"

Data::Data(KIVO_DatasetGroupH group) {
  if (kivo::importNumpyCApi())
    handle = group;
  else
    PyErr_Clear();
}
