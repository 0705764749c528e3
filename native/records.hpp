// Records of NumPy structured arrays, for the native Mesh and Data: the
// packed layouts built for the library's values, and views of the records of
// arrays handed in, field by field through the dtype's own description.
#pragma once

#include "python_helpers.hpp"

#include "numpy_api.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kivopy {

// Imports NumPy's C interface for an operation that needs it; when it cannot
// be loaded, records status 10 with "Could not import numpy.core.multiarray."
// (the Python error is dropped) and returns false.
bool numpyReady();

// A structured dtype of packed fields of one format ("f8", "u4"), built from
// a description {"names": [...], "formats": [...]}; PythonError when NumPy
// cannot build it.
PyArray_Descr* buildRecordLayout(const std::vector<std::string>& names, const char* format);

// A new one-dimensional C-contiguous array of `length` records (0 when
// negative), to be filled completely by the caller; takes the reference to
// `layout`.
PyRef newRecordArray(PyArray_Descr* layout, npy_intp length);

// The records of a structured array along its first dimension: record r
// starts at data + r * stride. Borrowed from the array, which the caller keeps.
struct RecordView {
  PyArrayObject* array;
  PyArray_Descr* layout;
  PyObject* names; // tuple of field names, in order
  const char* data;
  npy_intp stride;
  npy_intp length;
  int dimensions;

  Py_ssize_t fieldCount() const { return PyTuple_GET_SIZE(names); }
  const char* record(npy_intp row) const { return data + row * stride; }
};

// TypeError "Cannot convert <type> to numpy.ndarray" for anything but an
// array (None included); nothing for an array without named fields or
// without dimensions.
std::optional<RecordView> viewRecords(PyObject* object);

// One field of the records: its name (borrowed), type (borrowed) and offset.
struct RecordField {
  PyObject* name;
  PyArray_Descr* type;
  npy_intp offset;
};

// Field `position` (in the dtype's order); nothing when there is no such
// field, or the dtype does not describe it, or it does not lie within the record.
std::optional<RecordField> recordField(const RecordView& records, Py_ssize_t position);

// The position of the field named exactly `name`, if any.
std::optional<Py_ssize_t> fieldPosition(const RecordView& records, const char* name);

// A plain value in native byte order (no sub-array), so that its bytes can be read in place.
bool isNativeScalar(const PyArray_Descr* type);
bool isNativeInteger(const PyArray_Descr* type);
bool isNativeDouble(const PyArray_Descr* type);

} // namespace kivopy
