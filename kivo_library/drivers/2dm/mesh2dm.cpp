// SMS 2DM meshes: read whole from the mapped file (mesh2dm_reader.cpp) and
// written back with 1-based ids and exact coordinates (mesh2dm_writer.cpp).
#include "mesh2dm_format.hpp"

#include "../../core/driver.hpp"
#include "../../core/parsed_geometry.hpp"
#include "../../core/text.hpp"

#include <memory>
#include <string>

namespace {

using kivo::text::Cursor;

class Mesh2dmDriver final : public kivo::Driver {
public:
  const char* name() const override { return "2DM"; }
  const char* longName() const override { return "SMS 2DM mesh"; }
  const char* filters() const override { return "*.2dm"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }

  // The first card is MESH2D (AdH writes such files with a .3dm suffix too).
  bool canReadMesh(const FileHead& head) const override {
    Cursor cursor(kivo::text::skipByteOrderMark(head.bytes));
    while (!cursor.atEnd()) {
      std::string_view card = cursor.token();
      if (!card.empty()) return card == "MESH2D";
      cursor.nextLine();
    }
    return false;
  }

  std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string& /*meshName*/) override {
    // The parsed vectors are the only copy, let go once handed out.
    return kivo::loadKeepingParsedGeometry(path, kivo::mesh2dm::readMesh);
  }

  void saveMesh(const KIVO_Mesh& mesh, const std::string& path) override { kivo::mesh2dm::writeMesh(mesh, path); }
};

} // namespace

// Listed in the registry (registry.cpp).
namespace kivo {
std::unique_ptr<Driver> make2dmDriver() { return std::make_unique<Mesh2dmDriver>(); }
} // namespace kivo
