// libFuzzer target of the VTK driver's VTU reader and the writers. Collections
// name other files, which a fuzz input must not reach: they are left out.
#include "vtk_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!headHolds(data, size, "<VTKFile") || headHolds(data, size, "Collection") || headHolds(data, size, "# vtk", 16))
    return notForThisTarget;
  return vtkRoundTrip(data, size, ".vtu");
}
