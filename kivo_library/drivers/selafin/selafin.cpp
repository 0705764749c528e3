// The SELAFIN driver: TELEMAC result and geometry files (selafin_read.cpp,
// selafin_write.cpp).
//
// Reading: either byte order, 4- or 8-byte reals (decided from the X record's
// marker, not from the title's tag), the DATE record as the groups' reference
// time, the integer origin IPARAM(3)/(4) added to the vertices, NBV1 + NBV2
// variables. Triangles (NDP 3) and quadrilaterals (NDP 4) become faces; a
// point file (NDP 1) gives vertices only. A 3D file (IPARAM(7) = NPLAN > 1,
// prisms) gives the triangle mesh of its first (bottom) plane, and each
// variable becomes a group on volumes: one volume per layer, top layer first,
// valued by the mean of its prism's six nodes, with the level values from the
// mean elevation (ELEVATION Z / COTE Z) of each face's nodes, top plane first
// (NaN without an elevation variable). The node values of 3D files are not
// kept, nor the prisms. Every variable is a vertex group named as stored, with
// its unit in the group metadata "units"; two variables whose names differ
// only by U/V, X/Y, FX/FY or ALONG X/ALONG Y (same unit) form one vector
// group named by their common prefix, their own names kept in the metadata
// "selafin:x_name" and "selafin:y_name". Times are seconds in the file and
// hours in the model. Values stay in the file until read; a cut last step is
// left out with a warning. The geometry read at load is its only copy, each
// part let go once read whole and read from the file again if asked for
// again (core/parsed_geometry.hpp).
//
// Mesh metadata: "title" (the 72-character title), "selafin:precision"
// ("single" or "double"), "selafin:origin" ("X Y", when not 0 0), and for a
// partitioned file "selafin:global_node_numbers" (KNOLG, blank separated) and
// "selafin:interface_points" (IPARAM(9)).
//
// Writing: big-endian, single precision unless "selafin:precision" is
// "double", all triangles or all quadrilaterals (or no face: a point file;
// other faces are refused); groups on vertices, all on one time axis and one
// reference time (the DATE record; a group without one shares it), names and
// units cut to 16 characters. Saving a mesh leaves out its edges and the
// groups that do not fit (on faces, edges or volumes, on another time axis,
// or named alike in 16 characters); closing a group whose file cannot take
// it is refused. IPOBO is computed from the faces; a mesh with KNOLG metadata
// gets KNOLG instead.
#include "../../core/driver.hpp"
#include "../../core/error.hpp"
#include "../../core/parsed_geometry.hpp"
#include "selafin_format.hpp"

#include <algorithm>
#include <cctype>

namespace kivo::selafin {

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | byte >> 6));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    unsigned code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 1 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    out.push_back(valid && code >= 0x80 && code <= 0xFF ? static_cast<char>(code) : '?');
    i += valid ? length : 1;
  }
  return out;
}

std::string vectorName(std::string_view first, std::string_view second) {
  static constexpr std::pair<std::string_view, std::string_view> suffixes[] = {
      {" ALONG X", " ALONG Y"}, {" FX", " FY"}, {" U", " V"}, {" X", " Y"}};
  auto endsWith = [](std::string_view text, std::string_view suffix) {
    return text.size() > suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                        return std::toupper(static_cast<unsigned char>(a)) ==
                               std::toupper(static_cast<unsigned char>(b));
                      });
  };
  for (const auto& [x, y] : suffixes) {
    if (first.size() != second.size() || x.size() != y.size() || !endsWith(first, x) || !endsWith(second, y)) continue;
    std::string_view prefix = first.substr(0, first.size() - x.size());
    if (prefix != second.substr(0, second.size() - y.size())) continue;
    while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
    if (!prefix.empty()) return std::string(prefix);
  }
  return {};
}

} // namespace kivo::selafin

namespace {

class SelafinDriver final : public kivo::Driver {
public:
  const char* name() const override { return "SELAFIN"; }
  const char* longName() const override { return "TELEMAC Selafin"; }
  const char* filters() const override { return "*.slf;;*.ser;;*.geo;;*.res;;*.srf"; }
  const char* writeDatasetsSuffix() const override { return "slf"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
  bool canWriteDatasets(KIVO_DataLocation location) const override { return location == DataOnVertices; }

  bool canReadMesh(const FileHead& head) const override { return kivo::selafin::isSelafinHead(head.bytes); }
  bool canReadDatasets(const FileHead& head) const override { return kivo::selafin::isSelafinHead(head.bytes); }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string&) override {
    return kivo::loadKeepingParsedGeometry(path, kivo::selafin::readMesh);
  }
  void loadDatasets(KIVO_Mesh& mesh, const std::string& path) override { kivo::selafin::readDatasets(mesh, path); }

  // Every group the file can hold goes in; the others are left out, as the
  // edges are (the package layer names each loss).
  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override {
    kivo::selafin::writeFile(mesh, kivo::selafin::groupsFileCanHold(mesh), path);
  }

  // A group's file holds the mesh and every group stored in that file; a
  // group that cannot join them there is refused.
  void writeDatasetGroup(KIVO_DatasetGroup& group) override {
    std::vector<const KIVO_DatasetGroup*> groups;
    for (const auto& other : group.mesh->groups)
      if (other->uri == group.uri && (!other->editMode || other.get() == &group)) groups.push_back(other.get());
    kivo::selafin::writeFile(*group.mesh, groups, group.uri);
  }
};

} // namespace

// Listed in the registry (registry.cpp).
namespace kivo {
std::unique_ptr<Driver> makeSelafinDriver() { return std::make_unique<SelafinDriver>(); }
} // namespace kivo
