// Encoding of metadata texts shared by meshes and dataset groups.
#include "Metadata.hpp"

#include <cstddef>
#include <cstring>

namespace kivopy {

PyRef encodeMetadataText(PyObject* text, const char* encoding) {
  if (!PyUnicode_Check(text))
    failFormat(PyExc_TypeError, "metadata keys and values must be str, not %.200s", Py_TYPE(text)->tp_name);
  PyRef encoded = check(PyUnicode_AsEncodedString(text, encoding, "strict"));
  const char* bytes = PyBytes_AS_STRING(encoded.get());
  // The search covers the full encoded length, which excludes the terminator a bytes object keeps,
  // so zero bytes made by the codec count too: "A" in UTF-16 contains one and is refused.
  if (std::memchr(bytes, '\0', static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))))
    failFormat(PyExc_ValueError, "metadata text with an embedded NUL character: %R", text);
  return encoded;
}

} // namespace kivopy
