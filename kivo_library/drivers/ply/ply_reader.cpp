// Reading a PLY body into a mesh: the geometry, and every other scalar
// property of the vertex, face and edge elements as a one-step dataset group
// (or, in files we wrote, the groups their header notes describe). Binary
// records of one shape are read column by column in blocks, with one loop per
// (type, byte order, target) chosen once per column; large ASCII bodies are
// read by several threads, a stretch of lines each.
#include "ply_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/fill_vector.hpp"
#include "../../core/parallel.hpp"
#include "../../core/parsed_geometry.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo::ply {

namespace {

constexpr std::size_t maxInt = static_cast<std::size_t>(INT_MAX);

// ---------------------------------------------------------------------------
// Values from bytes.

template <std::size_t Size>
struct BitsOf;
template <>
struct BitsOf<1> {
  using type = std::uint8_t;
};
template <>
struct BitsOf<2> {
  using type = std::uint16_t;
};
template <>
struct BitsOf<4> {
  using type = std::uint32_t;
};
template <>
struct BitsOf<8> {
  using type = std::uint64_t;
};

template <typename T, bool Swap>
inline T load(const char* at) {
  using Bits = typename BitsOf<sizeof(T)>::type;
  Bits bits;
  std::memcpy(&bits, at, sizeof bits);
  if constexpr (Swap && sizeof(T) == 2) bits = __builtin_bswap16(bits);
  if constexpr (Swap && sizeof(T) == 4) bits = __builtin_bswap32(bits);
  if constexpr (Swap && sizeof(T) == 8) bits = __builtin_bswap64(bits);
  return std::bit_cast<T>(bits);
}

// Vertex indices, edge ends and flags. A value outside int becomes -1, which
// the checks treat as a missing vertex.
template <typename T>
inline int toInt(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return (value >= -2147483648.0 && value < 2147483648.0) ? static_cast<int>(value) : -1;
  } else {
    return std::in_range<int>(value) ? static_cast<int>(value) : -1;
  }
}

// Copies `width` consecutive values from each of `count` records spaced
// `sourceStride` bytes apart into rows of `target` (double or int) spaced
// `targetStride` values apart.
using Gather = void (*)(const char* source, std::size_t sourceStride, std::size_t count, void* target,
                        std::size_t targetStride, std::size_t width);

// Width is a compile-time row width (0: given at run time), so that the copy
// of a vertex's x, y, z or a triangle's indices is a fixed-size move.
template <std::size_t Width, typename T, bool Swap, typename Out>
void gather(const char* source, std::size_t sourceStride, std::size_t count, void* target, std::size_t targetStride,
            std::size_t width) {
  Out* out = static_cast<Out*>(target);
  const std::size_t items = Width ? Width : width;
  for (std::size_t i = 0; i < count; ++i) {
    const char* record = source + i * sourceStride;
    Out* row = out + i * targetStride;
    if constexpr (!Swap && std::is_same_v<T, Out> && Width > 0) {
      std::memcpy(row, record, Width * sizeof(T));
    } else {
      for (std::size_t k = 0; k < items; ++k) {
        const T value = load<T, Swap>(record + k * sizeof(T));
        if constexpr (std::is_same_v<Out, double>) row[k] = static_cast<double>(value);
        else row[k] = toInt(value);
      }
    }
  }
}

template <typename T, bool Swap, typename Out>
Gather gatherOfWidth(std::size_t width) {
  switch (width) {
  case 1: return gather<1, T, Swap, Out>;
  case 2: return gather<2, T, Swap, Out>;
  case 3: return gather<3, T, Swap, Out>;
  case 4: return gather<4, T, Swap, Out>;
  default: return gather<0, T, Swap, Out>;
  }
}

template <bool Swap, typename Out>
Gather gatherOf(Type type, std::size_t width) {
  switch (type) {
  case Type::Int8: return gatherOfWidth<std::int8_t, Swap, Out>(width);
  case Type::UInt8: return gatherOfWidth<std::uint8_t, Swap, Out>(width);
  case Type::Int16: return gatherOfWidth<std::int16_t, Swap, Out>(width);
  case Type::UInt16: return gatherOfWidth<std::uint16_t, Swap, Out>(width);
  case Type::Int32: return gatherOfWidth<std::int32_t, Swap, Out>(width);
  case Type::UInt32: return gatherOfWidth<std::uint32_t, Swap, Out>(width);
  case Type::Float32: return gatherOfWidth<float, Swap, Out>(width);
  case Type::Float64: return gatherOfWidth<double, Swap, Out>(width);
  case Type::Int64: return gatherOfWidth<std::int64_t, Swap, Out>(width);
  case Type::UInt64: return gatherOfWidth<std::uint64_t, Swap, Out>(width);
  }
  return gatherOfWidth<double, Swap, Out>(width);
}

Gather gatherFor(Type type, bool swap, bool toInts, std::size_t width = 1) {
  if (toInts) return swap ? gatherOf<true, int>(type, width) : gatherOf<false, int>(type, width);
  return swap ? gatherOf<true, double>(type, width) : gatherOf<false, double>(type, width);
}

template <bool Swap>
std::int64_t countOf(Type type, const char* at) {
  switch (type) {
  case Type::Int8: return load<std::int8_t, Swap>(at);
  case Type::UInt8: return load<std::uint8_t, Swap>(at);
  case Type::Int16: return load<std::int16_t, Swap>(at);
  case Type::UInt16: return load<std::uint16_t, Swap>(at);
  case Type::Int32: return load<std::int32_t, Swap>(at);
  case Type::UInt32: return load<std::uint32_t, Swap>(at);
  case Type::Int64: return load<std::int64_t, Swap>(at);
  case Type::UInt64: {
    std::uint64_t count = load<std::uint64_t, Swap>(at);
    return count > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(count);
  }
  default: return -1; // the header allows only integer count types
  }
}

std::int64_t readCount(Type type, bool swap, const char* at) {
  return swap ? countOf<true>(type, at) : countOf<false>(type, at);
}

// ---------------------------------------------------------------------------
// Where the values of one property go.

enum class Sink : std::uint8_t { Skip, Doubles, Ints, IndexList, DoubleList };

// What the block reader learnt of the face lists it read whole: every face
// has `size` vertices and no index is above `highest` (as unsigned).
struct FaceShape {
  bool known = false;
  int smallest = 0, largest = 0;
  unsigned highest = 0;
};

struct Column {
  Sink sink = Sink::Skip;
  void* values = nullptr; // Doubles, Ints: record i goes to values[i * stride]
  std::size_t stride = 1;
  FillVector<int>* offsets = nullptr; // lists: end of each record's items, after a leading 0
  FillVector<int>* indexItems = nullptr;
  FillVector<double>* doubleItems = nullptr;
  FaceShape* faceShape = nullptr; // the face vertex lists only

  bool toInts() const { return sink == Sink::Ints || sink == Sink::IndexList; }
  std::size_t listSize() const { return sink == Sink::IndexList ? indexItems->size() : doubleItems->size(); }
  // Room for `count` more items of a list; returns where they start.
  void* growList(std::size_t count) {
    const std::size_t old = listSize();
    if (count > maxInt - old) fail(Err_InvalidData, "PLY list items exceed what a mesh can hold");
    if (sink == Sink::IndexList) {
      growForFill(*indexItems, old + count);
      return indexItems->data() + old;
    }
    growForFill(*doubleItems, old + count);
    return doubleItems->data() + old;
  }
  void endListRecord() { offsets->push_back(static_cast<int>(listSize())); }
};

// ---------------------------------------------------------------------------
// Binary bodies.

class BinaryBody {
public:
  BinaryBody(std::string_view file, std::size_t bodyOffset, bool swap)
      : begin_(file.data()), end_(file.data() + file.size()), at_(file.data() + bodyOffset), swap_(swap) {}

  void read(const Element& element, std::vector<Column>& columns) {
    if (element.count == 0) return;
    std::size_t minimum = 0;
    for (const Property& property : element.properties)
      minimum += property.isList ? sizeOf(property.countType) : sizeOf(property.type);
    if (minimum == 0) return; // records without properties take no bytes
    if (static_cast<std::uint64_t>(element.count) > remaining() / minimum)
      failHere("element " + element.name + " declares " + std::to_string(element.count) + " records, more than the " +
               std::to_string(remaining()) + " bytes left can hold");
    if (!readOneShape(element, columns)) readRecords(element, columns);
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

private:
  [[noreturn]] void failHere(const std::string& what) const {
    fail(Err_InvalidData, "PLY byte " + std::to_string(at_ - begin_) + ": " + what);
  }

  // Reads the element as fixed-size records while every list keeps the count
  // of the first record (triangle meshes, for one), block by block; from the
  // first block where a count differs on, record by record. False when the
  // first record does not even fit.
  bool readOneShape(const Element& element, std::vector<Column>& columns) {
    struct Field {
      std::size_t offset;
      Type type;
      bool toInts;
      std::size_t width; // consecutive values of one type
      char* target;
      std::size_t targetStride; // values between records
      std::size_t valueSize;
      Gather gather = nullptr;
    };
    struct CountCheck {
      std::size_t offset, size;
    };
    struct GrownList {
      Column* column;
      std::size_t firstItem, firstOffset, items;
    };
    const std::size_t records = static_cast<std::size_t>(element.count);
    const std::size_t left = remaining();
    std::vector<CountCheck> checks;
    std::vector<std::size_t> listSizes;
    std::size_t recordSize = 0;
    for (const Property& property : element.properties) {
      if (!property.isList) {
        recordSize += sizeOf(property.type);
        continue;
      }
      const std::size_t countSize = sizeOf(property.countType);
      if (recordSize + countSize > left) return false;
      const std::int64_t count = readCount(property.countType, swap_, at_ + recordSize);
      if (count < 0 || static_cast<std::uint64_t>(count) > left / sizeOf(property.type)) return false;
      checks.push_back({recordSize, countSize});
      listSizes.push_back(static_cast<std::size_t>(count));
      recordSize += countSize + static_cast<std::size_t>(count) * sizeOf(property.type);
      if (recordSize > left) return false;
    }
    if (recordSize == 0 || records > left / recordSize) return false; // read() leaves out records of no bytes

    std::vector<Field> fields;
    std::vector<GrownList> lists;
    auto addField = [&](Field field) {
      // Values next to each other in the record and in the target move together.
      if (!fields.empty()) {
        Field& last = fields.back();
        if (last.type == field.type && last.toInts == field.toInts && last.targetStride == field.targetStride &&
            last.offset + last.width * sizeOf(last.type) == field.offset &&
            last.target + last.width * last.valueSize == field.target) {
          last.width += field.width;
          return;
        }
      }
      fields.push_back(field);
    };
    std::size_t offset = 0;
    for (std::size_t list = 0, p = 0; p < element.properties.size(); ++p) {
      const Property& property = element.properties[p];
      Column& column = columns[p];
      const std::size_t valueSize = column.toInts() ? sizeof(int) : sizeof(double);
      if (!property.isList) {
        if (column.sink != Sink::Skip)
          addField(
              {offset, property.type, column.toInts(), 1, static_cast<char*>(column.values), column.stride, valueSize});
        offset += sizeOf(property.type);
        continue;
      }
      const std::size_t items = listSizes[list++];
      offset += sizeOf(property.countType);
      if (column.sink != Sink::Skip) {
        if (items > 0 && records > (maxInt - column.listSize()) / items)
          fail(Err_InvalidData, "PLY list items exceed what a mesh can hold");
        const std::size_t firstItem = column.listSize();
        char* target = static_cast<char*>(column.growList(records * items));
        for (std::size_t item = 0; item < items; ++item)
          addField({offset + item * sizeOf(property.type), property.type, column.toInts(), 1, target + item * valueSize,
                    items, valueSize});
        FillVector<int>& offsets = *column.offsets;
        const std::size_t firstOffset = offsets.size();
        growForFill(offsets, firstOffset + records);
        int* ends = offsets.data() + firstOffset;
        for (std::size_t i = 0; i < records; ++i) ends[i] = static_cast<int>(firstItem + (i + 1) * items);
        lists.push_back({&column, firstItem, firstOffset, items});
      }
      offset += items * sizeOf(property.type);
    }
    for (Field& field : fields) field.gather = gatherFor(field.type, swap_, field.toInts, field.width);
    const GrownList* faceList = nullptr;
    for (const GrownList& grown : lists)
      if (grown.column->faceShape) faceList = &grown;
    unsigned highest = 0;

    // Blocks of records small enough to stay in cache while every column is copied.
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{256} << 10) / recordSize);
    for (std::size_t first = 0; first < records; first += block) {
      const std::size_t count = std::min(block, records - first);
      const char* source = at_ + first * recordSize;
      for (const CountCheck& check : checks) {
        if (sameCounts(source + check.offset, at_ + check.offset, check.size, recordSize, count)) continue;
        // The shape changes in this block: keep what was read, then go record by record.
        for (const GrownList& grown : lists) {
          grown.column->offsets->resize(grown.firstOffset + first);
          if (grown.column->sink == Sink::IndexList)
            grown.column->indexItems->resize(grown.firstItem + first * grown.items);
          else grown.column->doubleItems->resize(grown.firstItem + first * grown.items);
        }
        at_ = source;
        readRecords(element, columns, first);
        return true;
      }
      for (const Field& field : fields)
        field.gather(source + field.offset, recordSize, count,
                     field.target + first * field.targetStride * field.valueSize, field.targetStride, field.width);
      if (faceList) { // checked while the block is in cache
        const int* indices = faceList->column->indexItems->data() + faceList->firstItem + first * faceList->items;
        for (std::size_t i = 0; i < count * faceList->items; ++i)
          highest = std::max(highest, static_cast<unsigned>(indices[i]));
      }
    }
    at_ += records * recordSize;
    if (faceList && faceList->firstItem == 0)
      *faceList->column->faceShape = {true, static_cast<int>(faceList->items), static_cast<int>(faceList->items),
                                      highest};
    return true;
  }

public:
  // Does every one of `records` records hold, at `source`, the count bytes found at `expected`?
  template <typename Bits>
  static bool sameBits(const char* source, const char* expectedAt, std::size_t recordSize, std::size_t records) {
    Bits expected;
    std::memcpy(&expected, expectedAt, sizeof expected);
    bool same = true;
    for (std::size_t i = 0; i < records; ++i) {
      Bits bits;
      std::memcpy(&bits, source + i * recordSize, sizeof bits);
      same &= bits == expected;
    }
    return same;
  }
  static bool sameCounts(const char* source, const char* expected, std::size_t countSize, std::size_t recordSize,
                         std::size_t records) {
    switch (countSize) {
    case 1: return sameBits<std::uint8_t>(source, expected, recordSize, records);
    case 2: return sameBits<std::uint16_t>(source, expected, recordSize, records);
    case 4: return sameBits<std::uint32_t>(source, expected, recordSize, records);
    default: return sameBits<std::uint64_t>(source, expected, recordSize, records);
    }
  }

  // Moves past the records of an element left in the file.
  void skip(std::size_t bytes) { at_ += bytes; }

private:
  // Record by record from record `firstRecord` on, for lists whose counts vary.
  void readRecords(const Element& element, std::vector<Column>& columns, std::size_t firstRecord = 0) {
    struct Step {
      bool isList;
      std::size_t size; // scalar or item size
      Type countType;
      Gather gather; // null when skipped
      Column* column;
    };
    std::vector<Step> steps;
    for (std::size_t p = 0; p < element.properties.size(); ++p) {
      const Property& property = element.properties[p];
      Column& column = columns[p];
      Gather gather = column.sink == Sink::Skip ? nullptr : gatherFor(property.type, swap_, column.toInts());
      steps.push_back({property.isList, sizeOf(property.type), property.countType, gather, &column});
    }
    const std::size_t records = static_cast<std::size_t>(element.count);
    for (std::size_t i = firstRecord; i < records; ++i) {
      for (const Step& step : steps) {
        if (!step.isList) {
          if (remaining() < step.size) truncated(element, i);
          if (step.gather) {
            const std::size_t valueSize = step.column->toInts() ? sizeof(int) : sizeof(double);
            step.gather(at_, 0, 1, static_cast<char*>(step.column->values) + i * step.column->stride * valueSize, 0, 1);
          }
          at_ += step.size;
          continue;
        }
        const std::size_t countSize = sizeOf(step.countType);
        if (remaining() < countSize) truncated(element, i);
        const std::int64_t count = readCount(step.countType, swap_, at_);
        if (count < 0) failHere("negative list count in record " + std::to_string(i) + " of element " + element.name);
        at_ += countSize;
        if (static_cast<std::uint64_t>(count) > remaining() / step.size)
          failHere("list count " + std::to_string(count) + " in record " + std::to_string(i) + " of element " +
                   element.name + " runs past the end of the file");
        const std::size_t items = static_cast<std::size_t>(count);
        if (step.gather) {
          step.gather(at_, step.size, items, step.column->growList(items), 1, 1);
          step.column->endListRecord();
        }
        at_ += items * step.size;
      }
    }
  }

  [[noreturn]] void truncated(const Element& element, std::size_t record) const {
    failHere("the file ends in record " + std::to_string(record) + " of " + std::to_string(element.count) +
             " of element " + element.name);
  }

  const char* begin_;
  const char* end_;
  const char* at_;
  bool swap_;
};

// ---------------------------------------------------------------------------
// ASCII bodies: one record per line; a record may continue on the next lines,
// and tokens after a complete record are skipped with a warning (some writers
// leave undeclared values at the end of the line: what the declared
// properties read from such a row may not be what the writer meant). Lines
// are counted only for messages.

// What the text of a body left to warn about.
struct TextNotes {
  std::size_t overlong = 0; // records followed by tokens their element does not declare
  const char* firstOverlong = nullptr;
  const Element* overlongElement = nullptr;
  const char* unterminated = nullptr; // the last record, when the file ends on it without a line end
  const Element* lastElement = nullptr;

  void merge(const TextNotes& other) {
    if (other.overlong > 0 && (overlong == 0 || other.firstOverlong < firstOverlong)) {
      firstOverlong = other.firstOverlong;
      overlongElement = other.overlongElement;
    }
    overlong += other.overlong;
    if (other.unterminated) {
      unterminated = other.unterminated;
      lastElement = other.lastElement;
    }
  }
};

// Thrown by a reader that requires one record per line when a record does
// not keep to its line; the parallel reader then gives way to the sequential one.
struct RecordOffItsLine {};

// List values of consecutive records as one reader read them; `used` items
// of the vectors are valid.
struct ListPart {
  FillVector<int> sizes;
  FillVector<int> indices;
  FillVector<double> values;
  std::size_t used = 0;
  // The records the reader will read, and at most how many items its text
  // can hold: the first list sizes the items for every record as if each
  // were as long (exact for faces of one size); they double from then on.
  std::size_t expectedRecords = 0, itemLimit = 0;
  // Of vertex index lists, once read: their sizes and the highest index as unsigned.
  int smallest = INT_MAX, largest = 0;
  unsigned highest = 0;

  void expect(std::size_t records, std::size_t textBytes) {
    expectedRecords = records;
    itemLimit = std::min(maxInt, textBytes / 2 + 1);
    sizes.reserve(records);
  }

  // Room for `count` more items after the `used` ones.
  template <typename T>
  T* room(FillVector<T>& items, std::size_t count) {
    if (count > maxInt - used) fail(Err_InvalidData, "PLY list items exceed what a mesh can hold");
    if (used + count > items.size()) {
      std::size_t size = std::min(maxInt, 2 * items.size() + 1024);
      if (items.empty() && expectedRecords > 0) size = std::min(count * expectedRecords, itemLimit);
      growForFill(items, std::max(used + count, size));
    }
    return items.data() + used;
  }
  // Lets go of the lists once they were copied out.
  void release() {
    freeStorage(sizes);
    freeStorage(indices);
    freeStorage(values);
  }

  void summarise() {
    for (int size : sizes) {
      smallest = std::min(smallest, size);
      largest = std::max(largest, size);
    }
    for (std::size_t i = 0; i < used; ++i) highest = std::max(highest, static_cast<unsigned>(indices[i]));
  }
};

// Reads records from a stretch of ASCII text. Records go by their index
// straight into the columns; lists go to the caller's parts.
class TextRecords {
public:
  TextRecords(std::string_view file, const char* at, const char* end, bool oneRecordPerLine)
      : file_(file), at_(at), end_(end), oneRecordPerLine_(oneRecordPerLine) {}

  const char* position() const { return at_; }
  const TextNotes& notes() const { return notes_; }

  void read(const Element& element, std::vector<Column>& columns, std::size_t record, std::vector<ListPart>& parts) {
    const char* recordStart = at_;
    if (!oneRecordPerLine_) {
      while (at_ < end_ && text::isSpace(*at_)) ++at_; // blank lines
      if (at_ == end_)
        failHere("the file ends after " + std::to_string(record) + " of " + std::to_string(element.count) +
                 " records of element " + element.name);
    }
    for (std::size_t p = 0; p < element.properties.size(); ++p) {
      const Property& property = element.properties[p];
      Column& column = columns[p];
      if (!property.isList) {
        switch (column.sink) {
        case Sink::Doubles:
          static_cast<double*>(column.values)[record * column.stride] = asDeclared(readDouble(), property.type);
          break;
        case Sink::Ints: static_cast<int*>(column.values)[record * column.stride] = toInt(readInteger()); break;
        default: skipToken(); break;
        }
        continue;
      }
      const long long count = readInteger();
      if (count < 0) failHere("negative list count");
      if (static_cast<std::uint64_t>(count) > static_cast<std::size_t>(end_ - at_) / 2 + 1)
        failHere("list count " + std::to_string(count) + " runs past the end of the file");
      const std::size_t items = static_cast<std::size_t>(count);
      ListPart& part = parts[p];
      if (column.sink == Sink::IndexList) {
        int* out = part.room(part.indices, items);
        for (std::size_t j = 0; j < items; ++j) out[j] = toInt(readInteger());
      } else if (column.sink == Sink::DoubleList) {
        double* out = part.room(part.values, items);
        for (std::size_t j = 0; j < items; ++j) out[j] = asDeclared(readDouble(), property.type);
      } else {
        for (std::size_t j = 0; j < items; ++j) skipToken();
        continue;
      }
      part.used += items;
      part.sizes.push_back(static_cast<int>(items));
    }
    finishRecord(element, recordStart);
  }

private:
  // A float property holds what a binary file of the same type would.
  static double asDeclared(double value, Type type) {
    return type == Type::Float32 ? static_cast<double>(static_cast<float>(value)) : value;
  }

  std::size_t line() const {
    std::size_t lines = 1;
    for (const char* c = file_.data(); c < at_; ++c)
      if (*c == '\n' || (*c == '\r' && (c + 1 >= end_ || c[1] != '\n'))) ++lines;
    return lines;
  }
  [[noreturn]] void failHere(const std::string& what) const {
    fail(Err_InvalidData, "PLY line " + std::to_string(line()) + ": " + what);
  }

  // Moves to the record's next token; records may go on on the next line.
  void toToken() {
    for (;;) {
      while (at_ < end_ && text::isBlank(*at_)) ++at_;
      if (at_ < end_ && !text::isLineEnd(*at_)) return;
      if (oneRecordPerLine_) throw RecordOffItsLine{};
      if (at_ == end_) failHere("the file ends inside a record");
      ++at_;
    }
  }
  bool endsToken(const char* at) const { return at == end_ || text::isSpace(*at); }
  std::string_view token() {
    const char* start = at_;
    while (at_ < end_ && !text::isSpace(*at_)) ++at_;
    return {start, static_cast<std::size_t>(at_ - start)};
  }
  void skipToken() {
    toToken();
    token();
  }
  // Steps past the record's line end, noting tokens the record does not
  // declare, and a file that ends on the record without its line end (a
  // file cut there would lose the end of its last value without a sign).
  void finishRecord(const Element& element, const char* recordStart) {
    if (at_ < end_ && *at_ == '\n') [[likely]] { // the record ends its line
      ++at_;
      return;
    }
    bool extra = false;
    for (; at_ < end_ && !text::isLineEnd(*at_); ++at_) extra |= !text::isBlank(*at_);
    if (extra && notes_.overlong++ == 0) {
      notes_.firstOverlong = recordStart;
      notes_.overlongElement = &element;
    }
    if (at_ == end_) {
      notes_.unterminated = recordStart;
      notes_.lastElement = &element;
      return;
    }
    at_ += (*at_ == '\r' && at_ + 1 < end_ && at_[1] == '\n') ? 2 : 1;
  }

  void scanDigits(const char*& at, std::uint64_t& digits, int& count) const {
    text::scanDigits(at, end_, digits, count);
  }

  bool readShortDouble(double& value) {
    const char* stop = text::parseShortDouble(at_, end_, value);
    if (!stop || !endsToken(stop)) return false;
    at_ = stop;
    return true;
  }

  double readDouble() {
    toToken();
    double value = 0.0;
    if (readShortDouble(value)) return value;
    auto [stop, error] = std::from_chars(at_, end_, value);
    if (error == std::errc() && endsToken(stop)) {
      at_ = stop;
      return value;
    }
    std::string_view text = token(); // '+' signs, Fortran exponents, out of range
    if (!text::parseDouble(text, value)) notANumber(text);
    return value;
  }

  long long readInteger() {
    toToken();
    // Plain decimal digits, the usual case, without a library call.
    const bool negative = *at_ == '-';
    const char* stop = at_ + (negative ? 1 : 0);
    std::uint64_t digits = 0;
    int count = 0;
    scanDigits(stop, digits, count);
    if (count > 0 && count <= 18 && endsToken(stop)) {
      at_ = stop;
      const long long value = static_cast<long long>(digits);
      return negative ? -value : value;
    }
    // Integers written as "3.0", "+3", "3e0" or with many digits.
    std::string_view text = token();
    double number = 0.0;
    if (!text::parseDouble(text, number)) notANumber(text);
    return (number >= -9.2e18 && number <= 9.2e18) ? static_cast<long long>(number) : -1;
  }

  [[noreturn]] void notANumber(std::string_view token) const {
    std::string shown(token.substr(0, 40));
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    failHere("'" + shown + "' is not a number");
  }

  std::string_view file_;
  const char* at_;
  const char* end_;
  bool oneRecordPerLine_;
  TextNotes notes_;
};

// The lists of an element, from the parts of its readers in file order, each
// part copied by a thread of its own and let go once copied.
void appendParts(std::vector<Column>& columns, std::vector<std::vector<ListPart>>& partsOfReaders) {
  const std::size_t readers = partsOfReaders.size();
  for (std::size_t p = 0; p < columns.size(); ++p) {
    Column& column = columns[p];
    if (column.sink != Sink::IndexList && column.sink != Sink::DoubleList) continue;
    // Where each part's items and record ends go.
    std::vector<std::size_t> firstItem(readers + 1), firstRecord(readers + 1);
    firstItem[0] = column.listSize();
    firstRecord[0] = column.offsets->size();
    for (std::size_t k = 0; k < readers; ++k) {
      firstItem[k + 1] = firstItem[k] + partsOfReaders[k][p].used;
      firstRecord[k + 1] = firstRecord[k] + partsOfReaders[k][p].sizes.size();
    }
    column.growList(firstItem[readers] - firstItem[0]);
    growForFill(*column.offsets, firstRecord[readers]);
    auto copyPart = [&](std::size_t k) {
      ListPart& part = partsOfReaders[k][p];
      if (column.sink == Sink::IndexList)
        std::copy_n(part.indices.data(), part.used, column.indexItems->data() + firstItem[k]);
      else std::copy_n(part.values.data(), part.used, column.doubleItems->data() + firstItem[k]);
      int* ends = column.offsets->data() + firstRecord[k];
      std::size_t end = firstItem[k];
      for (int size : part.sizes) *ends++ = static_cast<int>(end += static_cast<std::size_t>(size));
      part.release();
    };
    kivo::parallel::runAll(readers, copyPart);
    if (column.faceShape && firstItem[0] == 0) {
      FaceShape shape{true, INT_MAX, 0, 0};
      for (const auto& parts : partsOfReaders) {
        if (parts[p].smallest > parts[p].largest) continue; // a part without records
        shape.smallest = std::min(shape.smallest, parts[p].smallest);
        shape.largest = std::max(shape.largest, parts[p].largest);
        shape.highest = std::max(shape.highest, parts[p].highest);
      }
      *column.faceShape = shape;
    }
  }
}

// ASCII bodies: one record per line; a record may go on on the next lines,
// and tokens after a complete record are ignored (some writers leave
// undeclared values at the end of the line). Large bodies whose records keep
// to one line each are read by several threads, each from a stretch of lines.
class AsciiBody {
public:
  AsciiBody(std::string_view file, std::size_t bodyOffset, const std::vector<Element>& elements)
      : file_(file), body_(file.data() + bodyOffset), end_(file.data() + file.size()), elements_(elements) {}

  const TextNotes& notes() const { return notes_; }

  void read(std::vector<std::vector<Column>>& columns) {
    if (readInParallel(columns)) return;
    TextRecords records(file_, body_, end_, false);
    for (std::size_t e = 0; e < elements_.size(); ++e) {
      const Element& element = elements_[e];
      if (element.properties.empty()) continue;
      std::vector<std::vector<ListPart>> parts(1, std::vector<ListPart>(element.properties.size()));
      for (std::size_t p = 0; p < element.properties.size(); ++p)
        if (element.properties[p].isList)
          parts[0][p].expect(static_cast<std::size_t>(element.count),
                             static_cast<std::size_t>(end_ - records.position()));
      kivo::ReadWindow window(records.position());
      for (std::size_t i = 0; i < static_cast<std::size_t>(element.count); ++i) {
        records.read(element, columns[e], i, parts[0]);
        window.passed(records.position());
      }
      for (std::size_t p = 0; p < columns[e].size(); ++p)
        if (columns[e][p].faceShape) parts[0][p].summarise();
      appendParts(columns[e], parts);
    }
    notes_ = records.notes();
  }

private:
  // A thread costs tens of microseconds; a megabyte of text some milliseconds.
  static constexpr std::size_t bytesPerReader = std::size_t{1} << 20;

  bool readInParallel(std::vector<std::vector<Column>>& columns) {
    const std::size_t bytes = static_cast<std::size_t>(end_ - body_);
    const std::size_t readers = kivo::parallel::workersFor(bytes, bytesPerReader);
    if (readers < 2) return false;

    // Stretches that start at line starts.
    const std::vector<const char*> starts = kivo::parallel::lineAlignedSplit(body_, end_, readers);
    std::vector<std::size_t> lines(readers + 1, 0);
    auto countLines = [&](std::size_t k) {
      std::size_t count = 0;
      kivo::ReadWindow window(starts[k]);
      for (const char* at = starts[k]; at < starts[k + 1]; ++count) {
        const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(starts[k + 1] - at));
        if (!newline) break;
        at = static_cast<const char*>(newline) + 1;
        window.passed(at);
      }
      window.release(starts[k + 1]);
      if (k + 1 == readers && starts[k] < end_ && end_[-1] != '\n') ++count; // a last line without its line end
      lines[k + 1] = count;
    };
    kivo::parallel::runAll(readers, countLines);
    for (std::size_t k = 1; k <= readers; ++k) lines[k] += lines[k - 1]; // first line of each stretch

    // The first line of every element, one record per line.
    std::vector<std::size_t> firstLine(elements_.size() + 1, 0);
    for (std::size_t e = 0; e < elements_.size(); ++e)
      firstLine[e + 1] =
          firstLine[e] + (elements_[e].properties.empty() ? 0 : static_cast<std::size_t>(elements_[e].count));
    const std::size_t records = firstLine.back();
    if (records == 0 || lines[readers] < records) return false; // the sequential reader says what is missing

    std::vector<std::vector<std::vector<ListPart>>> parts(readers); // [reader][element][property]
    std::vector<TextNotes> notes(readers);
    std::atomic<bool> failed{false};
    auto readStretch = [&](std::size_t k) {
      try {
        const std::size_t first = lines[k], last = std::min(lines[k + 1], records);
        parts[k].resize(elements_.size());
        for (std::size_t e = 0; e < elements_.size(); ++e) {
          parts[k][e].resize(elements_[e].properties.size());
          // The records of the element on this reader's lines.
          const std::size_t from = std::max(first, firstLine[e]), to = std::min(last, firstLine[e + 1]);
          for (std::size_t p = 0; p < elements_[e].properties.size(); ++p)
            if (elements_[e].properties[p].isList)
              parts[k][e][p].expect(to > from ? to - from : 0, static_cast<std::size_t>(starts[k + 1] - starts[k]));
        }
        TextRecords reader(file_, starts[k], end_, true);
        kivo::ReadWindow window(starts[k]);
        std::size_t e = 0;
        for (std::size_t line = first; line < last && !failed; ++line) {
          while (line >= firstLine[e + 1]) ++e;
          reader.read(elements_[e], columns[e], line - firstLine[e], parts[k][e]);
          window.passed(reader.position());
        }
        window.release(reader.position());
        notes[k] = reader.notes();
        // Every line of the stretch held one record, up to where the next stretch starts.
        if (lines[k + 1] <= records && reader.position() != starts[k + 1]) failed = true;
        for (std::size_t e = 0; e < elements_.size(); ++e)
          for (std::size_t p = 0; p < columns[e].size(); ++p)
            if (columns[e][p].faceShape) parts[k][e][p].summarise();
      } catch (...) {
        failed = true;
      }
    };
    kivo::parallel::runAll(readers, readStretch);
    if (failed) return false;
    for (const TextNotes& note : notes) notes_.merge(note);
    for (std::size_t e = 0; e < elements_.size(); ++e) {
      std::vector<std::vector<ListPart>> partsOfElement;
      partsOfElement.reserve(parts.size());
      for (auto& partsOfReader : parts) partsOfElement.push_back(std::move(partsOfReader[e]));
      appendParts(columns[e], partsOfElement);
    }
    return true;
  }

  std::string_view file_;
  const char* body_;
  const char* end_;
  const std::vector<Element>& elements_;
  TextNotes notes_;
};

// ---------------------------------------------------------------------------
// Compaction when faces or edges are dropped.

template <typename Vector>
void keepRows(Vector& values, std::size_t width, const std::vector<char>& keep) {
  std::size_t kept = 0;
  for (std::size_t row = 0; row < keep.size() && (row + 1) * width <= values.size(); ++row) {
    if (!keep[row]) continue;
    if (kept != row) std::copy_n(values.begin() + row * width, width, values.begin() + kept * width);
    ++kept;
  }
  values.resize(kept * width);
}

// CSR lists: offsets has one more entry than rows.
template <typename Items>
void keepListRows(FillVector<int>& offsets, Items& items, const std::vector<char>& keep) {
  std::size_t rows = 0, written = 0;
  for (std::size_t row = 0; row + 1 < offsets.size() && row < keep.size(); ++row) {
    const std::size_t begin = static_cast<std::size_t>(offsets[row]), end = static_cast<std::size_t>(offsets[row + 1]);
    if (!keep[row]) continue;
    std::copy(items.begin() + begin, items.begin() + end, items.begin() + written);
    written += end - begin;
    offsets[++rows] = static_cast<int>(written);
  }
  offsets.resize(rows + 1);
  items.resize(written);
}

// ---------------------------------------------------------------------------
// Records left in the file: binary elements whose records all have one size
// are validated at load, then decoded on request straight into the caller's
// buffers, a window of the file at a time.

// Values of one type next to each other in each record, decoded into rows of a target.
struct StoredField {
  std::size_t offset = 0;       // in the record
  std::size_t width = 1;        // values per record
  std::size_t targetOffset = 0; // where the first value goes in a row
  std::size_t rowSize = 1;      // values per row of the target
  bool toInts = false;
  Gather gather = nullptr; // null: the values are zeros (a mesh without z)
};

struct StoredElement {
  std::uint64_t start = 0; // file offset of the first record
  std::size_t recordSize = 0;
  std::size_t count = 0;
};

// The file the records stay in, shared by a mesh's geometry and its
// datasets; one read at a time. Each element is read through a window of
// its own, so that reading two elements in turn (vertices and faces chunk
// by chunk) does not move one window back and forth.
class StoredRecords {
public:
  explicit StoredRecords(std::shared_ptr<const PositionalFile> file) : file_(std::move(file)) {}

  // Records [first, first + count) of `element`, field i into targets[i]
  // (record `first` into the target's first row).
  void read(const StoredElement& element, std::size_t first, std::size_t count, const StoredField* fields,
            std::size_t fieldCount, void* const* targets) {
    std::lock_guard lock(lock_);
    if (first > element.count || count > element.count - first)
      fail(Err_InvalidData, "PLY records asked past the end of their element");
    MappedWindow& window = windowOf(element);
    const std::size_t perWindow = std::max<std::size_t>(1, windowBytes / element.recordSize);
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(perWindow, count - done);
      checks_.reading(n * element.recordSize, first == 0 && done == 0);
      const char* records = reinterpret_cast<const char*>(
          window.view(element.start + (first + done) * element.recordSize, n * element.recordSize));
      for (std::size_t f = 0; f < fieldCount; ++f) {
        const StoredField& field = fields[f];
        const std::size_t valueSize = field.toInts ? sizeof(int) : sizeof(double);
        char* target = static_cast<char*>(targets[f]) + (done * field.rowSize + field.targetOffset) * valueSize;
        if (field.gather) {
          field.gather(records + field.offset, element.recordSize, n, target, field.rowSize, field.width);
          continue;
        }
        double* row = reinterpret_cast<double*>(target);
        for (std::size_t i = 0; i < n; ++i, row += field.rowSize) std::fill_n(row, field.width, 0.0);
      }
      window.checkIntact(); // a file cut meanwhile gave zeros, not its records
      done += n;
    }
    if (first + count == element.count) {
      window.release(); // a pass done holds none of the file's pages
      checks_.passEnded();
    }
  }

private:
  static constexpr std::size_t windowBytes = std::size_t{2} << 20;

  MappedWindow& windowOf(const StoredElement& element) {
    for (auto& [start, window] : windows_)
      if (start == element.start) return *window;
    return *windows_.emplace_back(element.start, std::make_unique<MappedWindow>(*file_, windowBytes)).second;
  }

  std::mutex lock_;
  std::shared_ptr<const PositionalFile> file_;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<MappedWindow>>> windows_; // by the element's first byte
  FileCheckSchedule checks_{*file_};
};

class StoredGeometry final : public GeometrySource {
public:
  explicit StoredGeometry(std::shared_ptr<StoredRecords> records) : records_(std::move(records)) {}

  StoredElement vertexRecords, faceRecords, edgeRecords;
  std::vector<StoredField> vertexFields; // into rows of x, y, z
  StoredField faceField;                 // into rows of faceSize indices
  StoredField edgeFields[2];             // starts, ends

  void readVertices(std::size_t first, std::size_t count, double* xyz) override {
    void* const targets[3] = {xyz, xyz, xyz};
    records_->read(vertexRecords, first, count, vertexFields.data(), vertexFields.size(), targets);
  }
  void readFaces(std::size_t first, std::size_t count, int* indices) override {
    void* const target = indices;
    records_->read(faceRecords, first, count, &faceField, 1, &target);
  }
  void readEdges(std::size_t first, std::size_t count, int* starts, int* ends) override {
    void* const targets[2] = {starts, ends};
    records_->read(edgeRecords, first, count, edgeFields, 2, targets);
  }

private:
  std::shared_ptr<StoredRecords> records_;
};

// The layout of an element whose records all have one size: where each
// property starts in a record and how many items each list holds.
struct FixedShape {
  std::size_t recordSize = 0;
  std::vector<std::size_t> offsets; // per property; for a list, its count
  std::vector<std::size_t> items;   // per property; 1 for a scalar
  struct CountAt {
    std::size_t offset, size;
  };
  std::vector<CountAt> counts; // the list counts, which every record must repeat
};

// An element left in the file, and the field its face lists are read through.
struct StoredPlan {
  StoredElement element;
  FixedShape shape;
  StoredField faceField;
};

// ---------------------------------------------------------------------------
// The whole file.

struct Role {
  enum Kind : std::uint8_t { Skip, X, Y, Z, FaceIndices, EdgeStart, EdgeEnd, Values, Active, Levels, VolumeValues };
  Kind kind = Skip;
  int group = 0;
  int step = 0;
  int component = 0;
};

struct PlannedGroup {
  std::string name;
  KIVO_DataLocation location = DataOnVertices;
  bool scalar = true;
  int steps = 0;
  std::vector<double> times;
  std::string referenceTime;
  Metadata metadata;
  std::vector<char> hasActive; // per step
  std::size_t firstVolume = 0; // index into the volume lists, data on volumes only
};

// Level values and values on volumes as read, per face, before they become a dataset.
struct VolumeLists {
  FillVector<int> levelOffsets{0};
  FillVector<double> levels;
  FillVector<int> valueOffsets{0};
  FillVector<double> values;
};

class MeshReader {
public:
  // `storage`: the file the bytes are from, kept open, for the records that
  // can stay in it; null to read everything now.
  MeshReader(std::string_view file, std::shared_ptr<const PositionalFile> storage)
      : file_(file), header_(parseHeader(file)), storage_(std::move(storage)) {}

  std::unique_ptr<KIVO_Mesh> read() {
    roles_.resize(header_.elements.size());
    for (std::size_t e = 0; e < header_.elements.size(); ++e) roles_[e].resize(header_.elements[e].properties.size());
    findGeometry();
    planNotedGroups();
    planPlainGroups();
    checkSizes();
    planStored();
    allocate();
    readBody();
    if (strips_) stripsToTriangles();
    finishFaces();
    finishEdges();
    keepStoredGeometry();
    keepStoredValues();
    finishVolumes();
    // ASCII geometry, parsed whole, is handed out from its vectors as their only copy.
    if (storage_ && header_.encoding == Encoding::Ascii)
      keepParsedGeometry(*mesh_, storage_->path(), storage_->identity(), [](const std::string& path) {
        MappedFile file(path);
        std::unique_ptr<KIVO_Mesh> again = file.read([](std::string_view bytes) { return readMesh(bytes); });
        return std::move(again->editGeometry());
      });
    return std::move(mesh_);
  }

private:
  [[noreturn]] static void failAtLine(std::size_t line, const std::string& what) {
    fail(Err_InvalidData, "PLY header line " + std::to_string(line) + ": " + what);
  }

  // First unclaimed property of that name and kind; -1 when there is none.
  int claim(int element, std::string_view name, bool isList, Role role) {
    if (element < 0) return -1;
    const auto& properties = header_.elements[static_cast<std::size_t>(element)].properties;
    auto& roles = roles_[static_cast<std::size_t>(element)];
    for (std::size_t p = 0; p < properties.size(); ++p) {
      if (roles[p].kind == Role::Skip && properties[p].isList == isList && properties[p].name == name) {
        roles[p] = role;
        return static_cast<int>(p);
      }
    }
    return -1;
  }

  void findGeometry() {
    for (std::size_t e = 0; e < header_.elements.size(); ++e) {
      const Element& element = header_.elements[e];
      const int index = static_cast<int>(e);
      if (element.name == "vertex" && vertexElement_ < 0) {
        if (claim(index, "x", false, {Role::X}) < 0 || claim(index, "y", false, {Role::Y}) < 0)
          failAtLine(element.line, "the vertex element has no x or y property");
        claim(index, "z", false, {Role::Z});
        if (element.count > INT_MAX) failAtLine(element.line, "too many vertices");
        vertexElement_ = index;
      } else if (element.name == "face" && faceElement_ < 0) {
        if (claim(index, "vertex_indices", true, {Role::FaceIndices}) < 0 &&
            claim(index, "vertex_index", true, {Role::FaceIndices}) < 0)
          continue; // a face element without vertex lists is skipped like any unknown element
        if (element.count >= INT_MAX) failAtLine(element.line, "too many faces");
        faceElement_ = index;
      } else if (element.name == "edge" && edgeElement_ < 0) {
        const bool hasEnds = std::any_of(element.properties.begin(), element.properties.end(),
                                         [](const Property& p) { return !p.isList && p.name == "vertex2"; });
        if (!hasEnds || claim(index, "vertex1", false, {Role::EdgeStart}) < 0) continue;
        claim(index, "vertex2", false, {Role::EdgeEnd});
        if (element.count > INT_MAX) failAtLine(element.line, "too many edges");
        edgeElement_ = index;
      }
    }
    // Without faces, triangle strips give the surface (they become triangles
    // once read); their other properties are not the faces' and are skipped.
    for (std::size_t e = 0; e < header_.elements.size() && faceElement_ < 0; ++e) {
      const int index = static_cast<int>(e);
      if (header_.elements[e].name != "tristrips") continue;
      if (claim(index, "vertex_indices", true, {Role::FaceIndices}) < 0 &&
          claim(index, "vertex_index", true, {Role::FaceIndices}) < 0)
        continue;
      faceElement_ = index;
      strips_ = true;
    }
  }

  int elementFor(KIVO_DataLocation location) const {
    switch (location) {
    case DataOnVertices: return vertexElement_;
    case DataOnEdges: return edgeElement_;
    default: return faceElement_;
    }
  }

  // Groups our own files describe in their header notes.
  void planNotedGroups() {
    for (std::size_t g = 0; g < header_.groups.size(); ++g) {
      const GroupNote& note = header_.groups[g];
      const int group = static_cast<int>(g);
      PlannedGroup planned{note.name,          note.location, note.scalar, note.steps, note.times,
                           note.referenceTime, note.metadata, {},          0};
      if (planned.times.empty()) planned.times.assign(static_cast<std::size_t>(note.steps), 0.0);
      const int element = elementFor(note.location);
      if (note.steps > 0 && element < 0)
        failAtLine(note.line, "group " + note.name + " lies on an element the file does not have");
      auto require = [&](std::string_view name, bool isList, Role role) {
        if (claim(element, name, isList, role) < 0)
          failAtLine(note.line, "group " + note.name + " has no property " + std::string(name));
      };
      planned.firstVolume = volumeCount_;
      for (int step = 0; step < note.steps; ++step) {
        if (note.plain) {
          require(note.name, false, {Role::Values, group, 0, 0});
        } else if (note.location == DataOnVolumes) {
          require(stepPropertyName(group, step, "_levels"), true, {Role::Levels, group, step, 0});
          require(stepPropertyName(group, step, "_values"), true, {Role::VolumeValues, group, step, 0});
          ++volumeCount_;
        } else if (note.scalar) {
          require(stepPropertyName(group, step, ""), false, {Role::Values, group, step, 0});
        } else {
          require(stepPropertyName(group, step, "_x"), false, {Role::Values, group, step, 0});
          require(stepPropertyName(group, step, "_y"), false, {Role::Values, group, step, 1});
        }
        const bool active =
            claim(faceElement_, stepPropertyName(group, step, "_active"), false, {Role::Active, group, step, 0}) >= 0;
        planned.hasActive.push_back(active);
      }
      groups_.push_back(std::move(planned));
    }
  }

  // Every other scalar property of the vertex, face and edge elements.
  void planPlainGroups() {
    for (std::size_t e = 0; e < header_.elements.size(); ++e) {
      const int index = static_cast<int>(e);
      KIVO_DataLocation location = DataInvalidLocation;
      if (index == vertexElement_) location = DataOnVertices;
      else if (index == faceElement_ && !strips_) location = DataOnFaces;
      else if (index == edgeElement_) location = DataOnEdges;
      else continue;
      const auto& properties = header_.elements[e].properties;
      for (std::size_t p = 0; p < properties.size(); ++p) {
        if (properties[p].isList || roles_[e][p].kind != Role::Skip) continue;
        roles_[e][p] = {Role::Values, static_cast<int>(groups_.size()), 0, 0};
        groups_.push_back({properties[p].name, location, true, 1, {0.0}, {}, {}, {0}, 0});
      }
    }
  }

  // No allocation before the body is known to be large enough for the counts.
  void checkSizes() const {
    const bool ascii = header_.encoding == Encoding::Ascii;
    std::uint64_t left = file_.size() - header_.bodyOffset + (ascii ? 1 : 0);
    for (const Element& element : header_.elements) {
      std::uint64_t minimum = 0;
      for (const Property& property : element.properties)
        minimum += ascii ? 2 : (property.isList ? sizeOf(property.countType) : sizeOf(property.type));
      if (minimum == 0 || element.count == 0) continue;
      if (static_cast<std::uint64_t>(element.count) > left / minimum)
        failAtLine(element.line, "element " + element.name + " declares " + std::to_string(element.count) +
                                     " records, more than the file can hold");
      left -= static_cast<std::uint64_t>(element.count) * minimum;
    }
  }

  std::size_t countOf(int element) const {
    return element < 0 ? 0 : static_cast<std::size_t>(header_.elements[static_cast<std::size_t>(element)].count);
  }

  void allocate() {
    mesh_ = std::make_unique<KIVO_Mesh>();
    mesh_->projection = header_.projection;
    mesh_->metadata = header_.metadata;
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    // The body fills every record of the elements read whole, but not a z
    // the vertex element lacks.
    const std::size_t coordinates = isStored(vertexElement_) ? 0 : countOf(vertexElement_) * 3;
    sizeForFill(geometry.vertices, coordinates);
    if (coordinates > 0 && propertyWithRole(vertexElement_, Role::Z) < 0)
      for (std::size_t z = 2; z < coordinates; z += 3) geometry.vertices[z] = 0.0;
    if (!isStored(faceElement_)) reserveForFill(geometry.faceOffsets, countOf(faceElement_) + 1);
    const std::size_t edges = isStored(edgeElement_) ? 0 : countOf(edgeElement_);
    sizeForFill(geometry.edgeStarts, edges);
    sizeForFill(geometry.edgeEnds, edges);
    volumes_.resize(volumeCount_);
    for (const PlannedGroup& planned : groups_) {
      KIVO_DatasetGroup* group = mesh_->addGroup(planned.name, planned.location, planned.scalar);
      group->referenceTime = planned.referenceTime;
      group->metadata = planned.metadata;
      const std::size_t values = countOf(elementFor(planned.location)) * static_cast<std::size_t>(group->components());
      for (int step = 0; step < planned.steps; ++step) {
        auto dataset = std::make_unique<KIVO_Dataset>();
        dataset->time = planned.times[static_cast<std::size_t>(step)];
        if (planned.location != DataOnVolumes && !isStored(elementFor(planned.location)))
          sizeForFill(dataset->values, values);
        if (planned.hasActive[static_cast<std::size_t>(step)]) sizeForFill(dataset->active, countOf(faceElement_));
        group->addDataset(std::move(dataset));
      }
    }
  }

  // The first value a column fills; empty vectors have no data to point into.
  template <typename Vector>
  static auto* start(Vector& values, int offset) {
    return values.empty() ? nullptr : values.data() + offset;
  }

  std::vector<Column> columnsOf(std::size_t element) {
    std::vector<Column> columns(roles_[element].size());
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    for (std::size_t p = 0; p < columns.size(); ++p) {
      const Role& role = roles_[element][p];
      Column& column = columns[p];
      KIVO_Dataset* dataset = nullptr;
      if (role.kind >= Role::Values)
        dataset =
            mesh_->groups[static_cast<std::size_t>(role.group)]->datasets[static_cast<std::size_t>(role.step)].get();
      switch (role.kind) {
      case Role::Skip: break;
      case Role::X:
      case Role::Y:
      case Role::Z: column = {Sink::Doubles, start(geometry.vertices, role.kind - Role::X), 3}; break;
      case Role::FaceIndices:
        column = {Sink::IndexList, nullptr, 1, &geometry.faceOffsets, &geometry.faceIndices, nullptr, &faceShape_};
        break;
      case Role::EdgeStart: column = {Sink::Ints, geometry.edgeStarts.data(), 1}; break;
      case Role::EdgeEnd: column = {Sink::Ints, geometry.edgeEnds.data(), 1}; break;
      case Role::Values:
        column = {Sink::Doubles, start(dataset->values, role.component),
                  static_cast<std::size_t>(dataset->group->components())};
        break;
      case Role::Active: column = {Sink::Ints, dataset->active.data(), 1}; break;
      case Role::Levels:
      case Role::VolumeValues: {
        VolumeLists& lists =
            volumes_[groups_[static_cast<std::size_t>(role.group)].firstVolume + static_cast<std::size_t>(role.step)];
        if (role.kind == Role::Levels)
          column = {Sink::DoubleList, nullptr, 1, &lists.levelOffsets, nullptr, &lists.levels};
        else column = {Sink::DoubleList, nullptr, 1, &lists.valueOffsets, nullptr, &lists.values};
        break;
      }
      }
    }
    return columns;
  }

  // ---- records left in the file ----

  bool isStored(int element) const {
    return element >= 0 && static_cast<std::size_t>(element) < stored_.size() &&
           stored_[static_cast<std::size_t>(element)].has_value();
  }

  int propertyWithRole(int element, Role::Kind kind) const {
    const auto& roles = roles_[static_cast<std::size_t>(element)];
    for (std::size_t p = 0; p < roles.size(); ++p)
      if (roles[p].kind == kind) return static_cast<int>(p);
    return -1;
  }

  // Which of the vertex, face and edge elements stay in the file: those of
  // a binary body whose records all have the first record's size, with no
  // element of varying size before them (which only a whole read can place),
  // no per-face flags or lists of levels (read whole into datasets), and
  // faces and edges naming only vertices the file has (others are dropped
  // with a warning by the whole read).
  void planStored() {
    stored_.assign(header_.elements.size(), std::nullopt);
    if (!storage_ || header_.encoding == Encoding::Ascii) return;
    swap_ = (header_.encoding == Encoding::BinaryLittleEndian) != (std::endian::native == std::endian::little);
    const std::size_t vertices = countOf(vertexElement_);
    std::uint64_t offset = header_.bodyOffset;
    for (std::size_t e = 0; e < header_.elements.size(); ++e) {
      const Element& element = header_.elements[e];
      std::optional<FixedShape> shape = fixedShape(element, offset);
      if (!shape) return;
      const std::uint64_t bytes = static_cast<std::uint64_t>(element.count) * shape->recordSize;
      const int index = static_cast<int>(e);
      bool storable = (index == vertexElement_ || (index == faceElement_ && !strips_) || index == edgeElement_) &&
                      element.count > 0 && shape->recordSize > 0;
      for (const Role& role : roles_[e])
        storable &= role.kind != Role::Active && role.kind != Role::Levels && role.kind != Role::VolumeValues;
      std::vector<StoredField> indexFields;
      StoredField faceField;
      if (storable && index == faceElement_) {
        const std::size_t p = static_cast<std::size_t>(propertyWithRole(index, Role::FaceIndices));
        const std::size_t items = shape->items[p];
        const Property& property = element.properties[p];
        storable = items >= 3 && static_cast<std::size_t>(element.count) <= maxInt / items;
        faceField = {shape->offsets[p] + sizeOf(property.countType), items, 0, items, true,
                     gatherFor(property.type, swap_, true, items)};
        indexFields.push_back(faceField);
      }
      if (storable && index == edgeElement_) {
        for (Role::Kind kind : {Role::EdgeStart, Role::EdgeEnd}) {
          const std::size_t p = static_cast<std::size_t>(propertyWithRole(index, kind));
          indexFields.push_back({shape->offsets[p], 1, 0, 1, true, gatherFor(element.properties[p].type, swap_, true)});
        }
      }
      if (!recordsKeepShape(element, *shape, offset, indexFields, storable ? vertices : 0)) return;
      if (storable)
        stored_[e] =
            StoredPlan{{offset, shape->recordSize, static_cast<std::size_t>(element.count)}, *shape, faceField};
      offset += bytes;
    }
  }

  // The layout of the element's records at `offset` if they all have the
  // size of the first one as its list counts give it; what the following
  // records hold is checked by recordsKeepShape.
  std::optional<FixedShape> fixedShape(const Element& element, std::uint64_t offset) const {
    FixedShape shape;
    if (element.count == 0) return shape;
    const char* at = file_.data() + offset;
    const std::size_t left = file_.size() - static_cast<std::size_t>(offset);
    for (const Property& property : element.properties) {
      shape.offsets.push_back(shape.recordSize);
      if (!property.isList) {
        shape.items.push_back(1);
        shape.recordSize += sizeOf(property.type);
        continue;
      }
      const std::size_t countSize = sizeOf(property.countType);
      if (shape.recordSize + countSize > left) return std::nullopt;
      const std::int64_t count = readCount(property.countType, swap_, at + shape.recordSize);
      if (count < 0 || static_cast<std::uint64_t>(count) > left / sizeOf(property.type)) return std::nullopt;
      shape.counts.push_back({shape.recordSize, countSize});
      shape.items.push_back(static_cast<std::size_t>(count));
      shape.recordSize += countSize + static_cast<std::size_t>(count) * sizeOf(property.type);
      if (shape.recordSize > left) return std::nullopt;
    }
    if (shape.recordSize > 0 && static_cast<std::size_t>(element.count) > left / shape.recordSize) return std::nullopt;
    return shape;
  }

  // Do all the element's records repeat the first one's list counts? With
  // `indexFields`, false also when one names no vertex below `vertices`. One
  // pass, a piece of about a megabyte per thread at a time, each piece
  // decoded a cache-sized block at a time.
  bool recordsKeepShape(const Element& element, const FixedShape& shape, std::uint64_t offset,
                        const std::vector<StoredField>& indexFields, std::size_t vertices) const {
    if (shape.counts.empty() && indexFields.empty()) return true;
    const char* at = file_.data() + offset;
    const std::size_t records = static_cast<std::size_t>(element.count);
    const std::size_t perPiece = std::max<std::size_t>(1, (std::size_t{1} << 20) / shape.recordSize);
    const std::size_t pieces = (records + perPiece - 1) / perPiece;
    std::vector<char> sound(pieces, 0);
    kivo::parallel::runAll(pieces, [&](std::size_t piece) {
      const std::size_t first = piece * perPiece, end = std::min(records, first + perPiece);
      std::size_t widest = 1;
      for (const StoredField& field : indexFields) widest = std::max(widest, field.width);
      const std::size_t block = std::max<std::size_t>(1, 4096 / widest);
      std::vector<int> indices(block * widest);
      unsigned highest = 0;
      for (std::size_t from = first; from < end; from += block) {
        const std::size_t count = std::min(block, end - from);
        const char* source = at + from * shape.recordSize;
        for (const FixedShape::CountAt& check : shape.counts)
          if (!BinaryBody::sameCounts(source + check.offset, at + check.offset, check.size, shape.recordSize, count))
            return;
        for (const StoredField& field : indexFields) {
          field.gather(source + field.offset, shape.recordSize, count, indices.data(), field.width, field.width);
          for (std::size_t i = 0; i < count * field.width; ++i)
            highest = std::max(highest, static_cast<unsigned>(indices[i]));
        }
      }
      sound[piece] = indexFields.empty() || highest < vertices;
    });
    return std::all_of(sound.begin(), sound.end(), [](char piece) { return piece != 0; });
  }

  bool anyStored() const {
    return std::any_of(stored_.begin(), stored_.end(), [](const auto& plan) { return plan.has_value(); });
  }

  void keepStoredGeometry() {
    if (!anyStored()) return;
    storedRecords_ = std::make_shared<StoredRecords>(storage_);
    auto geometry = std::make_unique<StoredGeometry>(storedRecords_);
    if (isStored(vertexElement_)) {
      const StoredPlan& plan = *stored_[static_cast<std::size_t>(vertexElement_)];
      geometry->hasVertices = true;
      geometry->vertexCount = plan.element.count;
      geometry->vertexRecords = plan.element;
      // x, y, z of one type next to each other are read together.
      Type last = Type::Float64;
      for (int axis = 0; axis < 3; ++axis) {
        const int p = propertyWithRole(vertexElement_, static_cast<Role::Kind>(Role::X + axis));
        const std::size_t target = static_cast<std::size_t>(axis);
        if (p < 0) {
          geometry->vertexFields.push_back({0, 1, target, 3, false, nullptr});
          continue;
        }
        const Type type =
            header_.elements[static_cast<std::size_t>(vertexElement_)].properties[static_cast<std::size_t>(p)].type;
        const std::size_t offset = plan.shape.offsets[static_cast<std::size_t>(p)];
        if (!geometry->vertexFields.empty()) {
          StoredField& previous = geometry->vertexFields.back();
          if (previous.gather && last == type && previous.offset + previous.width * sizeOf(type) == offset &&
              previous.targetOffset + previous.width == target) {
            ++previous.width;
            continue;
          }
        }
        geometry->vertexFields.push_back({offset, 1, target, 3, false, gatherFor(type, swap_, false)});
        last = type;
      }
      for (StoredField& field : geometry->vertexFields)
        if (field.gather && field.width > 1) {
          const int p = propertyWithRole(vertexElement_, static_cast<Role::Kind>(Role::X + field.targetOffset));
          const Type type =
              header_.elements[static_cast<std::size_t>(vertexElement_)].properties[static_cast<std::size_t>(p)].type;
          field.gather = gatherFor(type, swap_, false, field.width);
        }
    }
    if (isStored(faceElement_)) {
      const StoredPlan& plan = *stored_[static_cast<std::size_t>(faceElement_)];
      geometry->hasFaces = true;
      geometry->faceCount = plan.element.count;
      geometry->faceSize = static_cast<int>(plan.faceField.width);
      geometry->faceRecords = plan.element;
      geometry->faceField = plan.faceField;
    }
    const int faceSize = geometry->faceSize;
    if (isStored(edgeElement_)) {
      const StoredPlan& plan = *stored_[static_cast<std::size_t>(edgeElement_)];
      geometry->hasEdges = true;
      geometry->edgeCount = plan.element.count;
      geometry->edgeRecords = plan.element;
      const Element& element = header_.elements[static_cast<std::size_t>(edgeElement_)];
      for (int end = 0; end < 2; ++end) {
        const std::size_t p =
            static_cast<std::size_t>(propertyWithRole(edgeElement_, end == 0 ? Role::EdgeStart : Role::EdgeEnd));
        geometry->edgeFields[end] = {
            plan.shape.offsets[p], 1, 0, 1, true, gatherFor(element.properties[p].type, swap_, true)};
      }
    }
    mesh_->keepGeometryInFile(std::move(geometry));
    if (isStored(faceElement_)) mesh_->deriveFaceFacts(faceSize, faceSize);
  }

  // Values of the elements left in the file are read from it too, each
  // dataset through its one or two properties.
  void keepStoredValues() {
    if (!anyStored()) return;
    std::vector<std::pair<KIVO_Dataset*, std::vector<StoredField>>> readers;
    for (std::size_t e = 0; e < stored_.size(); ++e) {
      if (!stored_[e]) continue;
      for (std::size_t p = 0; p < roles_[e].size(); ++p) {
        const Role& role = roles_[e][p];
        if (role.kind != Role::Values) continue;
        KIVO_Dataset* dataset =
            mesh_->groups[static_cast<std::size_t>(role.group)]->datasets[static_cast<std::size_t>(role.step)].get();
        auto reader =
            std::find_if(readers.begin(), readers.end(), [&](const auto& entry) { return entry.first == dataset; });
        if (reader == readers.end()) reader = readers.insert(readers.end(), {dataset, {}});
        reader->second.push_back({stored_[e]->shape.offsets[p], 1, static_cast<std::size_t>(role.component),
                                  static_cast<std::size_t>(dataset->group->components()), false,
                                  gatherFor(header_.elements[e].properties[p].type, swap_, false)});
      }
    }
    for (auto& [dataset, fields] : readers) {
      const StoredElement element = stored_[static_cast<std::size_t>(elementFor(dataset->group->location))]->element;
      dataset->readRange = [records = storedRecords_, element, fields = std::move(fields)](
                               const KIVO_Dataset&, std::size_t first, std::size_t count, double* out) {
        void* const targets[2] = {out, out};
        records->read(element, first, count, fields.data(), fields.size(), targets);
      };
      // Flags read with the faces go back with the values each time they are read.
      auto active = std::make_shared<const std::vector<int>>(std::move(dataset->active));
      freeStorage(dataset->active);
      dataset->loader = [active](KIVO_Dataset& loading) {
        const std::size_t components = static_cast<std::size_t>(loading.group->components());
        // The buffer of the step released before, whose pages are already there.
        loading.values = std::move(loading.group->reusableValues);
        loading.values.resize(static_cast<std::size_t>(loading.valueCount) * components);
        loading.readRange(loading, 0, static_cast<std::size_t>(loading.valueCount), loading.values.data());
        loading.active = *active;
      };
      dataset->loaded = false;
    }
  }

  std::size_t lineOf(const char* at) const { return 1 + static_cast<std::size_t>(std::count(file_.data(), at, '\n')); }
  void warnAbout(const TextNotes& notes) const {
    if (notes.overlong > 0)
      warn(Warn_InvalidElements,
           "PLY line " + std::to_string(lineOf(notes.firstOverlong)) + ": " + std::to_string(notes.overlong) +
               " records hold more values than their element declares (the first of element " +
               notes.overlongElement->name + "); read by the declared properties, the rest skipped");
    if (notes.unterminated)
      warn(Warn_InvalidElements, "PLY line " + std::to_string(lineOf(notes.unterminated)) +
                                     ": the file ends inside the last record of element " + notes.lastElement->name +
                                     ", with no line end; its last value may be cut");
  }

  void readBody() {
    if (header_.encoding == Encoding::Ascii) {
      std::vector<std::vector<Column>> columns;
      for (std::size_t e = 0; e < header_.elements.size(); ++e) columns.push_back(columnsOf(e));
      AsciiBody body(file_, header_.bodyOffset, header_.elements);
      body.read(columns);
      warnAbout(body.notes());
      return;
    }
    const bool fileIsLittle = header_.encoding == Encoding::BinaryLittleEndian;
    BinaryBody body(file_, header_.bodyOffset, fileIsLittle != (std::endian::native == std::endian::little));
    for (std::size_t e = 0; e < header_.elements.size(); ++e) {
      if (stored_[e]) {
        body.skip(stored_[e]->element.count * stored_[e]->element.recordSize);
        continue;
      }
      std::vector<Column> columns = columnsOf(e);
      body.read(header_.elements[e], columns);
    }
  }

  // Triangle strips as their triangles: each vertex after the first two
  // closes one with the two before it, every second one wound the other way
  // so that all face alike; -1 starts a new strip. Triangles that name a
  // vertex twice only join strips and are left out.
  void stripsToTriangles() {
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    const std::size_t strips = geometry.faceOffsets.size() > 0 ? geometry.faceOffsets.size() - 1 : 0;
    FillVector<int> indices;
    std::size_t triangles = 0;
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) sizeForFill(indices, 3 * triangles);
      std::size_t out = 0;
      for (std::size_t strip = 0; strip < strips; ++strip) {
        const int* items = geometry.faceIndices.data() + geometry.faceOffsets[strip];
        const std::size_t count =
            static_cast<std::size_t>(geometry.faceOffsets[strip + 1] - geometry.faceOffsets[strip]);
        std::size_t run = 0; // vertices of the current strip so far
        for (std::size_t i = 0; i < count; ++i) {
          if (items[i] == -1) {
            run = 0;
            continue;
          }
          if (++run < 3) continue;
          int a = items[i - 2], b = items[i - 1];
          const int c = items[i];
          if (a == b || b == c || a == c) continue;
          if (run % 2 == 0) std::swap(a, b);
          if (pass == 0) {
            ++triangles;
            continue;
          }
          indices[out++] = a;
          indices[out++] = b;
          indices[out++] = c;
        }
      }
    }
    if (triangles >= INT_MAX / 3) fail(Err_InvalidData, "PLY triangle strips hold more triangles than a mesh can");
    FillVector<int> offsets;
    sizeForFill(offsets, triangles + 1);
    for (std::size_t t = 0; t <= triangles; ++t) offsets[t] = static_cast<int>(3 * t);
    geometry.faceOffsets = std::move(offsets);
    geometry.faceIndices = std::move(indices);
    faceShape_ = {};
  }

  // Drops faces of fewer than 3 vertices or with missing vertices, and their values.
  void finishFaces() {
    // Faces left in the file were checked whole when planned. Records still
    // to be left in the file are not in the mesh yet: counts come from the header.
    if (isStored(faceElement_)) return;
    KIVO_Mesh& mesh = *mesh_;
    kivo::GeometryVectors& geometry = mesh.editGeometry();
    const int faces = mesh.faceCount();
    const unsigned vertices = static_cast<unsigned>(countOf(vertexElement_));
    // Usually every face is fine: the block reader or two flat passes tell,
    // without a loop per face.
    int smallest = faceShape_.smallest, largest = faceShape_.largest;
    unsigned highest = faceShape_.highest;
    if (!faceShape_.known) {
      smallest = INT_MAX;
      for (int f = 0; f < faces; ++f) {
        const int size =
            geometry.faceOffsets[static_cast<std::size_t>(f) + 1] - geometry.faceOffsets[static_cast<std::size_t>(f)];
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
      }
      for (int index : geometry.faceIndices) highest = std::max(highest, static_cast<unsigned>(index));
    }
    mesh.deriveFaceFacts(smallest, largest);
    if (faces == 0 || (smallest >= 3 && highest < vertices)) return;

    std::vector<char> keep;
    std::size_t missingVertex = 0, tooSmall = 0;
    for (int f = 0; f < faces; ++f) {
      const int begin = geometry.faceOffsets[static_cast<std::size_t>(f)],
                end = geometry.faceOffsets[static_cast<std::size_t>(f) + 1];
      bool outside = false;
      for (int i = begin; i < end; ++i)
        outside |= static_cast<unsigned>(geometry.faceIndices[static_cast<std::size_t>(i)]) >= vertices;
      if (!outside && end - begin >= 3) continue;
      if (keep.empty()) keep.assign(static_cast<std::size_t>(faces), 1);
      keep[static_cast<std::size_t>(f)] = 0;
      ++(outside ? missingVertex : tooSmall);
    }
    if (keep.empty()) return;
    keepListRows(geometry.faceOffsets, geometry.faceIndices, keep);
    mesh.deriveFaceFacts();
    for (auto& group : mesh.groups) {
      for (auto& dataset : group->datasets) {
        if (group->location == DataOnFaces)
          keepRows(dataset->values, static_cast<std::size_t>(group->components()), keep);
        if (!dataset->active.empty()) keepRows(dataset->active, 1, keep);
      }
    }
    for (VolumeLists& lists : volumes_) {
      keepListRows(lists.levelOffsets, lists.levels, keep);
      keepListRows(lists.valueOffsets, lists.values, keep);
    }
    if (tooSmall > 0)
      warn(Warn_InvalidElements, std::to_string(tooSmall) + " PLY faces with fewer than 3 vertices were dropped");
    if (missingVertex > 0)
      warn(Warn_ElementWithInvalidNode,
           std::to_string(missingVertex) + " PLY faces refer to missing vertices and were dropped");
  }

  void finishEdges() {
    if (isStored(edgeElement_)) return; // checked whole when planned
    KIVO_Mesh& mesh = *mesh_;
    const unsigned vertices = static_cast<unsigned>(countOf(vertexElement_));
    kivo::GeometryVectors& geometry = mesh.editGeometry();
    std::vector<char> keep;
    std::size_t dropped = 0;
    for (std::size_t e = 0; e < geometry.edgeStarts.size(); ++e) {
      if (static_cast<unsigned>(geometry.edgeStarts[e]) < vertices &&
          static_cast<unsigned>(geometry.edgeEnds[e]) < vertices)
        continue;
      if (keep.empty()) keep.assign(geometry.edgeStarts.size(), 1);
      keep[e] = 0;
      ++dropped;
    }
    if (keep.empty()) return;
    keepRows(geometry.edgeStarts, 1, keep);
    keepRows(geometry.edgeEnds, 1, keep);
    for (auto& group : mesh.groups)
      if (group->location == DataOnEdges)
        for (auto& dataset : group->datasets)
          keepRows(dataset->values, static_cast<std::size_t>(group->components()), keep);
    warn(Warn_ElementWithInvalidNode,
         std::to_string(dropped) + " PLY edges refer to missing vertices and were dropped");
  }

  // Value counts, and data on volumes from its per-face lists.
  void finishVolumes() {
    KIVO_Mesh& mesh = *mesh_;
    const std::size_t faces = static_cast<std::size_t>(mesh.faceCount());
    for (std::size_t g = 0; g < mesh.groups.size(); ++g) {
      KIVO_DatasetGroup& group = *mesh.groups[g];
      for (std::size_t step = 0; step < group.datasets.size(); ++step) {
        KIVO_Dataset& dataset = *group.datasets[step];
        if (group.location != DataOnVolumes) {
          dataset.valueCount = group.elementCount();
          continue;
        }
        VolumeLists& lists = volumes_[groups_[g].firstVolume + step];
        dataset.levelCounts.resize(faces);
        dataset.faceToVolume.resize(faces);
        std::size_t volumes = 0;
        const std::size_t components = static_cast<std::size_t>(group.components());
        for (std::size_t f = 0; f < faces; ++f) {
          const int levels = lists.levelOffsets[f + 1] - lists.levelOffsets[f];
          const std::size_t values = static_cast<std::size_t>(lists.valueOffsets[f + 1] - lists.valueOffsets[f]);
          if (levels < 1 || values != static_cast<std::size_t>(levels - 1) * components)
            fail(Err_InvalidData, "PLY face " + std::to_string(f) + ": the levels and values of group " + group.name +
                                      " step " + std::to_string(step) + " do not match");
          dataset.levelCounts[f] = levels - 1;
          dataset.faceToVolume[f] = static_cast<int>(volumes);
          volumes += static_cast<std::size_t>(levels - 1);
        }
        dataset.valueCount = static_cast<int>(volumes);
        dataset.levelValues = std::move(lists.levels);
        dataset.values = std::move(lists.values);
      }
    }
  }

  std::string_view file_;
  Header header_;
  std::shared_ptr<const PositionalFile> storage_;
  bool swap_ = false;                             // binary values in the other byte order
  std::vector<std::optional<StoredPlan>> stored_; // per element, those left in the file
  std::shared_ptr<StoredRecords> storedRecords_;
  int vertexElement_ = -1, faceElement_ = -1, edgeElement_ = -1;
  bool strips_ = false;                  // the faces are read from triangle strips
  std::vector<std::vector<Role>> roles_; // per element, per property
  std::vector<PlannedGroup> groups_;
  std::size_t volumeCount_ = 0;
  std::vector<VolumeLists> volumes_;
  FaceShape faceShape_;
  std::unique_ptr<KIVO_Mesh> mesh_;
};

} // namespace

std::unique_ptr<KIVO_Mesh> readMesh(std::string_view file, std::shared_ptr<const PositionalFile> storage) {
  return MeshReader(file, std::move(storage)).read();
}

} // namespace kivo::ply
