// SMS 2DM meshes (placeholder until the driver is written).
#include "../core/driver.hpp"

namespace {
class Mesh2dmDriver final : public kivo::Driver {
public:
  const char* name() const override { return "2DM"; }
  const char* longName() const override { return "SMS 2DM mesh"; }
  const char* filters() const override { return "*.2dm"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
};
} // namespace

std::unique_ptr<kivo::Driver> kivo::make2dmDriver() { return std::make_unique<Mesh2dmDriver>(); }
