// kivo._library: the library's own words for Python. The extension module
// turns a failure into the name of a status; this module hands the package
// the message that went with it, every status a call set on its way (a load
// can drop elements and find repeated ids in one go), the tolerance of
// warnings for loads and the library's split of a mesh URI. All of it is the
// calling thread's, as the library's status is.
#include "python_helpers.hpp"

#include "kivo.h"
#include "kivo_internal.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kivopy {

int addGeometry(PyObject* module); // geometry.cpp

namespace {

struct StatusRecord {
  int level;
  int status;
  std::string message;
};

// The statuses one thread's calls set while it records; a file with a million
// broken elements must not fill memory, so only the first few are kept and
// the rest counted. The library calls the recorder under the lock of the
// thread's status, from the thread or from helpers working for its call.
constexpr std::size_t keptRecords = 64;
struct Records {
  std::vector<StatusRecord> kept;
  std::size_t dropped = 0;
};
thread_local Records records;

// No Python here: helper threads call it without the interpreter lock.
void recordStatus(void* context, KIVO_LogLevel level, KIVO_Status status, const char* message) noexcept {
  if (status == No_Err) return;
  auto& into = *static_cast<Records*>(context);
  try {
    if (into.kept.size() < keptRecords)
      into.kept.push_back({static_cast<int>(level), static_cast<int>(status), message ? message : ""});
    else ++into.dropped;
  } catch (...) {
    // Out of memory while recording: the status itself is still set.
  }
}

PyRef messageText(const std::string& text) {
  // Messages quote file names, which need not be UTF-8.
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

PyObject* lastMessage(PyObject*, PyObject*) {
  return boundary([] { return messageText(KIVO_LastMessage()).release(); });
}

PyObject* lastStatusCode(PyObject*, PyObject*) { return PyLong_FromLong(KIVO_LastStatus()); }

PyObject* resetStatus(PyObject*, PyObject*) {
  KIVO_ResetStatus();
  Py_RETURN_NONE;
}

PyObject* startRecording(PyObject*, PyObject*) {
  records.kept.clear();
  records.dropped = 0;
  KIVO_SetThreadStatusRecorder(recordStatus, &records);
  Py_RETURN_NONE;
}

PyObject* takeRecords(PyObject*, PyObject*) {
  return boundary([] {
    KIVO_SetThreadStatusRecorder(nullptr, nullptr);
    std::vector<StatusRecord> taken;
    taken.swap(records.kept);
    const std::size_t dropped = std::exchange(records.dropped, 0);
    PyRef list = check(PyList_New(0));
    for (const StatusRecord& record : taken) {
      PyRef message = messageText(record.message);
      PyRef item = check(Py_BuildValue("(iiO)", record.level, record.status, message.get()));
      checkResult(PyList_Append(list.get(), item.get()));
    }
    return check(Py_BuildValue("(On)", list.get(), static_cast<Py_ssize_t>(dropped))).release();
  });
}

PyObject* tolerateWarnings(PyObject*, PyObject* flag) {
  return boundary([&] {
    const int tolerated = PyObject_IsTrue(flag);
    checkResult(tolerated);
    return fromBool(KIVO_SetThreadWarningsTolerated(tolerated != 0)).release();
  });
}

PyObject* splitMeshUriFunction(PyObject*, PyObject* uri) {
  return boundary([&] {
    if (!PyUnicode_Check(uri)) failFormat(PyExc_TypeError, "a mesh URI is a str, not %.200s", Py_TYPE(uri)->tp_name);
    MeshUriParts parts = splitMeshUri(uri);
    PyRef meshName = parts.meshName ? std::move(parts.meshName) : PyRef::borrow(Py_None);
    return check(PyTuple_Pack(3, parts.driver.get(), parts.path.get(), meshName.get())).release();
  });
}

PyMethodDef functions[] = {
    {"last_message", lastMessage, METH_NOARGS,
     "last_message()\n--\n\nThe message the library gave with its last status (\"\" when none)."},
    {"last_status_code", lastStatusCode, METH_NOARGS,
     "last_status_code()\n--\n\nThe library's last status as a plain int."},
    {"reset_status", resetStatus, METH_NOARGS, "reset_status()\n--\n\nClears the library's status and message."},
    {"start_recording", startRecording, METH_NOARGS,
     "start_recording()\n--\n\nForgets earlier records and records every status this thread's library calls "
     "set from now on."},
    {"take_records", takeRecords, METH_NOARGS,
     "take_records()\n--\n\nStops recording; the (level, status, message) records so far and the count of "
     "those not kept."},
    {"tolerate_warnings", tolerateWarnings, METH_O,
     "tolerate_warnings(flag, /)\n--\n\nWhile on, warnings of this thread's library calls are recorded but "
     "leave its status alone; returns the previous setting."},
    {"split_mesh_uri", splitMeshUriFunction, METH_O,
     "split_mesh_uri(uri, /)\n--\n\n(driver, path, mesh name or None) of a mesh URI, split as the library "
     "reads it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(addGeometry)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_library",
    "The Kivo library's status messages, for the package layer.",
    0,
    functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace kivopy

PyMODINIT_FUNC PyInit__library(void) { return PyModuleDef_Init(&kivopy::definition); }
