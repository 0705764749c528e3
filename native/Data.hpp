// Data: the native side of one dataset group; reads dataset values into
// NumPy arrays and adds datasets from them. Holds only the group handle,
// which belongs to the library mesh.
#pragma once

#include "kivo.h"

class Data {
public:
  // Keeps `handle` only when NumPy's C interface can be loaded.
  explicit Data(KIVO_DatasetGroupH handle);
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  KIVO_DatasetGroupH groupHandle() const { return handle; }

private:
  KIVO_DatasetGroupH handle = nullptr;
};
