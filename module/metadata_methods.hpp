// get_metadata and the argument handling of add_metadata, shared by PyMesh
// and DatasetGroup: both read entries through their `metadata` property.
#pragma once

#include "python_helpers.hpp"

#include <string>

namespace kivopy {

// get_metadata(key, encoding="UTF-8"): self.metadata.get(key.encode(encoding)),
// decoded when it is a non-empty value.
PyObject* getMetadataEntry(PyObject* self, PyObject* args, PyObject* kwargs);

// The docstrings of both types' get_metadata and add_metadata.
inline constexpr char getMetadataDoc[] =
    "get_metadata($self, /, key, encoding='UTF-8')\n--\n\nThe metadata value of `key`, decoded (None when missing).";
inline constexpr char addMetadataDoc[] =
    "add_metadata($self, /, key, value, encoding='utf-8')\n--\n\nSets one metadata entry.";

// The arguments of add_metadata(key, value, encoding="utf-8"), each checked
// to be a str or None (borrowed).
struct MetadataArguments {
  PyObject* key;
  PyObject* value;
  PyObject* encoding;
};
MetadataArguments parseMetadataArguments(PyObject* args, PyObject* kwargs);

// What add_metadata hands to the native layer: the one-entry dict
// {key: value} and the encoding as UTF-8 text.
struct MetadataEntry {
  PyRef entry;
  std::string encoding;
};
MetadataEntry metadataEntry(const MetadataArguments& arguments);

} // namespace kivopy
