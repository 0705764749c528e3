// Failures inside the library travel as kivo::Error up to the C boundary,
// which records them in the calling thread's status. Warnings do not stop work:
// they are recorded at once with kivo::warn.
#pragma once

#include "kivo.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kivo {

class Error : public std::runtime_error {
public:
  Error(KIVO_Status status, const std::string& message) : std::runtime_error(message), status_(status) {}
  KIVO_Status status() const { return status_; }

private:
  KIVO_Status status_;
};

// The integer a C caller passed for an enumeration argument. C lets it pass
// any int, which C++ may not read as the enumeration: copy its bytes instead,
// then check the value before using it as the enumeration.
template <typename Enum>
int enumArgument(const Enum& argument) noexcept {
  std::underlying_type_t<Enum> raw;
  std::memcpy(&raw, &argument, sizeof raw);
  return static_cast<int>(raw);
}

[[noreturn]] inline void fail(KIVO_Status status, const std::string& message) { throw Error(status, message); }

// The status of the calling thread's calls, and the adoption of another's: a
// helper thread working for a call reports into the caller's channel.
struct StatusChannel;
StatusChannel* currentStatusChannel() noexcept;
class AdoptStatusChannel {
public:
  explicit AdoptStatusChannel(StatusChannel* adopted) noexcept;
  ~AdoptStatusChannel();
  AdoptStatusChannel(const AdoptStatusChannel&) = delete;
  AdoptStatusChannel& operator=(const AdoptStatusChannel&) = delete;

private:
  StatusChannel* previous_;
};

// Sets an error status and keeps going.
void setError(KIVO_Status status, const std::string& message);
// Sets a warning status and keeps going.
void warn(KIVO_Status status, const std::string& message);

// While one is alive, warnings raised on its thread are dropped: for work that
// repeats what warned once already (a file parsed again).
class QuietWarnings {
public:
  QuietWarnings();
  ~QuietWarnings();
  QuietWarnings(const QuietWarnings&) = delete;
  QuietWarnings& operator=(const QuietWarnings&) = delete;
};

// Runs `work`, turning kivo::Error and standard exceptions into a status;
// returns `fallback` when it failed. Every C entry point that can fail uses it.
template <typename Result, typename Work>
Result guarded(Result fallback, Work&& work) noexcept {
  try {
    return work();
  } catch (const Error& error) {
    setError(error.status(), error.what());
  } catch (const std::bad_alloc&) {
    setError(Err_NotEnoughMemory, "out of memory");
  } catch (const std::exception& error) {
    setError(Err_InvalidData, error.what());
  } catch (...) {
    setError(Err_InvalidData, "unknown failure");
  }
  return fallback;
}

template <typename Work>
void guardedVoid(Work&& work) noexcept {
  guarded(0, [&] {
    work();
    return 0;
  });
}

} // namespace kivo
