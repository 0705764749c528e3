// SMS 2DM meshes: reads nodes, edges (E2L) and faces (E3T, E4Q and the corner
// nodes of E6T, E8Q, E9Q) with their material ids in one pass over the mapped
// file, and writes them back with 1-based ids and exact coordinates.
#include "../core/driver.hpp"
#include "../core/error.hpp"
#include "../core/file_io.hpp"
#include "../core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kivo::fail;
using kivo::text::Cursor;

// Material columns become face (or edge) groups "Material", "Material 2", ...
constexpr std::string_view materialGroupName = "Material";
// Mesh metadata key that holds the MESHNAME card.
constexpr const char* meshNameKey = "name";

// What an element card holds: its node count and which of them are corners.
struct ElementCard {
  std::string_view name;
  int nodes;      // node ids on the card
  int corners;    // corner nodes kept (2 for an edge, 3 or 4 for a face)
  int cornerStep; // quadratic elements list corner, mid, corner, mid, ...
};

// With a step of 2, E6T keeps the nodes at positions 0, 2 and 4. For E9Q position 8, the centre
// node, also falls on the step, and only the limit of four corners leaves it out.
constexpr ElementCard elementCards[] = {
    {"E2L", 2, 2, 1}, {"E3T", 3, 3, 1}, {"E4Q", 4, 4, 1},
    {"E6T", 6, 3, 2}, {"E8Q", 8, 4, 2}, {"E9Q", 9, 4, 2},
};

const ElementCard* elementCardNamed(std::string_view card) {
  // Turns away most other cards by length and first letter before the table is searched; null
  // tells parseFile that the card is no element.
  if (card.size() != 3 || card[0] != 'E') return nullptr;
  for (const ElementCard& known : elementCards)
    if (known.name == card) return &known;
  return nullptr;
}

std::string lineText(std::size_t line) { return "line " + std::to_string(line); }

// Line number of a position in the file, counted only on the error path.
std::size_t lineOf(std::string_view file, const char* position) {
  return 1 + static_cast<std::size_t>(std::count(file.data(), position, '\n'));
}

// Finds the first record of each id among ids given in file order. Ids are
// looked up in a dense table when they are nearly consecutive (the usual
// case), else in a sorted list.
class IdIndex {
public:
  // Positions are stored as int, so the caller must have limited the number of ids first, as
  // buildMesh does.
  explicit IdIndex(const std::vector<long long>& ids) {
    if (ids.empty()) return;
    auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    lowest_ = *low;
    // Subtracts as unsigned because the difference of two extreme signed ids could overflow.
    const unsigned long long span = static_cast<unsigned long long>(*high) - static_cast<unsigned long long>(*low);
    // Limits the table to roughly two slots per id plus 1024. For 100 ids the dense form is used
    // while highest minus lowest stays below 1224; a single far-off id beyond that switches to the
    // sorted list.
    if (span < 2 * static_cast<unsigned long long>(ids.size()) + 1024) {
      dense_.assign(static_cast<std::size_t>(span) + 1, -1);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        int& slot = dense_[static_cast<std::size_t>(static_cast<unsigned long long>(ids[i]) - static_cast<unsigned long long>(lowest_))];
        // The first record to claim a slot keeps it, and later ones are noted as repeats.
        if (slot < 0) slot = static_cast<int>(i);
        else noteRepeat(i);
      }
      return;
    }
    sorted_.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) sorted_.emplace_back(ids[i], static_cast<int>(i));
    // Pairs sort by id and then by position, so the earliest record leads each run of equal ids
    // and the loop below notes just the others.
    std::sort(sorted_.begin(), sorted_.end());
    for (std::size_t i = 1; i < sorted_.size(); ++i)
      if (sorted_[i].first == sorted_[i - 1].first) noteRepeat(static_cast<std::size_t>(sorted_[i].second));
  }

  // Position of the first record with this id, -1 when there is none.
  int find(long long id) const {
    // A filled dense table tells which form is in use. With no ids at all both containers are
    // empty, and the search below ends in -1.
    if (!dense_.empty()) {
      if (id < lowest_) return -1;
      const unsigned long long offset = static_cast<unsigned long long>(id) - static_cast<unsigned long long>(lowest_);
      // Slots of unused ids inside the range hold -1, so gaps need no test of their own.
      return offset < dense_.size() ? dense_[static_cast<std::size_t>(offset)] : -1;
    }
    // No real position is below 0, so pairing the id with -1 makes lower_bound stop at its
    // earliest record.
    auto found = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair<long long, int>(id, -1));
    return found != sorted_.end() && found->first == id ? found->second : -1;
  }

  std::size_t repeatCount() const { return repeats_; }
  // Positions of the records whose id came earlier already, sorted.
  std::vector<std::size_t> repeatedPositions() const {
    // Sorted here because the list form notes repeats in id order, not file order. buildMesh walks
    // the result alongside the nodes and depends on rising positions.
    std::vector<std::size_t> positions = repeatedPositions_;
    std::sort(positions.begin(), positions.end());
    return positions;
  }

private:
  void noteRepeat(std::size_t position) {
    ++repeats_;
    repeatedPositions_.push_back(position);
  }

  // Set for both forms but read only through the dense table, where it is the id of slot 0.
  long long lowest_ = 0;
  std::vector<int> dense_;
  std::vector<std::pair<long long, int>> sorted_;
  std::size_t repeats_ = 0;
  std::vector<std::size_t> repeatedPositions_;
};

// Everything the single pass collects, before ids are resolved.
struct ParsedFile {
  std::string meshName;
  // Keeps an empty MESHNAME apart from a missing card.
  bool hasMeshName = false;
  int declaredMaterials = -1; // NUM_MATERIALS_PER_ELEM, -1 when absent

  std::vector<long long> nodeIds;
  // Three values per entry of nodeIds, in the same order.
  std::vector<double> nodeXyz;

  // Elements in file order: id, up to 4 corner node ids, corner count, and
  // where the material columns start on the line.
  std::vector<long long> elementIds;
  // Slots past the corner count hold 0, which may also be a real node id, so readers must go by
  // elementSizes.
  std::vector<long long> elementCorners; // 4 per element
  // Also tells the kind of element: 2 is an edge, 3 or 4 a face.
  std::vector<unsigned char> elementSizes;
  // Pointers into the mapped bytes, valid only while the file stays mapped.
  std::vector<const char*> materialText;
};

// Takes the next token of the line as an id. A missing token and one that is not an integer are
// reported differently, both with the current line number.
long long parseId(Cursor& cursor, const char* card, const char* what) {
  std::string_view token = cursor.token();
  long long value = 0;
  if (token.empty()) fail(Err_InvalidData, lineText(cursor.line()) + ": " + card + " needs " + what);
  if (!kivo::text::parseInt(token, value))
    fail(Err_InvalidData, lineText(cursor.line()) + ": " + card + " " + what + " '" + std::string(token) + "' is not an integer");
  return value;
}

double parseCoordinate(Cursor& cursor) {
  std::string_view token = cursor.token();
  double value = 0;
  if (token.empty()) fail(Err_InvalidData, lineText(cursor.line()) + ": ND needs an id and x, y, z coordinates");
  if (!kivo::text::parseDouble(token, value))
    fail(Err_InvalidData, lineText(cursor.line()) + ": coordinate '" + std::string(token) + "' is not a number");
  return value;
}

// MESHNAME "name", 'name' or an unquoted rest of line.
std::string quotedName(std::string_view text) {
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    // Without a closing quote the rest of the line is taken. For "Bay" the closing quote is at
    // position 4, so three characters are copied from position 1.
    std::size_t close = text.find(text.front(), 1);
    return std::string(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(text);
}

// Collects raw ids without looking them up, so elements may come before the nodes they use;
// buildMesh resolves them once the whole file is read.
ParsedFile parseFile(std::string_view bytes) {
  ParsedFile parsed;
  Cursor cursor(bytes);
  // Steps over a UTF-8 byte-order mark, which would otherwise be part of the first token and hide
  // MESH2D.
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) cursor.skipTo(bytes.data() + 3);
  bool sawHeader = false;
  while (!cursor.atEnd()) {
    std::string_view card = cursor.token();
    // Blank lines are passed over, before the header too.
    if (card.empty()) {
      cursor.nextLine();
      continue;
    }
    if (!sawHeader) {
      if (card != "MESH2D") fail(Err_InvalidData, lineText(cursor.line()) + ": a 2DM file starts with MESH2D");
      sawHeader = true;
      cursor.nextLine();
      continue;
    }
    if (card == "ND") {
      parsed.nodeIds.push_back(parseId(cursor, "ND", "an id"));
      for (int axis = 0; axis < 3; ++axis) parsed.nodeXyz.push_back(parseCoordinate(cursor));
    } else if (const ElementCard* element = elementCardNamed(card)) {
      // The name can be passed as a C string because it views a literal in elementCards, which
      // ends in a zero byte.
      parsed.elementIds.push_back(parseId(cursor, element->name.data(), "an id"));
      long long corners[4] = {0, 0, 0, 0};
      // All ids on the card are read and checked, even those that are dropped, so that the cursor
      // ends up where the material columns begin. An E8Q card 1 2 3 4 5 6 7 8 leaves the corners
      // 1, 3, 5, 7.
      for (int node = 0, corner = 0; node < element->nodes; ++node) {
        std::string_view token = cursor.token();
        long long id = 0;
        if (token.empty())
          fail(Err_InvalidData, lineText(cursor.line()) + ": " + std::string(card) + " needs " +
                                    std::to_string(element->nodes) + " node ids");
        if (!kivo::text::parseInt(token, id))
          fail(Err_InvalidData, lineText(cursor.line()) + ": node id '" + std::string(token) + "' is not an integer");
        if (node % element->cornerStep == 0 && corner < element->corners) corners[corner++] = id;
      }
      // Always adds four slots, so element e starts at 4 * e whatever its size.
      parsed.elementCorners.insert(parsed.elementCorners.end(), corners, corners + 4);
      parsed.elementSizes.push_back(static_cast<unsigned char>(element->corners));
      parsed.materialText.push_back(cursor.position());
    } else if (card == "NUM_MATERIALS_PER_ELEM") {
      std::string_view token = cursor.token();
      int count = 0;
      if (!kivo::text::parseInt(token, count) || count < 0)
        fail(Err_InvalidData, lineText(cursor.line()) + ": NUM_MATERIALS_PER_ELEM needs a count, not '" + std::string(token) + "'");
      // The last such card counts, and it applies to elements listed before it as well, since
      // materials are read after the pass.
      parsed.declaredMaterials = count;
    } else if (card == "MESHNAME") {
      parsed.meshName = quotedName(cursor.restOfLine());
      parsed.hasMeshName = true;
    }
    // NS nodestrings, model and boundary-condition blocks and every other card are skipped.
    cursor.nextLine();
  }
  // Reached when the file is empty or holds nothing but blank lines.
  if (!sawHeader) fail(Err_InvalidData, "line 1: a 2DM file starts with MESH2D");
  return parsed;
}

// The material columns of the elements of one kind (faces or edges), one
// vector of values per column; NaN where an element has fewer columns.
std::vector<std::vector<double>> readMaterials(std::string_view file, const ParsedFile& parsed,
                                               const std::vector<std::size_t>& elements) {
  // Without NUM_MATERIALS_PER_ELEM the first column after the nodes is the
  // material; later columns (some writers add their own numbers) are ignored.
  const std::size_t declared = parsed.declaredMaterials < 0 ? 1 : static_cast<std::size_t>(parsed.declaredMaterials);
  // The first pass finds the widest element of this kind and stops as soon as one has all declared
  // columns. A declared count that no element reaches thus does not create empty columns, and a
  // count of 0 yields none.
  std::size_t columns = 0;
  for (std::size_t element : elements) {
    Cursor cursor(parsed.materialText[element], file.data() + file.size());
    std::size_t found = 0;
    while (found < declared) {
      std::string_view token = cursor.token();
      // A token beginning with # starts a remark, so the columns end there.
      if (token.empty() || token.front() == '#') break;
      ++found;
    }
    columns = std::max(columns, found);
    if (columns == declared) break;
  }
  // Every value kept is a token of the file, but missing ones are filled in.
  if (columns > 0 && columns * elements.size() > file.size())
    fail(Err_InvalidData, "NUM_MATERIALS_PER_ELEM " + std::to_string(declared) + " asks for more material values than the file holds");
  // Prefilled with NaN, so an element that runs out of columns needs no further handling. The
  // allocation is elements times columns, which the check above has compared with the file size.
  std::vector<std::vector<double>> materials(columns, std::vector<double>(elements.size(), std::numeric_limits<double>::quiet_NaN()));
  for (std::size_t i = 0; i < elements.size() && columns > 0; ++i) {
    Cursor cursor(parsed.materialText[elements[i]], file.data() + file.size());
    for (std::size_t column = 0; column < columns; ++column) {
      std::string_view token = cursor.token();
      if (token.empty() || token.front() == '#') break;
      // Parses straight into the element's slot. The line number for the message is worked out
      // from the token's address, because this cursor began in the middle of the file.
      if (!kivo::text::parseDouble(token, materials[column][i]))
        fail(Err_InvalidData, lineText(lineOf(file, token.data())) + ": material '" + std::string(token) + "' is not a number");
    }
  }
  return materials;
}

std::string materialGroupNameFor(std::size_t column) {
  std::string name(materialGroupName);
  // Column 0 gives "Material" and column 2 gives "Material 3"; materialGroups reads the same
  // pattern when saving.
  if (column > 0) {
    name.push_back(' ');
    kivo::text::appendInt(name, static_cast<long long>(column + 1));
  }
  return name;
}

void addMaterialGroups(KIVO_Mesh& mesh, KIVO_DataLocation location, std::vector<std::vector<double>> columns) {
  for (std::size_t column = 0; column < columns.size(); ++column) {
    KIVO_DatasetGroup* group = mesh.addGroup(materialGroupNameFor(column), location, true);
    auto dataset = std::make_unique<KIVO_Dataset>();
    dataset->group = group;
    // The count has to be taken before the next line moves the column away.
    dataset->valueCount = static_cast<int>(columns[column].size());
    dataset->values = std::move(columns[column]);
    group->datasets.push_back(std::move(dataset));
  }
}

std::unique_ptr<KIVO_Mesh> buildMesh(std::string_view file, ParsedFile& parsed) {
  // Vertex numbers and face offsets are ints. A face adds up to four indices, so limiting elements
  // to a quarter of the int range keeps the largest offset representable.
  if (parsed.nodeIds.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      parsed.elementIds.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4))
    fail(Err_InvalidData, "too many nodes or elements for one mesh");
  auto mesh = std::make_unique<KIVO_Mesh>();

  // Nodes: a repeated id keeps its first node; vertices follow file order.
  const IdIndex nodeIndex(parsed.nodeIds);
  std::vector<int> vertexOfNode; // empty when every node is kept
  if (nodeIndex.repeatCount() > 0) {
    std::vector<std::size_t> repeated = nodeIndex.repeatedPositions();
    kivo::warn(Warn_NodeNotUnique, std::to_string(repeated.size()) + " nodes repeat an earlier node id (first: ND " +
                                       std::to_string(parsed.nodeIds[repeated.front()]) + "); the first node of each id is kept");
    // Maps node records to vertices after the repeats are removed: ids 5, 7, 5, 9 give 0, 1, -1,
    // 2.
    vertexOfNode.assign(parsed.nodeIds.size(), -1);
    std::size_t next = 0, kept = 0;
    for (std::size_t node = 0; node < parsed.nodeIds.size(); ++node) {
      // Both sequences rise, so one step through the sorted repeats per match is enough and no
      // search is needed.
      if (next < repeated.size() && repeated[next] == node) {
        ++next;
        continue;
      }
      vertexOfNode[node] = static_cast<int>(kept);
      std::copy_n(parsed.nodeXyz.data() + 3 * node, 3, parsed.nodeXyz.data() + 3 * kept);
      ++kept;
    }
    parsed.nodeXyz.resize(3 * kept);
  }
  mesh->vertices = std::move(parsed.nodeXyz);

  // Serves only the warning: nothing refers to elements by id, so repeated ones can all stay in
  // the mesh.
  const IdIndex elementIndex(parsed.elementIds);
  if (elementIndex.repeatCount() > 0) {
    std::vector<std::size_t> repeated = elementIndex.repeatedPositions();
    kivo::warn(Warn_ElementNotUnique, std::to_string(repeated.size()) + " elements repeat an earlier element id (first: " +
                                          std::to_string(parsed.elementIds[repeated.front()]) + "); all are kept");
  }

  // Elements: resolve corner ids, drop those naming a missing node.
  std::vector<std::size_t> faceElements, edgeElements;
  // Counts face corners before any element is dropped, so the reserved space is an upper limit.
  std::size_t facesIndexCount = 0;
  for (unsigned char size : parsed.elementSizes)
    if (size > 2) facesIndexCount += size;
  mesh->faceIndices.reserve(facesIndexCount);
  mesh->faceOffsets.reserve(parsed.elementSizes.size() + 1);
  std::size_t dropped = 0;
  long long firstDropped = 0;
  for (std::size_t element = 0; element < parsed.elementIds.size(); ++element) {
    const int size = parsed.elementSizes[element];
    int vertices[4];
    bool valid = true;
    for (int corner = 0; corner < size; ++corner) {
      // The lookup gives the position of the node record, which the next line turns into a vertex
      // number if repeats were removed. It returns the first record of an id, so it does not hit
      // the -1 of a repeat.
      int node = nodeIndex.find(parsed.elementCorners[4 * element + static_cast<std::size_t>(corner)]);
      if (node >= 0 && !vertexOfNode.empty()) node = vertexOfNode[static_cast<std::size_t>(node)];
      if (node < 0) {
        valid = false;
        break;
      }
      vertices[corner] = node;
    }
    if (!valid) {
      // Only the first dropped id is kept for the warning, which sums up all of them in one
      // message.
      if (dropped++ == 0) firstDropped = parsed.elementIds[element];
      continue;
    }
    if (size == 2) {
      mesh->edgeStarts.push_back(vertices[0]);
      mesh->edgeEnds.push_back(vertices[1]);
      // Remembers which parsed element became this edge, so that readMaterials puts value i on
      // edge i even when elements in between were dropped or are faces.
      edgeElements.push_back(element);
    } else {
      mesh->faceIndices.insert(mesh->faceIndices.end(), vertices, vertices + size);
      // The end of this face in faceIndices, which is also where the next one starts.
      mesh->faceOffsets.push_back(static_cast<int>(mesh->faceIndices.size()));
      mesh->largestFace = std::max(mesh->largestFace, size);
      faceElements.push_back(element);
    }
  }
  if (dropped > 0)
    kivo::warn(Warn_ElementWithInvalidNode, std::to_string(dropped) + " elements name a node that does not exist and were dropped (first: element " +
                                                std::to_string(firstDropped) + ")");

  if (parsed.hasMeshName) mesh->metadata.set(meshNameKey, parsed.meshName);
  // Faces and edges are read separately, so each kind gets only as many groups as its own elements
  // have columns.
  addMaterialGroups(*mesh, DataOnFaces, readMaterials(file, parsed, faceElements));
  addMaterialGroups(*mesh, DataOnEdges, readMaterials(file, parsed, edgeElements));
  return mesh;
}

// ---- writing ----

// "Material" or "Material <n>": the groups written back as material columns,
// in their column order.
std::vector<const KIVO_DatasetGroup*> materialGroups(const KIVO_Mesh& mesh, KIVO_DataLocation location, int elements) {
  std::vector<std::pair<int, const KIVO_DatasetGroup*>> numbered;
  for (const auto& group : mesh.groups) {
    // A column holds one number per element, so only scalar groups with a single dataset of
    // matching size qualify.
    if (group->location != location || !group->scalar || group->datasets.size() != 1) continue;
    const KIVO_Dataset& dataset = *group->datasets.front();
    if (dataset.values.size() != static_cast<std::size_t>(elements)) continue;
    std::string_view name = group->name;
    if (name.substr(0, materialGroupName.size()) != materialGroupName) continue;
    std::string_view rest = name.substr(materialGroupName.size());
    int column = 1;
    // Accepts "Material" as column 1 and "Material 2" upwards. "Materials" fails for want of a
    // blank, and "Material 1" is refused because the plain name already stands for that column.
    if (!rest.empty() && (rest.front() != ' ' || !kivo::text::parseInt(rest.substr(1), column) || column < 2)) continue;
    numbered.emplace_back(column, group.get());
  }
  // The numbers only set the order: "Material" and "Material 5" end up in adjacent columns. Groups
  // with the same number keep their order in the mesh.
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const KIVO_DatasetGroup*> groups;
  for (const auto& entry : numbered) groups.push_back(entry.second);
  return groups;
}

// Quoted for MESHNAME; a name holding both quote kinds loses its double quotes.
std::string quoteName(std::string name) {
  // The card is a single line, so line breaks in the name become blanks.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Picks a quote that does not occur in the name, since quotedName stops at the first matching
  // one: 5" pipe is written as '5" pipe'.
  if (name.find('"') == std::string::npos) return '"' + name + '"';
  if (name.find('\'') == std::string::npos) return '\'' + name + '\'';
  std::replace(name.begin(), name.end(), '"', '\'');
  return '"' + name + '"';
}

// Gathers lines in one string and hands them to the file in chunks. Callers append to text(),
// finish with endLine(), and must call flush() at the end for the remainder.
class LineWriter {
public:
  // The extra 256 bytes leave room for the line that crosses the limit, so the string seldom has
  // to grow.
  explicit LineWriter(kivo::AtomicFile& file) : file_(file) { chunk_.reserve(chunkSize + 256); }
  std::string& text() { return chunk_; }
  void endLine() {
    chunk_.push_back('\n');
    if (chunk_.size() >= chunkSize) flush();
  }
  void flush() {
    file_.write(chunk_);
    // Empties the string but keeps the object, so the reference that writeMesh took from text()
    // stays valid.
    chunk_.clear();
  }

private:
  static constexpr std::size_t chunkSize = 1 << 16;
  kivo::AtomicFile& file_;
  std::string chunk_;
};

void appendMaterials(std::string& line, const std::vector<const KIVO_DatasetGroup*>& groups, std::size_t element,
                     std::size_t columns) {
  for (std::size_t column = 0; column < columns; ++column) {
    line.push_back(' ');
    // Columns beyond this kind's own groups are padded with 0. If faces have one group and edges
    // two, each face line carries its value and then a 0.
    if (column < groups.size()) kivo::text::appendDouble(line, groups[column]->datasets.front()->values[element]);
    else line.push_back('0');
  }
}

void writeMesh(const KIVO_Mesh& mesh, const std::string& path) {
  // Checked before the file object is created, so a mesh with larger faces is refused without
  // starting any output.
  for (int face = 0; face < mesh.faceCount(); ++face)
    if (mesh.faceSize(face) > 4)
      fail(Err_IncompatibleMesh, "face " + std::to_string(face) + " has " + std::to_string(mesh.faceSize(face)) +
                                     " vertices; 2DM holds triangles and quadrilaterals only");
  const auto faceMaterials = materialGroups(mesh, DataOnFaces, mesh.faceCount());
  const auto edgeMaterials = materialGroups(mesh, DataOnEdges, mesh.edgeCount());
  // The file declares one column count for all elements, so it is the larger of the two.
  const std::size_t columns = std::max(faceMaterials.size(), edgeMaterials.size());

  kivo::AtomicFile file(path);
  LineWriter out(file);
  // Refers to the writer's own string; each line below is built in place and closed with endLine.
  std::string& line = out.text();
  line += "MESH2D";
  out.endLine();
  if (const std::string* name = mesh.metadata.find(meshNameKey)) {
    line += "MESHNAME " + quoteName(*name);
    out.endLine();
  }
  line += "NUM_MATERIALS_PER_ELEM ";
  kivo::text::appendInt(line, static_cast<long long>(columns));
  out.endLine();

  const double* xyz = mesh.vertices.data();
  for (int vertex = 0; vertex < mesh.vertexCount(); ++vertex, xyz += 3) {
    line += "ND ";
    kivo::text::appendInt(line, vertex + 1LL);
    for (int axis = 0; axis < 3; ++axis) {
      line.push_back(' ');
      kivo::text::appendDouble(line, xyz[axis]);
    }
    out.endLine();
  }
  // One sequence for faces and edges, so that element ids stay unique: after 10 faces the first
  // edge gets id 11.
  long long id = 0;
  for (int face = 0; face < mesh.faceCount(); ++face) {
    const int size = mesh.faceSize(face);
    line += size == 3 ? "E3T " : "E4Q ";
    kivo::text::appendInt(line, ++id);
    for (int corner = 0; corner < size; ++corner) {
      line.push_back(' ');
      // Adding 1LL widens to long long first, so the step to 1-based ids cannot overflow an int.
      kivo::text::appendInt(line, mesh.faceIndices[static_cast<std::size_t>(mesh.faceOffsets[face] + corner)] + 1LL);
    }
    // Edges and faces without a material group of their own get no columns.
    appendMaterials(line, faceMaterials, static_cast<std::size_t>(face), faceMaterials.empty() ? 0 : columns);
    out.endLine();
  }
  for (int edge = 0; edge < mesh.edgeCount(); ++edge) {
    line += "E2L ";
    kivo::text::appendInt(line, ++id);
    line.push_back(' ');
    kivo::text::appendInt(line, mesh.edgeStarts[static_cast<std::size_t>(edge)] + 1LL);
    line.push_back(' ');
    kivo::text::appendInt(line, mesh.edgeEnds[static_cast<std::size_t>(edge)] + 1LL);
    appendMaterials(line, edgeMaterials, static_cast<std::size_t>(edge), edgeMaterials.empty() ? 0 : columns);
    out.endLine();
  }
  // Hands over the last partial chunk, which endLine leaves in memory; committing first would
  // leave those lines out.
  out.flush();
  file.commit();
}

class Mesh2dmDriver final : public kivo::Driver {
public:
  const char* name() const override { return "2DM"; }
  const char* longName() const override { return "SMS 2DM mesh"; }
  const char* filters() const override { return "*.2dm"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }

  // The first card is MESH2D (AdH writes such files with a .3dm suffix too).
  bool canReadMesh(const FileHead& head) const override {
    // Looks at the first card only, past an optional byte-order mark and blank lines, as parseFile
    // does. A head without any card is not accepted.
    Cursor cursor(head.bytes);
    if (head.bytes.size() >= 3 && std::memcmp(head.bytes.data(), "\xEF\xBB\xBF", 3) == 0)
      cursor.skipTo(head.bytes.data() + 3);
    while (!cursor.atEnd()) {
      std::string_view card = cursor.token();
      if (!card.empty()) return card == "MESH2D";
      cursor.nextLine();
    }
    return false;
  }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string& /*meshName*/) override {
    // The mapping has to last until buildMesh returns, because the parsed material positions point
    // into it.
    kivo::MappedFile file(path);
    ParsedFile parsed = parseFile(file.bytes());
    return buildMesh(file.bytes(), parsed);
  }

  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override { writeMesh(mesh, path); }
};

} // namespace

std::unique_ptr<kivo::Driver> kivo::make2dmDriver() { return std::make_unique<Mesh2dmDriver>(); }
