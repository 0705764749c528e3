// PyMesh's save, deep_copy and data_copy.
#include "pymesh_type.hpp"

#include "driver_type.hpp"

#include "Mesh.hpp"

#include <string>

namespace kivo {

namespace {

// save(uri=None, drv=None): with a driver the text is the file name as given;
// without one a text holding a colon is a mesh URI (driver, then the quoted
// file) and any other text a file saved with the mesh's own driver.
PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    PyObject* values[2] = {Py_None, Py_None};
    parseArguments("save", args, kwargs, {"uri", "drv"}, 0, values);
    PyObject* uri = values[0];
    PyObject* driver = values[1];
    checkTextArgument(uri, "uri");
    checkArgumentType(driver, &DriverType, "drv", false);
    KIVO_ResetStatus();
    Mesh& mesh = openMesh(self);
    bool saved;
    if (driver != Py_None) {
      std::string file = toUtf8(uri);
      PyRef driverNameObject = attribute(driver, "name");
      std::string driverName = toUtf8(driverNameObject.get());
      saved = mesh.save(file.c_str(), driverName.c_str());
    } else {
      PyRef target;
      if (uri != Py_None && PyUnicode_GET_LENGTH(uri) > 0) {
        setAttribute(self, "uri", uri);
        target = PyRef::borrow(uri);
      } else {
        target = attribute(self, "uri");
      }
      PyRef colon = fromUtf8(":");
      const int hasColon = PySequence_Contains(target.get(), colon.get());
      checkResult(hasColon);
      if (hasColon) {
        PyRef fields = splitMeshUri(target.get());
        PyRef driverField = meshUriField(fields.get(), 0);
        PyRef fileObject = meshUriPath(fields.get());
        std::string file = toUtf8(fileObject.get());
        std::string driverName = toUtf8(driverField.get());
        saved = mesh.save(file.c_str(), driverName.c_str());
      } else {
        std::string file = toUtf8(target.get());
        saved = mesh.save(file.c_str());
      }
    }
    if (!saved) failWithLastStatusName();
    asPyMesh(self)->valid = true;
    return Py_NewRef(Py_None);
  });
}

PyObject* otherMeshArgument(const char* function, PyObject* args, PyObject* kwargs) {
  PyObject* values[1] = {nullptr};
  parseArguments(function, args, kwargs, {"other"}, 1, values);
  checkArgumentType(values[0], &PyMeshType, "other", false);
  return values[0];
}

// Geometry and projection through the properties of both meshes, in order.
PyObject* deepCopy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    PyObject* other = otherMeshArgument("deep_copy", args, kwargs);
    for (const char* name : {"vertices", "faces", "edges", "projection"}) {
      PyRef value = attribute(other, name);
      setAttribute(self, name, value.get());
    }
    return Py_NewRef(Py_None);
  });
}

// Every group of the other mesh, copied with its datasets by add_group.
PyObject* dataCopy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    PyObject* other = otherMeshArgument("data_copy", args, kwargs);
    PyRef groups = attribute(other, "groups");
    PyRef iterator = check(PyObject_GetIter(groups.get()));
    while (PyRef group = PyRef::steal(PyIter_Next(iterator.get()))) callMethod(self, "add_group", {group.get()});
    if (PyErr_Occurred()) throw PythonError{};
    return Py_NewRef(Py_None);
  });
}

} // namespace

PyMethodDef pyMeshSaveMethods[] = {
    {"save", withKeywords(save), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"deep_copy", withKeywords(deepCopy), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"data_copy", withKeywords(dataCopy), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace kivo
