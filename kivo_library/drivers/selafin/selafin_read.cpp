// SELAFIN reading: the header records, the geometry, and the position of
// every time step, computed from the fixed record sizes; values stay in the
// file until a dataset is read, with one positional read per variable record.
#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/fill_vector.hpp"
#include "../../core/time.hpp"
#include "../../core/value_window.hpp"
#include "selafin_format.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>
#include <optional>
#include <sys/uio.h>

namespace kivo::selafin {

namespace {

// ---- bulk conversions from the file's byte order ----

template <bool Swap>
void toInt32s(const unsigned char* raw, std::size_t count, std::int32_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t value;
    std::memcpy(&value, raw + 4 * i, 4);
    if constexpr (Swap) value = swapBytes(value);
    out[i] = static_cast<std::int32_t>(value);
  }
}

void toInt32s(const unsigned char* raw, std::size_t count, bool bigEndian, std::int32_t* out) {
  if (bigEndian != hostIsBigEndian()) toInt32s<true>(raw, count, out);
  else toInt32s<false>(raw, count, out);
}

// Reals to doubles, written every `stride` doubles (2 interleaves a vector).
template <typename Real, bool Swap, std::size_t Stride>
void toDoubles(const unsigned char* raw, std::size_t count, double* out) {
  using Bits = std::conditional_t<sizeof(Real) == 4, std::uint32_t, std::uint64_t>;
  for (std::size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, raw + sizeof(Real) * i, sizeof(Real));
    if constexpr (Swap) bits = swapBytes(bits);
    Real value;
    std::memcpy(&value, &bits, sizeof(Real));
    out[Stride * i] = static_cast<double>(value);
  }
}

template <std::size_t Stride>
void toDoubles(const unsigned char* raw, std::size_t count, int realSize, bool bigEndian, double* out) {
  const bool swap = bigEndian != hostIsBigEndian();
  if (realSize == 4)
    swap ? toDoubles<float, true, Stride>(raw, count, out) : toDoubles<float, false, Stride>(raw, count, out);
  else swap ? toDoubles<double, true, Stride>(raw, count, out) : toDoubles<double, false, Stride>(raw, count, out);
}

// `count` 4-byte reals at `raw` become doubles in `values`, front to back.
// `raw` may be the upper half of `values` itself: the doubles written up to
// value i end before the raw value i + 1 begins (8(i + 1) <= 4 count + 4(i + 1)
// while i < count), so every raw value is read before anything is written
// over it.
template <bool Swap>
void widenInto(const unsigned char* raw, std::size_t count, double* values) {
  std::size_t i = 0;
#ifdef __SSE2__
  // Four at a time: the 16 raw bytes are loaded before the 32 bytes of
  // doubles are stored, and those end before the next raw bytes begin.
  for (; i + 4 <= count; i += 4) {
    __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 4 * i));
    if constexpr (Swap) {
      bits = _mm_or_si128(_mm_slli_epi16(bits, 8), _mm_srli_epi16(bits, 8));
      bits = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bits, 0xB1), 0xB1);
    }
    const __m128 reals = _mm_castsi128_ps(bits);
    _mm_storeu_pd(values + i, _mm_cvtps_pd(reals));
    _mm_storeu_pd(values + i + 2, _mm_cvtps_pd(_mm_movehl_ps(reals, reals)));
  }
#endif
  for (; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, raw + 4 * i, 4);
    if constexpr (Swap) bits = swapBytes(bits);
    float value;
    std::memcpy(&value, &bits, 4);
    values[i] = value;
  }
}

template <bool Swap>
void widenInPlace(double* values, std::size_t count) {
  widenInto<Swap>(reinterpret_cast<const unsigned char*>(values) + 4 * count, count, values);
}

template <bool Swap>
void swapInPlace(double* values, std::size_t count) {
  if constexpr (Swap) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, values + i, 8);
      bits = swapBytes(bits);
      std::memcpy(values + i, &bits, 8);
    }
  }
}

double toDouble(const unsigned char* raw, int realSize, bool bigEndian) {
  double value;
  toDoubles<1>(raw, 1, realSize, bigEndian, &value);
  return value;
}

// ---- the header ----

struct Variable {
  std::string name, unit; // trimmed, UTF-8
};

struct Header {
  bool bigEndian = true;
  int realSize = 4;
  std::string title;
  std::vector<Variable> variables;
  std::array<std::int32_t, 10> iparam{};
  std::optional<std::array<std::int32_t, 6>> date;
  std::int32_t elementCount = 0, nodeCount = 0, nodesPerElement = 0;
  std::uint64_t elementsAt = 0, nodeNumbersAt = 0, xAt = 0, yAt = 0; // payload offsets
  std::uint64_t dataStart = 0, stepSize = 0, stepCount = 0, leftover = 0;

  int planes() const { return iparam[6]; }
  bool is3D() const { return iparam[6] > 1; }
  bool partitioned() const { return iparam[8] != 0; }
  std::uint64_t recordSize(std::uint64_t payload) const { return payload + 2 * markerBytes; }
  std::uint64_t valueRecordSize() const {
    return recordSize(static_cast<std::uint64_t>(nodeCount) * static_cast<std::uint64_t>(realSize));
  }
  // The leading marker of the record of `variable` in time step `step`.
  std::uint64_t valueRecordAt(std::uint64_t step, std::size_t variable) const {
    return dataStart + step * stepSize + recordSize(static_cast<std::uint64_t>(realSize)) +
           variable * valueRecordSize();
  }
};

std::string trimmedText(const unsigned char* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return latin1ToUtf8(text);
}

// Reads the records in order, checking each one's two markers against the size
// it must have before anything is allocated for it.
class RecordReader {
public:
  RecordReader(const PositionalFile& file, bool bigEndian) : file_(file), window_(file), bigEndian_(bigEndian) {}
  std::uint64_t position() const { return position_; }

  std::int32_t peekMarker(const char* what) {
    if (file_.size() - position_ < markerBytes)
      fail(Err_InvalidData, file_.where(position_) + ": the file ends before the " + what + " record");
    return loadInt32(window_.view(position_, markerBytes), bigEndian_);
  }

  // Checks the record at the current position and moves past it; returns the
  // offset of its payload.
  std::uint64_t record(std::uint64_t payload, const char* what) {
    const std::int32_t leading = peekMarker(what);
    if (leading < 0 || static_cast<std::uint64_t>(leading) != payload)
      fail(Err_InvalidData, file_.where(position_) + ": the " + what + " record holds " + std::to_string(leading) +
                                " bytes where " + std::to_string(payload) + " were expected");
    const std::uint64_t left = file_.size() - position_;
    if (left < payload + 2 * markerBytes)
      fail(Err_InvalidData, file_.where(position_) + ": the " + what + " record needs " +
                                std::to_string(payload + 2 * markerBytes) + " bytes, " + std::to_string(left) +
                                " are left");
    const std::uint64_t trailingAt = position_ + markerBytes + payload;
    const std::int32_t trailing = loadInt32(window_.view(trailingAt, markerBytes), bigEndian_);
    if (trailing != leading)
      fail(Err_InvalidData, file_.where(trailingAt) + ": the " + what + " record ends with the marker " +
                                std::to_string(trailing) + ", it began with " + std::to_string(leading));
    const std::uint64_t payloadAt = position_ + markerBytes;
    position_ = trailingAt + markerBytes;
    return payloadAt;
  }

  // A small record's payload, valid until the next read.
  const unsigned char* smallRecord(std::uint64_t payload, const char* what) {
    const std::uint64_t at = record(payload, what);
    return window_.view(at, static_cast<std::size_t>(payload));
  }

  void int32s(std::uint64_t payloadAt, std::size_t count, std::int32_t* out) {
    file_.read(payloadAt, out, count * 4);
    toInt32s(reinterpret_cast<const unsigned char*>(out), count, bigEndian_, out);
  }

private:
  const PositionalFile& file_;
  FileWindow window_;
  bool bigEndian_;
  std::uint64_t position_ = 0;
};

// The first marker is 80 in the file's byte order.
std::optional<bool> bigEndianFromFirstMarker(const unsigned char* bytes) {
  if (loadInt32(bytes, true) == titleRecordBytes) return true;
  if (loadInt32(bytes, false) == titleRecordBytes) return false;
  return std::nullopt;
}

Header readHeader(const PositionalFile& file) {
  Header header;
  if (file.size() < markerBytes) fail(Err_InvalidData, file.where(0) + ": too short for a SELAFIN file");
  unsigned char first[markerBytes];
  file.read(0, first, markerBytes);
  const std::optional<bool> order = bigEndianFromFirstMarker(first);
  if (!order) fail(Err_InvalidData, file.where(0) + ": the first record is not the 80-byte title");
  header.bigEndian = *order;
  RecordReader records(file, header.bigEndian);
  auto int32At = [&](const unsigned char* payload, int index) {
    return loadInt32(payload + 4 * static_cast<std::ptrdiff_t>(index), header.bigEndian);
  };

  const unsigned char* title = records.smallRecord(titleRecordBytes, "title");
  header.title = trimmedText(title, titleBytes);
  const std::string tag = trimmedText(title + titleBytes, titleRecordBytes - titleBytes);

  const std::uint64_t countsAt = records.position();
  const unsigned char* counts = records.smallRecord(8, "variable count");
  const std::int32_t primary = int32At(counts, 0), secondary = int32At(counts, 1);
  if (primary < 0 || secondary < 0 ||
      static_cast<std::int64_t>(primary) + secondary > std::numeric_limits<int>::max() / 2)
    fail(Err_InvalidData, file.where(countsAt) + ": impossible variable counts " + std::to_string(primary) + " and " +
                              std::to_string(secondary));
  // Each variable has a 40-byte record: the counts cannot exceed what is left.
  const std::uint64_t variableCount = static_cast<std::uint64_t>(primary) + static_cast<std::uint64_t>(secondary);
  if (variableCount * 40 > file.size() - records.position())
    fail(Err_InvalidData,
         file.where(countsAt) + ": " + std::to_string(variableCount) + " variables do not fit in the file");
  header.variables.reserve(static_cast<std::size_t>(variableCount));
  for (std::uint64_t i = 0; i < variableCount; ++i) {
    const unsigned char* text = records.smallRecord(2 * nameBytes, "variable name");
    header.variables.push_back({trimmedText(text, nameBytes), trimmedText(text + nameBytes, nameBytes)});
  }

  const unsigned char* iparam = records.smallRecord(40, "IPARAM");
  for (int i = 0; i < 10; ++i) header.iparam[static_cast<std::size_t>(i)] = int32At(iparam, i);
  if (header.iparam[9] != 0) {
    const unsigned char* date = records.smallRecord(24, "date");
    std::array<std::int32_t, 6> numbers{};
    for (int i = 0; i < 6; ++i) numbers[static_cast<std::size_t>(i)] = int32At(date, i);
    header.date = numbers;
  }

  const std::uint64_t sizesAt = records.position();
  const unsigned char* sizes = records.smallRecord(16, "sizes");
  header.elementCount = int32At(sizes, 0);
  header.nodeCount = int32At(sizes, 1);
  header.nodesPerElement = int32At(sizes, 2);
  if (header.elementCount < 0 || header.nodeCount < 0 || header.nodesPerElement < 1)
    fail(Err_InvalidData, file.where(sizesAt) + ": impossible sizes: " + std::to_string(header.elementCount) +
                              " elements, " + std::to_string(header.nodeCount) + " nodes, " +
                              std::to_string(header.nodesPerElement) + " nodes per element");
  if (header.planes() < 0 || header.iparam[8] < 0)
    fail(Err_InvalidData,
         file.where(0) + ": a negative plane count or interface point count in IPARAM(7) or IPARAM(9)");
  const std::uint64_t connectivity =
      static_cast<std::uint64_t>(header.elementCount) * static_cast<std::uint64_t>(header.nodesPerElement);
  const std::uint64_t nodes = static_cast<std::uint64_t>(header.nodeCount);
  header.elementsAt = records.record(4 * connectivity, "connectivity (IKLE)");
  header.nodeNumbersAt =
      records.record(4 * nodes, header.partitioned() ? "global numbers (KNOLG)" : "boundary numbers (IPOBO)");

  // The real size comes from the X record's marker; the title's tag may lie.
  const std::uint64_t xMarkerAt = records.position();
  const std::int32_t xBytes = records.peekMarker("X");
  if (nodes > 0) {
    if (xBytes < 0 ||
        (static_cast<std::uint64_t>(xBytes) != 4 * nodes && static_cast<std::uint64_t>(xBytes) != 8 * nodes))
      fail(Err_InvalidData, file.where(xMarkerAt) + ": the X record holds " + std::to_string(xBytes) +
                                " bytes, neither 4 nor 8 per node for " + std::to_string(nodes) + " nodes");
    header.realSize = static_cast<int>(static_cast<std::uint64_t>(xBytes) / nodes);
  } else {
    header.realSize = tag.size() == 8 && tag.back() == 'D' ? 8 : 4;
  }
  header.xAt = records.record(nodes * static_cast<std::uint64_t>(header.realSize), "X");
  header.yAt = records.record(nodes * static_cast<std::uint64_t>(header.realSize), "Y");

  // Time steps have a fixed size: their count follows from the file size.
  header.dataStart = records.position();
  header.stepSize =
      header.recordSize(static_cast<std::uint64_t>(header.realSize)) + variableCount * header.valueRecordSize();
  const std::uint64_t body = file.size() - header.dataStart;
  header.stepCount = body / header.stepSize;
  header.leftover = body % header.stepSize;
  if (header.stepCount > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    fail(Err_InvalidData, file.where(header.dataStart) + ": more time steps than a group can hold");
  return header;
}

// The times of the complete steps, in seconds; each time record and the
// leading marker of the step's first variable are checked on the way.
std::vector<double> readTimes(const PositionalFile& file, const Header& header) {
  FileWindow window(file);
  std::vector<double> times(static_cast<std::size_t>(header.stepCount));
  const std::size_t realSize = static_cast<std::size_t>(header.realSize);
  const std::size_t span = 2 * markerBytes + realSize + (header.variables.empty() ? 0 : markerBytes);
  const std::uint64_t valueBytes = static_cast<std::uint64_t>(header.nodeCount) * realSize;
  for (std::uint64_t step = 0; step < header.stepCount; ++step) {
    const std::uint64_t at = header.dataStart + step * header.stepSize;
    // Steps far apart are read a few bytes each; close ones through the window.
    unsigned char near[2 * markerBytes + 8 + markerBytes];
    const unsigned char* bytes = near;
    if (header.stepSize < 4096) bytes = window.view(at, span);
    else file.read(at, near, span);
    const std::int32_t leading = loadInt32(bytes, header.bigEndian),
                       trailing = loadInt32(bytes + markerBytes + realSize, header.bigEndian);
    if (leading != header.realSize || trailing != header.realSize)
      fail(Err_InvalidData, file.where(at) + ": time step " + std::to_string(step + 1) + " does not start with a " +
                                std::to_string(realSize) + "-byte time record");
    if (!header.variables.empty() &&
        loadInt32(bytes + 2 * markerBytes + realSize, header.bigEndian) != static_cast<std::int64_t>(valueBytes))
      fail(Err_InvalidData, file.where(at + 2 * markerBytes + realSize) + ": the first variable of time step " +
                                std::to_string(step + 1) + " does not hold " + std::to_string(valueBytes) + " bytes");
    times[static_cast<std::size_t>(step)] = toDouble(bytes + markerBytes, header.realSize, header.bigEndian);
  }
  return times;
}

// ---- dates ----

// ISO 8601 text of a DATE record; nullopt when its numbers are not a date.
std::optional<std::string> isoFromDate(const std::array<std::int32_t, 6>& date) {
  const auto [year, month, day, hour, minute, second] = date;
  if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string iso(text, static_cast<std::size_t>(length));
  if (!kivo::time::isIso8601(iso)) return std::nullopt; // a day the month does not have
  return iso;
}

// ---- what the datasets read, and how ----

// Where the values of one file lie; shared by all datasets read from it.
struct Layout {
  std::string path;
  FileIdentity identity;
  // The file as loaded, kept open for the values read in ranges.
  std::shared_ptr<const PositionalFile> file;
  Header header;
  // 3D files: nodes per plane, the plane-1 triangle of every prism column
  // (0-based), and the variable holding the elevation of the nodes (-1: none).
  std::int32_t planeNodes = 0;
  std::vector<std::int32_t> columnTriangles;
  int elevation = -1;
};

[[noreturn]] void failMarkers(const PositionalFile& file, std::uint64_t at, std::size_t variable, std::uint64_t step,
                              std::size_t payload) {
  fail(Err_InvalidData, file.where(at) + ": the markers of variable " + std::to_string(variable + 1) +
                            " of time step " + std::to_string(step + 1) + " do not say " + std::to_string(payload) +
                            " bytes");
}

// The two components of a vector, stored back to back from variable `first`:
// one read of both records, each checked by its markers, interleaved into
// `out` (2 doubles per node).
void readComponentPair(const PositionalFile& file, const Layout& layout, std::uint64_t step, std::size_t first,
                       double* out) {
  constexpr std::size_t records = 2;
  const Header& header = layout.header;
  const std::size_t nodes = static_cast<std::size_t>(header.nodeCount);
  const std::size_t recordBytes = static_cast<std::size_t>(header.valueRecordSize());
  const std::size_t payload = recordBytes - 2 * markerBytes;
  const std::uint64_t at = header.valueRecordAt(step, first);
  // The layout was computed from the file's size at loading and the identity
  // check shows the size is unchanged: the records lie inside the file.
  auto raw = std::make_unique_for_overwrite<unsigned char[]>(records * recordBytes);
  file.read(at, raw.get(), records * recordBytes);
  for (std::size_t r = 0; r < records; ++r) {
    const unsigned char* record = raw.get() + r * recordBytes;
    if (loadInt32(record, header.bigEndian) != static_cast<std::int64_t>(payload) ||
        loadInt32(record + markerBytes + payload, header.bigEndian) != static_cast<std::int64_t>(payload))
      failMarkers(file, at + r * recordBytes, first + r, step, payload);
    toDoubles<2>(record + markerBytes, nodes, header.realSize, header.bigEndian, out + r);
  }
}

// The reals of nodes [first, first + count) of one value record of `step`
// into `target` as the file stores them: one preadv, with the record's
// markers when `withMarkers` (those that do not border the nodes read come
// with a read of their own).
void readRecordBytes(const PositionalFile& file, const Layout& layout, std::uint64_t step, std::size_t variable,
                     std::size_t first, std::size_t count, unsigned char* target, bool withMarkers) {
  const Header& header = layout.header;
  const std::size_t nodes = static_cast<std::size_t>(header.nodeCount);
  const std::size_t realSize = static_cast<std::size_t>(header.realSize);
  const std::size_t payload = nodes * realSize;
  const std::uint64_t at = header.valueRecordAt(step, variable);
  unsigned char leading[markerBytes], trailing[markerBytes];
  iovec parts[3];
  int used = 0;
  const bool atStart = first == 0, atEnd = first + count == nodes;
  if (withMarkers && atStart) parts[used++] = {leading, markerBytes};
  parts[used++] = {target, count * realSize};
  if (withMarkers && atEnd) parts[used++] = {trailing, markerBytes};
  file.readScattered(atStart && withMarkers ? at : at + markerBytes + first * realSize, parts, used);
  if (withMarkers) {
    if (!atStart) file.read(at, leading, markerBytes);
    if (!atEnd) file.read(at + markerBytes + payload, trailing, markerBytes);
    if (loadInt32(leading, header.bigEndian) != static_cast<std::int64_t>(payload) ||
        loadInt32(trailing, header.bigEndian) != static_cast<std::int64_t>(payload))
      failMarkers(file, at, variable, step, payload);
  }
}

// Nodes [first, first + count) of one value record of `step` into `out`, a
// double every `stride` (2 interleaves a vector). With stride 1 the reals
// land in `out` itself, widened or swapped in place.
void readRecordRange(const PositionalFile& file, const Layout& layout, std::uint64_t step, std::size_t variable,
                     std::size_t first, std::size_t count, double* out, std::size_t stride, bool withMarkers) {
  const Header& header = layout.header;
  const std::size_t bytes = count * static_cast<std::size_t>(header.realSize);
  if (stride != 1) {
    auto spread = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    readRecordBytes(file, layout, step, variable, first, count, spread.get(), withMarkers);
    toDoubles<2>(spread.get(), count, header.realSize, header.bigEndian, out);
    return;
  }
  // 4-byte reals land in the upper half of the doubles they become.
  readRecordBytes(file, layout, step, variable, first, count,
                  reinterpret_cast<unsigned char*>(out) + (8 * count - bytes), withMarkers);
  const bool swap = header.bigEndian != hostIsBigEndian();
  if (header.realSize == 4) swap ? widenInPlace<true>(out, count) : widenInPlace<false>(out, count);
  else swap ? swapInPlace<true>(out, count) : swapInPlace<false>(out, count);
}

// One whole value record of `step` straight into `out` (one double per node).
void readRecordInPlace(const PositionalFile& file, const Layout& layout, std::uint64_t step, std::size_t variable,
                       double* out) {
  readRecordRange(file, layout, step, variable, 0, static_cast<std::size_t>(layout.header.nodeCount), out, 1, true);
}

// The node values of `variables` (one, or the two components of a vector) at
// `step` into `out`, which holds as many doubles per node as there are variables.
void readNodeValues(const PositionalFile& file, const Layout& layout, std::uint64_t step,
                    const std::vector<std::size_t>& variables, double* out) {
  if (variables.size() == 1) {
    readRecordInPlace(file, layout, step, variables[0], out);
    return;
  }
  if (variables[1] == variables[0] + 1) {
    readComponentPair(file, layout, step, variables[0], out);
    return;
  }
  const std::size_t nodes = static_cast<std::size_t>(layout.header.nodeCount);
  for (std::size_t c = 0; c < 2; ++c) readRecordRange(file, layout, step, variables[c], 0, nodes, out + c, 2, true);
}

void readNodeValues(const PositionalFile& file, const Layout& layout, std::uint64_t step,
                    const std::vector<std::size_t>& variables, kivo::FillVector<double>& values) {
  kivo::sizeForFill(values, static_cast<std::size_t>(layout.header.nodeCount) * variables.size());
  readNodeValues(file, layout, step, variables, values.data());
}

void loadVertexValues(const Layout& layout, std::uint64_t step, const std::vector<std::size_t>& variables,
                      KIVO_Dataset& dataset) {
  const PositionalFile file(layout.path);
  file.requireUnchanged(layout.identity);
  // The buffer of the step read before, when the group gives it back.
  kivo::FillVector<double> values;
  if (dataset.group) values = std::move(dataset.group->reusableValues);
  readNodeValues(file, layout, step, variables, values);
  dataset.values = std::move(values);
}

// Every value of a step straight into the caller's buffer, kept nowhere else.
void readVertexValuesInto(const Layout& layout, std::uint64_t step, const std::vector<std::size_t>& variables,
                          double* out) {
  if (layout.header.nodeCount == 0) return;
  const PositionalFile file(layout.path);
  file.requireUnchanged(layout.identity);
  readNodeValues(file, layout, step, variables, out);
}

// Nodes of one step read in ranges, each component's straight from its
// record; a window keeps the reals as stored (component after component) and
// widens each chunk straight into the caller's buffer.
ValueRange vertexRange(const std::shared_ptr<const Layout>& layout, std::uint64_t step,
                       const std::vector<std::size_t>& variables) {
  ValueRange range;
  range.read = [layout, step, variables](const KIVO_Dataset&, std::size_t first, std::size_t count, double* out,
                                         bool startsPass) {
    const std::size_t stride = variables.size();
    for (std::size_t c = 0; c < stride; ++c)
      readRecordRange(*layout->file, *layout, step, variables[c], first, count, out + c, stride, startsPass);
  };
  const std::size_t realSize = static_cast<std::size_t>(layout->header.realSize);
  range.storedBytes = realSize * variables.size();
  range.readStored = [layout, step, variables, realSize](const KIVO_Dataset&, std::size_t first, std::size_t count,
                                                         unsigned char* stored, bool startsPass) {
    for (std::size_t c = 0; c < variables.size(); ++c)
      readRecordBytes(*layout->file, *layout, step, variables[c], first, count, stored + c * count * realSize,
                      startsPass);
  };
  range.decode = [layout, components = variables.size(), realSize](const unsigned char* stored, std::size_t held,
                                                                   std::size_t at, std::size_t count, double* out) {
    const Header& header = layout->header;
    for (std::size_t c = 0; c < components; ++c) {
      const unsigned char* reals = stored + (c * held + at) * realSize;
      if (components == 2) toDoubles<2>(reals, count, header.realSize, header.bigEndian, out + c);
      else if (header.realSize != 4) toDoubles<1>(reals, count, header.realSize, header.bigEndian, out);
      else if (header.bigEndian != hostIsBigEndian()) widenInto<true>(reals, count, out);
      else widenInto<false>(reals, count, out);
    }
  };
  return range;
}

// A 3D step as data on volumes: each face of the plane-1 mesh has one volume
// per layer, from the top layer down, whose value is the mean of its prism's
// six nodes; its level values are the mean elevations of the face's three
// nodes on each plane, from the top plane down.
void loadVolumeValues(const Layout& layout, std::uint64_t step, const std::vector<std::size_t>& variables,
                      KIVO_Dataset& dataset) {
  const PositionalFile file(layout.path);
  file.requireUnchanged(layout.identity);
  kivo::FillVector<double> nodeValues, elevations;
  readNodeValues(file, layout, step, variables, nodeValues);
  if (layout.elevation >= 0)
    readNodeValues(file, layout, step, {static_cast<std::size_t>(layout.elevation)}, elevations);
  const std::size_t components = variables.size();
  const std::size_t planes = static_cast<std::size_t>(layout.header.planes()), layers = planes - 1;
  const std::size_t faces = layout.columnTriangles.size() / 3, planeNodes = static_cast<std::size_t>(layout.planeNodes);
  kivo::FillVector<double> values(faces * layers * components); // every volume's values are set below
  kivo::FillVector<double> levels(faces * planes, std::numeric_limits<double>::quiet_NaN());
  std::vector<int> levelCounts(faces, static_cast<int>(layers)), faceToVolume(faces);
  for (std::size_t face = 0; face < faces; ++face) {
    const std::int32_t* corners = layout.columnTriangles.data() + 3 * face;
    faceToVolume[face] = static_cast<int>(face * layers);
    auto meanOnPlane = [&](const kivo::FillVector<double>& source, std::size_t plane, std::size_t component) {
      double sum = 0;
      for (int c = 0; c < 3; ++c)
        sum += source[(static_cast<std::size_t>(corners[c]) + plane * planeNodes) * components + component];
      return sum / 3;
    };
    for (std::size_t layer = 0; layer < layers; ++layer) {
      const std::size_t volume = face * layers + (layers - 1 - layer);
      for (std::size_t component = 0; component < components; ++component)
        values[volume * components + component] =
            (meanOnPlane(nodeValues, layer, component) + meanOnPlane(nodeValues, layer + 1, component)) / 2;
    }
    if (!elevations.empty()) {
      for (std::size_t plane = 0; plane < planes; ++plane) {
        double sum = 0;
        for (int c = 0; c < 3; ++c) sum += elevations[static_cast<std::size_t>(corners[c]) + plane * planeNodes];
        levels[face * planes + (planes - 1 - plane)] = sum / 3;
      }
    }
  }
  dataset.values = std::move(values);
  dataset.levelValues = std::move(levels);
  dataset.levelCounts = std::move(levelCounts);
  dataset.faceToVolume = std::move(faceToVolume);
}

// ---- building the mesh and its groups ----

bool isElevationName(const std::string& name) { return name == "ELEVATION Z" || name == "COTE Z"; }

// The connectivity table (IKLE): the nodes of every element, 1-based.
FillVector<std::int32_t> readConnectivity(const PositionalFile& file, const Header& header) {
  FillVector<std::int32_t> connectivity;
  sizeForFill(connectivity,
              static_cast<std::size_t>(header.elementCount) * static_cast<std::size_t>(header.nodesPerElement));
  RecordReader(file, header.bigEndian).int32s(header.elementsAt, connectivity.size(), connectivity.data());
  return connectivity;
}

// Checks that the prisms stand in columns, plane by plane, and keeps the
// plane-1 triangle of every column.
void readColumns(const Header& header, const FillVector<std::int32_t>& connectivity, Layout& layout,
                 const std::string& where) {
  const std::int64_t planes = header.planes();
  if (header.nodesPerElement != 6)
    fail(Err_UnsupportedElement,
         where + ": 3D elements of " + std::to_string(header.nodesPerElement) + " nodes; only prisms (6) are read");
  if (header.nodeCount % planes != 0 || header.elementCount % (planes - 1) != 0)
    fail(Err_InvalidData, where + ": " + std::to_string(header.nodeCount) + " nodes and " +
                              std::to_string(header.elementCount) + " prisms do not divide into " +
                              std::to_string(planes) + " planes");
  const std::int64_t planeNodes = header.nodeCount / planes, columns = header.elementCount / (planes - 1);
  layout.planeNodes = static_cast<std::int32_t>(planeNodes);
  layout.columnTriangles.resize(static_cast<std::size_t>(3 * columns));
  for (std::int64_t column = 0; column < columns; ++column) {
    for (int c = 0; c < 3; ++c) {
      const std::int64_t base = static_cast<std::int64_t>(connectivity[static_cast<std::size_t>(6 * column + c)]) - 1;
      if (base < 0 || base >= planeNodes)
        fail(Err_InvalidData, where + ": prism " + std::to_string(column + 1) + " does not start on the first plane");
      for (std::int64_t layer = 0; layer < planes - 1; ++layer) {
        const std::size_t prism = static_cast<std::size_t>(layer * columns + column);
        if (connectivity[6 * prism + static_cast<std::size_t>(c)] - 1 != base + layer * planeNodes ||
            connectivity[6 * prism + 3 + static_cast<std::size_t>(c)] - 1 != base + (layer + 1) * planeNodes)
          fail(Err_InvalidData, where + ": prism " + std::to_string(prism + 1) +
                                    " is not stacked plane by plane above prism " + std::to_string(column + 1));
      }
      layout.columnTriangles[static_cast<std::size_t>(3 * column + c)] = static_cast<std::int32_t>(base);
    }
  }
}

// Adds one group per variable (a vector group per pair of components) with
// one dataset per complete time step, its values still in the file.
void addGroups(KIVO_Mesh& mesh, const std::shared_ptr<const Layout>& layout, const std::vector<double>& seconds) {
  const Header& header = layout->header;
  const bool volumes = header.is3D();
  const std::size_t count = header.variables.size();
  std::optional<std::string> reference;
  if (header.date) reference = isoFromDate(*header.date);
  const int valueCount =
      volumes ? static_cast<int>(layout->columnTriangles.size() / 3 * static_cast<std::size_t>(header.planes() - 1))
              : header.nodeCount;
  std::vector<bool> used(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (used[i]) continue;
    const Variable& variable = header.variables[i];
    std::vector<std::size_t> components{i};
    std::string name = variable.name;
    for (std::size_t j = i + 1; j < count && components.size() == 1; ++j) {
      if (used[j] || header.variables[j].unit != variable.unit) continue;
      std::string pair = vectorName(variable.name, header.variables[j].name);
      if (pair.empty()) continue;
      components.push_back(j);
      name = std::move(pair);
    }
    for (std::size_t c : components) used[c] = true;
    if (name.empty()) name = "variable " + std::to_string(i + 1);
    KIVO_DatasetGroup* group = mesh.addGroup(name, volumes ? DataOnVolumes : DataOnVertices, components.size() == 1);
    group->driverName = "SELAFIN";
    group->uri = layout->path;
    group->timeAxisInFile = true;
    if (reference) group->referenceTime = *reference;
    if (!variable.unit.empty()) group->metadata.set(unitsKey, variable.unit);
    if (components.size() == 2) {
      group->metadata.set(xNameKey, variable.name);
      group->metadata.set(yNameKey, header.variables[components[1]].name);
    }
    group->datasets.reserve(seconds.size());
    auto window = std::make_shared<ValueWindow>([layout] { layout->file->requireUnchanged(layout->identity); });
    for (std::size_t step = 0; step < seconds.size(); ++step) {
      auto dataset = std::make_unique<KIVO_Dataset>();
      dataset->group = group;
      dataset->time = seconds[step] / 3600.0;
      dataset->valueCount = valueCount;
      dataset->loaded = false;
      if (volumes) {
        dataset->loader = [layout, step, components](KIVO_Dataset& target) {
          loadVolumeValues(*layout, step, components, target);
        };
        // The group's largest level count is asked without reading values.
        if (step == 0) dataset->levelCounts.assign(layout->columnTriangles.size() / 3, header.planes() - 1);
      } else {
        dataset->loader = [layout, step, components](KIVO_Dataset& target) {
          loadVertexValues(*layout, step, components, target);
        };
        dataset->readAll = [layout, step, components](const KIVO_Dataset&, double* out) {
          readVertexValuesInto(*layout, step, components, out);
        };
        readValuesThrough(*dataset, window, vertexRange(layout, step, components));
      }
      group->addDataset(std::move(dataset));
    }
  }
}

struct Reading {
  std::shared_ptr<Layout> layout;
  std::vector<double> seconds;
};

// The header and times of a file, checked.
Reading readLayout(const std::shared_ptr<const PositionalFile>& opened) {
  const PositionalFile& file = *opened;
  Reading reading;
  reading.layout = std::make_shared<Layout>();
  reading.layout->file = opened;
  reading.layout->path = file.path();
  reading.layout->identity = file.identity();
  reading.layout->header = readHeader(file);
  reading.seconds = readTimes(file, reading.layout->header);
  const Header& header = reading.layout->header;
  if (header.is3D())
    for (std::size_t i = 0; i < header.variables.size() && reading.layout->elevation < 0; ++i)
      if (isElevationName(header.variables[i].name)) reading.layout->elevation = static_cast<int>(i);
  return reading;
}

void warnIfCut(const PositionalFile& file, const Header& header) {
  if (header.leftover == 0) return;
  kivo::warn(Warn_InvalidElements, file.where(header.dataStart + header.stepCount * header.stepSize) +
                                       ": the last time step is cut (" + std::to_string(header.leftover) + " of its " +
                                       std::to_string(header.stepSize) + " bytes); the " +
                                       std::to_string(header.stepCount) + " complete steps are read");
}

std::string blankSeparated(const std::vector<std::int32_t>& numbers) {
  std::string text;
  text.reserve(numbers.size() * 8);
  char buffer[16];
  for (std::int32_t number : numbers) {
    if (!text.empty()) text.push_back(' ');
    const int length = std::snprintf(buffer, sizeof buffer, "%d", number);
    text.append(buffer, static_cast<std::size_t>(length));
  }
  return text;
}

} // namespace

std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path) {
  auto opened = std::make_shared<const PositionalFile>(path);
  const PositionalFile& file = *opened;
  Reading reading = readLayout(opened);
  Layout& layout = *reading.layout;
  const Header& header = layout.header;
  const std::size_t nodes = static_cast<std::size_t>(header.nodeCount);
  const std::size_t perElement = static_cast<std::size_t>(header.nodesPerElement);
  const std::string where = file.where(header.elementsAt);
  RecordReader records(file, header.bigEndian);

  auto mesh = std::make_unique<KIVO_Mesh>();
  mesh->metadata.set(titleKey, header.title);
  mesh->metadata.set(precisionKey, header.realSize == 8 ? "double" : "single");
  const std::int32_t originX = header.iparam[2], originY = header.iparam[3];
  if (originX != 0 || originY != 0)
    mesh->metadata.set(originKey, std::to_string(originX) + " " + std::to_string(originY));

  const FillVector<std::int32_t> connectivity = readConnectivity(file, header);
  kivo::GeometryVectors& geometry = mesh->editGeometry();
  std::size_t meshNodes = nodes;
  if (header.is3D()) {
    readColumns(header, connectivity, layout, where);
    meshNodes = static_cast<std::size_t>(layout.planeNodes);
    geometry.faceIndices.assign(layout.columnTriangles.begin(), layout.columnTriangles.end());
    sizeForFill(geometry.faceOffsets, layout.columnTriangles.size() / 3 + 1);
    for (std::size_t face = 0; face < geometry.faceOffsets.size(); ++face)
      geometry.faceOffsets[face] = static_cast<int>(3 * face);
    mesh->deriveFaceFacts(3, 3); // every face a triangle
  } else if (perElement == 3 || perElement == 4) {
    // Elements naming a node that does not exist are dropped.
    sizeForFill(geometry.faceIndices, connectivity.size()); // the kept elements' corners, then cut
    geometry.faceOffsets.reserve(static_cast<std::size_t>(header.elementCount) + 1);
    std::size_t kept = 0, dropped = 0, firstDropped = 0;
    for (std::size_t element = 0; element < static_cast<std::size_t>(header.elementCount); ++element) {
      const std::int32_t* corners = connectivity.data() + element * perElement;
      bool valid = true;
      for (std::size_t c = 0; c < perElement; ++c)
        valid = valid && corners[c] >= 1 && static_cast<std::size_t>(corners[c]) <= nodes;
      if (!valid) {
        if (dropped++ == 0) firstDropped = element + 1;
        continue;
      }
      for (std::size_t c = 0; c < perElement; ++c) geometry.faceIndices[kept++] = corners[c] - 1;
      geometry.faceOffsets.push_back(static_cast<int>(kept));
    }
    geometry.faceIndices.resize(kept);
    mesh->deriveFaceFacts(static_cast<int>(perElement), static_cast<int>(perElement));
    if (dropped > 0)
      kivo::warn(Warn_ElementWithInvalidNode,
                 where + ": " + std::to_string(dropped) +
                     " elements name a node that does not exist and were dropped (first: element " +
                     std::to_string(firstDropped) + ")");
  } else if (perElement != 1) {
    // A point (history) file has NDP 1: vertices only.
    fail(Err_UnsupportedElement, where + ": 2D elements of " + std::to_string(perElement) +
                                     " nodes; triangles (3), quadrilaterals (4) and points (1) are read");
  }

  if (header.partitioned()) {
    std::vector<std::int32_t> globalNumbers(nodes);
    records.int32s(header.nodeNumbersAt, nodes, globalNumbers.data());
    globalNumbers.resize(meshNodes);
    mesh->metadata.set(globalNumbersKey, blankSeparated(globalNumbers));
    mesh->metadata.set(interfacePointsKey, std::to_string(header.iparam[8]));
  }

  // X and Y of the mesh's nodes (the first plane of a 3D file) plus the
  // origin; z is 0, written with them.
  sizeForFill(geometry.vertices, 3 * meshNodes);
  if (meshNodes > 0) {
    const std::size_t bytes = meshNodes * static_cast<std::size_t>(header.realSize);
    auto raw = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    const std::pair<std::uint64_t, double> axes[] = {{header.xAt, originX}, {header.yAt, originY}};
    FillVector<double> coordinates;
    for (int axis = 0; axis < 2; ++axis) {
      file.read(axes[axis].first, raw.get(), bytes);
      sizeForFill(coordinates, meshNodes);
      toDoubles<1>(raw.get(), meshNodes, header.realSize, header.bigEndian, coordinates.data());
      for (std::size_t i = 0; i < meshNodes; ++i) {
        double* vertex = geometry.vertices.data() + 3 * i;
        vertex[axis] = coordinates[i] + axes[axis].second;
        if (axis == 0) vertex[2] = 0.0; // z, once
      }
    }
  }

  addGroups(*mesh, reading.layout, reading.seconds);
  warnIfCut(file, header);
  return mesh;
}

void readDatasets(KIVO_Mesh& mesh, const std::string& path) {
  auto opened = std::make_shared<const PositionalFile>(path);
  const PositionalFile& file = *opened;
  Reading reading = readLayout(opened);
  Layout& layout = *reading.layout;
  const Header& header = layout.header;
  if (header.is3D()) {
    readColumns(header, readConnectivity(file, header), layout, file.where(header.elementsAt));
    if (layout.planeNodes != mesh.vertexCount() ||
        static_cast<int>(layout.columnTriangles.size() / 3) != mesh.faceCount())
      fail(Err_IncompatibleMesh,
           path + ": a 3D result of " + std::to_string(layout.planeNodes) + " nodes and " +
               std::to_string(layout.columnTriangles.size() / 3) + " prism columns per plane does not fit a mesh of " +
               std::to_string(mesh.vertexCount()) + " vertices and " + std::to_string(mesh.faceCount()) + " faces");
  } else if (header.nodeCount != mesh.vertexCount()) {
    fail(Err_IncompatibleMesh, path + ": " + std::to_string(header.nodeCount) + " nodes do not fit the mesh's " +
                                   std::to_string(mesh.vertexCount()) + " vertices");
  }
  addGroups(mesh, reading.layout, reading.seconds);
  warnIfCut(file, header);
}

bool isSelafinHead(std::string_view head) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() < markerBytes) return false;
  const std::optional<bool> order = bigEndianFromFirstMarker(bytes);
  if (!order) return false;
  // The title record's end marker and the 8-byte count record follow.
  if (head.size() >= 88 && loadInt32(bytes + 84, *order) != titleRecordBytes) return false;
  if (head.size() >= 92 && loadInt32(bytes + 88, *order) != 8) return false;
  return true;
}

} // namespace kivo::selafin
