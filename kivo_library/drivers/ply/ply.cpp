// The PLY driver: reads ascii and both binary PLY bodies (ply_header.cpp,
// ply_reader.cpp) and writes binary little-endian PLY (ply_writer.cpp), so
// that saving a mesh and loading it again gives back exactly what was saved.
//
// Files we write:
//   element vertex: double x, y, z, then the properties of groups on vertices;
//   element face:   list uchar int vertex_indices (list int int when a face
//                   has more than 255 vertices), then face and volume groups;
//   element edge:   int vertex1, int vertex2, then groups on edges; declared
//                   only for a mesh with edges or with datasets on edges, as
//                   some readers know no other elements than vertex and face.
// A group that is scalar, has one dataset, does not lie on volumes and whose
// name is a free property token is "plain": one `double <name>` property, an
// ordinary attribute for other readers. Step s of any other group g is
//   double kivo<g>_<s>                     scalar values,
//   double kivo<g>_<s>_x, kivo<g>_<s>_y    vector values,
//   list int double kivo<g>_<s>_levels     volumes: level count + 1 level values per face,
//   list int double kivo<g>_<s>_values     volumes: level count x components values per face,
//   int kivo<g>_<s>_active                 active flags per face, when the dataset has them.
// Header comments keep the rest, groups in mesh order, texts percent-encoded
// ('%', blanks, control and non-ASCII bytes; "%" alone is the empty text):
//   comment kivo group <g> <vertices|faces|edges|volumes> <scalar|vector> <steps> <plain|coded> <name>
//   comment kivo times <g> <time>...         when a time is not +0 (shortest round-trip decimals)
//   comment kivo reftime <g> <text>
//   comment kivo gmeta <g> <key> <value>
//   comment kivo crs <text>
//   comment kivo meta <key> <value>          mesh metadata
// Other comment and obj_info lines are mesh metadata "comment" / "obj_info"
// (lines joined by newlines) and are written back as plain lines when they can be.
//
// Reading other files: every scalar property of vertex, face and edge other
// than the geometry becomes a one-step scalar group at time 0; list
// properties and unknown elements are skipped. ASCII records are read a line
// each: a record may wrap onto the next lines, and tokens left on a line after
// a complete record are ignored. Faces with missing vertices or fewer than 3
// vertices are dropped with a warning.
#include "../../core/driver.hpp"
#include "../../core/file_io.hpp"
#include "ply_format.hpp"

#include <string_view>

namespace {

class PlyDriver final : public kivo::Driver {
public:
  const char* name() const override { return "PLY"; }
  const char* longName() const override { return "Stanford PLY polygon file"; }
  const char* filters() const override { return "*.ply"; }
  const char* writeDatasetsSuffix() const override { return "ply"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
  bool canWriteDatasets(KIVO_DataLocation location) const override {
    return location == DataOnVertices || location == DataOnFaces || location == DataOnEdges ||
           location == DataOnVolumes;
  }

  bool canReadMesh(const FileHead& head) const override {
    std::string_view bytes = head.bytes;
    if (!bytes.starts_with("ply")) return false;
    std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) return false;
    for (std::size_t i = 3; i < end; ++i)
      if (bytes[i] != ' ' && bytes[i] != '\t') return false;
    return true;
  }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string&) override {
    // Opened first: the records left in the file are read later from this
    // same file, which must still be the one mapped once the load ends.
    auto storage = std::make_shared<const kivo::PositionalFile>(path);
    kivo::MappedFile file(path);
    auto mesh = file.read([&](std::string_view bytes) { return kivo::ply::readMesh(bytes, storage); });
    storage->requireUnchanged();
    return mesh;
  }

  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override { kivo::ply::writeMesh(mesh, path); }

  // A group's file holds the whole mesh with all its groups.
  void writeDatasetGroup(KIVO_DatasetGroup& group) override { kivo::ply::writeMesh(*group.mesh, group.uri); }
};

} // namespace

// Listed in the registry (registry.cpp).
namespace kivo {
std::unique_ptr<Driver> makePlyDriver() { return std::make_unique<PlyDriver>(); }
} // namespace kivo
