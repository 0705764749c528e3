// The PyMesh type: construction from nothing, a driver, a driver name or a
// mesh URI; the context manager; URI, counts, projection, extent, driver
// name and metadata; the geometry properties; the type's tables, which also
// list the members defined in the other PyMesh files.
#include "pymesh_type.hpp"

#include "driver_type.hpp"
#include "metadata_methods.hpp"
#include "module_parts.hpp"
#include "numpy_api.hpp"

#include "Mesh.hpp"

#include <optional>
#include <string>

namespace kivopy {

// Gives Python an object that owns one native mesh, and fills in the type that exposes it.
// newPyMesh sets the fields and construct picks the native constructor; from then on thisptr holds
// the mesh and valid marks it usable. closeMesh ends its life, called from __exit__ or
// deallocation. Counts, projection, extent, driver name and geometry test valid first, so a closed
// mesh gives None or ignores the assignment, while the metadata property goes straight to openMesh
// and raises. Helpers signal failure by throwing, so code that calls them from a Python entry
// point runs inside boundary or propertySetter.
PyTypeObject PyMeshType = staticTypeObject();

// Tests the pointer, not valid, so a mesh whose construction has not finished is still reachable
// here. The reference lasts only until closeMesh runs and must not be kept across calls.
Mesh& openMesh(PyObject* self) {
  Mesh* mesh = asPyMesh(self)->thisptr;
  if (!mesh) fail(PyExc_ValueError, "Mesh is closed");
  return *mesh;
}

namespace {

// ---- construction and destruction ----

// Does `name` equal the name of one of the library's drivers?
bool namesADriver(PyObject* name) {
  PyRef drivers = callModuleName("drivers");
  PyRef iterator = check(PyObject_GetIter(drivers.get()));
  // PyIter_Next returns null both at the end and on an error, so the loop ends the same way for
  // either and the check after it tells them apart.
  while (PyRef driver = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef driverName = attribute(driver.get(), "name");
    if (equals(name, driverName.get())) return true;
  }
  if (PyErr_Occurred()) throw PythonError{};
  return false;
}

// The cast checks nothing: the caller must already know that the object is a DriverType instance,
// either by testing it or by having just created it through that type.
KIVO_DriverH driverHandle(PyObject* driver) { return reinterpret_cast<DriverObject*>(driver)->handle; }

void construct(PyObject* self, PyObject* args) {
  PyMeshObject* mesh = asPyMesh(self);
  KIVO_ResetStatus();
  // This branch returns before the try block and the final status check, so a failure here keeps
  // its own exception instead of becoming "Mesh Creation Error".
  if (PyTuple_GET_SIZE(args) == 0) {
    PyRef name = fromUtf8("PLY");
    PyRef driver = call(reinterpret_cast<PyObject*>(&DriverType), {name.get()});
    mesh->thisptr = new Mesh(driverHandle(driver.get()));
    mesh->valid = true;
    return;
  }
  PyObject* source = PyTuple_GET_ITEM(args, 0);
  try {
    // The exact check sends an instance of a str subclass to the driver branch, where the type
    // test refuses it.
    if (!PyUnicode_CheckExact(source)) {
      if (!PyObject_TypeCheck(source, &DriverType)) failConversion(source, DriverType.tp_name);
      mesh->thisptr = new Mesh(driverHandle(source));
    } else if (namesADriver(source)) {
      PyRef driver = call(reinterpret_cast<PyObject*>(&DriverType), {source});
      mesh->thisptr = new Mesh(driverHandle(driver.get()));
    } else {
      // Going through the uri property fills path and mesh_name before loading. A text without a
      // colon, such as mesh.ply, leaves both at None, yet the full text is still what the native
      // constructor receives.
      setAttribute(self, "uri", source);
      std::string uri = toUtf8(source);
      mesh->thisptr = new Mesh(uri.c_str());
      // The constructor can return normally with a Python exception set; throwing here routes that
      // case into the same handler as the other failures.
      if (PyErr_Occurred()) throw PythonError{};
    }
  } catch (...) {
    failReplacing(PyExc_ValueError, "Mesh Creation Error");
  }
  // Warnings count as failures too.
  checkLastStatus();
  // Set last, so an object whose load reported a failure never counts as valid even though thisptr
  // may already be set.
  mesh->valid = true;
}

// All the work is done in tp_new rather than tp_init, so the mesh exists before the __init__ of a
// Python subclass runs.
PyObject* newPyMesh(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    refuseKeywords("__cinit__", kwargs);
    PyRef self = check(type->tp_alloc(type, 0));
    PyMeshObject* mesh = asPyMesh(self.get());
    // The fields need proper values before construct runs: if it throws, releasing self leads to
    // deallocPyMesh, which reads them, and getUri expects None rather than null for an unset path
    // or name.
    mesh->thisptr = nullptr;
    mesh->valid = false;
    mesh->path = Py_NewRef(Py_None);
    mesh->mesh_name = Py_NewRef(Py_None);
    construct(self.get(), args);
    return self.release();
  });
}

// Closes the library mesh. The pointer is cleared first, so that code run by
// releasing the cached arrays never sees a half-destroyed mesh.
void closeMesh(PyMeshObject* mesh) {
  // A second call finds a null pointer, and deleting null does nothing, so deallocation after
  // __exit__ does not destroy the mesh twice.
  Mesh* native = mesh->thisptr;
  mesh->thisptr = nullptr;
  mesh->valid = false;
  delete native;
}

void deallocPyMesh(PyObject* self) {
  PyMeshObject* mesh = asPyMesh(self);
  {
    // Deallocation can happen while an exception is on its way out, for instance when construct
    // has failed; destroying the mesh must not disturb it.
    SavedException pending;
    // A mesh whose construction failed after loading is destroyed too.
    closeMesh(mesh);
  }
  Py_CLEAR(mesh->path);
  Py_CLEAR(mesh->mesh_name);
  // Taken from the object's actual type, since a Python subclass can allocate, and so must free,
  // its instances differently from PyMeshType.
  Py_TYPE(self)->tp_free(self);
}

// ---- context manager ----

PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject *type, *value, *traceback;
    parseArguments("__exit__", names, args, kwargs,
                   {{"type", &type, asObject}, {"value", &value, asObject}, {"traceback", &traceback, asObject}});
    closeMesh(asPyMesh(self));
    // False tells the with statement not to swallow an exception raised in its body.
    return Py_NewRef(Py_False);
  });
}

// ---- URI ----

PyObject* getUri(PyObject* self, void*) {
  return boundary([&] {
    PyMeshObject* mesh = asPyMesh(self);
    // Read as an attribute, which is None once the mesh is closed, so the URI can still be built:
    // with path a.ply it becomes None:"a.ply".
    PyRef driverName = attribute(self, "driver_name");
    PyRef driverText = check(PyObject_Str(driverName.get()));
    PyRef pathText = mesh->path == Py_None ? fromUtf8("None") : PyRef::borrow(mesh->path);
    PyRef uri = check(PyUnicode_FromFormat("%U:\"%U\"", driverText.get(), pathText.get()));
    // With driver PLY, path a.ply and mesh name m the result is PLY:"a.ply":m; a name that is None
    // or empty adds no trailing colon.
    if (PyUnicode_Check(mesh->mesh_name) && PyUnicode_GET_LENGTH(mesh->mesh_name) > 0)
      uri = check(PyUnicode_FromFormat("%U:%U", uri.get(), mesh->mesh_name));
    return uri.release();
  });
}

// A text with a colon is split as the library reads a mesh URI: its path and
// (when it names one) its mesh name are kept, its driver is not.
int setUri(PyObject* self, PyObject* value, void*) {
  return propertySetter(value, [&](PyObject* uri) {
    PyMeshObject* mesh = asPyMesh(self);
    PyRef colon = fromUtf8(":");
    int contains = PySequence_Contains(uri, colon.get());
    // Must come before the test below: an error is -1, which would otherwise pass as "contains a
    // colon".
    checkResult(contains);
    // A text without a colon is accepted but changes nothing, so the earlier path and mesh name
    // remain.
    if (!contains) return;
    // Splitting comes before either field is replaced, so a failure in it leaves both as they
    // were.
    MeshUriParts parts = splitMeshUri(uri);
    replaceReference(mesh->path, parts.path.get());
    // Without a mesh name the previous one stays.
    if (parts.meshName) replaceReference(mesh->mesh_name, parts.meshName.get());
  });
}

// ---- counts, texts, extent ----

template <int (Mesh::*Count)() const>
PyObject* getCount(PyObject* self, void*) {
  // The member function is a template argument because the property table needs plain function
  // pointers; each count property gets its own instance.
  return boundary([&] {
    if (!asPyMesh(self)->valid) return Py_NewRef(Py_None);
    return fromInt((openMesh(self).*Count)()).release();
  });
}

PyObject* getProjection(PyObject* self, void*) {
  return boundary([&] {
    if (!asPyMesh(self)->valid) return Py_NewRef(Py_None);
    return fromUtf8(openMesh(self).projection()).release();
  });
}

int setProjection(PyObject* self, PyObject* value, void*) {
  return propertySetter(value, [&](PyObject* projection) {
    // Checked before the closed test, so a wrong type is refused even on a closed mesh, whereas
    // valid text is then silently ignored.
    checkTextArgument(projection, "proj");
    if (!asPyMesh(self)->valid) return;
    std::string text = toUtf8(projection);
    int status = openMesh(self).setProjection(text.c_str());
    if (status != 0) failWithStatusName(status);
  });
}

PyObject* getExtent(PyObject* self, void*) {
  return boundary([&] {
    if (!asPyMesh(self)->valid) return Py_NewRef(Py_None);
    // Filled through pointers by the native call; the zeros keep the result defined for any bound
    // it does not write.
    double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
    openMesh(self).extent(&minX, &maxX, &minY, &maxY);
    return check(Py_BuildValue("(dddd)", minX, maxX, minY, maxY)).release();
  });
}

PyObject* getDriverName(PyObject* self, void*) {
  return boundary([&] {
    if (!asPyMesh(self)->valid) return Py_NewRef(Py_None);
    return fromUtf8(openMesh(self).driverName()).release();
  });
}

// ---- metadata ----

PyObject* getMetadata(PyObject* self, void*) {
  return boundary([&] { return openMesh(self).getMetadata().release(); });
}

int setMetadata(PyObject* self, PyObject* value, void*) {
  return propertySetter(value, [&](PyObject* metadata) {
    checkMemberType(metadata, &PyDict_Type, "dict");
    // The property has no place for an encoding argument, so it is fixed to UTF-8; add_metadata
    // passes the one from its arguments.
    if (openMesh(self).setMetadata(metadata, "utf-8") != 0) failWithLastStatusName();
  });
}

PyObject* addMetadataEntry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    // Parsed first, so wrong arguments raise even when the mesh is closed.
    MetadataArguments arguments = parseMetadataArguments(args, kwargs);
    // A closed mesh does nothing, before anything is converted.
    if (!asPyMesh(self)->valid) return Py_NewRef(Py_None);
    MetadataEntry metadata = metadataEntry(arguments);
    if (openMesh(self).setMetadata(metadata.entry.get(), metadata.encoding.c_str()) != 0) failWithLastStatusName();
    return Py_NewRef(Py_None);
  });
}

// ---- geometry ----

template <PyObject* (Mesh::*Get)()>
PyObject* getGeometry(PyObject* self, void*) {
  return boundary([&] {
    if (!asPyMesh(self)->valid) return Py_NewRef(Py_None);
    // The native getter hands out a reference it keeps itself; without the extra one, the caller's
    // release would take away the mesh's own.
    return Py_NewRef((openMesh(self).*Get)());
  });
}

// Setter rules shared by the three geometry properties; `convert` runs only
// for an array on a live mesh and returns the native success flag.
template <typename Convert>
int setGeometry(PyObject* self, PyObject* value, const char* property, Convert&& convert) {
  return propertySetter(value, [&](PyObject* array) {
    checkArgumentType(array, arrayType(), property, false);
    if (!asPyMesh(self)->valid) return;
    // None gets past the type check above, so it is refused here; on a closed mesh it is ignored
    // like any other accepted value.
    if (array == Py_None) failConversion(array, "numpy.ndarray");
    if (!convert(openMesh(self), array)) failWithLastStatusName();
  });
}

int setVertices(PyObject* self, PyObject* value, void*) {
  return setGeometry(self, value, "vertices", [](Mesh& mesh, PyObject* array) { return mesh.addVertices(array); });
}

int setEdges(PyObject* self, PyObject* value, void*) {
  return setGeometry(self, value, "edges", [](Mesh& mesh, PyObject* array) { return mesh.addEdges(array); });
}

// The number of vertex indices the way NumPy counts it: the records as lists,
// stacked with npy.array, summed along axis 0, element 0 as an int.
int sumFirstFieldWithNumpy(PyObject* numpy, PyObject* array) {
  PyRef shape = attribute(array, "shape");
  PyRef zero = fromInt(0);
  PyRef length = check(PyObject_GetItem(shape.get(), zero.get()));
  const Py_ssize_t count = toCount(length.get());
  PyRef rows = check(PyList_New(0));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef index = fromInt(static_cast<long>(i));
    PyRef record = check(PyObject_GetItem(array, index.get()));
    // As a plain list the record becomes one row of an ordinary two-dimensional array; stacking
    // the structured records themselves would leave no columns to sum.
    PyRef row = check(PySequence_List(record.get()));
    checkResult(PyList_Append(rows.get(), row.get()));
  }
  PyRef stacked = callMethod(numpy, "array", {rows.get()});
  // Records (3, 0, 1, 2, 0) and (4, 0, 1, 2, 3), a triangle and a quad, give the column sums 7, 0,
  // 2, 4, 3; element 0 is 7, the total number of vertex indices.
  PyRef sums = callMethod(numpy, "sum", {stacked.get(), zero.get()});
  PyRef first = check(PyObject_GetItem(sums.get(), zero.get()));
  return toInt32(first.get());
}

// With NumPy itself as `npy` the count is taken from the array's memory; a
// rebound `npy` is asked as the count is defined.
int faceIndexCount(PyObject* array) {
  // Looked up on every call, so a later rebinding of the module's npy takes effect.
  PyRef numpy = moduleName("npy");
  // The direct count may also yield nothing; control then falls through to the slower NumPy
  // calculation.
  if (isNumpy(numpy.get()))
    if (std::optional<int> counted = Mesh::countFaceIndices(array)) return *counted;
  return sumFirstFieldWithNumpy(numpy.get(), array);
}

// The count is worked out inside the callback, so it runs only after setGeometry has ruled out
// non-arrays, None and a closed mesh.
int setFaces(PyObject* self, PyObject* value, void*) {
  return setGeometry(self, value, "faces",
                     [](Mesh& mesh, PyObject* array) { return mesh.addFaces(array, faceIndexCount(array)); });
}

// ---- tables, in the order the type presents its members ----

PyMethodDef methods[] = {
    {"__enter__", enter, METH_NOARGS, "__enter__($self, /)\n--\n\nThe mesh itself."},
    {"__exit__", withKeywords(exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, /, type, value, traceback)\n--\n\nCloses the library mesh; returns False."},
    {"info", pyMeshInfo, METH_NOARGS, "info($self, /)\n--\n\nPrints a short report of the mesh."},
    {"group", pyMeshGroup, METH_O,
     "group($self, x, /)\n--\n\nThe dataset group of that index or name (None for an unknown name)."},
    {"get_metadata", withKeywords(getMetadataEntry), METH_VARARGS | METH_KEYWORDS, getMetadataDoc},
    {"add_metadata", withKeywords(addMetadataEntry), METH_VARARGS | METH_KEYWORDS, addMetadataDoc},
    {"save", withKeywords(pyMeshSave), METH_VARARGS | METH_KEYWORDS,
     "save($self, /, uri=None, drv=None)\n--\n\nWrites the mesh with its own driver, or with `drv`."},
    {"add_group", withKeywords(pyMeshAddGroup), METH_VARARGS | METH_KEYWORDS,
     "add_group($self, /, arg, **kwargs)\n--\n\nA new dataset group: a copy of a DatasetGroup, or one named `arg` "
     "(keywords location, vector, file, driver, uri)."},
    {"deep_copy", withKeywords(pyMeshDeepCopy), METH_VARARGS | METH_KEYWORDS,
     "deep_copy($self, /, other)\n--\n\nAdds the geometry and projection of `other` to this mesh."},
    {"data_copy", withKeywords(pyMeshDataCopy), METH_VARARGS | METH_KEYWORDS,
     "data_copy($self, /, other)\n--\n\nAdds copies of the dataset groups of `other` to this mesh."},
    {"load_datasets", withKeywords(pyMeshLoadDatasets), METH_VARARGS | METH_KEYWORDS,
     "load_datasets($self, /, path)\n--\n\nReads the dataset groups of a dataset file (a DAT file, ...) onto the "
     "mesh."},
    KIVOPY_PICKLING_REFUSAL(cinitPicklingMessage),
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes a property read-only, so assigning to it raises AttributeError. The all-null
// entry ends the table and must stay last.
PyGetSetDef properties[] = {
    {"uri", getUri, setUri,
     "The mesh URI: the driver, a colon, the path in double quotes, and an optional colon and mesh name.", nullptr},
    {"vertex_count", getCount<&Mesh::vertexCount>, nullptr, "The number of vertices.", nullptr},
    {"face_count", getCount<&Mesh::faceCount>, nullptr, "The number of faces.", nullptr},
    {"edge_count", getCount<&Mesh::edgeCount>, nullptr, "The number of edges.", nullptr},
    {"largest_face", getCount<&Mesh::faceVerticesMaximumCount>, nullptr, "The largest number of vertices of one face.",
     nullptr},
    {"projection", getProjection, setProjection, "The coordinate reference system as text (empty when unknown).",
     nullptr},
    {"extent", getExtent, nullptr, "(min x, max x, min y, max y).", nullptr},
    {"driver_name", getDriverName, nullptr, "The name of the mesh's driver.", nullptr},
    {"group_count", getCount<&Mesh::datasetGroupCount>, nullptr, "The number of dataset groups.", nullptr},
    {"groups", getPyMeshGroups, nullptr, "The dataset groups, in order.", nullptr},
    {"metadata", getMetadata, setMetadata, "The mesh's metadata: bytes keys to bytes values; set from a dict of str.",
     nullptr},
    {"vertices", getGeometry<&Mesh::getVertices>, setVertices,
     "The vertices as records X, Y, Z (a snapshot); assigning adds vertices.", nullptr},
    {"faces", getGeometry<&Mesh::getFaces>, setFaces,
     "The faces as records Vertices, V0, V1, ... (a snapshot); assigning adds faces.", nullptr},
    {"edges", getGeometry<&Mesh::getEdges>, setEdges,
     "The edges as records START, END (a snapshot); assigning adds edges.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

void readyPyMeshType(PyObject* module) {
  // The type object is static and outlives a single module initialisation; once it is ready, its
  // slots must not be overwritten, so a repeated call only adds it to the new module.
  if (!(PyMeshType.tp_flags & Py_TPFLAGS_READY)) {
    PyMeshType.tp_name = "kivo.libkivopython.PyMesh";
    PyMeshType.tp_doc = "One mesh of the library: PyMesh() or PyMesh(driver) for a new mesh, PyMesh(uri) to load one.";
    PyMeshType.tp_basicsize = sizeof(PyMeshObject);
    // BASETYPE permits subclassing in Python, which is why newPyMesh allocates through the type it
    // is given rather than through PyMeshType.
    PyMeshType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    PyMeshType.tp_new = newPyMesh;
    PyMeshType.tp_dealloc = deallocPyMesh;
    PyMeshType.tp_richcompare = comparePyMeshes;
    // Equality is by geometry, so meshes are not hashable.
    PyMeshType.tp_hash = PyObject_HashNotImplemented;
    PyMeshType.tp_methods = methods;
    PyMeshType.tp_getset = properties;
  }
  addType(module, &PyMeshType, "PyMesh");
}

} // namespace kivopy
