// libFuzzer target of the SELAFIN driver: loads the input as a mesh, reads
// its geometry and every value, level and time of every group (values are
// read on demand from the file), then saves a 2D mesh as SELAFIN, loads that
// file and aborts if the geometry, names, times, reference times or values
// differ in any bit. A failure must always leave a status saying why.
#include "kivo.h"
#include "fuzz_input.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct GroupReading {
  std::string name, referenceTime;
  std::vector<std::string> storedNames; // the variables of the file
  int location;
  bool scalar;
  std::vector<double> times;
  std::vector<std::vector<double>> values;
};

struct MeshReading {
  std::string geometry; // NaNs made one, as sameValues takes them
  std::vector<GroupReading> groups;
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameBits(a[i], b[i])) return false;
  return true;
}

void requireStatusOnFailure() {
  if (KIVO_LastStatus() == No_Err) std::abort();
}

// Everything the interface hands out about a mesh; false when a read failed
// (with a status).
bool readMesh(KIVO_MeshH mesh, MeshReading& reading) {
  MeshSnapshot geometry{{}, true};
  describeMesh(mesh, geometry);
  reading.geometry = std::move(geometry.bytes);
  const int faces = KIVO_M_faceCount(mesh);

  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    GroupReading out{KIVO_G_name(group),
                     KIVO_G_referenceTime(group),
                     {},
                     KIVO_G_dataLocation(group),
                     KIVO_G_hasScalarData(group),
                     {},
                     {}};
    out.storedNames.push_back(out.name);
    for (int m = 0; !out.scalar && m < KIVO_G_metadataCount(group); ++m) {
      const std::string key = KIVO_G_metadataKey(group, m);
      if (key == "selafin:x_name") out.storedNames[0] = KIVO_G_metadataValue(group, m);
      if (key == "selafin:y_name") out.storedNames.push_back(KIVO_G_metadataValue(group, m));
    }
    const bool volumes = out.location == DataOnVolumes;
    const KIVO_DataType type = volumes ? (out.scalar ? KIVO_ScalarVolumesDouble : KIVO_Vector2DVolumesDouble)
                                       : (out.scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble);
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      const int count = KIVO_D_valueCount(dataset);
      std::vector<double> values(static_cast<std::size_t>(count) * (out.scalar ? 1 : 2));
      KIVO_ResetStatus();
      if (KIVO_D_data(dataset, 0, count, type, values.data()) != count) {
        requireStatusOnFailure();
        return false;
      }
      if (!volumes) requireChunksMatchWhole(dataset, type, values);
      if (volumes) {
        std::vector<int> levelCounts(static_cast<std::size_t>(faces));
        std::vector<double> levels(static_cast<std::size_t>(count + faces));
        if (KIVO_D_data(dataset, 0, faces, KIVO_VerticalLevelCountInteger, levelCounts.data()) != faces && faces > 0)
          std::abort();
        if (KIVO_D_data(dataset, 0, count + faces, KIVO_VerticalLevelDouble, levels.data()) != count + faces &&
            count + faces > 0)
          std::abort();
      }
      out.times.push_back(KIVO_D_time(dataset));
      out.values.push_back(std::move(values));
    }
    double low, high;
    KIVO_G_minimumMaximum(group, &low, &high);
    reading.groups.push_back(std::move(out));
  }
  return true;
}

bool sameGroups(const std::vector<GroupReading>& a, const std::vector<GroupReading>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t g = 0; g < a.size(); ++g) {
    const GroupReading &x = a[g], &y = b[g];
    if (x.name != y.name || x.referenceTime != y.referenceTime || x.location != y.location || x.scalar != y.scalar ||
        !sameValues(x.times, y.times) || x.values.size() != y.values.size())
      return false;
    for (std::size_t d = 0; d < x.values.size(); ++d)
      if (!sameValues(x.values[d], y.values[d])) return false;
  }
  return true;
}

// The writer keeps every group of a 2D file unless two variables share a name.
bool namesApart(const std::vector<GroupReading>& groups) {
  std::set<std::string> names;
  for (const GroupReading& group : groups) {
    if (group.location != DataOnVertices || group.storedNames.size() != (group.scalar ? 1u : 2u)) return false;
    for (const std::string& name : group.storedNames)
      if (!names.insert(name).second) return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = "/dev/shm/kivo-fuzz-selafin-" + std::to_string(::getpid()) + ".slf";
  static const std::string written = "/dev/shm/kivo-fuzz-selafin-" + std::to_string(::getpid()) + "-written.slf";
  if (!writeFuzzInput(input, data, size)) return 0;
  KIVO_ResetStatus();
  const std::string uri = "SELAFIN:\"" + input + "\"";
  KIVO_MeshH mesh = KIVO_LoadMesh(uri.c_str());
  if (!mesh) {
    requireStatusOnFailure();
    return 0;
  }
  MeshReading reading;
  const bool whole = readMesh(mesh, reading);
  if (whole) {
    // A second load of the input reads the same, bit for bit.
    KIVO_MeshH second = KIVO_LoadMesh(uri.c_str());
    MeshReading again;
    if (!second || !readMesh(second, again) || again.geometry != reading.geometry ||
        !sameGroups(again.groups, reading.groups))
      std::abort();
    KIVO_CloseMesh(second);
  }
  if (whole && namesApart(reading.groups)) {
    KIVO_ResetStatus();
    KIVO_SaveMesh(mesh, written.c_str(), "SELAFIN");
    if (KIVO_LastStatus() == No_Err) {
      KIVO_MeshH again = KIVO_LoadMesh(written.c_str());
      if (!again || KIVO_LastStatus() != No_Err) std::abort();
      MeshReading back;
      if (!readMesh(again, back)) std::abort();
      if (reading.geometry != back.geometry || !sameGroups(reading.groups, back.groups)) std::abort();
      KIVO_CloseMesh(again);
    } else if (KIVO_LastStatus() != Err_FailToWriteToDisk) {
      std::abort(); // what one SELAFIN file held, another holds
    }
  }
  KIVO_CloseMesh(mesh);
  return 0;
}
