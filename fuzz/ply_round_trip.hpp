// The PLY round-trip oracle of the PLY fuzz targets: loads the input as a PLY
// file, reads everything back through the C interface, then saves the mesh,
// loads the saved file and aborts if the two meshes differ in any bit.
#pragma once

#include "fuzz_input.hpp"
#include "kivo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Everything a mesh tells through the C interface, as bytes.
std::string describe(KIVO_MeshH mesh) {
  std::string out;
  auto add = [&](const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); };
  auto addInt = [&](int value) { add(&value, sizeof value); };
  auto addText = [&](const char* text) {
    out += text;
    out += '\0';
  };

  const int vertices = KIVO_M_vertexCount(mesh), faces = KIVO_M_faceCount(mesh), edges = KIVO_M_edgeCount(mesh);
  addInt(vertices);
  addInt(faces);
  addInt(edges);
  addInt(KIVO_M_faceVerticesMaximumCount(mesh));
  addText(KIVO_M_projection(mesh));
  for (int i = 0; i < KIVO_M_metadataCount(mesh); ++i) {
    addText(KIVO_M_metadataKey(mesh, i));
    addText(KIVO_M_metadataValue(mesh, i));
  }

  std::vector<double> xyz(3 * 1024);
  KIVO_VertexIteratorH vertexIterator = KIVO_M_vertexIterator(mesh);
  for (int n; (n = KIVO_VI_next(vertexIterator, 1024, xyz.data())) > 0;) add(xyz.data(), 3 * sizeof(double) * n);
  KIVO_VI_close(vertexIterator);

  const int indexRoom = std::max(4096, KIVO_M_faceVerticesMaximumCount(mesh));
  std::vector<int> offsets(1024), indices(static_cast<std::size_t>(indexRoom));
  KIVO_FaceIteratorH faceIterator = KIVO_M_faceIterator(mesh);
  for (int n; (n = KIVO_FI_next(faceIterator, 1024, offsets.data(), indexRoom, indices.data())) > 0;) {
    add(offsets.data(), sizeof(int) * n);
    add(indices.data(), sizeof(int) * offsets[n - 1]);
  }
  KIVO_FI_close(faceIterator);

  std::vector<int> starts(1024), ends(1024);
  KIVO_EdgeIteratorH edgeIterator = KIVO_M_edgeIterator(mesh);
  for (int n; (n = KIVO_EI_next(edgeIterator, 1024, starts.data(), ends.data())) > 0;) {
    add(starts.data(), sizeof(int) * n);
    add(ends.data(), sizeof(int) * n);
  }
  KIVO_EI_close(edgeIterator);

  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    const KIVO_DataLocation location = KIVO_G_dataLocation(group);
    const bool scalar = KIVO_G_hasScalarData(group);
    addText(KIVO_G_name(group));
    addText(KIVO_G_referenceTime(group));
    addInt(location);
    addInt(scalar);
    for (int i = 0; i < KIVO_G_metadataCount(group); ++i) {
      addText(KIVO_G_metadataKey(group, i));
      addText(KIVO_G_metadataValue(group, i));
    }
    double minimum, maximum;
    KIVO_G_minimumMaximum(group, &minimum, &maximum);
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      const double time = KIVO_D_time(dataset);
      add(&time, sizeof time);
      const int count = KIVO_D_valueCount(dataset);
      addInt(count);
      const int width = scalar ? 1 : 2;
      std::vector<double> values(static_cast<std::size_t>(count) * width + 1);
      std::vector<int> flags(static_cast<std::size_t>(faces) + 1);
      if (location == DataOnVolumes) {
        KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarVolumesDouble : KIVO_Vector2DVolumesDouble, values.data());
        KIVO_D_data(dataset, 0, faces, KIVO_VerticalLevelCountInteger, flags.data());
        add(flags.data(), sizeof(int) * faces);
        std::vector<double> levels(static_cast<std::size_t>(count + faces) + 1);
        KIVO_D_data(dataset, 0, count + faces, KIVO_VerticalLevelDouble, levels.data());
        add(levels.data(), sizeof(double) * (count + faces));
      } else {
        KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values.data());
        KIVO_D_data(dataset, 0, faces, KIVO_ActiveInteger, flags.data());
        add(flags.data(), sizeof(int) * faces);
      }
      add(values.data(), sizeof(double) * count * width);
    }
  }
  return out;
}

std::string scratch(const char* what) {
  return "/dev/shm/kivo-fuzz-ply-" + std::to_string(getpid()) + "-" + what + ".ply";
}

} // namespace

inline int plyRoundTrip(const uint8_t* data, size_t size) {
  static const std::string input = scratch("input"), saved = scratch("saved");
  if (!writeFuzzInput(input, data, size)) return 0;

  KIVO_ResetStatus();
  KIVO_MeshH mesh = KIVO_LoadMesh(("PLY:\"" + input + "\"").c_str());
  if (!mesh) return 0;
  const std::string loaded = describe(mesh);

  KIVO_ResetStatus();
  KIVO_SaveMesh(mesh, saved.c_str(), "PLY");
  if (KIVO_LastStatus() != No_Err) {
    std::fprintf(stderr, "saving a loaded mesh failed: %s\n", KIVO_LastMessage());
    std::abort();
  }
  KIVO_CloseMesh(mesh);
  KIVO_MeshH again = KIVO_LoadMesh(saved.c_str());
  if (!again || KIVO_LastStatus() != No_Err) {
    std::fprintf(stderr, "loading a saved mesh failed: %s\n", KIVO_LastMessage());
    std::abort();
  }
  if (describe(again) != loaded) {
    std::fprintf(stderr, "the saved mesh differs from the loaded one\n");
    std::abort();
  }
  KIVO_CloseMesh(again);
  return 0;
}
