// libFuzzer target of the 2DM driver: loads the input as a 2DM file, reads
// geometry and material groups back through the C interface, then saves the
// mesh as 2DM, loads that file and aborts if the two readings differ in any bit.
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
  std::string out;
  auto add = [&](const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); };
  auto addInt = [&](int value) { add(&value, sizeof value); };
  addInt(KIVO_M_vertexCount(mesh));
  addInt(KIVO_M_faceCount(mesh));
  addInt(KIVO_M_edgeCount(mesh));
  addInt(KIVO_M_faceVerticesMaximumCount(mesh));

  std::vector<double> xyz(3 * 512);
  KIVO_VertexIteratorH vertices = KIVO_M_vertexIterator(mesh);
  for (int n; (n = KIVO_VI_next(vertices, 512, xyz.data())) > 0;) add(xyz.data(), 3 * sizeof(double) * n);
  KIVO_VI_close(vertices);

  std::vector<int> offsets(512), indices(2048);
  KIVO_FaceIteratorH faces = KIVO_M_faceIterator(mesh);
  for (int n; (n = KIVO_FI_next(faces, 512, offsets.data(), 2048, indices.data())) > 0;) {
    add(offsets.data(), sizeof(int) * n);
    add(indices.data(), sizeof(int) * offsets[n - 1]);
  }
  KIVO_FI_close(faces);

  std::vector<int> starts(512), ends(512);
  KIVO_EdgeIteratorH edges = KIVO_M_edgeIterator(mesh);
  for (int n; (n = KIVO_EI_next(edges, 512, starts.data(), ends.data())) > 0;) {
    add(starts.data(), sizeof(int) * n);
    add(ends.data(), sizeof(int) * n);
  }
  KIVO_EI_close(edges);

  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    out += KIVO_G_name(group);
    addInt(KIVO_G_dataLocation(group));
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      const int count = KIVO_D_valueCount(dataset);
      std::vector<double> values(static_cast<std::size_t>(count));
      if (KIVO_D_data(dataset, 0, count, KIVO_ScalarDouble, values.data()) != count) std::abort();
      add(values.data(), sizeof(double) * values.size());
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = "/dev/shm/kivo-fuzz-2dm-" + std::to_string(::getpid()) + ".2dm";
  static const std::string saved = "/dev/shm/kivo-fuzz-2dm-" + std::to_string(::getpid()) + "-saved.2dm";
  if (!writeFuzzInput(input, data, size)) return 0;
  KIVO_ResetStatus();
  KIVO_MeshH mesh = KIVO_LoadMesh(("2DM:\"" + input + "\"").c_str());
  if (!mesh) return 0;
  const std::string first = describe(mesh);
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
