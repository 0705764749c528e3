// Writing SMS 2DM meshes: nodes, elements and their material columns with
// 1-based ids and exact coordinates, and the cards kept from the file read.
#include "mesh2dm_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::mesh2dm {
namespace {

using kivo::fail;
using kivo::text::Cursor;

// "Material" or "Material <n>": the groups written back as material columns,
// in their column order.
std::vector<const KIVO_DatasetGroup*> materialGroups(const KIVO_Mesh& mesh, KIVO_DataLocation location, int elements) {
  std::vector<std::pair<int, const KIVO_DatasetGroup*>> numbered;
  for (const auto& group : mesh.groups) {
    if (group->location != location || !group->scalar || group->datasets.size() != 1) continue;
    const KIVO_Dataset& dataset = *group->datasets.front();
    if (dataset.values.size() != static_cast<std::size_t>(elements)) continue;
    std::string_view name = group->name;
    if (name.substr(0, materialGroupName.size()) != materialGroupName) continue;
    std::string_view rest = name.substr(materialGroupName.size());
    int column = 1;
    if (!rest.empty() && (rest.front() != ' ' || !kivo::text::parseInt(rest.substr(1), column) || column < 2)) continue;
    numbered.emplace_back(column, group.get());
  }
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const KIVO_DatasetGroup*> groups;
  groups.reserve(numbered.size());
  for (const auto& entry : numbered) groups.push_back(entry.second);
  return groups;
}

// The lines of the kept cards that the writer can put back: nodestrings of
// vertices the mesh has, and cards other than those it writes itself.
std::vector<std::string_view> keptCardLines(const KIVO_Mesh& mesh) {
  std::vector<std::string_view> lines;
  std::size_t refused = 0;
  for (const char* key : {nodestringsKey, otherCardsKey}) {
    const std::string* text = mesh.metadata.find(key);
    if (!text) continue;
    const bool nodestrings = key == nodestringsKey;
    for (std::size_t start = 0; start <= text->size();) {
      std::size_t end = std::min(text->find('\n', start), text->size());
      const std::string_view line(text->data() + start, end - start);
      start = end + 1;
      Cursor cursor(line);
      const std::string_view card = cursor.token();
      if (card.empty()) continue;
      bool sound = line.find('\r') == std::string_view::npos;
      if (nodestrings) {
        sound = sound && card == "NS";
        for (std::string_view token = cursor.token(); sound && !token.empty(); token = cursor.token()) {
          long long number = 0;
          sound = kivo::text::parseInt(token, number) && number != 0 &&
                  (number < 0 ? -number : number) <= mesh.vertexCount();
          if (number < 0) break; // a name may follow the last node
        }
      } else {
        sound = sound && card != "ND" && card != "NS" && card != "MESH2D" && card != "MESHNAME" &&
                card != "NUM_MATERIALS_PER_ELEM" && !elementCardNamed(card);
      }
      if (sound) lines.push_back(line);
      else ++refused;
    }
  }
  if (refused > 0)
    kivo::warn(Warn_InvalidElements, std::to_string(refused) +
                                         " lines of the mesh's nodestrings or cards were not written: " +
                                         "they name vertices it does not have or cards the writer writes itself");
  return lines;
}

// An element gets the columns of its own kind's groups, which may be fewer
// than NUM_MATERIALS_PER_ELEM: readers take the columns a line has.
void appendMaterials(std::string& line, const std::vector<const KIVO_DatasetGroup*>& groups, std::size_t element) {
  for (const KIVO_DatasetGroup* group : groups) {
    line.push_back(' ');
    kivo::text::appendDouble(line, group->datasets.front()->values[element]);
  }
}

// Records formatted per block: about a megabyte of text.
constexpr std::size_t recordsPerBlock = 1 << 14;

} // namespace

void writeMesh(const KIVO_Mesh& mesh, const std::string& path) {
  for (int face = 0; mesh.largestFace() > 4 && face < mesh.faceCount(); ++face)
    if (mesh.faceSize(face) > 4)
      fail(Err_IncompatibleMesh, "face " + std::to_string(face) + " has " + std::to_string(mesh.faceSize(face)) +
                                     " vertices; 2DM holds triangles and quadrilaterals only");
  const auto faceMaterials = materialGroups(mesh, DataOnFaces, mesh.faceCount());
  const auto edgeMaterials = materialGroups(mesh, DataOnEdges, mesh.edgeCount());
  const std::size_t columns = std::max(faceMaterials.size(), edgeMaterials.size());
  const std::vector<std::string_view> keptLines = keptCardLines(mesh);

  kivo::AtomicFile file(path);
  std::string& line = file.buffer();
  auto endLine = [&] {
    line.push_back('\n');
    file.flushIfFull();
  };
  line += "MESH2D";
  endLine();
  if (const std::string* name = mesh.metadata.find(meshNameKey)) {
    line += "MESHNAME " + kivo::text::quoteName(*name, kivo::text::NameQuotes::DoubleOrSingle);
    endLine();
  }
  line += "NUM_MATERIALS_PER_ELEM ";
  kivo::text::appendInt(line, static_cast<long long>(columns));
  endLine();

  // Numbers are formatted on several threads, a block of records each, and
  // written in order.
  auto write = [&](const std::string& text) { file.write(text); };
  const kivo::GeometryVectors& geometry = mesh.geometry();
  const double* xyz = geometry.vertices.data();
  kivo::parallel::formatInOrder(
      static_cast<std::size_t>(mesh.vertexCount()), recordsPerBlock,
      [&](std::size_t first, std::size_t end, std::string& text) {
        for (std::size_t vertex = first; vertex < end; ++vertex) {
          text += "ND ";
          kivo::text::appendInt(text, static_cast<long long>(vertex) + 1);
          for (std::size_t axis = 0; axis < 3; ++axis) {
            text.push_back(' ');
            kivo::text::appendDouble(text, xyz[3 * vertex + axis]);
          }
          text.push_back('\n');
        }
      },
      write);
  kivo::parallel::formatInOrder(
      static_cast<std::size_t>(mesh.faceCount()), recordsPerBlock,
      [&](std::size_t first, std::size_t end, std::string& text) {
        for (std::size_t face = first; face < end; ++face) {
          const int size = mesh.faceSize(static_cast<int>(face));
          text += size == 3 ? "E3T " : "E4Q ";
          kivo::text::appendInt(text, static_cast<long long>(face) + 1);
          const int* corners = geometry.faceIndices.data() + geometry.faceOffsets[face];
          for (int corner = 0; corner < size; ++corner) {
            text.push_back(' ');
            kivo::text::appendInt(text, corners[corner] + 1LL);
          }
          appendMaterials(text, faceMaterials, face);
          text.push_back('\n');
        }
      },
      write);
  const long long firstEdgeId = mesh.faceCount() + 1LL;
  kivo::parallel::formatInOrder(
      static_cast<std::size_t>(mesh.edgeCount()), recordsPerBlock,
      [&](std::size_t first, std::size_t end, std::string& text) {
        for (std::size_t edge = first; edge < end; ++edge) {
          text += "E2L ";
          kivo::text::appendInt(text, firstEdgeId + static_cast<long long>(edge));
          text.push_back(' ');
          kivo::text::appendInt(text, geometry.edgeStarts[edge] + 1LL);
          text.push_back(' ');
          kivo::text::appendInt(text, geometry.edgeEnds[edge] + 1LL);
          appendMaterials(text, edgeMaterials, edge);
          text.push_back('\n');
        }
      },
      write);
  for (std::string_view kept : keptLines) {
    line += kept;
    endLine();
  }
  file.commit();
}

namespace {

// 2DM has no counts or end card: a file cut at a line end cannot be told from
// a whole one, but one cut inside a line ends without its line end, and its
// last card (a shortened id or coordinate, a lone letter) is named.

} // namespace
} // namespace kivo::mesh2dm
