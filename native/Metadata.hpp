// Metadata of a library mesh or dataset group as a dict of bytes, and back.
// Meshes and groups differ only in the library functions that reach it.
#pragma once

#include "python_helpers.hpp"

template <typename Handle>
struct MetadataFunctions {
  int (*count)(Handle);
  const char* (*key)(Handle, int);
  const char* (*value)(Handle, int);
  void (*set)(Handle, const char*, const char*);
};

// A metadata key or value in the caller's encoding. The error handler "~E~"
// does not exist, so a character the codec cannot represent fails.
kivo::PyRef encodeMetadataText(PyObject* text, const char* encoding);

// Every entry, in the library's order, as bytes keys to bytes values.
template <typename Handle>
kivo::PyRef readMetadata(Handle handle, const MetadataFunctions<Handle>& functions) {
  kivo::PyRef metadata = kivo::check(PyDict_New());
  const int count = functions.count(handle);
  for (int i = 0; i < count; ++i) {
    kivo::PyRef key = kivo::check(PyBytes_FromString(functions.key(handle, i)));
    kivo::PyRef value = kivo::check(PyBytes_FromString(functions.value(handle, i)));
    kivo::checkResult(PyDict_SetItem(metadata.get(), key.get(), value.get()));
  }
  return metadata;
}

// Hands every entry of `dict` (None: none) to the library, encoded with
// `encoding`; a status set by one entry does not stop the others.
template <typename Handle>
void writeMetadata(Handle handle, PyObject* dict, const char* encoding, const MetadataFunctions<Handle>& functions) {
  if (!dict || dict == Py_None) return;
  // A snapshot of the entries: a codec written in Python could change the dict.
  kivo::PyRef items = kivo::check(PyDict_Items(dict));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    kivo::PyRef key = encodeMetadataText(PyTuple_GET_ITEM(item, 0), encoding);
    kivo::PyRef value = encodeMetadataText(PyTuple_GET_ITEM(item, 1), encoding);
    functions.set(handle, PyBytes_AS_STRING(key.get()), PyBytes_AS_STRING(value.get()));
  }
}
