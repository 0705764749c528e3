// Records of NumPy structured arrays (see records.hpp).
#include "records.hpp"

#include "kivo.h"
#include "kivo_internal.h"

#include <cstddef>

namespace kivopy {

bool numpyReady() {
  if (importNumpyCApi()) return true;
  PyErr_Clear();
  KIVO_SetStatus(KIVO_LogError, Err_FailToWriteToDisk, "Could not import numpy.core.multiarray.");
  return false;
}

PyArray_Descr* buildRecordLayout(const std::vector<std::string>& names, const char* format) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
  PyRef nameList = check(PyList_New(count));
  PyRef formatList = check(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PyList_SET_ITEM takes over the reference, so release() gives it up. If a later check throws,
    // the lists are freed with their remaining slots still null, which a list allows.
    PyList_SET_ITEM(nameList.get(), i,
                    check(PyUnicode_FromString(names[static_cast<std::size_t>(i)].c_str())).release());
    PyList_SET_ITEM(formatList.get(), i, check(PyUnicode_FromString(format)).release());
  }
  PyRef description = check(PyDict_New());
  checkResult(PyDict_SetItemString(description.get(), "names", nameList.get()));
  checkResult(PyDict_SetItemString(description.get(), "formats", formatList.get()));
  PyArray_Descr* layout = nullptr;
  // The converter stores a new reference in layout. It is returned raw, so the caller owns it
  // until something like newRecordArray takes it over.
  if (!PyArray_DescrConverter(description.get(), &layout)) throw PythonError{};
  return layout;
}

PyRef newRecordArray(PyArray_Descr* layout, npy_intp length) {
  npy_intp dimension = length > 0 ? length : 0;
  // PyArray_NewFromDescr steals the reference to layout even when it fails, so nothing is released
  // here on either path.
  PyRef array =
      check(PyArray_NewFromDescr(&PyArray_Type, layout, 1, &dimension, nullptr, nullptr, NPY_ARRAY_CARRAY, nullptr));
  // Its records are filled next, every one: a large array's fresh pages are
  // faulted in on the library's threads first.
  PyArrayObject* records = reinterpret_cast<PyArrayObject*>(array.get());
  KIVO_FaultInBuffer(PyArray_DATA(records), static_cast<std::size_t>(PyArray_NBYTES(records)));
  return array;
}

std::optional<RecordView> viewRecords(PyObject* object) {
  if (!PyArray_Check(object)) failConversion(object, "numpy.ndarray");
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* layout = PyArray_DESCR(array);
  // Without fields the names are null and fieldCount() could not read them; without dimensions
  // there is no stride or length 0 to ask for.
  if (!PyDataType_HASFIELDS(layout) || PyArray_NDIM(array) < 1) return std::nullopt;
  // The stride comes from the array, not the record size: a[::2] over 24-byte records has stride
  // 48, so record(3) starts at byte 144. For a reversed slice it is negative.
  return RecordView{array,
                    layout,
                    PyDataType_NAMES(layout),
                    PyArray_BYTES(array),
                    PyArray_STRIDE(array, 0),
                    PyArray_DIM(array, 0),
                    PyArray_NDIM(array)};
}

std::optional<RecordField> recordField(const RecordView& records, Py_ssize_t position) {
  if (position < 0 || position >= records.fieldCount()) return std::nullopt;
  PyObject* name = PyTuple_GET_ITEM(records.names, position);
  PyObject* entry = PyDict_GetItemWithError(PyDataType_FIELDS(records.layout), name);
  // Null means either a missing key or a failed lookup; only the pending Python error tells them
  // apart.
  if (!entry) {
    if (PyErr_Occurred()) throw PythonError{};
    return std::nullopt;
  }
  PyArray_Descr* type = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
  const npy_intp offset = toCount(PyTuple_GET_ITEM(entry, 1));
  // The field's end may equal the record size: in a 24-byte record an 8-byte field fits at offset
  // 16 but not at 17.
  if (offset < 0 || offset + PyDataType_ELSIZE(type) > PyDataType_ELSIZE(records.layout)) return std::nullopt;
  return RecordField{name, type, offset};
}

std::optional<Py_ssize_t> fieldPosition(const RecordView& records, const char* name) {
  for (Py_ssize_t i = 0, n = records.fieldCount(); i < n; ++i)
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(records.names, i), name) == 0) return i;
  return std::nullopt;
}

bool isNativeScalar(const PyArray_Descr* type) {
  // Single-byte types, which have no byte order, pass too. The kind of value is not tested, so
  // strings and objects also pass.
  return !PyDataType_HASSUBARRAY(type) && !PyDataType_HASFIELDS(type) && PyArray_ISNBO(type->byteorder);
}

// Accepts signed and unsigned integers of every width, but not bool, so a reader must still look
// at the element size.
bool isNativeInteger(const PyArray_Descr* type) { return isNativeScalar(type) && PyTypeNum_ISINTEGER(type->type_num); }

bool isNativeDouble(const PyArray_Descr* type) { return isNativeScalar(type) && type->type_num == NPY_DOUBLE; }

} // namespace kivopy
