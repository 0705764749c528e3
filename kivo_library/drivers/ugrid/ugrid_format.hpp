// The UGRID driver's pieces: a thin RAII layer over libnetcdf (ugrid_netcdf.cpp),
// the reader of mesh topologies and their data (ugrid_reader.cpp) and the
// writer (ugrid_writer.cpp).
#pragma once

#include "../../core/file_identity.hpp"
#include "../../core/model.hpp"

#include <netcdf.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::ugrid {

// libnetcdf (and HDF5 below it) is not thread-safe: every call into it is
// made while holding this lock.
std::recursive_mutex& netcdfMutex();

// Turns off HDF5's printing of its error stacks on the calling thread (once):
// HDF5 keeps that setting per thread, and libnetcdf sets it only on the thread
// that first opened a file, so failed lookups on any other printed to stderr.
void quietHdf5OnThisThread();

// Holds netcdfMutex(); the calling thread's HDF5 error printing is off.
class NetcdfLock {
public:
  explicit NetcdfLock(std::recursive_mutex& mutex) : lock_(mutex) { quietHdf5OnThisThread(); }

private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// Throws kivo::Error(status) naming `what` and libnetcdf's reason unless `code` is NC_NOERR.
void check(int code, const std::string& what, KIVO_Status status = Err_InvalidData);

struct Dimension {
  int id;
  std::string name;
  std::size_t length;
};

struct Variable {
  int id;
  std::string name;
  nc_type type;
  std::vector<int> dimensions; // dimension ids, slowest first
};

// An open NetCDF file (root group) with its dimensions and variables listed.
// Closed by the destructor; shared by the lazy datasets of a loaded mesh.
class File {
public:
  // Throws Err_InvalidData for what libnetcdf cannot open, and before libnetcdf
  // sees it for a damaged header or superblock and for a classic file (CDF-1,
  // 2, 5) shorter than its header says, which libnetcdf would read as zeros.
  explicit File(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int id() const { return id_; }
  const std::string& path() const { return path_; }
  int format() const { return format_; }
  bool isClassic() const;
  std::size_t size() const { return static_cast<std::size_t>(identity_.size); }
  const FileIdentity& identity() const { return identity_; }
  // Refuses (Err_InvalidData) to read from a file that changed since it was opened.
  void checkUnchanged() const;

  const std::vector<Dimension>& dimensions() const { return dimensions_; }
  const std::vector<Variable>& variables() const { return variables_; }
  const Dimension* dimension(int id) const;
  const Dimension* dimensionNamed(std::string_view name) const;
  const Variable* variableNamed(std::string_view name) const;
  int unlimitedDimension() const { return unlimited_; }

  // Attributes of a variable (NC_GLOBAL for the file's own); nullopt when
  // absent or of another kind. Texts may be NC_CHAR or NC_STRING; numbers
  // of any numeric type are converted.
  std::optional<std::string> text(int variable, const char* name) const;
  std::optional<double> number(int variable, const char* name) const;
  std::optional<long long> integer(int variable, const char* name) const;
  std::vector<double> numbers(int variable, const char* name) const;
  std::vector<std::string> attributeNames(int variable) const;

private:
  int id_ = -1;
  std::string path_;
  int format_ = 0;
  int unlimited_ = -1;
  FileIdentity identity_;
  std::vector<Dimension> dimensions_;
  std::vector<Variable> variables_;
};

// One open of a file serves the calls of one read: format detection, the
// listing of its meshes and the load each ask for the file by its path.
// Detection and listing (`Use::Probe`) leave the file open for the next call;
// a load (`Use::Load`) takes it over, and the loaded mesh then holds it as
// long as its datasets need it. A file changed since (another identity) is
// opened anew.
enum class Use { Probe, Load };
std::shared_ptr<const File> openFile(const std::string& path, Use use);

// Is `bytes` (a file's first bytes) the start of a NetCDF file, classic or HDF5?
bool looksLikeNetcdf(std::string_view bytes);

// The meshes of a file, in file order, by topology variable name; meshes that
// cannot be read are left out with a warning.
std::vector<std::string> listMeshes(const std::string& path);
// Does the file hold at least one mesh topology variable (or is it a NetCDF
// file too broken to tell)?
bool holdsMeshTopology(const std::string& path);
// Loads one mesh ("" = the first 2D mesh, else the first) with its groups,
// whose values stay in the file until read.
std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path, const std::string& meshName);
// Adds the groups of the file's mesh whose element counts fit `mesh`.
void readDatasets(KIVO_Mesh& mesh, const std::string& path);

// Writes the mesh and every group the format holds as a NetCDF-4 file.
void writeMesh(const KIVO_Mesh& mesh, const std::string& path);

} // namespace kivo::ugrid
