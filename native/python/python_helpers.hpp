// Helpers shared by every type of the extension module: the owning reference,
// the argument parser with the module's exact TypeError texts, the 32-bit
// integer and UTF-8 text conversions, the translation of C++ exceptions into
// Python exceptions, late-bound module names and the library status check.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

namespace kivo {

// Thrown when a Python exception is already set; the boundary keeps it.
struct PythonError {};

// One owned reference to a Python object (or none); releases it on destruction.
class PyRef {
public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a new reference (as the C interface returns them).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { Py_CLEAR(object_); }

private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference from the C interface, or PythonError when it returned null.
PyRef check(PyObject* newReference);
// Throws PythonError when a C interface call reported failure (-1).
void checkResult(int result);
// Sets a Python exception of `type` and throws PythonError.
[[noreturn]] void fail(PyObject* type, const char* message);
[[noreturn]] void failFormat(PyObject* type, const char* format, ...);

// The current C++ exception as a Python exception, unless one is already set.
void translateCurrentException() noexcept;

// Runs `work` at the CPython boundary: C++ exceptions become Python ones and
// the error value (null or -1) is returned.
template <typename Work>
PyObject* boundary(Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    translateCurrentException();
    return nullptr;
  }
}
template <typename Work>
int boundaryStatus(Work&& work) noexcept {
  try {
    work();
    return 0;
  } catch (...) {
    translateCurrentException();
    return -1;
  }
}

// A property setter: deleting the property raises NotImplementedError("__del__").
template <typename Assign>
int propertySetter(PyObject* value, Assign&& assign) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  return boundaryStatus([&] { assign(value); });
}

// Raises `type` with `message`, the exception being handled (set now, or the
// current C++ exception) becoming its context. For use in catch blocks.
[[noreturn]] void failReplacing(PyObject* type, const char* message);

// ---- arguments ----

// Fills `values` from a call's positional and keyword arguments, by parameter
// name; entries of parameters not given keep what the caller put there (the
// defaults, borrowed). The first `required` parameters must be given. With
// `extraKeywords`, unknown keywords are collected into a new dict there
// instead of being refused.
void parseArguments(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    Py_ssize_t required, PyObject** values, PyRef* extraKeywords = nullptr);
// Refuses any keyword argument (for constructors that take only *args).
void refuseKeywords(const char* function, PyObject* kwargs);
// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
[[noreturn]] void failArgumentCount(const char* function, bool exact, Py_ssize_t minimum, Py_ssize_t maximum,
                                    Py_ssize_t given);

// None or an instance of `type` (exactly `type` when `exact`), else the
// TypeError "Argument '...' has incorrect type (expected ..., got ...)".
void checkArgumentType(PyObject* value, PyTypeObject* type, const char* name, bool exact);
// Exactly a str, or None.
inline void checkTextArgument(PyObject* value, const char* name) {
  checkArgumentType(value, &PyUnicode_Type, name, true);
}
// A value assigned to a str- or dict-typed member: exactly that type or None,
// else TypeError "Expected %.16s, got %.200s" ("unicode" or "dict").
void checkMemberType(PyObject* value, PyTypeObject* type, const char* expected);
// TypeError "Cannot convert %.200s to %.200s".
[[noreturn]] void failConversion(PyObject* value, const char* target);

// ---- conversions ----

// An int as is, any other object through its __int__; TypeError "an integer
// is required" without one, OverflowError outside the 32-bit range.
int toInt32(PyObject* value);
// Text for the library: a str as UTF-8, bytes or bytearray as they are.
std::string toUtf8(PyObject* value);
// A library text decoded as strict UTF-8; null counts as "".
PyRef fromUtf8(const char* text);
PyRef fromBool(bool value);
PyRef fromInt(long value);

// ---- module state ----

// The module's namespace (borrowed), set at start-up.
PyObject* moduleNamespace();
void setModuleNamespace(PyObject* dict);
// A module name looked up now (late binding), then in the builtins;
// NameError "name '%U' is not defined" when neither has it.
PyRef moduleName(const char* name);
// Calls a module-level name with the given arguments.
PyRef callModuleName(const char* name, std::initializer_list<PyObject*> arguments = {});
// numpy.ndarray, fetched at start-up.
PyTypeObject* arrayType();
void setArrayType(PyTypeObject* type);
// Attribute access and calls by name.
PyRef attribute(PyObject* object, const char* name);
void setAttribute(PyObject* object, const char* name, PyObject* value);
PyRef callMethod(PyObject* object, const char* name, std::initializer_list<PyObject*> arguments = {});
PyRef call(PyObject* callable, std::initializer_list<PyObject*> arguments = {}, PyObject* kwargs = nullptr);
bool isTrue(PyObject* object);
// `from module import name`; ImportError "cannot import name %S" when missing.
PyRef importFrom(const char* module, const char* name);
bool equals(PyObject* left, PyObject* right);

// Mesh URIs are split by one rule: the text cut at every colon
// (text.split(":")), field 0 the driver, field 1 the path once the double
// quotes at its ends are stripped (field.strip('"')), field 2 the mesh name.
PyRef splitMeshUri(PyObject* uri);
// Field `index` of a split URI; IndexError when there is none.
PyRef meshUriField(PyObject* fields, Py_ssize_t index);
// The path field of a split URI, without its double quotes.
PyRef meshUriPath(PyObject* fields);

// ---- library status ----

// Raises ValueError(last_status().name) when last_status() is not 0.
void checkLastStatus();
// ValueError whose argument is the name of the member last_status() returns now.
[[noreturn]] void failWithLastStatusName();
// ValueError whose argument is the name of KIVO_Status(status).
[[noreturn]] void failWithStatusName(int status);
// The name of the member that last_status() returns now.
PyRef lastStatusName();

// A METH_VARARGS | METH_KEYWORDS function for a method table.
inline PyCFunction withKeywords(PyCFunctionWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// An empty type object with the one reference a static type holds forever.
inline PyTypeObject staticTypeObject() {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  return type;
}

// ---- pickling ----

inline constexpr char cinitPicklingMessage[] = "no default __reduce__ due to non-trivial __cinit__";
inline constexpr char datasetGroupPicklingMessage[] =
    "self.thisdata,self.thisptr cannot be converted to a Python object for pickling";

template <const char* Message>
PyObject* refusePickling(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, Message);
  return nullptr;
}
// The __reduce__ (no argument) and __setstate__ (one argument) entries of a
// type's method table, both refusing with `Message`.
#define KIVO_PICKLING_REFUSAL(Message)                                                                   \
  {"__reduce__", kivo::refusePickling<Message>, METH_NOARGS, nullptr},    \
  {"__setstate__", kivo::refusePickling<Message>, METH_O, nullptr}

} // namespace kivo
