// libFuzzer target of the mesh URI split: every part lies inside the text in
// order, and a non-empty path put back in quotes after its driver splits to
// the same driver and path.
#include "kivo_internal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

KIVO_MeshUriParts split(const std::string& text) {
  KIVO_MeshUriParts parts;
  KIVO_SplitMeshUri(text.data(), text.size(), &parts);
  return parts;
}

void checkBounds(const KIVO_MeshUriParts& parts, std::size_t size) {
  const std::size_t offsets[] = {parts.driverBegin, parts.driverEnd,     parts.pathBegin,
                                 parts.pathEnd,     parts.meshNameBegin, parts.meshNameEnd};
  for (std::size_t k = 0; k < 6; ++k) {
    if (offsets[k] > size) std::abort();
    if (k % 2 == 1 && offsets[k] < offsets[k - 1]) std::abort();
  }
  if (parts.driverEnd > parts.driverBegin && parts.driverEnd > parts.pathBegin) std::abort();
  if (parts.hasMeshName && parts.meshNameBegin < parts.pathEnd) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const KIVO_MeshUriParts parts = split(text);
  checkBounds(parts, size);
  const std::string driver = text.substr(parts.driverBegin, parts.driverEnd - parts.driverBegin);
  const std::string path = text.substr(parts.pathBegin, parts.pathEnd - parts.pathBegin);
  if (driver.empty() || path.empty()) return 0;
  const std::string again = driver + ":\"" + path + "\"";
  const KIVO_MeshUriParts rebuilt = split(again);
  checkBounds(rebuilt, again.size());
  if (again.substr(rebuilt.driverBegin, rebuilt.driverEnd - rebuilt.driverBegin) != driver ||
      again.substr(rebuilt.pathBegin, rebuilt.pathEnd - rebuilt.pathBegin) != path || rebuilt.hasMeshName)
    std::abort();
  return 0;
}
