// The round-trip oracle of the VTK fuzz targets: loads the input as a VTK
// file, reads everything back through the C interface, then saves the mesh
// as a binary VTU and as an ASCII legacy file, loads each and aborts if a
// reading differs: the VTU in any bit, the legacy file in any value (NaN
// payloads aside, which text cannot hold).
#pragma once

#include "fuzz_input.hpp"
#include "kivo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string describeVtk(KIVO_MeshH mesh, bool canonicalNaN) {
  MeshSnapshot snapshot{{}, canonicalNaN};
  describeMesh(mesh, snapshot);
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    const bool scalar = KIVO_G_hasScalarData(group);
    snapshot.addText(KIVO_G_name(group));
    snapshot.addInt(KIVO_G_dataLocation(group));
    snapshot.addInt(scalar);
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      const int count = KIVO_D_valueCount(dataset);
      snapshot.addInt(count);
      std::vector<double> values(static_cast<std::size_t>(count) * (scalar ? 1 : 2));
      if (KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values.data()) != count)
        std::abort();
      snapshot.addDoubles(values.data(), values.size());
    }
  }
  return snapshot.bytes;
}

std::string vtkScratch(const char* what, const char* suffix) {
  return "/dev/shm/kivo-fuzz-vtk-" + std::to_string(getpid()) + "-" + what + suffix;
}

void requireSameAfterSaving(KIVO_MeshH mesh, const std::string& path, bool canonicalNaN) {
  const std::string loaded = describeVtk(mesh, canonicalNaN);
  KIVO_ResetStatus();
  KIVO_SaveMesh(mesh, path.c_str(), "VTK");
  if (KIVO_LastStatus() != No_Err) {
    std::fprintf(stderr, "saving a loaded mesh as %s failed: %s\n", path.c_str(), KIVO_LastMessage());
    std::abort();
  }
  KIVO_MeshH again = KIVO_LoadMesh(path.c_str());
  if (!again || KIVO_LastStatus() != No_Err) {
    std::fprintf(stderr, "loading %s failed: %s\n", path.c_str(), KIVO_LastMessage());
    std::abort();
  }
  if (describeVtk(again, canonicalNaN) != loaded) {
    std::fprintf(stderr, "%s differs from the loaded mesh\n", path.c_str());
    std::abort();
  }
  KIVO_CloseMesh(again);
}

} // namespace

inline int vtkRoundTrip(const uint8_t* data, size_t size, const char* suffix) {
  static const std::string vtu = vtkScratch("saved", ".vtu"), legacy = vtkScratch("saved", ".vtk");
  const std::string input = vtkScratch("input", suffix);
  if (!writeFuzzInput(input, data, size)) return 0;
  KIVO_ResetStatus();
  KIVO_MeshH mesh = KIVO_LoadMesh(("VTK:\"" + input + "\"").c_str());
  if (!mesh) return 0;
  requireSameAfterSaving(mesh, vtu, false);
  requireSameAfterSaving(mesh, legacy, true);
  KIVO_CloseMesh(mesh);
  return 0;
}
