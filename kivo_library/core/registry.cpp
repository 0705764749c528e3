// The driver registry: the order of this list is the public driver order.
#include "driver.hpp"

#include "error.hpp"

namespace kivo {

const std::vector<std::unique_ptr<Driver>>& drivers() {
  static const std::vector<std::unique_ptr<Driver>> registry = [] {
    std::vector<std::unique_ptr<Driver>> list;
    list.push_back(make2dmDriver());
    list.push_back(makePlyDriver());
    list.push_back(makeDatDriver());
    return list;
  }();
  return registry;
}

Driver* driverByName(std::string_view name) {
  for (const auto& driver : drivers())
    if (name == driver->name()) return driver.get();
  return nullptr;
}

} // namespace kivo

// A driver answers "cannot" for every capability it does not override.
std::unique_ptr<KIVO_Mesh> KIVO_Driver::loadMesh(const std::string&, const std::string&) {
  kivo::fail(Err_MissingDriverCapability, std::string(name()) + " cannot load meshes");
}
void KIVO_Driver::saveMesh(const KIVO_Mesh&, const std::string&) {
  kivo::fail(Err_MissingDriverCapability, std::string(name()) + " cannot save meshes");
}
void KIVO_Driver::loadDatasets(KIVO_Mesh&, const std::string&) {
  kivo::fail(Err_MissingDriverCapability, std::string(name()) + " cannot read datasets");
}
void KIVO_Driver::writeDatasetGroup(KIVO_DatasetGroup&) {
  kivo::fail(Err_MissingDriverCapability, std::string(name()) + " cannot write datasets");
}
