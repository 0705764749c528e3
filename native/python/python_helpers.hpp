// Helpers shared by every type of the extension module: the owning reference,
// the saved exception, the argument parser with the module's exact TypeError
// texts, the 32-bit integer and UTF-8 text conversions, the translation of
// C++ exceptions into Python exceptions, late-bound module names and the
// library status check.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kivopy {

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
    Py_XSETREF(object_, std::exchange(other.object_, nullptr));
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a new reference (as the C interface returns them).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) { return PyRef(Py_XNewRef(object)); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { Py_CLEAR(object_); }

private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Points an owning member at `value` (a new reference) and releases what it held.
inline void replaceReference(PyObject*& member, PyObject* value) { Py_XSETREF(member, Py_NewRef(value)); }

// The exception being raised, taken out of the interpreter for the life of
// this object (or until take()) and raised again by its destructor; for
// clean-up code that must not lose or clobber it.
class SavedException {
public:
  SavedException() noexcept;
  ~SavedException();
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;
  // The exception object (a new reference, or null when none was raised);
  // the destructor then restores nothing.
  PyObject* take() noexcept { return std::exchange(exception_, nullptr); }
  // The exception object (borrowed), or null.
  PyObject* get() const noexcept { return exception_; }

private:
  PyObject* exception_ = nullptr;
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

// Runs `work`; an exception of the Exception family (any exception with
// `anyException`) is dropped and false returned, others pass through.
template <typename Work>
bool ignoringExceptions(Work&& work, bool anyException = false) {
  try {
    work();
    return true;
  } catch (...) {
    translateCurrentException();
    if (!anyException && !PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
    PyErr_Clear();
    return false;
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

// Converters of parameter values, run in parameter order once the call's
// arguments are matched; `name` is the parameter's name for messages.
// The object as given (borrowed).
void asObject(PyObject* value, const char* name, PyObject** slot);
// Exactly a str, or None, else "Argument '...' has incorrect type (...)".
void asTextOrNone(PyObject* value, const char* name, PyObject** slot);
// An instance of `Type` (a subclass too), or None; same message.
template <PyTypeObject* Type>
void asInstanceOrNone(PyObject* value, const char* name, PyObject** slot);
// The module's 32-bit integer conversion (toInt32).
void asInt32(PyObject* value, const char* name, int* slot);
// float(value).
void asDouble(PyObject* value, const char* name, double* slot);

// One parameter of a call: its name (a leading '|' marks the first optional
// parameter), where its value goes and how it gets there. Optional
// parameters keep what their slot holds when not given (the default).
class Parameter {
public:
  template <typename Slot>
  Parameter(const char* name, Slot* slot, void (*convert)(PyObject*, const char*, Slot*))
      : name_(name), slot_(slot), convert_(reinterpret_cast<void (*)()>(convert)), invoke_(&invokeAs<Slot>) {}
  const char* name() const { return name_[0] == '|' ? name_ + 1 : name_; }
  bool startsOptional() const { return name_[0] == '|'; }
  void convert(PyObject* value) const { invoke_(convert_, value, name(), slot_); }

private:
  template <typename Slot>
  static void invokeAs(void (*convert)(), PyObject* value, const char* name, void* slot) {
    reinterpret_cast<void (*)(PyObject*, const char*, Slot*)>(convert)(value, name, static_cast<Slot*>(slot));
  }
  const char* name_;
  void* slot_;
  void (*convert_)();
  void (*invoke_)(void (*)(), PyObject*, const char*, void*);
};

// The interned keyword names of one call's parameters, made on its first use.
struct ArgumentNames {
  static constexpr int capacity = 4;
  PyObject* names[capacity] = {};
};

// Matches a call's positional and keyword arguments to `parameters` and runs
// their converters in order. With `extraKeywords`, unknown keywords are
// collected into a new dict there instead of being refused.
void parseArguments(const char* function, ArgumentNames& cache, PyObject* args, PyObject* kwargs,
                    std::initializer_list<Parameter> parameters, PyRef* extraKeywords = nullptr);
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

template <PyTypeObject* Type>
void asInstanceOrNone(PyObject* value, const char* name, PyObject** slot) {
  checkArgumentType(value, Type, name, false);
  *slot = value;
}

// ---- conversions ----

// An int as is, any other object through its __int__; TypeError "an integer
// is required" without one, OverflowError outside the 32-bit range.
int toInt32(PyObject* value);
// A count read from Python (an int, or anything with __index__).
Py_ssize_t toCount(PyObject* value);
// Text for the library: a str as UTF-8, bytes or bytearray as they are.
std::string toUtf8(PyObject* value);
// toUtf8 for a text the library keeps whole: ValueError "<what> with an
// embedded NUL character: <repr>" for one the library would cut short.
std::string toWholeUtf8(PyObject* value, const char* what);
// A library text decoded as strict UTF-8; null counts as "".
PyRef fromUtf8(const char* text);
PyRef fromBool(bool value);
PyRef fromInt(long value);

// ---- module names ----

// A module name looked up now (late binding), then in the builtins;
// NameError "name '%U' is not defined" when neither has it.
PyRef moduleName(const char* name);
// Calls a module-level name with the given arguments.
PyRef callModuleName(const char* name, std::initializer_list<PyObject*> arguments = {});
// numpy.ndarray, fetched at start-up.
PyTypeObject* arrayType();
// Is `object` the numpy module itself?
bool isNumpy(PyObject* object);
// Attribute access and calls by name.
PyRef attribute(PyObject* object, const char* name);
void setAttribute(PyObject* object, const char* name, PyObject* value);
PyRef callMethod(PyObject* object, const char* name, std::initializer_list<PyObject*> arguments = {});
PyRef call(PyObject* callable, std::initializer_list<PyObject*> arguments = {}, PyObject* kwargs = nullptr);
bool isTrue(PyObject* object);
// `from module import name`; ImportError "cannot import name %S" when missing.
PyRef importFrom(const char* module, const char* name);
bool equals(PyObject* left, PyObject* right);

// A mesh URI split as the library reads it (KIVO_SplitMeshUri): the quoted
// path of DRIVER:"path" keeps its colons and quotes; a known driver's
// DRIVER:path:meshname is cut at its colons; anything else is a plain path
// (driver ""). Every str survives, lone surrogates included.
struct MeshUriParts {
  PyRef driver;
  PyRef path;
  PyRef meshName; // null when the URI names no mesh
};
MeshUriParts splitMeshUri(PyObject* uri);

// ---- library status ----
//
// The status is the calling thread's. An operation reads it once, right after its
// library calls and before any Python code runs, and names that reading:
// the module's own last_status and enumerations are answered from what
// start-up cached, without running Python code in which the interpreter
// could switch to another thread; rebound names are called as usual.

// The KIVO_Status member of `code`: the module's KIVO_Status called with it.
PyRef statusMember(int code);
// The KIVO_DataLocation member of `code`.
PyRef locationMember(int code);
// last_status() of the module namespace, called now.
PyRef lastStatus();
// The `name` of a status member.
PyRef statusName(PyObject* member);
// Reads last_status() once; raises ValueError(its name) when it is not 0.
void checkLastStatus();
// ValueError whose argument is the name of what last_status() returns now.
[[noreturn]] void failWithLastStatusName();
// ValueError whose argument is the name of KIVO_Status(status).
[[noreturn]] void failWithStatusName(int status);
// The module function last_status(): KIVO_Status(KIVO_LastStatus()).
PyObject* lastStatusFunction(PyObject* module, PyObject* unused);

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
#define KIVOPY_PICKLING_REFUSAL(Message)                                                                               \
  {"__reduce__", kivopy::refusePickling<Message>, METH_NOARGS, nullptr}, {                                             \
    "__setstate__", kivopy::refusePickling<Message>, METH_O, nullptr                                                   \
  }

} // namespace kivopy
