// Stanford PLY meshes (placeholder until the driver is written).
#include "../core/driver.hpp"

namespace {
class PlyDriver final : public kivo::Driver {
public:
  const char* name() const override { return "PLY"; }
  const char* longName() const override { return "Stanford PLY polygon file"; }
  const char* filters() const override { return "*.ply"; }
  const char* writeDatasetsSuffix() const override { return "ply"; }
  bool canLoadMesh() const override { return true; }
  bool canSaveMesh() const override { return true; }
  // Every location value other than DataInvalidLocation is accepted, so a new location added to
  // the enum would be accepted without a change here.
  bool canWriteDatasets(KIVO_DataLocation location) const override { return location != DataInvalidLocation; }
};
} // namespace

// The class has internal linkage, so other files obtain the driver through this factory; the
// caller owns the result.
std::unique_ptr<kivo::Driver> kivo::makePlyDriver() { return std::make_unique<PlyDriver>(); }
