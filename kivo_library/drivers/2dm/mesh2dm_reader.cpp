// Reading SMS 2DM meshes: nodes, edges (E2L) and faces (E3T, E4Q and the
// corner nodes of E6T, E8Q, E9Q) with their material ids, from the mapped file
// (big files in parallel chunks).
#include "mesh2dm_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/fill_vector.hpp"
#include "../../core/id_index.hpp"
#include "../../core/parallel.hpp"
#include "../../core/parsed_geometry.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::mesh2dm {
namespace {

using kivo::fail;
using kivo::IdIndex;
using kivo::text::Cursor;

std::string lineText(std::size_t line) { return "line " + std::to_string(line); }

// Line number of a position in the file, counted only on the error path.
std::size_t lineOf(std::string_view file, const char* position) {
  return 1 + static_cast<std::size_t>(std::count(file.data(), position, '\n'));
}

// A field that does not read, on a line counted from the start of its chunk.
struct ChunkFailure {
  std::size_t line;
  std::string message;
};

[[noreturn]] void failInChunk(const Cursor& cursor, std::string message) {
  throw ChunkFailure{cursor.line(), std::move(message)};
}

bool atSeparator(const Cursor& cursor, const char* position) {
  return position == cursor.position() + cursor.remaining() || kivo::text::isSpace(*position);
}

// Reports a field that does not read, from its token.
[[noreturn, gnu::noinline]] void failInteger(Cursor& cursor, const char* card, const char* what) {
  std::string_view token = cursor.token();
  if (token.empty()) failInChunk(cursor, std::string(card) + " needs " + what);
  failInChunk(cursor, std::string(card) + " " + what + " '" + std::string(token) + "' is not an integer");
}

// Fields are parsed straight from the mapped bytes; the token-based parse
// runs only for what the fast path does not take (long numbers, errors).
inline long long integerField(Cursor& cursor, const char* card, const char* what) {
  cursor.skipBlanks();
  const char* position = cursor.position();
  const char* end = position + cursor.remaining();
  const bool negative = position < end && *position == '-';
  if (position < end && (*position == '-' || *position == '+')) ++position;
  const char* digits = position;
  unsigned long long value = 0;
  while (position < end && static_cast<unsigned>(*position - '0') < 10 && position - digits < 18)
    value = value * 10 + static_cast<unsigned>(*position++ - '0');
  if (position != digits && atSeparator(cursor, position)) [[likely]] {
    cursor.skipTo(position);
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
  }
  const char* start = cursor.position();
  std::string_view token = cursor.token();
  long long wide = 0;
  if (kivo::text::parseInt(token, wide)) return wide;
  cursor.skipTo(start);
  failInteger(cursor, card, what);
}

// A real field; false when it does not read (the cursor is then unmoved).
inline bool realField(Cursor& cursor, double& value) {
  cursor.skipBlanks();
  const char* position = cursor.position();
  const char* end = position + cursor.remaining();
  if (position < end && *position == '+' && position + 1 < end && position[1] != '-') ++position;
  auto [stop, error] = std::from_chars(position, end, value);
  if (error == std::errc() && stop != position && atSeparator(cursor, stop)) {
    cursor.skipTo(stop);
    return true;
  }
  const char* start = cursor.position();
  std::string_view token = cursor.token();
  if (!token.empty() && kivo::text::parseDouble(token, value)) return true; // Fortran exponents, out-of-range values
  cursor.skipTo(start);
  return false;
}

double coordinateField(Cursor& cursor) {
  double value = 0;
  if (realField(cursor, value)) return value;
  std::string_view token = cursor.token();
  if (token.empty()) failInChunk(cursor, "ND needs an id and x, y, z coordinates");
  failInChunk(cursor, "coordinate '" + std::string(token) + "' is not a number");
}

using kivo::FillVector;
using kivo::sizeForFill;

// An element's shape byte: its corner count (2 for an edge, 3 or 4) and,
// above it, what its first material column held.
enum FirstMaterial : unsigned char { NoMaterial, MaterialRead, MaterialUnreadable };
constexpr unsigned char cornerBits = 7;
constexpr int materialShift = 3;

int cornersOf(unsigned char shape) { return shape & cornerBits; }
FirstMaterial materialOf(unsigned char shape) { return static_cast<FirstMaterial>(shape >> materialShift); }

// Corner slots hold node ids until they are resolved to vertices; an id that
// an int cannot hold sits in its chunk's wideIds and leaves this mark.
constexpr int wideIdMark = std::numeric_limits<int>::min();

// The records of the cards, in file order. Nodes and the corners of faces and
// edges go straight into the mesh, so that no wider copy of them is made;
// the rest is kept here until the mesh is built.
struct CardRecords {
  std::unique_ptr<KIVO_Mesh> mesh = std::make_unique<KIVO_Mesh>();
  FillVector<long long> nodeIds;
  FillVector<long long> elementIds;
  FillVector<unsigned char> elementShapes;
  // With one material column (or none declared), each face's and edge's first
  // column; with several, each one's element and where the element's columns start.
  FillVector<double> faceMaterial, edgeMaterial;
  FillVector<int> faceElements, edgeElements;
  FillVector<const char*> materialText;

  std::string meshName;
  bool hasMeshName = false;
  int declaredMaterials = -1; // NUM_MATERIALS_PER_ELEM, -1 when absent
  std::size_t materialColumns() const {
    return declaredMaterials < 0 ? 1 : static_cast<std::size_t>(declaredMaterials);
  }
};

// Big files are read in line-aligned chunks, one thread each: a first pass
// counts the records and lines of every chunk so that the second can parse
// each chunk straight into its place in the file-wide arrays.
struct Chunk {
  const char* begin = nullptr;
  const char* end = nullptr;
  std::size_t firstLine = 1;
  std::size_t lines = 0;
  std::size_t nodes = 0, elements = 0, faces = 0, faceCorners = 0, edges = 0;
  std::size_t firstNode = 0, firstElement = 0, firstFace = 0, firstFaceCorner = 0, firstEdge = 0;
  std::optional<int> countedMaterials; // the last valid NUM_MATERIALS_PER_ELEM the count saw
  std::optional<std::string> meshName;
  std::optional<int> declaredMaterials;
  std::vector<std::string_view> otherCards; // whole lines, in file order
  std::vector<long long> wideIds;           // corner ids an int cannot hold, in file order
  // Elements whose first material column is not a number, and where it starts.
  std::vector<std::pair<std::size_t, const char*>> unreadableMaterials;
  std::optional<ChunkFailure> failure;
  std::exception_ptr error;

  // Tallies of the elements kept when the corners are resolved.
  std::size_t dropped = 0, firstDropped = 0;
  const char* unreadableMaterial = nullptr;
  bool anyFaceMaterial = false, anyEdgeMaterial = false;
  int smallestFace = 4, largestFace = 0;
};

constexpr std::size_t bytesPerChunk = 4 << 20;

// Runs work on every chunk, one thread per chunk (the calling thread takes the
// first), then reports the first failure in file order.
template <typename Work>
void forEachChunk(std::vector<Chunk>& chunks, Work&& work) {
  kivo::parallel::runAll(chunks.size(), [&](std::size_t i) {
    try {
      work(chunks[i]);
    } catch (ChunkFailure& failure) {
      chunks[i].failure = std::move(failure);
    } catch (...) {
      chunks[i].error = std::current_exception();
    }
  });
  for (Chunk& chunk : chunks) {
    if (chunk.error) std::rethrow_exception(chunk.error);
    if (chunk.failure)
      fail(Err_InvalidData, lineText(chunk.firstLine + chunk.failure->line - 1) + ": " + chunk.failure->message);
  }
}

std::vector<Chunk> splitIntoChunks(const char* body, const char* end, std::size_t firstLine) {
  const std::size_t count = kivo::parallel::workersFor(static_cast<std::size_t>(end - body), bytesPerChunk);
  const std::vector<const char*> starts = kivo::parallel::lineAlignedSplit(body, end, count);
  std::vector<Chunk> chunks(count);
  for (std::size_t i = 0; i < count; ++i) {
    chunks[i].begin = starts[i];
    chunks[i].end = starts[i + 1];
  }
  chunks.front().firstLine = firstLine;
  return chunks;
}

// Moves to the next line. Files end their lines with \n or \r\n, found with
// memchr; the rare file that ends them with a lone \r is walked byte by byte.
// Both passes move the same way, so they see the same lines.
void nextLine(Cursor& cursor, bool loneCarriageReturns) {
  if (loneCarriageReturns) return cursor.nextLine();
  const void* lineEnd = std::memchr(cursor.position(), '\n', cursor.remaining());
  if (!lineEnd) return cursor.skipTo(cursor.position() + cursor.remaining());
  cursor.skipTo(static_cast<const char*>(lineEnd));
  cursor.nextLine();
}

void countCards(Chunk& chunk, bool loneCarriageReturns) {
  Cursor cursor(chunk.begin, chunk.end);
  kivo::ReadWindow window(chunk.begin);
  while (!cursor.atEnd()) {
    std::string_view card = cursor.token();
    if (card == "ND") {
      ++chunk.nodes;
    } else if (const ElementCard* type = elementCardNamed(card)) {
      ++chunk.elements;
      if (type->corners == 2) {
        ++chunk.edges;
      } else {
        ++chunk.faces;
        chunk.faceCorners += static_cast<std::size_t>(type->corners);
      }
    } else if (card == "NUM_MATERIALS_PER_ELEM") {
      int count = 0;
      if (kivo::text::parseInt(cursor.token(), count) && count >= 0) chunk.countedMaterials = count;
    }
    nextLine(cursor, loneCarriageReturns);
    window.passed(cursor.position());
  }
  window.release(chunk.end);
  chunk.lines = cursor.line() - 1;
}

// Where a corner id goes: its slot, or the chunk's wide ids.
inline void putCorner(int& slot, long long id, Chunk& chunk) {
  if (id > wideIdMark && id <= std::numeric_limits<int>::max()) {
    slot = static_cast<int>(id);
    return;
  }
  slot = wideIdMark;
  chunk.wideIds.push_back(id);
}

void parseCards(Chunk& chunk, CardRecords& records, bool loneCarriageReturns) {
  kivo::GeometryVectors& geometry = records.mesh->editGeometry();
  const std::size_t columns = records.materialColumns();
  Cursor cursor(chunk.begin, chunk.end);
  kivo::ReadWindow window(chunk.begin);
  std::size_t node = chunk.firstNode, element = chunk.firstElement;
  std::size_t face = chunk.firstFace, corner = chunk.firstFaceCorner, edge = chunk.firstEdge;
  const std::size_t nodeEnd = node + chunk.nodes, elementEnd = element + chunk.elements;
  const std::size_t faceEnd = face + chunk.faces, cornerEnd = corner + chunk.faceCorners, edgeEnd = edge + chunk.edges;
  while (!cursor.atEnd()) {
    std::string_view card = cursor.token();
    if (card == "ND") {
      if (node == nodeEnd) failInChunk(cursor, "the file changed while it was read");
      records.nodeIds[node] = integerField(cursor, "ND", "an id");
      for (std::size_t axis = 0; axis < 3; ++axis) geometry.vertices[3 * node + axis] = coordinateField(cursor);
      ++node;
    } else if (const ElementCard* type = elementCardNamed(card)) {
      const bool isEdge = type->corners == 2;
      if (element == elementEnd ||
          (isEdge ? edge == edgeEnd : face == faceEnd || static_cast<std::size_t>(type->corners) > cornerEnd - corner))
        failInChunk(cursor, "the file changed while it was read");
      records.elementIds[element] = integerField(cursor, type->name.data(), "an id");
      int* corners = isEdge ? nullptr : geometry.faceIndices.data() + corner;
      // Quadratic elements list corner, mid, corner, mid, ...: every second id is a corner.
      const unsigned midNodeMask = static_cast<unsigned>(type->cornerStep - 1);
      for (int position = 0, kept = 0; position < type->nodes; ++position) {
        const long long id = integerField(cursor, type->name.data(), type->nodeIdsText);
        if ((static_cast<unsigned>(position) & midNodeMask) != 0 || kept == type->corners) continue;
        int& slot = corners ? corners[kept] : (kept == 0 ? geometry.edgeStarts[edge] : geometry.edgeEnds[edge]);
        putCorner(slot, id, chunk);
        ++kept;
      }
      const char* materialText = cursor.position();
      double material = std::numeric_limits<double>::quiet_NaN();
      unsigned char state = NoMaterial;
      if (!cursor.atLineEnd() && *cursor.position() != '#')
        state = realField(cursor, material) ? MaterialRead : MaterialUnreadable;
      if (state == MaterialUnreadable) chunk.unreadableMaterials.emplace_back(element, materialText);
      if (state != MaterialRead) material = std::numeric_limits<double>::quiet_NaN();
      records.elementShapes[element] = static_cast<unsigned char>(type->corners | state << materialShift);
      if (columns > 1) records.materialText[element] = materialText;
      if (isEdge) {
        if (columns == 1) records.edgeMaterial[edge] = material;
        if (columns > 1) records.edgeElements[edge] = static_cast<int>(element);
        ++edge;
      } else {
        if (columns == 1) records.faceMaterial[face] = material;
        if (columns > 1) records.faceElements[face] = static_cast<int>(element);
        corner += static_cast<std::size_t>(type->corners);
        geometry.faceOffsets[++face] = static_cast<int>(corner);
      }
      ++element;
    } else if (card == "NUM_MATERIALS_PER_ELEM") {
      std::string_view token = cursor.token();
      int count = 0;
      if (!kivo::text::parseInt(token, count) || count < 0)
        failInChunk(cursor, "NUM_MATERIALS_PER_ELEM needs a count, not '" + std::string(token) + "'");
      chunk.declaredMaterials = count;
    } else if (card == "MESHNAME") {
      chunk.meshName = kivo::text::readQuotedName(cursor.restOfLine());
    } else if (!card.empty()) {
      // Nodestrings, model and boundary-condition blocks and every other card.
      const std::string_view rest = cursor.restOfLine();
      const char* stop = rest.empty() ? card.data() + card.size() : rest.data() + rest.size();
      chunk.otherCards.emplace_back(card.data(), static_cast<std::size_t>(stop - card.data()));
    }
    nextLine(cursor, loneCarriageReturns);
    window.passed(cursor.position());
  }
  window.release(chunk.end);
  if (node != nodeEnd || element != elementEnd || face != faceEnd || corner != cornerEnd || edge != edgeEnd)
    failInChunk(cursor, "the file changed while it was read");
}

CardRecords parseFile(std::string_view bytes, std::vector<Chunk>& chunks) {
  const char* end = bytes.data() + bytes.size();
  Cursor header(bytes);
  header.skipTo(kivo::text::skipByteOrderMark(bytes).data());
  while (!header.atEnd() && header.atLineEnd()) header.nextLine();
  if (header.token() != "MESH2D") fail(Err_InvalidData, lineText(header.line()) + ": a 2DM file starts with MESH2D");
  header.restOfLine();
  const char* lineEnd = header.position();
  const bool loneCarriageReturns = lineEnd + 1 < end && lineEnd[0] == '\r' && lineEnd[1] != '\n';
  header.nextLine();

  chunks = splitIntoChunks(header.position(), end, header.line());
  forEachChunk(chunks, [&](Chunk& chunk) { countCards(chunk, loneCarriageReturns); });
  std::size_t nodes = 0, elements = 0, faces = 0, faceCorners = 0, edges = 0;
  CardRecords records;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Chunk& chunk = chunks[i];
    if (i > 0) chunk.firstLine = chunks[i - 1].firstLine + chunks[i - 1].lines;
    chunk.firstNode = nodes;
    chunk.firstElement = elements;
    chunk.firstFace = faces;
    chunk.firstFaceCorner = faceCorners;
    chunk.firstEdge = edges;
    nodes += chunk.nodes;
    elements += chunk.elements;
    faces += chunk.faces;
    faceCorners += chunk.faceCorners;
    edges += chunk.edges;
    if (chunk.countedMaterials) records.declaredMaterials = *chunk.countedMaterials;
  }
  if (nodes > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      elements > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4))
    fail(Err_InvalidData, "too many nodes or elements for one mesh");

  // What the count found decides what the parse keeps; the parse then reads
  // the NUM_MATERIALS_PER_ELEM cards again, with their errors.
  const int countedMaterials = records.declaredMaterials;
  const std::size_t columns = records.materialColumns();
  kivo::GeometryVectors& geometry = records.mesh->editGeometry();
  sizeForFill(records.nodeIds, nodes);
  sizeForFill(geometry.vertices, 3 * nodes);
  sizeForFill(records.elementIds, elements);
  sizeForFill(records.elementShapes, elements);
  sizeForFill(geometry.faceOffsets, faces + 1);
  geometry.faceOffsets[0] = 0; // the parse writes where each face ends
  sizeForFill(geometry.faceIndices, faceCorners);
  sizeForFill(geometry.edgeStarts, edges);
  sizeForFill(geometry.edgeEnds, edges);
  sizeForFill(records.faceMaterial, columns == 1 ? faces : 0);
  sizeForFill(records.edgeMaterial, columns == 1 ? edges : 0);
  sizeForFill(records.faceElements, columns > 1 ? faces : 0);
  sizeForFill(records.edgeElements, columns > 1 ? edges : 0);
  sizeForFill(records.materialText, columns > 1 ? elements : 0);
  forEachChunk(chunks, [&](Chunk& chunk) { parseCards(chunk, records, loneCarriageReturns); });
  records.declaredMaterials = -1;
  for (Chunk& chunk : chunks) {
    if (chunk.meshName) {
      records.meshName = std::move(*chunk.meshName);
      records.hasMeshName = true;
    }
    if (chunk.declaredMaterials) records.declaredMaterials = *chunk.declaredMaterials;
  }
  if (records.declaredMaterials != countedMaterials) fail(Err_InvalidData, "the file changed while it was read");
  return records;
}

// All material columns of the elements of one kind (faces or edges), one
// vector per column; NaN where an element has fewer columns. Used when
// NUM_MATERIALS_PER_ELEM asks for more than one.
std::vector<FillVector<double>> readMaterialColumns(std::string_view file, const CardRecords& records,
                                                    const FillVector<int>& elements, std::size_t declared) {
  std::size_t columns = 0;
  for (int element : elements) {
    Cursor cursor(records.materialText[static_cast<std::size_t>(element)], file.data() + file.size());
    std::size_t found = 0;
    while (found < declared) {
      std::string_view token = cursor.token();
      if (token.empty() || token.front() == '#') break;
      ++found;
    }
    columns = std::max(columns, found);
    if (columns == declared) break;
  }
  // Every value kept is a token of the file, but missing ones are filled in.
  if (columns > 0 && columns * elements.size() > file.size())
    fail(Err_InvalidData,
         "NUM_MATERIALS_PER_ELEM " + std::to_string(declared) + " asks for more material values than the file holds");
  std::vector<FillVector<double>> materials(
      columns, FillVector<double>(elements.size(), std::numeric_limits<double>::quiet_NaN()));
  for (std::size_t i = 0; i < elements.size() && columns > 0; ++i) {
    Cursor cursor(records.materialText[static_cast<std::size_t>(elements[i])], file.data() + file.size());
    for (std::size_t column = 0; column < columns; ++column) {
      std::string_view token = cursor.token();
      if (token.empty() || token.front() == '#') break;
      if (!kivo::text::parseDouble(token, materials[column][i]))
        fail(Err_InvalidData,
             lineText(lineOf(file, token.data())) + ": material '" + std::string(token) + "' is not a number");
    }
  }
  return materials;
}

std::string materialGroupNameFor(std::size_t column) {
  std::string name(materialGroupName);
  if (column > 0) {
    name.push_back(' ');
    kivo::text::appendInt(name, static_cast<long long>(column) + 1);
  }
  return name;
}

void addMaterialGroups(KIVO_Mesh& mesh, KIVO_DataLocation location, std::vector<FillVector<double>> columns) {
  for (std::size_t column = 0; column < columns.size(); ++column) {
    KIVO_DatasetGroup* group = mesh.addGroup(materialGroupNameFor(column), location, true);
    auto dataset = std::make_unique<KIVO_Dataset>();
    dataset->valueCount = static_cast<int>(columns[column].size());
    dataset->values = std::move(columns[column]);
    group->addDataset(std::move(dataset));
  }
}

// Repeated node ids keep their first node; returns the vertex of each node
// record (empty when every node is kept) and compacts the coordinates.
std::vector<int> keepFirstNodes(const IdIndex& nodeIndex, CardRecords& records) {
  if (nodeIndex.repeatCount() == 0) return {};
  std::vector<std::size_t> repeated = nodeIndex.repeatedPositions();
  kivo::warn(Warn_NodeNotUnique, std::to_string(repeated.size()) + " nodes repeat an earlier node id (first: ND " +
                                     std::to_string(records.nodeIds[repeated.front()]) +
                                     "); the first node of each id is kept");
  return kivo::keepFirstNodes(repeated, records.nodeIds.size(), records.mesh->editGeometry().vertices);
}

// ---- cards kept as text ----

void appendLine(std::string& text, std::string_view line) {
  if (!text.empty()) text.push_back('\n');
  text += line;
}

// Element cards of kinds the mesh does not hold (E3L, ...) name nodes by id.
bool isOtherElementCard(std::string_view card) {
  return card.size() == 3 && card[0] == 'E' && card[1] >= '0' && card[1] <= '9' && card[2] >= 'A' && card[2] <= 'Z' &&
         !elementCardNamed(card);
}

// Does the writer give every node and element the id it has in the file?
// It numbers nodes 1, 2, ... and faces, then edges, 1, 2, ... in file order.
bool idsSurviveWriting(const CardRecords& records, std::size_t droppedElements) {
  if (droppedElements > 0) return false;
  for (std::size_t node = 0; node < records.nodeIds.size(); ++node)
    if (records.nodeIds[node] != static_cast<long long>(node) + 1) return false;
  bool edgeSeen = false;
  for (std::size_t element = 0; element < records.elementIds.size(); ++element) {
    const bool edge = cornersOf(records.elementShapes[element]) == 2;
    if (records.elementIds[element] != static_cast<long long>(element) + 1 || (edgeSeen && !edge)) return false;
    edgeSeen = edgeSeen || edge;
  }
  return true;
}

// The NS cards become metadata with their node ids turned into the numbers
// the writer gives the vertices; a nodestring naming a missing node is
// dropped. The other cards are kept verbatim, except those naming nodes or
// elements by id (boundary-condition blocks, other element cards) when the
// ids change on writing. What is dropped is named in a warning.
void keepOtherCards(KIVO_Mesh& mesh, const std::vector<Chunk>& chunks, const CardRecords& records,
                    const IdIndex& nodeIndex, const std::vector<int>& vertexOfNode, std::size_t droppedElements) {
  std::string nodestrings, others;
  std::string pending; // the lines of the nodestring being read
  bool pendingSound = true;
  std::size_t droppedNodestrings = 0, droppedCards = 0;
  std::optional<bool> idsSurvive;
  bool inBoundaryBlock = false;
  auto endNodestring = [&] {
    if (pendingSound) appendLine(nodestrings, pending);
    else ++droppedNodestrings;
    pending.clear();
    pendingSound = true;
  };
  for (const Chunk& chunk : chunks) {
    for (std::string_view line : chunk.otherCards) {
      Cursor cursor(line);
      const std::string_view card = cursor.token();
      if (card == "NS") {
        std::string translated(card);
        bool ends = false;
        while (!ends) {
          const std::string_view token = cursor.token();
          if (token.empty()) break;
          long long id = 0;
          if (!kivo::text::parseInt(token, id)) {
            pendingSound = false;
            break;
          }
          int node = nodeIndex.find(id < 0 ? -id : id);
          if (node >= 0 && !vertexOfNode.empty()) node = vertexOfNode[static_cast<std::size_t>(node)];
          if (node < 0) pendingSound = false;
          translated.push_back(' ');
          kivo::text::appendInt(translated, (id < 0 ? -1LL : 1LL) * (node + 1LL));
          ends = id < 0;
        }
        if (const std::string_view name = ends ? cursor.restOfLine() : std::string_view(); !name.empty()) {
          translated.push_back(' ');
          translated += name;
        }
        appendLine(pending, translated);
        if (ends) endNodestring();
        continue;
      }
      if (card == "BEG2DMBC") inBoundaryBlock = true;
      const bool namesIds = inBoundaryBlock || isOtherElementCard(card);
      if (card == "END2DMBC") inBoundaryBlock = false;
      if (namesIds) {
        if (!idsSurvive) idsSurvive = idsSurviveWriting(records, droppedElements);
        if (!*idsSurvive) {
          ++droppedCards;
          continue;
        }
      }
      appendLine(others, line);
    }
  }
  if (!pending.empty()) endNodestring(); // unterminated at the end of the file: kept as it is
  if (!nodestrings.empty()) mesh.metadata.set(nodestringsKey, std::move(nodestrings));
  if (!others.empty()) mesh.metadata.set(otherCardsKey, std::move(others));
  if (droppedNodestrings > 0)
    kivo::warn(Warn_InvalidElements,
               std::to_string(droppedNodestrings) + " nodestrings name a node that does not exist and were dropped");
  if (droppedCards > 0)
    kivo::warn(Warn_InvalidElements,
               std::to_string(droppedCards) +
                   " cards naming nodes or elements by id were dropped: the ids change when the mesh is written");
}

// Drops the faces and edges with a corner that names no vertex (a negative
// slot), with their material values or elements, keeping the others in order.
void dropUnresolvedElements(CardRecords& records) {
  kivo::GeometryVectors& geometry = records.mesh->editGeometry();
  std::size_t keptFaces = 0, keptCorners = 0;
  int begin = 0;
  for (std::size_t face = 0; face + 1 < geometry.faceOffsets.size(); ++face) {
    const int end = geometry.faceOffsets[face + 1];
    const int* corners = geometry.faceIndices.data() + begin;
    const int size = end - begin;
    begin = end;
    if (std::any_of(corners, corners + size, [](int vertex) { return vertex < 0; })) continue;
    std::copy_n(corners, size, geometry.faceIndices.data() + keptCorners);
    keptCorners += static_cast<std::size_t>(size);
    geometry.faceOffsets[keptFaces + 1] = static_cast<int>(keptCorners);
    if (!records.faceMaterial.empty()) records.faceMaterial[keptFaces] = records.faceMaterial[face];
    if (!records.faceElements.empty()) records.faceElements[keptFaces] = records.faceElements[face];
    ++keptFaces;
  }
  geometry.faceOffsets.resize(keptFaces + 1);
  geometry.faceIndices.resize(keptCorners);
  if (!records.faceMaterial.empty()) records.faceMaterial.resize(keptFaces);
  if (!records.faceElements.empty()) records.faceElements.resize(keptFaces);

  std::size_t keptEdges = 0;
  for (std::size_t edge = 0; edge < geometry.edgeStarts.size(); ++edge) {
    if (geometry.edgeStarts[edge] < 0 || geometry.edgeEnds[edge] < 0) continue;
    geometry.edgeStarts[keptEdges] = geometry.edgeStarts[edge];
    geometry.edgeEnds[keptEdges] = geometry.edgeEnds[edge];
    if (!records.edgeMaterial.empty()) records.edgeMaterial[keptEdges] = records.edgeMaterial[edge];
    if (!records.edgeElements.empty()) records.edgeElements[keptEdges] = records.edgeElements[edge];
    ++keptEdges;
  }
  geometry.edgeStarts.resize(keptEdges);
  geometry.edgeEnds.resize(keptEdges);
  if (!records.edgeMaterial.empty()) records.edgeMaterial.resize(keptEdges);
  if (!records.edgeElements.empty()) records.edgeElements.resize(keptEdges);
}

std::unique_ptr<KIVO_Mesh> buildMesh(std::string_view file, CardRecords& records, std::vector<Chunk>& chunks) {
  KIVO_Mesh& mesh = *records.mesh;
  kivo::GeometryVectors& geometry = mesh.editGeometry();
  const IdIndex nodeIndex(records.nodeIds);
  const std::vector<int> vertexOfNode = keepFirstNodes(nodeIndex, records);

  // Element ids only need checking for repeats, which ids in increasing order cannot have.
  if (!std::is_sorted(records.elementIds.begin(), records.elementIds.end(), std::less_equal<long long>())) {
    const IdIndex elementIndex(records.elementIds);
    if (elementIndex.repeatCount() > 0) {
      std::vector<std::size_t> repeated = elementIndex.repeatedPositions();
      kivo::warn(Warn_ElementNotUnique, std::to_string(repeated.size()) +
                                            " elements repeat an earlier element id (first: " +
                                            std::to_string(records.elementIds[repeated.front()]) + "); all are kept");
    }
  }
  const std::size_t declared = records.materialColumns();

  // Corner ids become vertices in place, each chunk's by its own thread; a
  // corner naming a missing node becomes -1, and its element is dropped.
  forEachChunk(chunks, [&](Chunk& chunk) {
    std::size_t corner = chunk.firstFaceCorner, edge = chunk.firstEdge, wide = 0;
    auto unreadable = chunk.unreadableMaterials.begin();
    auto resolve = [&](int& slot) {
      int node = nodeIndex.find(slot == wideIdMark ? chunk.wideIds[wide++] : slot);
      if (node >= 0 && !vertexOfNode.empty()) node = vertexOfNode[static_cast<std::size_t>(node)];
      slot = node;
      return node >= 0;
    };
    for (std::size_t element = chunk.firstElement; element < chunk.firstElement + chunk.elements; ++element) {
      const unsigned char shape = records.elementShapes[element];
      const int size = cornersOf(shape);
      bool kept = true;
      if (size == 2) {
        kept = resolve(geometry.edgeStarts[edge]);
        kept = resolve(geometry.edgeEnds[edge]) && kept;
        ++edge;
      } else {
        for (int k = 0; k < size; ++k)
          kept = resolve(geometry.faceIndices[corner + static_cast<std::size_t>(k)]) && kept;
        corner += static_cast<std::size_t>(size);
      }
      const bool unreadableHere = unreadable != chunk.unreadableMaterials.end() && unreadable->first == element;
      if (!kept) {
        if (chunk.dropped++ == 0) chunk.firstDropped = element;
        if (unreadableHere) ++unreadable;
        continue;
      }
      if (unreadableHere && !chunk.unreadableMaterial) chunk.unreadableMaterial = unreadable->second;
      if (unreadableHere) ++unreadable;
      if (size == 2) {
        chunk.anyEdgeMaterial = chunk.anyEdgeMaterial || materialOf(shape) != NoMaterial;
        continue;
      }
      chunk.anyFaceMaterial = chunk.anyFaceMaterial || materialOf(shape) != NoMaterial;
      chunk.smallestFace = std::min(chunk.smallestFace, size);
      chunk.largestFace = std::max(chunk.largestFace, size);
    }
  });
  std::size_t dropped = 0;
  long long firstDropped = 0;
  bool anyFaceMaterial = false, anyEdgeMaterial = false;
  const char* unreadable = nullptr;
  int smallestFace = 4, largestFace = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.dropped > 0 && dropped == 0) firstDropped = records.elementIds[chunk.firstDropped];
    dropped += chunk.dropped;
    smallestFace = std::min(smallestFace, chunk.smallestFace);
    largestFace = std::max(largestFace, chunk.largestFace);
    anyFaceMaterial = anyFaceMaterial || chunk.anyFaceMaterial;
    anyEdgeMaterial = anyEdgeMaterial || chunk.anyEdgeMaterial;
    if (chunk.unreadableMaterial && !unreadable) unreadable = chunk.unreadableMaterial;
  }
  if (dropped > 0) {
    kivo::warn(Warn_ElementWithInvalidNode,
               std::to_string(dropped) + " elements name a node that does not exist and were dropped (first: element " +
                   std::to_string(firstDropped) + ")");
    dropUnresolvedElements(records);
  }
  mesh.deriveFaceFacts(smallestFace, largestFace);
  if (records.hasMeshName) mesh.metadata.set(meshNameKey, records.meshName);
  keepOtherCards(mesh, chunks, records, nodeIndex, vertexOfNode, dropped);

  // Without NUM_MATERIALS_PER_ELEM the first column after the nodes is the
  // material; later columns (some writers add their own numbers) are ignored.
  if (declared == 1) {
    if (unreadable) {
      Cursor cursor(unreadable, file.data() + file.size());
      std::string_view token = cursor.token();
      fail(Err_InvalidData,
           lineText(lineOf(file, token.data())) + ": material '" + std::string(token) + "' is not a number");
    }
    std::vector<FillVector<double>> faceColumns, edgeColumns;
    if (anyFaceMaterial) faceColumns.push_back(std::move(records.faceMaterial));
    if (anyEdgeMaterial) edgeColumns.push_back(std::move(records.edgeMaterial));
    addMaterialGroups(mesh, DataOnFaces, std::move(faceColumns));
    addMaterialGroups(mesh, DataOnEdges, std::move(edgeColumns));
  } else if (declared > 1) {
    addMaterialGroups(mesh, DataOnFaces, readMaterialColumns(file, records, records.faceElements, declared));
    addMaterialGroups(mesh, DataOnEdges, readMaterialColumns(file, records, records.edgeElements, declared));
  }
  return std::move(records.mesh);
}

void warnIfLastLineUnended(std::string_view bytes) {
  if (bytes.empty() || kivo::text::isLineEnd(bytes.back())) return;
  const std::size_t lineEnd = bytes.find_last_of("\r\n");
  const std::string_view last = bytes.substr(lineEnd == std::string_view::npos ? 0 : lineEnd + 1);
  std::string shown(Cursor(last).restOfLine().substr(0, 40));
  if (shown.empty()) return; // blanks only
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  kivo::warn(Warn_InvalidElements, lineText(lineOf(bytes, last.data())) + ": the last line '" + shown +
                                       "' has no line end; the file may be cut inside its last card");
}

} // namespace

std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path) {
  kivo::MappedFile file(path);
  return file.read([](std::string_view bytes) {
    std::vector<Chunk> chunks;
    CardRecords records = parseFile(bytes, chunks);
    std::unique_ptr<KIVO_Mesh> mesh = buildMesh(bytes, records, chunks);
    warnIfLastLineUnended(bytes);
    return mesh;
  });
}

namespace {} // namespace
} // namespace kivo::mesh2dm
