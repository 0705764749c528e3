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

struct Description {
  std::string out;
  bool canonicalNaN;

  void add(const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); }
  void addInt(int value) { add(&value, sizeof value); }
  void addDoubles(std::vector<double> values) {
    if (canonicalNaN)
      for (double& value : values)
        if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
    add(values.data(), sizeof(double) * values.size());
  }
  void addText(const char* text) {
    out += writtenName(text);
    out.push_back('\0');
  }
};

std::string describe(KIVO_MeshH mesh, bool canonicalNaN) {
  Description d{{}, canonicalNaN};
  d.addInt(KIVO_M_vertexCount(mesh));
  d.addInt(KIVO_M_faceCount(mesh));
  d.addInt(KIVO_M_edgeCount(mesh));
  d.addInt(KIVO_M_faceVerticesMaximumCount(mesh));

  std::vector<double> xyz(3 * 512);
  KIVO_VertexIteratorH vertices = KIVO_M_vertexIterator(mesh);
  for (int n; (n = KIVO_VI_next(vertices, 512, xyz.data())) > 0;)
    d.addDoubles(std::vector<double>(xyz.begin(), xyz.begin() + 3 * n));
  KIVO_VI_close(vertices);

  std::vector<int> offsets(512), indices(2048);
  KIVO_FaceIteratorH faces = KIVO_M_faceIterator(mesh);
  for (int n; (n = KIVO_FI_next(faces, 512, offsets.data(), 2048, indices.data())) > 0;) {
    d.add(offsets.data(), sizeof(int) * n);
    d.add(indices.data(), sizeof(int) * offsets[n - 1]);
  }
  KIVO_FI_close(faces);

  std::vector<int> starts(512), ends(512);
  KIVO_EdgeIteratorH edges = KIVO_M_edgeIterator(mesh);
  for (int n; (n = KIVO_EI_next(edges, 512, starts.data(), ends.data())) > 0;) {
    d.add(starts.data(), sizeof(int) * n);
    d.add(ends.data(), sizeof(int) * n);
  }
  KIVO_EI_close(edges);

  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    d.addText(KIVO_G_name(group));
    d.addInt(KIVO_G_dataLocation(group));
    const bool scalar = KIVO_G_hasScalarData(group);
    d.addInt(scalar);
    for (int i = 0; i < KIVO_G_metadataCount(group); ++i) {
      d.addText(KIVO_G_metadataKey(group, i));
      d.addText(KIVO_G_metadataValue(group, i));
    }
    for (int s = 0; s < KIVO_G_datasetCount(group); ++s) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, s);
      const int count = KIVO_D_valueCount(dataset);
      d.addDoubles({KIVO_D_time(dataset)});
      std::vector<double> values(static_cast<std::size_t>(count) * (scalar ? 1 : 2));
      if (KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values.data()) != count)
        std::abort();
      d.addDoubles(std::move(values));
    }
  }
  return d.out;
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
  KIVO_MeshH mesh = KIVO_LoadMesh(("GMSH:\"" + input + "\"").c_str());
  if (!mesh) {
    if (KIVO_LastStatus() == No_Err) std::abort(); // a failure must say why
    return 0;
  }
  roundTrip(mesh, saved, "binary", false);
  roundTrip(mesh, saved, "ascii", true);
  KIVO_CloseMesh(mesh);
  return 0;
}
