// The DatasetGroup type: allocation and destruction, garbage-collector
// support, the properties read from the library, dataset values and volume
// descriptions through the native Data, metadata, saving and adding datasets.
//
// A group's handle belongs to the library mesh of the PyMesh it was handed
// out by. That mesh is closed by PyMesh.__exit__ while the group may live
// on, so every operation that reaches the library through a handle first
// checks that the mesh is still open (ValueError otherwise). A group made
// directly from Python has a null handle, which the library answers for, and
// no Data, which the operations that need one refuse with ValueError.
#include "dataset_group_type.hpp"
#include "metadata_methods.hpp"
#include "module_parts.hpp"
#include "pymesh_type.hpp"

#include "Data.hpp"

#include <memory>
#include <string>
#include <utility>

namespace kivopy {

// Only the shell of the type: readyDatasetGroupType fills the slots, and it must run before any
// group is created.
PyTypeObject DatasetGroupType = staticTypeObject();

namespace {

DatasetGroupObject* asGroup(PyObject* self) { return reinterpret_cast<DatasetGroupObject*>(self); }

// ---- the guards ----

// The group's library handle (null for a group made from Python), once it is
// known that the library mesh owning it is still open.
KIVO_DatasetGroupH liveHandle(PyObject* self) {
  // The check goes by owner, not by the mesh attribute, which Python code can reassign. A null
  // handle skips it, so a group made from Python passes and the library answers for the null
  // handle. A non-null handle without an owner counts as closed, which is the state
  // clearDatasetGroup leaves behind.
  DatasetGroupObject* group = asGroup(self);
  if (group->thisptr && (!group->owner || !asPyMesh(group->owner)->thisptr))
    fail(PyExc_ValueError, "The mesh of this dataset group is closed");
  return group->thisptr;
}

Data& liveData(PyObject* self) {
  // Called for its check alone. It comes first, so a group whose mesh was closed reports that
  // rather than missing data.
  liveHandle(self);
  Data* data = asGroup(self)->thisdata;
  if (!data)
    fail(PyExc_ValueError,
         "This dataset group has no data: groups come from PyMesh.group, PyMesh.groups or PyMesh.add_group");
  return *data;
}

// ---- construction and destruction ----

// Any arguments are ignored: the code that hands out groups fills the fields.
PyObject* allocDatasetGroup(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  DatasetGroupObject* group = asGroup(self);
  group->thisptr = nullptr;
  group->thisdata = nullptr;
  // None rather than null, because getMesh hands out a new reference to this field without testing
  // it.
  group->mesh = Py_NewRef(Py_None);
  group->owner = nullptr;
  return self;
}

void deallocDatasetGroup(PyObject* self) {
  // Untracking comes first: the releases below can run arbitrary code and start a collection,
  // which must not traverse a group that is half torn down.
  PyObject_GC_UnTrack(self);
  DatasetGroupObject* group = asGroup(self);
  {
    // Deleting the native object must not lose an exception in flight.
    SavedException pending;
    // The field is emptied before the delete runs, so nothing reached from the destructor finds a
    // dangling pointer. The owner reference is still held at this point and is dropped only
    // afterwards.
    delete std::exchange(group->thisdata, nullptr);
  }
  Py_CLEAR(group->mesh);
  Py_CLEAR(group->owner);
  // Freed through the object's actual type, since the type may be subclassed.
  Py_TYPE(self)->tp_free(self);
}

// After fillDatasetGroup both fields usually hold the same PyMesh, but each is a counted reference
// of its own and must be visited. If one were left out, the collector would take it for an outside
// reference and never free a cycle through it.
int traverseDatasetGroup(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(asGroup(self)->mesh);
  Py_VISIT(asGroup(self)->owner);
  return 0;
}

// Without its owner the group counts as closed from now on.
int clearDatasetGroup(PyObject* self) {
  // The handle and the native Data stay in place until deallocation; liveHandle refuses a non-null
  // handle once owner is gone, so they are not reached through it. The mesh field returns to None,
  // not null, to keep getMesh valid.
  DatasetGroupObject* group = asGroup(self);
  replaceReference(group->mesh, Py_None);
  Py_CLEAR(group->owner);
  return 0;
}

// ---- properties ----

template <typename Read>
PyObject* readProperty(PyObject* self, Read&& read) {
  // The library's status is not checked here, so a group made from Python reads as the neutral
  // answers (0, false, "") instead of raising.
  return boundary([&] { return read(liveHandle(self)).release(); });
}

// The library function is a template argument because the property table needs plain function
// pointers; each instantiation is a getter of its own and needs no closure.
template <const char* (*Text)(KIVO_DatasetGroupH)>
PyObject* getText(PyObject* self, void*) {
  return readProperty(self, [](KIVO_DatasetGroupH handle) { return fromUtf8(Text(handle)); });
}

template <int (*Count)(KIVO_DatasetGroupH)>
PyObject* getCount(PyObject* self, void*) {
  return readProperty(self, [](KIVO_DatasetGroupH handle) { return fromInt(Count(handle)); });
}

template <bool (*Flag)(KIVO_DatasetGroupH)>
PyObject* getFlag(PyObject* self, void*) {
  return readProperty(self, [](KIVO_DatasetGroupH handle) { return fromBool(Flag(handle)); });
}

template <int (*Count)(KIVO_MeshH)>
PyObject* getMeshCount(PyObject* self, void*) {
  // The count belongs to the library mesh behind the handle, not to the PyMesh in the mesh
  // attribute. A null handle gives a null mesh and so a count of 0.
  return readProperty(self, [](KIVO_DatasetGroupH handle) { return fromInt(Count(KIVO_G_mesh(handle))); });
}

PyObject* getLocation(PyObject* self, void*) {
  return readProperty(
      self, [](KIVO_DatasetGroupH handle) { return locationMember(static_cast<int>(KIVO_G_dataLocation(handle))); });
}

PyObject* getMinMax(PyObject* self, void*) {
  return readProperty(self, [](KIVO_DatasetGroupH handle) {
    double minimum = 0.0, maximum = 0.0;
    // The library writes both outputs, NaN when the group holds no values.
    KIVO_G_minimumMaximum(handle, &minimum, &maximum);
    return check(Py_BuildValue("(dd)", minimum, maximum));
  });
}

int setReferenceTime(PyObject* self, PyObject* value, void*) {
  return propertySetter(value, [&](PyObject* time) {
    // The argument's type is checked before the mesh, so a wrong type is reported as such even
    // when the mesh is closed.
    checkTextArgument(time, "referenceTimeISO8601");
    KIVO_DatasetGroupH handle = liveHandle(self);
    // Without the reset, an older failure on this thread would be blamed on this assignment. A
    // text that is not ISO 8601 then shows up as Err_InvalidData, and the group keeps its previous
    // reference time.
    KIVO_ResetStatus();
    std::string text = toUtf8(time);
    KIVO_G_setReferenceTime(handle, text.c_str());
    checkLastStatus();
  });
}

PyObject* getMetadata(PyObject* self, void*) {
  return boundary([&] {
    PyRef metadata = liveData(self).getMetadata();
    // A group of an index past the group count has no metadata to give.
    if (!PyDict_Check(metadata.get())) failWithLastStatusName();
    return metadata.release();
  });
}

int setMetadata(PyObject* self, PyObject* value, void*) {
  return propertySetter(value, [&](PyObject* metadata) {
    checkMemberType(metadata, &PyDict_Type, "dict");
    if (liveData(self).setMetadata(metadata, "utf-8") != 0) failWithLastStatusName();
  });
}

// Needs no open mesh: it returns the stored reference, also after the mesh was closed.
PyObject* getMesh(PyObject* self, void*) { return Py_NewRef(asGroup(self)->mesh); }

int setMesh(PyObject* self, PyObject* value, void*) {
  return propertySetter(value, [&](PyObject* mesh) {
    if (mesh != Py_None && !PyObject_TypeCheck(mesh, &PyMeshType)) failConversion(mesh, PyMeshType.tp_name);
    // Only the visible attribute changes. The owner stays the mesh that handed out the handle, so
    // assigning another mesh or None does not affect the check in liveHandle.
    replaceReference(asGroup(self)->mesh, mesh);
  });
}

// ---- methods ----

// The dataset index of data() and volumetric(): `index`, 0 by default.
int indexArgument(const char* function, ArgumentNames& names, PyObject* args, PyObject* kwargs) {
  int index = 0;
  // The leading "|" marks an optional argument; when it is omitted, index keeps its 0.
  parseArguments(function, names, args, kwargs, {{"|index", &index, asInt32}});
  return index;
}

PyObject* data(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    const int index = indexArgument("data", names, args, kwargs);
    PyRef values = liveData(self).getValues(index);
    // The array is still held by its PyRef here, so a bad status drops it instead of handing it to
    // the caller.
    checkLastStatus();
    return values.release();
  });
}

PyObject* datasetTime(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    // The index is positional only, so it is taken from the tuple by hand instead of through
    // parseArguments.
    refuseKeywords("dataset_time", kwargs);
    if (PyTuple_GET_SIZE(args) != 1) failArgumentCount("dataset_time", true, 1, 1, PyTuple_GET_SIZE(args));
    const int index = toInt32(PyTuple_GET_ITEM(args, 0));
    KIVO_DatasetGroupH handle = liveHandle(self);
    // A null handle has two origins. With a Data the group was handed out for an index that does
    // not exist, and that is raised as an error. Without one it was made from Python and falls
    // through to the last line, where a null dataset gives NaN.
    if (!handle && asGroup(self)->thisdata) {
      // A group of an index past the group count: the library's status for it.
      KIVO_ResetStatus();
      KIVO_G_dataset(handle, index);
      failWithLastStatusName();
    }
    // An index outside the datasets also yields a null dataset, so the result is NaN and no
    // exception.
    return check(PyFloat_FromDouble(KIVO_D_time(KIVO_G_dataset(handle, index)))).release();
  });
}

PyObject* volumetric(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    const int index = indexArgument("volumetric", names, args, kwargs);
    // Read as a Python attribute, so the getter's own check for a closed mesh applies. A group
    // made from Python has location 0 (DataInvalidLocation), which differs from 3 (DataOnVolumes),
    // and is refused below before its missing Data matters.
    PyRef location = attribute(self, "location");
    PyRef volumes = fromInt(DataOnVolumes);
    const int elsewhere = PyObject_RichCompareBool(location.get(), volumes.get(), Py_NE);
    // The comparison answers 1, 0 or, with an exception set, -1. The -1 must be caught here, or
    // the next line would take it for true and raise the wrong error.
    checkResult(elsewhere);
    if (elsewhere) fail(PyExc_ValueError, "Group has no data on volumes");
    Data& native = liveData(self);
    PyRef faceToVolume = native.getFaceToVolume(index);
    PyRef counts = native.getLevelCounts(index);
    PyRef levels = native.getLevelValues(index);
    // One check covers the three reads above; on failure their PyRefs release whatever was built.
    checkLastStatus();
    // The tuple's order (counts, levels, first volumes) is what callers unpack and differs from
    // the order of reading. PyTuple_Pack takes references of its own, so the PyRefs still drop
    // theirs.
    return check(PyTuple_Pack(3, counts.get(), levels.get(), faceToVolume.get())).release();
  });
}

PyObject* addMetadataEntry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    // Kept in a local because the entry and the encoding text are both borrowed by the call below.
    // Unlike the metadata property, which uses "utf-8", this path passes on the encoding that
    // comes with the arguments.
    MetadataEntry metadata = metadataEntry(parseMetadataArguments(args, kwargs));
    if (liveData(self).setMetadata(metadata.entry.get(), metadata.encoding.c_str()) != 0) failWithLastStatusName();
    return Py_NewRef(Py_None);
  });
}

PyObject* save(PyObject* self, PyObject*) {
  return boundary([&] {
    // The status is not reset: an earlier failure is reported here too.
    KIVO_G_closeEditMode(liveHandle(self));
    checkLastStatus();
    return Py_NewRef(Py_None);
  });
}

// ---- adding datasets ----

void requireArray(PyObject* value) {
  // None is let through, as are subclasses of ndarray.
  if (value != Py_None && !PyObject_TypeCheck(value, arrayType())) failConversion(value, "numpy.ndarray");
}

bool locationIs(PyObject* self, int code) {
  PyRef location = attribute(self, "location");
  PyRef expected = fromInt(code);
  return equals(location.get(), expected.get());
}

bool lengthDiffers(PyObject* self, PyObject* data, const char* countName) {
  // The length counts records, not doubles: a vector dataset on 100 vertices has length 100, with
  // U and V inside each record. A negative length means Python has already set an exception, which
  // PythonError carries on.
  const Py_ssize_t length = PyObject_Length(data);
  if (length < 0) throw PythonError{};
  PyRef lengthObject = check(PyLong_FromSsize_t(length));
  PyRef count = attribute(self, countName);
  return !equals(lengthObject.get(), count.get());
}

PyObject* addData(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject* data;
    double time = 0.0;
    parseArguments("add_data", names, args, kwargs, {{"data", &data, asObject}, {"|time", &time, asDouble}});
    // The length is compared only with the count that matches the group's location: on 200 faces,
    // 199 records are refused. A location of 0, as in a group made from Python, is refused
    // whatever the data. A group on volumes matches none of these tests, so its length is not
    // compared here.
    if (locationIs(self, DataInvalidLocation) ||
        (locationIs(self, DataOnVertices) && lengthDiffers(self, data, "vertex_count")) ||
        (locationIs(self, DataOnFaces) && lengthDiffers(self, data, "face_count")) ||
        (locationIs(self, DataOnEdges) && lengthDiffers(self, data, "edge_count")))
      fail(PyExc_ValueError, "Invalid Dataset");
    // Comes after the length test, so a plain list of the right length fails here as a wrong type,
    // while one of the wrong length has already failed as an invalid dataset.
    requireArray(data);
    liveData(self).addDataset(data, time);
    checkLastStatus();
    return Py_NewRef(Py_None);
  });
}

PyObject* addVolumetric(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject *data, *levelCounts, *levelValues;
    double time = 0.0;
    // The three arrays carry no "|" and are therefore required, which is why their pointers need
    // no initial value; only time has a default.
    parseArguments("add_volumetric", names, args, kwargs,
                   {{"data", &data, asObject},
                    {"level_counts", &levelCounts, asObject},
                    {"level_values", &levelValues, asObject},
                    {"|time", &time, asDouble}});
    // All three are checked before the native call, so a wrong type in the last one adds nothing.
    // Unlike add_data, neither location nor lengths are compared here.
    for (PyObject* array : {data, levelCounts, levelValues}) requireArray(array);
    liveData(self).addDataset3D(data, levelCounts, levelValues, time);
    checkLastStatus();
    return Py_NewRef(Py_None);
  });
}

// ---- tables ----

PyGetSetDef datasetGroupProperties[] = {
    {"location", getLocation, nullptr, "Where the values live: a KIVO_DataLocation member.", nullptr},
    {"name", getText<KIVO_G_name>, nullptr, "The group's name.", nullptr},
    {"dataset_count", getCount<KIVO_G_datasetCount>, nullptr, "The number of datasets (time steps).", nullptr},
    {"driver_name", getText<KIVO_G_driverName>, nullptr, "The driver the group's file is written with.", nullptr},
    {"has_scalar", getFlag<KIVO_G_hasScalarData>, nullptr, "True for one value per element, False for vectors (U, V).",
     nullptr},
    {"is_temporal", getFlag<KIVO_G_isTemporal>, nullptr, "True when the group has a time axis.", nullptr},
    {"reference_time", getText<KIVO_G_referenceTime>, setReferenceTime,
     "The ISO 8601 time the dataset times count from (empty when unset).", nullptr},
    {"level_count", getCount<KIVO_G_maximumVerticalLevelCount>, nullptr,
     "The largest number of vertical levels of a face.", nullptr},
    {"minmax", getMinMax, nullptr, "(min, max) over all datasets; the magnitude for vectors.", nullptr},
    {"metadata", getMetadata, setMetadata, "The group's metadata: bytes keys to bytes values; set from a dict of str.",
     nullptr},
    {"vertex_count", getMeshCount<KIVO_M_vertexCount>, nullptr, "The vertex count of the group's mesh.", nullptr},
    {"face_count", getMeshCount<KIVO_M_faceCount>, nullptr, "The face count of the group's mesh.", nullptr},
    {"edge_count", getMeshCount<KIVO_M_edgeCount>, nullptr, "The edge count of the group's mesh.", nullptr},
    {"mesh", getMesh, setMesh, "The PyMesh the group belongs to.", nullptr},
    {"edit_mode", getFlag<KIVO_G_isInEditMode>, nullptr, "True while datasets can be added (until save()).", nullptr},
    {"uri", getText<KIVO_G_uri>, nullptr, "The file the group is stored in.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In each text, Python takes the part up to the "--" line as the method's signature and shows only
// the rest as its documentation, so that layout must be kept.
PyMethodDef datasetGroupMethods[] = {
    {"data", withKeywords(data), METH_VARARGS | METH_KEYWORDS,
     "data($self, /, index=0)\n--\n\nThe values of dataset `index` as records U (and V)."},
    {"dataset_time", withKeywords(datasetTime), METH_VARARGS | METH_KEYWORDS,
     "dataset_time($self, index, /)\n--\n\nThe time of dataset `index`, in hours from the reference time."},
    {"volumetric", withKeywords(volumetric), METH_VARARGS | METH_KEYWORDS,
     "volumetric($self, /, index=0)\n--\n\nThe level counts, level values and first volume of each face of dataset "
     "`index`."},
    {"get_metadata", withKeywords(getMetadataEntry), METH_VARARGS | METH_KEYWORDS, getMetadataDoc},
    {"add_metadata", withKeywords(addMetadataEntry), METH_VARARGS | METH_KEYWORDS, addMetadataDoc},
    {"save", save, METH_NOARGS, "save($self, /)\n--\n\nEnds edit mode and writes the group to its file."},
    {"add_data", withKeywords(addData), METH_VARARGS | METH_KEYWORDS,
     "add_data($self, /, data, time=0.0)\n--\n\nAdds a dataset from records U (and V), one per element."},
    {"add_volumetric", withKeywords(addVolumetric), METH_VARARGS | METH_KEYWORDS,
     "add_volumetric($self, /, data, level_counts, level_values, time=0.0)\n--\n\nAdds a dataset on volumes with its "
     "vertical levels."},
    KIVOPY_PICKLING_REFUSAL(datasetGroupPicklingMessage),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

void fillDatasetGroup(PyObject* self, KIVO_DatasetGroupH handle, PyObject* mesh) {
  DatasetGroupObject* group = asGroup(self);
  // Built before any field changes: if this throws, the group stays as it was.
  auto native = std::make_unique<Data>(handle);
  group->thisptr = handle;
  // A group that is filled again gives up its earlier Data here.
  delete std::exchange(group->thisdata, native.release());
  // Goes through the property, so setMesh checks the type and may throw. The owner is set only
  // after that; a new group that fails here has a handle but no owner and counts as closed.
  setAttribute(self, "mesh", mesh);
  replaceReference(group->owner, mesh);
}

PyRef newDatasetGroup(KIVO_DatasetGroupH handle, PyObject* mesh) {
  PyRef group = call(reinterpret_cast<PyObject*>(&DatasetGroupType));
  fillDatasetGroup(group.get(), handle, mesh);
  return group;
}

void readyDatasetGroupType(PyObject* module) {
  // The type is static and shared by the whole process, so a second initialisation must not write
  // the slots again: assigning tp_flags would wipe the ready flag. Adding the type to the module
  // stays outside the test, because each module object needs its own entry.
  if (!(DatasetGroupType.tp_flags & Py_TPFLAGS_READY)) {
    DatasetGroupType.tp_name = "kivo.libkivopython.DatasetGroup";
    DatasetGroupType.tp_doc = "One named quantity on a mesh, one dataset per time step.";
    DatasetGroupType.tp_basicsize = sizeof(DatasetGroupObject);
    // Garbage-collector support obliges the type to provide the traverse and clear slots below and
    // to untrack in its deallocator; the flag and those functions must change together.
    DatasetGroupType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    // No tp_init is set. The one inherited from object accepts extra arguments as long as tp_new
    // is replaced, which lets the allocator ignore them.
    DatasetGroupType.tp_new = allocDatasetGroup;
    DatasetGroupType.tp_dealloc = deallocDatasetGroup;
    DatasetGroupType.tp_traverse = traverseDatasetGroup;
    DatasetGroupType.tp_clear = clearDatasetGroup;
    DatasetGroupType.tp_methods = datasetGroupMethods;
    DatasetGroupType.tp_getset = datasetGroupProperties;
  }
  addType(module, &DatasetGroupType, "DatasetGroup");
}

} // namespace kivopy
