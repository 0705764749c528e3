// libFuzzer target of the UGRID driver's attribute and connectivity walk. The
// input does not become the file's bytes (libnetcdf guards those itself): it
// drives a small writer that makes a UGRID file with libnetcdf, choosing the
// format, the counts, the connectivity's type, orientation, start index, fill
// value and entries, and the texts of the mesh attributes, the units of the
// time axis and the data variables' dimensions. The target lists and loads
// every mesh, reads every value, saves the mesh, loads that file and aborts if
// the two readings differ in any bit, or if a failure left no status.
#include "kivo.h"
#include "fuzz_input.hpp"

#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Stands in a snapshot for the values of a dataset the library could not read.
constexpr std::string_view unreadable = "unreadable";

// Takes bytes from the front of the input; zeros once it is used up.
class Input {
public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int below(int limit) { return limit <= 0 ? 0 : byte() % limit; }
  bool flag() { return byte() & 1; }
  long long integer() {
    long long value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }
  // A short text: sometimes one of the given choices, sometimes raw bytes.
  std::string text(std::initializer_list<const char*> choices) {
    const int pick = below(static_cast<int>(choices.size()) + 1);
    if (pick < static_cast<int>(choices.size())) return *(choices.begin() + pick);
    std::string raw;
    for (int n = below(24); n > 0; --n) raw += static_cast<char>(byte());
    return raw;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void putText(int nc, int variable, const char* name, const std::string& value) {
  nc_put_att_text(nc, variable, name, value.size(), value.data());
}

// Writes a UGRID file as the input says; false when libnetcdf refused it.
bool writeFile(Input& in, const std::string& path) {
  static constexpr int formats[] = {NC_CLOBBER | NC_NETCDF4, NC_CLOBBER, NC_CLOBBER | NC_64BIT_OFFSET,
                                    NC_CLOBBER | NC_64BIT_DATA};
  const int mode = formats[in.below(4)];
  const bool classic = !(mode & NC_NETCDF4);
  int nc = -1;
  if (nc_create(path.c_str(), mode, &nc) != NC_NOERR) return false;
  const size_t nodes = 1 + static_cast<size_t>(in.below(24));
  const size_t faces = static_cast<size_t>(in.below(12));
  const size_t corners = 1 + static_cast<size_t>(in.below(6));
  const size_t steps = static_cast<size_t>(in.below(4));
  int nodeDim, faceDim, cornerDim, timeDim, layerDim;
  nc_def_dim(nc, "nNodes", nodes, &nodeDim);
  nc_def_dim(nc, "nFaces", faces == 0 ? 1 : faces, &faceDim);
  nc_def_dim(nc, "nCorners", corners, &cornerDim);
  nc_def_dim(nc, "time", in.flag() ? NC_UNLIMITED : (steps == 0 ? 1 : steps), &timeDim);
  nc_def_dim(nc, "nLayers", 2, &layerDim);

  int mesh;
  nc_def_var(nc, "mesh", NC_INT, 0, nullptr, &mesh);
  putText(nc, mesh, "cf_role", in.text({"mesh_topology", " mesh_topology ", "Mesh_Topology"}));
  const int dimension = in.below(4);
  nc_put_att_int(nc, mesh, "topology_dimension", NC_INT, 1, &dimension);
  putText(nc, mesh, "node_coordinates", in.text({"x y", "y x", "x y z", "x", "x missing", "  x\ty  "}));
  putText(nc, mesh, in.flag() ? "face_node_connectivity" : "edge_node_connectivity",
          in.text({"table", "missing", "x"}));
  if (in.flag()) putText(nc, mesh, "face_dimension", in.text({"nFaces", "nCorners", "time", "nowhere"}));
  if (in.flag()) putText(nc, mesh, "face_coordinates", in.text({"area", "x", "nowhere"}));
  if (in.flag()) putText(nc, mesh, "coordinate_space", in.text({"network", ""}));

  int x, y, z;
  nc_def_var(nc, "x", NC_DOUBLE, 1, &nodeDim, &x);
  nc_def_var(nc, "y", in.flag() ? NC_FLOAT : NC_DOUBLE, 1, &nodeDim, &y);
  nc_def_var(nc, "z", NC_DOUBLE, 1, &nodeDim, &z);
  putText(nc, x, "standard_name", in.text({"projection_x_coordinate", "longitude", "latitude"}));
  putText(nc, y, "standard_name", in.text({"projection_y_coordinate", "latitude", "projection_x_coordinate"}));

  static constexpr nc_type indexTypes[] = {NC_INT, NC_INT64, NC_DOUBLE, NC_SHORT, NC_UINT};
  nc_type indexType = indexTypes[in.below(5)];
  if (classic && (indexType == NC_INT64 || indexType == NC_UINT) && !(mode & NC_64BIT_DATA)) indexType = NC_INT;
  const bool transposed = in.flag();
  int tableDims[2] = {transposed ? cornerDim : faceDim, transposed ? faceDim : cornerDim};
  int table;
  nc_def_var(nc, "table", indexType, 2, tableDims, &table);
  if (in.flag()) {
    const double start = in.below(3) - (in.flag() ? 0.5 : 0.0);
    nc_put_att_double(nc, table, "start_index", in.flag() ? NC_DOUBLE : NC_INT, 1, &start);
  }
  if (in.flag()) {
    const long long fill = in.flag() ? -1 : in.integer() % 2000000;
    nc_put_att_longlong(nc, table, "_FillValue", indexType, 1, &fill);
  }

  int time;
  nc_def_var(nc, "time", NC_DOUBLE, 1, &timeDim, &time);
  putText(nc, time, "units",
          in.text({"seconds since 2020-01-01 00:00:00", "days since 1990-1-1", "hours",
                   "minutes since 2020-13-45T25:61", "s since", "since 2020-01-01"}));
  // Data variables on the mesh's dimensions in an order the input picks.
  const int pool[] = {timeDim, nodeDim, faceDim, layerDim, cornerDim};
  for (int v = in.below(4); v > 0; --v) {
    int dims[3];
    const int rank = 1 + in.below(3);
    for (int d = 0; d < rank; ++d) dims[d] = pool[in.below(5)];
    const std::string name = "data" + std::to_string(v) + (in.flag() ? "_x" : "_y");
    int id;
    if (nc_def_var(nc, name.c_str(), in.flag() ? NC_FLOAT : NC_SHORT, rank, dims, &id) != NC_NOERR) continue;
    putText(nc, id, "location", in.text({"node", "face", "edge", "boundary"}));
    putText(nc, id, "standard_name", in.text({"sea_water_x_velocity", "sea_water_y_velocity", "eastward_wind"}));
    if (in.flag()) {
      const double scale = 0.5;
      nc_put_att_double(nc, id, "scale_factor", NC_DOUBLE, 1, &scale);
    }
  }
  if (nc_enddef(nc) != NC_NOERR) {
    nc_close(nc);
    return false;
  }
  std::vector<double> coordinates(nodes);
  for (size_t i = 0; i < nodes; ++i) coordinates[i] = static_cast<double>(in.below(64)) - 8.0;
  nc_put_var_double(nc, x, coordinates.data());
  nc_put_var_double(nc, y, coordinates.data());
  std::vector<long long> entries((faces == 0 ? 1 : faces) * corners);
  for (long long& entry : entries)
    entry = in.flag() ? in.below(static_cast<int>(nodes) + 3) - 1 : in.integer() % 100000;
  nc_put_var_longlong(nc, table, entries.data());
  for (size_t step = 0; step < steps; ++step) {
    const double value = static_cast<double>(in.byte()) * 600.0;
    const size_t start = step, count = 1;
    nc_put_vara_double(nc, time, &start, &count, &value);
  }
  return nc_close(nc) == NC_NOERR;
}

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
    for (int d = 0; d < KIVO_G_datasetCount(group); ++d) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, d);
      snapshot.addDouble(KIVO_D_time(dataset));
      const int count = KIVO_D_valueCount(dataset);
      std::vector<double> values(static_cast<std::size_t>(count) * (scalar ? 1 : 2));
      KIVO_ResetStatus();
      if (KIVO_D_data(dataset, 0, count, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values.data()) != count) {
        if (KIVO_LastStatus() == No_Err) std::abort(); // a failure must say why
        snapshot.bytes += unreadable;
        continue;
      }
      requireChunksMatchWhole(dataset, scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble, values);
      snapshot.addDoubles(values.data(), values.size());
    }
  }
  return snapshot.bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    char name[] = "/tmp/fuzz_ugrid_XXXXXX";
    const char* made = mkdtemp(name);
    return std::string(made ? made : "/tmp");
  }();
  const std::string input = folder + "/input.nc", saved = folder + "/saved.nc";
  Input in(data, size);
  if (!writeFile(in, input)) return 0;

  KIVO_ResetStatus();
  const std::string names = KIVO_MeshNames(input.c_str());
  if (names.empty() && KIVO_LastStatus() == No_Err) std::abort();
  KIVO_ResetStatus();
  KIVO_MeshH mesh = KIVO_LoadMesh(input.c_str());
  if (!mesh) {
    if (KIVO_LastStatus() == No_Err) std::abort();
    return 0;
  }
  const std::string first = describe(mesh);
  requireSameSecondReading(input, first, describe);
  if (first.find(unreadable) == std::string::npos) {
    KIVO_ResetStatus();
    KIVO_SaveMesh(mesh, saved.c_str(), "Ugrid");
    if (KIVO_LastStatus() == Err_FailToWriteToDisk || KIVO_LastStatus() == Err_InvalidData) std::abort();
    KIVO_MeshH again = KIVO_LoadMesh(saved.c_str());
    if (!again) std::abort();
    if (describe(again) != first) std::abort();
    KIVO_CloseMesh(again);
  }
  KIVO_CloseMesh(mesh);
  return 0;
}
