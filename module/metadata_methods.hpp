// get_metadata and the argument handling of add_metadata, shared by PyMesh
// and DatasetGroup: both read entries through their `metadata` property.
#pragma once

#include "python_helpers.hpp"

#include <string>

namespace kivo {

// get_metadata(key, encoding="UTF-8"): self.metadata.get(key.encode(encoding)),
// decoded when it is a non-empty value.
PyObject* getMetadataEntry(PyObject* self, PyObject* args, PyObject* kwargs);

// The checked arguments of add_metadata(key, value, encoding="utf-8"): the
// one-entry dict {key: value} and the encoding as UTF-8 text.
struct MetadataEntry {
  PyRef entry;
  std::string encoding;
};
MetadataEntry parseMetadataEntry(PyObject* args, PyObject* kwargs);

} // namespace kivo
