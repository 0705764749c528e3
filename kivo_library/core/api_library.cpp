// C entry points of the library and driver families, and mesh loading,
// creating, saving and listing.
#include "driver.hpp"
#include "error.hpp"
#include "file_io.hpp"
#include "parallel.hpp"
#include "uri.hpp"

#include "kivo_internal.h"

#include <string>

using kivo::Driver;
using kivo::fail;
using kivo::guarded;
using kivo::guardedVoid;

namespace {

// Lets C callers look up format drivers and load, create, save and close meshes through opaque
// handles. The larger calls run inside guarded or guardedVoid, so a kivo::Error thrown below them
// ends as a status and a fallback value. Loading parses the URI, picks a driver by name or by the
// file's first bytes, lets it read, then has placeGroups fill in what the driver left open. Saving
// brings the values into memory before the driver writes. A mesh belongs to the caller from the
// moment it is returned until KIVO_CloseMesh; drivers stay with the registry.
thread_local std::string meshNamesText; // keeps the thread's last KIVO_MeshNames answer alive

// Sets the status instead of throwing, because its callers test the result outside guarded.
Driver* checkedDriver(KIVO_DriverH driver) {
  if (!driver) kivo::setError(Err_MissingDriver, "null driver");
  return driver;
}

// The driver a mesh URI names, or the first one in registry order that
// recognises the file's content.
Driver* meshDriverFor(const kivo::MeshUri& uri) {
  // A named driver is taken at its word: the content is not examined, and a wrong name or missing
  // capability is reported before a missing file.
  if (!uri.driver.empty()) {
    Driver* driver = kivo::driverByName(uri.driver);
    if (!driver) fail(Err_MissingDriver, "no driver named " + uri.driver);
    if (!driver->canLoadMesh()) fail(Err_MissingDriverCapability, uri.driver + " cannot load meshes");
    if (!kivo::isRegularFile(uri.path)) fail(Err_FileNotFound, "no file " + uri.path);
    return driver;
  }
  if (!kivo::isRegularFile(uri.path)) fail(Err_FileNotFound, "no file " + uri.path);
  std::string head = kivo::readHead(uri.path);
  // fileHead.bytes is only a view into `head`, so `head` must stay alive and unchanged while the
  // drivers look at it.
  kivo::FileHead fileHead{uri.path, head};
  for (const auto& driver : kivo::drivers())
    if (driver->canLoadMesh() && driver->canReadMesh(fileHead)) return driver.get();
  fail(Err_UnknownFormat, "no driver reads " + uri.path);
}

// Ties the groups a driver read (from index `first` on) to their mesh and
// datasets; groups that the driver did not place get `driverName` and `file`.
void placeGroups(KIVO_Mesh& mesh, std::size_t first, const std::string& driverName, const std::string& file) {
  // Starting at `first` leaves earlier groups alone: with 3 groups on the mesh and 2 just read,
  // only indexes 3 and 4 are touched.
  for (std::size_t i = first; i < mesh.groups.size(); ++i) {
    KIVO_DatasetGroup& group = *mesh.groups[i];
    group.mesh = &mesh;
    if (group.driverName.empty()) group.driverName = driverName;
    if (group.uri.empty()) group.uri = file;
    group.editMode = false;
    for (auto& dataset : group.datasets) dataset->group = &group;
  }
}

} // namespace

namespace kivo {
void loadAllValues(const KIVO_Mesh& mesh) {
  // Stops at the first dataset that fails and turns the thread's last status into an Error, so the
  // caller has to run inside guarded.
  for (const auto& group : mesh.groups)
    for (const auto& dataset : group->datasets)
      if (!dataset->ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
}
} // namespace kivo

extern "C" {

const char* KIVO_Version(void) { return KIVO_VERSION_TEXT; }

int KIVO_driverCount(void) { return static_cast<int>(kivo::drivers().size()); }

KIVO_DriverH KIVO_driverFromIndex(int index) {
  const auto& all = kivo::drivers();
  // Compared as int before the cast below, since -1 turned into size_t would pass as a huge index.
  if (index < 0 || index >= static_cast<int>(all.size())) {
    kivo::setError(Err_MissingDriver, "no driver of index " + std::to_string(index));
    return nullptr;
  }
  return all[static_cast<std::size_t>(index)].get();
}

KIVO_DriverH KIVO_driverFromName(const char* name) {
  Driver* driver = name ? kivo::driverByName(name) : nullptr;
  // The null case needs its own text, as a std::string cannot be built from a null pointer.
  if (!driver) kivo::setError(Err_MissingDriver, std::string("no driver named ") + (name ? name : "(null)"));
  return driver;
}

// A null handle sets the status and yields an empty text, so the answer can be printed untested.
const char* KIVO_DR_name(KIVO_DriverH driver) { return checkedDriver(driver) ? driver->name() : ""; }
const char* KIVO_DR_longName(KIVO_DriverH driver) { return checkedDriver(driver) ? driver->longName() : ""; }
const char* KIVO_DR_filters(KIVO_DriverH driver) { return checkedDriver(driver) ? driver->filters() : ""; }
const char* KIVO_DR_writeDatasetsSuffix(KIVO_DriverH driver) {
  return checkedDriver(driver) ? driver->writeDatasetsSuffix() : "";
}
bool KIVO_DR_meshLoadCapability(KIVO_DriverH driver) { return checkedDriver(driver) && driver->canLoadMesh(); }
bool KIVO_DR_saveMeshCapability(KIVO_DriverH driver) { return checkedDriver(driver) && driver->canSaveMesh(); }
bool KIVO_DR_writeDatasetsCapability(KIVO_DriverH driver, KIVO_DataLocation locationArgument) {
  const int location = kivo::enumArgument(locationArgument);
  // The range is tested on the int, before the cast back to the enumeration. A location out of
  // range just answers false; only a null driver sets a status here.
  if (!checkedDriver(driver) || location < DataOnVertices || location > DataOnEdges) return false;
  return driver->canWriteDatasets(static_cast<KIVO_DataLocation>(location));
}

const char* KIVO_MeshNames(const char* uriText) {
  // Clearing first makes a failed call answer an empty text instead of the previous list. It also
  // ends the life of the pointer this thread got from its last call.
  meshNamesText.clear();
  guardedVoid([&] {
    if (!uriText) fail(Err_FileNotFound, "no source given");
    kivo::MeshUri uri = kivo::parseMeshUri(uriText);
    Driver* driver = meshDriverFor(uri);
    // Built aside and moved over at the end, so a failure halfway through leaves no partial list.
    std::string joined;
    for (const std::string& name : driver->meshNames(uri.path)) {
      if (!joined.empty()) joined += ";;";
      // Each entry carries the driver found here, even when the given URI named none.
      joined += kivo::buildMeshUri(driver->name(), uri.path, name);
    }
    meshNamesText = std::move(joined);
  });
  return meshNamesText.c_str();
}

void KIVO_FaultInBuffer(void* buffer, size_t bytes) {
  // Only a head start for the filler: a failure (no helper thread) leaves the
  // pages to be faulted in as they are filled, and no status.
  if (!buffer) return;
  // Not guarded, because that would record an error status for a step the caller can do without.
  try {
    kivo::parallel::faultInPages(buffer, bytes);
  } catch (...) {}
}

KIVO_MeshH KIVO_LoadMesh(const char* uriText) {
  return guarded<KIVO_MeshH>(nullptr, [&]() -> KIVO_MeshH {
    if (!uriText) fail(Err_FileNotFound, "no mesh URI given");
    kivo::MeshUri uri = kivo::parseMeshUri(uriText);
    Driver* driver = meshDriverFor(uri);
    // The unique_ptr keeps the mesh until release, so a throw in any step between frees it.
    std::unique_ptr<KIVO_Mesh> mesh = driver->loadMesh(uri.path, uri.meshName);
    if (!mesh) fail(Err_InvalidData, "cannot load " + uri.path);
    mesh->driverName = driver->name();
    mesh->path = uri.path;
    mesh->meshName = uri.meshName;
    mesh->createdInMemory = false;
    // Needs driverName and path set above, because groups without their own take these.
    placeGroups(*mesh, 0, mesh->driverName, mesh->path);
    mesh->noteLoaded();
    return mesh.release();
  });
}

KIVO_MeshH KIVO_CreateMesh(KIVO_DriverH driver) {
  if (!checkedDriver(driver)) return nullptr;
  return guarded<KIVO_MeshH>(nullptr, [&] {
    auto mesh = std::make_unique<KIVO_Mesh>();
    mesh->driverName = driver->name();
    mesh->createdInMemory = true;
    return mesh.release();
  });
}

void KIVO_CloseMesh(KIVO_MeshH mesh) {
  if (!mesh) {
    kivo::setError(Err_IncompatibleMesh, "null mesh");
    return;
  }
  // Deletes the mesh when the function returns; the handle must not be used afterwards.
  std::unique_ptr<KIVO_Mesh> closing(mesh);
}

void KIVO_SaveMesh(KIVO_MeshH mesh, const char* file, const char* driverName) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    Driver* driver = driverName ? kivo::driverByName(driverName) : nullptr;
    if (!driver) fail(Err_MissingDriver, std::string("no driver named ") + (driverName ? driverName : "(null)"));
    if (!driver->canSaveMesh()) fail(Err_MissingDriverCapability, std::string(driverName) + " cannot save meshes");
    if (!file || !*file) fail(Err_FailToWriteToDisk, "no file name to save to");
    // Values still in the old file are read before that file can be replaced,
    // and every step stays loaded while the writer needs it.
    kivo::KeepValuesLoaded keep(*mesh, file);
    // Throws if a value cannot be read, so the driver never starts writing an incomplete mesh.
    kivo::loadAllValues(*mesh);
    driver->saveMesh(*mesh, file);
    // Reached only when saveMesh returned without throwing.
    mesh->noteWrittenTo(file);
  });
}

void KIVO_M_LoadDatasets(KIVO_MeshH mesh, const char* file) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    if (!file || !kivo::isRegularFile(file)) fail(Err_FileNotFound, std::string("no file ") + (file ? file : "(null)"));
    std::string head = kivo::readHead(file);
    kivo::FileHead fileHead{file, head};
    for (const auto& driver : kivo::drivers()) {
      // The first driver to accept the content is final: if it then fails, the call fails and no
      // later driver is tried.
      if (!driver->canReadDatasets(fileHead)) continue;
      // Groups read before a failure stay on the mesh, placed like the others.
      const std::size_t first = mesh->groups.size();
      try {
        driver->loadDatasets(*mesh, file);
      } catch (...) {
        placeGroups(*mesh, first, driver->name(), file);
        // Rethrown so that guardedVoid still records the driver's failure.
        throw;
      }
      placeGroups(*mesh, first, driver->name(), file);
      return;
    }
    fail(Err_UnknownFormat, std::string("no driver reads datasets from ") + file);
  });
}

} // extern "C"
