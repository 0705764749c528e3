// PyMesh's save, deep_copy and data_copy.
#include "pymesh_type.hpp"

#include "driver_type.hpp"

#include "Mesh.hpp"

#include <string>

namespace kivopy {

// save(uri=None, drv=None): with a driver the text is the file name as given;
// without one a text holding a colon is a mesh URI, split as the library reads
// it (a quoted path keeps its colons), and any other text, or a URI that is a
// plain path, a file saved with the mesh's own driver.
PyObject* pyMeshSave(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* uri = Py_None;
    PyObject* driver = Py_None;
    parseArguments("save", names, args, kwargs,
                   {{"|uri", &uri, asTextOrNone}, {"drv", &driver, asInstanceOrNone<&DriverType>}});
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
      MeshUriParts parts;
      if (hasColon) parts = splitMeshUri(target.get());
      if (hasColon && PyUnicode_GET_LENGTH(parts.driver.get()) > 0) {
        std::string file = toUtf8(parts.path.get());
        std::string driverName = toUtf8(parts.driver.get());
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

namespace {
PyObject* otherMeshArgument(const char* function, ArgumentNames& names, PyObject* args, PyObject* kwargs) {
  PyObject* other;
  parseArguments(function, names, args, kwargs, {{"other", &other, asInstanceOrNone<&PyMeshType>}});
  return other;
}
} // namespace

// Geometry and projection through the properties of both meshes, in order.
PyObject* pyMeshDeepCopy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* other = otherMeshArgument("deep_copy", names, args, kwargs);
    for (const char* name : {"vertices", "faces", "edges", "projection"}) {
      PyRef value = attribute(other, name);
      setAttribute(self, name, value.get());
    }
    return Py_NewRef(Py_None);
  });
}

// Every group of the other mesh, copied with its datasets by add_group.
PyObject* pyMeshDataCopy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* other = otherMeshArgument("data_copy", names, args, kwargs);
    PyRef groups = attribute(other, "groups");
    PyRef iterator = check(PyObject_GetIter(groups.get()));
    while (PyRef group = PyRef::steal(PyIter_Next(iterator.get()))) callMethod(self, "add_group", {group.get()});
    if (PyErr_Occurred()) throw PythonError{};
    return Py_NewRef(Py_None);
  });
}

} // namespace kivopy
