// Reading UGRID meshes: every mesh topology variable is described once
// (coordinates, connectivities and their orientation, element dimensions),
// the chosen one is built, and each variable on one of its element
// dimensions becomes a dataset group whose steps are read on demand, one
// hyperslab per variable and step.
#include "ugrid_format.hpp"

#include "../../core/error.hpp"
#include "../../core/fill_vector.hpp"
#include "../../core/text.hpp"
#include "../../core/time.hpp"
#include "../../core/value_window.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace kivo::ugrid {
namespace {

// Turns a UGRID file into a mesh with lazily read datasets. A path becomes an open File, its
// topology variables become Topology records that hold either a usable description or the reason
// the mesh is skipped, and a chosen one is built into vertices, faces and edges. Geometry has to
// come before data, because data variables are matched against the element counts and kept-element
// lists it leaves behind. Dataset loaders run long after reading returns, so they share ownership
// of the File and take the library's lock around their own reads. Missing values leave as the
// quiet NaN defined here.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using text::equalsIgnoringCase;
using text::trim;

// The names of a space-separated list ("varlist").
std::vector<std::string> words(std::string_view list) {
  // The names are copied out of the view, so callers may pass a temporary such as
  // text(...).value_or(""). The empty token that ends the loop also makes a blank list give no
  // names.
  std::vector<std::string> names;
  text::Cursor cursor(list);
  for (std::string_view name = cursor.tokenAcrossLines(); !name.empty(); name = cursor.tokenAcrossLines())
    names.emplace_back(name);
  return names;
}

// Leans on the order of libnetcdf's type codes: NC_BYTE to NC_UINT64 is a run with NC_CHAR as the
// one non-number inside it. NC_NAT lies below the run, strings and user-defined types above it.
bool isNumeric(nc_type type) { return type >= NC_BYTE && type <= NC_UINT64 && type != NC_CHAR && type != NC_STRING; }

// Refuses counts that the file's bytes cannot account for. Deflate compresses
// at most about 1032:1, so a file can hold at most that many bytes of values
// per byte of its own; classic files are checked exactly elsewhere.
void checkAffordable(const File& file, double bytes, const std::string& what) {
  // Works in doubles so that a huge claimed count cannot wrap around and pass. The flat 64 MiB
  // keeps small files from being refused over their ratio: a file of 1,000 bytes may claim
  // 1,100,000 + 67,108,864 = 68,208,864 bytes. Call it before allocating, since the allocation is
  // what it guards.
  const double limit = static_cast<double>(file.size()) * 1100.0 + 64.0 * 1024 * 1024;
  if (bytes > limit)
    fail(Err_InvalidData, file.path() + ": " + what + " claims more values than the file's " +
                              std::to_string(file.size()) + " bytes can hold");
}

int checkedCount(const File& file, std::size_t length, const std::string& what) {
  // Stops one short of INT_MAX so that a count plus one, as in an offsets array, still fits an
  // int.
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max() - 1))
    fail(Err_InvalidData,
         file.path() + ": " + what + " has " + std::to_string(length) + " elements, more than can be indexed");
  return static_cast<int>(length);
}

// ---- CF time units: "<unit> since <date>" ----

struct TimeUnits {
  // Stays 1 when the unit is not recognised, so such values pass through unchanged and are taken
  // as hours.
  double hoursPerUnit = 1.0;
  std::string referenceTime; // ISO 8601, "" when there is none
  // Can be true while referenceTime is empty: the "since" form was there but its date did not
  // read. The axis still counts as time then, just without a reference.
  bool isTime = false;       // the units have the "since" form
};

// CF dates may drop leading zeros and use a space or 'T' ("1990-1-1 0:0:0",
// "2018-01-01 00:00:00", "2020-01-01T00:00:00Z", "... +01:00"): written back
// as ISO 8601 YYYY-MM-DDThh:mm:ss[.fff][+hh:mm]. "" when it does not read.
std::string isoFromCfDate(std::string_view text) {
  // One cursor shared by the two lambdas below. Both leave it where it was when they fail, which
  // is what lets optional parts be tried in turn. "1990-1-1 0:0:0" goes through as 1990, 1, 1, 0,
  // 0, 0 and is written back padded as 1990-01-01T00:00:00.
  std::size_t at = 0;
  // Reads at most maxDigits digits, which bounds the value and so rules out int overflow. On
  // failure value is 0, not its former content; the optional zone minutes depend on that.
  auto number = [&](int maxDigits, int& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && static_cast<int>(at - start) < maxDigits)
      value = value * 10 + (text[at++] - '0');
    return at > start;
  };
  auto accept = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The dashes are required: "19900101" gives the year 1990 and then fails on the missing '-'.
  if (!number(4, year) || !accept('-') || !number(2, month) || !accept('-') || !number(2, day)) return "";
  // Days are not checked against the month here; the isIso8601 call at the end has the last word
  // on the written date.
  if (month < 1 || month > 12 || day < 1 || day > 31) return "";
  std::string fraction;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    // Remembers the separator in case no time follows it. In "2000-01-01 +01:00" the hour does not
    // read at '+', so the cursor returns to the space and the zone part below takes over.
    const std::size_t before = at++;
    while (at < text.size() && text[at] == ' ') ++at;
    if (number(2, hour)) {
      // Minutes are mandatory once there is an hour, seconds are not: "2018-01-01 12:30" reads,
      // "2018-01-01 12" gives "".
      if (!accept(':') || !number(2, minute)) return "";
      if (accept(':')) {
        if (!number(2, second)) return "";
        // Trailing zeros are cut from the fraction: ".250" becomes "25", and ".000" becomes empty,
        // in which case no decimal point is written at all.
        if (accept('.')) {
          while (at < text.size() && text[at] >= '0' && text[at] <= '9') fraction += text[at++];
          while (fraction.size() > 3 && fraction.back() == '0') fraction.pop_back();
          while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        }
      }
    } else {
      at = before;
    }
  }
  // Hour 24 and second 60 pass, the forms ISO 8601 has for the end of a day and for a leap second;
  // whether they are kept is left to isIso8601.
  if (hour > 24 || minute > 59 || second > 60) return "";
  while (at < text.size() && text[at] == ' ') ++at;
  std::string zone;
  if (at < text.size()) {
    std::string_view rest = text.substr(at);
    // UTC in any of these spellings is written without a suffix, the same as a date that names no
    // zone. The result cannot tell the two apart.
    if (rest == "Z" || equalsIgnoringCase(rest, "UTC") || equalsIgnoringCase(rest, "GMT")) {
      zone = "";
    } else if (rest[0] == '+' || rest[0] == '-') {
      // Steps over the sign, which stays readable as rest[0] because rest was taken before the
      // cursor moved. Colon and minutes are optional, so "+1", "+0100" and "+01:00" all end as
      // "+01:00". Anything left after them refuses the whole date.
      ++at;
      int zoneHours = 0, zoneMinutes = 0;
      if (!number(2, zoneHours)) return "";
      accept(':');
      number(2, zoneMinutes);
      if (at != text.size() || zoneHours > 23 || zoneMinutes > 59) return "";
      char buffer[32]; // room for any two ints: the compiler cannot see the bounds checked above
      std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", rest[0], zoneHours, zoneMinutes);
      // A zero offset is dropped, so "+00:00" and "Z" give the same text.
      if (zoneHours != 0 || zoneMinutes != 0) zone = buffer;
    } else {
      return "";
    }
  }
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string iso = buffer;
  // Digits after the ninth are cut off, not rounded.
  if (!fraction.empty()) iso += "." + fraction.substr(0, 9);
  iso += zone;
  return time::isIso8601(iso) ? iso : "";
}

// Splits the units into words to recognise the unit and "since", but takes the date from the
// original text: a date with a time of day spans two words, and parts[2] alone would lose the
// time. An unknown unit returns the defaults, so "since" after it does not make a time axis.
TimeUnits parseTimeUnits(std::string_view units) {
  TimeUnits result;
  std::vector<std::string> parts = words(units);
  if (parts.empty()) return result;
  if (std::optional<double> factor = time::hoursPerUnit(parts[0])) result.hoursPerUnit = *factor;
  else return result;
  if (parts.size() >= 3 && equalsIgnoringCase(parts[1], "since")) {
    result.isTime = true;
    // parts[1] is the word as the file spells it, so the search also works for "Since" or "SINCE",
    // which the comparison above let through.
    const std::size_t since = units.find(parts[1]);
    result.referenceTime = isoFromCfDate(trim(units.substr(since + parts[1].size())));
  }
  return result;
}

// ---- values: masks and packing as CF readers apply them ----

struct ValueRule {
  // Compared with raw values, before scale and offset. There may be several, because the fill
  // value and the values of missing_value are collected together.
  std::vector<double> missing; // _FillValue, missing_value, or the type's default fill
  double validMin = -std::numeric_limits<double>::infinity();
  double validMax = std::numeric_limits<double>::infinity();
  double scale = 1.0, offset = 0.0;
  bool packed = false;

  // The order matters: missing values and the valid range refer to the stored numbers, so both
  // tests come before unpacking. With scale 0.01, offset 5 and missing -999, a raw -999 becomes
  // NaN and a raw 250 becomes 250 * 0.01 + 5 = 7.5. Unpacking first would turn -999 into -4.99 and
  // let it through as data.
  double decode(double raw) const {
    if (std::isnan(raw)) return raw; // NaN payloads kept bit for bit
    for (double value : missing)
      if (raw == value) return nan;
    if (raw < validMin || raw > validMax) return nan;
    return packed ? raw * scale + offset : raw; // -0.0 + 0.0 would lose the sign
  }

  // decode() over a block in place, one inner loop per common case.
  void decodeAll(double* values, std::size_t count) const {
    // The shortcuts must give what decode() gives. Either end of the range being finite sends the
    // block to the full rule.
    const bool ranged =
        validMin != -std::numeric_limits<double>::infinity() || validMax != std::numeric_limits<double>::infinity();
    // Nothing to mask or unpack, so the block is left as read.
    if (!packed && !ranged && missing.empty()) return;
    if (!packed && !ranged && missing.size() == 1) {
      const double fill = missing.front();
      // A NaN already in the data compares unequal to the fill and is kept as it is, as in
      // decode().
      for (std::size_t i = 0; i < count; ++i) values[i] = values[i] == fill ? nan : values[i];
      return;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = decode(values[i]);
  }
};

// Returned as double because the values it is compared with arrive as doubles from
// nc_get_var_double. Both sides must go through the same conversion for the equality test in
// decode() to hold.
double defaultFill(nc_type type) {
  switch (type) {
  case NC_BYTE: return NC_FILL_BYTE;
  case NC_UBYTE: return NC_FILL_UBYTE;
  case NC_SHORT: return NC_FILL_SHORT;
  case NC_USHORT: return NC_FILL_USHORT;
  case NC_INT: return NC_FILL_INT;
  case NC_UINT: return NC_FILL_UINT;
  // This fill is not exact as a double; it rounds to a neighbouring power of two. Stored fills
  // round the same way when read, so they still match.
  case NC_INT64: return static_cast<double>(NC_FILL_INT64);
  case NC_UINT64: return static_cast<double>(NC_FILL_UINT64);
  case NC_FLOAT: return static_cast<double>(NC_FILL_FLOAT);
  default: return NC_FILL_DOUBLE;
  }
}

// Gathers the masking and packing attributes into one rule, read once per variable so that later
// block reads need no attribute lookups.
ValueRule valueRule(const File& file, const Variable& variable) {
  ValueRule rule;
  std::vector<double> fill = file.numbers(variable.id, "_FillValue");
  if (!fill.empty()) {
    // Byte types get no default fill: with just 256 values, each may be real data, so a byte is
    // masked only on the word of an attribute.
    rule.missing.push_back(fill.front());
  } else if (variable.type != NC_BYTE && variable.type != NC_UBYTE) {
    // Without the attribute, values never written hold the type's default fill.
    NetcdfLock lock(netcdfMutex());
    // A variable defined without prefilling reports noFill. Its default fill value would then be
    // ordinary data and is not masked.
    int noFill = 0;
    if (nc_inq_var_fill(file.id(), variable.id, &noFill, nullptr) == NC_NOERR && !noFill)
      rule.missing.push_back(defaultFill(variable.type));
  }
  for (double value : file.numbers(variable.id, "missing_value")) rule.missing.push_back(value);
  std::vector<double> range = file.numbers(variable.id, "valid_range");
  // A valid_range with another number of values than two is ignored. valid_min and valid_max are
  // read after it, so where both forms exist they replace its ends.
  if (range.size() == 2) {
    rule.validMin = range[0];
    rule.validMax = range[1];
  }
  if (std::optional<double> low = file.number(variable.id, "valid_min")) rule.validMin = *low;
  if (std::optional<double> high = file.number(variable.id, "valid_max")) rule.validMax = *high;
  // Either attribute alone marks the variable as packed; the other keeps its neutral value, 1 for
  // the scale and 0 for the offset.
  if (std::optional<double> scale = file.number(variable.id, "scale_factor")) rule.scale = *scale, rule.packed = true;
  if (std::optional<double> offset = file.number(variable.id, "add_offset")) rule.offset = *offset, rule.packed = true;
  return rule;
}

// Every value of a variable; a FillVector for big ones, which the read fills whole.
template <typename Values = std::vector<double>>
Values readWhole(const File& file, const Variable& variable, std::size_t count) {
  // count must be the variable's full number of values. nc_get_var_double writes whatever the
  // variable holds and knows nothing of the buffer's size, so a count taken from another dimension
  // would overrun it. Callers check the shape first.
  Values values;
  kivo::sizeForFill(values, count);
  NetcdfLock lock(netcdfMutex());
  // An empty variable is not read at all; its result is simply empty.
  if (count > 0)
    check(nc_get_var_double(file.id(), variable.id, values.data()), file.path() + ": reading " + variable.name);
  return values;
}

// ---- topologies ----

struct Connectivity {
  // Points into the File's own list of variables, so it is valid for as long as that File lives.
  // Null means the mesh has no usable table of this kind.
  const Variable* variable = nullptr;
  int elementDimension = -1;
  std::size_t elements = 0, corners = 0;
  bool transposed = false; // stored (corner, element)
};

// A description without values: pointers into the File and dimension ids. Copies are cheap and
// share those pointers, so a copy can have its edges cleared without touching the original, but
// none may outlive the File.
struct Topology {
  const Variable* meshVariable = nullptr;
  std::string name;
  int dimension = 2;
  const Variable* x = nullptr;
  const Variable* y = nullptr;
  const Variable* z = nullptr;
  int nodeDimension = -1;
  Connectivity faces, edges;
  std::string skipReason; // why the mesh cannot be read; "" when it can
  std::vector<std::string> warnings;
};

enum class Axis { None, X, Y };

// Asks the attributes in order of how exact they are: standard_name, then units, then axis; the
// first that matches decides. None means the variable does not tell, and describe() then falls
// back on the order of the names.
Axis axisOf(const File& file, const Variable& variable) {
  const std::string standardName(trim(file.text(variable.id, "standard_name").value_or("")));
  for (std::string_view name : {"projection_x_coordinate", "longitude", "grid_longitude"})
    if (standardName == name) return Axis::X;
  for (std::string_view name : {"projection_y_coordinate", "latitude", "grid_latitude"})
    if (standardName == name) return Axis::Y;
  const std::string units(trim(file.text(variable.id, "units").value_or("")));
  for (std::string_view name : {"degrees_east", "degree_east", "degree_E", "degrees_E"})
    if (units == name) return Axis::X;
  for (std::string_view name : {"degrees_north", "degree_north", "degree_N", "degrees_N"})
    if (units == name) return Axis::Y;
  const std::string axis(trim(file.text(variable.id, "axis").value_or("")));
  if (axis == "X" || axis == "x") return Axis::X;
  if (axis == "Y" || axis == "y") return Axis::Y;
  return Axis::None;
}

bool hasDimension(const Variable& variable, int dimension) {
  return std::find(variable.dimensions.begin(), variable.dimensions.end(), dimension) != variable.dimensions.end();
}

// Finds the orientation of a connectivity variable: the element dimension is
// the one the mesh names, else the one its characteristic coordinates use,
// else the one other variables use (the corner dimension is used by none),
// else the first.
void orient(const File& file, const Topology& topology, Connectivity& connectivity, const char* dimensionAttribute,
            const char* coordinatesAttribute, int corners) {
  // Relies on the table having two dimensions, which connectivityVariable() has insisted on before
  // this is called.
  const Variable& variable = *connectivity.variable;
  const int first = variable.dimensions[0], second = variable.dimensions[1];
  // Stays -1 while undecided. Each step below runs only if the ones before it found nothing, so an
  // explicit attribute is never overruled by a guess.
  int element = -1;
  if (std::optional<std::string> named = file.text(topology.meshVariable->id, dimensionAttribute)) {
    const Dimension* dimension = file.dimensionNamed(trim(*named));
    // A named dimension counts only if the table really lies on it; otherwise the search goes on
    // as if none had been named.
    if (dimension && hasDimension(variable, dimension->id)) element = dimension->id;
  }
  if (element < 0) {
    for (const std::string& name : words(file.text(topology.meshVariable->id, coordinatesAttribute).value_or(""))) {
      const Variable* coordinate = file.variableNamed(name);
      if (coordinate && coordinate->dimensions.size() == 1 && hasDimension(variable, coordinate->dimensions[0])) {
        element = coordinate->dimensions[0];
        break;
      }
    }
  }
  // Faces pass 0 corners and skip this, as their corner count varies. For edges, a table of (2,
  // 40) gets its second dimension as elements. A (2, 2) table says nothing by its lengths and is
  // left to the next step.
  if (element < 0 && corners > 0) {
    // Edges: the dimension of length 2 is the corner dimension.
    const Dimension* a = file.dimension(first);
    const Dimension* b = file.dimension(second);
    if (a && b && a->length == static_cast<std::size_t>(corners) && b->length != static_cast<std::size_t>(corners))
      element = second;
  }
  if (element < 0) {
    int usesFirst = 0, usesSecond = 0;
    for (const Variable& other : file.variables()) {
      // Tables and topologies carry a cf_role and are left out of the count: another table sharing
      // the corner dimension would make that dimension look like one that holds data.
      if (other.id == variable.id || file.text(other.id, "cf_role")) continue;
      usesFirst += hasDimension(other, first);
      usesSecond += hasDimension(other, second);
    }
    element = usesSecond > 0 && usesFirst == 0 ? second : first;
  }
  connectivity.elementDimension = element;
  // The second test covers a table with the same dimension twice, which is read in the plain
  // (element, corner) order. For dimensions of length (4, 100) with the second as elements,
  // transposed is true, elements is 100 and corners is 4.
  connectivity.transposed = element == second && element != first;
  const Dimension* elementDimension = file.dimension(element);
  const Dimension* cornerDimension = file.dimension(connectivity.transposed ? first : second);
  connectivity.elements = elementDimension ? elementDimension->length : 0;
  connectivity.corners = cornerDimension ? cornerDimension->length : 0;
}

// The connectivity variable a mesh attribute names; a dangling name is a warning.
const Variable* connectivityVariable(const File& file, Topology& topology, const char* attribute) {
  // Null comes back in silence when the attribute is absent or blank, and with a warning when it
  // names something unusable. The caller decides whether that ends the mesh, as for faces, or just
  // leaves a part out, as for edges.
  std::optional<std::string> named = file.text(topology.meshVariable->id, attribute);
  if (!named || trim(*named).empty()) return nullptr;
  const Variable* variable = file.variableNamed(trim(*named));
  if (!variable) {
    topology.warnings.push_back(topology.name + ": " + attribute + " names " + std::string(trim(*named)) +
                                ", which is not in the file");
    return nullptr;
  }
  // Floating-point tables are let through; readIndices() converts them to integers.
  if (variable->dimensions.size() != 2 || !isNumeric(variable->type)) {
    topology.warnings.push_back(topology.name + ": " + attribute + " " + variable->name +
                                " is not a two-dimensional index table");
    return nullptr;
  }
  return variable;
}

// Fills the record step by step and returns early with a skipReason as soon as the mesh proves
// unreadable, instead of throwing: one bad mesh must not keep the others in the file from being
// read. Fields after the failing step keep their defaults, so test skipReason before using the
// rest.
Topology describe(const File& file, const Variable& meshVariable) {
  Topology topology;
  topology.meshVariable = &meshVariable;
  topology.name = meshVariable.name;
  const int id = meshVariable.id;
  const bool hasFaces = file.text(id, "face_node_connectivity").has_value();
  // Without topology_dimension, a mesh that names a face table counts as 2D and one that does not
  // as 1D.
  topology.dimension = static_cast<int>(file.integer(id, "topology_dimension").value_or(hasFaces ? 2 : 1));
  if (topology.dimension != 1 && topology.dimension != 2) {
    topology.skipReason = topology.name + " has topology dimension " + std::to_string(topology.dimension) +
                          "; only 1D and 2D meshes are read";
    return topology;
  }
  // Nodes in the coordinate space of a network are branch ids and offsets;
  // such a mesh is read only when its node coordinates also name x and y.
  std::string space;
  if (std::optional<std::string> named = file.text(id, "coordinate_space")) space = trim(*named);
  std::vector<const Variable*> coordinates;
  // One dangling or unsuitable name rejects the mesh, because dropping it could shift the roles of
  // the remaining coordinates.
  for (const std::string& name : words(file.text(id, "node_coordinates").value_or(""))) {
    const Variable* coordinate = file.variableNamed(name);
    if (!coordinate) {
      topology.skipReason = topology.name + ": node coordinate " + name + " is not in the file";
      return topology;
    }
    if (coordinate->dimensions.size() != 1 || !isNumeric(coordinate->type)) {
      topology.skipReason = topology.name + ": node coordinate " + name + " is not a one-dimensional numeric variable";
      return topology;
    }
    coordinates.push_back(coordinate);
  }
  if (coordinates.size() < 2) {
    topology.skipReason = topology.name + " names fewer than two node coordinates";
    return topology;
  }
  for (const Variable* coordinate : coordinates) {
    const Axis axis = axisOf(file, *coordinate);
    // The first coordinate for an axis wins. A second one claiming the same axis is left over and
    // may be picked as z below.
    if (axis == Axis::X && !topology.x) topology.x = coordinate;
    else if (axis == Axis::Y && !topology.y) topology.y = coordinate;
  }
  if (!space.empty()) {
    if (!topology.x || !topology.y) {
      topology.skipReason =
          topology.name + " has its nodes in the coordinate space of " + space + " (branch offsets, no x/y)";
      return topology;
    }
    coordinates = {topology.x, topology.y}; // the others are branches and offsets, not z
  }
  if (!topology.x || !topology.y) {
    // Warns when one axis was recognised and the other was not, since taking both in their order
    // may then contradict the one that was known. When neither tells, the order is used without a
    // warning.
    if (topology.x || topology.y)
      topology.warnings.push_back(topology.name + ": the node coordinates do not tell x from y; taken in their order");
    topology.x = coordinates[0];
    topology.y = coordinates[1];
  }
  // z is the first coordinate left after x and y; further ones are ignored. It stays null for a
  // flat mesh, whose vertices get z = 0.
  for (const Variable* coordinate : coordinates)
    if (coordinate != topology.x && coordinate != topology.y) {
      topology.z = coordinate;
      break;
    }
  // The other coordinates must lie on the same dimension, because buildGeometry() sizes its
  // buffers for all of them by this one length and reads each variable whole.
  topology.nodeDimension = topology.x->dimensions[0];
  for (const Variable* coordinate : {topology.y, topology.z})
    if (coordinate && coordinate->dimensions[0] != topology.nodeDimension) {
      topology.skipReason = topology.name + ": node coordinate " + coordinate->name + " is not on the node dimension";
      return topology;
    }

  // A 2D mesh that names no faces (a net file's network before its cells are
  // made) is its vertices and edges; one whose faces cannot be read is not read.
  if (topology.dimension == 2 && hasFaces) {
    // Faces are essential to a 2D mesh that names them, so an unusable table ends the description
    // here, while an unusable edge table further down costs only the edges.
    topology.faces.variable = connectivityVariable(file, topology, "face_node_connectivity");
    if (!topology.faces.variable) {
      topology.skipReason = topology.name + " has no usable face_node_connectivity";
      return topology;
    }
    orient(file, topology, topology.faces, "face_dimension", "face_coordinates", 0);
  }
  topology.edges.variable = connectivityVariable(file, topology, "edge_node_connectivity");
  if (topology.edges.variable) orient(file, topology, topology.edges, "edge_dimension", "edge_coordinates", 2);
  // buildElements() needs two corners to make an edge. The record is reset as a whole, so that
  // later code sees a mesh without edges and not a table it cannot use.
  if (topology.edges.variable && topology.edges.corners < 2) {
    topology.warnings.push_back(topology.name + ": " + topology.edges.variable->name +
                                " has fewer than two nodes per edge");
    topology.edges = Connectivity{};
  }
  // Reached with neither table when the attributes were absent or the edges were dropped above.
  // Such a mesh would be loose points and is not read.
  if (!topology.faces.variable && !topology.edges.variable)
    topology.skipReason = topology.name + " has no usable " +
                          (topology.dimension == 2 ? "face_node_connectivity" : "edge_node_connectivity");
  return topology;
}

// caseDiffers is written only when the variable has a cf_role, so callers set it to false first. A
// role in another case still counts as a mesh, and the flag lets the caller warn about it.
bool isMeshTopology(const File& file, const Variable& variable, bool& caseDiffers) {
  std::optional<std::string> role = file.text(variable.id, "cf_role");
  if (!role) return false;
  std::string_view value = trim(*role);
  caseDiffers = value != "mesh_topology";
  return value == "mesh_topology" || equalsIgnoringCase(value, "mesh_topology");
}

// Unreadable meshes stay in the list with their skipReason, so that callers can say why a mesh is
// missing. Warnings are stored and not raised here, because listing meshes goes through this too
// and should not repeat those of loading.
std::vector<Topology> topologies(const File& file) {
  std::vector<Topology> list;
  for (const Variable& variable : file.variables()) {
    bool caseDiffers = false;
    if (!isMeshTopology(file, variable, caseDiffers)) continue;
    list.push_back(describe(file, variable));
    if (caseDiffers) list.back().warnings.push_back(variable.name + ": cf_role is not written \"mesh_topology\"");
  }
  return list;
}

// ---- geometry ----

struct Geometry {
  std::vector<int> keptFaces; // original index of each face kept; empty when all were
  std::vector<int> keptEdges;
};

// Finds the number the file uses for its first node; buildElements() subtracts it from the stored
// indices. The attribute decides when it is there, otherwise the indices themselves do.
long long startIndexOf(const File& file, const Topology& topology, const Connectivity& connectivity,
                       const std::vector<long long>& indices, std::optional<long long> fill, std::size_t nodes) {
  if (std::optional<double> start = file.number(connectivity.variable->id, "start_index")) {
    // Written as a negated range so that NaN is refused too. The bound also keeps the value well
    // within what llround can return.
    if (!(*start >= -1e15 && *start <= 1e15))
      fail(Err_InvalidData,
           file.path() + ": " + connectivity.variable->name + " has start_index " + std::to_string(*start));
    return std::llround(*start);
  }
  // No attribute means 0-based; a table whose indices run exactly 1..nodes is 1-based.
  long long low = std::numeric_limits<long long>::max(), high = std::numeric_limits<long long>::min();
  // Fill values and indices outside 0..nodes are skipped, as padding would otherwise hide the real
  // extremes. If nothing is left, high keeps its starting minimum, the test below fails and 0 is
  // returned.
  for (long long index : indices) {
    if (fill && index == *fill) continue;
    if (index < 0 || index > static_cast<long long>(nodes)) continue;
    low = std::min(low, index);
    high = std::max(high, index);
  }
  // An index equal to the node count cannot occur in a valid 0-based table, which ends at nodes -
  // 1. With 5 nodes, indices 1 to 5 give 1; indices 1 to 4 could be either and are read as
  // 0-based.
  if (low >= 1 && high == static_cast<long long>(nodes) && nodes > 0) {
    warn(Warn_InvalidElements, topology.name + ": " + connectivity.variable->name +
                                   " has no start_index but its indices run from 1 to the node count; read as 1-based");
    return 1;
  }
  return 0;
}

std::vector<long long> readIndices(const File& file, const Connectivity& connectivity) {
  // Multiplied as doubles, since two large dimension lengths could overflow an integer product.
  // checkAffordable() then refuses an absurd size before the vector is allocated, at 8 bytes per
  // index.
  const double count = static_cast<double>(connectivity.elements) * static_cast<double>(connectivity.corners);
  checkAffordable(file, count * 8.0, connectivity.variable->name);
  std::vector<long long> indices(static_cast<std::size_t>(count));
  NetcdfLock lock(netcdfMutex());
  if (!indices.empty()) {
    const int code = nc_get_var_longlong(file.id(), connectivity.variable->id, indices.data());
    // Indices of floating types that do not fit are padding like any out-of-range index.
    if (code != NC_ERANGE) check(code, file.path() + ": reading " + connectivity.variable->name);
  }
  return indices;
}

// Builds the faces (or edges) of one connectivity table: an index is missing
// when it is the fill value or outside the nodes; corners after the first
// missing one are padding.
void buildElements(const File& file, const Topology& topology, const Connectivity& connectivity, std::size_t nodes,
                   int minimumCorners, KIVO_Mesh& mesh, std::vector<int>& kept) {
  // The whole table is held in memory, because startIndexOf() has to see all the indices before
  // the first can be interpreted.
  const std::vector<long long> indices = readIndices(file, connectivity);
  const std::optional<long long> fill = file.integer(connectivity.variable->id, "_FillValue");
  const long long start = startIndexOf(file, topology, connectivity, indices, fill, nodes);
  const int elements = checkedCount(file, connectivity.elements, connectivity.variable->name);
  const std::size_t corners = connectivity.corners;
  // The minimum of corners doubles as the kind of element: buildGeometry() passes 3 for faces and
  // 2 for edges.
  const bool faces = minimumCorners >= 3;
  // Both layouts are walked with the same two steps. For 3 faces of 4 corners, face 1 starts at 4
  // and its corners lie at 4, 5, 6, 7; transposed, it starts at 1 with stride 3 and they lie at 1,
  // 4, 7, 10.
  const std::size_t stride = connectivity.transposed ? static_cast<std::size_t>(elements) : 1;
  const std::size_t rowStep = connectivity.transposed ? 1 : corners;
  std::vector<int> corner;
  corner.reserve(corners);
  int dropped = 0, smallest = std::numeric_limits<int>::max(), largest = 0;
  // While nothing has been dropped, kept stays empty, which spares the index list for the common
  // file whose elements are all usable.
  bool allKept = true;
  kivo::GeometryVectors& vectors = mesh.editGeometry();
  if (faces) {
    // Reserves for at most four corners per face: a table as wide as its largest polygon is mostly
    // padding for the other faces. The vector still grows if more are needed.
    vectors.faceIndices.reserve(static_cast<std::size_t>(elements) * std::min<std::size_t>(corners, 4));
    vectors.faceOffsets.reserve(static_cast<std::size_t>(elements) + 1);
  } else {
    vectors.edgeStarts.reserve(static_cast<std::size_t>(elements));
    vectors.edgeEnds.reserve(static_cast<std::size_t>(elements));
  }
  kept.clear();
  for (int element = 0; element < elements; ++element) {
    corner.clear();
    const long long* row = indices.data() + static_cast<std::size_t>(element) * rowStep;
    for (std::size_t c = 0; c < corners; ++c) {
      const long long index = row[c * stride];
      // The start test comes before the subtraction, and the node count was checked to fit an int
      // in buildGeometry(), so the cast below loses nothing. For 5 nodes and start 1, the row {2,
      // 5, 3, -1} gives corners 1, 4, 2 and stops at -1.
      if ((fill && index == *fill) || index < start || index - start >= static_cast<long long>(nodes)) break;
      corner.push_back(static_cast<int>(index - start));
    }
    if (static_cast<int>(corner.size()) < minimumCorners) {
      ++dropped;
      // At the first drop the list is filled in with the elements before it. If element 2 is the
      // first to go, kept becomes {0, 1}, and element 3 then makes it {0, 1, 3}. Data read later
      // is looked up through these file indices.
      if (allKept) {
        allKept = false;
        for (int k = 0; k < element; ++k) kept.push_back(k);
      }
      continue;
    }
    if (!allKept) kept.push_back(element);
    if (faces) {
      vectors.faceIndices.insert(vectors.faceIndices.end(), corner.begin(), corner.end());
      // Stores where the face's corners end in faceIndices, so it must follow the insert.
      vectors.faceOffsets.push_back(static_cast<int>(vectors.faceIndices.size()));
      smallest = std::min(smallest, static_cast<int>(corner.size()));
      largest = std::max(largest, static_cast<int>(corner.size()));
    } else {
      vectors.edgeStarts.push_back(corner[0]);
      // Corners of an edge after the second are ignored.
      vectors.edgeEnds.push_back(corner[1]);
    }
  }
  // smallest still holds its starting maximum when no face was kept, hence the 0.
  if (faces) mesh.deriveFaceFacts(largest > 0 ? smallest : 0, largest);
  if (dropped > 0)
    warn(Warn_ElementWithInvalidNode, topology.name + ": " + std::to_string(dropped) + (faces ? " faces" : " edges") +
                                          " of " + connectivity.variable->name + " refer to missing nodes; dropped");
}

// Fills the mesh's vertices, faces and edges in that order and returns which elements were kept.
// That result has to reach DataReader: without it, values would be attached to the wrong elements
// once one was dropped.
Geometry buildGeometry(const File& file, const Topology& topology, KIVO_Mesh& mesh) {
  const Dimension* nodeDimension = file.dimension(topology.nodeDimension);
  const std::size_t nodes = nodeDimension ? nodeDimension->length : 0;
  // Called for its refusal alone: corner indices are stored as int, so the node count must fit
  // one.
  checkedCount(file, nodes, "the node dimension");
  // 24 bytes are the three doubles a vertex takes, so the check covers the output as well as the
  // coordinates read.
  checkAffordable(file, static_cast<double>(nodes) * 24.0, "the node dimension");
  using Coordinates = kivo::FillVector<double>;
  const Coordinates x = readWhole<Coordinates>(file, *topology.x, nodes);
  const Coordinates y = readWhole<Coordinates>(file, *topology.y, nodes);
  const Coordinates z = topology.z ? readWhole<Coordinates>(file, *topology.z, nodes) : Coordinates();
  // Each coordinate has its own rule, as x, y and z may differ in fill value and packing.
  const ValueRule xRule = valueRule(file, *topology.x), yRule = valueRule(file, *topology.y);
  const ValueRule zRule = topology.z ? valueRule(file, *topology.z) : ValueRule{};
  kivo::FillVector<double>& xyz = mesh.editGeometry().vertices;
  // Sized without relying on initial values: the loop below writes all three slots of each vertex.
  kivo::sizeForFill(xyz, nodes * 3);
  for (std::size_t i = 0; i < nodes; ++i) {
    xyz[3 * i] = xRule.decode(x[i]);
    xyz[3 * i + 1] = yRule.decode(y[i]);
    // A file without z gives 0, while a z that is marked missing gives NaN, so the two remain
    // distinguishable.
    xyz[3 * i + 2] = z.empty() ? 0.0 : zRule.decode(z[i]);
  }
  Geometry geometry;
  if (topology.faces.variable) buildElements(file, topology, topology.faces, nodes, 3, mesh, geometry.keptFaces);
  if (topology.edges.variable) buildElements(file, topology, topology.edges, nodes, 2, mesh, geometry.keptEdges);
  return geometry;
}

// ---- data variables ----

std::string_view locationName(KIVO_DataLocation location) {
  // These words are also compared with a variable's location attribute in classify(), not just
  // printed, so they must stay as UGRID spells them.
  switch (location) {
  case DataOnVertices: return "node";
  case DataOnFaces: return "face";
  case DataOnEdges: return "edge";
  default: return "volume";
  }
}

// Reads step `step` of one variable: one hyperslab over its element
// dimension (and its layer dimension for layered data).
class VariableReader {
public:
  // Works out the shape of one step from the variable's dimensions: which position is time, which
  // is the element, and how elements and layers are spaced. kept lists the file indices to
  // deliver; null or empty means every element. Later reads use just this stored shape and hold no
  // pointer to the Variable.
  VariableReader(std::shared_ptr<const File> file, const Variable& variable, int elementDimension, int timeDimension,
                 std::shared_ptr<const std::vector<int>> kept, int layerDimension = -1)
      : file_(std::move(file)), variable_(variable.id), name_(variable.name), rule_(valueRule(*file_, variable)),
        kept_(std::move(kept)) {
    // Tracks whether the element dimension comes before the layer dimension. Without a layer
    // dimension it stays true and layers_ stays 1, which makes the element stride 1.
    bool elementFirst = true, elementSeen = false;
    for (int dimension : variable.dimensions) {
      const Dimension* info = file_->dimension(dimension);
      const std::size_t length = info ? info->length : 0;
      if (dimension == timeDimension) {
        timePosition_ = static_cast<int>(counts_.size());
        // Time keeps its place in the hyperslab with length 1, so a read covers a single step.
        counts_.push_back(1);
        continue;
      }
      if (dimension == elementDimension) {
        elementPosition_ = static_cast<int>(counts_.size());
        elements_ = length;
        elementSeen = true;
      } else if (dimension == layerDimension) {
        layers_ = length;
        elementFirst = elementSeen;
      }
      // A dimension that is neither time, element nor layer also enters at full length. It makes
      // the product of the counts too large, which read() then refuses.
      counts_.push_back(length);
    }
    // Strides of an element and a layer in one step's values.
    elementStride_ = elementFirst ? layers_ : 1;
    // Set after the loop because both lengths must be known. With 5 faces and 3 layers, face 4 in
    // layer 1 is value 4 * 3 + 1 = 13 when faces come first in the file, and 4 + 1 * 5 = 9 when
    // layers do.
    layerStride_ = elementFirst ? 1 : elements_;
  }

  std::size_t elements() const { return elements_; }
  std::size_t layers() const { return layers_; }

  // Writes the values of `step` to out[(i * layers + j) * stride] for each
  // kept element i and layer j; layers in reverse file order when `reversed`.
  void read(std::size_t step, double* out, std::size_t stride, bool reversed = false) const {
    // The read delivers the product of the counts, so it must equal elements times layers;
    // otherwise the direct path below would write past what the caller made room for.
    std::size_t total = 1;
    for (std::size_t count : counts_) total *= count;
    if (total != elements_ * layers_)
      fail(Err_InvalidData, file_->path() + ": " + name_ + " is not one value per element and step");
    const bool someKept = kept_ && !kept_->empty();
    // The common case reads straight into the caller's values.
    if (stride == 1 && layers_ == 1 && !someKept) {
      readStep(step, out, total);
      rule_.decodeAll(out, total);
      return;
    }
    // Left uninitialised, as the read fills it whole.
    const auto raw = std::make_unique_for_overwrite<double[]>(total);
    readStep(step, raw.get(), total);
    // With kept = {0, 1, 3}, output element 2 comes from file element 3. The result is as long as
    // the kept list, not as the file's dimension.
    const std::size_t count = someKept ? kept_->size() : elements_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t element = someKept ? static_cast<std::size_t>((*kept_)[i]) : i;
      for (std::size_t j = 0; j < layers_; ++j) {
        // Reversal changes the layer read, not the place written: with 3 layers, output layer 0
        // takes file layer 2.
        const std::size_t layer = reversed ? layers_ - 1 - j : j;
        out[(i * layers_ + j) * stride] = rule_.decode(raw[element * elementStride_ + layer * layerStride_]);
      }
    }
  }

  // Can elements be read in ranges? One value per element and step, none left out.
  bool readsRanges() const {
    // A range has to be one contiguous run in the file that maps straight to mesh elements.
    // Dropped elements break that mapping, and layers or extra dimensions put more than one value
    // on an element.
    std::size_t total = 1;
    for (std::size_t count : counts_) total *= count;
    return layers_ == 1 && !(kept_ && !kept_->empty()) && total == elements_ && elementPosition_ >= 0;
  }
  // Elements [first, first + count) of `step` to out[i * stride] (readsRanges() only).
  void readRange(std::size_t step, std::size_t first, std::size_t count, double* out, std::size_t stride) const {
    // Starts from the shape of a full step and narrows the element dimension to [first, first +
    // count). The range is not checked against the element count here.
    std::vector<std::size_t> start(counts_.size(), 0), counts = counts_;
    if (timePosition_ >= 0) start[static_cast<std::size_t>(timePosition_)] = step;
    start[static_cast<std::size_t>(elementPosition_)] = first;
    counts[static_cast<std::size_t>(elementPosition_)] = count;
    std::unique_ptr<double[]> spread;
    double* raw = out;
    // Interleaved output cannot be read into directly: with stride 2, x goes to slots 0, 2, 4 and
    // y to 1, 3, 5, and a contiguous read would overwrite the other component. The values are read
    // aside and then spread out.
    if (stride != 1) {
      spread = std::make_unique_for_overwrite<double[]>(count);
      raw = spread.get();
    }
    {
      // The lock covers just the library call; decoding works on memory and needs no lock.
      NetcdfLock lock(netcdfMutex());
      check(nc_get_vara_double(file_->id(), variable_, start.data(), counts.data(), raw),
            file_->path() + ": reading step " + std::to_string(step) + " of " + name_);
    }
    rule_.decodeAll(raw, count);
    if (stride != 1)
      for (std::size_t i = 0; i < count; ++i) out[i * stride] = raw[i];
  }
  void checkUnchanged() const { file_->checkUnchanged(); }

private:
  // Reads one raw step, without masking, into room for total values. step is not used when the
  // variable has no time dimension, so static data reads the same values for whichever step is
  // asked.
  void readStep(std::size_t step, double* raw, std::size_t total) const {
    NetcdfLock lock(netcdfMutex());
    // Reads happen long after the file was opened, and a file replaced in between would give
    // values that do not belong to the mesh already built.
    file_->checkUnchanged();
    std::vector<std::size_t> start(counts_.size(), 0);
    if (timePosition_ >= 0) start[static_cast<std::size_t>(timePosition_)] = step;
    if (total > 0)
      check(nc_get_vara_double(file_->id(), variable_, start.data(), counts_.data(), raw),
            file_->path() + ": reading step " + std::to_string(step) + " of " + name_);
  }

  // Must be declared before rule_: members are initialised in declaration order, and the
  // constructor reads the rule through file_ after moving its parameter away.
  std::shared_ptr<const File> file_;
  int variable_;
  std::string name_;
  ValueRule rule_;
  std::shared_ptr<const std::vector<int>> kept_;
  // The hyperslab's shape in the file's order of dimensions, with 1 for time. It must keep that
  // order, as libnetcdf matches counts to dimensions by position.
  std::vector<std::size_t> counts_;
  int timePosition_ = -1, elementPosition_ = -1;
  // layers_ is 1 for data without layers, so the same size and stride formulas serve both kinds.
  std::size_t elements_ = 0, layers_ = 1;
  std::size_t elementStride_ = 1, layerStride_ = 1;
};

// The vertical levels of a layer dimension: interfaces (one more than the
// layers) as sigma values with the variables of the CF formula
// z = eta + sigma * (depth + eta), or as fixed z levels.
struct LayerLevels {
  // One value more than there are layers. They already point upward: levels the file counts
  // downward have had their sign changed.
  std::vector<double> interfaces; // in file order
  bool sigma = false;
  // Shared readers and not values: the water level may change per step, so both are read when a
  // step is loaded.
  std::shared_ptr<const VariableReader> eta, depth; // on the faces, for sigma levels
  int etaTimeDimension = -1;
  bool reversed = false; // the file lists layers from the bottom up; Kivo's go down from the top
};

struct Candidate {
  const Variable* variable;
  KIVO_DataLocation location;
  int elementDimension;
  int timeDimension; // -1 for static data
  std::string standardName;
  // Set on both halves of a vector, so that a variable joins at most one pair.
  bool paired = false;
  int layerDimension = -1;
  // Null unless the data has layers; addGroup() takes it as the sign to put the values on volumes.
  std::shared_ptr<const LayerLevels> levels;
};

// Time axes: the variable on each time dimension, decoded once.
struct TimeAxis {
  // Already converted from the file's unit.
  std::vector<double> hours;
  std::string referenceTime;
};

class DataReader {
public:
  DataReader(std::shared_ptr<const File> file, const Topology& topology, const std::vector<Topology>& all,
             const KIVO_Mesh& mesh, const Geometry& geometry)
      : file_(std::move(file)), topology_(topology), mesh_(mesh) {
    // The lists are copied into shared ownership because dataset loaders use them after both the
    // Geometry and this object are gone. They stay null when nothing was dropped.
    if (!geometry.keptFaces.empty()) keptFaces_ = std::make_shared<const std::vector<int>>(geometry.keptFaces);
    if (!geometry.keptEdges.empty()) keptEdges_ = std::make_shared<const std::vector<int>>(geometry.keptEdges);
    // Receives the topologies of the whole file, not just the chosen one: the coordinates and
    // tables of the other meshes are not data either.
    collectOwnVariables(all);
  }

  // Classifies the variables, pairs the components, then adds groups. Pairing needs the full list
  // of candidates first, since a y component may stand anywhere in the file, even before its x.
  void addGroups(KIVO_Mesh& mesh) {
    std::vector<Candidate> candidates;
    for (const Variable& variable : file_->variables())
      if (std::optional<Candidate> candidate = classify(variable)) candidates.push_back(*candidate);
    // Pair the vector components first, then add the groups in file order.
    std::vector<int> partner(candidates.size(), -1);
    std::vector<std::string> vectorNames(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].paired) continue;
      // Searches from the start and not from i + 1, because pairs() is directional: candidate i
      // must be the x component and j the y.
      for (std::size_t j = 0; j < candidates.size(); ++j)
        if (j != i && !candidates[j].paired && pairs(candidates[i], candidates[j], vectorNames[i])) {
          partner[i] = static_cast<int>(j);
          candidates[i].paired = candidates[j].paired = true;
          break;
        }
    }
    std::vector<bool> isSecond(candidates.size(), false);
    for (int j : partner)
      if (j >= 0) isSecond[static_cast<std::size_t>(j)] = true;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // The y component gets no group of its own; the vector appears at the place of its x
      // component in file order.
      if (isSecond[i]) continue;
      addGroup(mesh, candidates[i], partner[i] >= 0 ? &candidates[static_cast<std::size_t>(partner[i])] : nullptr,
               vectorNames[i]);
    }
  }

private:
  void collectOwnVariables(const std::vector<Topology>& all) {
    for (const Topology& topology : all) {
      own_.insert(topology.meshVariable->id);
      for (const std::string& attribute : file_->attributeNames(topology.meshVariable->id)) {
        std::string_view key = attribute;
        // Selected by ending, so that coordinates and tables of kinds this reader does not build,
        // such as face_face_connectivity, are kept out of the data as well.
        if (!key.ends_with("_coordinates") && !key.ends_with("_connectivity")) continue;
        for (const std::string& name : words(file_->text(topology.meshVariable->id, attribute.c_str()).value_or("")))
          if (const Variable* variable = file_->variableNamed(name)) {
            own_.insert(variable->id);
            // Bounds of coordinates (face outlines, edge ends) are geometry too.
            if (std::optional<std::string> bounds = file_->text(variable->id, "bounds"))
              if (const Variable* outline = file_->variableNamed(trim(*bounds))) own_.insert(outline->id);
          }
      }
    }
  }

  int elementDimension(KIVO_DataLocation location) const {
    switch (location) {
    case DataOnVertices: return topology_.nodeDimension;
    // A missing table gives -1, which no variable's dimension matches, so data on that location is
    // simply not found.
    case DataOnFaces: return topology_.faces.variable ? topology_.faces.elementDimension : -1;
    case DataOnEdges: return topology_.edges.variable ? topology_.edges.elementDimension : -1;
    default: return -1;
    }
  }

  // Counts come from the built mesh, after unusable elements were dropped, and can be smaller than
  // the file's dimension.
  int elementCount(KIVO_DataLocation location) const {
    switch (location) {
    case DataOnVertices: return mesh_.vertexCount();
    case DataOnFaces: return mesh_.faceCount();
    case DataOnEdges: return mesh_.edgeCount();
    default: return 0;
    }
  }

  bool isTimeDimension(int dimension) {
    // The unlimited dimension counts as time even without a time variable; its steps are then
    // numbered.
    if (dimension == file_->unlimitedDimension()) return true;
    // The second test catches time variables marked by standard_name or axis whose units give no
    // reference date. A variable that merely shares the dimension's name is not enough, or a layer
    // index would pass for time.
    return !axis(dimension).referenceTime.empty() || timeVariable(dimension, true) != nullptr;
  }

  // The coordinate variable of a time dimension: CF time units first, then
  // the variable named like the dimension.
  const Variable* timeVariable(int dimension, bool timeUnitsOnly) const {
    // Remembers the variable named like the dimension as a second choice while the search goes on,
    // so a real time variable later in the file still wins.
    const Variable* named = nullptr;
    for (const Variable& variable : file_->variables()) {
      if (variable.dimensions.size() != 1 || variable.dimensions[0] != dimension || !isNumeric(variable.type)) continue;
      if (parseTimeUnits(file_->text(variable.id, "units").value_or("")).isTime ||
          file_->text(variable.id, "standard_name").value_or("") == "time" ||
          file_->text(variable.id, "axis").value_or("") == "T")
        return &variable;
      const Dimension* info = file_->dimension(dimension);
      if (info && variable.name == info->name) named = &variable;
    }
    return timeUnitsOnly ? nullptr : named;
  }

  // Returns a reference into the cache. std::map keeps its entries in place when others are added,
  // so the reference stays good while further axes are decoded.
  const TimeAxis& axis(int dimension) {
    auto found = axes_.find(dimension);
    if (found != axes_.end()) return found->second;
    TimeAxis axis;
    const Dimension* info = file_->dimension(dimension);
    const std::size_t steps = info ? info->length : 0;
    // Charges far more than the 8 bytes of a time value, because each step also becomes a dataset
    // object in each group on this dimension.
    checkAffordable(*file_, static_cast<double>(steps) * 512.0, "time dimension " + (info ? info->name : ""));
    if (const Variable* variable = timeVariable(dimension, false)) {
      TimeUnits units = parseTimeUnits(file_->text(variable->id, "units").value_or(""));
      const ValueRule rule = valueRule(*file_, *variable);
      axis.hours = readWhole(*file_, *variable, steps);
      // Decoded first and then scaled to hours: with 24 hours per unit, a stored 1.5 becomes 36. A
      // missing time stays NaN.
      for (double& value : axis.hours) value = rule.decode(value) * units.hoursPerUnit;
      axis.referenceTime = units.referenceTime;
    } else {
      // No time values: steps are numbered in hours.
      for (std::size_t i = 0; i < steps; ++i) axis.hours.push_back(static_cast<double>(i));
    }
    return axes_.emplace(dimension, std::move(axis)).first->second;
  }

  bool isVertical(const Variable& variable) const {
    // One sign is enough, since files differ in which of these attributes they write.
    const std::string name(trim(file_->text(variable.id, "standard_name").value_or("")));
    return file_->text(variable.id, "formula_terms") || file_->text(variable.id, "positive") ||
           trim(file_->text(variable.id, "axis").value_or("")) == "Z" || name == "ocean_sigma_coordinate" ||
           name == "altitude" || name == "height" || name == "depth";
  }

  // The levels of a layer dimension of face data, or null when they cannot be computed.
  std::shared_ptr<const LayerLevels> layerLevels(int layerDimension, int elementDimension) {
    const auto cached = levels_.find(layerDimension);
    if (cached != levels_.end()) return cached->second;
    std::shared_ptr<const LayerLevels> found = computeLayerLevels(layerDimension, elementDimension);
    // A failed search is cached as null too, so the variables of one unusable layer dimension do
    // not repeat it.
    levels_.emplace(layerDimension, found);
    return found;
  }

  std::shared_ptr<const LayerLevels> computeLayerLevels(int layerDimension, int elementDimension) {
    const Dimension* info = file_->dimension(layerDimension);
    // An empty dimension has no levels, and the upper bound keeps a long dimension of another kind
    // from being treated as layers.
    if (!info || info->length == 0 || info->length > 100000) return nullptr;
    const std::size_t layers = info->length;
    const Variable* coordinate = nullptr;
    for (const Variable& variable : file_->variables())
      if (variable.dimensions == std::vector<int>{layerDimension} && isNumeric(variable.type) && isVertical(variable)) {
        coordinate = &variable;
        break;
      }
    auto levels = std::make_shared<LayerLevels>();
    const Variable* source = coordinate;
    // Interfaces from the bounds of the layer coordinate ...
    if (coordinate)
      if (std::optional<std::string> boundsName = file_->text(coordinate->id, "bounds"))
        if (const Variable* bounds = file_->variableNamed(trim(*boundsName));
            bounds && bounds->dimensions.size() == 2 && bounds->dimensions[0] == layerDimension &&
            file_->dimension(bounds->dimensions[1]) && file_->dimension(bounds->dimensions[1])->length == 2) {
          // The bounds hold two values per layer and are taken to join up, each layer ending where
          // the next begins. So the first value of every pair plus the last value of all gives the
          // interfaces: {0, -0.2}, {-0.2, -1} becomes 0, -0.2, -1.
          const std::vector<double> pairs = readWhole(*file_, *bounds, 2 * layers);
          for (std::size_t k = 0; k < layers; ++k) levels->interfaces.push_back(pairs[2 * k]);
          levels->interfaces.push_back(pairs[2 * layers - 1]);
        }
    // ... or from a vertical coordinate on a dimension of one more.
    if (levels->interfaces.empty())
      for (const Variable& variable : file_->variables()) {
        if (variable.dimensions.size() != 1 || !isNumeric(variable.type) || !isVertical(variable)) continue;
        const Dimension* along = file_->dimension(variable.dimensions[0]);
        if (!along || along->length != layers + 1) continue;
        // When the layers have a coordinate of their own, the interfaces must be of the same kind;
        // otherwise sigma layers could be given z levels that happen to have the right length.
        if (coordinate && file_->text(variable.id, "standard_name") != file_->text(coordinate->id, "standard_name"))
          continue;
        levels->interfaces = readWhole(*file_, variable, layers + 1);
        // From here the interface variable's attributes decide between sigma and z, as its values
        // are the ones used.
        source = &variable;
        break;
      }
    if (levels->interfaces.empty()) return nullptr;
    const std::string standardName(trim(file_->text(source->id, "standard_name").value_or("")));
    if (standardName == "ocean_sigma_coordinate") {
      std::string formula = file_->text(source->id, "formula_terms").value_or("");
      // The formula may be written on the layer coordinate alone, so that one is asked when the
      // interfaces carry none.
      if (formula.empty() && coordinate) formula = file_->text(coordinate->id, "formula_terms").value_or("");
      const std::vector<std::string> terms = words(formula);
      const Variable* eta = nullptr;
      const Variable* depth = nullptr;
      // Terms come as label and name in turn, as in "sigma: s eta: e depth: d"; the bound leaves
      // out a last label with no name after it.
      for (std::size_t i = 0; i + 1 < terms.size(); ++i) {
        if (terms[i] == "eta:") eta = file_->variableNamed(terms[i + 1]);
        if (terms[i] == "depth:") depth = file_->variableNamed(terms[i + 1]);
      }
      if (!eta || !depth || !isNumeric(eta->type) || !isNumeric(depth->type)) return nullptr;
      // The formula is evaluated per face, so the depth must be one value per face and the water
      // level one per face, with at most one dimension more.
      if (depth->dimensions != std::vector<int>{elementDimension} || !hasDimension(*eta, elementDimension) ||
          eta->dimensions.size() > 2)
        return nullptr;
      for (int dimension : eta->dimensions)
        if (dimension != elementDimension) levels->etaTimeDimension = dimension;
      levels->sigma = true;
      // Given the same kept faces as the data, so that entry i of eta, depth and values belongs to
      // the same face.
      levels->eta =
          std::make_shared<const VariableReader>(file_, *eta, elementDimension, levels->etaTimeDimension, keptFaces_);
      levels->depth = std::make_shared<const VariableReader>(file_, *depth, elementDimension, -1, keptFaces_);
    } else {
      const bool down = trim(file_->text(source->id, "positive").value_or("")) == "down" || standardName == "depth";
      // Depths become heights: 0, 5, 20 turns into 0, -5, -20. Sigma levels do not pass here.
      if (down)
        for (double& level : levels->interfaces) level = -level;
    }
    // Has to follow the sign change, which turns the order around. Interfaces -1, -0.5, 0 rise, so
    // the file goes from the bottom up and reversed is true.
    levels->reversed = levels->interfaces.front() < levels->interfaces.back();
    return levels;
  }

  // The time of data without a time dimension: a scalar coordinate variable
  // (named by the `coordinates` attribute) with time units.
  std::optional<TimeAxis> scalarTimeCoordinate(const Variable& variable) const {
    // The first time-like scalar wins; other scalars named there, such as a height, are passed
    // over.
    for (const std::string& name : words(file_->text(variable.id, "coordinates").value_or(""))) {
      const Variable* coordinate = file_->variableNamed(name);
      if (!coordinate || !coordinate->dimensions.empty() || !isNumeric(coordinate->type)) continue;
      const std::string units = file_->text(coordinate->id, "units").value_or("");
      const TimeUnits parsed = parseTimeUnits(units);
      const bool timeLike = parsed.isTime || file_->text(coordinate->id, "standard_name").value_or("") == "time" ||
                            file_->text(coordinate->id, "axis").value_or("") == "T";
      if (!timeLike) continue;
      TimeAxis axis;
      axis.hours.push_back(valueRule(*file_, *coordinate).decode(readWhole(*file_, *coordinate, 1)[0]) *
                           parsed.hoursPerUnit);
      axis.referenceTime = parsed.referenceTime;
      return axis;
    }
    return std::nullopt;
  }

  // Decides whether a variable is data for this mesh and which dimension plays which role.
  // Variables that are plainly something else are left out in silence; data that belongs here but
  // cannot be read is left out with a warning.
  std::optional<Candidate> classify(const Variable& variable) {
    if (own_.count(variable.id) || !isNumeric(variable.type) || variable.dimensions.empty()) return std::nullopt;
    if (file_->text(variable.id, "cf_role")) return std::nullopt;
    // Vertical coordinates (sigma or z levels) describe layers; they are not data.
    if (file_->text(variable.id, "formula_terms")) return std::nullopt;
    if (std::optional<std::string> name = file_->text(variable.id, "standard_name");
        name && name->find("_coordinate") != std::string::npos && name->starts_with("ocean_"))
      return std::nullopt;
    // Coordinate variables (time, index variables) are axes, not data.
    if (variable.dimensions.size() == 1) {
      const Dimension* only = file_->dimension(variable.dimensions[0]);
      if (only && only->name == variable.name) return std::nullopt;
    }
    // A dimension named twice leaves no single element index (and no hyperslab of one step).
    for (std::size_t a = 0; a < variable.dimensions.size(); ++a)
      for (std::size_t b = a + 1; b < variable.dimensions.size(); ++b)
        if (variable.dimensions[a] == variable.dimensions[b]) return std::nullopt;
    const std::string meshName(trim(file_->text(variable.id, "mesh").value_or("")));
    const std::string locationText(trim(file_->text(variable.id, "location").value_or("")));
    Candidate candidate{&variable, DataInvalidLocation, -1, -1, {}, false, -1, nullptr};
    for (KIVO_DataLocation location : {DataOnVertices, DataOnFaces, DataOnEdges}) {
      const int dimension = elementDimension(location);
      if (dimension >= 0 && hasDimension(variable, dimension)) {
        // With a node and a face dimension together, for example, there is no single element a
        // value belongs to.
        if (candidate.location != DataInvalidLocation) return std::nullopt; // on two element dimensions
        candidate.location = location;
        candidate.elementDimension = dimension;
      }
    }
    if (candidate.location == DataInvalidLocation) {
      // Labelled for this mesh but on a dimension of the same length and another name.
      if (meshName != topology_.name) return std::nullopt;
      for (KIVO_DataLocation location : {DataOnVertices, DataOnFaces, DataOnEdges}) {
        const int dimension = elementDimension(location);
        const Dimension* own = file_->dimension(dimension);
        // A location the mesh lacks has the element dimension -1, for which file_->dimension gives
        // null, and is passed over here.
        if (locationText != locationName(location) || !own) continue;
        for (int other : variable.dimensions) {
          const Dimension* info = file_->dimension(other);
          // Time dimensions are excluded, since a time axis may by chance be as long as the mesh
          // has elements.
          if (info && info->length == own->length && !isTimeDimension(other)) {
            warn(Warn_InvalidElements, variable.name + " lies on dimension " + info->name + ", not " + own->name +
                                           "; read as data on " + std::string(locationName(location)) + "s of " +
                                           topology_.name);
            candidate.location = location;
            candidate.elementDimension = other;
            break;
          }
        }
        if (candidate.location != DataInvalidLocation) break;
      }
      if (candidate.location == DataInvalidLocation) return std::nullopt;
    } else if (!locationText.empty() && locationText != locationName(candidate.location) &&
               meshName == topology_.name) {
      // The dimension decides and the attribute is overruled, because the number of values follows
      // the dimension.
      warn(Warn_InvalidElements, variable.name + " says location " + locationText + " but lies on the " +
                                     std::string(locationName(candidate.location)) + "s of " + topology_.name);
    }
    // The remaining dimensions must each find a role. The first time-like one becomes time, and
    // for face data one more may be layers; (time, face, layer) passes, while (time, face, class)
    // is skipped unless levels can be computed for the class dimension.
    for (int dimension : variable.dimensions) {
      if (dimension == candidate.elementDimension) continue;
      if (candidate.timeDimension < 0 && isTimeDimension(dimension)) {
        candidate.timeDimension = dimension;
        continue;
      }
      if (candidate.layerDimension < 0 && candidate.location == DataOnFaces) {
        if (std::shared_ptr<const LayerLevels> levels = layerLevels(dimension, candidate.elementDimension)) {
          candidate.layerDimension = dimension;
          candidate.levels = std::move(levels);
          continue;
        }
      }
      const Dimension* info = file_->dimension(dimension);
      warn(Warn_InvalidElements, variable.name + " has the extra dimension " + (info ? info->name : std::string("?")) +
                                     " (layers or classes) without vertical levels that can be computed; skipped");
      return std::nullopt;
    }
    // Levels and values of a step are read with the same step number, which only makes sense on
    // the same time dimension.
    if (candidate.levels && candidate.levels->sigma && candidate.levels->etaTimeDimension >= 0 &&
        candidate.levels->etaTimeDimension != candidate.timeDimension) {
      warn(Warn_InvalidElements, variable.name + ": its sigma levels' water level is on another time axis; skipped");
      return std::nullopt;
    }
    candidate.standardName = std::string(trim(file_->text(variable.id, "standard_name").value_or("")));
    return candidate;
  }

  // Names equal but for one letter that is x and y, or u and v, in either case.
  static bool componentNames(std::string_view x, std::string_view y) {
    // Equal lengths let the names be compared letter by letter. "u10" and "v10" pass; "data1_x"
    // and "data3_x" differ in one place too, but in digits.
    if (x.size() != y.size()) return false;
    std::size_t differences = 0, at = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) ++differences, at = i;
    if (differences != 1) return false;
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(x[at])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(y[at])));
    return (a == 'x' && b == 'y') || (a == 'u' && b == 'v');
  }

  // x/y components: standard names with _x_/_y_ (or x_/y_, eastward_/northward_),
  // or variable names ending in ucx/ucy, _x/_y.
  static bool pairs(const Candidate& x, const Candidate& y, std::string& vectorName) {
    // Equal dimensions in the same order give both components the same steps and elements, which
    // reading them with one step number relies on.
    if (x.location != y.location || x.variable->dimensions != y.variable->dimensions) return false;
    const std::string& a = x.standardName;
    const std::string& b = y.standardName;
    // Replaces a marker and returns "" when it is absent. "sea_water_x_velocity" becomes
    // "sea_water_y_velocity", which must equal the other variable's standard name; the shared name
    // is then "sea_water_velocity". With prefix set, the marker counts only at the start.
    auto swapped = [](const std::string& text, std::string_view from, std::string_view to, bool prefix) -> std::string {
      const std::size_t at = prefix ? (text.starts_with(from) ? 0 : std::string::npos) : text.find(from);
      if (at == std::string::npos) return "";
      return text.substr(0, at) + std::string(to) + text.substr(at + from.size());
    };
    std::string shared;
    if (!a.empty() && !b.empty()) {
      if (std::string other = swapped(a, "_x_", "_y_", false); !other.empty() && other == b)
        shared = swapped(a, "_x_", "_", false);
      else if (std::string other2 = swapped(a, "x_", "y_", true); !other2.empty() && other2 == b) shared = a.substr(2);
      else if (std::string other3 = swapped(a, "eastward_", "northward_", true); !other3.empty() && other3 == b)
        shared = a.substr(9);
    }
    const std::string& p = x.variable->name;
    const std::string& q = y.variable->name;
    // Both names must be the same up to their endings, and something must remain before them.
    // "mesh2d_ucx" and "mesh2d_ucy" give "mesh2d_", to which "uc" is added back below.
    auto stem = [&](std::string_view xEnd, std::string_view yEnd) -> std::optional<std::string> {
      if (p.size() > xEnd.size() && q.size() == p.size() && p.ends_with(xEnd) && q.ends_with(yEnd) &&
          p.compare(0, p.size() - xEnd.size(), q, 0, q.size() - yEnd.size()) == 0)
        return p.substr(0, p.size() - xEnd.size());
      return std::nullopt;
    };
    std::optional<std::string> byName = stem("ucx", "ucy");
    if (byName) *byName += "uc";
    else byName = stem("_x", "_y");
    // Standard names alone pair two variables only when their names differ in
    // one component letter (u/v, x/y): "data1_x" and "data3_x" stay scalars.
    if (!shared.empty() && !byName && !componentNames(p, q)) shared.clear();
    if (shared.empty() && !byName) return false;
    // The stem of the variable names is preferred to the standard name, as it still tells apart
    // several vectors of the same quantity.
    if (byName) {
      vectorName = *byName;
    } else {
      // The x variable's name without its component letter (u, x), else the shared standard name.
      std::string name = p;
      // Longer endings come first, so "wind_u" loses "_u" in one go. A name with nothing to cut,
      // such as "u10", falls back on the shared standard name.
      for (std::string_view end : {"_u", "_x", "u", "x"})
        if (name.size() > end.size() && name.ends_with(end)) {
          name.resize(name.size() - end.size());
          break;
        }
      while (!name.empty() && name.back() == '_') name.pop_back();
      vectorName = name == p || name.empty() ? shared : name;
    }
    return true;
  }

  void addGroup(KIVO_Mesh& mesh, const Candidate& first, const Candidate* second, const std::string& vectorName) {
    const std::shared_ptr<const std::vector<int>> kept = first.location == DataOnFaces   ? keptFaces_
                                                         : first.location == DataOnEdges ? keptEdges_
                                                                                         : nullptr;
    // The readers hold what later loading needs, so the group works after DataReader is gone. They
    // look up attributes here but read no values yet.
    auto xReader = std::make_shared<const VariableReader>(file_, *first.variable, first.elementDimension,
                                                          first.timeDimension, kept, first.layerDimension);
    std::shared_ptr<const VariableReader> yReader;
    if (second)
      yReader = std::make_shared<const VariableReader>(file_, *second->variable, second->elementDimension,
                                                       second->timeDimension, kept, second->layerDimension);
    const int count = elementCount(first.location);
    // Compared only when nothing was dropped: a reader counts the elements in the file, and with a
    // kept list that number is rightly larger than the mesh's.
    if (xReader->elements() != static_cast<std::size_t>(count) && (!kept || kept->empty())) {
      warn(Warn_InvalidElements, first.variable->name + " has " + std::to_string(xReader->elements()) +
                                     " values where " + topology_.name + " has " + std::to_string(count) + "; skipped");
      return;
    }
    const bool layered = first.levels != nullptr;
    KIVO_DatasetGroup* group = mesh.addGroup(second ? vectorName : first.variable->name,
                                             layered ? DataOnVolumes : first.location, second == nullptr);
    group->driverName = "Ugrid";
    group->uri = file_->path();
    // Every text attribute but those that tie the variable to the mesh is group metadata.
    const int id = first.variable->id;
    for (const std::string& key : file_->attributeNames(id)) {
      if (key == "mesh" || key == "location" || key == "coordinates" || key == "grid_mapping" || key == "bounds" ||
          key == "formula_terms" || key == "cf_role")
        continue;
      // Numeric attributes have no text and are left out of the metadata. For a vector, the
      // attributes come from the x component.
      std::optional<std::string> value = file_->text(id, key.c_str());
      if (!value) continue;
      if (key == "standard_name" && second) {
        // The vector's own name: the component marker taken out.
        std::string standardName = *value;
        for (auto [from, to] :
             {std::pair<std::string_view, std::string_view>{"_x_", "_"}, {"x_", ""}, {"eastward_", ""}}) {
          // Prefix markers count at position 0 only: "x_" also occurs inside "max_speed", which
          // must stay whole. "sea_water_x_velocity" becomes "sea_water_velocity".
          const std::size_t at = standardName.find(from);
          if (at != std::string::npos && (from == "_x_" || at == 0)) {
            standardName = standardName.substr(0, at) + std::string(to) + standardName.substr(at + from.size());
            break;
          }
        }
        value = standardName;
      }
      group->metadata.set(key, *value);
    }

    // Data without a time dimension or a scalar time coordinate is one step at hour 0.
    std::vector<double> hours{0.0};
    if (first.timeDimension >= 0) {
      const TimeAxis& timeAxis = axis(first.timeDimension);
      hours = timeAxis.hours;
      group->referenceTime = timeAxis.referenceTime;
      group->timeAxisInFile = true;
    } else if (std::optional<TimeAxis> scalarTime = scalarTimeCoordinate(*first.variable)) {
      hours = scalarTime->hours;
      group->referenceTime = scalarTime->referenceTime;
    }
    const std::size_t components = second ? 2 : 1;
    if (layered) {
      addLayeredSteps(*group, hours, count, xReader, yReader, first.levels);
      return;
    }
    // One window serves all the steps of the group, and it is given the means to check that the
    // file has not changed, which readRange() does not do itself.
    auto window = std::make_shared<ValueWindow>([xReader] { xReader->checkUnchanged(); });
    for (std::size_t step = 0; step < hours.size(); ++step) {
      auto dataset = std::make_unique<KIVO_Dataset>();
      dataset->group = group;
      dataset->time = hours[step];
      dataset->valueCount = count;
      dataset->loaded = false;
      // Captures shared readers by value, and through them the open File, which stays open as long
      // as a dataset can still be loaded. DataReader itself is not captured.
      dataset->loader = [xReader, yReader, step, count, components](KIVO_Dataset& target) {
        kivo::FillVector<double> values(static_cast<std::size_t>(count) * components); // every component read
        if (!values.empty()) {
          // Components are interleaved, x0 y0 x1 y1: both reads use the number of components as
          // stride, and y starts one slot later.
          xReader->read(step, values.data(), components);
          if (yReader) yReader->read(step, values.data() + 1, components);
        }
        // Assigned after both reads, so a failure in either leaves the target's values as they
        // were.
        target.values = std::move(values);
      };
      // Delivers the same values into room the caller provides, count times components doubles,
      // without storing them in the dataset.
      dataset->readAll = [xReader, yReader, step, count, components](const KIVO_Dataset&, double* out) {
        if (count == 0) return;
        xReader->read(step, out, components);
        if (yReader) yReader->read(step, out + 1, components);
      };
      readValuesThrough(*dataset, window, stepRange(xReader, yReader, step));
      group->addDataset(std::move(dataset));
    }
  }

  // A step read in ranges of elements when its variables allow it, else whole.
  static ValueRange stepRange(const std::shared_ptr<const VariableReader>& xReader,
                              const std::shared_ptr<const VariableReader>& yReader, std::size_t step) {
    ValueRange range;
    // One component that cannot be read in ranges makes the whole vector unreadable in ranges,
    // since both fill the same interleaved block.
    range.wholeStep = !xReader->readsRanges() || (yReader && !yReader->readsRanges());
    const std::size_t components = yReader ? 2 : 1;
    range.read = [xReader, yReader, step, components, whole = range.wholeStep](const KIVO_Dataset&, std::size_t first,
                                                                               std::size_t count, double* out, bool) {
      // In this mode first and count are not looked at and the full step is written; wholeStep
      // tells the receiver of the range so.
      if (whole) {
        xReader->read(step, out, components);
        if (yReader) yReader->read(step, out + 1, components);
        return;
      }
      xReader->readRange(step, first, count, out, components);
      if (yReader) yReader->readRange(step, first, count, out + 1, components);
    };
    return range;
  }

  // Steps of data on layers: each face has the same layers, its volumes go
  // down from the top, and its levels are the layer interfaces at that step.
  static void addLayeredSteps(KIVO_DatasetGroup& group, const std::vector<double>& hours, int faces,
                              const std::shared_ptr<const VariableReader>& xReader,
                              const std::shared_ptr<const VariableReader>& yReader,
                              const std::shared_ptr<const LayerLevels>& levels) {
    const int layers = static_cast<int>(xReader->layers());
    // Computed in 64 bits before the int products below. It counts interfaces, one more per face
    // than layers, so volume numbers and level counts both fit: 1,000 faces with 10 layers make
    // 10,000 volumes and 11,000 levels.
    if (static_cast<long long>(faces) * (layers + 1) >= std::numeric_limits<int>::max())
      fail(Err_InvalidData, group.name + " has more volumes than can be indexed");
    const std::size_t components = yReader ? 2 : 1;
    for (std::size_t step = 0; step < hours.size(); ++step) {
      auto dataset = std::make_unique<KIVO_Dataset>();
      dataset->time = hours[step];
      dataset->valueCount = faces * layers;
      dataset->levelCounts.assign(static_cast<std::size_t>(faces), layers);
      dataset->loaded = false;
      // Loads values and levels together, because with sigma layers the levels move with the water
      // level of that step.
      dataset->loader = [xReader, yReader, levels, step, faces, layers, components](KIVO_Dataset& target) {
        const std::size_t volumes = static_cast<std::size_t>(faces) * static_cast<std::size_t>(layers);
        kivo::FillVector<double> values(volumes * components); // every component read
        if (!values.empty()) {
          xReader->read(step, values.data(), components, levels->reversed);
          if (yReader) yReader->read(step, values.data() + 1, components, levels->reversed);
        }
        std::vector<double> eta(static_cast<std::size_t>(faces)), depth(static_cast<std::size_t>(faces));
        if (levels->sigma && faces > 0) {
          // A water level without a time dimension serves all steps, and so does the depth.
          levels->eta->read(levels->etaTimeDimension >= 0 ? step : 0, eta.data(), 1);
          levels->depth->read(0, depth.data(), 1);
        }
        const std::size_t interfaces = static_cast<std::size_t>(layers) + 1;
        kivo::FillVector<double> levelValues(static_cast<std::size_t>(faces) * interfaces);
        for (std::size_t face = 0; face < static_cast<std::size_t>(faces); ++face)
          for (std::size_t j = 0; j < interfaces; ++j) {
            // Walks the interfaces in the same direction as the layers were read above, so that
            // volume j lies between levels j and j + 1.
            const double level = levels->interfaces[levels->reversed ? interfaces - 1 - j : j];
            // With eta 1 and depth 9, the sigma values 0, -0.5 and -1 give 1, 1 - 0.5 * 10 = -4
            // and -9: from the water surface down to the bed.
            levelValues[face * interfaces + j] = levels->sigma ? eta[face] + level * (depth[face] + eta[face]) : level;
          }
        target.values = std::move(values);
        target.levelValues = std::move(levelValues);
        target.faceToVolume.resize(static_cast<std::size_t>(faces));
        // The index of a face's first volume; with 10 layers, face 2 starts at volume 20.
        for (int face = 0; face < faces; ++face) target.faceToVolume[static_cast<std::size_t>(face)] = face * layers;
      };
      group.addDataset(std::move(dataset));
    }
  }

  std::shared_ptr<const File> file_;
  // Held by reference like the mesh, so this object must not outlive either. The loaders it
  // creates capture neither.
  const Topology& topology_;
  const KIVO_Mesh& mesh_;
  std::shared_ptr<const std::vector<int>> keptFaces_, keptEdges_;
  // Ids of variables that describe meshes. Filled by the constructor, before classify() consults
  // it.
  std::set<int> own_;
  std::map<int, TimeAxis> axes_;
  std::map<int, std::shared_ptr<const LayerLevels>> levels_;
};

// ---- projection ----

std::string projectionOf(const File& file) {
  // Mappings that variables refer to come first, then scalar variables that merely look like one.
  // The first candidate that yields a code or a definition ends the search, so this order decides.
  std::vector<const Variable*> candidates;
  for (const Variable& variable : file.variables())
    if (std::optional<std::string> mapping = file.text(variable.id, "grid_mapping"))
      if (const Variable* named = file.variableNamed(trim(*mapping)))
        if (std::find(candidates.begin(), candidates.end(), named) == candidates.end()) candidates.push_back(named);
  for (const Variable& variable : file.variables())
    if (variable.dimensions.empty() && (file.number(variable.id, "epsg") || file.text(variable.id, "EPSG_code") ||
                                        file.text(variable.id, "grid_mapping_name")))
      if (std::find(candidates.begin(), candidates.end(), &variable) == candidates.end())
        candidates.push_back(&variable);
  for (const Variable* variable : candidates) {
    if (std::optional<long long> code = file.integer(variable->id, "epsg"); code && *code > 0)
      return "EPSG:" + std::to_string(*code);
    for (const char* name : {"EPSG_code", "epsg_code"})
      if (std::optional<std::string> text = file.text(variable->id, name)) {
        // Lenient: "EPSG:28992", and the "EPGS:28992" some writers produce.
        const std::size_t colon = text->rfind(':');
        // Takes what follows the last colon, so a bare "28992" works as well. Text that is not a
        // plain number leads on to the next attribute.
        std::string_view digits =
            trim(colon == std::string::npos ? std::string_view(*text) : std::string_view(*text).substr(colon + 1));
        long long code = 0;
        // Fewer than ten digits keeps the code far from overflow.
        bool valid = !digits.empty() && digits.size() < 10;
        for (char c : digits) {
          valid = valid && c >= '0' && c <= '9';
          if (!valid) break; // no overflow from a long run of digits
          code = code * 10 + (c - '0');
        }
        if (valid && code > 0) return "EPSG:" + std::to_string(code);
      }
    for (const char* name : {"crs_wkt", "spatial_ref", "proj4_params", "proj4"})
      if (std::optional<std::string> text = file.text(variable->id, name); text && !trim(*text).empty()) return *text;
  }
  // Empty means that the file gives no usable projection; it is not an error.
  return "";
}

// Returns a reference into all, which the caller must keep alive. A mesh asked for by name is
// never replaced by another: if it is unreadable, its own skipReason becomes the error.
const Topology& chooseTopology(const std::vector<Topology>& all, const std::string& meshName, const std::string& path) {
  if (!meshName.empty()) {
    for (const Topology& topology : all)
      if (topology.name == meshName) {
        if (!topology.skipReason.empty()) fail(Err_InvalidData, topology.skipReason);
        return topology;
      }
    fail(Err_InvalidData, path + " has no mesh named " + meshName);
  }
  // The same preference as listMeshes(): a readable 2D mesh first, then a readable one of either
  // dimension.
  for (const Topology& topology : all)
    if (topology.skipReason.empty() && topology.dimension == 2) return topology;
  for (const Topology& topology : all)
    if (topology.skipReason.empty()) return topology;
  // With nothing readable, the reason of the file's first mesh is more useful than a general
  // message.
  if (!all.empty()) fail(Err_InvalidData, all.front().skipReason);
  fail(Err_InvalidData, path + " holds no mesh topology variable");
}

} // namespace

std::vector<std::string> listMeshes(const std::string& path) {
  // Opened as a probe, so the open file is kept for the call that usually follows and need not be
  // opened and checked again.
  std::shared_ptr<const File> file = openFile(path, Use::Probe);
  // 2D meshes first, each kind in file order: the first name is the mesh
  // loaded when none is named, for callers that take the first URI.
  std::vector<std::string> names, oneDimensional;
  for (const Topology& topology : topologies(*file)) {
    // Unreadable meshes are warned about and left out; it is an error only when none remain.
    if (!topology.skipReason.empty()) {
      warn(Warn_InvalidElements, topology.skipReason + "; left out");
      continue;
    }
    (topology.dimension == 2 ? names : oneDimensional).push_back(topology.name);
  }
  names.insert(names.end(), oneDimensional.begin(), oneDimensional.end());
  if (names.empty()) fail(Err_InvalidData, path + " holds no mesh that can be read");
  return names;
}

bool holdsMeshTopology(const std::string& path) {
  try {
    // Stops at the first topology variable without describing it, so the answer is yes even for a
    // mesh that later proves unreadable. Loading can then report the reason.
    std::shared_ptr<const File> file = openFile(path, Use::Probe);
    for (const Variable& variable : file->variables()) {
      bool caseDiffers = false;
      if (isMeshTopology(*file, variable, caseDiffers)) return true;
    }
  } catch (const Error&) {
    return true; // a NetCDF file libnetcdf cannot open is broken, not of another format
  }
  return false;
}

std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path, const std::string& meshName) {
  // Takes over the file of a preceding probe if it is unchanged. From here the mesh's dataset
  // loaders are what keeps it open.
  std::shared_ptr<const File> file = openFile(path, Use::Load);
  const std::vector<Topology> all = topologies(*file);
  const Topology& topology = chooseTopology(all, meshName, path);
  // Only the chosen mesh's warnings are raised; those of its neighbours do not concern this load.
  for (const std::string& warning : topology.warnings) warn(Warn_InvalidElements, warning);
  auto mesh = std::make_unique<KIVO_Mesh>();
  // Must precede DataReader, which compares the variables with the counts of the mesh built here.
  const Geometry geometry = buildGeometry(*file, topology, *mesh);
  mesh->projection = projectionOf(*file);
  for (const std::string& key : file->attributeNames(NC_GLOBAL)) {
    if (key == "Conventions") continue;
    // Global attributes that are not text give nothing and are left out.
    if (std::optional<std::string> value = file->text(NC_GLOBAL, key.c_str())) mesh->metadata.set(key, *value);
  }
  DataReader data(file, topology, all, *mesh, geometry);
  data.addGroups(*mesh);
  int readable = 0;
  // Counts the meshes that could have been loaded, so the warning below appears when there was a
  // real choice and the caller made none.
  for (const Topology& each : all) readable += each.skipReason.empty();
  if (meshName.empty() && readable > 1)
    warn(Warn_MultipleMeshesInFile, path + " holds " + std::to_string(readable) + " meshes; loaded " + topology.name);
  return mesh;
}

// Adds a file's data to a mesh that is already loaded. The first readable topology with the same
// number of nodes and faces is used and the rest are ignored; the comparison is by size, not by
// coordinates.
void readDatasets(KIVO_Mesh& mesh, const std::string& path) {
  std::shared_ptr<const File> file = openFile(path, Use::Load);
  const std::vector<Topology> all = topologies(*file);
  for (const Topology& topology : all) {
    if (!topology.skipReason.empty()) continue;
    const Dimension* nodes = file->dimension(topology.nodeDimension);
    const Dimension* faces = topology.faces.variable ? file->dimension(topology.faces.elementDimension) : nullptr;
    const Dimension* edges = topology.edges.variable ? file->dimension(topology.edges.elementDimension) : nullptr;
    if (!nodes || nodes->length != static_cast<std::size_t>(mesh.vertexCount())) continue;
    // A topology without faces counts as 0, so it matches a mesh that has none.
    if ((faces ? faces->length : 0) != static_cast<std::size_t>(mesh.faceCount())) continue;
    // Edge data needs the same edges; without them only node and face data are read.
    Topology matched = topology;
    // With the edges cleared in the copy, edge variables find no element dimension, while node and
    // face data are still read.
    if (!edges || edges->length != static_cast<std::size_t>(mesh.edgeCount())) matched.edges = Connectivity{};
    // An empty Geometry says that no elements were dropped, so file element i is taken as mesh
    // element i.
    DataReader data(file, matched, all, mesh, Geometry{});
    data.addGroups(mesh);
    return;
  }
  fail(Err_IncompatibleMesh, path + " holds no mesh with " + std::to_string(mesh.vertexCount()) + " vertices and " +
                                 std::to_string(mesh.faceCount()) + " faces");
}

} // namespace kivo::ugrid
