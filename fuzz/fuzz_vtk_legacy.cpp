// libFuzzer target of the VTK driver's legacy reader and the writers.
#include "vtk_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!headHolds(data, size, "# vtk", 16)) return notForThisTarget;
  return vtkRoundTrip(data, size, ".vtk");
}
