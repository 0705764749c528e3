// The shared helpers of the extension module (see python_helpers.hpp).
#include "python_helpers.hpp"

#include "kivo.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace kivo {

namespace {
PyObject* namespaceDict = nullptr; // borrowed from the module, which lives forever once ready
PyTypeObject* ndarrayType = nullptr; // owned
} // namespace

PyRef check(PyObject* newReference) {
  if (!newReference) throw PythonError{};
  return PyRef::steal(newReference);
}

void checkResult(int result) {
  if (result == -1) throw PythonError{};
}

void fail(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

void failFormat(PyObject* type, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PyErr_FormatV(type, format, arguments);
  va_end(arguments);
  throw PythonError{};
}

void translateCurrentException() noexcept {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const PythonError&) {
    PyErr_SetString(PyExc_SystemError, "error reported without a Python exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::bad_cast& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  } catch (const std::bad_typeid& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  } catch (const std::domain_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::ios_base::failure& error) {
    PyErr_SetString(PyExc_OSError, error.what());
  } catch (const std::out_of_range& error) {
    PyErr_SetString(PyExc_IndexError, error.what());
  } catch (const std::overflow_error& error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
  } catch (const std::range_error& error) {
    PyErr_SetString(PyExc_ArithmeticError, error.what());
  } catch (const std::underflow_error& error) {
    PyErr_SetString(PyExc_ArithmeticError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

void failReplacing(PyObject* type, const char* message) {
  translateCurrentException();
  PyObject *oldType, *oldValue, *oldTraceback;
  PyErr_Fetch(&oldType, &oldValue, &oldTraceback);
  PyErr_NormalizeException(&oldType, &oldValue, &oldTraceback);
  if (oldTraceback && oldValue) PyException_SetTraceback(oldValue, oldTraceback);
  Py_XDECREF(oldType);
  Py_XDECREF(oldTraceback);
  PyErr_SetString(type, message);
  if (oldValue) {
    PyObject *newType, *newValue, *newTraceback;
    PyErr_Fetch(&newType, &newValue, &newTraceback);
    PyErr_NormalizeException(&newType, &newValue, &newTraceback);
    PyException_SetContext(newValue, oldValue); // steals oldValue
    PyErr_Restore(newType, newValue, newTraceback);
  }
  throw PythonError{};
}

// ---- arguments ----

void failArgumentCount(const char* function, bool exact, Py_ssize_t minimum, Py_ssize_t maximum, Py_ssize_t given) {
  Py_ssize_t expected;
  const char* bound;
  if (given < minimum) {
    expected = minimum;
    bound = exact ? "exactly" : "at least";
  } else {
    expected = maximum;
    bound = exact ? "exactly" : "at most";
  }
  failFormat(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, bound, expected,
             expected == 1 ? "" : "s", given);
}

void refuseKeywords(const char* function, PyObject* kwargs) {
  if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return;
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) failFormat(PyExc_TypeError, "%.200s() keywords must be strings", function);
    failFormat(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
  }
}

void parseArguments(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    Py_ssize_t required, PyObject** values, PyRef* extraKeywords) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  const bool exact = required == count;
  if (given > count) failArgumentCount(function, exact, required, count, given);
  for (Py_ssize_t i = 0; i < given; ++i) values[i] = PyTuple_GET_ITEM(args, i);

  if (extraKeywords) *extraKeywords = check(PyDict_New());
  if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
    if (given < required) failArgumentCount(function, exact, required, count, given);
    return;
  }
  // Parameters not given by position are taken from the keywords in order;
  // a missing required one is reported with the number found before it.
  Py_ssize_t matched = 0;
  for (Py_ssize_t i = given; i < count; ++i) {
    PyObject* found = PyDict_GetItemString(kwargs, names.begin()[i]);
    if (found) {
      values[i] = found;
      ++matched;
    } else if (i < required) {
      failArgumentCount(function, exact, required, count, i);
    }
  }
  if (matched == PyDict_GET_SIZE(kwargs)) return;
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) failFormat(PyExc_TypeError, "%.200s() keywords must be strings", function);
    Py_ssize_t index = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
      ++index;
    }
    if (index < given) failFormat(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
    if (index < count) continue;
    if (!extraKeywords) failFormat(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    checkResult(PyDict_SetItem(extraKeywords->get(), key, value));
  }
}

void checkArgumentType(PyObject* value, PyTypeObject* type, const char* name, bool exact) {
  if (value == Py_None) return;
  if (exact ? Py_IS_TYPE(value, type) : PyObject_TypeCheck(value, type)) return;
  failFormat(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, type->tp_name,
             Py_TYPE(value)->tp_name);
}

void checkMemberType(PyObject* value, PyTypeObject* type, const char* expected) {
  if (value == Py_None || Py_IS_TYPE(value, type)) return;
  failFormat(PyExc_TypeError, "Expected %.16s, got %.200s", expected, Py_TYPE(value)->tp_name);
}

void failConversion(PyObject* value, const char* target) {
  failFormat(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name, target);
}

// ---- conversions ----

int toInt32(PyObject* value) {
  PyRef converted;
  if (!PyLong_Check(value)) {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (!number || !number->nb_int) fail(PyExc_TypeError, "an integer is required");
    converted = check(number->nb_int(value));
    if (!PyLong_Check(converted.get()))
      failFormat(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(converted.get())->tp_name);
    value = converted.get();
  }
  int overflow = 0;
  long result = PyLong_AsLongAndOverflow(value, &overflow);
  if (result == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow != 0 || result < INT_MIN || result > INT_MAX) fail(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(result);
}

std::string toUtf8(PyObject* value) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) throw PythonError{};
    return std::string(text, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(value)) return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
  if (PyByteArray_Check(value))
    return std::string(PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
  failFormat(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(value)->tp_name);
}

PyRef fromUtf8(const char* text) {
  if (!text) text = "";
  return check(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict"));
}

PyRef fromBool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef fromInt(long value) { return check(PyLong_FromLong(value)); }

// ---- module state ----

PyObject* moduleNamespace() { return namespaceDict; }
void setModuleNamespace(PyObject* dict) { namespaceDict = dict; }

PyTypeObject* arrayType() { return ndarrayType; }
void setArrayType(PyTypeObject* type) {
  Py_XINCREF(type);
  Py_XDECREF(ndarrayType);
  ndarrayType = type;
}

PyRef moduleName(const char* name) {
  PyRef key = check(PyUnicode_InternFromString(name));
  if (namespaceDict) {
    PyObject* found = PyDict_GetItemWithError(namespaceDict, key.get());
    if (found) return PyRef::borrow(found);
    if (PyErr_Occurred()) throw PythonError{};
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    PyObject* found = PyDict_GetItemWithError(builtins, key.get());
    if (found) return PyRef::borrow(found);
    if (PyErr_Occurred()) throw PythonError{};
  }
  failFormat(PyExc_NameError, "name '%U' is not defined", key.get());
}

PyRef call(PyObject* callable, std::initializer_list<PyObject*> arguments, PyObject* kwargs) {
  PyRef tuple = check(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  Py_ssize_t i = 0;
  for (PyObject* argument : arguments) {
    Py_INCREF(argument);
    PyTuple_SET_ITEM(tuple.get(), i++, argument);
  }
  return check(PyObject_Call(callable, tuple.get(), kwargs));
}

PyRef callModuleName(const char* name, std::initializer_list<PyObject*> arguments) {
  PyRef callable = moduleName(name);
  return call(callable.get(), arguments);
}

PyRef attribute(PyObject* object, const char* name) { return check(PyObject_GetAttrString(object, name)); }

void setAttribute(PyObject* object, const char* name, PyObject* value) {
  checkResult(PyObject_SetAttrString(object, name, value));
}

PyRef callMethod(PyObject* object, const char* name, std::initializer_list<PyObject*> arguments) {
  PyRef method = attribute(object, name);
  return call(method.get(), arguments);
}

PyRef splitMeshUri(PyObject* uri) {
  PyRef colon = fromUtf8(":");
  return callMethod(uri, "split", {colon.get()});
}

PyRef meshUriField(PyObject* fields, Py_ssize_t index) {
  PyRef position = fromInt(static_cast<long>(index));
  return check(PyObject_GetItem(fields, position.get()));
}

PyRef meshUriPath(PyObject* fields) {
  PyRef field = meshUriField(fields, 1);
  PyRef quote = fromUtf8("\"");
  return callMethod(field.get(), "strip", {quote.get()});
}

bool isTrue(PyObject* object) {
  int truth = PyObject_IsTrue(object);
  checkResult(truth);
  return truth != 0;
}

PyRef importFrom(const char* module, const char* name) {
  PyRef imported = check(PyImport_ImportModule(module));
  PyRef key = check(PyUnicode_FromString(name));
  PyObject* value = PyObject_GetAttr(imported.get(), key.get());
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    failFormat(PyExc_ImportError, "cannot import name %S", key.get());
  }
  return check(value);
}

bool equals(PyObject* left, PyObject* right) {
  int result = PyObject_RichCompareBool(left, right, Py_EQ);
  checkResult(result);
  return result != 0;
}

// ---- library status ----

PyRef lastStatusName() {
  PyRef status = callModuleName("last_status");
  return attribute(status.get(), "name");
}

void failWithLastStatusName() {
  PyRef name = lastStatusName();
  PyErr_SetObject(PyExc_ValueError, name.get());
  throw PythonError{};
}

void failWithStatusName(int status) {
  PyRef code = fromInt(status);
  PyRef member = callModuleName("KIVO_Status", {code.get()});
  PyRef name = attribute(member.get(), "name");
  PyErr_SetObject(PyExc_ValueError, name.get());
  throw PythonError{};
}

void checkLastStatus() {
  PyRef status = callModuleName("last_status");
  PyRef zero = fromInt(0);
  int differs = PyObject_RichCompareBool(status.get(), zero.get(), Py_NE);
  checkResult(differs);
  if (differs) failWithLastStatusName();
}

} // namespace kivo
