// libFuzzer target of the GMSH driver: loads the input as an MSH file, reads
// geometry, every group's metadata, times and values back through the C
// interface, then saves the mesh as binary and as ASCII MSH, loads each file
// and aborts if a reading differs: binary in any bit, ASCII in any value (NaN
// payloads aside, which text cannot hold).
#include "kivo.h"
#include "fuzz_input.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Names as a file holds them: on one line, double quotes ending them.
std::string writtenName(std::string name) {
  for (char& c : name) {
    if (c == '"') c = '\'';
    if (c == '\n' || c == '\r') c = ' ';
  }
  return name;
}

std::string describe(KIVO_MeshH mesh, bool canonicalNaN) {
  MeshSnapshot snapshot{{}, canonicalNaN};
  describeMesh(mesh, snapshot);
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    snapshot.addText(writtenName(KIVO_G_name(group)));
    snapshot.addInt(KIVO_G_dataLocation(group));
    const bool scalar = KIVO_G_hasScalarData(group);
    snapshot.addInt(scalar);
    for (int i = 0; i < KIVO_G_metadataCount(group); ++i) {
      snapshot.addText(writtenName(KIVO_G_metadataKey(group, i)));
      snapshot.addText(writtenName(KIVO_G_metadataValue(group, i)));
    }
    for (int s = 0; s < KIVO_G_datasetCount(group); ++s) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, s);
      const int count = KIVO_D_valueCount(dataset);
      snapshot.addDouble(KIVO_D_time(dataset));
      std::vector<double> values(static_cast<std::size_t>(count) * (scalar ? 1 : 2));
      if (KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values.data()) != count)
        std::abort();
      requireChunksMatchWhole(dataset, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values);
      snapshot.addDoubles(values.data(), values.size());
    }
  }
  return snapshot.bytes;
}

// Saves in one encoding, loads the file back and compares.
void roundTrip(KIVO_MeshH mesh, const std::string& saved, const char* encoding, bool canonicalNaN) {
  const std::string before = describe(mesh, canonicalNaN);
  KIVO_M_setMetadata(mesh, "gmsh:encoding", encoding);
  KIVO_ResetStatus();
  KIVO_SaveMesh(mesh, saved.c_str(), "GMSH");
  if (KIVO_LastStatus() != No_Err) std::abort(); // a mesh read from MSH always fits MSH
  KIVO_MeshH again = KIVO_LoadMesh(saved.c_str());
  if (!again || KIVO_LastStatus() != No_Err || describe(again, canonicalNaN) != before) std::abort();
  KIVO_CloseMesh(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = "/dev/shm/kivo-fuzz-gmsh-" + std::to_string(::getpid()) + ".msh";
  static const std::string saved = "/dev/shm/kivo-fuzz-gmsh-" + std::to_string(::getpid()) + "-saved.msh";
  if (!writeFuzzInput(input, data, size)) return 0;
  KIVO_ResetStatus();
  const std::string uri = "GMSH:\"" + input + "\"";
  KIVO_MeshH mesh = KIVO_LoadMesh(uri.c_str());
  if (!mesh) {
    if (KIVO_LastStatus() == No_Err) std::abort(); // a failure must say why
    return 0;
  }
  requireSameSecondReading(uri, describe(mesh, false), [](KIVO_MeshH again) { return describe(again, false); });
  roundTrip(mesh, saved, "binary", false);
  roundTrip(mesh, saved, "ascii", true);
  KIVO_CloseMesh(mesh);
  return 0;
}
