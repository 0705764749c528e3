// Mesh URIs: DRIVER:"path" with an optional :meshname, DRIVER:path for a
// known driver without quotes, or a plain path. The one parser of the
// library, handed to the Python modules through KIVO_SplitMeshUri.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The parts of a URI, as views into its text.
struct MeshUriView {
  std::string_view driver; // empty for a plain path
  std::string_view path;
  std::string_view meshName;
  bool hasMeshName = false;
};

struct MeshUri {
  std::string driver; // "" for a plain path
  std::string path;
  std::string meshName;
};

MeshUriView splitMeshUri(std::string_view text);
MeshUri parseMeshUri(std::string_view text);
std::string buildMeshUri(std::string_view driver, std::string_view path, std::string_view meshName);

} // namespace kivo
