// Reads MSH 2 (2.0 to 2.2) and 4.1 files, ASCII and binary in either byte order, into a
// mesh: nodes become vertices, lines edges, triangles and quadrangles faces
// (the corners of higher-order ones), physical groups face and edge groups,
// $NodeData and $ElementData views groups with one dataset per time step.
#include "gmsh_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_identity.hpp"
#include "../../core/file_io.hpp"
#include "../../core/fill_vector.hpp"
#include "../../core/id_index.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"
#include "../../core/value_window.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo::gmsh {

namespace {

// Type, dimension, nodes and corner nodes of every element type a file may
// hold; a type outside this list cannot be stepped over in a binary file.
constexpr ElementType elementTypes[] = {
    {1, 1, 2, 2},    {2, 2, 3, 3},     {3, 2, 4, 4},     {4, 3, 4, 4},     {5, 3, 8, 8},     {6, 3, 6, 6},
    {7, 3, 5, 5},    {8, 1, 3, 2},     {9, 2, 6, 3},     {10, 2, 9, 4},    {11, 3, 10, 4},   {12, 3, 27, 8},
    {13, 3, 18, 6},  {14, 3, 14, 5},   {15, 0, 1, 1},    {16, 2, 8, 4},    {17, 3, 20, 8},   {18, 3, 15, 6},
    {19, 3, 13, 5},  {20, 2, 9, 3},    {21, 2, 10, 3},   {22, 2, 12, 3},   {23, 2, 15, 3},   {24, 2, 15, 3},
    {25, 2, 21, 3},  {26, 1, 4, 2},    {27, 1, 5, 2},    {28, 1, 6, 2},    {29, 3, 20, 4},   {30, 3, 35, 4},
    {31, 3, 56, 4},  {32, 3, 22, 4},   {33, 3, 28, 4},   {36, 2, 16, 4},   {37, 2, 25, 4},   {38, 2, 36, 4},
    {39, 2, 12, 4},  {40, 2, 16, 4},   {41, 2, 20, 4},   {42, 2, 28, 3},   {43, 2, 36, 3},   {44, 2, 45, 3},
    {45, 2, 55, 3},  {46, 2, 66, 3},   {47, 2, 49, 4},   {48, 2, 64, 4},   {49, 2, 81, 4},   {50, 2, 100, 4},
    {51, 2, 121, 4}, {52, 2, 18, 3},   {53, 2, 21, 3},   {54, 2, 24, 3},   {55, 2, 27, 3},   {56, 2, 30, 3},
    {57, 2, 24, 4},  {58, 2, 28, 4},   {59, 2, 32, 4},   {60, 2, 36, 4},   {61, 2, 40, 4},   {62, 1, 7, 2},
    {63, 1, 8, 2},   {64, 1, 9, 2},    {65, 1, 10, 2},   {66, 1, 11, 2},   {71, 3, 84, 4},   {72, 3, 120, 4},
    {73, 3, 165, 4}, {74, 3, 220, 4},  {75, 3, 286, 4},  {79, 3, 34, 4},   {80, 3, 40, 4},   {81, 3, 46, 4},
    {82, 3, 52, 4},  {83, 3, 58, 4},   {92, 3, 64, 8},   {93, 3, 125, 8},  {94, 3, 216, 8},  {95, 3, 343, 8},
    {96, 3, 512, 8}, {97, 3, 729, 8},  {98, 3, 1000, 8}, {99, 3, 32, 8},   {100, 3, 44, 8},  {101, 3, 56, 8},
    {102, 3, 68, 8}, {103, 3, 80, 8},  {104, 3, 92, 8},  {105, 3, 104, 8}, {118, 3, 30, 5},  {119, 3, 55, 5},
    {120, 3, 91, 5}, {121, 3, 140, 5}, {122, 3, 204, 5}, {123, 3, 285, 5}, {124, 3, 385, 5}, {125, 3, 21, 5},
    {126, 3, 29, 5}, {127, 3, 37, 5},  {128, 3, 45, 5},  {129, 3, 53, 5},  {130, 3, 61, 5},  {131, 3, 69, 5},
    {137, 3, 16, 4},
};

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

template <typename T>
T byteSwapped(T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  std::reverse(bytes, bytes + sizeof(T));
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

bool isSpace(char c) { return text::isSpace(c); }

// Asks for the bytes a few pages past `at`, for loops that stream through a
// mapping: its pages lie apart in memory, where the processor does not
// guess the next one in time.
inline void prefetchAhead(const void* at) { __builtin_prefetch(static_cast<const char*>(at) + 8192); }

// The size_t fields of a binary 4.1 file where they lie: 4 or 8 bytes, in
// the file's byte order.
template <typename Field, bool Swap>
struct FieldReader {
  static constexpr std::size_t width = sizeof(Field);
  std::uint64_t operator()(const char* at) const {
    Field value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (Swap) value = byteSwapped(value);
    return value;
  }
};

struct SizeFields {
  std::size_t width = 8;
  bool swap = false;

  // f(reader) with the reader of these fields, for loops over many of them.
  template <typename F>
  decltype(auto) with(F&& f) const {
    if (width == 8) return swap ? f(FieldReader<std::uint64_t, true>{}) : f(FieldReader<std::uint64_t, false>{});
    return swap ? f(FieldReader<std::uint32_t, true>{}) : f(FieldReader<std::uint32_t, false>{});
  }
  std::uint64_t operator()(const char* at) const {
    return with([at](auto read) { return read(at); });
  }
};

// Do the `count` fields at `fields`, `stride` bytes apart, count up from
// `first`? Checked on several threads when there are many.
bool countUp(SizeFields sizes, const char* fields, std::size_t stride, std::size_t count, std::uint64_t first) {
  const std::size_t workers = parallel::workersFor(count * stride, 1 << 20);
  std::vector<char> counting(workers, 1);
  parallel::runAll(workers, [&](std::size_t worker) {
    sizes.with([&](auto read) {
      std::uint64_t off = 0; // no branch per field
      for (std::size_t i = count * worker / workers, to = count * (worker + 1) / workers; i < to; ++i) {
        prefetchAhead(fields + i * stride);
        off |= read(fields + i * stride) ^ (first + i);
      }
      counting[worker] = off == 0;
    });
  });
  return std::find(counting.begin(), counting.end(), 0) == counting.end();
}

// Copies `count` doubles of the file at `from` into `to`, in the machine's byte order.
void copyDoubles(const char* from, std::size_t count, bool swap, double* to) {
  if (!swap) {
    std::memcpy(to, from, count * sizeof(double));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, from + 8 * i, 8);
    bits = byteSwapped(bits);
    std::memcpy(to + i, &bits, 8);
  }
}

// Reads the file's bytes: lines and tokens of the text parts, and the binary
// records that follow a binary header. Every read checks what remains, and a
// failure names the line (ASCII files) or the byte offset (binary ones).
class Input {
public:
  // `fileStart`: the bytes start the file, after a byte-order mark if any.
  explicit Input(std::string_view bytes, bool fileStart = true)
      : begin_(bytes.data()), end_(bytes.data() + bytes.size()),
        at_(fileStart ? text::skipByteOrderMark(bytes).data() : bytes.data()) {}

  bool binary = false;
  bool swap = false;
  std::size_t sizeBytes = 8; // size_t fields of binary 4.1 files

  const char* position() const { return at_; }
  std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }
  const char* start() const { return begin_; }
  void seek(std::size_t offset) { at_ = begin_ + offset; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
  bool atEnd() const { return at_ >= end_; }

  [[noreturn, gnu::noinline]] void failHere(const std::string& message) const {
    fail(Err_InvalidData, where(at_) + ": " + message);
  }
  std::string where(const char* at) const {
    if (binary) return "byte " + std::to_string(at - begin_);
    return "line " + std::to_string(1 + std::count(begin_, at, '\n'));
  }

  // Skips blanks and line ends; false at the end of the file.
  bool skipSpace() {
    while (at_ < end_ && isSpace(*at_)) ++at_;
    return at_ < end_;
  }
  // The rest of the current line, without its line end and trailing blanks.
  std::string_view line() {
    const char* start = at_;
    const void* newline = std::memchr(at_, '\n', remaining());
    const char* stop = newline ? static_cast<const char*>(newline) : end_;
    at_ = newline ? stop + 1 : end_;
    while (stop > start && isSpace(stop[-1])) --stop;
    return {start, static_cast<std::size_t>(stop - start)};
  }
  // The next line that holds something.
  std::string_view nonBlankLine(const char* what) {
    if (!skipSpace()) failHere("the file ends before " + std::string(what));
    return line();
  }

  // ---- text tokens ----
  std::string_view token() {
    skipSpace();
    const char* start = at_;
    while (at_ < end_ && !isSpace(*at_)) ++at_;
    return {start, static_cast<std::size_t>(at_ - start)};
  }

  long long integer(const char* what) {
    skipSpace();
    const char* p = at_;
    const bool negative = p < end_ && *p == '-';
    if (p < end_ && (*p == '-' || *p == '+')) ++p;
    const char* digits = p;
    unsigned long long value = 0;
    while (p < end_ && static_cast<unsigned>(*p - '0') < 10 && p - digits < 18)
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (p != digits && (p == end_ || isSpace(*p))) [[likely]] {
      at_ = p;
      return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    }
    const char* start = at_;
    std::string_view word = token();
    long long wide = 0;
    if (!word.empty() && text::parseInt(word, wide)) return wide;
    at_ = start;
    if (word.empty()) failHere("the file ends before " + std::string(what));
    failHere(std::string(what) + " '" + std::string(word.substr(0, 40)) + "' is not an integer");
  }

  double real(const char* what) {
    skipSpace();
    const char* p = at_;
    if (p < end_ && *p == '+' && p + 1 < end_ && p[1] != '-') ++p;
    double value = 0;
    auto [stop, error] = std::from_chars(p, end_, value);
    if (error == std::errc() && stop != p && (stop == end_ || isSpace(*stop))) [[likely]] {
      at_ = stop;
      return value;
    }
    const char* start = at_;
    std::string_view word = token();
    if (!word.empty() && text::parseDouble(word, value)) return value; // out of the double range
    at_ = start;
    if (word.empty()) failHere("the file ends before " + std::string(what));
    failHere(std::string(what) + " '" + std::string(word.substr(0, 40)) + "' is not a number");
  }

  // A number on a text line of a binary file, whose binary records start
  // right after the line end.
  long long headerInteger(const char* what) {
    long long value = integer(what);
    if (binary) finishLine();
    return value;
  }
  double headerReal(const char* what) {
    double value = real(what);
    if (binary) finishLine();
    return value;
  }
  void finishLine() {
    std::string_view rest = line();
    if (!rest.empty()) failHere("unexpected '" + std::string(rest.substr(0, 40)) + "'");
  }

  // ---- binary records ----
  void need(std::size_t bytes, const char* what) const {
    if (remaining() < bytes) failHere("the file ends inside " + std::string(what));
  }
  template <typename T>
  T raw(const char* what) {
    need(sizeof(T), what);
    T value;
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return swap ? byteSwapped(value) : value;
  }
  std::uint64_t rawSize(const char* what) {
    return sizeBytes == 8 ? raw<std::uint64_t>(what) : raw<std::uint32_t>(what);
  }
  void skip(std::size_t bytes, const char* what) {
    need(bytes, what);
    at_ += bytes;
  }

  // ---- fields in the file's encoding ----
  // A size_t count (4.1 binary) or a non-negative integer (text).
  std::uint64_t count(const char* what) {
    if (binary) return rawSize(what);
    long long value = integer(what);
    if (value < 0) failHere(std::string(what) + " is negative");
    return static_cast<std::uint64_t>(value);
  }
  // An int field (int32 in binary files).
  int tag(const char* what) {
    if (binary) return raw<std::int32_t>(what);
    long long value = integer(what);
    if (value < INT32_MIN || value > INT32_MAX) failHere(std::string(what) + " is out of range");
    return static_cast<int>(value);
  }
  double number(const char* what) { return binary ? raw<double>(what) : real(what); }

  // Refuses a count of records that the rest of the file cannot hold, before
  // anything is allocated for them.
  void checkCount(std::uint64_t count, std::size_t leastBytesEach, const char* what) const {
    if (count > remaining() / std::max<std::size_t>(leastBytesEach, 1))
      failHere(std::string(what) + " count " + std::to_string(count) + " is more than the rest of the file can hold");
  }
  // Least bytes of one field: its binary size, or a digit and a separator.
  std::size_t sizeField() const { return binary ? sizeBytes : 2; }
  std::size_t intField() const { return binary ? 4 : 2; }
  std::size_t doubleField() const { return binary ? 8 : 2; }

  // Expects the closing marker of a section.
  void endSection(std::string_view name) {
    if (!skipSpace()) failHere("the file ends before $End" + std::string(name));
    const char* start = at_;
    std::string_view marker = line();
    if (marker.size() != name.size() + 4 || !marker.starts_with("$End") || marker.substr(4) != name) {
      at_ = start;
      failHere("expected $End" + std::string(name) + ", found '" + std::string(marker.substr(0, 40)) + "'");
    }
  }
  // Expects the closing marker of a section, taking any "$End..." line for
  // it in a text file; returns that line when it is not the exact marker.
  std::string_view endSectionLoosely(std::string_view name) {
    if (!skipSpace()) failHere("the file ends before $End" + std::string(name));
    const char* start = at_;
    std::string_view marker = line();
    if (marker.size() == name.size() + 4 && marker.starts_with("$End") && marker.substr(4) == name) return {};
    if (marker.starts_with("$End") && !binary) return marker;
    at_ = start;
    failHere("expected $End" + std::string(name) + ", found '" + std::string(marker.substr(0, 40)) + "'");
  }
  // After a broken section: on past its closing marker (in a text file any
  // "$End..." line), or to the next section's opening marker of a text
  // file, or to the end of the file.
  void skipToAnyEnd(std::string_view name) {
    const std::string marker = "$End" + std::string(name);
    std::string_view rest(at_, remaining());
    for (std::size_t from = 0; from < rest.size();) {
      const std::size_t found = rest.find(binary ? std::string_view(marker) : "$", from);
      if (found == std::string_view::npos) break;
      const bool lineStart = found == 0 || rest[found - 1] == '\n' || rest[found - 1] == '\r';
      if (lineStart) {
        at_ += found;
        if (rest.substr(found).starts_with("$End")) line();
        return;
      }
      from = found + 1;
    }
    at_ = end_;
  }
  // Steps over a section to the line after its closing marker.
  void skipSection(std::string_view name) {
    const std::string marker = "$End" + std::string(name);
    std::string_view rest(at_, remaining());
    for (std::size_t from = 0;;) {
      std::size_t found = rest.find(marker, from);
      if (found == std::string_view::npos) failHere("no " + marker + " closes the section");
      const bool lineStart = found == 0 || rest[found - 1] == '\n' || rest[found - 1] == '\r';
      const std::size_t after = found + marker.size();
      if (lineStart && (after == rest.size() || isSpace(rest[after]))) {
        at_ += after;
        line();
        return;
      }
      from = found + 1;
    }
  }

private:
  const char* begin_;
  const char* end_;
  const char* at_;
};

// The tags of the faces (or edges), in order, by runs: a run whose tags
// count up (the usual numbering) is kept by its first tag alone, other tags
// one by one.
class ElementTags {
public:
  struct Run {
    std::size_t first, count;
    std::uint64_t firstTag;    // counting runs
    std::size_t listed = npos; // else: position of the run's tags in listed_
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t size() const { return size_; }
  const std::vector<Run>& runs() const { return runs_; }
  bool allCounting() const { return listed_.empty(); }

  void addCounting(std::size_t count, std::uint64_t firstTag) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().listed == npos && runs_.back().firstTag + runs_.back().count == firstTag) {
      runs_.back().count += count;
    } else {
      runs_.push_back({size_, count, firstTag});
    }
    size_ += count;
  }
  void addListed(std::uint64_t tag) {
    if (runs_.empty() || runs_.back().listed == npos) runs_.push_back({size_, 0, 0, listed_.size()});
    ++runs_.back().count;
    listed_.push_back(tag);
    ++size_;
  }

  void appendTo(std::vector<std::uint64_t>& tags) const {
    for (const Run& run : runs_) {
      if (run.listed != npos) {
        tags.insert(tags.end(), listed_.begin() + static_cast<std::ptrdiff_t>(run.listed),
                    listed_.begin() + static_cast<std::ptrdiff_t>(run.listed + run.count));
        continue;
      }
      for (std::size_t k = 0; k < run.count; ++k) tags.push_back(run.firstTag + k);
    }
  }

private:
  std::vector<Run> runs_;
  std::vector<std::uint64_t> listed_;
  std::size_t size_ = 0;
};

struct PhysicalName {
  int dimension;
  int tag;
  std::string name;
};

// One $NodeData or $ElementData section: its header and where its entries
// (a tag and `components` values each) lie in the file.
struct DataSection {
  std::string name;
  bool onNodes = true;
  double time = 0;
  long long step = 0;
  int components = 1;
  std::size_t order = 0; // position in the file
  std::size_t count = 0; // entries
  std::size_t begin = 0; // byte offset of the first entry
  std::size_t end = 0;   // byte offset just after the last one
  // Entries whose tags count up from firstTag need no second look at the file.
  bool counting = true;
  std::uint64_t firstTag = 0;
  bool zNotZero = false; // some entry has a third component that is not zero
};

// What the datasets of a file read their values with, when they ask: the
// file as it was loaded, its data sections, and the entities their tags name.
struct DataSource {
  std::string path;
  FileIdentity identity;
  bool binary = false, swap = false;
  std::vector<DataSection> sections;
  IdIndex nodeIndex;    // node tags to vertices
  IdIndex elementIndex; // element tags to faces, then edges, then skipped elements
  int faces = 0, edges = 0;

  // The entity of `location` a tag names: -1 when no entity has the tag, -2
  // when it is one of another location (or a skipped element).
  int entityOf(KIVO_DataLocation location, std::uint64_t tag) const {
    if (location == DataOnVertices) return nodeIndex.find(tag);
    const int index = elementIndex.find(tag);
    if (index < 0) return -1;
    if (location == DataOnFaces) return index < faces ? index : -2;
    return index >= faces && index < faces + edges ? index - faces : -2;
  }
};

// The entries of a section read from the file in pieces of at most
// `pieceBytes` (text pieces end at a blank, so no token is split), each
// given to entry(tag, values) in file order.
template <typename Entry>
void readEntries(const DataSource& source, const PositionalFile& file, const DataSection& section, Entry&& entry) {
  constexpr std::size_t pieceBytes = std::size_t{1} << 20;
  const std::size_t width = static_cast<std::size_t>(section.components);
  const std::size_t recordBytes = 4 + 8 * width;
  std::vector<char> piece;
  std::vector<double> values(width);
  std::size_t at = section.begin, done = 0, component = 0;
  std::uint64_t tag = 0;
  bool tagRead = false;
  while (done < section.count) {
    if (at >= section.end) fail(Err_InvalidData, "the entries end early");
    std::size_t size = std::min(std::max(pieceBytes, recordBytes), section.end - at);
    if (source.binary) size = size / recordBytes * recordBytes;
    if (size == 0) fail(Err_InvalidData, "the entries end early");
    piece.resize(size);
    file.read(at, piece.data(), size);
    if (!source.binary && at + size < section.end) {
      while (size > 0 && !isSpace(piece[size - 1])) --size;
      if (size == 0) fail(Err_InvalidData, "a token longer than " + std::to_string(pieceBytes) + " bytes");
    }
    Input in(std::string_view(piece.data(), size), false);
    in.binary = source.binary;
    in.swap = source.swap;
    if (source.binary) {
      for (std::size_t records = size / recordBytes; records > 0 && done < section.count; --records, ++done) {
        tag = static_cast<std::uint32_t>(in.raw<std::int32_t>("a data entity"));
        for (double& value : values) value = in.raw<double>("a data value");
        entry(tag, values.data());
      }
    } else {
      while (done < section.count && in.skipSpace()) {
        if (!tagRead) {
          const long long text = in.integer("a data entity tag");
          if (text < 0) in.failHere("data entity tag " + std::to_string(text) + " is negative");
          tag = static_cast<std::uint64_t>(text);
          tagRead = true;
          component = 0;
          continue;
        }
        values[component++] = in.real("a data value");
        if (component == width) {
          entry(tag, values.data());
          tagRead = false;
          ++done;
        }
      }
    }
    at += size;
  }
}

// The values of one step of a view at `location` (`width` components kept
// for each of `count` entities), from its sections (one per partition), into
// `out`: NaN for the entities they leave out. Nothing is written when the
// file is no longer the one loaded.
void readStep(const DataSource& source, const std::vector<std::size_t>& sections, KIVO_DataLocation location,
              std::size_t count, std::size_t width, double* out) {
  requireUnchanged(source.identity, source.path); // a file gone is changed too, not one never found
  const PositionalFile file(source.path);
  file.requireUnchanged(source.identity);
  std::fill_n(out, count * width, notANumber);
  for (std::size_t i : sections) {
    const DataSection& section = source.sections[i];
    try {
      readEntries(source, file, section, [&](std::uint64_t tag, const double* values) {
        const int index = source.entityOf(location, tag);
        if (index < 0) return;
        std::copy_n(values, width, out + static_cast<std::size_t>(index) * width);
      });
    } catch (const Error& error) {
      if (error.status() != Err_InvalidData) throw;
      fail(Err_InvalidData, file.where(section.begin) + ": view '" + section.name +
                                "' no longer reads as it did when loaded (" + error.what() + ")");
    }
  }
}

// A step of one binary section whose entries name the entities in order
// (tags counting up, one entry per entity) is read in ranges: entry i holds
// the values of entity i. Other steps are read whole.
bool entriesInEntityOrder(const DataSource& source, const DataSection& section, KIVO_DataLocation location,
                          std::size_t count) {
  const IdIndex& index = location == DataOnVertices ? source.nodeIndex : source.elementIndex;
  // With an index that counts up, entities follow tags one for one: the
  // first and the last entry fix every one between.
  return source.binary && count > 0 && section.counting && section.count == count && index.countsUp() &&
         source.entityOf(location, section.firstTag) == 0 &&
         source.entityOf(location, section.firstTag + (count - 1)) == static_cast<int>(count - 1);
}

// The file the ranges of a group are read from, opened by the first read.
struct RangeFile {
  std::shared_ptr<const DataSource> source;
  std::unique_ptr<PositionalFile> file; // under the group's window lock

  void requireUnchanged() {
    kivo::requireUnchanged(source->identity, source->path); // a file gone is changed too
    if (!file) file = std::make_unique<PositionalFile>(source->path);
    file->requireUnchanged(source->identity);
  }
};

// `sections` of one step; `inOrder`: its one section, when its entries name
// the entities in order.
ValueRange stepRange(const std::shared_ptr<RangeFile>& rangeFile, const std::vector<std::size_t>& sections,
                     KIVO_DataLocation location, std::size_t width, const DataSection* inOrder) {
  ValueRange range;
  range.wholeStep = !inOrder;
  if (range.wholeStep) {
    range.read = [rangeFile, sections, location, width](const KIVO_Dataset& dataset, std::size_t, std::size_t,
                                                        double* out, bool) {
      readStep(*rangeFile->source, sections, location, static_cast<std::size_t>(dataset.valueCount), width, out);
    };
    return range;
  }
  const DataSection section = *inOrder;
  range.read = [rangeFile, section, width](const KIVO_Dataset&, std::size_t first, std::size_t count, double* out,
                                           bool) {
    const std::size_t recordBytes = 4 + 8 * static_cast<std::size_t>(section.components);
    auto records = std::make_unique_for_overwrite<char[]>(count * recordBytes);
    rangeFile->file->read(section.begin + first * recordBytes, records.get(), count * recordBytes);
    const bool swap = rangeFile->source->swap;
    for (std::size_t i = 0; i < count; ++i) {
      const char* record = records.get() + i * recordBytes + 4;
      for (std::size_t c = 0; c < width; ++c) {
        std::uint64_t bits;
        std::memcpy(&bits, record + 8 * c, 8);
        if (swap) bits = __builtin_bswap64(bits);
        std::memcpy(out + i * width + c, &bits, 8);
      }
    }
  };
  return range;
}

// Records of a binary 4.1 file read where they lie: a node block's
// coordinates, or a face block's element records (size_t fields: the tag,
// then the node tags).
struct FileSpan {
  std::uint64_t offset; // of the block's first coordinate or record
  std::size_t first;    // its first vertex or face
  std::size_t count;
  std::size_t fields;         // faces: fields per record,
  std::size_t corners = 0;    // corners kept of each,
  std::size_t firstIndex = 0; // and the first face's first corner among all faces' corners
};

// Element records of a face block where they lie in a binary 4.1 file
// (size_t fields: the tag, then the node tags), against node tags that count
// up from `lowest` through `nodes` nodes.
struct FaceRecords {
  const char* records;
  std::size_t fields; // per record
  SizeFields sizes;
  std::uint64_t lowest, nodes;

  struct Scan {
    bool inside;   // every corner names a node
    bool countsUp; // the element tags count up from the first asked
  };

  // Records [first, first + count): their first `corners` nodes as vertex
  // indices into `out` when given (Write), and what they hold. No branch
  // per field: a tag below `lowest` wraps past `nodes`. Corners = 0: `corners`.
  template <bool Write>
  Scan scan(std::size_t first, std::size_t count, std::size_t corners, std::uint64_t firstTag, int* out) const {
    return sizes.with([&](auto read) {
      return corners == 3   ? scan<3, Write>(read, first, count, corners, firstTag, out)
             : corners == 4 ? scan<4, Write>(read, first, count, corners, firstTag, out)
                            : scan<0, Write>(read, first, count, corners, firstTag, out);
    });
  }

private:
  template <std::size_t Corners, bool Write, typename Read>
  Scan scan(Read read, std::size_t first, std::size_t count, std::size_t corners, std::uint64_t firstTag,
            int* out) const {
    if constexpr (Corners > 0) corners = Corners;
    const std::size_t recordBytes = fields * Read::width;
    const char* record = records + first * recordBytes;
    std::uint64_t outside = 0, offCount = 0;
    for (std::size_t i = 0; i < count; ++i, record += recordBytes) {
      prefetchAhead(record);
      offCount |= read(record) ^ (firstTag + i);
      for (std::size_t c = 0; c < corners; ++c) {
        const std::uint64_t node = read(record + Read::width * (1 + c)) - lowest;
        outside |= node >= nodes;
        if constexpr (Write) out[i * corners + c] = static_cast<int>(node);
      }
    }
    return {outside == 0, offCount == 0};
  }
};

// Vertices and faces validated at load and left in the file: node tags that
// count up from `lowestNode`, faces of their block's corner count (the first
// of each record's nodes; `faceSize` when all blocks have one), every one
// naming a node of the file. Records are
// copied or decoded from a mapping of the file straight into the caller's
// buffer; the file is checked when a pass starts, every few megabytes and
// when it ends, so that no pass mixes two files. A file cut meanwhile reads
// as zeros in the mapping, which reports it.
class FileGeometry final : public GeometrySource {
public:
  // `loaded`: the mapping the load scanned, null when it read a copy.
  FileGeometry(const std::string& path, const FileIdentity& identity, std::shared_ptr<const MappedFile> loaded)
      : file_(path), identity_(identity), mapping_(std::move(loaded)) {
    file_.requireUnchanged(identity_);
  }

  std::vector<FileSpan> vertexSpans, faceSpans;
  SizeFields sizes; // the file's size_t fields; its doubles have their byte order
  std::uint64_t lowestNode = 0;
  std::size_t nodes = 0; // the nodes of the file, which faces may name

  void readVertices(std::size_t first, std::size_t count, double* xyz) override {
    const MappedFile& mapping = beginRead(vertexPass_, first == 0);
    forSpans(vertexSpans, first, count, [&](const FileSpan& span, std::size_t from, std::size_t n, std::size_t done) {
      checks_.reading(n * 24, false);
      copyDoubles(mapping.data() + span.offset + from * 24, 3 * n, sizes.swap, xyz + 3 * done);
    });
    if (!mapping.intact()) failChanged();
    if (first + count == vertexCount) endPass(vertexPass_);
  }

  // Many faces at once (a whole pass) are decoded on several threads.
  void readFaces(std::size_t first, std::size_t count, int* indices) override {
    const MappedFile& mapping = beginRead(facePass_, first == 0);
    const std::size_t start = cornersBefore(first);
    // Faces [from, to) into their place in `indices`; false when one names no node.
    auto decode = [&](std::size_t from, std::size_t to) {
      bool inside = true;
      int* out = indices + (cornersBefore(from) - start);
      forSpans(faceSpans, from, to - from, [&](const FileSpan& span, std::size_t at, std::size_t n, std::size_t) {
        const FaceRecords records{mapping.data() + span.offset, span.fields, sizes, lowestNode, nodes};
        inside = records.scan<true>(at, n, span.corners, 0, out).inside && inside;
        out += n * span.corners;
      });
      return inside;
    };
    const std::size_t bytes = (count + cornersBefore(first + count) - start) * sizes.width;
    checks_.reading(bytes, false);
    const std::size_t workers = parallel::workersFor(bytes, std::size_t{1} << 20);
    bool sound = true;
    if (workers == 1) {
      sound = decode(first, first + count);
    } else {
      std::vector<char> soundParts(workers, 1);
      parallel::runAll(workers, [&](std::size_t worker) {
        soundParts[worker] = decode(first + count * worker / workers, first + count * (worker + 1) / workers);
      });
      sound = std::find(soundParts.begin(), soundParts.end(), 0) == soundParts.end();
    }
    if (!sound || !mapping.intact()) failChanged();
    if (first + count == faceCount) endPass(facePass_);
  }

  void readEdges(std::size_t, std::size_t, int*, int*) override {} // edges stay in the mesh's vectors

  // Faces of several corner counts (faceSize 0 with faces): each block's own.
  int faceSizeAt(std::size_t face) override {
    return faceSize > 0 ? faceSize : static_cast<int>(spanOf(faceSpans, face)->corners);
  }
  int readFaceChunk(std::size_t first, int maxFaces, int maxIndices, int* ends, int* indices) override {
    if (faceSize > 0) return GeometrySource::readFaceChunk(first, maxFaces, maxIndices, ends, indices);
    int written = 0, end = 0;
    bool full = false;
    for (auto span = spanOf(faceSpans, first); span != faceSpans.end() && !full; ++span) {
      const int corners = static_cast<int>(span->corners);
      for (std::size_t face = first + static_cast<std::size_t>(written); face < span->first + span->count; ++face) {
        full = written == maxFaces || end > maxIndices - corners;
        if (full) break;
        ends[written++] = end += corners;
      }
    }
    if (written > 0) readFaces(first, static_cast<std::size_t>(written), indices);
    return written;
  }
  void readAll(GeometryVectors& vectors) override {
    if (!hasFaces || faceSize > 0) return GeometrySource::readAll(vectors);
    // Filled aside: a file that changed meanwhile leaves the vectors as they were.
    GeometryVectors filled;
    if (hasVertices) {
      sizeForFill(filled.vertices, 3 * vertexCount);
      readVertices(0, vertexCount, filled.vertices.data());
    }
    sizeForFill(filled.faceOffsets, faceCount + 1);
    for (std::size_t face = 0; face <= faceCount; ++face)
      filled.faceOffsets[face] = static_cast<int>(cornersBefore(face));
    sizeForFill(filled.faceIndices, cornersBefore(faceCount));
    readFaces(0, faceCount, filled.faceIndices.data());
    if (hasVertices) vectors.vertices = std::move(filled.vertices);
    vectors.faceOffsets = std::move(filled.faceOffsets);
    vectors.faceIndices = std::move(filled.faceIndices);
  }

private:
  struct Pass {
    bool open = false; // under way
    bool done = false; // read through once
  };

  // A pass starts at the first record. Records come from the load's mapping
  // until the vertices and the faces were each read through once (its pages
  // are mapped already), then from a mapping made for each pass.
  const MappedFile& beginRead(Pass& pass, bool passStarts) {
    if (passStarts || !mapping_) {
      checks_.reading(0, true);
      // Another bus-error handler in front of the guard: the pass reads a copy.
      if (mapping_ && !mapping_->keepGuarded()) mapping_.reset();
      if (!mapping_) {
        auto mapping = std::make_shared<const MappedFile>(file_.path());
        requireUnchanged(identity_, file_.path());
        if (mapping->size() != identity_.size) failChanged();
        mapping_ = std::move(mapping);
      }
      pass.open = true;
    }
    return *mapping_;
  }

  // A pass ends at the last record: the file is checked once more, and the
  // mapping goes once no pass needs it.
  void endPass(Pass& pass) {
    pass.open = false;
    pass.done = true;
    const bool firstPassesDone = (vertexPass_.done || !hasVertices) && (facePass_.done || !hasFaces);
    if (!vertexPass_.open && !facePass_.open && firstPassesDone) mapping_.reset();
    checks_.passEnded();
  }

  [[noreturn]] void failChanged() const { fail(Err_InvalidData, file_.path() + " changed since it was loaded"); }

  // The span that holds record `at` (the caller keeps it within the records).
  static std::vector<FileSpan>::const_iterator spanOf(const std::vector<FileSpan>& spans, std::size_t at) {
    auto span = std::upper_bound(spans.begin(), spans.end(), at,
                                 [](std::size_t record, const FileSpan& one) { return record < one.first; });
    if (span == spans.begin()) fail(Err_InvalidData, "records asked before the first block");
    return --span;
  }
  // The corners of the faces before `face`.
  std::size_t cornersBefore(std::size_t face) const {
    if (faceSize > 0) return face * static_cast<std::size_t>(faceSize);
    if (faceSpans.empty()) return 0;
    if (face == faceCount) return faceSpans.back().firstIndex + faceSpans.back().count * faceSpans.back().corners;
    const auto span = spanOf(faceSpans, face);
    return span->firstIndex + (face - span->first) * span->corners;
  }

  // Calls read(span, first record in it, count, records done before) for
  // the spans that [first, first + count) covers.
  template <typename Read>
  static void forSpans(const std::vector<FileSpan>& spans, std::size_t first, std::size_t count, Read&& read) {
    if (count == 0) return;
    std::size_t done = 0;
    for (auto span = spanOf(spans, first); done < count; ++span) {
      if (span == spans.end()) fail(Err_InvalidData, "records asked past the last block");
      const std::size_t from = first + done - span->first;
      if (from >= span->count) continue;
      const std::size_t n = std::min(count - done, span->count - from);
      read(*span, from, n, done);
      done += n;
    }
  }

  PositionalFile file_;
  FileIdentity identity_;
  FileCheckSchedule checks_{file_, identity_};
  std::shared_ptr<const MappedFile> mapping_;
  Pass vertexPass_, facePass_;
};

// Text between the first and the last double quote (the whole text when it
// has none); it ends at a NUL byte, which a C text cannot hold.
std::string quotedText(std::string_view text) {
  const std::size_t first = text.find('"');
  const std::size_t last = text.rfind('"');
  if (first != std::string_view::npos && last > first) text = text.substr(first + 1, last - first - 1);
  else if (first != std::string_view::npos) text = text.substr(first + 1);
  return std::string(text.substr(0, text.find('\0')));
}

class Reader {
public:
  // The bytes of the file at `path`, which had `identity` before they were
  // mapped; `mapping` holds them, for geometry left in the file.
  Reader(std::shared_ptr<const MappedFile> mapping, const std::string& path, const FileIdentity& identity)
      : in_(mapping->bytes()), mesh_(std::make_unique<KIVO_Mesh>()), path_(path), identity_(identity),
        mapping_(std::move(mapping)) {}

  std::unique_ptr<KIVO_Mesh> read() {
    readFormat();
    while (in_.skipSpace()) {
      const char* start = in_.position();
      std::string_view marker = in_.line();
      if (!marker.starts_with("$")) continue; // text between sections is ignored, as Gmsh does
      std::string_view name = marker.substr(1);
      if (name == "PhysicalNames") readPhysicalNames();
      else if (name == "Entities") readEntities(false);
      else if (name == "PartitionedEntities") readEntities(true);
      else if (name == "Nodes") {
        repeatedMesh_ = elementsRead_ && skipRepeated(nodesText_, start);
        if (!repeatedMesh_) readSection(nodesText_, start, [&] { readNodes(); });
      } else if (name == "Elements") {
        if (!repeatedMesh_ || !skipRepeated(elementsText_, start))
          readSection(elementsText_, start, [&] { readElements(); });
      } else if (name == "NodeData" || name == "ElementData") readDataOrSkip(name, start);
      else if (name == "MeshFormat") readRepeatedFormat(start);
      else if (name == "ElementNodeData") {
        // Values a mesh of faces and edges cannot keep: reported, and a broken
        // one is skipped as a broken view is.
        ++skippedElementNodeData_;
        skipBrokenData(name, start, [&] { in_.skipSection(name); });
      } else {
        // $InterpolationScheme (which Gmsh writes before its views) is
        // reported; $Periodic, $Comments and the other sections hold nothing
        // the mesh keeps.
        if (name == "InterpolationScheme") ++skippedInterpolationSchemes_;
        if (name.starts_with("End"))
          fail(Err_InvalidData, in_.where(start) + ": " + std::string(marker) + " closes no section");
        in_.skipSection(name);
      }
    }
    // A file cut before its geometry would load as an empty mesh.
    if (!nodesRead_) in_.failHere("the file ends with no $Nodes section");
    if (!elementsRead_)
      brokenNotes_.push_back(in_.where(in_.position()) + ": the file ends with no $Elements section; only nodes read");
    const bool valuesInFile = !data_.empty();
    buildDatasetGroups();
    // Values read later come from the file whose bytes were scanned.
    if (valuesInFile) requireUnchanged(identity_, path_);
    reportSkipped();
    return std::move(mesh_);
  }

private:
  // ---- sections ----

  void readFormat() {
    if (!in_.skipSpace() || in_.line() != "$MeshFormat") in_.failHere("the file does not start with $MeshFormat");
    readFormatFields();
  }

  // Reads a section, keeping its text in `text` (from its opening marker).
  template <typename Read>
  void readSection(std::string_view& text, const char* start, Read&& read) {
    read();
    if (text.empty()) text = std::string_view(start, static_cast<std::size_t>(in_.position() - start));
  }
  // Gmsh appends a view to a file with the header, nodes and elements again:
  // a section the same byte for byte as the first of its name is passed over.
  bool skipRepeated(std::string_view first, const char* start) {
    const std::size_t from = static_cast<std::size_t>(start - in_.start());
    const std::size_t left = in_.offset() + in_.remaining() - from;
    if (first.empty() || first.size() > left || std::string_view(start, first.size()) != first) return false;
    in_.seek(from + first.size());
    return true;
  }

  // A view appended to a file by Gmsh repeats the header: one that says the
  // same is passed over, another refused.
  void readRepeatedFormat(const char* start) {
    const auto first = std::tuple(version4_, in_.binary, in_.swap, in_.sizeBytes, formatLine_);
    readFormatFields();
    if (std::tuple(version4_, in_.binary, in_.swap, in_.sizeBytes, formatLine_) != first)
      fail(Err_InvalidData, in_.where(start) + ": a second $MeshFormat that differs from the first");
  }

  void readFormatFields() {
    std::string_view header = in_.nonBlankLine("the format line");
    formatLine_ = std::string(text::Cursor(header).token());
    text::Cursor fields(header);
    const std::string_view version = fields.token(), fileType = fields.token(), dataSize = fields.token();
    if (version == "4.1") version4_ = true;
    else if (version == "4" || version == "4.0") in_.failHere("MSH 4.0 not supported (only 2.x and 4.1)");
    else if (version == "2" || version == "2.0" || version == "2.1" || version == "2.2") version4_ = false;
    else in_.failHere("MSH version '" + std::string(version.substr(0, 20)) + "' not supported (only 2.x and 4.1)");
    int type = -1, size = -1;
    if (!text::parseInt(fileType, type) || (type != 0 && type != 1))
      in_.failHere("file type must be 0 (ASCII) or 1 (binary)");
    if (!text::parseInt(dataSize, size) || (version4_ ? size != 4 && size != 8 : size != 8))
      in_.failHere("data size '" + std::string(dataSize.substr(0, 20)) + "' not supported");
    in_.sizeBytes = static_cast<std::size_t>(size);
    if (type == 1) {
      mesh_->metadata.set(encodingKey, "binary");
      // The integer 1 written raw tells the byte order.
      in_.binary = true;
      const auto one = in_.raw<std::uint32_t>("the byte-order mark");
      if (one == 0x01000000u) in_.swap = true;
      else if (one != 1) in_.failHere("the byte-order mark is not the integer 1");
    }
    in_.endSection("MeshFormat");
  }

  void readPhysicalNames() {
    const long long count = in_.headerInteger("the physical name count");
    if (count < 0) in_.failHere("the physical name count is negative");
    in_.checkCount(static_cast<std::uint64_t>(count), 6, "physical name");
    for (long long i = 0; i < count; ++i) {
      text::Cursor fields(in_.nonBlankLine("a physical name"));
      int dimension = 0, tag = 0;
      if (!text::parseInt(fields.token(), dimension) || !text::parseInt(fields.token(), tag))
        in_.failHere("a physical name needs a dimension and a tag");
      if (tag > 0) physicalNames_.push_back({dimension, tag, quotedText(fields.restOfLine())});
    }
    in_.endSection("PhysicalNames");
  }

  // The physical tags of an entity, kept once per distinct list.
  // Physical tags are positive; 0 means none.
  int physicalList(std::vector<int> tags) {
    std::erase_if(tags, [](int tag) { return tag <= 0; });
    if (tags.empty()) return -1;
    auto [entry, added] = listIndex_.try_emplace(tags, static_cast<int>(physicalLists_.size()));
    if (added) physicalLists_.push_back(std::move(tags));
    return entry->second;
  }

  std::vector<int> readTagList(const char* what) {
    const std::uint64_t count = in_.count(what);
    in_.checkCount(count, in_.intField(), what);
    std::vector<int> tags(static_cast<std::size_t>(count));
    for (int& tag : tags) tag = in_.tag(what);
    return tags;
  }

  // $Entities, and $PartitionedEntities whose entities carry their parent's
  // physical groups when they have none of their own.
  void readEntities(bool partitioned) {
    if (!version4_) in_.failHere("$Entities in an MSH 2 file");
    if (partitioned) {
      in_.count("the partition count");
      const std::uint64_t ghosts = in_.count("the ghost entity count");
      in_.checkCount(ghosts, 2 * in_.intField(), "ghost entity");
      for (std::uint64_t i = 0; i < ghosts; ++i) {
        in_.tag("a ghost entity tag");
        in_.tag("a ghost entity partition");
      }
    }
    std::uint64_t counts[4];
    for (auto& count : counts) count = in_.count("an entity count");
    for (int dimension = 0; dimension < 4; ++dimension) {
      in_.checkCount(counts[dimension], 4 * in_.doubleField(), "entity");
      for (std::uint64_t i = 0; i < counts[dimension]; ++i) {
        const int tag = in_.tag("an entity tag");
        int parentDimension = -1, parentTag = 0;
        if (partitioned) {
          parentDimension = in_.tag("a parent dimension");
          parentTag = in_.tag("a parent tag");
          readTagList("a partition list");
        }
        for (int axis = 0; axis < (dimension == 0 ? 3 : 6); ++axis) in_.number("an entity coordinate");
        std::vector<int> physicals = readTagList("a physical tag list");
        if (dimension > 0) readTagList("a bounding entity list");
        int list = physicalList(std::move(physicals));
        if (list < 0 && partitioned) {
          auto parent = entityPhysicals_.find({parentDimension, parentTag});
          if (parent != entityPhysicals_.end()) list = parent->second;
        }
        entityPhysicals_[{dimension, tag}] = list;
      }
    }
    in_.endSection(partitioned ? "PartitionedEntities" : "Entities");
  }

  void readNodes() {
    if (elementsRead_) in_.failHere("$Nodes after $Elements is not supported");
    if (!version4_) readNodes2();
    else if (!leaveNodesInFile()) readNodes4();
    in_.endSection("Nodes");
    nodesRead_ = true;
  }

  // Binary 4.1: the fields of nodes and elements can be read where they lie.
  bool recordsInPlace() const { return version4_ && in_.binary; }
  SizeFields sizeFields() const { return {in_.sizeBytes, in_.swap}; }

  // The first $Nodes of a file whose blocks have no parametric coordinates
  // and whose tags count up through all blocks: only where the coordinates
  // lie is kept. Anything else (errors included) goes to readNodes4.
  bool leaveNodesInFile() {
    if (!recordsInPlace() || !nodeTags_.empty() || nodesInFile_) return false;
    const std::size_t start = in_.offset();
    auto giveUp = [&] {
      in_.seek(start);
      vertexSpans_.clear();
      return false;
    };
    if (in_.remaining() < 32) return giveUp();
    const std::uint64_t blocks = in_.rawSize(""), count = in_.rawSize("");
    in_.rawSize("");
    in_.rawSize("");
    const std::size_t width = in_.sizeBytes;
    if (count > static_cast<std::uint64_t>(INT32_MAX) || blocks > in_.remaining() / (12 + width)) return giveUp();
    std::uint64_t read = 0, firstTag = 0;
    for (std::uint64_t block = 0; block < blocks; ++block) {
      if (in_.remaining() < 12 + width) return giveUp();
      const int dimension = in_.raw<std::int32_t>("");
      in_.raw<std::int32_t>("");
      const int parametric = in_.raw<std::int32_t>("");
      const std::uint64_t n = in_.rawSize("");
      if ((parametric != 0 && (parametric != 1 || dimension != 0)) || dimension < 0 || dimension > 3 ||
          n > count - read || n > in_.remaining() / (width + 24))
        return giveUp();
      const char* tags = in_.position();
      if (read == 0 && n > 0) firstTag = sizeFields()(tags);
      if (!countUp(sizeFields(), tags, width, static_cast<std::size_t>(n), firstTag + read)) return giveUp();
      in_.skip(width * n, "");
      if (n > 0) vertexSpans_.push_back({in_.offset(), static_cast<std::size_t>(read), static_cast<std::size_t>(n), 3});
      in_.skip(24 * n, "");
      read += n;
    }
    if (count == 0 || read != count || firstTag + count < firstTag) return giveUp();
    nodesInFile_ = true;
    firstNodeTag_ = firstTag;
    fileNodes_ = static_cast<std::size_t>(count);
    return true;
  }

  // Nodes left in the file are read into the vectors after all (another
  // $Nodes section follows).
  void readNodesFromFile() {
    if (!nodesInFile_) return;
    nodesInFile_ = false;
    FillVector<double>& xyz = mesh_->editGeometry().vertices;
    sizeForFill(xyz, 3 * fileNodes_);
    for (const FileSpan& span : vertexSpans_)
      copyDoubles(in_.start() + span.offset, 3 * span.count, in_.swap, xyz.data() + 3 * span.first);
    sizeForFill(nodeTags_, fileNodes_);
    for (std::size_t i = 0; i < fileNodes_; ++i) nodeTags_[i] = firstNodeTag_ + i;
    vertexSpans_.clear();
  }

  void readNodes2() {
    const long long count = in_.headerInteger("the node count");
    if (count < 0) in_.failHere("the node count is negative");
    in_.checkCount(static_cast<std::uint64_t>(count), in_.binary ? 28 : 8, "node");
    const std::size_t first = nodeTags_.size(), n = static_cast<std::size_t>(count);
    growForFill(nodeTags_, first + n);
    FillVector<double>& vertices = mesh_->editGeometry().vertices;
    growForFill(vertices, 3 * (first + n));
    double* xyz = vertices.data() + 3 * first;
    for (std::size_t i = 0; i < n; ++i, xyz += 3) {
      const long long tag = in_.binary ? in_.raw<std::int32_t>("a node") : in_.integer("a node tag");
      if (tag < 0) in_.failHere("node tag " + std::to_string(tag) + " is negative");
      nodeTags_[first + i] = static_cast<std::uint64_t>(tag);
      for (int axis = 0; axis < 3; ++axis) xyz[axis] = in_.number("a node coordinate");
    }
  }

  void readNodes4() {
    readNodesFromFile();
    const std::uint64_t blocks = in_.count("the node block count");
    const std::uint64_t count = in_.count("the node count");
    in_.count("the lowest node tag");
    in_.count("the highest node tag");
    in_.checkCount(blocks, 3 * in_.intField() + in_.sizeField(), "node block");
    in_.checkCount(count, in_.sizeField() + 3 * in_.doubleField(), "node");
    const std::size_t first = nodeTags_.size();
    reserveForFill(nodeTags_, first + static_cast<std::size_t>(count));
    reserveForFill(mesh_->editGeometry().vertices, 3 * (first + static_cast<std::size_t>(count)));
    std::uint64_t read = 0;
    for (std::uint64_t block = 0; block < blocks; ++block) {
      const int dimension = in_.tag("a node block dimension");
      in_.tag("a node block entity");
      const int parametric = in_.tag("a node block parametric flag");
      const std::uint64_t n = in_.count("a node block size");
      if (parametric != 0 && parametric != 1)
        in_.failHere("parametric flag " + std::to_string(parametric) + " is not 0 or 1");
      if (dimension < 0 || dimension > 3)
        in_.failHere("node block dimension " + std::to_string(dimension) + " is not 0 to 3");
      if (n > count - read) in_.failHere("node blocks hold more nodes than the header's " + std::to_string(count));
      read += n;
      const std::size_t size = static_cast<std::size_t>(n);
      const std::size_t perNode = 3 + static_cast<std::size_t>(parametric ? dimension : 0);
      readNodeTags(size);
      readNodeCoordinates(size, perNode);
    }
    if (read != count)
      in_.failHere("node blocks hold " + std::to_string(read) + " nodes, the header says " + std::to_string(count));
  }

  void readNodeTags(std::size_t n) {
    const std::size_t first = nodeTags_.size();
    growForFill(nodeTags_, first + n);
    std::uint64_t* tags = nodeTags_.data() + first;
    if (in_.binary) {
      in_.need(n * in_.sizeBytes, "a node block");
      for (std::size_t i = 0; i < n; ++i) tags[i] = in_.rawSize("a node tag");
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const long long tag = in_.integer("a node tag");
      if (tag < 0) in_.failHere("node tag " + std::to_string(tag) + " is negative");
      tags[i] = static_cast<std::uint64_t>(tag);
    }
  }

  void readNodeCoordinates(std::size_t n, std::size_t perNode) {
    FillVector<double>& vertices = mesh_->editGeometry().vertices;
    const std::size_t first = vertices.size();
    if (in_.binary) in_.need(n * perNode * 8, "a node block");
    else in_.checkCount(n, 2 * perNode, "node coordinate");
    if (n == 0) return;
    growForFill(vertices, first + 3 * n);
    double* xyz = vertices.data() + first;
    if (in_.binary && !in_.swap && perNode == 3) {
      std::memcpy(xyz, in_.position(), n * 24);
      in_.skip(n * 24, "a node block");
      return;
    }
    for (std::size_t i = 0; i < n; ++i, xyz += 3) {
      for (std::size_t axis = 0; axis < 3; ++axis) xyz[axis] = in_.number("a node coordinate");
      for (std::size_t extra = 3; extra < perNode; ++extra) in_.number("a parametric coordinate");
    }
  }

  // Maps node tags to vertices once all nodes are read; a repeated tag keeps
  // its first node.
  void indexNodes() {
    if (nodesIndexed_) return;
    nodesIndexed_ = true;
    if (nodesInFile_) return nodeIndex_.buildCounting(firstNodeTag_, fileNodes_);
    nodeIndex_.build(nodeTags_);
    const std::vector<std::size_t>& repeats = nodeIndex_.repeatedPositions();
    if (repeats.empty()) return;
    kivo::warn(Warn_NodeNotUnique, std::to_string(repeats.size()) + " nodes repeat an earlier node tag (first: " +
                                       std::to_string(nodeTags_[repeats.front()]) +
                                       "); the first node of each tag is kept");
    nodeIndex_.renumber(kivo::keepFirstNodes(repeats, nodeTags_.size(), mesh_->editGeometry().vertices));
  }

  void readElements() {
    indexNodes();
    elementsRead_ = true;
    if (version4_) readElements4();
    else readElements2();
    in_.endSection("Elements");
  }

  const ElementType& typeOf(long long type) {
    const ElementType* known = elementType(type);
    if (!known) in_.failHere("element type " + std::to_string(type) + " is not known");
    return *known;
  }

  // A run of elements of one type, stored in place: faces (their corners)
  // and edges go straight into the mesh's arrays, points and volumes are
  // only counted. An element naming a missing node is marked and dropped
  // when the block is finished.
  struct Block {
    const ElementType* type;
    std::size_t size;
    int physical;
    std::size_t first = 0;      // first face, edge or skipped element of the block
    std::size_t firstIndex = 0; // faces: their first corner in faceIndices
  };

  Block beginBlock(const ElementType& type, std::size_t size, int physical) {
    Block block{&type, size, physical};
    if (type.dimension == 0 || type.dimension == 3) {
      block.first = skippedTags_.size();
      growForFill(skippedTags_, block.first + size);
    } else if (type.dimension == 1) {
      kivo::GeometryVectors& geometry = mesh_->editGeometry();
      block.first = geometry.edgeStarts.size();
      growForFill(geometry.edgeStarts, block.first + size);
      growForFill(geometry.edgeEnds, block.first + size);
      notePhysical(edgePhysicals_, block.first, physical);
    } else {
      block.first = static_cast<std::size_t>(mesh_->faceCount());
      kivo::GeometryVectors& geometry = mesh_->editGeometry();
      block.firstIndex = geometry.faceIndices.size();
      const std::size_t indices = block.firstIndex + size * static_cast<std::size_t>(type.corners);
      if (indices > static_cast<std::size_t>(INT32_MAX)) in_.failHere("too many face corners for one mesh");
      growForFill(geometry.faceIndices, indices);
      growForFill(geometry.faceOffsets, block.first + size + 1);
      notePhysical(facePhysicals_, block.first, physical);
    }
    return block;
  }

  // Stores element i of a block (its tag is kept by finishBlock); false
  // when it names a missing node.
  template <typename NodeTag>
  bool storeElement(const Block& block, std::size_t i, std::uint64_t tag, NodeTag&& nodeTag) {
    const ElementType& type = *block.type;
    if (type.dimension == 0 || type.dimension == 3) {
      skippedTags_[block.first + i] = tag;
      return true;
    }
    if (type.dimension == 1) {
      const std::size_t edge = block.first + i;
      const int start = nodeIndex_.find(nodeTag(0)), end = nodeIndex_.find(nodeTag(1));
      kivo::GeometryVectors& geometry = mesh_->editGeometry();
      geometry.edgeStarts[edge] = start < 0 || end < 0 ? -1 : start;
      geometry.edgeEnds[edge] = end;
      return start >= 0 && end >= 0;
    }
    const std::size_t face = block.first + i, corners = static_cast<std::size_t>(type.corners);
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    int* indices = geometry.faceIndices.data() + block.firstIndex + i * corners;
    geometry.faceOffsets[face + 1] = static_cast<int>(block.firstIndex + (i + 1) * corners);
    for (std::size_t corner = 0; corner < corners; ++corner) {
      indices[corner] = nodeIndex_.find(nodeTag(static_cast<int>(corner)));
      if (indices[corner] < 0) {
        indices[0] = -1;
        return false;
      }
    }
    return true;
  }

  // Counts what the block held, keeps the tags of its faces or edges
  // (`tagAt(i)` of element i; `counting` when they count up from the first)
  // and drops the elements marked as naming a missing node (firstMissing:
  // the first of them, if any).
  template <typename TagAt>
  void finishBlock(const Block& block, std::size_t missing, std::size_t firstMissing, bool counting, TagAt&& tagAt) {
    const ElementType& type = *block.type;
    if (type.dimension == 0 || type.dimension == 3) {
      (type.dimension == 0 ? points_ : volumes_) += block.size;
      return;
    }
    ElementTags& tags = type.dimension == 1 ? edgeTags_ : faceTags_;
    if (type.nodes > type.corners) higherOrder_ += block.size - missing;
    if (type.dimension == 2 && missing < block.size) {
      smallestFace_ = std::min(smallestFace_, type.corners);
      largestFace_ = std::max(largestFace_, type.corners);
    }
    if (missing == 0) {
      if (counting && block.size > 0) tags.addCounting(block.size, tagAt(0));
      else
        for (std::size_t i = 0; i < block.size; ++i) tags.addListed(tagAt(i));
      return;
    }
    if (dropped_ == 0) firstDropped_ = tagAt(firstMissing);
    dropped_ += missing;
    std::size_t kept = block.first;
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    if (type.dimension == 1) {
      for (std::size_t edge = block.first; edge < block.first + block.size; ++edge) {
        if (geometry.edgeStarts[edge] < 0) continue;
        geometry.edgeStarts[kept] = geometry.edgeStarts[edge];
        geometry.edgeEnds[kept] = geometry.edgeEnds[edge];
        tags.addListed(tagAt(edge - block.first));
        ++kept;
      }
      geometry.edgeStarts.resize(kept);
      geometry.edgeEnds.resize(kept);
      return;
    }
    const std::size_t corners = static_cast<std::size_t>(type.corners);
    FillVector<int>& indices = geometry.faceIndices;
    for (std::size_t i = 0; i < block.size; ++i) {
      const std::size_t from = block.firstIndex + i * corners;
      if (indices[from] < 0) continue;
      const std::size_t to = block.firstIndex + (kept - block.first) * corners;
      std::copy_n(indices.begin() + static_cast<std::ptrdiff_t>(from), corners,
                  indices.begin() + static_cast<std::ptrdiff_t>(to));
      tags.addListed(tagAt(i));
      geometry.faceOffsets[kept + 1] = static_cast<int>(to + corners);
      ++kept;
    }
    indices.resize(block.firstIndex + (kept - block.first) * corners);
    geometry.faceOffsets.resize(kept + 1);
  }

  // One element in a block of its own (MSH 2 text files give each its type).
  template <typename NodeTag>
  void addElement(const ElementType& type, std::uint64_t tag, NodeTag&& nodeTag, int physical) {
    const Block block = beginBlock(type, 1, physical);
    const bool stored = storeElement(block, 0, tag, nodeTag);
    finishBlock(block, stored ? 0 : 1, 0, true, [tag](std::size_t) { return tag; });
  }

  // Room for the faces of an element count (most elements of a 2D mesh are
  // faces, triangles or more).
  void reserveElements(std::uint64_t count) {
    const std::size_t n = static_cast<std::size_t>(count);
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    reserveForFill(geometry.faceOffsets, geometry.faceOffsets.size() + n);
    reserveForFill(geometry.faceIndices, geometry.faceIndices.size() + 3 * n);
  }

  void readElements2() {
    const long long count = in_.headerInteger("the element count");
    if (count < 0) in_.failHere("the element count is negative");
    in_.checkCount(static_cast<std::uint64_t>(count), in_.binary ? 12 : 8, "element");
    reserveElements(static_cast<std::uint64_t>(count));
    std::vector<std::uint64_t> nodes;
    if (in_.binary) {
      // Blocks of one type: type, element count and tag count, then the elements.
      for (long long read = 0; read < count;) {
        const ElementType& type = typeOf(in_.raw<std::int32_t>("an element block"));
        const std::int32_t n = in_.raw<std::int32_t>("an element block");
        const std::int32_t tags = in_.raw<std::int32_t>("an element block");
        if (n < 0 || tags < 0 || n > count - read) in_.failHere("element block sizes do not fit the element count");
        in_.checkCount(static_cast<std::uint64_t>(tags), 4, "element tag");
        const std::size_t fields = 1 + static_cast<std::size_t>(tags) + static_cast<std::size_t>(type.nodes);
        in_.checkCount(static_cast<std::uint64_t>(n), 4 * fields, "element");
        std::vector<std::int32_t> record(fields);
        for (std::int32_t i = 0; i < n; ++i) {
          for (auto& field : record) field = in_.raw<std::int32_t>("an element");
          const std::int32_t* nodeTags = record.data() + 1 + tags;
          addElement(
              type, static_cast<std::uint32_t>(record[0]), [&](int corner) { return nodeTag2(nodeTags[corner]); },
              tags > 0 ? physicalOf2(record[1]) : -1);
        }
        read += n;
      }
      return;
    }
    for (long long i = 0; i < count; ++i) {
      const long long tag = in_.integer("an element tag");
      const ElementType& type = typeOf(in_.integer("an element type"));
      const long long tags = in_.integer("an element's tag count");
      if (tag < 0) in_.failHere("element tag " + std::to_string(tag) + " is negative");
      if (tags < 0) in_.failHere("an element's tag count is negative");
      in_.checkCount(static_cast<std::uint64_t>(tags), 2, "element tag");
      int physical = -1;
      for (long long t = 0; t < tags; ++t) {
        const long long value = in_.integer("an element tag");
        if (t == 0 && value >= INT32_MIN && value <= INT32_MAX) physical = physicalOf2(static_cast<int>(value));
      }
      nodes.resize(static_cast<std::size_t>(type.nodes));
      for (auto& node : nodes) node = nodeTag2(in_.integer("an element's node"));
      addElement(
          type, static_cast<std::uint64_t>(tag), [&](int corner) { return nodes[static_cast<std::size_t>(corner)]; },
          physical);
    }
  }

  // A negative node tag names no node: the element is dropped as one naming
  // a missing node.
  static std::uint64_t nodeTag2(long long tag) {
    return tag < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(tag);
  }

  // The physical group of an MSH 2 element (0 is none).
  int physicalOf2(int tag) { return physicalList({tag}); }

  // Can the face blocks of the $Elements section that starts here stay in
  // the file? They name only nodes of the file (checked on several threads),
  // their corners fit the mesh's int offsets, and no face was read before. Gives, per face
  // block, whether its tags count up; nothing when they cannot stay (errors
  // are then found by the ordinary reading).
  std::optional<std::vector<char>> faceBlocksThatStay(std::uint64_t blocks, std::uint64_t count) const {
    if (!recordsInPlace() || !nodeIndex_.countsUp() || facesInFile_ || mesh_->faceCount() > 0) return std::nullopt;
    Input scan = in_;
    std::vector<char> counting;
    std::uint64_t read = 0, corners = 0, faces = 0;
    const std::size_t width = in_.sizeBytes;
    for (std::uint64_t block = 0; block < blocks; ++block) {
      if (scan.remaining() < 12 + width) return std::nullopt;
      scan.raw<std::int32_t>("");
      scan.raw<std::int32_t>("");
      const ElementType* type = elementType(scan.raw<std::int32_t>(""));
      const std::uint64_t n = scan.rawSize("");
      if (!type) return std::nullopt;
      const std::size_t fields = 1 + static_cast<std::size_t>(type->nodes);
      if (n > count - read || n > scan.remaining() / (width * fields)) return std::nullopt;
      read += n;
      const std::size_t size = static_cast<std::size_t>(n);
      const char* records = scan.position();
      scan.skip(width * fields * size, "");
      if (type->dimension != 2) continue;
      faces += size;
      corners += size * static_cast<std::size_t>(type->corners);
      if (corners > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
      const FaceRecords inBlock{records, fields, sizeFields(), nodeIndex_.lowest(), nodeIndex_.countingLength()};
      const std::uint64_t firstTag = size > 0 ? sizeFields()(records) : 0;
      const std::size_t workers = parallel::workersFor(size * fields * width, 1 << 20);
      std::vector<char> sound(workers, 1), countsUp(workers, 1);
      parallel::runAll(workers, [&](std::size_t worker) {
        const std::size_t from = size * worker / workers, to = size * (worker + 1) / workers;
        const FaceRecords::Scan found =
            inBlock.scan<false>(from, to - from, static_cast<std::size_t>(type->corners), firstTag + from, nullptr);
        sound[worker] = found.inside;
        countsUp[worker] = found.countsUp;
      });
      if (std::find(sound.begin(), sound.end(), 0) != sound.end()) return std::nullopt;
      counting.push_back(std::find(countsUp.begin(), countsUp.end(), 0) == countsUp.end());
    }
    if (read != count || faces == 0) return std::nullopt;
    return counting;
  }

  // Faces left in the file are read into the vectors after all (another
  // $Elements section follows).
  void readFacesFromFile() {
    if (!facesInFile_) return;
    facesInFile_ = false;
    kivo::GeometryVectors& geometry = mesh_->editGeometry();
    // Empty but for the leading 0 offset: no face was read before.
    growForFill(geometry.faceIndices, fileCorners_);
    growForFill(geometry.faceOffsets, fileFaces_ + 1);
    for (const FileSpan& span : faceSpans_)
      for (std::size_t i = 0; i < span.count; ++i) {
        const std::size_t at = span.firstIndex + i * span.corners;
        geometry.faceOffsets[span.first + i + 1] = static_cast<int>(at + span.corners);
        for (std::size_t c = 0; c < span.corners; ++c) {
          const char* field = in_.start() + span.offset + in_.sizeBytes * (i * span.fields + 1 + c);
          geometry.faceIndices[at + c] = nodeIndex_.find(sizeFields()(field));
        }
      }
    faceSpans_.clear();
    fileFaces_ = 0;
    fileCorners_ = 0;
  }

  // A face block left in the file: only where it lies, its tags and its
  // physical groups are kept.
  void leaveFacesInFile(const ElementType& type, std::size_t size, int list, bool counting) {
    const std::size_t fields = 1 + static_cast<std::size_t>(type.nodes);
    const char* records = in_.position();
    notePhysical(facePhysicals_, fileFaces_, list);
    const std::size_t corners = static_cast<std::size_t>(type.corners);
    if (size > 0) faceSpans_.push_back({in_.offset(), fileFaces_, size, fields, corners, fileCorners_});
    in_.skip(in_.sizeBytes * fields * size, "an element block");
    fileFaces_ += size;
    fileCorners_ += size * corners;
    auto tagAt = [&](std::size_t i) { return sizeFields()(records + in_.sizeBytes * fields * i); };
    if (counting && size > 0) faceTags_.addCounting(size, tagAt(0));
    else
      for (std::size_t i = 0; i < size; ++i) faceTags_.addListed(tagAt(i));
    if (type.nodes > type.corners) higherOrder_ += size;
    if (size > 0) {
      smallestFace_ = std::min(smallestFace_, type.corners);
      largestFace_ = std::max(largestFace_, type.corners);
    }
  }

  // Hands the vertices and faces left in the file to the mesh.
  void keepGeometryInFile() {
    if (!nodesInFile_ && !facesInFile_) return;
    auto geometry = std::make_unique<FileGeometry>(path_, identity_, mapping_->mapped() ? mapping_ : nullptr);
    geometry->sizes = sizeFields();
    if (nodesInFile_) {
      geometry->hasVertices = true;
      geometry->vertexCount = fileNodes_;
      geometry->vertexSpans = std::move(vertexSpans_);
    }
    if (facesInFile_) {
      geometry->hasFaces = true;
      geometry->faceCount = fileFaces_;
      // One corner count for all faces, or 0 when the blocks differ.
      geometry->faceSize = smallestFace_ == largestFace_ ? largestFace_ : 0;
      geometry->faceSpans = std::move(faceSpans_);
      geometry->lowestNode = nodeIndex_.lowest();
      geometry->nodes = nodeIndex_.countingLength();
    }
    mesh_->keepGeometryInFile(std::move(geometry));
  }

  void readElements4() {
    readFacesFromFile();
    const std::uint64_t blocks = in_.count("the element block count");
    const std::uint64_t count = in_.count("the element count");
    in_.count("the lowest element tag");
    in_.count("the highest element tag");
    in_.checkCount(blocks, 3 * in_.intField() + in_.sizeField(), "element block");
    in_.checkCount(count, 2 * in_.sizeField(), "element");
    const std::optional<std::vector<char>> staying = faceBlocksThatStay(blocks, count);
    facesInFile_ = staying.has_value();
    if (!facesInFile_) reserveElements(count);
    std::size_t faceBlock = 0;
    std::uint64_t read = 0;
    std::vector<std::uint64_t> record;
    for (std::uint64_t block = 0; block < blocks; ++block) {
      const int dimension = in_.tag("an element block dimension");
      const int entity = in_.tag("an element block entity");
      const ElementType& type = typeOf(in_.tag("an element type"));
      const std::uint64_t n = in_.count("an element block size");
      if (n > count - read)
        in_.failHere("element blocks hold more elements than the header's " + std::to_string(count));
      read += n;
      const std::size_t fields = 1 + static_cast<std::size_t>(type.nodes);
      in_.checkCount(n, fields * in_.sizeField(), "element");
      auto physical = entityPhysicals_.find({dimension, entity});
      const int list = physical == entityPhysicals_.end() ? -1 : physical->second;
      const std::size_t size = static_cast<std::size_t>(n);
      if (facesInFile_ && type.dimension == 2) {
        leaveFacesInFile(type, size, list, (*staying)[faceBlock++]);
        continue;
      }
      const Block stored = beginBlock(type, size, list);
      std::size_t missing = 0, firstMissing = 0;
      bool counting = true;
      if (in_.binary && !in_.swap && in_.sizeBytes == 8) {
        // Records read in place (tag, then node tags, 8 bytes each), a
        // stretch of the block per thread for big blocks.
        const char* records = in_.position();
        in_.skip(size * fields * 8, "an element block");
        auto field = [records, fields](std::size_t i, std::size_t k) {
          std::uint64_t value;
          std::memcpy(&value, records + (i * fields + k) * 8, 8);
          return value;
        };
        const std::uint64_t firstTag = size > 0 ? field(0, 0) : 0;
        const std::size_t workers = parallel::workersFor(size * fields * 8, 4 << 20);
        std::vector<std::size_t> missingIn(workers, 0), firstMissingIn(workers, 0);
        std::vector<char> countingIn(workers, 1);
        parallel::runAll(workers, [&](std::size_t worker) {
          const std::size_t from = size * worker / workers, to = size * (worker + 1) / workers;
          bool countsUp = true;
          for (std::size_t i = from; i < to; ++i) {
            const std::uint64_t tag = field(i, 0);
            countsUp = countsUp && tag == firstTag + i;
            if (!storeElement(stored, i, tag,
                              [&](int corner) { return field(i, 1 + static_cast<std::size_t>(corner)); }) &&
                missingIn[worker]++ == 0)
              firstMissingIn[worker] = i;
          }
          countingIn[worker] = countsUp;
        });
        for (std::size_t worker = workers; worker-- > 0;) {
          if (missingIn[worker] > 0) firstMissing = firstMissingIn[worker];
          missing += missingIn[worker];
          counting = counting && countingIn[worker];
        }
        finishBlock(stored, missing, firstMissing, counting, [&](std::size_t i) { return field(i, 0); });
        continue;
      }
      record.resize(fields);
      blockTags_.resize(size);
      for (std::size_t i = 0; i < size; ++i) {
        for (auto& value : record) value = in_.count("an element");
        blockTags_[i] = record[0];
        counting = counting && record[0] == blockTags_[0] + i;
        if (!storeElement(stored, i, record[0],
                          [&](int corner) { return record[1 + static_cast<std::size_t>(corner)]; }) &&
            missing++ == 0)
          firstMissing = i;
      }
      finishBlock(stored, missing, firstMissing, counting, [&](std::size_t i) { return blockTags_[i]; });
    }
    if (read != count)
      in_.failHere("element blocks hold " + std::to_string(read) + " elements, the header says " +
                   std::to_string(count));
  }

  // Reads a view; one that cannot be read is skipped with a note naming
  // where it starts and what broke, and the mesh and other sections load.
  void readDataOrSkip(std::string_view section, const char* start) {
    skipBrokenData(section, start, [&] { readData(section); });
  }

  template <typename Read>
  void skipBrokenData(std::string_view section, const char* start, Read&& read) {
    try {
      read();
    } catch (const Error& error) {
      if (error.status() != Err_InvalidData) throw;
      brokenNotes_.push_back(in_.where(start) + ": $" + std::string(section) + " skipped (" + error.what() + ")");
      in_.skipToAnyEnd(section);
    }
  }

  void readData(std::string_view section) {
    DataSection data;
    data.onNodes = section == "NodeData";
    data.order = data_.size() + skippedData_;
    const long long strings = in_.headerInteger("the string tag count");
    if (strings < 0) in_.failHere("the string tag count is negative");
    in_.checkCount(static_cast<std::uint64_t>(strings), 2, "string tag");
    for (long long i = 0; i < strings; ++i) {
      std::string text = quotedText(in_.nonBlankLine("a string tag"));
      if (i == 0) data.name = std::move(text);
    }
    const long long reals = in_.headerInteger("the real tag count");
    if (reals < 0) in_.failHere("the real tag count is negative");
    in_.checkCount(static_cast<std::uint64_t>(reals), 2, "real tag");
    for (long long i = 0; i < reals; ++i) {
      const double value = in_.headerReal("a real tag");
      if (i == 0) data.time = value;
    }
    const long long integers = in_.headerInteger("the integer tag count");
    if (integers < 3) in_.failHere("a data section needs 3 integer tags (step, components, count)");
    in_.checkCount(static_cast<std::uint64_t>(integers), 2, "integer tag");
    long long components = 0, count = 0;
    for (long long i = 0; i < integers; ++i) {
      const long long value = in_.headerInteger("an integer tag");
      if (i == 0) data.step = value;
      else if (i == 1) components = value;
      else if (i == 2) count = value;
    }
    if (components < 1 || count < 0)
      in_.failHere("a data section needs a positive component count and an entity count");
    const std::size_t entryBytes = in_.binary
                                       ? 4 + 8 * static_cast<std::size_t>(std::min<long long>(components, 1 << 20))
                                       : 2 + 2 * static_cast<std::size_t>(std::min<long long>(components, 1 << 20));
    in_.checkCount(static_cast<std::uint64_t>(count), entryBytes, "data entity");
    const bool kept = components == 1 || components == 3;
    const std::size_t n = static_cast<std::size_t>(count), width = static_cast<std::size_t>(components);
    // Every entry is read through here, so that a broken one fails the load,
    // but only where the entries lie is kept: datasets read them on demand.
    data.components = static_cast<int>(std::min<long long>(components, INT32_MAX));
    data.count = n;
    data.begin = in_.offset();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t tag;
      if (in_.binary) {
        tag = static_cast<std::uint32_t>(in_.raw<std::int32_t>("a data entity"));
      } else {
        const long long text = in_.integer("a data entity tag");
        if (text < 0) in_.failHere("data entity tag " + std::to_string(text) + " is negative");
        tag = static_cast<std::uint64_t>(text);
      }
      if (i == 0) data.firstTag = tag;
      data.counting = data.counting && tag == data.firstTag + i;
      for (std::size_t c = 0; c < width; ++c) {
        const double value = in_.number("a data value");
        data.zNotZero = data.zNotZero || (c == 2 && value != 0);
      }
    }
    data.end = in_.offset();
    // Gmsh reads a view whose closing marker is misspelled ($EndElememtData
    // in files it wrote itself): kept, with a note.
    if (const std::string_view closer = in_.endSectionLoosely(section); !closer.empty())
      brokenNotes_.push_back(in_.where(closer.data()) + ": $" + std::string(section) + " closed by '" +
                             std::string(closer.substr(0, 40)) + "'");
    if (!kept) {
      ++skippedData_;
      skippedDataNote_ = "view '" + data.name + "' has " + std::to_string(components) + " components";
      return;
    }
    if (data.name.empty()) data.name = data.onNodes ? "NodeData" : "ElementData";
    data_.push_back(std::move(data));
  }

  // Calls f(tag, z) for each entry of a section, z telling whether its third
  // component is not zero; the file is read again only for entries whose
  // tags do not count up or whose z is not always zero.
  template <typename F>
  void forEachTag(const DataSection& data, F&& f) const {
    if (data.counting && !data.zNotZero) {
      for (std::size_t i = 0; i < data.count; ++i) f(data.firstTag + i, false);
      return;
    }
    Input scan = in_;
    scan.seek(data.begin);
    const std::size_t width = static_cast<std::size_t>(data.components);
    for (std::size_t i = 0; i < data.count; ++i) {
      const std::uint64_t tag = scan.binary ? static_cast<std::uint32_t>(scan.raw<std::int32_t>("a data entity"))
                                            : static_cast<std::uint64_t>(scan.integer("a data entity tag"));
      bool z = false;
      for (std::size_t c = 0; c < width; ++c) {
        const double value = scan.number("a data value");
        z = z || (c == 2 && value != 0);
      }
      f(tag, z);
    }
  }

  // ---- groups ----

  // Starts a run of elements of one physical list at element `first`.
  static void notePhysical(std::vector<std::pair<std::size_t, int>>& runs, std::size_t first, int list) {
    if (!runs.empty() && runs.back().first == first) runs.pop_back(); // an earlier block kept no element
    if (runs.empty() || runs.back().second != list) runs.emplace_back(first, list);
  }

  void addPhysicalGroups(KIVO_DataLocation location, const std::vector<std::pair<std::size_t, int>>& runs,
                         int elementCount, int dimension) {
    const std::size_t elements = static_cast<std::size_t>(elementCount);
    std::size_t depth = 0; // the most groups an element is in
    for (std::size_t run = 0; run < runs.size(); ++run) {
      const std::size_t end = run + 1 < runs.size() ? runs[run + 1].first : elements;
      if (runs[run].second >= 0 && runs[run].first < end)
        depth = std::max(depth, physicalLists_[static_cast<std::size_t>(runs[run].second)].size());
    }
    for (std::size_t level = 0; level < depth; ++level) {
      std::string name(physicalGroupName);
      if (level > 0) name += " " + std::to_string(level + 1);
      KIVO_DatasetGroup* group = mesh_->addGroup(name, location, true);
      for (const PhysicalName& entry : physicalNames_)
        if (entry.dimension == dimension) group->metadata.set(std::to_string(entry.tag), entry.name);
      auto dataset = std::make_unique<KIVO_Dataset>();
      dataset->group = group;
      dataset->valueCount = elementCount;
      dataset->values.resize(elements, notANumber);
      for (std::size_t run = 0; run < runs.size(); ++run) {
        const auto [first, list] = runs[run];
        if (list < 0) continue;
        const std::vector<int>& tags = physicalLists_[static_cast<std::size_t>(list)];
        const std::size_t end = run + 1 < runs.size() ? runs[run + 1].first : elements;
        if (level < tags.size())
          std::fill(dataset->values.begin() + static_cast<std::ptrdiff_t>(std::min(first, elements)),
                    dataset->values.begin() + static_cast<std::ptrdiff_t>(std::min(end, elements)), tags[level]);
      }
      group->addDataset(std::move(dataset));
    }
  }

  void buildDatasetGroups() {
    if (!elementsRead_) indexNodes();
    keepGeometryInFile();
    mesh_->deriveFaceFacts(smallestFace_, largestFace_);
    if (mesh_->faceCount() == 0 && mesh_->edgeCount() == 0 && volumes_ > 0)
      fail(Err_UnsupportedElement, "the file holds only volume elements (" + std::to_string(volumes_) +
                                       "); a mesh of faces and edges cannot hold them");
    addPhysicalGroups(DataOnFaces, facePhysicals_, mesh_->faceCount(), 2);
    addPhysicalGroups(DataOnEdges, edgePhysicals_, mesh_->edgeCount(), 1);
    if (data_.empty()) return;

    auto source = std::make_shared<DataSource>();
    source->path = path_;
    source->identity = identity_;
    source->binary = in_.binary;
    source->swap = in_.swap;
    source->faces = mesh_->faceCount();
    source->edges = mesh_->edgeCount();
    // Element tags to faces, then edges, then the skipped elements.
    if (std::any_of(data_.begin(), data_.end(), [](const DataSection& data) { return !data.onNodes; })) {
      std::vector<std::uint64_t> tags;
      faceTags_.appendTo(tags);
      edgeTags_.appendTo(tags);
      tags.insert(tags.end(), skippedTags_.begin(), skippedTags_.end());
      source->elementIndex.build(tags);
    }
    source->nodeIndex = std::move(nodeIndex_);

    // Views by name, kind and component count, in the order they first appear.
    std::vector<std::vector<std::size_t>> views;
    std::map<std::tuple<std::string, bool, int>, std::size_t> viewOf;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      auto [entry, added] = viewOf.try_emplace({data_[i].name, data_[i].onNodes, data_[i].components}, views.size());
      if (added) views.emplace_back();
      views[entry->second].push_back(i);
    }
    for (std::vector<std::size_t>& sections : views) {
      // Steps in time order (NaN last); sections of one step (one per
      // partition) fill one dataset.
      auto key = [&](std::size_t i) {
        const DataSection& data = data_[i];
        return std::make_tuple(std::isnan(data.time), std::isnan(data.time) ? 0.0 : data.time, data.step, data.order);
      };
      std::stable_sort(sections.begin(), sections.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
      std::vector<std::vector<std::size_t>> steps;
      for (std::size_t i : sections) {
        if (!steps.empty()) {
          const DataSection& previous = data_[steps.back().front()];
          const DataSection& data = data_[i];
          const bool sameTime = previous.time == data.time || (std::isnan(previous.time) && std::isnan(data.time));
          if (sameTime && previous.step == data.step) {
            steps.back().push_back(i);
            continue;
          }
        }
        steps.push_back({i});
      }
      const DataSection& first = data_[sections.front()];
      if (first.onNodes) {
        addView(source, steps, DataOnVertices, false);
        continue;
      }
      // Element data splits into a face group and an edge group.
      bool onFaces = false, onEdges = false;
      for (std::size_t i : sections)
        forEachTag(data_[i], [&](std::uint64_t tag, bool) {
          onFaces = onFaces || source->entityOf(DataOnFaces, tag) >= 0;
          onEdges = onEdges || source->entityOf(DataOnEdges, tag) >= 0;
        });
      if (onFaces || !onEdges) addView(source, steps, DataOnFaces, onEdges);
      if (onEdges) addView(source, steps, DataOnEdges, onFaces);
    }
    source->sections = std::move(data_);
  }

  // One group of a view, its datasets read from the file on demand. A step
  // whose entries all lie on the other element location (when `shared`: the
  // view has values on faces and on edges) belongs to that location's group.
  void addView(const std::shared_ptr<const DataSource>& source, const std::vector<std::vector<std::size_t>>& steps,
               KIVO_DataLocation location, bool shared) {
    const DataSection& first = data_[steps.front().front()];
    const bool vector = first.components == 3;
    const KIVO_DataLocation other = location == DataOnFaces ? DataOnEdges : DataOnFaces;
    KIVO_DatasetGroup* group = mesh_->addGroup(first.name, location, !vector);
    const std::size_t width = vector ? 2 : 1;
    const int count = location == DataOnVertices ? mesh_->vertexCount()
                      : location == DataOnFaces  ? mesh_->faceCount()
                                                 : mesh_->edgeCount();
    auto rangeFile = std::make_shared<RangeFile>();
    rangeFile->source = source;
    auto window = std::make_shared<ValueWindow>([rangeFile] { rangeFile->requireUnchanged(); });
    for (const std::vector<std::size_t>& step : steps) {
      bool here = false, elsewhere = false;
      std::size_t unknown = 0;
      std::string unknownNote;
      std::optional<std::string> zDropped;
      for (std::size_t i : step) {
        const DataSection& data = data_[i];
        forEachTag(data, [&](std::uint64_t tag, bool z) {
          const int index = source->entityOf(location, tag);
          here = here || index >= 0;
          elsewhere = elsewhere || (shared && source->entityOf(other, tag) >= 0);
          if (index == -1 && unknown++ == 0) unknownNote = "view '" + data.name + "' tag " + std::to_string(tag);
          if (index >= 0 && z && !zDropped) zDropped = "view '" + data.name + "'";
        });
      }
      if (shared && !here && elsewhere) continue;
      if (unknown > 0 && unknownTags_ == 0) unknownTagNote_ = std::move(unknownNote);
      unknownTags_ += unknown;
      if (zDropped && !zDropped_) zDropped_ = std::move(zDropped);

      auto dataset = std::make_unique<KIVO_Dataset>();
      dataset->group = group;
      dataset->time = data_[step.front()].time;
      dataset->valueCount = count;
      dataset->loaded = false;
      // The buffer of the step read before, when the group gives it back.
      dataset->loader = [source, step, location, width](KIVO_Dataset& target) {
        const std::size_t entities = static_cast<std::size_t>(target.valueCount);
        kivo::FillVector<double> values;
        if (target.group) values = std::move(target.group->reusableValues);
        kivo::sizeForFill(values, entities * width);
        readStep(*source, step, location, entities, width, values.data());
        target.values = std::move(values);
      };
      dataset->readAll = [source, step, location, width](const KIVO_Dataset& target, double* out) {
        readStep(*source, step, location, static_cast<std::size_t>(target.valueCount), width, out);
      };
      const bool inOrder = step.size() == 1 && entriesInEntityOrder(*source, data_[step.front()], location,
                                                                    static_cast<std::size_t>(count));
      readValuesThrough(*dataset, window,
                        stepRange(rangeFile, step, location, width, inOrder ? &data_[step.front()] : nullptr));
      group->addDataset(std::move(dataset));
    }
  }

  // True when no two faces or edges can share a tag: their counting runs
  // cover tag ranges that do not overlap (tags listed one by one are checked
  // in full).
  bool elementTagsDistinct() const {
    if (!faceTags_.allCounting() || !edgeTags_.allCounting()) return false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const ElementTags* tags : {&faceTags_, &edgeTags_})
      for (const ElementTags::Run& run : tags->runs()) {
        const std::uint64_t last = run.firstTag + (run.count - 1);
        if (last < run.firstTag) return false; // wraps around
        ranges.emplace_back(run.firstTag, last);
      }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first <= ranges[i - 1].second) return false;
    return true;
  }

  void reportSkipped() {
    if (dropped_ > 0)
      kivo::warn(Warn_ElementWithInvalidNode,
                 std::to_string(dropped_) +
                     " elements name a node that does not exist and were dropped (first: element " +
                     std::to_string(firstDropped_) + ")");
    if (!elementTagsDistinct()) {
      std::vector<std::uint64_t> tags;
      faceTags_.appendTo(tags);
      edgeTags_.appendTo(tags);
      IdIndex elements;
      elements.build(tags);
      if (!elements.repeatedPositions().empty())
        kivo::warn(Warn_ElementNotUnique, std::to_string(elements.repeatedPositions().size()) +
                                              " elements repeat an earlier element tag (first: " +
                                              std::to_string(tags[elements.repeatedPositions().front()]) +
                                              "); all are kept");
    }
    std::vector<std::string> notes;
    if (higherOrder_ > 0)
      notes.push_back(std::to_string(higherOrder_) + " higher-order elements were read as their corner nodes");
    if (points_ > 0) notes.push_back(std::to_string(points_) + " point elements were skipped");
    if (volumes_ > 0) notes.push_back(std::to_string(volumes_) + " volume elements were skipped");
    if (skippedElementNodeData_ > 0)
      notes.push_back(std::to_string(skippedElementNodeData_) + " $ElementNodeData sections were skipped");
    if (skippedInterpolationSchemes_ > 0)
      notes.push_back(std::to_string(skippedInterpolationSchemes_) + " $InterpolationScheme sections were skipped");
    if (skippedData_ > 0)
      notes.push_back(std::to_string(skippedData_) + " data sections of neither 1 nor 3 components were skipped (" +
                      skippedDataNote_ + ")");
    notes.insert(notes.end(), brokenNotes_.begin(), brokenNotes_.end());
    if (zDropped_) notes.push_back("vector z components that are not zero were dropped (" + *zDropped_ + ")");
    if (unknownTags_ > 0)
      notes.push_back(std::to_string(unknownTags_) +
                      " data values name an entity that does not exist and were ignored (" + unknownTagNote_ + ")");
    if (notes.empty()) return;
    std::string message = notes.front();
    for (std::size_t i = 1; i < notes.size(); ++i) message += "; " + notes[i];
    kivo::warn(Warn_InvalidElements, message);
  }

  Input in_;
  std::unique_ptr<KIVO_Mesh> mesh_;
  std::string path_;
  FileIdentity identity_;
  std::shared_ptr<const MappedFile> mapping_;
  bool version4_ = false;
  bool nodesIndexed_ = false, nodesRead_ = false, elementsRead_ = false;
  std::string_view nodesText_, elementsText_; // the first $Nodes and $Elements sections
  bool repeatedMesh_ = false;                 // a second $Nodes the same as the first was passed over
  std::string formatLine_;                    // the version as the first $MeshFormat writes it
  std::vector<std::string> brokenNotes_;      // sections skipped or closed loosely, and where

  FillVector<std::uint64_t> nodeTags_;
  IdIndex nodeIndex_;
  // Vertices and faces left in the file (see FileGeometry).
  bool nodesInFile_ = false, facesInFile_ = false;
  std::uint64_t firstNodeTag_ = 0;
  std::size_t fileNodes_ = 0, fileFaces_ = 0;
  std::size_t fileCorners_ = 0; // the corners of the faces left in the file
  std::vector<FileSpan> vertexSpans_, faceSpans_;
  ElementTags faceTags_, edgeTags_;
  FillVector<std::uint64_t> skippedTags_;
  FillVector<std::uint64_t> blockTags_; // the tags of a text block being read
  // Physical lists (-1 for none) by runs: (first element, list) in element order.
  std::vector<std::pair<std::size_t, int>> facePhysicals_, edgePhysicals_;
  std::vector<std::vector<int>> physicalLists_;
  std::map<std::vector<int>, int> listIndex_;
  std::map<std::pair<int, int>, int> entityPhysicals_; // (dimension, tag) -> physical list
  std::vector<PhysicalName> physicalNames_;
  std::vector<DataSection> data_;

  int smallestFace_ = INT32_MAX, largestFace_ = 0;
  std::size_t points_ = 0, volumes_ = 0, higherOrder_ = 0, dropped_ = 0, unknownTags_ = 0;
  std::size_t skippedElementNodeData_ = 0, skippedInterpolationSchemes_ = 0, skippedData_ = 0;
  std::uint64_t firstDropped_ = 0;
  std::string skippedDataNote_, unknownTagNote_;
  std::optional<std::string> zDropped_;
};

} // namespace

const ElementType* elementType(long long type) {
  static const auto byType = [] {
    std::array<const ElementType*, 138> table{};
    for (const ElementType& known : elementTypes) table[static_cast<std::size_t>(known.type)] = &known;
    return table;
  }();
  return type >= 0 && type < static_cast<long long>(byType.size()) ? byType[static_cast<std::size_t>(type)] : nullptr;
}

std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path) {
  // The identity first: the values datasets read later come from the file
  // that was mapped, or they fail.
  const std::optional<FileIdentity> identity = identityOf(path);
  auto file = std::make_shared<const MappedFile>(path);
  if (!identity) fail(Err_FileNotFound, "cannot read " + path);
  return file->read([&](std::string_view) { return Reader(file, path, *identity).read(); });
}

} // namespace kivo::gmsh
