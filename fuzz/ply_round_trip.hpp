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
  MeshSnapshot snapshot;
  describeMesh(mesh, snapshot);
  // Taken once because it sizes each per-face array below: active flags, level counts and the
  // extra level of each face's column.
  const int faces = KIVO_M_faceCount(mesh);
  snapshot.addText(KIVO_M_projection(mesh));
  for (int i = 0; i < KIVO_M_metadataCount(mesh); ++i) {
    snapshot.addText(KIVO_M_metadataKey(mesh, i));
    snapshot.addText(KIVO_M_metadataValue(mesh, i));
  }

  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    const KIVO_DataLocation location = KIVO_G_dataLocation(group);
    const bool scalar = KIVO_G_hasScalarData(group);
    snapshot.addText(KIVO_G_name(group));
    snapshot.addText(KIVO_G_referenceTime(group));
    snapshot.addInt(location);
    snapshot.addInt(scalar);
    for (int i = 0; i < KIVO_G_metadataCount(group); ++i) {
      snapshot.addText(KIVO_G_metadataKey(group, i));
      snapshot.addText(KIVO_G_metadataValue(group, i));
    }
    double minimum, maximum;
    KIVO_G_minimumMaximum(group, &minimum, &maximum);
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      snapshot.addDouble(KIVO_D_time(dataset));
      const int count = KIVO_D_valueCount(dataset);
      snapshot.addInt(count);
      const int width = scalar ? 1 : 2;
      // The spare element keeps data() pointing at real storage when count is 0 and is left out of
      // the snapshot: 5 vector values allocate 11 doubles, of which 10 are added. The elements
      // start at zero, so a call that fills nothing still gives the same bytes in every reading.
      std::vector<double> values(static_cast<std::size_t>(count) * width + 1);
      std::vector<int> flags(static_cast<std::size_t>(faces) + 1);
      if (location == DataOnVolumes) {
        KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarVolumesDouble : KIVO_Vector2DVolumesDouble, values.data());
        // On volumes this buffer carries the level count of each face instead of active flags;
        // both are one int per face.
        KIVO_D_data(dataset, 0, faces, KIVO_VerticalLevelCountInteger, flags.data());
        snapshot.add(flags.data(), sizeof(int) * faces);
        // A face with n volumes is bounded by n + 1 levels, so the total is volumes plus faces:
        // two faces with 3 and 1 volumes have 4 volumes and 6 levels.
        std::vector<double> levels(static_cast<std::size_t>(count + faces) + 1);
        KIVO_D_data(dataset, 0, count + faces, KIVO_VerticalLevelDouble, levels.data());
        snapshot.addDoubles(levels.data(), static_cast<std::size_t>(count + faces));
      } else {
        // The count passed is in elements, not doubles: a vector dataset of 5 values fills 10
        // doubles, hence the width in the allocation above.
        KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values.data());
        KIVO_D_data(dataset, 0, faces, KIVO_ActiveInteger, flags.data());
        snapshot.add(flags.data(), sizeof(int) * faces);
      }
      snapshot.addDoubles(values.data(), static_cast<std::size_t>(count) * width);
    }
  }
  return snapshot.bytes;
}

// The process id keeps fuzzing processes that run side by side from overwriting each other's
// files.
std::string scratch(const char* what) {
  return "/dev/shm/kivo-fuzz-ply-" + std::to_string(getpid()) + "-" + what + ".ply";
}

} // namespace

// Input that does not load ends the run quietly with 0; once a mesh has loaded, a failure to save
// it, to load it again or to match its description aborts.
inline int plyRoundTrip(const uint8_t* data, size_t size) {
  static const std::string input = scratch("input"), saved = scratch("saved");
  if (!writeFuzzInput(input, data, size)) return 0;

  KIVO_ResetStatus();
  const std::string uri = "PLY:\"" + input + "\"";
  KIVO_MeshH mesh = KIVO_LoadMesh(uri.c_str());
  if (!mesh) return 0;
  // Described before saving, so the reference cannot pick up changes that saving makes, and the
  // first mesh can be closed before the second is loaded.
  const std::string loaded = describe(mesh);
  requireSameSecondReading(uri, loaded, describe);

  // Clears what loading and describing may have left in the status, so the check after saving sees
  // only the save. That check also proves the status is No_Err before the saved file is loaded.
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
