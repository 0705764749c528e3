// libFuzzer target of the UGRID driver on a file's own bytes: the input is
// written as a NetCDF file (classic CDF-1, 2, 5 or NetCDF-4), its meshes are
// listed and the first is loaded with every value read; a second load must
// read the same in every bit. Seeded with the real UGRID files. (Saving what
// loaded and comparing is fuzz_ugrid's: damaged real files do not all come
// back the same yet.)
//
// NetCDF-4 inputs are fuzzed only with KIVO_FUZZ_HDF5=1: HDF5 1.10.8 (Debian
// 12) crashes inside nc_open on many damaged files that the library's checks
// before the open cannot tell from good ones, which would end every run.
#include "fuzz_input.hpp"
#include "kivo.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Stands in a snapshot for the values of a dataset the library could not read.
constexpr std::string_view unreadable = "unreadable";

// Geometry and every group's values, as bytes.
std::string describe(KIVO_MeshH mesh) {
  MeshSnapshot snapshot;
  describeMesh(mesh, snapshot);
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    snapshot.addText(KIVO_G_name(group));
    snapshot.addText(KIVO_G_referenceTime(group));
    snapshot.addInt(KIVO_G_dataLocation(group));
    const bool scalar = KIVO_G_hasScalarData(group);
    const bool volumes = KIVO_G_dataLocation(group) == DataOnVolumes;
    const KIVO_DataType type = volumes ? (scalar ? KIVO_ScalarVolumesDouble : KIVO_Vector2DVolumesDouble)
                                       : (scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble);
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      snapshot.addDouble(KIVO_D_time(dataset));
      const int count = KIVO_D_valueCount(dataset);
      std::vector<double> values(static_cast<std::size_t>(count) * (scalar ? 1 : 2));
      KIVO_ResetStatus();
      if (KIVO_D_data(dataset, 0, count, type, values.data()) != count) {
        if (KIVO_LastStatus() == No_Err) std::abort(); // a failure must say why
        snapshot.bytes += unreadable;
        continue;
      }
      if (!volumes) requireChunksMatchWhole(dataset, type, values);
      snapshot.addDoubles(values.data(), values.size());
    }
  }
  return snapshot.bytes;
}

bool startsAsHdf5(const uint8_t* data, size_t size) {
  constexpr std::string_view signature("\x89HDF\r\n\x1a\n", 8);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at + signature.size() <= bytes.size(); at = at == 0 ? 512 : at * 2)
    if (bytes.substr(at, signature.size()) == signature) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hdf5 = [] {
    const char* setting = std::getenv("KIVO_FUZZ_HDF5");
    return setting && std::strcmp(setting, "1") == 0;
  }();
  if (!hdf5 && startsAsHdf5(data, size)) return notForThisTarget;
  static const std::string input = "/dev/shm/kivo-fuzz-ugrid-bytes-" + std::to_string(::getpid()) + ".nc";
  if (!writeFuzzInput(input, data, size)) return 0;
  const std::string uri = "Ugrid:\"" + input + "\"";

  KIVO_ResetStatus();
  const std::string names = KIVO_MeshNames(uri.c_str());
  if (names.empty() && KIVO_LastStatus() == No_Err) std::abort();
  KIVO_ResetStatus();
  KIVO_MeshH mesh = KIVO_LoadMesh(uri.c_str());
  if (!mesh) {
    if (KIVO_LastStatus() == No_Err) std::abort();
    return 0;
  }
  const std::string first = describe(mesh);
  requireSameSecondReading(uri, first, describe);
  KIVO_CloseMesh(mesh);
  return 0;
}
