// The UGRID NetCDF driver: meshes and results of the UGRID conventions on
// NetCDF classic (CDF-1, 2, 5) and NetCDF-4 files, read and written through
// libnetcdf. A file may hold several meshes (1D and 2D), listed by name. The
// geometry read at load is its only copy, each part let go once read whole
// and read from the file again if asked for again (core/parsed_geometry.hpp).
#include "../../core/driver.hpp"
#include "../../core/parsed_geometry.hpp"
#include "ugrid_format.hpp"

namespace {

using namespace kivo::ugrid;

class UgridDriver final : public kivo::Driver {
public:
  const char* name() const override { return "Ugrid"; }
  const char* longName() const override { return "UGRID NetCDF"; }
  const char* filters() const override { return "*.nc"; }
  const char* writeDatasetsSuffix() const override { return "nc"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
  bool canWriteDatasets(KIVO_DataLocation location) const override {
    return location == DataOnVertices || location == DataOnFaces || location == DataOnEdges;
  }

  // A NetCDF file is UGRID when a variable has cf_role "mesh_topology".
  bool canReadMesh(const FileHead& head) const override {
    return looksLikeNetcdf(head.bytes) && holdsMeshTopology(head.path);
  }
  bool canReadDatasets(const FileHead& head) const override { return canReadMesh(head); }

  std::vector<std::string> meshNames(const std::string& path) override { return listMeshes(path); }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string& meshName) override {
    return kivo::loadKeepingParsedGeometry(path,
                                           [meshName](const std::string& file) { return readMesh(file, meshName); });
  }

  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override { writeMesh(mesh, path); }

  void loadDatasets(KIVO_Mesh& mesh, const std::string& path) override { readDatasets(mesh, path); }

  // A group's file holds the whole mesh with all its groups.
  void writeDatasetGroup(KIVO_DatasetGroup& group) override { writeMesh(*group.mesh, group.uri); }
};

} // namespace

namespace kivo {
std::unique_ptr<Driver> makeUgridDriver() { return std::make_unique<UgridDriver>(); }
} // namespace kivo
