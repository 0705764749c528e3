// The Datasource type: one mesh source and the driver chosen for it; lists
// the source's mesh URIs, loads them and makes new meshes for it.
#include "module_parts.hpp"
#include "driver_type.hpp"
#include "pymesh_type.hpp"

#include "kivo.h"

namespace kivopy {

namespace {

// Implements a Python object that pairs a mesh source's text with a driver name, both settled once
// in newDatasource and only read afterwards. Construction takes the driver from the caller, else
// from the library's own listing of the file, else from the file suffix. The listing runs from
// meshNameString through getMeshes, and both load and the driver choice read it back through the
// Python attribute, so an override in a subclass takes effect. load and addMesh then build URI
// text from the two members and hand it to PyMesh.
struct DatasourceObject {
  PyObject_HEAD PyObject* uri; // exact str: str() of the constructor's uri
  PyObject* driver_name;       // exact str or None
};

PyTypeObject DatasourceType = staticTypeObject();

DatasourceObject* asDatasource(PyObject* self) { return reinterpret_cast<DatasourceObject*>(self); }

// A text member of the object: exactly a str or None.
void replaceText(PyObject*& member, PyObject* value) {
  // The check comes before the replacement, so a refused value leaves the old member in place.
  checkMemberType(value, &PyUnicode_Type, "unicode");
  replaceReference(member, value);
}

// The driver of the first mesh the library lists for an existing file; any
// Exception on the way leaves the choice to the suffix.
bool chooseDriverFromListing(PyObject* self, PyObject* path) {
  // Set only after the name is stored: both an early return and a swallowed exception leave it
  // false, and the caller goes on to the suffix.
  bool chosen = false;
  ignoringExceptions([&] {
    PyRef isFile = callMethod(path, "is_file");
    if (!isTrue(isFile.get())) return;
    // This ends in meshNameString, which reads the uri member, so uri must be set before this
    // function is called.
    PyRef meshes = attribute(self, "meshes");
    if (!isTrue(meshes.get())) return;
    PyRef zero = fromInt(0);
    PyRef first = check(PyObject_GetItem(meshes.get(), zero.get()));
    MeshUriParts parts = splitMeshUri(first.get());
    replaceText(asDatasource(self)->driver_name, parts.driver.get());
    chosen = true;
  });
  return chosen;
}

// The first driver whose filters contain the path's suffix (a substring test).
bool chooseDriverFromSuffix(PyObject* self, PyObject* path) {
  PyRef suffix = attribute(path, "suffix");
  PyRef drivers = callModuleName("drivers");
  PyRef iterator = check(PyObject_GetIter(drivers.get()));
  while (PyRef driver = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef filters = attribute(driver.get(), "filters");
    // An error gives -1, which would count as true below, so it is checked first. With filters
    // held as text, a suffix of .ab is also found in *.abc, and the earliest such driver wins.
    int contains = PySequence_Contains(filters.get(), suffix.get());
    checkResult(contains);
    if (contains) {
      PyRef name = attribute(driver.get(), "name");
      replaceText(asDatasource(self)->driver_name, name.get());
      return true;
    }
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) throw PythonError{};
  return false;
}

PyObject* newDatasource(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* uri;
    PyObject* driverName = Py_None;
    parseArguments("__cinit__", names, args, kwargs,
                   {{"uri", &uri, asObject}, {"|driver_name", &driverName, asTextOrNone}});
    PyRef self = check(type->tp_alloc(type, 0));
    DatasourceObject* source = asDatasource(self.get());
    // Both members hold None before the first step that can throw, so no later code meets a null
    // member.
    source->uri = Py_NewRef(Py_None);
    source->driver_name = Py_NewRef(Py_None);

    PyRef uriText = check(PyObject_Str(uri));
    replaceText(source->uri, uriText.get());
    // Built from the caller's object, not from its text, and before the driver is looked at: a uri
    // that Path refuses fails the construction even when a driver is named.
    PyRef path = callModuleName("Path", {uri});
    // An empty name counts as not given. A non-empty one is stored without being looked up among
    // the library's drivers.
    if (driverName != Py_None && PyUnicode_GET_LENGTH(driverName) > 0) {
      replaceText(source->driver_name, driverName);
      return self.release();
    }
    if (chooseDriverFromListing(self.get(), path.get())) return self.release();
    if (chooseDriverFromSuffix(self.get(), path.get())) return self.release();
    fail(PyExc_ValueError, "Cannot Create Mesh");
  });
}

// The members are str or None and cannot form a reference cycle, so the type does without garbage
// collector support and dropping the two references is enough.
void deallocDatasource(PyObject* self) {
  DatasourceObject* source = asDatasource(self);
  Py_CLEAR(source->uri);
  Py_CLEAR(source->driver_name);
  Py_TYPE(self)->tp_free(self);
}

PyObject* meshNameString(PyObject* self, PyObject*) {
  return boundary([&] {
    std::string uri = toUtf8(asDatasource(self)->uri);
    return fromUtf8(KIVO_MeshNames(uri.c_str())).release();
  });
}

// Whatever goes wrong while listing, the answer is an empty list.
PyObject* getMeshes(PyObject* self, void*) {
  return boundary([&] {
    PyRef meshes;
    const bool listed = ignoringExceptions(
        [&] {
          PyRef names = callMethod(self, "mesh_name_string");
          PyRef separator = fromUtf8(";;");
          meshes = callMethod(names.get(), "split", {separator.get()});
        },
        true);
    return listed ? meshes.release() : PyList_New(0);
  });
}

PyObject* load(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    // The default is a real Python int held for the whole call, because arg only borrows it;
    // load() therefore takes the same path as load(0).
    PyRef defaultIndex = fromInt(0);
    PyObject* arg = defaultIndex.get();
    parseArguments("load", names, args, kwargs, {{"|arg", &arg, asObject}});
    PyRef chosen = PyRef::borrow(arg);
    // Normal list indexing applies: -1 picks the last mesh and an index past the end raises
    // IndexError. A bool is not an exact int, so it goes on to PyMesh unchanged, as a URI text
    // does.
    if (PyLong_CheckExact(chosen.get())) {
      PyRef meshes = attribute(self, "meshes");
      chosen = check(PyObject_GetItem(meshes.get(), chosen.get()));
    } else if (PyObject_TypeCheck(chosen.get(), &DriverType)) {
      // A driver loads the source's file with that driver (which must read
      // it), rather than making an empty mesh that looks loaded.
      PyRef driverName = attribute(chosen.get(), "name");
      // A driver named D and the uri a:b.x give D:"a:b.x"; the quotes keep a colon in the path
      // from being read as a separator.
      chosen = check(PyUnicode_FromFormat("%S:\"%U\"", driverName.get(), asDatasource(self)->uri));
    }
    return call(reinterpret_cast<PyObject*>(&PyMeshType), {chosen.get()}).release();
  });
}

PyObject* addMesh(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* name = Py_None;
    parseArguments("add_mesh", names, args, kwargs, {{"|name", &name, asTextOrNone}});
    DatasourceObject* source = asDatasource(self);
    PyRef driverText = check(PyObject_Str(source->driver_name));
    // With driver D, uri a.x and name m the result is D:"a.x":m; without a name, or with an empty
    // one, it stays D:"a.x".
    PyRef uri = check(PyUnicode_FromFormat("%U:\"%U\"", driverText.get(), source->uri));
    if (name != Py_None && PyUnicode_GET_LENGTH(name) > 0) uri = check(PyUnicode_FromFormat("%U:%U", uri.get(), name));
    // PyMesh gets the driver name alone, which makes an empty mesh. The URI is attached
    // afterwards, since passing it to the constructor would ask for a load.
    PyRef mesh = call(reinterpret_cast<PyObject*>(&PyMeshType), {source->driver_name});
    setAttribute(mesh.get(), "uri", uri.get());
    return mesh.release();
  });
}

// Equal when the uri texts are; another object is compared by its uri attribute.
PyObject* compareDatasources(PyObject* self, PyObject* other, int operation) {
  // Ordering is left to Python, which raises TypeError when the other operand does not support it
  // either.
  if (operation != Py_EQ && operation != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return boundary([&] {
    PyRef otherUri =
        PyObject_TypeCheck(other, &DatasourceType) ? PyRef::borrow(asDatasource(other)->uri) : attribute(other, "uri");
    const bool equal = equals(asDatasource(self)->uri, otherUri.get());
    return fromBool(operation == Py_EQ ? equal : !equal).release();
  });
}

PyGetSetDef datasourceProperties[] = {
    {"meshes", getMeshes, nullptr, "Returns a list of mesh uris", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef datasourceMethods[] = {
    {"mesh_name_string", meshNameString, METH_NOARGS,
     "mesh_name_string($self, /)\n--\n\nThe library's list of mesh URIs, joined by two semicolons."},
    {"load", withKeywords(load), METH_VARARGS | METH_KEYWORDS,
     "load($self, /, arg=0)\n--\n\nLoads the mesh of that index in `meshes` (or that URI) as a PyMesh."},
    {"add_mesh", withKeywords(addMesh), METH_VARARGS | METH_KEYWORDS,
     "add_mesh($self, /, name=None)\n--\n\nA new, empty PyMesh of the source's driver, for this source."},
    KIVOPY_PICKLING_REFUSAL(cinitPicklingMessage),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

void readyDatasourceType(PyObject* module) {
  // The type object is static and outlives a single module object; a repeated call must not refill
  // a type already in use.
  if (!(DatasourceType.tp_flags & Py_TPFLAGS_READY)) {
    DatasourceType.tp_name = "kivo.libkivopython.Datasource";
    DatasourceType.tp_doc = "A mesh file and the driver that reads it: lists its meshes and loads them.";
    DatasourceType.tp_basicsize = sizeof(DatasourceObject);
    DatasourceType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    DatasourceType.tp_new = newDatasource;
    DatasourceType.tp_dealloc = deallocDatasource;
    DatasourceType.tp_richcompare = compareDatasources;
    // Equality goes by uri text, so hashing is switched off outright: hash() raises TypeError, and
    // instances cannot be dict keys or set members.
    DatasourceType.tp_hash = PyObject_HashNotImplemented;
    DatasourceType.tp_methods = datasourceMethods;
    DatasourceType.tp_getset = datasourceProperties;
  }
  // Outside the guard, because every module object needs its own entry even when the type is
  // already set up.
  addType(module, &DatasourceType, "Datasource");
}

} // namespace kivopy
