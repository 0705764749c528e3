// A thin layer over libnetcdf's C interface: one lock for every call, errors as
// kivo::Error, a file's dimensions and variables listed once, attributes read
// whatever their stored type. Files are checked (ugrid_layout.hpp) before
// libnetcdf opens them.
#include "ugrid_format.hpp"
#include "ugrid_layout.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"

#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kivo::ugrid {

std::recursive_mutex& netcdfMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void quietHdf5OnThisThread() {
  thread_local bool quiet = false;
  if (quiet) return;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  quiet = true;
}

void check(int code, const std::string& what, KIVO_Status status) {
  if (code != NC_NOERR) fail(status, what + ": " + nc_strerror(code));
}

namespace {

// Name buffers: libnetcdf copies a whole name into them. Classic names were
// bounded by the header walk; NetCDF-4 dimension and variable names are cut
// at NC_MAX_NAME by libnetcdf (not always ended there: the name is their
// first NC_MAX_NAME bytes), but NetCDF-4 attribute names are not cut at all:
// HDF5 keeps their length in 16 bits, so this room holds any of them.
constexpr std::size_t nameRoom = 65536 + 1;

std::string cutName(const char* name) { return std::string(name, strnlen(name, NC_MAX_NAME)); }

std::string boundedName(const char* name, const std::string& path) {
  const std::size_t length = strnlen(name, nameRoom);
  if (length > NC_MAX_NAME)
    fail(Err_InvalidData, path + ": an attribute name is longer than " + std::to_string(NC_MAX_NAME) + " bytes");
  return std::string(name, length);
}

// Refuses what libnetcdf and HDF5 must not be handed: a classic header whose
// names, counts or sizes run past the file, a file shorter than its classic
// header says, a damaged HDF5 superblock.
void checkBeforeOpen(const std::string& path) {
  MappedFile file(path);
  const std::string_view bytes = file.bytes();
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "CDF") {
    layout::ClassicHeader header;
    if (std::optional<std::string> why = layout::walkClassic(bytes, header)) fail(Err_InvalidData, path + ": " + *why);
    if (header.dataBytes > bytes.size())
      fail(Err_InvalidData, path + " is truncated: its header needs " + std::to_string(header.dataBytes) +
                                " bytes, the file has " + std::to_string(bytes.size()));
  } else if (layout::hdf5Superblock(bytes)) {
    if (std::optional<std::string> why = layout::checkHdf5(bytes)) fail(Err_InvalidData, path + ": " + *why);
  }
}

} // namespace

File::File(const std::string& path) : path_(path) {
  NetcdfLock lock(netcdfMutex());
  identity_ = identityOf(path).value_or(FileIdentity{});
  checkBeforeOpen(path);
  check(nc_open(path.c_str(), NC_NOWRITE, &id_), "cannot open " + path);
  try {
    check(nc_inq_format(id_, &format_), path);
    int dimensionCount = 0, variableCount = 0;
    check(nc_inq_ndims(id_, &dimensionCount), path);
    check(nc_inq_nvars(id_, &variableCount), path);
    check(nc_inq_unlimdim(id_, &unlimited_), path);
    std::vector<int> ids(static_cast<std::size_t>(std::max(dimensionCount, 0)));
    check(nc_inq_dimids(id_, &dimensionCount, ids.data(), 0), path);
    std::vector<char> name(nameRoom, '\0');
    for (int dimensionId : ids) {
      std::size_t length = 0;
      check(nc_inq_dimname(id_, dimensionId, name.data()), path);
      check(nc_inq_dimlen(id_, dimensionId, &length), path);
      dimensions_.push_back({dimensionId, cutName(name.data()), length});
    }
    ids.assign(static_cast<std::size_t>(std::max(variableCount, 0)), 0);
    check(nc_inq_varids(id_, &variableCount, ids.data()), path);
    for (int variableId : ids) {
      Variable variable{variableId, {}, NC_NAT, {}};
      int rank = 0;
      check(nc_inq_varndims(id_, variableId, &rank), path);
      variable.dimensions.resize(static_cast<std::size_t>(std::max(rank, 0)));
      check(nc_inq_varname(id_, variableId, name.data()), path);
      check(nc_inq_vartype(id_, variableId, &variable.type), path);
      if (rank > 0) check(nc_inq_vardimid(id_, variableId, variable.dimensions.data()), path);
      variable.name = cutName(name.data());
      variables_.push_back(std::move(variable));
    }
  } catch (...) {
    nc_close(id_);
    throw;
  }
}

File::~File() {
  NetcdfLock lock(netcdfMutex());
  nc_close(id_);
}

namespace {

// The file the last probe opened, for the call after it.
std::shared_ptr<const File>& probedFile() {
  static std::shared_ptr<const File> file;
  return file;
}

// Closes the probed file at exit, before libnetcdf and HDF5 shut down: their
// exit handlers are registered by the first open, this one after it.
void closeProbedFile() {
  NetcdfLock lock(netcdfMutex());
  probedFile().reset();
}

} // namespace

std::shared_ptr<const File> openFile(const std::string& path, Use use) {
  NetcdfLock lock(netcdfMutex());
  std::shared_ptr<const File> file;
  std::shared_ptr<const File>& probed = probedFile();
  if (probed && probed->path() == path && identityOf(path) == probed->identity()) file = probed;
  probed.reset();
  if (!file) {
    file = std::make_shared<const File>(path);
    static const bool closedAtExit = std::atexit(closeProbedFile) == 0;
    (void)closedAtExit;
  }
  if (use == Use::Probe) probed = file;
  return file;
}

bool File::isClassic() const {
  return format_ == NC_FORMAT_CLASSIC || format_ == NC_FORMAT_64BIT_OFFSET || format_ == NC_FORMAT_CDF5;
}

void File::checkUnchanged() const { requireUnchanged(identity_, path_); }

const Dimension* File::dimension(int id) const {
  for (const Dimension& dimension : dimensions_)
    if (dimension.id == id) return &dimension;
  return nullptr;
}

const Dimension* File::dimensionNamed(std::string_view name) const {
  for (const Dimension& dimension : dimensions_)
    if (dimension.name == name) return &dimension;
  return nullptr;
}

const Variable* File::variableNamed(std::string_view name) const {
  for (const Variable& variable : variables_)
    if (variable.name == name) return &variable;
  return nullptr;
}

namespace {
bool isNumeric(nc_type type) { return type != NC_CHAR && type != NC_STRING && type >= NC_BYTE && type <= NC_UINT64; }
} // namespace

std::optional<std::string> File::text(int variable, const char* name) const {
  NetcdfLock lock(netcdfMutex());
  nc_type type = NC_NAT;
  std::size_t length = 0;
  if (nc_inq_att(id_, variable, name, &type, &length) != NC_NOERR) return std::nullopt;
  if (type == NC_CHAR) {
    std::string value(length, '\0');
    if (length > 0) check(nc_get_att_text(id_, variable, name, value.data()), "attribute " + std::string(name));
    // C writers may count the terminating NUL.
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
  }
  if (type == NC_STRING) {
    std::vector<char*> strings(length, nullptr);
    if (length == 0) return std::string();
    check(nc_get_att_string(id_, variable, name, strings.data()), "attribute " + std::string(name));
    std::string value;
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0) value += ' ';
      if (strings[i]) value += strings[i];
    }
    nc_free_string(length, strings.data());
    return value;
  }
  return std::nullopt;
}

std::vector<double> File::numbers(int variable, const char* name) const {
  NetcdfLock lock(netcdfMutex());
  nc_type type = NC_NAT;
  std::size_t length = 0;
  if (nc_inq_att(id_, variable, name, &type, &length) != NC_NOERR || !isNumeric(type) || length == 0) return {};
  std::vector<double> values(length);
  // Out-of-range conversions (NC_ERANGE) still deliver the values libnetcdf could convert.
  const int code = nc_get_att_double(id_, variable, name, values.data());
  if (code != NC_NOERR && code != NC_ERANGE) return {};
  return values;
}

std::optional<double> File::number(int variable, const char* name) const {
  std::vector<double> values = numbers(variable, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<long long> File::integer(int variable, const char* name) const {
  NetcdfLock lock(netcdfMutex());
  nc_type type = NC_NAT;
  std::size_t length = 0;
  if (nc_inq_att(id_, variable, name, &type, &length) != NC_NOERR || !isNumeric(type) || length == 0)
    return std::nullopt;
  if (type == NC_FLOAT || type == NC_DOUBLE) {
    std::optional<double> value = number(variable, name);
    if (!value || !(*value >= -9.2e18 && *value <= 9.2e18)) return std::nullopt;
    return static_cast<long long>(*value);
  }
  // The 64-bit getter keeps int64 and uint64 values exact.
  std::vector<long long> values(length);
  const int code = nc_get_att_longlong(id_, variable, name, values.data());
  if (code != NC_NOERR && code != NC_ERANGE) return std::nullopt;
  return values.front();
}

std::vector<std::string> File::attributeNames(int variable) const {
  NetcdfLock lock(netcdfMutex());
  int count = 0;
  if (variable == NC_GLOBAL) {
    if (nc_inq_natts(id_, &count) != NC_NOERR) return {};
  } else if (nc_inq_varnatts(id_, variable, &count) != NC_NOERR) {
    return {};
  }
  std::vector<std::string> names;
  std::vector<char> name(nameRoom, '\0');
  for (int i = 0; i < count; ++i)
    if (nc_inq_attname(id_, variable, i, name.data()) == NC_NOERR) names.push_back(boundedName(name.data(), path_));
  return names;
}

bool looksLikeNetcdf(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "CDF" && (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 5))
    return true;
  // Only a superblock at the start: HDF5 allows one after a user block (at
  // 512, 1024, ...), but a file of another format may hold those 8 bytes
  // there too. A NetCDF-4 file with a user block is read through a URI that
  // names the driver.
  const std::optional<std::size_t> superblock = layout::hdf5Superblock(bytes);
  return superblock && *superblock == 0;
}

} // namespace kivo::ugrid
