// From a grid of VTK cells to a mesh of faces and edges, and its arrays to
// dataset groups.
#include "vtk_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kivo::vtk {

namespace {

// Turns a parsed grid of VTK cells into the vertices, faces and edges of a mesh, and the grid's
// arrays into values per element. buildGeometry walks the cells once, lets shapeOf decide how each
// is cut up, and records in a CellPlan which cell every face and edge came from. groupsOf and
// groupValues look cell data up through that plan, so buildGeometry has to run first, on a grid
// with the same cells. readGridFile stands before this path and picks the parser by content, while
// encodedName and decodedName are a separate pair that carries array names through text.
enum class Shape { Nothing, Line, PolyLine, Polygon, Pixel, Strip, Corners3, Corners4, HalfPolygon, Solid, Unknown };

// The shape fixes how many of a cell's nodes buildGeometry reads and in what order. Higher-order
// cells can share the corner shapes because VTK lists corner nodes before mid-side nodes.
Shape shapeOf(int type) {
  switch (type) {
  case 0: // empty cell
  case 1: // vertex
  case 2: // poly-vertex
    return Shape::Nothing;
  case 3:  // line
  case 21: // quadratic edge: its corners
  case 35: // cubic line
    return Shape::Line;
  case 4: return Shape::PolyLine;
  case 5:
  case 7:
  case 9: return Shape::Polygon;
  case 8: return Shape::Pixel;
  case 6: return Shape::Strip;
  case 22: // quadratic triangle
  case 34: // biquadratic triangle
    return Shape::Corners3;
  case 23: // quadratic quad
  case 28: // biquadratic quad
  case 30: // quadratic-linear quad
    return Shape::Corners4;
  case 36: return Shape::HalfPolygon; // quadratic polygon: corners, then mid-side nodes
  default: break;
  }
  if ((type >= 10 && type <= 16) || (type >= 24 && type <= 27) || type == 29 || (type >= 31 && type <= 33) ||
      type == 37 || type == 41 || type == 42 || (type >= 68 && type <= 81))
    return Shape::Solid;
  // Unlike Solid, which is counted and skipped, Unknown makes buildGeometry refuse the whole file,
  // so a newly supported cell type must be given a case above.
  return Shape::Unknown;
}

} // namespace

Kind kindOf(std::string_view head) {
  head = text::skipByteOrderMark(head);
  if (head.starts_with("# vtk DataFile Version") || head.starts_with("# vtk datafile version")) return Kind::Legacy;
  const std::size_t tag = head.find("<VTKFile");
  if (tag == std::string_view::npos) return Kind::None;
  // Only an XML declaration, comments and blanks come before the root element.
  for (std::size_t at = 0; at < tag; ++at)
    if (head[at] != '<' && !text::isSpace(head[at])) {
      const std::size_t open = head.rfind('<', at);
      if (open == std::string_view::npos || (head.compare(open, 2, "<?") != 0 && head.compare(open, 4, "<!--") != 0))
        return Kind::None;
    }
  // If the head was cut off inside the root element there is no '>', and the type is then searched
  // for in all that is left.
  const std::size_t close = head.find('>', tag);
  const std::string_view element = head.substr(tag, close == std::string_view::npos ? head.npos : close - tag);
  if (element.find("type=\"UnstructuredGrid\"") != element.npos) return Kind::Grid;
  if (element.find("type=\"Collection\"") != element.npos) return Kind::Collection;
  return Kind::None;
}

std::unique_ptr<KIVO_Mesh> buildGeometry(const Grid& grid, const std::string& path, CellPlan& plan) {
  const std::size_t points = grid.pointCount();
  // This bound is what makes the later casts of valid point indices to int lossless.
  if (points > static_cast<std::size_t>(INT_MAX)) fail(Err_InvalidData, path + ": too many points for a mesh");
  auto mesh = std::make_unique<KIVO_Mesh>();
  GeometryVectors& geometry = mesh->editGeometry();
  // All points are kept, even those no face or edge uses, so vertex i is point i and point arrays
  // need no index mapping.
  geometry.vertices.assign(grid.points.begin(), grid.points.end());
  plan.faceCell.clear();
  plan.edgeCell.clear();
  // Room for every cell as a face: most meshes are faces alone.
  reserveForFill(geometry.faceOffsets, grid.cellCount() + 1);
  reserveForFill(geometry.faceIndices, grid.connectivity.size());
  plan.faceCell.reserve(grid.cellCount());
  std::size_t solids = 0, invalidNodes = 0, tooShort = 0;
  std::vector<int> face;
  // Tests the sign first, since a negative index cast to unsigned would turn into a huge number.
  auto valid = [&](std::int64_t index) { return index >= 0 && static_cast<std::uint64_t>(index) < points; };
  auto addFace = [&](std::size_t cell) {
    // Takes the corners from the shared face buffer, where -1 marks a point that does not exist.
    // One bad corner drops the whole face, and nothing is appended before the test, so
    // faceIndices, faceOffsets and faceCell stay in step.
    if (!std::all_of(face.begin(), face.end(), [&](int index) { return index >= 0; })) {
      ++invalidNodes;
      return;
    }
    geometry.faceIndices.insert(geometry.faceIndices.end(), face.begin(), face.end());
    geometry.faceOffsets.push_back(static_cast<int>(geometry.faceIndices.size()));
    plan.faceCell.push_back(cell);
  };
  // The two end lists and edgeCell grow together, so edge i comes from cell edgeCell[i].
  auto addEdge = [&](std::size_t cell, std::int64_t a, std::int64_t b) {
    if (!valid(a) || !valid(b)) {
      ++invalidNodes;
      return;
    }
    geometry.edgeStarts.push_back(static_cast<int>(a));
    geometry.edgeEnds.push_back(static_cast<int>(b));
    plan.edgeCell.push_back(cell);
  };
  auto node = [&](std::int64_t index) { return valid(index) ? static_cast<int>(index) : -1; };
  for (std::size_t cell = 0; cell < grid.cellCount(); ++cell) {
    // Relies on offsets having cellCount() + 1 entries that do not fall and stay within
    // connectivity.
    const std::int64_t* nodes = grid.connectivity.data() + grid.offsets[cell];
    const std::size_t count = static_cast<std::size_t>(grid.offsets[cell + 1] - grid.offsets[cell]);
    const Shape shape = shapeOf(grid.types[cell]);
    auto faceOf = [&](std::initializer_list<std::size_t> order) {
      face.clear();
      for (std::size_t at : order) face.push_back(node(nodes[at]));
      addFace(cell);
    };
    switch (shape) {
    case Shape::Nothing: break;
    case Shape::Solid: ++solids; break;
    // The type is named with its cell index because without a known type the meaning of the nodes
    // is open.
    case Shape::Unknown:
      fail(Err_InvalidData, path + ": unknown VTK cell type " + std::to_string(grid.types[cell]) + " (cell " +
                                std::to_string(cell) + ")");
    case Shape::Line:
      if (count < 2) ++tooShort;
      else addEdge(cell, nodes[0], nodes[1]);
      break;
    case Shape::PolyLine:
      if (count < 2) ++tooShort;
      // A poly-line of n points gives n - 1 edges that all map to the same cell: points 4, 7, 9
      // become 4-7 and 7-9. With fewer than two points the loop does not run.
      for (std::size_t at = 1; at < count; ++at) addEdge(cell, nodes[at - 1], nodes[at]);
      break;
    case Shape::Polygon:
    case Shape::HalfPolygon: {
      // A quadratic polygon has one mid-side node per corner, so 10 nodes are 5 corners followed
      // by 5 nodes that are left out.
      const std::size_t corners = shape == Shape::Polygon ? count : count / 2;
      if (corners < 3) {
        ++tooShort;
        break;
      }
      face.clear();
      for (std::size_t at = 0; at < corners; ++at) face.push_back(node(nodes[at]));
      addFace(cell);
      break;
    }
    case Shape::Pixel:
      if (count != 4) ++tooShort;
      else faceOf({0, 1, 3, 2});
      break;
    case Shape::Corners3:
      if (count < 3) ++tooShort;
      else faceOf({0, 1, 2});
      break;
    case Shape::Corners4:
      if (count < 4) ++tooShort;
      else faceOf({0, 1, 2, 3});
      break;
    case Shape::Strip:
      if (count < 3) ++tooShort;
      // Each point after the second closes one more triangle. Odd ones swap their first two points
      // to keep the same winding: a strip of points 0 to 3 gives 0, 1, 2 and then 2, 1, 3. A bad
      // point drops just the triangles that use it, each counted on its own.
      for (std::size_t at = 0; at + 2 < count; ++at) {
        if (at % 2 == 0) faceOf({at, at + 1, at + 2});
        else faceOf({at + 1, at, at + 2});
      }
      break;
    }
  }
  // Offsets were cast to int while the faces were appended, so this must come before
  // deriveFaceFacts and before the mesh is handed out.
  if (geometry.faceIndices.size() > static_cast<std::size_t>(INT_MAX))
    fail(Err_InvalidData, path + ": too many face vertices for a mesh");
  mesh->deriveFaceFacts();
  // Cells that were too short or named missing points also leave the plan empty, but then the file
  // held more than volumes, and the warnings below report it instead of this error.
  if (solids > 0 && plan.faceCell.empty() && plan.edgeCell.empty() && tooShort == 0 && invalidNodes == 0)
    fail(Err_UnsupportedElement, path + ": the file holds only 3D cells (" + std::to_string(solids) +
                                     "), which a mesh of faces and edges cannot hold");
  if (solids > 0) warn(Warn_InvalidElements, path + ": " + std::to_string(solids) + " 3D cells (volumes) were skipped");
  if (tooShort > 0)
    warn(Warn_InvalidElements, path + ": " + std::to_string(tooShort) + " cells with too few points were skipped");
  if (invalidNodes > 0)
    warn(Warn_ElementWithInvalidNode,
         path + ": " + std::to_string(invalidNodes) + " elements naming points that do not exist were dropped");
  return mesh;
}

namespace {

// An empty cell list would count as all NaN; groupsOf asks only for lists that are not empty, and
// only after usable has bounded the component count.
bool allNaN(const DataArray& array, const std::vector<std::size_t>& cells) {
  // A vector's z is 0 where its x and y are NaN.
  const std::size_t width = static_cast<std::size_t>(array.components), kept = std::min<std::size_t>(width, 2);
  for (std::size_t cell : cells)
    for (std::size_t c = 0; c < kept; ++c)
      if (!std::isnan(array.values[cell * width + c])) return false;
  return true;
}

} // namespace

// Point arrays come first, then cell arrays in file order. On a mesh with both faces and edges one
// cell array can give two groups of the same name, told apart by location.
std::vector<ArrayGroup> groupsOf(const Grid& grid, const CellPlan& plan) {
  std::vector<ArrayGroup> groups;
  std::vector<std::string> skipped;
  // Besides testing the array, this notes a rejected one for the single warning at the end.
  auto usable = [&](const DataArray& array) {
    if (array.components >= 1 && array.components <= 3) return true;
    skipped.push_back(array.name + " (" + std::to_string(array.components) + " components)");
    return false;
  };
  for (std::size_t at = 0; at < grid.pointData.size(); ++at) {
    const DataArray& array = grid.pointData[at];
    if (usable(array)) groups.push_back({array.name, DataOnVertices, array.components == 1, true, at});
  }
  const bool faces = !plan.faceCell.empty(), edges = !plan.edgeCell.empty();
  for (std::size_t at = 0; at < grid.cellData.size(); ++at) {
    const DataArray& array = grid.cellData[at];
    // Without faces or edges a cell array has nothing to sit on and is passed over before usable
    // can list it as skipped.
    if (!(faces || edges) || !usable(array)) continue;
    // An array of mixed cells holds NaN on the kind a group did not cover.
    if (faces && !(edges && allNaN(array, plan.faceCell)))
      groups.push_back({array.name, DataOnFaces, array.components == 1, false, at});
    if (edges && !(faces && allNaN(array, plan.edgeCell)))
      groups.push_back({array.name, DataOnEdges, array.components == 1, false, at});
  }
  if (!skipped.empty()) {
    std::string list;
    for (const std::string& name : skipped) list += (list.empty() ? "" : ", ") + name;
    warn(Warn_InvalidElements, "VTK arrays that are neither scalars nor 2D or 3D vectors were skipped: " + list);
  }
  return groups;
}

void groupValues(const Grid& grid, const CellPlan& plan, const ArrayGroup& group, FillVector<double>& out,
                 const std::string& path) {
  const std::vector<DataArray>& arrays = group.pointArray ? grid.pointData : grid.cellData;
  // The index was found by groupsOf; a grid with fewer arrays fails here instead of reading past
  // the vector.
  if (group.array >= arrays.size()) fail(Err_InvalidData, path + ": no array " + group.name);
  const DataArray& array = arrays[group.array];
  const std::size_t width = static_cast<std::size_t>(array.components);
  const std::vector<std::size_t>* cells = nullptr;
  std::size_t count = grid.pointCount();
  if (!group.pointArray) {
    cells = group.location == DataOnFaces ? &plan.faceCell : &plan.edgeCell;
    count = cells->size();
  }
  // The array is measured against all cells of the grid, including skipped ones, whereas count
  // covers just the faces or edges that were made.
  const std::size_t tuples = group.pointArray ? grid.pointCount() : grid.cellCount();
  if (array.values.size() != tuples * width)
    fail(Err_InvalidData,
         path + ": array " + array.name + " does not have a value for every " + (group.pointArray ? "point" : "cell"));
  const std::size_t components = group.scalar ? 1 : 2;
  sizeForFill(out, count * components);
  std::size_t nonzeroZ = 0;
  for (std::size_t element = 0; element < count; ++element) {
    // With face 4 made from cell 7 and three components, the tuple starts at value 21 and its x
    // and y go to out[8] and out[9]. Triangles of one strip repeat the same tuple.
    const std::size_t source = cells ? (*cells)[element] : element;
    const double* tuple = array.values.data() + source * width;
    out[element * components] = tuple[0];
    if (components == 2) out[element * 2 + 1] = width >= 2 ? tuple[1] : 0.0;
    // NaN compares unequal to 0, so it needs its own test to stay out of the count.
    if (width == 3 && tuple[2] != 0 && !std::isnan(tuple[2])) ++nonzeroZ;
  }
  if (nonzeroZ > 0)
    warn(Warn_InvalidElements, path + ": array " + array.name + ": the z components that are not zero (" +
                                   std::to_string(nonzeroZ) + ") were dropped, keeping x and y");
}

// Works byte by byte, so "a b%" becomes "a%20b%25" and a UTF-8 letter becomes one escape per byte.
// Encoding '%' itself is what lets decodedName tell an escape from a plain percent sign.
std::string encodedName(const std::string& name) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // An empty name would leave the line one token short; %00 decodes to nothing.
  if (name.empty()) return "%00";
  std::string out;
  // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the blank test by
  // accident and index digits below its start.
  for (unsigned char c : name) {
    if (c <= ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '&' || c >= 0x7f) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string decodedName(std::string_view name) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // A name ends at a NUL byte, which a C text cannot hold.
  name = name.substr(0, name.find('\0'));
  for (std::size_t at = 0; at < name.size(); ++at) {
    // A '%' without two hex digits after it is kept as it stands, so "50%" survives. Decoded
    // characters are not scanned again: "%2541" gives "%41".
    if (name[at] == '%' && at + 2 < name.size() && hex(name[at + 1]) >= 0 && hex(name[at + 2]) >= 0) {
      const char c = static_cast<char>(hex(name[at + 1]) * 16 + hex(name[at + 2]));
      if (c != '\0') out.push_back(c);
      at += 2;
    } else {
      out.push_back(name[at]);
    }
  }
  return out;
}

Grid readGridFile(const std::string& path) {
  MappedFile file(path);
  return file.read([&](std::string_view bytes) {
    // The kind is judged from the first 4096 bytes, but the parser gets the whole file. A
    // collection is refused here like any other text, as it holds no grid itself.
    const Kind kind = kindOf(bytes.substr(0, 4096));
    if (kind == Kind::Legacy) return readLegacy(bytes, path);
    if (kind == Kind::Grid) return readVtu(bytes, path);
    fail(Err_InvalidData, path + ": not a VTK UnstructuredGrid file");
  });
}

} // namespace kivo::vtk
