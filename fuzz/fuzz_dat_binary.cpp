// libFuzzer target of the DAT driver's binary reader and the writer.
#include "dat_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!startsAsBinaryDat(data, size)) return notForThisTarget;
  return datRoundTrip(data, size);
}
