#include "uri.hpp"

#include "driver.hpp"

#include "kivo_internal.h"

namespace kivo {

namespace {

std::string_view stripQuotes(std::string_view field) {
  const auto first = field.find_first_not_of('"');
  if (first == std::string_view::npos) return field.substr(field.size());
  return field.substr(first, field.find_last_not_of('"') - first + 1);
}

} // namespace

MeshUriView splitMeshUri(std::string_view text) {
  MeshUriView uri;
  // DRIVER:"path"[:meshname]: a plain word before :" and the path up to the
  // last quote, colons and quotes inside it included.
  const auto open = text.find(":\"");
  if (open != std::string_view::npos && open > 0 &&
      text.substr(0, open).find_first_of("\"/\\") == std::string_view::npos) {
    const auto close = text.rfind('"');
    if (close > open + 1) {
      const std::string_view rest = text.substr(close + 1);
      if (rest.empty() || rest.front() == ':') {
        uri.driver = text.substr(0, open);
        uri.path = text.substr(open + 2, close - open - 2);
        uri.hasMeshName = !rest.empty();
        if (uri.hasMeshName) uri.meshName = rest.substr(1);
        return uri;
      }
    }
  }
  // DRIVER:path[:meshname] without quotes, for a driver the library has: the
  // fields between colons (a path with colons needs the quotes).
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && driverByName(text.substr(0, colon))) {
    uri.driver = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    const auto next = rest.find(':');
    uri.path = stripQuotes(rest.substr(0, next));
    if (next != std::string_view::npos) {
      rest = rest.substr(next + 1);
      uri.hasMeshName = true;
      uri.meshName = rest.substr(0, rest.find(':'));
    }
    return uri;
  }
  uri.path = text;
  return uri;
}

MeshUri parseMeshUri(std::string_view text) {
  const MeshUriView view = splitMeshUri(text);
  return {std::string(view.driver), std::string(view.path), std::string(view.meshName)};
}

std::string buildMeshUri(std::string_view driver, std::string_view path, std::string_view meshName) {
  std::string uri;
  uri.reserve(driver.size() + path.size() + meshName.size() + 4);
  uri.append(driver).append(":\"").append(path).append("\"");
  if (!meshName.empty()) uri.append(":").append(meshName);
  return uri;
}

} // namespace kivo

extern "C" void KIVO_SplitMeshUri(const char* text, size_t length, KIVO_MeshUriParts* parts) {
  if (!parts) return;
  *parts = {};
  if (!text) return;
  const std::string_view whole(text, length);
  const kivo::MeshUriView uri = kivo::splitMeshUri(whole);
  auto offset = [&](std::string_view part) { return static_cast<size_t>(part.data() - whole.data()); };
  // An empty part may view no byte of the text: place it at the end.
  auto place = [&](std::string_view part, size_t& begin, size_t& end) {
    begin = part.data() ? offset(part) : length;
    end = begin + part.size();
  };
  place(uri.driver, parts->driverBegin, parts->driverEnd);
  place(uri.path, parts->pathBegin, parts->pathEnd);
  place(uri.meshName, parts->meshNameBegin, parts->meshNameEnd);
  parts->hasMeshName = uri.hasMeshName;
}
