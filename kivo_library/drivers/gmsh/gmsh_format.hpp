// Shared by the Gmsh MSH reader and writer (gmsh.cpp describes the driver).
#pragma once

#include "../../core/model.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kivo::gmsh {

// Mesh metadata key of the encoding: saving writes binary MSH when it says
// "binary" (ASCII otherwise), and loading a binary file sets it so.
inline constexpr const char* encodingKey = "gmsh:encoding";

// Face and edge groups of the physical groups; values are physical tags and
// the group's metadata maps each tag (as text) to its $PhysicalNames name.
// An element in several physical groups appears in "Physical 2" and so on.
inline constexpr std::string_view physicalGroupName = "Physical";

// What the MSH element types are: their dimension, their node count and the
// number of corner nodes listed first.
struct ElementType {
  int type;
  int dimension;
  int nodes;
  int corners;
};
const ElementType* elementType(long long type);

// Reads the MSH file at `path`; its data values stay there until a dataset asks.
std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path);
void writeMesh(const KIVO_Mesh& mesh, const std::string& path);

} // namespace kivo::gmsh
