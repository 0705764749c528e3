// The internal interface every format driver implements, and access to the
// registry (drivers/registry.cpp) that lists them in their public order.
#pragma once

#include "model.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {
struct FileHead;
}

// The public driver handle points at the driver object itself: every format
// driver derives from this interface (also known as kivo::Driver).
struct KIVO_Driver;

namespace kivo {

using Driver = KIVO_Driver;

// The first bytes of a file, for drivers to recognise their format by content.
struct FileHead {
  std::string path;
  std::string_view bytes; // at most the first 4096 bytes
};

} // namespace kivo

struct KIVO_Driver {
  using FileHead = kivo::FileHead;
  virtual ~KIVO_Driver() = default;

  virtual const char* name() const = 0;
  virtual const char* longName() const = 0;
  virtual const char* filters() const = 0; // ";;"-separated, such as "*.abc;;*.xyz"
  virtual const char* writeDatasetsSuffix() const { return ""; }
  virtual bool canLoadMesh() const { return false; }
  virtual bool canSaveMesh() const { return false; }
  virtual bool canWriteDatasets(KIVO_DataLocation) const { return false; }

  // Mesh files: does this file hold a mesh in this format (decided from content)?
  virtual bool canReadMesh(const FileHead&) const { return false; }
  // Names of the meshes of a file this driver reads; {""} for a single mesh.
  virtual std::vector<std::string> meshNames(const std::string& /*path*/) { return {""}; }
  // Loads one mesh; throws kivo::Error (Err_InvalidData with the line or
  // offset) for a broken file. Warnings go through kivo::warn.
  virtual std::unique_ptr<KIVO_Mesh> loadMesh(const std::string& path, const std::string& meshName);
  // Writes geometry, projection, metadata and every group the format holds,
  // through an AtomicFile so a failure leaves the old file untouched.
  virtual void saveMesh(const KIVO_Mesh& mesh, const std::string& path);

  // Dataset files: does this file hold datasets in this format?
  virtual bool canReadDatasets(const FileHead&) const { return false; }
  // Appends the groups of a dataset file to a loaded mesh.
  virtual void loadDatasets(KIVO_Mesh& mesh, const std::string& path);
  // Writes one group to its file (group.uri) when its edit mode closes.
  virtual void writeDatasetGroup(KIVO_DatasetGroup& group);
};

namespace kivo {

// All drivers, in registry order (drivers/registry.cpp).
const std::vector<std::unique_ptr<Driver>>& drivers();
Driver* driverByName(std::string_view name);

} // namespace kivo
