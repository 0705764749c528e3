// The VTK driver: legacy .vtk (1.0 to 5.1, ASCII and BINARY), VTU and PVD.
//
// Reading (content decides: "# vtk DataFile Version", <VTKFile type=
// "UnstructuredGrid">, <VTKFile type="Collection">):
//   - points become vertices; lines and poly-lines edges; triangles, quads,
//     polygons, pixels (reordered to a quad) and triangle strips (split into
//     triangles) faces; higher-order 2D cells keep their corners; vertex
//     cells give nothing; 3D cells are skipped with one warning, and a file of
//     3D cells alone is refused with Err_UnsupportedElement;
//   - point arrays become vertex groups, cell arrays face groups and edge
//     groups by the cells they sit on (a cell array that is NaN on every face
//     of a mesh that also has edges gives only the edge group, and the other
//     way round); 1 component is scalar, 2 or 3 a vector of x and y (a z that
//     is not zero is dropped with a warning); other arrays are skipped;
//   - a collection is one mesh whose groups have a dataset per DataSet entry,
//     its timestep taken as hours; each step is read from its file when asked,
//     and every step's geometry must be the first one's.
// Writing (by the target's suffix): .vtu a binary VTU of each group's first
// dataset; .pvd one VTU per distinct time (<stem>_<k>.vtu beside the .pvd)
// holding the datasets of that time; .vtk ASCII legacy 4.2. Values are
// Float64, so files read back bit-equal; vectors are written with z = 0 and
// inactive faces as NaN.
#include "../../core/driver.hpp"
#include "../../core/text.hpp"
#include "vtk_format.hpp"

namespace {

bool endsWith(const std::string& path, std::string_view suffix) {
  return path.size() >= suffix.size() &&
         kivo::text::equalsIgnoringCase(std::string_view(path).substr(path.size() - suffix.size()), suffix);
}

class VtkDriver final : public kivo::Driver {
public:
  const char* name() const override { return "VTK"; }
  const char* longName() const override { return "VTK / VTU"; }
  const char* filters() const override { return "*.vtk;;*.vtu;;*.pvd"; }
  const char* writeDatasetsSuffix() const override { return "vtu"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
  bool canWriteDatasets(KIVO_DataLocation location) const override {
    return location == DataOnVertices || location == DataOnFaces || location == DataOnEdges;
  }

  bool canReadMesh(const FileHead& head) const override {
    return kivo::vtk::kindOf(head.bytes) != kivo::vtk::Kind::None;
  }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string&) override {
    return kivo::vtk::readMesh(path);
  }

  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override { save(mesh, path); }
  // A group's file holds the whole mesh with all its groups.
  void writeDatasetGroup(KIVO_DatasetGroup& group) override { save(*group.mesh, group.uri); }

private:
  static void save(const KIVO_Mesh& mesh, const std::string& path) {
    if (endsWith(path, ".vtk")) kivo::vtk::writeLegacy(mesh, path);
    else if (endsWith(path, ".pvd")) kivo::vtk::writePvd(mesh, path);
    else kivo::vtk::writeVtu(mesh, path);
  }
};

} // namespace

namespace kivo {
std::unique_ptr<Driver> makeVtkDriver() { return std::make_unique<VtkDriver>(); }
} // namespace kivo
