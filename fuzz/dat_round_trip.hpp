// The DAT round-trip oracle of the DAT fuzz targets: loads the input as a DAT
// file onto in-memory meshes sized like the real files' meshes, reads every
// value, flag, time and statistic, then writes each group as ASCII DAT, loads
// it onto a fresh mesh and aborts if values, flags or times differ in any bit.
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

// Vertex and face counts of the meshes tried: the real files' small meshes
// (36 vertices and 25 quads, 250 vertices and 392 triangles) and two tiny ones
// (the seeds written by fuzz/make_seeds.py).
struct MeshShape {
  int vertices, faces, faceSize;
};
constexpr MeshShape shapes[] = {{36, 25, 4}, {250, 392, 3}, {5, 2, 3}, {5, 3, 3}};

KIVO_MeshH makeMesh(const MeshShape& shape) {
  KIVO_MeshH mesh = KIVO_CreateMesh(KIVO_driverFromName("2DM"));
  std::vector<double> xyz(3 * static_cast<std::size_t>(shape.vertices));
  for (int i = 0; i < shape.vertices; ++i) {
    xyz[3 * i] = i % 7;
    xyz[3 * i + 1] = i / 7;
  }
  KIVO_M_addVertices(mesh, shape.vertices, xyz.data());
  std::vector<int> sizes(static_cast<std::size_t>(shape.faces), shape.faceSize), indices;
  for (int face = 0; face < shape.faces; ++face)
    for (int corner = 0; corner < shape.faceSize; ++corner) indices.push_back((face * 3 + corner * 5) % shape.vertices);
  KIVO_M_addFaces(mesh, shape.faces, sizes.data(), indices.data());
  return mesh;
}

struct StepReading {
  double time;
  std::vector<double> values;
  std::vector<int> active;
};

// Every value and flag of a group; aborts when the interface hands out less.
std::vector<StepReading> readGroup(KIVO_DatasetGroupH group, int faces) {
  std::vector<StepReading> steps;
  const bool scalar = KIVO_G_hasScalarData(group);
  for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
    KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
    const int count = KIVO_D_valueCount(dataset);
    StepReading step{KIVO_D_time(dataset), std::vector<double>(static_cast<std::size_t>(count) * (scalar ? 1 : 2)),
                     std::vector<int>(static_cast<std::size_t>(faces))};
    KIVO_ResetStatus();
    const int got =
        KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, step.values.data());
    if (got != count) {
      if (KIVO_LastStatus() == No_Err) std::abort(); // a failure must say why
      return {};
    }
    requireChunksMatchWhole(dataset, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, step.values);
    if (KIVO_D_data(dataset, 0, faces, KIVO_ActiveInteger, step.active.data()) != faces && faces > 0) std::abort();
    steps.push_back(std::move(step));
  }
  double low, high;
  KIVO_G_minimumMaximum(group, &low, &high);
  return steps;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

bool sameSteps(const std::vector<StepReading>& a, const std::vector<StepReading>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameBits(a[i].time, b[i].time) || a[i].active != b[i].active || a[i].values.size() != b[i].values.size())
      return false;
    for (std::size_t v = 0; v < a[i].values.size(); ++v)
      if (!sameBits(a[i].values[v], b[i].values[v])) return false;
  }
  return true;
}

// Writes a group read from the input as ASCII DAT and reads it back.
void checkRoundTrip(KIVO_DatasetGroupH group, const MeshShape& shape, const std::vector<StepReading>& steps,
                    const std::string& path) {
  KIVO_MeshH mesh = makeMesh(shape);
  KIVO_ResetStatus();
  KIVO_DatasetGroupH copy =
      KIVO_M_addDatasetGroup(mesh, KIVO_G_name(group), KIVO_G_dataLocation(group), KIVO_G_hasScalarData(group),
                             KIVO_driverFromName("DAT"), path.c_str());
  if (!copy) std::abort();
  KIVO_G_setReferenceTime(copy, KIVO_G_referenceTime(group));
  for (const StepReading& step : steps) KIVO_G_addDataset(copy, step.time, step.values.data(), step.active.data());
  KIVO_G_closeEditMode(copy);
  if (KIVO_LastStatus() != No_Err) std::abort();

  KIVO_MeshH again = makeMesh(shape);
  KIVO_M_LoadDatasets(again, path.c_str());
  if (KIVO_LastStatus() != No_Err || KIVO_M_datasetGroupCount(again) != 1) std::abort();
  KIVO_DatasetGroupH back = KIVO_M_datasetGroup(again, 0);
  if (std::strcmp(KIVO_G_referenceTime(back), KIVO_G_referenceTime(group)) != 0) std::abort();
  if (KIVO_G_dataLocation(back) != KIVO_G_dataLocation(group) || !sameSteps(readGroup(back, shape.faces), steps))
    std::abort();
  KIVO_CloseMesh(again);
  KIVO_CloseMesh(mesh);
}

} // namespace

// Binary DAT files start with the version 3000 as a 32-bit integer, in either byte order.
inline bool startsAsBinaryDat(const uint8_t* data, size_t size) {
  if (size < 4) return false;
  const bool little = data[0] == 0xB8 && data[1] == 0x0B && data[2] == 0 && data[3] == 0;
  const bool big = data[0] == 0 && data[1] == 0 && data[2] == 0x0B && data[3] == 0xB8;
  return little || big;
}

// Every group a load of `path` onto a fresh mesh of `shape` gives, read whole.
inline std::vector<std::vector<StepReading>> readAllGroups(const MeshShape& shape, const std::string& path) {
  KIVO_MeshH mesh = makeMesh(shape);
  KIVO_ResetStatus();
  KIVO_M_LoadDatasets(mesh, path.c_str());
  std::vector<std::vector<StepReading>> groups;
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g)
    groups.push_back(readGroup(KIVO_M_datasetGroup(mesh, g), shape.faces));
  KIVO_CloseMesh(mesh);
  return groups;
}

// The ASCII reader parses a step of more than twice its 128 KiB a thread in
// stretches on several threads, which no input of the fuzzer's 64 KiB
// reaches: this makes one such step of the input's bytes, repeated to 320 KiB
// and cut after a line end, as the value lines of a vertex group on a mesh of
// as many vertices as lines, and round-trips and reads it twice as any input.
inline void datManyLines(const uint8_t* data, size_t size, const std::string& path, const std::string& written) {
  constexpr std::size_t wanted = 320 << 10;
  if (size == 0) return;
  std::string lines;
  lines.reserve(wanted + size);
  while (lines.size() < wanted) lines.append(reinterpret_cast<const char*>(data), size);
  const std::size_t end = lines.rfind('\n');
  if (end == std::string::npos) return;
  lines.resize(end + 1);
  const std::size_t count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  if (count < 3 || count > 1000000) return;
  const std::string head =
      "DATASET\nOBJTYPE \"mesh2d\"\nBEGSCL\nND " + std::to_string(count) + "\nNC 1\nNAME \"many\"\nTS 0 0\n";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  const bool whole = std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
                     std::fwrite(lines.data(), 1, lines.size(), file) == lines.size() &&
                     std::fputs("ENDDS\n", file) >= 0;
  if (std::fclose(file) != 0 || !whole) return;
  const MeshShape shape{static_cast<int>(count), 1, 3};
  KIVO_MeshH mesh = makeMesh(shape);
  KIVO_ResetStatus();
  KIVO_M_LoadDatasets(mesh, path.c_str());
  std::vector<std::vector<StepReading>> first;
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    first.push_back(readGroup(group, shape.faces));
    if (first.back().size() == static_cast<std::size_t>(KIVO_G_datasetCount(group)))
      checkRoundTrip(group, shape, first.back(), written);
  }
  KIVO_CloseMesh(mesh);
  const std::vector<std::vector<StepReading>> second = readAllGroups(shape, path);
  if (second.size() != first.size()) std::abort();
  for (std::size_t g = 0; g < first.size(); ++g)
    if (!sameSteps(first[g], second[g])) std::abort();
}

inline int datRoundTrip(const uint8_t* data, size_t size) {
  static const std::string input = "/dev/shm/kivo-fuzz-dat-" + std::to_string(::getpid()) + ".dat";
  static const std::string written = "/dev/shm/kivo-fuzz-dat-" + std::to_string(::getpid()) + "-written.dat";
  if (!writeFuzzInput(input, data, size)) return 0;
  for (const MeshShape& shape : shapes) {
    KIVO_MeshH mesh = makeMesh(shape);
    KIVO_ResetStatus();
    KIVO_M_LoadDatasets(mesh, input.c_str());
    std::vector<std::vector<StepReading>> first;
    for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
      KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
      first.push_back(readGroup(group, shape.faces));
      const std::vector<StepReading>& steps = first.back();
      if (steps.size() == static_cast<std::size_t>(KIVO_G_datasetCount(group)))
        checkRoundTrip(group, shape, steps, written);
    }
    KIVO_CloseMesh(mesh);
    // A second load of the input reads the same, bit for bit.
    const std::vector<std::vector<StepReading>> second = readAllGroups(shape, input);
    if (second.size() != first.size()) std::abort();
    for (std::size_t g = 0; g < first.size(); ++g)
      if (!sameSteps(first[g], second[g])) std::abort();
  }
  return 0;
}
