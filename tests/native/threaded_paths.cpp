// Drives the library's threaded paths through kivo.h for a ThreadSanitizer
// build: writers that format text on helper threads, readers that parse and
// copy on them, fault-in of large buffers, and values read in chunks. A grid
// large enough that every parallel path splits its work is written with each
// text or binary driver and read back, by two calling threads at once (each
// with its own files, and its own status); exits non-zero on any difference.
//
//   threaded_paths FOLDER
#include "kivo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int side = 400; // vertices per row: 160k vertices, 159k quads
std::atomic<int> failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "threaded_paths: %s (status %d: %s)\n", what.c_str(), static_cast<int>(KIVO_LastStatus()),
               KIVO_LastMessage());
  ++failures;
}

bool clean(const std::string& what) {
  const bool ok = KIVO_LastStatus() == No_Err;
  check(ok, what);
  KIVO_ResetStatus();
  return ok;
}

struct Grid {
  std::vector<double> xyz;
  std::vector<int> sizes, indices;
  std::vector<double> depth, velocity;
};

Grid makeGrid() {
  Grid grid;
  for (int row = 0; row < side; ++row)
    for (int column = 0; column < side; ++column) {
      // Values a single-precision format keeps exactly.
      grid.xyz.insert(grid.xyz.end(), {column * 1.5, row * 0.75, 0.125 * ((row * column) % 64)});
      grid.depth.push_back(0.25 * row + 0.0625 * column);
      grid.velocity.insert(grid.velocity.end(), {0.5 * column, -0.25 * row});
    }
  for (int row = 0; row + 1 < side; ++row)
    for (int column = 0; column + 1 < side; ++column) {
      const int corner = row * side + column;
      grid.sizes.push_back(4);
      grid.indices.insert(grid.indices.end(), {corner, corner + 1, corner + side + 1, corner + side});
    }
  return grid;
}

KIVO_MeshH buildMesh(const char* driver, const Grid& grid) {
  KIVO_MeshH mesh = KIVO_CreateMesh(KIVO_driverFromName(driver));
  KIVO_M_addVertices(mesh, side * side, grid.xyz.data());
  KIVO_M_addFaces(mesh, static_cast<int>(grid.sizes.size()), grid.sizes.data(), grid.indices.data());
  return mesh;
}

void addGroup(KIVO_MeshH mesh, const char* driver, const std::string& file, const char* name, bool scalar,
              const std::vector<double>& values) {
  KIVO_DatasetGroupH group =
      KIVO_M_addDatasetGroup(mesh, name, DataOnVertices, scalar, KIVO_driverFromName(driver), file.c_str());
  for (int step = 0; step < 3; ++step) KIVO_G_addDataset(group, step * 0.5, values.data(), nullptr);
  KIVO_G_closeEditMode(group);
}

void compareGeometry(KIVO_MeshH mesh, const Grid& grid, const std::string& what, bool keepsZ = true) {
  check(KIVO_M_vertexCount(mesh) == side * side, what + ": vertex count");
  check(KIVO_M_faceCount(mesh) == static_cast<int>(grid.sizes.size()), what + ": face count");
  std::vector<double> xyz(grid.xyz.size());
  KIVO_VertexIteratorH vertices = KIVO_M_vertexIterator(mesh);
  for (std::size_t read = 0; read < xyz.size() / 3;) {
    const int n = KIVO_VI_next(vertices, 1024, xyz.data() + 3 * read);
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  KIVO_VI_close(vertices);
  bool same = xyz.size() == grid.xyz.size();
  for (std::size_t i = 0; same && i < xyz.size(); ++i) same = xyz[i] == grid.xyz[i] || (!keepsZ && i % 3 == 2);
  check(same, what + ": vertices");
  std::vector<int> offsets(1024), indices(4096), all;
  KIVO_FaceIteratorH faces = KIVO_M_faceIterator(mesh);
  while (true) {
    const int n = KIVO_FI_next(faces, 1024, offsets.data(), 4096, indices.data());
    if (n <= 0) break;
    all.insert(all.end(), indices.begin(), indices.begin() + offsets[static_cast<std::size_t>(n) - 1]);
  }
  KIVO_FI_close(faces);
  check(all == grid.indices, what + ": faces");
}

void compareValues(KIVO_MeshH mesh, const std::string& name, const std::vector<double>& expected,
                   const std::string& what) {
  for (int g = 0; g < KIVO_M_datasetGroupCount(mesh); ++g) {
    KIVO_DatasetGroupH group = KIVO_M_datasetGroup(mesh, g);
    if (name != KIVO_G_name(group)) continue;
    const int components = KIVO_G_hasScalarData(group) ? 1 : 2;
    const KIVO_DataType type = components == 1 ? KIVO_ScalarDouble : KIVO_Vector2DDouble;
    for (int step = 0; step < KIVO_G_datasetCount(group); ++step) {
      KIVO_DatasetH dataset = KIVO_G_dataset(group, step);
      const int count = KIVO_D_valueCount(dataset);
      std::vector<double> whole(static_cast<std::size_t>(count) * components), chunked(whole.size());
      KIVO_D_data(dataset, 0, count, type, whole.data());
      for (int first = 0; first < count; first += 1024)
        KIVO_D_data(dataset, first, std::min(1024, count - first), type, chunked.data() + first * components);
      check(whole == expected && chunked == expected, what + ": values of " + name + " step " + std::to_string(step));
    }
    return;
  }
  check(false, what + ": no group " + name);
}

// Writes the grid with `driver` (and its groups where the driver keeps them
// in the mesh file), reads it back and compares.
void roundTrip(const std::string& folder, const char* driver, const char* suffix, const Grid& grid, bool groupsInMesh,
               bool keepsZ = true) {
  const std::string path = folder + "/grid." + suffix;
  KIVO_MeshH mesh = buildMesh(driver, grid);
  KIVO_SaveMesh(mesh, path.c_str(), driver);
  if (groupsInMesh) {
    addGroup(mesh, driver, path, "depth", true, grid.depth);
    addGroup(mesh, driver, path, "velocity", false, grid.velocity);
  }
  clean(std::string("writing ") + driver);
  KIVO_CloseMesh(mesh);

  KIVO_MeshH loaded = KIVO_LoadMesh(path.c_str());
  if (!clean(std::string("loading ") + driver)) return;
  compareGeometry(loaded, grid, driver, keepsZ);
  if (groupsInMesh) {
    compareValues(loaded, "depth", grid.depth, driver);
    compareValues(loaded, "velocity", grid.velocity, driver);
  }
  clean(std::string("reading ") + driver);
  KIVO_CloseMesh(loaded);
}

// The 2DM mesh with its values in ASCII DAT files beside it.
void meshWithDatasets(const std::string& folder, const Grid& grid) {
  const std::string path = folder + "/grid.2dm", depth = folder + "/depth.dat", velocity = folder + "/velocity.dat";
  KIVO_MeshH mesh = buildMesh("2DM", grid);
  KIVO_SaveMesh(mesh, path.c_str(), "2DM");
  addGroup(mesh, "DAT", depth, "depth", true, grid.depth);
  addGroup(mesh, "DAT", velocity, "velocity", false, grid.velocity);
  clean("writing 2DM and DAT");
  KIVO_CloseMesh(mesh);

  KIVO_MeshH loaded = KIVO_LoadMesh(path.c_str());
  if (!clean("loading 2DM")) return;
  compareGeometry(loaded, grid, "2DM");
  KIVO_M_LoadDatasets(loaded, depth.c_str());
  KIVO_M_LoadDatasets(loaded, velocity.c_str());
  compareValues(loaded, "depth", grid.depth, "DAT");
  compareValues(loaded, "velocity", grid.velocity, "DAT");
  clean("reading DAT");
  KIVO_CloseMesh(loaded);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: threaded_paths FOLDER\n");
    return 2;
  }
  const Grid grid = makeGrid();
  auto everyDriver = [&grid](const std::string& folder) {
    meshWithDatasets(folder, grid);
    roundTrip(folder, "PLY", "ply", grid, true);
    roundTrip(folder, "GMSH", "msh", grid, true);
    // A SELAFIN file without variables keeps no z.
    roundTrip(folder, "SELAFIN", "slf", grid, false, false);
    // A VTU file holds one step of each group: the geometry alone here.
    roundTrip(folder, "VTK", "vtu", grid, false);
  };
  const std::string folder = argv[1];
  std::filesystem::create_directories(folder + "/a");
  std::filesystem::create_directories(folder + "/b");
  std::thread other(everyDriver, folder + "/b");
  everyDriver(folder + "/a");
  other.join();
  if (failures == 0) std::printf("threaded_paths: all equal\n");
  return failures == 0 ? 0 : 1;
}
