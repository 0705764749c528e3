// The process-wide status, its message and the optional logger.
#include "error.hpp"

#include <string>

namespace {
KIVO_Status lastStatus = No_Err;
std::string lastMessage;
KIVO_LoggerCallback logger = nullptr;
thread_local int quietWarnings = 0;
} // namespace

extern "C" {

void KIVO_ResetStatus(void) {
  lastStatus = No_Err;
  lastMessage.clear();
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
  lastStatus = status;
  try {
    lastMessage = !knownStatus ? "unknown status code " + std::to_string(statusCode) : message ? message : "";
  } catch (...) {
    lastMessage.clear();
  }
  if (logger) logger(level, status, lastMessage.c_str());
}

KIVO_Status KIVO_LastStatus(void) { return lastStatus; }

const char* KIVO_LastMessage(void) { return lastMessage.c_str(); }

void KIVO_SetLoggerCallback(KIVO_LoggerCallback callback) { logger = callback; }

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
