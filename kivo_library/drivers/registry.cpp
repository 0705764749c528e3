// The driver registry: the order of this list is the public driver order.
#include "../core/driver.hpp"

namespace kivo {

// Each driver file defines one factory.
std::unique_ptr<Driver> make2dmDriver();
std::unique_ptr<Driver> makePlyDriver();
std::unique_ptr<Driver> makeDatDriver();
std::unique_ptr<Driver> makeSelafinDriver();
std::unique_ptr<Driver> makeUgridDriver(); // only in builds with libnetcdf
std::unique_ptr<Driver> makeGmshDriver();
std::unique_ptr<Driver> makeVtkDriver(); // only in builds with zlib and pugixml

const std::vector<std::unique_ptr<Driver>>& drivers() {
  static const std::vector<std::unique_ptr<Driver>> registry = [] {
    std::vector<std::unique_ptr<Driver>> list;
    list.push_back(make2dmDriver());
    list.push_back(makePlyDriver());
    list.push_back(makeDatDriver());
    list.push_back(makeSelafinDriver());
#ifdef KIVO_WITH_NETCDF
    list.push_back(makeUgridDriver());
#endif
    list.push_back(makeGmshDriver());
#ifdef KIVO_WITH_VTK
    list.push_back(makeVtkDriver());
#endif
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
