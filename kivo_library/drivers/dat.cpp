// SMS DAT datasets (placeholder until the driver is written).
#include "../core/driver.hpp"

namespace {
class DatDriver final : public kivo::Driver {
public:
  const char* name() const override { return "DAT"; }
  const char* longName() const override { return "SMS DAT dataset"; }
  const char* filters() const override { return "*.dat"; }
  const char* writeDatasetsSuffix() const override { return "dat"; }
  // True for values on vertices or faces; any other location, such as DataOnEdges, gives false.
  bool canWriteDatasets(KIVO_DataLocation location) const override {
    return location == DataOnVertices || location == DataOnFaces;
  }
};
} // namespace

// The class has internal linkage, so other sources get it through this factory, as a base pointer
// they own.
std::unique_ptr<kivo::Driver> kivo::makeDatDriver() { return std::make_unique<DatDriver>(); }
