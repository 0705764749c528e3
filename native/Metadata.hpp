// Metadata of a library mesh or dataset group as a dict of bytes, and back.
// Meshes and groups differ only in the library functions that reach it.
#pragma once

#include "python_helpers.hpp"

#include <utility>
#include <vector>

namespace kivopy {

template <typename Handle>
struct MetadataFunctions {
  int (*count)(Handle);
  const char* (*key)(Handle, int);
  const char* (*value)(Handle, int);
  void (*set)(Handle, const char*, const char*);
};

// A metadata key or value in the caller's encoding: a character the codec
// cannot represent raises its UnicodeEncodeError, and an encoded NUL byte a
// ValueError (the library would keep only the text before it).
PyRef encodeMetadataText(PyObject* text, const char* encoding);

// Every entry, in the library's order, as bytes keys to bytes values.
template <typename Handle>
PyRef readMetadata(Handle handle, const MetadataFunctions<Handle>& functions) {
  PyRef metadata = check(PyDict_New());
  const int count = functions.count(handle);
  for (int i = 0; i < count; ++i) {
    PyRef key = check(PyBytes_FromString(functions.key(handle, i)));
    PyRef value = check(PyBytes_FromString(functions.value(handle, i)));
    checkResult(PyDict_SetItem(metadata.get(), key.get(), value.get()));
  }
  return metadata;
}

// Hands every entry of `dict` (None: none) to the library, encoded with
// `encoding`; a status set by one entry does not stop the others. All are
// encoded first, so an entry that cannot be changes nothing.
template <typename Handle>
void writeMetadata(Handle handle, PyObject* dict, const char* encoding, const MetadataFunctions<Handle>& functions) {
  if (!dict || dict == Py_None) return;
  // A snapshot of the entries: a codec written in Python could change the dict.
  PyRef items = check(PyDict_Items(dict));
  std::vector<std::pair<PyRef, PyRef>> encoded;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyRef key = encodeMetadataText(PyTuple_GET_ITEM(item, 0), encoding);
    PyRef value = encodeMetadataText(PyTuple_GET_ITEM(item, 1), encoding);
    encoded.emplace_back(std::move(key), std::move(value));
  }
  for (const auto& [key, value] : encoded)
    functions.set(handle, PyBytes_AS_STRING(key.get()), PyBytes_AS_STRING(value.get()));
}

} // namespace kivopy
