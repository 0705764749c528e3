// SMS 2DM meshes: what the driver, the reader and the writer share.
#pragma once

#include "../../core/model.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kivo::mesh2dm {

// Material columns become face (or edge) groups "Material", "Material 2", ...
inline constexpr std::string_view materialGroupName = "Material";
// Mesh metadata key that holds the MESHNAME card.
inline constexpr const char* meshNameKey = "name";
// Mesh metadata keys of the cards the mesh does not hold otherwise, written
// back after the elements: the nodestrings (NS cards) with the node numbers
// the writer gives (vertex index + 1), and every other card verbatim; one
// card per line.
inline constexpr const char* nodestringsKey = "nodestrings";
inline constexpr const char* otherCardsKey = "cards";

// What an element card holds: its node count and which of them are corners.
struct ElementCard {
  std::string_view name;
  int nodes;      // node ids on the card
  int corners;    // corner nodes kept (2 for an edge, 3 or 4 for a face)
  int cornerStep; // quadratic elements list corner, mid, corner, mid, ...
  const char* nodeIdsText;
};

inline constexpr ElementCard elementCards[] = {
    {"E2L", 2, 2, 1, "2 node ids"}, {"E3T", 3, 3, 1, "3 node ids"}, {"E4Q", 4, 4, 1, "4 node ids"},
    {"E6T", 6, 3, 2, "6 node ids"}, {"E8Q", 8, 4, 2, "8 node ids"}, {"E9Q", 9, 4, 2, "9 node ids"},
};

inline const ElementCard* elementCardNamed(std::string_view card) {
  if (card.size() != 3 || card[0] != 'E') return nullptr;
  for (const ElementCard& known : elementCards)
    if (known.name[1] == card[1] && known.name[2] == card[2]) return &known;
  return nullptr;
}

// Reads a 2DM file whole into a new mesh. Throws kivo::Error (Err_InvalidData naming the line).
std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path);
// Writes the mesh with 1-based ids and exact coordinates, through an AtomicFile.
void writeMesh(const KIVO_Mesh& mesh, const std::string& path);

} // namespace kivo::mesh2dm
