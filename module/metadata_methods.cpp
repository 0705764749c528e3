#include "metadata_methods.hpp"

namespace kivo {

PyObject* getMetadataEntry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    PyRef defaultEncoding = fromUtf8("UTF-8");
    PyObject* values[2] = {nullptr, defaultEncoding.get()};
    parseArguments("get_metadata", args, kwargs, {"key", "encoding"}, 1, values);
    checkTextArgument(values[0], "key");
    checkTextArgument(values[1], "encoding");
    PyRef encodingKeyword = check(PyDict_New());
    checkResult(PyDict_SetItemString(encodingKeyword.get(), "encoding", values[1]));
    // In the order of self.metadata.get(key.encode(encoding=encoding)).
    PyRef metadata = attribute(self, "metadata");
    PyRef get = attribute(metadata.get(), "get");
    PyRef encode = attribute(values[0], "encode");
    PyRef key = call(encode.get(), {}, encodingKeyword.get());
    PyRef found = call(get.get(), {key.get()});
    if (!isTrue(found.get())) return found.release();
    PyRef decode = attribute(found.get(), "decode");
    return call(decode.get(), {}, encodingKeyword.get()).release();
  });
}

MetadataEntry parseMetadataEntry(PyObject* args, PyObject* kwargs) {
  PyRef defaultEncoding = fromUtf8("utf-8");
  PyObject* values[3] = {nullptr, nullptr, defaultEncoding.get()};
  parseArguments("add_metadata", args, kwargs, {"key", "value", "encoding"}, 2, values);
  checkTextArgument(values[0], "key");
  checkTextArgument(values[1], "value");
  checkTextArgument(values[2], "encoding");
  PyRef entry = check(PyDict_New());
  checkResult(PyDict_SetItem(entry.get(), values[0], values[1]));
  return {std::move(entry), toUtf8(values[2])};
}

} // namespace kivo
