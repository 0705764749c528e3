// The VTK driver's shared parts: a grid as the files hold it (points, cells
// of VTK cell types, point and cell arrays), the readers that fill one, the
// mapping of its cells to the faces and edges of a mesh, and the writers.
#pragma once

#include "../../core/model.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::vtk {

// The scalar types of the legacy and XML data arrays, and their sizes in bytes.
enum class Type { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

inline std::size_t sizeOf(Type type) {
  switch (type) {
  case Type::Int8:
  case Type::UInt8: return 1;
  case Type::Int16:
  case Type::UInt16: return 2;
  case Type::Int32:
  case Type::UInt32:
  case Type::Float32: return 4;
  default: return 8;
  }
}

struct DataArray {
  std::string name;
  int components = 1;
  FillVector<double> values; // tuples of `components`
};

struct Grid {
  FillVector<double> points;             // x, y, z per point
  FillVector<std::int64_t> offsets{0};   // cell c holds connectivity[offsets[c], offsets[c + 1])
  FillVector<std::int64_t> connectivity; // 0-based point indices
  FillVector<std::uint8_t> types;        // VTK cell type per cell
  std::vector<DataArray> pointData, cellData;
  std::size_t pointCount() const { return points.size() / 3; }
  std::size_t cellCount() const { return types.size(); }
};

// What a text names to: "#vtk" legacy, an XML grid, or a collection.
enum class Kind { None, Legacy, Grid, Collection };
Kind kindOf(std::string_view head);

// Parse a whole file's bytes; throw Err_InvalidData naming the line or byte offset.
Grid readLegacy(std::string_view bytes, const std::string& path);
Grid readVtu(std::string_view bytes, const std::string& path);
// A grid file read whole from disk (legacy or VTU by content).
Grid readGridFile(const std::string& path);

// Which cell each face and each edge of the mesh comes from.
struct CellPlan {
  std::vector<std::size_t> faceCell, edgeCell;
};

// The mesh geometry of a grid (vertices, faces, edges), warning about cells
// it cannot hold; throws Err_UnsupportedElement when only 3D cells are there.
std::unique_ptr<KIVO_Mesh> buildGeometry(const Grid& grid, const std::string& path, CellPlan& plan);

// One dataset group an array becomes.
struct ArrayGroup {
  std::string name;
  KIVO_DataLocation location;
  bool scalar;
  bool pointArray;   // from point data, else cell data
  std::size_t array; // index in pointData or cellData
};
// The groups the arrays of a grid give on a mesh made by buildGeometry;
// arrays of component counts other than 1 to 3 are skipped with a warning.
std::vector<ArrayGroup> groupsOf(const Grid& grid, const CellPlan& plan);
// The values of one group from its array (x and y of vectors; a nonzero z warned about).
void groupValues(const Grid& grid, const CellPlan& plan, const ArrayGroup& group, FillVector<double>& out,
                 const std::string& path);

// Reads a grid (legacy or VTU) or a collection into a mesh.
std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path);

// Writers: a binary VTU, an ASCII legacy file, or a collection with one VTU per step.
void writeVtu(const KIVO_Mesh& mesh, const std::string& path);
void writeLegacy(const KIVO_Mesh& mesh, const std::string& path);
void writePvd(const KIVO_Mesh& mesh, const std::string& path);

// Shared by the writers: percent-encodes blanks, '%' and other bytes a name cannot hold.
std::string encodedName(const std::string& name);
std::string decodedName(std::string_view name);

} // namespace kivo::vtk
