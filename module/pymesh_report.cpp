// PyMesh's comparison by geometry and its info() report.
#include "pymesh_type.hpp"

namespace kivopy {

// The report, one print() per line; a line that cannot be built stops the
// report after the lines already printed.
PyObject* pyMeshInfo(PyObject* self, PyObject*) {
  return boundary([&] {
    PyMeshObject* mesh = asPyMesh(self);
    auto printLine = [](PyRef line) { callModuleName("print", {line.get()}); };
    PyRef driverName = attribute(self, "driver_name");
    printLine(check(PyUnicode_FromFormat("Driver : %S", driverName.get())));
    printLine(check(PyUnicode_FromFormat("File : %S", mesh->path)));
    printLine(check(PyUnicode_FromFormat("Mesh Name : %S", mesh->mesh_name)));
    printLine(check(PyUnicode_FromFormat("Is valid ? : %s", mesh->valid ? "True" : "False")));
    PyRef metadata = attribute(self, "metadata");
    printLine(check(PyUnicode_FromFormat("Metadata : %S", metadata.get())));
    PyRef projection = attribute(self, "projection");
    printLine(check(PyUnicode_FromFormat("CRS : %S", projection.get())));
    PyRef groups = attribute(self, "groups");
    PyRef names = check(PyList_New(0));
    PyRef iterator = check(PyObject_GetIter(groups.get()));
    while (PyRef group = PyRef::steal(PyIter_Next(iterator.get()))) {
      PyRef name = attribute(group.get(), "name");
      checkResult(PyList_Append(names.get(), name.get()));
    }
    if (PyErr_Occurred()) throw PythonError{};
    printLine(check(PyUnicode_FromFormat("Groups : %S", names.get())));
    return Py_NewRef(Py_None);
  });
}

namespace {

// npy.array_equal of vertices, then faces, then edges; the first falsy
// result is the answer, else the last one.
PyRef geometryEqual(PyObject* self, PyObject* other) {
  PyRef result;
  for (const char* name : {"vertices", "faces", "edges"}) {
    PyRef mine = attribute(self, name);
    PyRef theirs = attribute(other, name);
    PyRef numpy = moduleName("npy");
    result = callMethod(numpy.get(), "array_equal", {mine.get(), theirs.get()});
    if (!isTrue(result.get())) break;
  }
  return result;
}

} // namespace

PyObject* comparePyMeshes(PyObject* self, PyObject* other, int operation) {
  if (operation != Py_EQ && operation != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return boundary([&] {
    PyRef result = geometryEqual(self, other);
    if (operation == Py_EQ) return result.release();
    return fromBool(!isTrue(result.get())).release();
  });
}

} // namespace kivopy
