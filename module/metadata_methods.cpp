// get_metadata and add_metadata's arguments (see metadata_methods.hpp).
#include "metadata_methods.hpp"

namespace kivopy {

namespace {
// The default encodings, made once.
PyObject* text(PyObject*& cached, const char* value) {
  // `cached` is a static variable of the caller and keeps one reference for the life of the
  // process, so the result is borrowed. If creation fails it stays null, and the next call tries
  // again.
  if (!cached) cached = check(PyUnicode_InternFromString(value)).release();
  return cached;
}
} // namespace

PyObject* getMetadataEntry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    static PyObject* defaultEncoding = nullptr;
    PyObject* key;
    PyObject* encoding = text(defaultEncoding, "UTF-8");
    parseArguments("get_metadata", names, args, kwargs,
                   {{"key", &key, asTextOrNone}, {"|encoding", &encoding, asTextOrNone}});
    PyRef encodingKeyword = check(PyDict_New());
    checkResult(PyDict_SetItemString(encodingKeyword.get(), "encoding", encoding));
    // In the order of self.metadata.get(key.encode(encoding=encoding)).
    PyRef metadata = attribute(self, "metadata");
    PyRef get = attribute(metadata.get(), "get");
    // None passes the argument check but has no `encode`, so a key of None raises AttributeError
    // here.
    PyRef encode = attribute(key, "encode");
    PyRef encodedKey = call(encode.get(), {}, encodingKeyword.get());
    PyRef found = call(get.get(), {encodedKey.get()});
    // A missing key gives None and an empty value stays as stored; both are returned without
    // decoding.
    if (!isTrue(found.get())) return found.release();
    PyRef decode = attribute(found.get(), "decode");
    return call(decode.get(), {}, encodingKeyword.get()).release();
  });
}

// The pointers are borrowed from the call's arguments, or from the static default for the
// encoding, so they must be used while `args` and `kwargs` are alive.
MetadataArguments parseMetadataArguments(PyObject* args, PyObject* kwargs) {
  static ArgumentNames names;
  static PyObject* defaultEncoding = nullptr;
  MetadataArguments arguments{nullptr, nullptr, text(defaultEncoding, "utf-8")};
  parseArguments("add_metadata", names, args, kwargs,
                 {{"key", &arguments.key, asTextOrNone},
                  {"value", &arguments.value, asTextOrNone},
                  {"|encoding", &arguments.encoding, asTextOrNone}});
  return arguments;
}

MetadataEntry metadataEntry(const MetadataArguments& arguments) {
  PyRef entry = check(PyDict_New());
  // The dict holds its own references to key and value.
  checkResult(PyDict_SetItem(entry.get(), arguments.key, arguments.value));
  return {std::move(entry), toUtf8(arguments.encoding)};
}

} // namespace kivopy
