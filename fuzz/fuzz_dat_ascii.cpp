// libFuzzer target of the DAT driver's ASCII reader and the writer: the input
// as a DAT file, and its bytes repeated as the lines of one step long enough
// to be parsed on several threads.
#include "dat_round_trip.hpp"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (startsAsBinaryDat(data, size)) return notForThisTarget;
  static const std::string many = "/dev/shm/kivo-fuzz-dat-" + std::to_string(::getpid()) + "-many.dat";
  static const std::string written = "/dev/shm/kivo-fuzz-dat-" + std::to_string(::getpid()) + "-many-written.dat";
  datManyLines(data, size, many, written);
  return datRoundTrip(data, size);
}
