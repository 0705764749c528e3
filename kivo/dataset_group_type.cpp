// The DatasetGroup type: allocation, destruction, garbage-collector support
// and the pickling refusal.
#include "dataset_group_type.hpp"
#include "module_parts.hpp"

#include "Data.hpp"

namespace kivo {

// The slots are filled in by readyDatasetGroupType, which has to run before any object of this
// type is made.
PyTypeObject DatasetGroupType = staticTypeObject();

namespace {

DatasetGroupObject* asGroup(PyObject* self) { return reinterpret_cast<DatasetGroupObject*>(self); }

// Any arguments are ignored: the code that hands out groups fills the fields.
PyObject* newDatasetGroup(PyTypeObject* type, PyObject*, PyObject*) {
  // Allocating through `type` gives a Python subclass its own size. The fields are then set at
  // once, with None instead of null for the mesh, so the other slots find a complete object.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  DatasetGroupObject* group = asGroup(self);
  group->thisptr = nullptr;
  group->thisdata = nullptr;
  group->mesh = Py_NewRef(Py_None);
  return self;
}

void deallocDatasetGroup(PyObject* self) {
  // Untracking comes first, so that a collection cannot traverse the object while its fields are
  // being torn down.
  PyObject_GC_UnTrack(self);
  DatasetGroupObject* group = asGroup(self);
  // Deleting the native object must not lose an exception in flight.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The Data goes while the mesh reference is still held, so the library mesh is alive during its
  // destructor. `thisptr` is not freed, since the library mesh owns it.
  delete group->thisdata;
  group->thisdata = nullptr;
  PyErr_Restore(type, value, traceback);
  Py_CLEAR(group->mesh);
  Py_TYPE(self)->tp_free(self);
}

int traverseDatasetGroup(PyObject* self, visitproc visit, void* arg) {
  // The mesh is the one Python reference held here, so it is the only way this object can be part
  // of a cycle.
  Py_VISIT(asGroup(self)->mesh);
  return 0;
}

int clearDatasetGroup(PyObject* self) {
  DatasetGroupObject* group = asGroup(self);
  // None is in place before the old reference is dropped, because that drop can run Python code
  // that looks at this object again.
  PyObject* old = group->mesh;
  group->mesh = Py_NewRef(Py_None);
  Py_XDECREF(old);
  return 0;
}

PyMethodDef datasetGroupMethods[] = {
    KIVO_PICKLING_REFUSAL(datasetGroupPicklingMessage),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

void readyDatasetGroupType(PyObject* module) {
  // The slots are set only once; a later call with a type that is already ready goes straight to
  // adding it to the module.
  if (!(DatasetGroupType.tp_flags & Py_TPFLAGS_READY)) {
    DatasetGroupType.tp_name = "kivo.libkivopython.DatasetGroup";
    DatasetGroupType.tp_basicsize = sizeof(DatasetGroupObject);
    DatasetGroupType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    DatasetGroupType.tp_new = newDatasetGroup;
    DatasetGroupType.tp_dealloc = deallocDatasetGroup;
    DatasetGroupType.tp_traverse = traverseDatasetGroup;
    DatasetGroupType.tp_clear = clearDatasetGroup;
    DatasetGroupType.tp_methods = datasetGroupMethods;
  }
  addType(module, &DatasetGroupType, "DatasetGroup");
}

} // namespace kivo
