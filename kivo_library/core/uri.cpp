/*
 * Splits a mesh URI into driver, path and mesh name, and joins the three again; quotes inside a
 * path are not escaped.
 */
#include "uri.hpp"

namespace kivo {

MeshUri parseMeshUri(std::string_view text) {
  MeshUri uri;
  // A driver name is a plain word before :" ; anything else is a plain path.
  auto open = text.find(":\"");
  if (open != std::string_view::npos && open > 0 &&
      text.substr(0, open).find_first_of("\"/\\") == std::string_view::npos) {
    // The last quote closes the path: DAT:"a.b":m has open 3 and close 8, giving path a.b and name
    // m. A lone opening quote leaves the text a plain path.
    auto close = text.rfind('"');
    if (close > open + 1) {
      std::string_view rest = text.substr(close + 1);
      if (rest.empty() || rest.front() == ':') {
        uri.driver = text.substr(0, open);
        uri.path = text.substr(open + 2, close - open - 2);
        if (!rest.empty()) uri.meshName = rest.substr(1);
        return uri;
      }
    }
  }
  uri.path = text;
  return uri;
}

std::string buildMeshUri(std::string_view driver, std::string_view path, std::string_view meshName) {
  std::string uri;
  uri.reserve(driver.size() + path.size() + meshName.size() + 4);
  uri.append(driver).append(":\"").append(path).append("\"");
  if (!meshName.empty()) uri.append(":").append(meshName);
  return uri;
}

} // namespace kivo
