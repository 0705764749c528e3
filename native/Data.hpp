// Data: the native side of one dataset group; reads dataset values into
// NumPy arrays and adds datasets from them. Holds only the group handle,
// which belongs to the library mesh.
//
// Library failures and the ones found here (no group, NumPy unavailable, an
// array whose records do not fit) are reported through the library status.
// Python failures (an argument that is no array, a metadata entry that cannot
// be encoded) leave as PythonError with the Python exception set,
// allocation failures as std::bad_alloc.
#pragma once

#include "python_helpers.hpp"

#include "kivo.h"

namespace kivopy {

class Data {
public:
  // Keeps `handle` only when NumPy's C interface can be loaded.
  explicit Data(KIVO_DatasetGroupH handle);
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  KIVO_DatasetGroupH groupHandle() const { return handle; }

  // The one-element int8 array (zero) returned when no values can be produced.
  static PyRef placeholderArray();
  // The placeholder, with the status the library sets for a null group.
  static PyRef nullGroupPlaceholder();

  // Dataset `index` as a new array of records "U" (and "V" for vector data).
  PyRef getValues(int index);
  // The vertical-level description of a dataset on volumes: one "value" (u4)
  // per face; the level values (f8), valueCount + faceCount of them; the
  // first volume (u4) of each face.
  PyRef getLevelCounts(int index);
  PyRef getLevelValues(int index);
  PyRef getFaceToVolume(int index);

  // A dict of bytes keys to bytes values; without a handle the placeholder,
  // with the library's status for the null group.
  PyRef getMetadata() const;
  // Writes every entry of `dict` (None counts as empty) encoded with
  // `encoding`; returns the library's last status.
  int setMetadata(PyObject* dict, const char* encoding);

  // Add one dataset from structured arrays; return the library's last status.
  int addDataset(PyObject* values, double time);
  int addDataset3D(PyObject* values, PyObject* levelCounts, PyObject* levelValues, double time);

private:
  KIVO_DatasetGroupH handle = nullptr;
};

} // namespace kivopy
