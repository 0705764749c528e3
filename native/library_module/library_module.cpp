// kivo._library: the library's own words for Python. The extension module
// turns a failure into the name of a status; this module hands the package
// the message that went with it, and every status a call set on its way
// (a load can drop elements and find repeated ids in one go).
#include "python_helpers.hpp"

#include "kivo.h"

#include <cstddef>
#include <mutex>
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

// Statuses set while recording; a file with a million broken elements must
// not fill memory, so only the first few are kept and the rest counted.
constexpr std::size_t keptRecords = 64;
std::mutex recordsMutex;
std::vector<StatusRecord> records;
std::size_t droppedRecords = 0;

// Called by the library for every status it sets, possibly from its worker
// threads and without the interpreter lock: no Python here.
void recordStatus(KIVO_LogLevel level, KIVO_Status status, const char* message) noexcept {
  if (status == No_Err) return;
  try {
    std::lock_guard lock(recordsMutex);
    if (records.size() < keptRecords)
      records.push_back({static_cast<int>(level), static_cast<int>(status), message ? message : ""});
    else ++droppedRecords;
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
  {
    std::lock_guard lock(recordsMutex);
    records.clear();
    droppedRecords = 0;
  }
  // Installed each time: another user of the library may have replaced it.
  KIVO_SetLoggerCallback(recordStatus);
  Py_RETURN_NONE;
}

PyObject* takeRecords(PyObject*, PyObject*) {
  return boundary([] {
    std::vector<StatusRecord> taken;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(recordsMutex);
      taken.swap(records);
      dropped = std::exchange(droppedRecords, 0);
    }
    PyRef list = check(PyList_New(0));
    for (const StatusRecord& record : taken) {
      PyRef message = messageText(record.message);
      PyRef item = check(Py_BuildValue("(iiO)", record.level, record.status, message.get()));
      checkResult(PyList_Append(list.get(), item.get()));
    }
    return check(Py_BuildValue("(On)", list.get(), static_cast<Py_ssize_t>(dropped))).release();
  });
}

PyMethodDef functions[] = {
    {"last_message", lastMessage, METH_NOARGS,
     "last_message()\n--\n\nThe message the library gave with its last status (\"\" when none)."},
    {"last_status_code", lastStatusCode, METH_NOARGS,
     "last_status_code()\n--\n\nThe library's last status as a plain int."},
    {"reset_status", resetStatus, METH_NOARGS, "reset_status()\n--\n\nClears the library's status and message."},
    {"start_recording", startRecording, METH_NOARGS,
     "start_recording()\n--\n\nForgets earlier records and records every status the library sets from now on."},
    {"take_records", takeRecords, METH_NOARGS,
     "take_records()\n--\n\nThe (level, status, message) records so far and the count of those not kept; "
     "clears them."},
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
