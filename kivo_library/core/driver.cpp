/*
 * Throws kivo::Error from each default body, with name() dispatched virtually so that the message
 * names the concrete driver and the arguments stay untouched.
 */
#include "driver.hpp"

#include "error.hpp"

// A driver answers "cannot" for every capability it does not override.
std::unique_ptr<KIVO_Mesh> KIVO_Driver::loadMesh(const std::string&, const std::string&) {
  // fail is [[noreturn]], so this needs no return value.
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
