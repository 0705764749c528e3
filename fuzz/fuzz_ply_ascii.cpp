// libFuzzer target of the PLY driver's ASCII reader and the writer.
#include "ply_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (headHolds(data, size, "format binary")) return notForThisTarget;
  return plyRoundTrip(data, size);
}
