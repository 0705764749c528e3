// libFuzzer target of the 2DM driver: loads the input as a 2DM file, reads
// geometry and material groups back through the C interface, then saves the
// mesh as 2DM, loads that file and aborts if the two readings differ in any bit
// (as it does if a second load of the input reads differently).
#include "kivo.h"
#include "fuzz_input.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Geometry and every group's values, as bytes (metadata is left out: a mesh
// name holding both quote kinds is written with one of them changed).
std::string describe(KIVO_MeshH mesh) {
  MeshSnapshot snapshot;
  describeMesh(mesh, snapshot);
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    snapshot.addText(KIVO_G_name(group));
    snapshot.addInt(KIVO_G_dataLocation(group));
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      const int count = KIVO_D_valueCount(dataset);
      std::vector<double> values(static_cast<std::size_t>(count));
      if (KIVO_D_data(dataset, 0, count, KIVO_ScalarDouble, values.data()) != count) std::abort();
      snapshot.addDoubles(values.data(), values.size());
    }
  }
  return snapshot.bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = "/dev/shm/kivo-fuzz-2dm-" + std::to_string(::getpid()) + ".2dm";
  static const std::string saved = "/dev/shm/kivo-fuzz-2dm-" + std::to_string(::getpid()) + "-saved.2dm";
  if (!writeFuzzInput(input, data, size)) return 0;
  KIVO_ResetStatus();
  const std::string uri = "2DM:\"" + input + "\"";
  KIVO_MeshH mesh = KIVO_LoadMesh(uri.c_str());
  if (!mesh) return 0;
  const std::string first = describe(mesh);
  requireSameSecondReading(uri, first, describe);
  KIVO_ResetStatus();
  KIVO_SaveMesh(mesh, saved.c_str(), "2DM");
  // A mesh read from 2DM always fits 2DM; the writer may only warn about
  // kept cards it cannot put back (they name vertices or ids it renumbers).
  const KIVO_Status saving = KIVO_LastStatus();
  if (saving != No_Err && saving < Warn_InvalidElements) std::abort();
  KIVO_MeshH again = KIVO_LoadMesh(saved.c_str());
  if (!again || describe(again) != first) std::abort();
  KIVO_CloseMesh(again);
  KIVO_CloseMesh(mesh);
  return 0;
}
