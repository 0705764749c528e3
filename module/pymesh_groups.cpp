// PyMesh's dataset-group members: groups, group, add_group (a new group by
// name, or a copy of another group with all its datasets) and load_datasets.
#include "pymesh_type.hpp"

#include "dataset_group_type.hpp"

#include "Mesh.hpp"

#include <string>

namespace kivopy {

namespace {

bool isValid(PyObject* self) { return asPyMesh(self)->valid; }

} // namespace

PyObject* getPyMeshGroups(PyObject* self, void*) {
  return boundary([&] {
    if (!isValid(self)) return Py_NewRef(Py_None);
    PyRef countObject = attribute(self, "group_count");
    const Py_ssize_t count = toCount(countObject.get());
    PyRef groups = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef index = check(PyLong_FromSsize_t(i));
      PyRef group = callMethod(self, "group", {index.get()});
      checkResult(PyList_Append(groups.get(), group.get()));
    }
    return groups.release();
  });
}

namespace {

// The first group named `name`, or None; any error of the search counts as not found.
PyRef groupNamed(PyObject* self, PyObject* name) {
  PyRef found = PyRef::borrow(Py_None);
  ignoringExceptions([&] {
    PyRef groups = attribute(self, "groups");
    PyRef iterator = check(PyObject_GetIter(groups.get()));
    while (PyRef group = PyRef::steal(PyIter_Next(iterator.get()))) {
      PyRef groupName = attribute(group.get(), "name");
      if (equals(groupName.get(), name)) {
        found = std::move(group);
        return;
      }
    }
    if (PyErr_Occurred()) throw PythonError{};
  });
  return found;
}

} // namespace

// No range check: an index the mesh has no group for gives the null handle
// the library answers, and the group then reports what the library says for it.
PyObject* pyMeshGroup(PyObject* self, PyObject* selector) {
  return boundary([&] {
    if (!isValid(self)) return Py_NewRef(Py_None);
    if (PyUnicode_CheckExact(selector)) return groupNamed(self, selector).release();
    const int index = toInt32(selector);
    KIVO_DatasetGroupH handle = openMesh(self).datasetGroup(index);
    return newDatasetGroup(handle, self).release();
  });
}

namespace {

// ---- add_group ----

// The driver and file of a mesh URI, split as the library reads it; a plain
// path is stored with the mesh's own driver.
void splitUri(PyObject* self, PyObject* uri, PyRef& driver, PyRef& file) {
  MeshUriParts parts = splitMeshUri(uri);
  driver = PyUnicode_GET_LENGTH(parts.driver.get()) > 0 ? std::move(parts.driver) : attribute(self, "driver_name");
  checkMemberType(driver.get(), &PyUnicode_Type, "unicode");
  file = std::move(parts.path);
}

// The keyword's value (borrowed) when the keyword was given.
PyObject* keyword(PyObject* kwargs, const char* name) { return PyDict_GetItemString(kwargs, name); }

PyObject* copyGroup(PyObject* self, PyObject* source) {
  PyRef copy = call(reinterpret_cast<PyObject*>(&DatasetGroupType));
  PyRef nameObject = attribute(source, "name");
  std::string name = toUtf8(nameObject.get());
  PyRef locationObject = attribute(source, "location");
  const int location = toInt32(locationObject.get());
  PyRef scalarObject = attribute(source, "has_scalar");
  const bool hasScalar = isTrue(scalarObject.get());
  PyRef uriObject = attribute(source, "uri");
  std::string file = toUtf8(uriObject.get());
  // The copy is stored with this mesh's own driver, in the source group's file.
  KIVO_DatasetGroupH handle = openMesh(self).addDatasetGroup(name.c_str(), location, hasScalar, file.c_str());
  fillDatasetGroup(copy.get(), handle, self);
  PyRef countObject = attribute(source, "dataset_count");
  const Py_ssize_t count = toCount(countObject.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef index = check(PyLong_FromSsize_t(i));
    PyRef add = attribute(copy.get(), "add_data");
    PyRef values = callMethod(source, "data", {index.get()});
    PyRef time = callMethod(source, "dataset_time", {index.get()});
    call(add.get(), {values.get(), time.get()});
  }
  return copy.release();
}

PyObject* createGroup(PyObject* self, PyObject* nameObject, PyObject* kwargs) {
  PyObject* locationObject = keyword(kwargs, "location");
  const int location = locationObject ? toInt32(locationObject) : DataOnVertices;

  PyRef driver, file;
  PyObject* uri = keyword(kwargs, "uri");
  PyRef colon = fromUtf8(":");
  int uriHasColon = 0;
  if (uri) {
    uriHasColon = PySequence_Contains(uri, colon.get());
    checkResult(uriHasColon);
  }
  if (uriHasColon) {
    splitUri(self, uri, driver, file);
  } else if (PyObject* fileObject = keyword(kwargs, "file")) {
    checkMemberType(fileObject, &PyUnicode_Type, "unicode");
    file = PyRef::borrow(fileObject);
    PyObject* driverObject = keyword(kwargs, "driver");
    driver = driverObject ? PyRef::borrow(driverObject) : attribute(self, "driver_name");
    checkMemberType(driver.get(), &PyUnicode_Type, "unicode");
  } else if (isValid(self)) {
    PyRef meshUri = attribute(self, "uri");
    splitUri(self, meshUri.get(), driver, file);
  } else {
    fail(PyExc_ValueError, "No valid place to save data");
  }

  PyObject* vector = keyword(kwargs, "vector");
  const bool hasScalar = vector ? !isTrue(vector) : true;

  // Refused before anything is made: the library would keep a shorter name.
  std::string name = toWholeUtf8(nameObject, "group name");
  std::string fileText = toWholeUtf8(file.get(), "file name");
  std::string driverText = toWholeUtf8(driver.get(), "driver name");
  PyRef created = call(reinterpret_cast<PyObject*>(&DatasetGroupType));
  KIVO_DatasetGroupH handle = openMesh(self).addDatasetGroup(name.c_str(), location, hasScalar, fileText.c_str(),
                                                             KIVO_driverFromName(driverText.c_str()));
  fillDatasetGroup(created.get(), handle, self);
  PyRef status = lastStatus();
  PyRef zero = fromInt(0);
  if (!equals(status.get(), zero.get())) {
    PyRef name = statusName(status.get());
    failFormat(PyExc_ValueError, "Group creation error : %S", name.get());
  }
  return created.release();
}

} // namespace

PyObject* pyMeshAddGroup(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* arg;
    PyRef options;
    parseArguments("add_group", names, args, kwargs, {{"arg", &arg, asObject}}, &options);
    KIVO_ResetStatus();
    if (Py_IS_TYPE(arg, &DatasetGroupType)) return copyGroup(self, arg);
    return createGroup(self, arg, options.get());
  });
}

namespace {

// ---- load_datasets ----

// A path for the library: str (in the file-system encoding) or bytes, or an
// os.PathLike object giving either; an embedded NUL is refused.
std::string pathArgument(PyObject* path) {
  PyRef fsPath = check(PyOS_FSPath(path));
  PyRef encoded = PyUnicode_Check(fsPath.get()) ? check(PyUnicode_EncodeFSDefault(fsPath.get())) : std::move(fsPath);
  std::string text = toUtf8(encoded.get());
  if (text.find('\0') != std::string::npos) fail(PyExc_ValueError, "embedded null byte");
  return text;
}

} // namespace

PyObject* pyMeshLoadDatasets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* pathObject;
    parseArguments("load_datasets", names, args, kwargs, {{"path", &pathObject, asObject}});
    std::string path = pathArgument(pathObject);
    if (!openMesh(self).loadDatasets(path.c_str())) failWithLastStatusName();
    return Py_NewRef(Py_None);
  });
}

} // namespace kivopy
