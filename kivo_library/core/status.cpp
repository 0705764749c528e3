// The status of each thread, its message, its recorder, and the optional
// process-wide logger.
#include "error.hpp"

#include "kivo_internal.h"

#include <atomic>
#include <mutex>
#include <string>

namespace kivo {

// What one thread's calls report. Helper threads working for a call write into
// the caller's channel, several at once: its fields are kept under `mutex`.
struct StatusChannel {
  std::mutex mutex;
  KIVO_Status status = No_Err;
  std::string message;
  KIVO_StatusRecorder recorder = nullptr;
  void* recorderContext = nullptr;
  bool warningsTolerated = false;
};

namespace {
thread_local StatusChannel ownChannel;
thread_local StatusChannel* adoptedChannel = nullptr;
thread_local int quietWarnings = 0;
std::atomic<KIVO_LoggerCallback> logger{nullptr};

StatusChannel& channel() { return adoptedChannel ? *adoptedChannel : ownChannel; }
} // namespace

StatusChannel* currentStatusChannel() noexcept { return &channel(); }

AdoptStatusChannel::AdoptStatusChannel(StatusChannel* adopted) noexcept : previous_(adoptedChannel) {
  adoptedChannel = adopted == &ownChannel ? nullptr : adopted;
}
AdoptStatusChannel::~AdoptStatusChannel() { adoptedChannel = previous_; }

} // namespace kivo

using kivo::channel;
using kivo::logger;

extern "C" {

void KIVO_ResetStatus(void) {
  kivo::StatusChannel& current = channel();
  std::lock_guard lock(current.mutex);
  current.status = No_Err;
  current.message.clear();
}

void KIVO_SetStatus(KIVO_LogLevel levelArgument, KIVO_Status statusArgument, const char* message) {
  // A code outside the enumerations cannot be handed on as one: it is kept as
  // an invalid-data error, an unknown level as an error.
  const int statusCode = kivo::enumArgument(statusArgument);
  const int levelCode = kivo::enumArgument(levelArgument);
  const bool knownStatus = statusCode >= No_Err && statusCode <= Warn_MultipleMeshesInFile;
  const KIVO_Status status = knownStatus ? static_cast<KIVO_Status>(statusCode) : Err_InvalidData;
  const KIVO_LogLevel level =
      levelCode >= KIVO_LogError && levelCode <= KIVO_LogDebug ? static_cast<KIVO_LogLevel>(levelCode) : KIVO_LogError;
  std::string text;
  try {
    text = !knownStatus ? "unknown status code " + std::to_string(statusCode) : message ? message : "";
  } catch (...) {}
  kivo::StatusChannel& current = channel();
  {
    std::lock_guard lock(current.mutex);
    // The recorder runs under the channel's lock: helpers may report at once.
    if (current.recorder) current.recorder(current.recorderContext, level, status, text.c_str());
    // A tolerated warning is heard but leaves the status of the call alone.
    if (!(current.warningsTolerated && status >= Warn_InvalidElements)) {
      current.status = status;
      try {
        current.message = text;
      } catch (...) {
        current.message.clear();
      }
    }
  }
  // The logger may call the library again: it runs outside the lock.
  if (KIVO_LoggerCallback log = logger.load()) log(level, status, text.c_str());
}

KIVO_Status KIVO_LastStatus(void) {
  kivo::StatusChannel& current = channel();
  std::lock_guard lock(current.mutex);
  return current.status;
}

const char* KIVO_LastMessage(void) {
  kivo::StatusChannel& current = channel();
  std::lock_guard lock(current.mutex);
  return current.message.c_str();
}

void KIVO_SetLoggerCallback(KIVO_LoggerCallback callback) { logger.store(callback); }

void KIVO_SetThreadStatusRecorder(KIVO_StatusRecorder recorder, void* context) {
  kivo::StatusChannel& current = channel();
  std::lock_guard lock(current.mutex);
  current.recorder = recorder;
  current.recorderContext = recorder ? context : nullptr;
}

bool KIVO_SetThreadWarningsTolerated(bool tolerated) {
  kivo::StatusChannel& current = channel();
  std::lock_guard lock(current.mutex);
  const bool previous = current.warningsTolerated;
  current.warningsTolerated = tolerated;
  return previous;
}

} // extern "C"

namespace kivo {
void setError(KIVO_Status status, const std::string& message) {
  KIVO_SetStatus(KIVO_LogError, status, message.c_str());
}
void warn(KIVO_Status status, const std::string& message) {
  if (quietWarnings == 0) KIVO_SetStatus(KIVO_LogWarning, status, message.c_str());
}
QuietWarnings::QuietWarnings() { ++quietWarnings; }
QuietWarnings::~QuietWarnings() { --quietWarnings; }
} // namespace kivo
