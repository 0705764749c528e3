// The shared helpers of the extension module (see python_helpers.hpp).
#include "python_helpers.hpp"

#include "module_state.hpp"

#include "kivo.h"
#include "kivo_internal.h"

#include <climits>
#include <cstddef>
#include <cstdarg>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace kivopy {

// Carries errors, arguments and values between Python's C interface and the module's C++ code. A
// failed C call becomes a thrown PythonError with the Python exception left set, so PyRef locals
// drop their references as the stack unwinds, and translateCurrentException gives whatever reaches
// the boundary its Python form. Argument parsing matches values to parameters first and converts
// them afterwards. Name lookups and the status functions read the namespace, enumerations and
// last_status cached in moduleState(); until start-up fills that, names come from the builtins
// alone and the cached shortcuts do not apply.
SavedException::SavedException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  exception_ = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  // The fetched value may be null or not yet an instance. Only the value is kept, and the
  // destructor reads the type back from it, so it has to be a real exception object.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is fetched as a separate reference; attached to the exception, it survives until
  // the destructor asks for it again.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  exception_ = value;
#endif
}

SavedException::~SavedException() {
  // Null after take() or when nothing was raised. Restoring null would clear an exception set in
  // the meantime.
  if (!exception_) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception_);
#else
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception_)));
  // PyErr_Restore steals all three references: the new one to the type, the one this object owned,
  // and the new one (or null) from PyException_GetTraceback.
  PyErr_Restore(type, exception_, PyException_GetTraceback(exception_));
#endif
}

PyRef check(PyObject* newReference) {
  // The null must come with a Python exception set, as the C interface does it; with none set, the
  // boundary can only report a SystemError.
  if (!newReference) throw PythonError{};
  return PyRef::steal(newReference);
}

void checkResult(int result) {
  // Only -1 is failure, so the 0 and 1 of truth tests and comparisons pass and callers can go on
  // to use them.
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
  // A Python exception already set wins, and the C++ one is dropped. This is the normal path for
  // PythonError.
  if (PyErr_Occurred()) return;
  try {
    // Rethrows the exception being handled to sort it by type, so this must run inside a catch
    // block; with no current exception, a bare throw ends the process. Types without a handler of
    // their own fall to their base: std::length_error, for one, becomes RuntimeError through
    // std::exception.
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
  // Brings both cases to one form: afterwards the cause is a set Python exception, whether it
  // began as one or as a C++ exception.
  translateCurrentException();
  // take() empties the temporary, so its destructor restores nothing and the reference now belongs
  // to this function.
  PyObject* context = SavedException().take();
  PyErr_SetString(type, message);
  if (context) {
    SavedException raised;                         // raised again, with its context, when this scope ends
    PyException_SetContext(raised.get(), context); // steals context
  }
  throw PythonError{};
}

// ---- arguments ----

void failArgumentCount(const char* function, bool exact, Py_ssize_t minimum, Py_ssize_t maximum, Py_ssize_t given) {
  Py_ssize_t expected;
  const char* bound;
  // With 1 required of 3 parameters, 0 given reads "at least 1 positional argument (0 given)" and
  // 4 given reads "at most 3 positional arguments (4 given)".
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
  // Both branches throw, so only the first keyword is ever reported.
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) failFormat(PyExc_TypeError, "%.200s() keywords must be strings", function);
    failFormat(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
  }
}

// The slot gets a borrowed pointer, good only while the caller's arguments keep the object alive;
// a caller that stores it must add a reference.
void asObject(PyObject* value, const char*, PyObject** slot) { *slot = value; }

void asTextOrNone(PyObject* value, const char* name, PyObject** slot) {
  checkTextArgument(value, name);
  *slot = value;
}

void asInt32(PyObject* value, const char*, int* slot) { *slot = toInt32(value); }

void asDouble(PyObject* value, const char*, double* slot) {
  const double converted = PyFloat_AsDouble(value);
  // -1.0 is also a valid value, so only a set exception tells failure from it.
  if (converted == -1.0 && PyErr_Occurred()) throw PythonError{};
  *slot = converted;
}

void parseArguments(const char* function, ArgumentNames& cache, PyObject* args, PyObject* kwargs,
                    std::initializer_list<Parameter> parameters, PyRef* extraKeywords) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(parameters.size());
  // The name cache and the values array below both have this fixed capacity, so the count is
  // checked before either is indexed.
  if (count > ArgumentNames::capacity) fail(PyExc_SystemError, "more parameters than the argument parser holds");
  Py_ssize_t required = count;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Parameter& parameter = parameters.begin()[i];
    // The first '|' fixes the number of required parameters, and all after it are optional without
    // a mark: "a", "|b", "c" gives required = 1.
    if (parameter.startsOptional() && required == count) required = i;
    // The cache keeps the reference for good and is filled once per position, so one cache must
    // serve one parameter list only.
    if (!cache.names[i]) cache.names[i] = check(PyUnicode_InternFromString(parameter.name())).release();
  }
  // Borrowed pointers; null marks a parameter not given, whose converter is skipped so that its
  // slot keeps the default.
  PyObject* values[ArgumentNames::capacity] = {};
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  const bool exact = required == count;
  if (given > count) failArgumentCount(function, exact, required, count, given);
  for (Py_ssize_t i = 0; i < given; ++i) values[i] = PyTuple_GET_ITEM(args, i);

  // Made before any matching, so the caller gets a dict, if an empty one, even when no keywords
  // were passed.
  if (extraKeywords) *extraKeywords = check(PyDict_New());
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    // Parameters not given by position are taken from the keywords in order;
    // a missing required one is reported with the number found before it.
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = given; i < count; ++i) {
      PyObject* found = PyDict_GetItemWithError(kwargs, cache.names[i]);
      if (found) {
        values[i] = found;
        ++matched;
      } else if (PyErr_Occurred()) {
        throw PythonError{};
      } else if (i < required) {
        // The index serves as the number given: with a, b and c required and only a and c passed
        // by keyword, the search stops at b and reports 1 given.
        failArgumentCount(function, exact, required, count, i);
      }
    }
    // Equal counts mean every keyword filled a parameter and the scan can be skipped. A shortfall
    // means some keyword is unknown, repeats a positional argument or is not a string.
    if (matched != PyDict_GET_SIZE(kwargs)) {
      Py_ssize_t position = 0;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) failFormat(PyExc_TypeError, "%.200s() keywords must be strings", function);
        Py_ssize_t index = 0;
        while (index < count && key != cache.names[index] && PyUnicode_Compare(key, cache.names[index]) != 0) ++index;
        // An index below `given` names a parameter already filled by position, as in f(1, a=2).
        // One below `count` was matched above, and `count` itself means the name is unknown.
        if (index < given)
          failFormat(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
        if (index < count) continue;
        if (!extraKeywords) failFormat(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
        checkResult(PyDict_SetItem(extraKeywords->get(), key, value));
      }
    }
  } else if (given < required) {
    failArgumentCount(function, exact, required, count, given);
  }
  // Conversion waits until the whole call has matched, so a wrong count or keyword is reported
  // before any slot is written. A converter that throws leaves the earlier slots already set.
  for (Py_ssize_t i = 0; i < count; ++i)
    if (values[i]) parameters.begin()[i].convert(values[i]);
}

void checkArgumentType(PyObject* value, PyTypeObject* type, const char* name, bool exact) {
  if (value == Py_None) return;
  // The exact test refuses subclasses too, so an instance of a str subclass fails where a plain
  // str is required.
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
  // Owns the result of __int__ until the function returns, since `value` is pointed at it below.
  PyRef converted;
  if (!PyLong_Check(value)) {
    // The slot is called directly, so a float is truncated (2.7 gives 2), while a str, which has
    // no nb_int, is refused.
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
  // Both tests are needed because the width of long varies: 2147483648 sets the overflow flag
  // where long has 32 bits and fails the INT_MAX comparison where it has 64.
  if (overflow != 0 || result < INT_MIN || result > INT_MAX)
    fail(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(result);
}

std::string toUtf8(PyObject* value) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) throw PythonError{};
    // The buffer belongs to the str object, so it is copied; passing the size keeps embedded NULs.
    // A lone surrogate has no UTF-8 form and has already failed above.
    return std::string(text, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(value))
    return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
  if (PyByteArray_Check(value))
    return std::string(PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
  failFormat(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(value)->tp_name);
}

std::string toWholeUtf8(PyObject* value, const char* what) {
  std::string text = toUtf8(value);
  if (text.find('\0') != std::string::npos)
    failFormat(PyExc_ValueError, "%s with an embedded NUL character: %R", what, value);
  return text;
}

PyRef fromUtf8(const char* text) {
  if (!text) text = "";
  return check(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict"));
}

PyRef fromBool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef fromInt(long value) { return check(PyLong_FromLong(value)); }

Py_ssize_t toCount(PyObject* value) {
  // Naming an exception type makes an integer too large for Py_ssize_t raise it; with null there,
  // the value would be clipped silently.
  const Py_ssize_t count = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) throw PythonError{};
  return count;
}

// ---- module names ----

PyTypeObject* arrayType() { return moduleState().arrayType; }

// The null test matters before start-up, when the cached module is null as well and would compare
// equal.
bool isNumpy(PyObject* object) { return object && object == moduleState().numpy; }

PyRef moduleName(const char* name) {
  PyRef key = check(PyUnicode_InternFromString(name));
  if (PyObject* names = moduleState().namespaceDict) {
    PyObject* found = PyDict_GetItemWithError(names, key.get());
    // The dict lends its reference; taking one of our own keeps the object alive if the name is
    // rebound while it is in use.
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
    // PyTuple_SET_ITEM steals a reference and the arguments are borrowed, so each needs one added
    // first. None of them may be null.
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

MeshUriParts splitMeshUri(PyObject* uri) {
  // "surrogatepass" lets lone surrogates through here and in the decoding below. The bytes object
  // must outlive `text`, which points into it.
  PyRef bytes = check(PyUnicode_AsEncodedString(uri, "utf-8", "surrogatepass"));
  const char* text = PyBytes_AS_STRING(bytes.get());
  KIVO_MeshUriParts parts{};
  KIVO_SplitMeshUri(text, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())), &parts);
  // The offsets count UTF-8 bytes, not characters, so parts are cut from the encoded text and
  // never from the str; equal offsets give an empty str.
  auto part = [&](std::size_t begin, std::size_t end) {
    return check(PyUnicode_DecodeUTF8(text + begin, static_cast<Py_ssize_t>(end - begin), "surrogatepass"));
  };
  MeshUriParts split{part(parts.driverBegin, parts.driverEnd), part(parts.pathBegin, parts.pathEnd), PyRef()};
  if (parts.hasMeshName) split.meshName = part(parts.meshNameBegin, parts.meshNameEnd);
  return split;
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
  // Only a missing attribute turns into ImportError; other exceptions stay set and leave through
  // check() below.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    failFormat(PyExc_ImportError, "cannot import name %S", key.get());
  }
  return check(value);
}

bool equals(PyObject* left, PyObject* right) {
  // An object counts as equal to itself without its __eq__ being asked, so a NaN object equals
  // itself here.
  int result = PyObject_RichCompareBool(left, right, Py_EQ);
  checkResult(result);
  return result != 0;
}

// ---- library status ----

namespace {

// The member of `code` when `enumeration` is the one start-up made; null otherwise.
PyObject* cachedMember(const CachedEnumeration& enumeration, PyObject* type, int code) {
  // A rebound enumeration name yields another type, for which the cached members would be wrong;
  // such a type, or a code outside 0 to size - 1, makes callers call the type instead.
  if (type != enumeration.type || code < 0 || code >= enumeration.size) return nullptr;
  return enumeration.members[code];
}

PyRef member(const CachedEnumeration& enumeration, const char* typeName, int code) {
  PyRef type = moduleName(typeName);
  if (PyObject* cached = cachedMember(enumeration, type.get(), code)) return PyRef::borrow(cached);
  PyRef value = fromInt(code);
  return call(type.get(), {value.get()});
}

} // namespace

PyRef statusMember(int code) { return member(moduleState().statuses, "KIVO_Status", code); }

PyRef locationMember(int code) { return member(moduleState().locations, "KIVO_DataLocation", code); }

PyObject* lastStatusFunction(PyObject*, PyObject*) {
  return boundary([] {
    // KIVO_Status is looked up before the library is asked.
    PyRef type = moduleName("KIVO_Status");
    // Read once into a local, so the cached lookup and the fallback call work from the same code.
    const int code = KIVO_LastStatus();
    if (PyObject* cached = cachedMember(moduleState().statuses, type.get(), code)) return Py_NewRef(cached);
    PyRef value = fromInt(code);
    return call(type.get(), {value.get()}).release();
  });
}

PyRef lastStatus() {
  PyRef function = moduleName("last_status");
  // When the name still means the module's own function, it is called directly in C++; check()
  // turns the null its boundary returns on failure back into PythonError.
  if (function.get() == moduleState().lastStatusFunction) return check(lastStatusFunction(nullptr, nullptr));
  return call(function.get());
}

PyRef statusName(PyObject* status) {
  const CachedEnumeration& statuses = moduleState().statuses;
  // Cached members are found by identity, without any attribute access; a status from a rebound
  // enumeration matches none and is asked for its `name`.
  for (int i = 0; i < statuses.size; ++i)
    if (status == statuses.members[i]) return PyRef::borrow(statuses.names[i]);
  return attribute(status, "name");
}

void failWithLastStatusName() {
  PyRef status = lastStatus();
  PyRef name = statusName(status.get());
  // PyErr_SetObject takes its own reference, so `name` can release its one during the throw.
  PyErr_SetObject(PyExc_ValueError, name.get());
  throw PythonError{};
}

void failWithStatusName(int code) {
  // Works from the code the caller already holds, so library calls made since that reading cannot
  // change the name reported.
  PyRef status = statusMember(code);
  PyRef name = statusName(status.get());
  PyErr_SetObject(PyExc_ValueError, name.get());
  throw PythonError{};
}

void checkLastStatus() {
  PyRef status = lastStatus();
  PyRef zero = fromInt(0);
  // Compared through Python with the int 0, so a rebound last_status may return anything that
  // compares with an int.
  const int differs = PyObject_RichCompareBool(status.get(), zero.get(), Py_NE);
  checkResult(differs);
  if (!differs) return;
  // Names the status tested above instead of reading it again, so the test and the message agree.
  PyRef name = statusName(status.get());
  PyErr_SetObject(PyExc_ValueError, name.get());
  throw PythonError{};
}

} // namespace kivopy
