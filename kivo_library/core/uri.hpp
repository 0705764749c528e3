// Mesh URIs: DRIVER:"path" with an optional :meshname, or a plain path.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

struct MeshUri {
  std::string driver; // "" for a plain path
  std::string path;
  std::string meshName;
};

MeshUri parseMeshUri(std::string_view text);
std::string buildMeshUri(std::string_view driver, std::string_view path, std::string_view meshName);

} // namespace kivo
