// Legacy VTK files (versions 1.0 to 5.1): ASCII and big-endian BINARY,
// UNSTRUCTURED_GRID and POLYDATA, read as one token stream whose binary
// blocks have sizes computed from their counts; and the ASCII 4.2 writer.
#include "vtk_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/text.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace kivo::vtk {

namespace {

// Loads one big-endian value from any address. The copy through memcpy means the address need not
// be aligned for T, which matters because binary blocks start wherever their keyword line ends. On
// a little-endian host the bytes are reversed: 00 00 01 02 becomes 02 01 00 00 in memory and reads
// as 258.
template <typename T>
T bigEndian(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    std::memcpy(&value, bytes, sizeof value);
  }
  return value;
}

// One pass over the file's bytes with a single cursor, at_. read() dispatches on keywords, and the
// helpers each consume exactly their own tokens or data, so that the cursor stands on the next
// keyword afterwards. Any mismatch ends in broken(), which throws the reader out of step-by-step
// parsing with the position. A reader serves one file, since read() moves its grid away.
class LegacyReader {
public:
  LegacyReader(std::string_view bytes, const std::string& path)
      : begin_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()), path_(path) {}

  Grid read() {
    skipLine(); // "# vtk DataFile Version x.y"
    skipLine(); // the title
    const std::string_view encoding = token();
    if (text::equalsIgnoringCase(encoding, "BINARY")) binary_ = true;
    else if (!text::equalsIgnoringCase(encoding, "ASCII"))
      broken("ASCII or BINARY expected, found '" + std::string(encoding) + "'");
    // One list per poly data kind, in the order of cellTypes in joinPolyData: vertices, lines,
    // polygons, strips. They stay apart until the end because the file may give the sections in
    // another order.
    std::vector<Section> polyData(4);
    bool polygonal = false, dataset = false;
    // token() is empty only at the end of the file, which ends the loop.
    for (std::string_view keyword = token(); !keyword.empty(); keyword = token()) {
      if (is(keyword, "DATASET")) {
        const std::string_view type = token();
        if (is(type, "POLYDATA")) polygonal = true;
        else if (!is(type, "UNSTRUCTURED_GRID"))
          fail(Err_UnsupportedElement, path_ + ": " + where() + ": dataset " + std::string(type) +
                                           " is not read (UNSTRUCTURED_GRID and POLYDATA are)");
        dataset = true;
      } else if (is(keyword, "POINTS")) {
        const std::size_t count = countToken();
        const Type type = typeToken();
        // Three coordinates per point. The point count goes along as the tuple count, for the
        // bound that numbers() checks before it allocates.
        numbers(count * 3, type, grid_.points, count);
      } else if (is(keyword, "CELLS")) {
        cellList(cells_);
      } else if (is(keyword, "CELL_TYPES")) {
        const std::size_t count = countToken();
        FillVector<std::int64_t> types;
        // Binary cell types are 4-byte integers. For ASCII the type given here does not affect
        // parsing, since the text is parsed as the output's element type.
        numbers(count, binary_ ? Type::Int32 : Type::Int64, types, count);
        sizeForFill(grid_.types, count);
        for (std::size_t at = 0; at < count; ++at) {
          // Checked before the narrowing cast: 261 would otherwise be stored as 5 and pass for a
          // valid cell type.
          if (types[at] < 0 || types[at] > 255) broken("cell type " + std::to_string(types[at]) + " out of range");
          grid_.types[at] = static_cast<std::uint8_t>(types[at]);
        }
      } else if (is(keyword, "VERTICES")) {
        cellList(polyData[0]);
      } else if (is(keyword, "LINES")) {
        cellList(polyData[1]);
      } else if (is(keyword, "POLYGONS")) {
        cellList(polyData[2]);
      } else if (is(keyword, "TRIANGLE_STRIPS")) {
        cellList(polyData[3]);
      } else if (is(keyword, "POINT_DATA")) {
        // From here on attribute() and fieldArray() append to this list with this tuple count,
        // until the next POINT_DATA or CELL_DATA.
        attributes_ = &grid_.pointData;
        tuples_ = countToken();
      } else if (is(keyword, "CELL_DATA")) {
        attributes_ = &grid_.cellData;
        tuples_ = countToken();
      } else if (is(keyword, "SCALARS")) {
        const std::string name = decodedName(token());
        const Type type = typeToken();
        int components = 1;
        // The component count is optional, so it is looked for on this line alone. With token() a
        // missing count would swallow the LOOKUP_TABLE keyword or the first value of the next
        // line.
        if (const std::string_view more = lineToken(); !more.empty())
          if (!text::parseInt(more, components) || components < 1 || components > 4)
            broken("SCALARS " + name + ": 1 to 4 components expected");
        // The table line belongs to SCALARS here: both its words are consumed so that the cursor
        // stands at the end of that line, where dataStarts() expects it. Left unread, the words
        // would be taken for values.
        if (nextLineStartsWith("LOOKUP_TABLE")) {
          token();
          token();
        }
        attribute(name, components, type);
      } else if (is(keyword, "LOOKUP_TABLE")) {
        token();
        const std::size_t count = countToken();
        FillVector<double> skipped;
        // A table has four values per entry. They are not kept, but they must be read so that the
        // cursor lands on the next keyword.
        numbers(count * 4, binary_ ? Type::UInt8 : Type::Float32, skipped, count);
      } else if (is(keyword, "COLOR_SCALARS")) {
        const std::string name = decodedName(token());
        int components = 0;
        if (!text::parseInt(token(), components) || components < 1 || components > 16)
          broken("COLOR_SCALARS " + name + ": a value count expected");
        // This keyword line carries no type, so the encoding decides: one byte per value in
        // binary, decimal numbers in ASCII.
        attribute(name, components, binary_ ? Type::UInt8 : Type::Float32);
      } else if (is(keyword, "VECTORS") || is(keyword, "NORMALS")) {
        const std::string name = decodedName(token());
        attribute(name, 3, typeToken());
      } else if (is(keyword, "TEXTURE_COORDINATES")) {
        const std::string name = decodedName(token());
        int components = 0;
        if (!text::parseInt(token(), components) || components < 1 || components > 3)
          broken("TEXTURE_COORDINATES " + name + ": 1 to 3 components expected");
        attribute(name, components, typeToken());
      } else if (is(keyword, "TENSORS")) {
        const std::string name = decodedName(token());
        attribute(name, 9, typeToken());
      } else if (is(keyword, "FIELD")) {
        // The field's own name is dropped; the arrays inside it carry the names that are kept.
        token();
        const std::size_t arrays = countToken();
        for (std::size_t array = 0; array < arrays; ++array) fieldArray();
      } else if (is(keyword, "METADATA")) {
        skipMetadata();
      } else {
        broken("unknown keyword '" + std::string(keyword.substr(0, 64)) + "'");
      }
    }
    if (!dataset) broken("no DATASET");
    if (polygonal) joinPolyData(polyData);
    else grid_.offsets.swap(cells_.offsets), grid_.connectivity.swap(cells_.connectivity);
    // Offsets hold one entry more than there are cells: two triangles have types 5 5 and offsets 0
    // 3 6. This also catches a file with CELLS but no CELL_TYPES.
    if (grid_.types.size() + 1 != grid_.offsets.size())
      broken("CELL_TYPES gives " + std::to_string(grid_.types.size()) + " cells, CELLS " +
             std::to_string(grid_.offsets.size() - 1));
    // The arrays were read with the tuple counts the file claimed; here they are held against the
    // real size of the mesh. This has to wait until the whole file is read and the cells are in
    // place.
    check(grid_.pointData, grid_.pointCount(), "POINT_DATA");
    check(grid_.cellData, grid_.cellCount(), "CELL_DATA");
    return std::move(grid_);
  }

private:
  // Cell i covers connectivity from offsets[i] up to offsets[i + 1]. The leading 0 makes a section
  // that the file does not have a valid list of no cells.
  struct Section {
    FillVector<std::int64_t> offsets{0};
    FillVector<std::int64_t> connectivity;
  };

  static bool is(std::string_view token, std::string_view keyword) { return text::equalsIgnoringCase(token, keyword); }

  // The byte offset is exact. The line number counts line ends in text, and numbers() steps over
  // binary data without looking for them, so after a binary block it counts text lines alone.
  std::string where() const {
    return "line " + std::to_string(line_) + " (byte offset " + std::to_string(at_ - begin_) + ")";
  }
  [[noreturn]] void broken(const std::string& what) const {
    fail(Err_InvalidData, path_ + ": " + where() + ": " + what);
  }

  void skipSpace() {
    while (at_ < end_ && text::isSpace(*at_)) {
      if (*at_ == '\n') ++line_;
      ++at_;
    }
  }
  // The result is a view into the file's bytes, not a copy, and holds as long as they do. At the
  // end of the file it is empty.
  std::string_view token() {
    skipSpace();
    const char* start = at_;
    while (at_ < end_ && !text::isSpace(*at_)) ++at_;
    return {start, static_cast<std::size_t>(at_ - start)};
  }
  // The next token on this line; empty at its end.
  std::string_view lineToken() {
    while (at_ < end_ && text::isBlank(*at_)) ++at_;
    if (at_ < end_ && *at_ == '\r') return {};
    const char* start = at_;
    while (at_ < end_ && !text::isSpace(*at_)) ++at_;
    return {start, static_cast<std::size_t>(at_ - start)};
  }
  void skipLine() {
    while (at_ < end_ && *at_ != '\n') ++at_;
    if (at_ < end_) ++at_, ++line_;
  }
  // Looks ahead from a local pointer, so at_ and line_ stay as they are. It passes the rest of the
  // current line and any blank lines, then compares a prefix; the length test comes first so that
  // the view cannot reach past the end of the file.
  bool nextLineStartsWith(std::string_view keyword) {
    const char* at = at_;
    while (at < end_ && *at != '\n') ++at;
    while (at < end_ && text::isSpace(*at)) ++at;
    return static_cast<std::size_t>(end_ - at) >= keyword.size() && is({at, keyword.size()}, keyword);
  }
  // Binary data starts after the line end of its keyword line.
  void dataStarts() {
    // Exactly one line end is consumed, with an optional '\r' before it. Skipping white space in
    // general would eat data, as a value's first byte may well be 0x0A or 0x20.
    if (!binary_) return;
    while (at_ < end_ && text::isBlank(*at_)) ++at_;
    if (at_ < end_ && *at_ == '\r') ++at_;
    if (at_ >= end_ || *at_ != '\n') broken("a line end before the binary data expected");
    ++at_;
    ++line_;
  }

  std::size_t countToken() {
    const std::string_view count = token();
    // Starting at -1 lets a failed parse and a negative number meet in the same error. Zero is a
    // valid count.
    long long value = -1;
    if (!text::parseInt(count, value) || value < 0)
      broken("a count expected, found '" + std::string(count.substr(0, 32)) + "'");
    // Each value takes a byte at least: a count beyond the file is broken.
    if (static_cast<unsigned long long>(value) > static_cast<std::size_t>(end_ - at_))
      broken("count " + std::to_string(value) + " is larger than the file can hold");
    return static_cast<std::size_t>(value);
  }

  Type typeToken() {
    const std::string_view name = token();
    struct Named {
      std::string_view name;
      Type type;
    };
    // Names are compared without regard to case. In binary data the type sets the byte width of
    // each value, so vtkIdType is read as 4 bytes here, while vtktypeint64 takes 8.
    static constexpr Named types[] = {
        {"unsigned_char", Type::UInt8},    {"char", Type::Int8},
        {"unsigned_short", Type::UInt16},  {"short", Type::Int16},
        {"unsigned_int", Type::UInt32},    {"int", Type::Int32},
        {"unsigned_long", Type::UInt64},   {"long", Type::Int64},
        {"float", Type::Float32},          {"double", Type::Float64},
        {"vtktypeint8", Type::Int8},       {"vtktypeuint8", Type::UInt8},
        {"vtktypeint16", Type::Int16},     {"vtktypeuint16", Type::UInt16},
        {"vtktypeint32", Type::Int32},     {"vtktypeuint32", Type::UInt32},
        {"vtktypeint64", Type::Int64},     {"vtktypeuint64", Type::UInt64},
        {"vtktypefloat32", Type::Float32}, {"vtktypefloat64", Type::Float64},
        {"vtkIdType", Type::Int32},
    };
    for (const Named& named : types)
      if (is(name, named.name)) return named.type;
    broken("unsupported data type '" + std::string(name.substr(0, 32)) + "'");
  }

  // `count` values of `type` into `out` (sized to them); `tuples` bounds the
  // count against the file before anything is allocated.
  template <typename T>
  void numbers(std::size_t count, Type type, FillVector<T>& out, std::size_t tuples) {
    const std::size_t left = static_cast<std::size_t>(end_ - at_);
    const std::size_t size = sizeOf(type);
    if (tuples > 0 && count / tuples > left) broken("more values claimed than the file holds");
    // Division instead of count * size keeps the test itself from overflowing. In ASCII a value
    // needs one character and a separator, the last one no separator: 5 bytes such as "1 2 3" hold
    // at most 5 / 2 + 1 = 3 values.
    if (binary_ ? count > left / size : count > left / 2 + 1)
      broken(std::to_string(count) + " values claimed, more than the " + std::to_string(left) + " bytes left hold");
    dataStarts();
    sizeForFill(out, count);
    if (binary_) {
      // Tested again because dataStarts() has consumed the line end. With 8 bytes left and one
      // double claimed the first test passes, but after the '\n' 7 bytes remain and 7 / 8 is 0.
      // The loop below reads without further checks.
      if (count > static_cast<std::size_t>(end_ - at_) / size) broken("the binary data ends early");
      for (std::size_t i = 0; i < count; ++i, at_ += size) out[i] = binaryValue<T>(type);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view value = token();
      if (value.empty())
        broken("the file ends after " + std::to_string(i) + " of " + std::to_string(count) + " values");
      if constexpr (std::is_floating_point_v<T>) {
        if (!text::parseDouble(value, out[i]))
          broken("a number expected, found '" + std::string(value.substr(0, 32)) + "'");
      } else {
        long long wide = 0;
        if (!text::parseInt(value, wide))
          broken("an integer expected, found '" + std::string(value.substr(0, 32)) + "'");
        out[i] = wide;
      }
    }
  }

  // Decodes the value at at_ without moving it; numbers() has checked the bounds and advances the
  // cursor.
  template <typename T>
  T binaryValue(Type type) const {
    switch (type) {
    case Type::Int8: return static_cast<T>(static_cast<std::int8_t>(*at_));
    case Type::UInt8: return static_cast<T>(static_cast<std::uint8_t>(*at_));
    case Type::Int16: return static_cast<T>(bigEndian<std::int16_t>(at_));
    case Type::UInt16: return static_cast<T>(bigEndian<std::uint16_t>(at_));
    case Type::Int32: return static_cast<T>(bigEndian<std::int32_t>(at_));
    case Type::UInt32: return static_cast<T>(bigEndian<std::uint32_t>(at_));
    case Type::Int64: return static_cast<T>(bigEndian<std::int64_t>(at_));
    case Type::UInt64: return static_cast<T>(bigEndian<std::uint64_t>(at_));
    case Type::Float32: {
      const float value = std::bit_cast<float>(bigEndian<std::uint32_t>(at_));
      // Casting a NaN, an infinity or a number beyond the range of a 64-bit integer to an integer
      // is undefined, so these become -1. The limit 9e18 lies just under 2^63, about 9.22e18. This
      // matters when a file declares OFFSETS or CONNECTIVITY with a floating type.
      if constexpr (std::is_floating_point_v<T>) return static_cast<T>(value);
      else return std::isfinite(value) && std::fabs(value) < 9e18f ? static_cast<T>(value) : T(-1);
    }
    case Type::Float64: {
      const double value = std::bit_cast<double>(bigEndian<std::uint64_t>(at_));
      if constexpr (std::is_floating_point_v<T>) return value;
      else return std::isfinite(value) && std::fabs(value) < 9e18 ? static_cast<T>(value) : T(-1);
    }
    }
    return T();
  }

  // "n size" and then either records "k i0 .. ik-1" or OFFSETS and CONNECTIVITY.
  void cellList(Section& section) {
    // The two numbers mean different things in the two layouts. For two triangles the record
    // layout says "2 8", cells and list values, while the OFFSETS layout says "3 6", offsets and
    // connectivity values.
    const std::size_t count = countToken();
    const std::size_t size = countToken();
    if (nextLineStartsWith("OFFSETS")) {
      token();
      const Type offsetType = typeToken();
      numbers(count, offsetType, section.offsets, count);
      if (!text::equalsIgnoringCase(token(), "CONNECTIVITY")) broken("CONNECTIVITY expected after OFFSETS");
      const Type connectivityType = typeToken();
      numbers(size, connectivityType, section.connectivity, size);
      // With no offsets at all, one 0 gives front() and back() something to read and describes an
      // empty list.
      if (section.offsets.empty()) section.offsets.push_back(0);
      if (section.offsets.front() != 0 || section.offsets.back() != static_cast<std::int64_t>(size))
        broken("OFFSETS must run from 0 to the connectivity size " + std::to_string(size));
      // Together with the end checks above, this proves that each offset lies between 0 and size,
      // so that no cell reaches outside the connectivity.
      for (std::size_t at = 1; at < section.offsets.size(); ++at)
        if (section.offsets[at] < section.offsets[at - 1]) broken("OFFSETS decrease at offset " + std::to_string(at));
      return;
    }
    FillVector<std::int64_t> records;
    numbers(size, binary_ ? Type::Int32 : Type::Int64, records, size);
    sizeForFill(section.offsets, count + 1);
    section.offsets[0] = 0;
    // Each record spends one value on its point count: 8 values for 2 cells leave 6 indices. A
    // size below count gives 0 instead of wrapping around, and the loop or the final check then
    // reports the list.
    sizeForFill(section.connectivity, size >= count ? size - count : 0);
    std::size_t at = 0, written = 0;
    for (std::size_t cell = 0; cell < count; ++cell) {
      if (at >= size)
        broken("the cell list of " + std::to_string(count) + " cells ends at cell " + std::to_string(cell));
      const std::int64_t points = records[at++];
      // This bounds the read as well as the write. The connectivity has size - count places, so
      // points that fit in what is left of it also end within records, even with one count value
      // for each cell still to come.
      if (points < 0 || static_cast<std::uint64_t>(points) > section.connectivity.size() - written)
        broken("cell " + std::to_string(cell) + " claims " + std::to_string(points) + " points, past its list");
      std::copy_n(records.data() + at, points, section.connectivity.data() + written);
      at += static_cast<std::size_t>(points);
      written += static_cast<std::size_t>(points);
      section.offsets[cell + 1] = static_cast<std::int64_t>(written);
    }
    if (at != size) broken("the cell list holds " + std::to_string(size) + " values, its cells " + std::to_string(at));
  }

  // Appends the four lists to the grid in a fixed order, whatever their order in the file. Each
  // section's offsets start at 0, so they are shifted by the connectivity already present: after
  // one single-point vertex cell, a triangle's end offset 3 becomes 1 + 3 = 4. The loop starts at
  // 1 because the section's leading 0 ends no cell.
  void joinPolyData(std::vector<Section>& sections) {
    static constexpr std::uint8_t cellTypes[] = {2, 4, 7, 6}; // poly-vertex, poly-line, polygon, strip
    for (std::size_t kind = 0; kind < sections.size(); ++kind) {
      const Section& section = sections[kind];
      const std::int64_t base = static_cast<std::int64_t>(grid_.connectivity.size());
      grid_.connectivity.insert(grid_.connectivity.end(), section.connectivity.begin(), section.connectivity.end());
      for (std::size_t cell = 1; cell < section.offsets.size(); ++cell) {
        grid_.offsets.push_back(base + section.offsets[cell]);
        grid_.types.push_back(cellTypes[kind]);
      }
    }
  }

  void attribute(const std::string& name, int components, Type type) {
    if (!attributes_) broken(name + ": an array before POINT_DATA or CELL_DATA");
    DataArray array{name, components, {}};
    numbers(tuples_ * static_cast<std::size_t>(components), type, array.values, tuples_);
    attributes_->push_back(std::move(array));
  }

  void fieldArray() {
    const std::string name = decodedName(token());
    int components = 0;
    if (!text::parseInt(token(), components) || components < 1)
      broken("field array " + name + ": a component count expected");
    const std::size_t tuples = countToken();
    const Type type = typeToken();
    DataArray array{name, components, {}};
    if (static_cast<std::size_t>(components) > static_cast<std::size_t>(end_ - at_))
      broken("field array " + name + " is larger than the file");
    // The values are read even if the array is dropped below, since the cursor must get past them.
    numbers(tuples * static_cast<std::size_t>(components), type, array.values, tuples);
    // Field data outside POINT_DATA and CELL_DATA belongs to the whole data set.
    if (attributes_ && tuples == tuples_) attributes_->push_back(std::move(array));
  }

  // METADATA blocks end at an empty line.
  void skipMetadata() {
    // The rest of the keyword line goes first; it is usually blank and would otherwise count as
    // the empty line that ends the block.
    skipLine();
    while (at_ < end_) {
      const char* start = at_;
      skipLine();
      if (text::trim({start, static_cast<std::size_t>(at_ - start)}).empty()) break;
    }
  }

  void check(const std::vector<DataArray>& arrays, std::size_t tuples, const char* section) const {
    for (const DataArray& array : arrays)
      if (array.values.size() != tuples * static_cast<std::size_t>(array.components))
        fail(Err_InvalidData, path_ + ": " + section + " array " + array.name + " holds " +
                                  std::to_string(array.values.size() / static_cast<std::size_t>(array.components)) +
                                  " tuples for " + std::to_string(tuples) + " elements");
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  // A reference, not a copy: the caller's string must outlive the reader.
  const std::string& path_;
  std::size_t line_ = 1;
  bool binary_ = false;
  Grid grid_;
  Section cells_;
  // Points into grid_, or is null before the first POINT_DATA or CELL_DATA. attribute() refuses
  // null, fieldArray() takes it as data for the whole set.
  std::vector<DataArray>* attributes_ = nullptr;
  std::size_t tuples_ = 0;
};

} // namespace

Grid readLegacy(std::string_view bytes, const std::string& path) { return LegacyReader(bytes, path).read(); }

} // namespace kivo::vtk
