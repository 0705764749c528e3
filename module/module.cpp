// Entry point of kivo.libkivopython: multi-phase initialisation with a create
// step (one module object per process) and an execute step that fills the
// namespace in a fixed order.
#include "module_parts.hpp"
#include "module_state.hpp"
#include "numpy_api.hpp"

#include "kivo.h"

namespace kivopy {
namespace {

// Brings the extension module up in two phases and provides its plain functions. The create step
// returns the module already registered or makes a new one from the import spec; the execute step
// registers it in the module state, readies the types, loads NumPy, fills the namespace and builds
// the enumerations. The other types call `drivers`, `driver_count` and `Path` through that
// namespace, so a Datasource works once the module body has bound them. A failure during the
// execute step clears the state again.
PyObject* versionString(PyObject*, PyObject*) {
  return boundary([] { return fromUtf8(KIVO_Version()).release(); });
}

PyObject* driverCount(PyObject*, PyObject*) { return PyLong_FromLong(KIVO_driverCount()); }

// There is no closing null entry, because runModuleBody loops over the array by its size. The
// array must stay static, as the function objects keep pointers to its entries.
PyMethodDef moduleFunctions[] = {
    {"version_string", versionString, METH_NOARGS, nullptr},
    {"last_status", lastStatusFunction, METH_NOARGS, nullptr},
    {"driver_count", driverCount, METH_NOARGS, nullptr},
    {"drivers", listDrivers, METH_NOARGS, nullptr},
};

// Copies one attribute of the module spec into the namespace; a spec without
// it skips the name.
void copySpecAttribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skipNone) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return;
  }
  PyRef owned = PyRef::steal(value);
  // A module that is not a package has None as its search locations. Leaving `__path__` unset then
  // matters, since its presence marks a package.
  if (skipNone && value == Py_None) return;
  setAttribute(module, to, value);
}

PyObject* createModule(PyObject* spec, PyModuleDef*) {
  return boundary([&]() -> PyObject* {
    ModuleState& state = moduleState();
    const std::int64_t interpreter = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    // -1 means that no interpreter is recorded yet. The first import stores its id, and a later
    // import from another interpreter raises ImportError.
    if (state.interpreter == -1) {
      state.interpreter = interpreter;
    } else if (interpreter != state.interpreter) {
      fail(PyExc_ImportError,
           "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    }
    // A repeated import gets the same object with a new reference, and executeModule then returns
    // at once.
    if (state.module) return Py_NewRef(state.module);
    PyRef name = attribute(spec, "name");
    PyRef module = check(PyModule_NewObject(name.get()));
    copySpecAttribute(spec, module.get(), "loader", "__loader__", false);
    copySpecAttribute(spec, module.get(), "origin", "__file__", false);
    copySpecAttribute(spec, module.get(), "parent", "__package__", false);
    copySpecAttribute(spec, module.get(), "submodule_search_locations", "__path__", true);
    return module.release();
  });
}

// Imports NumPy's C interface; its failure becomes the context of the
// ImportError that the import statement reports.
void importNumpy() {
  if (importNumpyCApi()) return;
  // Exceptions outside Exception, such as KeyboardInterrupt, pass through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
  failReplacing(PyExc_ImportError, "numpy.core.multiarray failed to import");
}

// The dict takes its own reference, so callers can pass the content of a temporary PyRef.
void bind(PyObject* dict, const char* name, PyObject* value) { checkResult(PyDict_SetItemString(dict, name, value)); }

void runModuleBody(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  PyRef numpy = check(PyImport_ImportModule("numpy"));
  bind(dict, "npy", numpy.get());
  importNumpy();
  PyRef typing = check(PyImport_ImportModule("typing"));
  bind(dict, "typing", typing.get());
  bind(dict, "Union", importFrom("typing", "Union").get());
  bind(dict, "Path", importFrom("pathlib", "Path").get());
  PyRef moduleNameText = check(PyModule_GetNameObject(module));
  for (PyMethodDef& function : moduleFunctions) {
    // The functions are bound without a self object, so they reach shared data through
    // moduleState() and not through their first argument.
    PyRef bound = check(PyCFunction_NewEx(&function, nullptr, moduleNameText.get()));
    bind(dict, function.ml_name, bound.get());
    // The state holds its own reference, so this function object survives a rebinding of
    // `last_status` in the namespace.
    if (function.ml_meth == lastStatusFunction) replaceReference(moduleState().lastStatusFunction, bound.get());
  }
  bind(dict, "__test__", check(PyDict_New()).get());
}

int executeModule(PyObject* module) {
  ModuleState& state = moduleState();
  if (state.module) {
    if (state.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'libkivopython' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // The state owns a reference to the module, which keeps the borrowed `namespaceDict` valid.
  state.module = Py_NewRef(module);
  state.namespaceDict = PyModule_GetDict(module);
  int result = boundaryStatus([&] {
    PyRef builtins = check(PyImport_ImportModule("builtins"));
    setAttribute(module, "__builtins__", builtins.get());
    readyDriverType(module);
    readyDatasourceType(module);
    readyPyMeshType(module);
    readyDatasetGroupType(module);
    PyRef numpy = check(PyImport_ImportModule("numpy"));
    PyRef ndarray = attribute(numpy.get(), "ndarray");
    // Checked because the object is stored as a PyTypeObject below. The cast would be wrong for
    // anything else.
    if (!PyType_Check(ndarray.get())) fail(PyExc_ImportError, "numpy.ndarray is not a type");
    replaceReference(state.numpy, numpy.get());
    // release() hands the reference over to the state, while `numpy` above keeps its own and drops
    // it at the end of the block.
    Py_XSETREF(state.arrayType, reinterpret_cast<PyTypeObject*>(ndarray.release()));
    runModuleBody(module);
    createEnumerations(module);
  });
  // The module was registered before the body ran. If it stayed registered after a failure,
  // createModule would hand out the half-filled module at the next import.
  if (result < 0) clearModuleState();
  return result;
}

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(createModule)},
    {Py_mod_exec, reinterpret_cast<void*>(executeModule)},
    {0, nullptr},
};

// The size 0 requests no per-module memory, as the data lives in moduleState(). A negative size is
// not allowed with slots.
PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, "libkivopython", nullptr, 0, nullptr, moduleSlots, nullptr, nullptr, nullptr,
};

} // namespace

// PyType_Ready has to come first and returns at once for a type that is already ready. The module
// takes its own reference to the type.
void addType(PyObject* module, PyTypeObject* type, const char* name) {
  checkResult(PyType_Ready(type));
  checkResult(PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)));
}

} // namespace kivopy

// Returns the definition, not a module; the import system then runs the create and execute slots.
PyMODINIT_FUNC PyInit_libkivopython(void) { return PyModuleDef_Init(&kivopy::moduleDefinition); }
