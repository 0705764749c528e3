// The Driver type and the module function drivers(). A Driver only holds the
// library's handle; every property asks the library again.
#include "driver_type.hpp"
#include "module_parts.hpp"

namespace kivopy {

// Exposes the library's format drivers to Python as small objects around a handle. The constructor
// turns a name or an index into the handle, and the properties pass that handle to the matching
// library query and convert the answer to str or bool. listDrivers builds its list by calling the
// type with one index after another, and the Datasource constructor searches that list by suffix.
// The type object starts blank and is filled in by readyDriverType, which has to run before a
// Driver can be made.
PyTypeObject DriverType = staticTypeObject();

namespace {

KIVO_DriverH handleOf(PyObject* self) { return reinterpret_cast<DriverObject*>(self)->handle; }

// Takes the first positional argument and ignores further ones; keywords are refused. An unknown
// name or index raises nothing here: the object is made with a null handle.
PyObject* newDriver(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    refuseKeywords("__cinit__", kwargs);
    if (PyTuple_GET_SIZE(args) == 0) fail(PyExc_IndexError, "tuple index out of range");
    PyObject* chosen = PyTuple_GET_ITEM(args, 0);
    KIVO_DriverH handle;
    // An exact str is a name; anything else has to convert to a 32-bit index. So Driver("X") asks
    // by name and Driver(0) by position.
    if (PyUnicode_CheckExact(chosen)) {
      std::string name = toUtf8(chosen);
      handle = KIVO_driverFromName(name.c_str());
    } else {
      handle = KIVO_driverFromIndex(toInt32(chosen));
    }
    PyRef self = check(type->tp_alloc(type, 0));
    reinterpret_cast<DriverObject*>(self.get())->handle = handle;
    return self.release();
  });
}

PyObject* name(PyObject* self, void*) {
  return boundary([&] { return fromUtf8(KIVO_DR_name(handleOf(self))).release(); });
}
PyObject* longName(PyObject* self, void*) {
  return boundary([&] { return fromUtf8(KIVO_DR_longName(handleOf(self))).release(); });
}
PyObject* filters(PyObject* self, void*) {
  return boundary([&] { return fromUtf8(KIVO_DR_filters(handleOf(self))).release(); });
}
PyObject* saveMeshCapability(PyObject* self, void*) {
  // No boundary is needed, since PyBool_FromLong reports through its return value and no throwing
  // helper is called.
  return PyBool_FromLong(KIVO_DR_saveMeshCapability(handleOf(self)));
}
PyObject* writeDatasetsSuffix(PyObject* self, void*) {
  return boundary([&] { return fromUtf8(KIVO_DR_writeDatasetsSuffix(handleOf(self))).release(); });
}
PyObject* meshLoadCapability(PyObject* self, void*) {
  return PyBool_FromLong(KIVO_DR_meshLoadCapability(handleOf(self)));
}

PyObject* writeDatasetCapability(PyObject* self, PyObject* location) {
  return boundary([&] {
    // Converted before the library is asked, so an unsuitable argument raises without a query. A
    // KIVO_DataLocation member is itself an int.
    int code = toInt32(location);
    bool capable = KIVO_DR_writeDatasetsCapability(handleOf(self), static_cast<KIVO_DataLocation>(code));
    return fromBool(capable).release();
  });
}

PyGetSetDef driverProperties[] = {
    {"name", name, nullptr, "Driver Short Name", nullptr},
    {"long_name", longName, nullptr, "Driver Long Name", nullptr},
    {"filters", filters, nullptr, nullptr, nullptr},
    {"save_mesh_capability", saveMeshCapability, nullptr, nullptr, nullptr},
    {"write_datasets_suffix", writeDatasetsSuffix, nullptr, nullptr, nullptr},
    {"mesh_load_capability", meshLoadCapability, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef driverMethods[] = {
    {"write_dataset_capability", writeDatasetCapability, METH_O,
     "write_dataset_capability($self, location, /)\n--\n\nWhether the driver writes datasets at `location`."},
    KIVOPY_PICKLING_REFUSAL(cinitPicklingMessage),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyObject* listDrivers(PyObject*, PyObject*) {
  return boundary([&] {
    PyRef drivers = check(PyList_New(0));
    // Asked through the module's own name `driver_count`. A count of 3 gives range(0, 3) and so
    // Driver(0), Driver(1) and Driver(2).
    PyRef count = callModuleName("driver_count");
    PyRef zero = fromInt(0);
    PyRef indices = call(reinterpret_cast<PyObject*>(&PyRange_Type), {zero.get(), count.get()});
    PyRef iterator = check(PyObject_GetIter(indices.get()));
    while (PyRef index = PyRef::steal(PyIter_Next(iterator.get()))) {
      PyRef driver = call(reinterpret_cast<PyObject*>(&DriverType), {index.get()});
      // The list takes its own reference, so `driver` can drop its own at the end of each turn.
      checkResult(PyList_Append(drivers.get(), driver.get()));
    }
    // The loop also ends when the iterator fails; without this check a shortened list would be
    // returned with an error pending.
    if (PyErr_Occurred()) throw PythonError{};
    return drivers.release();
  });
}

void readyDriverType(PyObject* module) {
  if (!(DriverType.tp_flags & Py_TPFLAGS_READY)) {
    DriverType.tp_name = "kivo.libkivopython.Driver";
    DriverType.tp_basicsize = sizeof(DriverObject);
    // No tp_dealloc is set: the handle belongs to the library, so an object has nothing of its own
    // to release.
    DriverType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    DriverType.tp_new = newDriver;
    DriverType.tp_methods = driverMethods;
    DriverType.tp_getset = driverProperties;
  }
  addType(module, &DriverType, "Driver");
}

} // namespace kivopy
