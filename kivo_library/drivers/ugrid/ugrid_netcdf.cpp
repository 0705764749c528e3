// A thin layer over libnetcdf's C interface: one lock for every call, errors as
// kivo::Error, a file's dimensions and variables listed once, attributes read
// whatever their stored type. Also the size check of classic files.
#include "ugrid_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kivo::ugrid {

std::recursive_mutex& netcdfMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void check(int code, const std::string& what, KIVO_Status status) {
  if (code != NC_NOERR) fail(status, what + ": " + nc_strerror(code));
}

File::File(const std::string& path) : path_(path) {
  NetcdfLock lock(netcdfMutex());
  identity_ = identityOf(path).value_or(FileIdentity{});
  check(nc_open(path.c_str(), NC_NOWRITE, &id_), "cannot open " + path);
  try {
    check(nc_inq_format(id_, &format_), path);
    int dimensionCount = 0, variableCount = 0;
    check(nc_inq_ndims(id_, &dimensionCount), path);
    check(nc_inq_nvars(id_, &variableCount), path);
    check(nc_inq_unlimdim(id_, &unlimited_), path);
    std::vector<int> ids(static_cast<std::size_t>(std::max(dimensionCount, 0)));
    check(nc_inq_dimids(id_, &dimensionCount, ids.data(), 0), path);
    char name[NC_MAX_NAME + 1];
    for (int dimensionId : ids) {
      std::size_t length = 0;
      check(nc_inq_dim(id_, dimensionId, name, &length), path);
      dimensions_.push_back({dimensionId, name, length});
    }
    ids.assign(static_cast<std::size_t>(std::max(variableCount, 0)), 0);
    check(nc_inq_varids(id_, &variableCount, ids.data()), path);
    for (int variableId : ids) {
      Variable variable{variableId, {}, NC_NAT, {}};
      int rank = 0;
      check(nc_inq_varndims(id_, variableId, &rank), path);
      variable.dimensions.resize(static_cast<std::size_t>(std::max(rank, 0)));
      check(nc_inq_var(id_, variableId, name, &variable.type, &rank, variable.dimensions.data(), nullptr), path);
      variable.name = name;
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
  char name[NC_MAX_NAME + 1];
  for (int i = 0; i < count; ++i)
    if (nc_inq_attname(id_, variable, i, name) == NC_NOERR) names.emplace_back(name);
  return names;
}

bool looksLikeNetcdf(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "CDF" && (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 5))
    return true;
  // The HDF5 signature sits at 0, 512, 1024, 2048, ... after a user block.
  constexpr std::string_view hdf5("\x89HDF\r\n\x1a\n", 8);
  for (std::size_t at = 0; at + hdf5.size() <= bytes.size(); at = at == 0 ? 512 : at * 2)
    if (bytes.substr(at, hdf5.size()) == hdf5) return true;
  return false;
}

// ---- classic header walk (the public CDF-1/2/5 layout), for the size check ----

namespace {

class HeaderCursor {
public:
  HeaderCursor(std::string_view bytes, const std::string& path) : bytes_(bytes), path_(path) {}

  std::uint64_t u32() { return take(4); }
  std::uint64_t u64() { return take(8); }
  void skip(std::uint64_t count) {
    if (count > bytes_.size() - at_) truncated();
    at_ += static_cast<std::size_t>(count);
  }
  [[noreturn]] void truncated() const { fail(Err_InvalidData, path_ + ": the file ends inside its header"); }

private:
  std::uint64_t take(std::size_t width) {
    if (width > bytes_.size() - at_) truncated();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += width;
    return value;
  }
  std::string_view bytes_;
  const std::string& path_;
  std::size_t at_ = 0;
};

std::uint64_t typeSize(std::uint64_t type) {
  switch (type) {
  case NC_BYTE:
  case NC_CHAR:
  case NC_UBYTE: return 1;
  case NC_SHORT:
  case NC_USHORT: return 2;
  case NC_INT:
  case NC_FLOAT:
  case NC_UINT: return 4;
  case NC_DOUBLE:
  case NC_INT64:
  case NC_UINT64: return 8;
  default: return 0;
  }
}

std::uint64_t padded(std::uint64_t size) { return (size + 3) / 4 * 4; }

// a * b, saturating: sizes past any real file mean "truncated" anyway.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

void checkClassicSize(const std::string& path, std::size_t fileSize) {
  MappedFile file(path);
  std::string_view bytes = file.bytes().substr(0, std::min<std::size_t>(file.size(), fileSize));
  HeaderCursor cursor(bytes, path);
  if (bytes.size() < 4 || bytes.substr(0, 3) != "CDF") fail(Err_InvalidData, path + ": not a classic NetCDF file");
  const int version = static_cast<unsigned char>(bytes[3]);
  cursor.skip(4);
  const bool wide = version == 5; // CDF-5 counts are 64-bit
  auto count = [&] { return wide ? cursor.u64() : cursor.u32(); };
  auto name = [&] { cursor.skip(padded(count())); };

  const std::uint64_t numberOfRecords = count();
  const bool streaming = numberOfRecords == (wide ? ~std::uint64_t(0) : 0xFFFFFFFFu);

  // Dimensions: lengths, and which one is the record dimension (length 0).
  std::vector<std::uint64_t> dimensionLengths;
  cursor.u32(); // NC_DIMENSION tag or ABSENT
  const std::uint64_t dimensionCount = count();
  if (dimensionCount > bytes.size()) cursor.truncated();
  for (std::uint64_t i = 0; i < dimensionCount; ++i) {
    name();
    dimensionLengths.push_back(count());
  }
  auto skipAttributes = [&] {
    cursor.u32();
    const std::uint64_t attributes = count();
    if (attributes > bytes.size()) cursor.truncated();
    for (std::uint64_t i = 0; i < attributes; ++i) {
      name();
      const std::uint64_t type = cursor.u32();
      const std::uint64_t values = count();
      const std::uint64_t size = typeSize(type);
      if (size == 0) fail(Err_InvalidData, path + ": unknown attribute type in the header");
      cursor.skip(padded(times(values, size)));
    }
  };
  skipAttributes();

  cursor.u32();
  const std::uint64_t variableCount = count();
  if (variableCount > bytes.size()) cursor.truncated();
  std::uint64_t required = 0, recordSize = 0, recordVariables = 0;
  struct RecordVariable {
    std::uint64_t begin, bytes;
  };
  std::vector<RecordVariable> records;
  for (std::uint64_t i = 0; i < variableCount; ++i) {
    name();
    const std::uint64_t rank = count();
    if (rank > bytes.size()) cursor.truncated();
    bool isRecord = false;
    std::uint64_t elements = 1;
    for (std::uint64_t d = 0; d < rank; ++d) {
      const std::uint64_t dimension = count();
      if (dimension >= dimensionLengths.size()) fail(Err_InvalidData, path + ": a variable names a missing dimension");
      if (d == 0 && dimensionLengths[dimension] == 0) isRecord = true;
      else elements = times(elements, dimensionLengths[dimension]);
    }
    skipAttributes();
    const std::uint64_t type = cursor.u32();
    const std::uint64_t vsize = count();
    const std::uint64_t begin = version == 1 ? cursor.u32() : cursor.u64();
    const std::uint64_t dataBytes = times(elements, typeSize(type));
    if (isRecord) {
      records.push_back({begin, dataBytes});
      recordSize = plus(recordSize, vsize);
      ++recordVariables;
    } else {
      required = std::max(required, plus(begin, dataBytes));
    }
  }
  if (!streaming && numberOfRecords > 0) {
    // A lone record variable's records are not padded.
    if (recordVariables == 1) recordSize = records.front().bytes;
    for (const RecordVariable& record : records)
      required = std::max(required, plus(plus(record.begin, times(numberOfRecords - 1, recordSize)), record.bytes));
  }
  if (required > fileSize)
    fail(Err_InvalidData, path + " is truncated: its header needs " + std::to_string(required) +
                              " bytes, the file has " + std::to_string(fileSize));
}

} // namespace kivo::ugrid
