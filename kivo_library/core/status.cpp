// The process-wide status, its message and the optional logger.
#include "error.hpp"

#include <string>

namespace {
KIVO_Status lastStatus = No_Err;
std::string lastMessage;
KIVO_LoggerCallback logger = nullptr;
} // namespace

extern "C" {

void KIVO_ResetStatus(void) {
  lastStatus = No_Err;
  lastMessage.clear();
}

void KIVO_SetStatus(KIVO_LogLevel level, KIVO_Status status, const char* message) {
  lastStatus = status;
  try {
    lastMessage = message ? message : "";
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
void setError(KIVO_Status status, const std::string& message) { KIVO_SetStatus(KIVO_LogError, status, message.c_str()); }
void warn(KIVO_Status status, const std::string& message) { KIVO_SetStatus(KIVO_LogWarning, status, message.c_str()); }
} // namespace kivo
