// The Gmsh MSH driver: reads MSH 2 (2.0 to 2.2) and 4.1, ASCII and binary in either
// byte order (gmsh_reader.cpp), and writes MSH 4.1 (gmsh_writer.cpp).
//
// Reading:
//   - nodes become vertices in file order (tags may be sparse and unordered;
//     a repeated tag keeps its first node); parametric coordinates are read
//     over;
//   - lines become edges, triangles and quadrangles faces, both in file
//     order; higher-order elements keep their corner nodes; points and
//     volumes are skipped; each of these is reported by one warning
//     (Warn_InvalidElements), and a file of volumes alone is refused with
//     Err_UnsupportedElement;
//   - physical groups become the face group "Physical" (and the edge group
//     of the same name for lines) whose values are the physical tags (NaN
//     where an element has none); an entity of several physical groups adds
//     "Physical 2", ...; the group's metadata maps each tag of its dimension,
//     as text, to its $PhysicalNames name. Partitioned 4.1 files read whole,
//     their partition entities carrying their own (or their parent's) groups;
//   - every $NodeData view becomes a vertex group, every $ElementData view a
//     face group (an edge group for its values on lines), named by the view's
//     first string tag; the sections of one view are its datasets in the
//     order of their times (ties by step index), sections of the same step
//     (one per partition) filling one dataset. 1 component is scalar data,
//     3 a vector of x and y (a z that is not zero is dropped with a warning);
//     other component counts, $ElementNodeData and $InterpolationScheme are
//     skipped with a warning. Entities without a value are NaN. Times are
//     taken as the file gives them: MSH stores no time unit and no reference
//     time. Loading reads every entry once (a broken one fails the load) but
//     keeps only where each section lies: a dataset reads its step from the
//     file when asked, and fails with Err_InvalidData once the file is no
//     longer the one loaded;
//   - the other sections ($Periodic, $Comments, ...) are stepped over: they
//     hold nothing a mesh of faces and edges keeps;
//   - the vertices and faces of a binary 4.1 file (either byte order, 4- or
//     8-byte size_t) whose node tags count up and whose faces name existing
//     nodes stay in the file until read (gmsh_reader.cpp, FileGeometry); a
//     file changed since loading is then refused;
//   - the geometry of every other file, parsed whole at load, is handed out
//     from its vectors as their only copy and each part let go once read
//     whole; a part read again parses the file again, which must still be
//     the one loaded (core/parsed_geometry.hpp);
//   - a binary file sets the mesh metadata "gmsh:encoding" to "binary".
// Writing (MSH 4.1, binary when the mesh metadata "gmsh:encoding" is "binary",
// ASCII otherwise): $Entities with one surface per physical tag of the face
// group "Physical" (one surface without group when there is none) and
// likewise curves for edges; $PhysicalNames from that group's metadata; every
// other group on vertices, faces or edges as one $NodeData / $ElementData
// section per dataset with its time, step index and 1 or 3 components (z = 0).
// Inactive faces get no value, so they read back as NaN. Double quotes in
// names become single ones (readers end a name at a double quote). Doubles are written
// in shortest round-trip text or as raw binary (bit-exact). The format has no
// place for the projection, other metadata, group metadata, reference times
// or data on volumes; these are not written.
#include "../../core/driver.hpp"
#include "../../core/parsed_geometry.hpp"
#include "../../core/text.hpp"
#include "gmsh_format.hpp"

#include <string_view>

namespace {

class GmshDriver final : public kivo::Driver {
public:
  const char* name() const override { return "GMSH"; }
  const char* longName() const override { return "Gmsh mesh"; }
  const char* filters() const override { return "*.msh"; }
  const char* writeDatasetsSuffix() const override { return "msh"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
  bool canWriteDatasets(KIVO_DataLocation location) const override {
    return location == DataOnVertices || location == DataOnFaces;
  }

  // The file starts with a $MeshFormat line.
  bool canReadMesh(const FileHead& head) const override {
    std::string_view bytes = kivo::text::skipByteOrderMark(head.bytes);
    while (!bytes.empty() && kivo::text::isSpace(bytes.front())) bytes.remove_prefix(1);
    if (!bytes.starts_with("$MeshFormat")) return false;
    bytes.remove_prefix(11);
    return bytes.empty() || kivo::text::isSpace(bytes.front());
  }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string&) override {
    return kivo::loadKeepingParsedGeometry(path, kivo::gmsh::readMesh);
  }

  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override { kivo::gmsh::writeMesh(mesh, path); }

  // A group's file holds the whole mesh with all its groups.
  void writeDatasetGroup(KIVO_DatasetGroup& group) override { kivo::gmsh::writeMesh(*group.mesh, group.uri); }
};

} // namespace

namespace kivo {
std::unique_ptr<Driver> makeGmshDriver() { return std::make_unique<GmshDriver>(); }
} // namespace kivo
