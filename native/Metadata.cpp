// Encoding of metadata texts shared by meshes and dataset groups.
#include "Metadata.hpp"

namespace kivopy {

PyRef encodeMetadataText(PyObject* text, const char* encoding) {
  if (!PyUnicode_Check(text))
    failFormat(PyExc_TypeError, "metadata keys and values must be str, not %.200s", Py_TYPE(text)->tp_name);
  return check(PyUnicode_AsEncodedString(text, encoding, "~E~"));
}

} // namespace kivopy
