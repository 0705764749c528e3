// Reading SMS DAT datasets, ASCII and binary: a scan finds the headers, times
// and file offsets of every time step and leaves the values in the file until
// a dataset is read.
#include "dat_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_identity.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"
#include "../../core/time.hpp"
#include "../../core/value_window.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

namespace kivo::dat {
namespace {

using kivo::fail;
using kivo::text::Cursor;

constexpr std::int32_t binaryVersion = 3000;

// Binary card codes.
enum BinaryCard : std::int32_t {
  CardObjectType = 100,
  CardFloatSize = 110,
  CardFlagSize = 120,
  CardBeginScalar = 130,
  CardBeginVector = 140,
  CardVectorType = 150,
  CardObjectId = 160,
  CardValueCount = 170,
  CardCellCount = 180,
  CardName = 190,
  CardTimeStep = 200,
  CardEndDataset = 210,
  CardReferenceTime = 240,
  CardTimeUnits = 250,
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Hours per unit of a TIMEUNITS card; unknown units are taken as hours.
double hoursPerUnit(std::string_view unit) {
  for (std::string_view name : {"seconds", "second", "secs", "sec", "s"})
    if (equalsIgnoringCase(unit, name)) return 1.0 / 3600.0;
  for (std::string_view name : {"minutes", "minute", "mins", "min"})
    if (equalsIgnoringCase(unit, name)) return 1.0 / 60.0;
  for (std::string_view name : {"days", "day", "d"})
    if (equalsIgnoringCase(unit, name)) return 24.0;
  return 1.0;
}

// Binary TIMEUNITS codes: 0 hours (what every file seen uses), 1 minutes, 2 seconds.
double hoursPerBinaryUnit(std::int32_t code) {
  switch (code) {
  case 1: return 1.0 / 60.0;
  case 2: return 1.0 / 3600.0;
  default: return 1.0;
  }
}

// ---- what a scan finds: groups with the position of every time step ----

// Header cards of one dataset block; cards met outside any block are the
// defaults of the blocks after them.
struct BlockHeader {
  int valueCount = -1; // ND / NUMDATA
  int cellCount = -1;  // NC / NUMCELLS
  int vectorType = -1; // VECTYPE: 0 values on vertices, 1 on faces
  std::string name;
  bool hasName = false;
  std::optional<double> julianDay;
  double hoursPerTimeUnit = 1.0;
};

struct TimeStep {
  std::size_t offset; // the TS line (ASCII) or card (binary)
  std::size_t end;    // just after its last value
  std::size_t line;   // its line number (ASCII)
  bool hasFlags;
  double time; // in the file's unit
};

// The file a scan read, kept open for the values read later, with what it
// was when scanned: a step is read only from that same file.
using SourceFile = kivo::PositionalFile;

// How a group's time steps are laid out in its file; shared by its datasets.
struct StepLayout {
  std::shared_ptr<const SourceFile> file;
  std::string path;
  bool binary = false;
  bool bigEndian = false;
  int floatSize = 4, flagSize = 1; // binary
  bool vector = false;
  int valueCount = 0;
  int cellCount = 0;
  KIVO_DataLocation location = DataOnVertices;
};

std::string fileStem(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "dataset" : name;
}

// Names a place in a file for messages; the text is built only on failure.
struct Where {
  const std::string& path;
  std::size_t at;
  bool byteOffset = false;
  std::string text() const { return path + (byteOffset ? " byte offset " : " line ") + std::to_string(at); }
};

// The mesh location a block's value count fits.
KIVO_DataLocation locationFor(const KIVO_Mesh& mesh, const BlockHeader& header, const Where& where) {
  const bool vertices = header.valueCount == mesh.vertexCount();
  const bool faces = header.valueCount == mesh.faceCount();
  if (vertices && faces) return header.vectorType == 1 ? DataOnFaces : DataOnVertices;
  if (vertices) return DataOnVertices;
  if (faces) return DataOnFaces;
  fail(Err_IncompatibleMesh, where.text() + ": " + std::to_string(header.valueCount) +
                                 " values per time step fit neither the mesh's " + std::to_string(mesh.vertexCount()) +
                                 " vertices nor its " + std::to_string(mesh.faceCount()) + " faces");
}

void checkFlagsFit(const KIVO_Mesh& mesh, int cellCount, const Where& where) {
  if (cellCount != mesh.faceCount())
    fail(Err_IncompatibleMesh, where.text() + ": " + std::to_string(cellCount) +
                                   " status flags do not match the mesh's " + std::to_string(mesh.faceCount()) +
                                   " faces");
}

void readStep(const StepLayout& layout, const TimeStep& step, KIVO_Dataset& dataset);
void readStepInto(const StepLayout& layout, const TimeStep& step, const KIVO_Mesh& mesh, double* out,
                  std::vector<int>& active);
kivo::ValueRange stepRange(const std::shared_ptr<const StepLayout>& layout, const TimeStep& step);

// The loaders check that a step still has the time it was scanned with.
bool sameTime(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// TUFLOW writes the maximum of each value over the run as a step at time
// 99999, and the time each maximum was reached as one at 900001 (also the only
// step of its _Times.dat files): they are no times of the run. Each becomes a
// one-step group of its own, named after the block with "/Maximums" or
// "/Times of peak" added, its time the file's marker but off any time axis
// (not temporal); the other steps make the block's group.
struct PseudoStep {
  double time;
  const char* suffix;
};
constexpr PseudoStep pseudoSteps[] = {{99999.0, "/Maximums"}, {900001.0, "/Times of peak"}};

void addGroupNamed(KIVO_Mesh& mesh, const BlockHeader& header, const std::shared_ptr<StepLayout>& layout,
                   const std::vector<TimeStep>& steps, const std::string& name);

// Adds a finished block to the mesh, its datasets still in the file.
void addGroup(KIVO_Mesh& mesh, const BlockHeader& header, const std::shared_ptr<StepLayout>& layout,
              const std::vector<TimeStep>& steps) {
  const std::string name = header.hasName && !header.name.empty() ? header.name : fileStem(layout->path);
  const auto pseudo = [](const TimeStep& step) {
    return std::any_of(std::begin(pseudoSteps), std::end(pseudoSteps),
                       [&](const PseudoStep& kind) { return step.time == kind.time; });
  };
  if (std::none_of(steps.begin(), steps.end(), pseudo)) return addGroupNamed(mesh, header, layout, steps, name);
  std::vector<TimeStep> regular;
  std::copy_if(steps.begin(), steps.end(), std::back_inserter(regular),
               [&](const TimeStep& step) { return !pseudo(step); });
  if (!regular.empty()) addGroupNamed(mesh, header, layout, regular, name);
  for (const PseudoStep& kind : pseudoSteps)
    for (const TimeStep& step : steps)
      if (step.time == kind.time) {
        addGroupNamed(mesh, header, layout, {step}, name + kind.suffix);
        mesh.groups.back()->timeAxisInFile = false;
      }
}

void addGroupNamed(KIVO_Mesh& mesh, const BlockHeader& header, const std::shared_ptr<StepLayout>& layout,
                   const std::vector<TimeStep>& steps, const std::string& name) {
  KIVO_DatasetGroup* group = mesh.addGroup(name, layout->location, !layout->vector);
  group->driverName = "DAT";
  group->uri = layout->path;
  group->timeAxisInFile = true;
  if (header.julianDay)
    if (auto iso = kivo::time::isoFromJulianDay(*header.julianDay)) group->referenceTime = *iso;
  group->datasets.reserve(steps.size());
  auto window = std::make_shared<kivo::ValueWindow>([layout] { layout->file->requireUnchanged(); });
  for (const TimeStep& step : steps) {
    auto dataset = std::make_unique<KIVO_Dataset>();
    dataset->group = group;
    dataset->time = step.time * header.hoursPerTimeUnit;
    dataset->valueCount = layout->valueCount;
    dataset->loaded = false;
    dataset->loader = [layout, step](KIVO_Dataset& target) { readStep(*layout, step, target); };
    dataset->readAll = [layout, step](const KIVO_Dataset& source, double* out) {
      std::vector<int> active;
      readStepInto(*layout, step, *source.group->mesh, out, active);
    };
    kivo::readValuesThrough(*dataset, window, stepRange(layout, step));
    group->datasets.push_back(std::move(dataset));
  }
}

// Inactive values read as NaN: faces flagged inactive, and vertices that only
// inactive faces use.
void applyFlags(const StepLayout& layout, const KIVO_Mesh& mesh, const std::vector<int>& active, double* values) {
  const std::size_t components = layout.vector ? 2 : 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (layout.location == DataOnFaces) {
    for (std::size_t face = 0; face < active.size() && face < static_cast<std::size_t>(layout.valueCount); ++face)
      if (!active[face]) std::fill_n(values + face * components, components, nan);
    return;
  }
  if (mesh.faceCount() != static_cast<int>(active.size()))
    fail(Err_IncompatibleMesh, "the status flags of " + layout.path + " no longer match the mesh's faces");
  enum : unsigned char { Unused = 0, InactiveOnly = 1, Active = 2 };
  std::vector<unsigned char> use(static_cast<std::size_t>(layout.valueCount), Unused);
  const kivo::GeometryVectors& geometry = mesh.geometry();
  for (int face = 0; face < mesh.faceCount(); ++face) {
    const unsigned char mark = active[static_cast<std::size_t>(face)] ? Active : InactiveOnly;
    for (int i = geometry.faceOffsets[face]; i < geometry.faceOffsets[face + 1]; ++i) {
      const std::size_t vertex = static_cast<std::size_t>(geometry.faceIndices[static_cast<std::size_t>(i)]);
      if (vertex < use.size()) use[vertex] = std::max(use[vertex], mark);
    }
  }
  for (std::size_t vertex = 0; vertex < use.size(); ++vertex)
    if (use[vertex] == InactiveOnly) std::fill_n(values + vertex * components, components, nan);
}

// A file cut before its first block would otherwise load as nothing at all.
constexpr const char* noDataset = "the file ends before its first dataset (no BEGSCL or BEGVEC block with ND)";

// ---- ASCII ----

bool isBlankLine(Cursor& cursor) {
  const char* start = cursor.position();
  bool blank = cursor.atLineEnd();
  cursor.skipTo(start);
  return blank;
}

void skipBlankLines(Cursor& cursor) {
  while (!cursor.atEnd() && isBlankLine(cursor)) cursor.nextLine();
}

// A token that reads as a value (digits, or nan / inf), not a card.
bool isValue(std::string_view token) {
  double value = 0;
  return !token.empty() && kivo::text::parseDouble(token, value);
}

std::string asciiWhere(const std::string& path, std::size_t line) { return path + " line " + std::to_string(line); }

// The position after the `count`-th line end from `position`, found 64 bytes
// at a time; nullptr when the text ends first. `plain` is false when a \r
// that is not part of a \r\n showed up: such line ends need a line-by-line
// walk. `newlines` and `returns` are those already counted before `position`
// in the same jump.
const char* afterLineEnds(const char* position, const char* end, std::size_t count, bool& plain,
                          std::size_t newlines = 0, std::size_t returns = 0) {
  plain = true;
  if (count == newlines) return position;
#ifdef __SSE2__
  // 64 bytes a time: the compare results (0 or -1 per byte) are summed per
  // byte, then across the block.
  const __m128i newline = _mm_set1_epi8('\n'), carriageReturn = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
  auto total = [&](__m128i perByte) {
    const __m128i sums = _mm_sad_epu8(perByte, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  while (end - position >= 64) {
    __m128i newlinesInBlock = zero, returnsInBlock = zero;
    for (int part = 0; part < 64; part += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position + part));
      newlinesInBlock = _mm_sub_epi8(newlinesInBlock, _mm_cmpeq_epi8(bytes, newline));
      returnsInBlock = _mm_sub_epi8(returnsInBlock, _mm_cmpeq_epi8(bytes, carriageReturn));
    }
    const std::size_t inBlock = total(newlinesInBlock);
    if (newlines + inBlock >= count) break; // the last one is in this block
    newlines += inBlock;
    returns += total(returnsInBlock);
    position += 64;
  }
#endif
  for (; position < end; ++position) {
    if (*position == '\r') ++returns;
    if (*position == '\n' && ++newlines == count) {
      plain = returns == 0 || returns == newlines;
      return position + 1;
    }
  }
  return nullptr;
}

// The line ends of a whole file counted block by block on several threads
// before the scan, which then jumps over the value lines of a time step
// block by block and reads only the blocks where the jump starts and ends.
class LineEndIndex {
public:
  LineEndIndex(const char* begin, const char* end) : begin_(begin), end_(end) {
    const auto bytes = static_cast<std::size_t>(end - begin);
    const std::size_t workers = kivo::parallel::workersFor(bytes, std::size_t{4} << 20);
    if (workers < 2) return; // a file a thread scans quickly: jumps read the lines themselves
    const std::size_t blocks = (bytes + blockBytes - 1) / blockBytes;
    newlines_.resize(blocks);
    returns_.resize(blocks);
    constexpr std::size_t blocksPerItem = 64;
    kivo::parallel::runAll((blocks + blocksPerItem - 1) / blocksPerItem,
                           [&](std::size_t item) {
                             for (std::size_t b = item * blocksPerItem;
                                  b < std::min(blocks, (item + 1) * blocksPerItem); ++b) {
                               const char* from = begin_ + b * blockBytes;
                               const char* to = blockEnd(b);
                               newlines_[b] = static_cast<std::uint32_t>(kivo::text::countByte(from, to, '\n'));
                               returns_[b] = static_cast<std::uint32_t>(kivo::text::countByte(from, to, '\r'));
                             }
                           },
                           workers);
  }

  // What afterLineEnds(position, end, count, plain) gives.
  const char* after(const char* position, std::size_t count, bool& plain) const {
    if (newlines_.empty() || count == 0) return afterLineEnds(position, end_, count, plain);
    std::size_t block = static_cast<std::size_t>(position - begin_) / blockBytes;
    if (block >= newlines_.size()) return afterLineEnds(position, end_, count, plain);
    const char* firstEnd = blockEnd(block);
    std::size_t newlines = kivo::text::countByte(position, firstEnd, '\n');
    if (newlines >= count) return afterLineEnds(position, end_, count, plain);
    std::size_t returns = kivo::text::countByte(position, firstEnd, '\r');
    for (++block; block < newlines_.size() && newlines + newlines_[block] < count; ++block) {
      newlines += newlines_[block];
      returns += returns_[block];
    }
    if (block == newlines_.size()) return nullptr;
    return afterLineEnds(begin_ + block * blockBytes, end_, count, plain, newlines, returns);
  }

private:
  static constexpr std::size_t blockBytes = 16 << 10;
  const char* blockEnd(std::size_t block) const {
    return begin_ + std::min(static_cast<std::size_t>(end_ - begin_), (block + 1) * blockBytes);
  }
  const char* begin_;
  const char* end_;
  std::vector<std::uint32_t> newlines_, returns_; // per block
};

// TS [istat] time
void parseTimeStepLine(Cursor& cursor, const Where& where, bool& hasFlags, double& time) {
  std::string_view first = cursor.token();
  std::string_view second = cursor.token();
  int status = 0;
  if (second.empty()) {
    if (!kivo::text::parseDouble(first, time))
      fail(Err_InvalidData, where.text() + ": TS needs a time, not '" + std::string(first) + "'");
  } else if (!kivo::text::parseInt(first, status) || !kivo::text::parseDouble(second, time)) {
    fail(Err_InvalidData, where.text() + ": TS needs a status flag and a time");
  }
  hasFlags = status != 0;
}

int readCount(Cursor& cursor, const Where& where, std::string_view card) {
  std::string_view token = cursor.token();
  int count = 0;
  if (!kivo::text::parseInt(token, count) || count < 0)
    fail(Err_InvalidData, where.text() + ": " + std::string(card) + " needs a count, not '" + std::string(token) + "'");
  return count;
}

// Offsets are taken from the start of the file, byte-order mark included.
// Does the last line of a step's text that holds something start with a value?
bool lastLineIsValue(std::string_view text) {
  std::size_t stop = text.size();
  while (stop > 0 && kivo::text::isSpace(text[stop - 1])) --stop;
  if (stop == 0) return false;
  const std::size_t lineEnd = text.find_last_of("\r\n", stop - 1);
  const std::size_t start = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
  Cursor line(text.substr(start, stop - start));
  return isValue(line.token());
}

} // namespace

void scanAscii(KIVO_Mesh& mesh, const std::shared_ptr<const SourceFile>& file, std::string_view bytes) {
  const std::string& path = file->path();
  const std::size_t groupsBefore = mesh.groups.size();
  const char* end = bytes.data() + bytes.size();
  Cursor cursor(bytes);
  cursor.skipTo(kivo::text::skipByteOrderMark(bytes).data());
  // Lines jumped over without the cursor (which then restarts at line 1).
  std::size_t jumpedLines = 0;
  auto lineNow = [&] { return cursor.line() + jumpedLines; };
  BlockHeader defaults, header;
  bool inBlock = false, vector = false, sawDataset = false;
  std::size_t blockLine = 0;
  std::vector<TimeStep> steps;
  std::shared_ptr<StepLayout> layout;

  auto makeLayout = [&](std::size_t line) {
    layout = std::make_shared<StepLayout>();
    layout->file = file;
    layout->path = path;
    layout->vector = vector;
    layout->valueCount = header.valueCount;
    layout->cellCount = std::max(header.cellCount, 0);
    layout->location = locationFor(mesh, header, Where{path, line});
  };
  auto finishBlock = [&] {
    if (!layout && header.valueCount >= 0) makeLayout(lineNow());
    if (layout) addGroup(mesh, header, layout, steps);
    inBlock = false;
    layout.reset();
    steps.clear();
  };
  // A file that ends inside a block keeps the block's complete steps, with a
  // warning, as a cut SELAFIN file does; a step whose last value line has
  // no line end may have lost digits and is not complete. With nothing
  // complete to keep, the file is refused.
  auto keepCompleteSteps = [&](const std::string& what) {
    const std::string message = asciiWhere(path, lineNow()) + ": the file ends inside " + what;
    if (!steps.empty() && steps.back().end == bytes.size() && !kivo::text::isLineEnd(bytes.back())) steps.pop_back();
    if (!steps.empty() && header.valueCount > 0 &&
        !lastLineIsValue(bytes.substr(steps.back().offset, steps.back().end - steps.back().offset)))
      fail(Err_InvalidData, message); // a step short of values took in the ENDDS line: broken, not cut
    const std::size_t kept = steps.size();
    if (kept == 0 && mesh.groups.size() == groupsBefore) fail(Err_InvalidData, message);
    if (kept > 0) finishBlock();
    kivo::warn(Warn_InvalidElements, message + "; the " + std::to_string(kept) +
                                         " complete time steps of the block at line " + std::to_string(blockLine) +
                                         " are read");
  };
  // Flag and value lines of a time step are skipped, not parsed: jumping
  // over line ends is far cheaper than reading numbers. The quick jump
  // assumes one item per line; walking line by line copes with blank lines.
  auto walkItems = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      skipBlankLines(cursor);
      if (cursor.atEnd()) return false;
      cursor.nextLine();
    }
    return true;
  };
  const LineEndIndex lineEnds(bytes.data(), end);
  auto jumpItems = [&](std::size_t count) {
    bool plain = true;
    const char* after = lineEnds.after(cursor.position(), count, plain);
    if (!after || !plain) return false;
    const std::size_t line = lineNow() + count;
    cursor = Cursor(after, end);
    jumpedLines = line - 1;
    return true;
  };
  // A vector's first value line tells early whether it has two components.
  auto vectorLineFits = [&] {
    Cursor probe = cursor;
    skipBlankLines(probe);
    if (!vector || header.valueCount == 0 || probe.atEnd()) return true;
    probe.token();
    return !probe.token().empty();
  };
  auto nextIsValue = [&] {
    Cursor probe = cursor;
    skipBlankLines(probe);
    return isValue(probe.token());
  };

  while (!cursor.atEnd()) {
    std::string_view card = cursor.token();
    if (card.empty()) {
      cursor.nextLine();
      continue;
    }
    const std::size_t line = lineNow();
    const Where where{path, line};
    if (!sawDataset) {
      if (!equalsIgnoringCase(card, "DATASET"))
        fail(Err_InvalidData, where.text() + ": a DAT file starts with DATASET");
      sawDataset = true;
    } else if (isValue(card)) {
      fail(Err_InvalidData, where.text() + ": value '" + std::string(card) +
                                "' outside a time step (a time step holds more values than ND says)");
    }
    BlockHeader& target = inBlock ? header : defaults;
    if (equalsIgnoringCase(card, "BEGSCL") || equalsIgnoringCase(card, "BEGVEC")) {
      if (inBlock)
        fail(Err_InvalidData, where.text() + ": the block at line " + std::to_string(blockLine) + " has no ENDDS");
      inBlock = true;
      blockLine = line;
      vector = equalsIgnoringCase(card, "BEGVEC");
      header = defaults;
      header.hasName = false;
    } else if (equalsIgnoringCase(card, "ND")) {
      target.valueCount = readCount(cursor, where, card);
    } else if (equalsIgnoringCase(card, "NC")) {
      target.cellCount = readCount(cursor, where, card);
    } else if (equalsIgnoringCase(card, "VECTYPE")) {
      target.vectorType = readCount(cursor, where, card);
    } else if (equalsIgnoringCase(card, "NAME")) {
      target.name = kivo::text::readQuotedName(cursor.restOfLine());
      target.hasName = true;
    } else if (equalsIgnoringCase(card, "RT_JULIAN")) {
      std::string_view token = cursor.token();
      double day = 0;
      if (!kivo::text::parseDouble(token, day) || !kivo::time::isoFromJulianDay(day))
        fail(Err_InvalidData,
             where.text() + ": RT_JULIAN '" + std::string(token) + "' is not a Julian day of years 0-9999");
      target.julianDay = day;
    } else if (equalsIgnoringCase(card, "TIMEUNITS")) {
      target.hoursPerTimeUnit = hoursPerUnit(cursor.token());
    } else if (equalsIgnoringCase(card, "ENDDS")) {
      if (!inBlock) fail(Err_InvalidData, where.text() + ": ENDDS without BEGSCL or BEGVEC");
      finishBlock();
    } else if (equalsIgnoringCase(card, "TS")) {
      if (!inBlock) fail(Err_InvalidData, where.text() + ": TS outside a BEGSCL or BEGVEC block");
      if (header.valueCount < 0) fail(Err_InvalidData, where.text() + ": TS before ND");
      TimeStep step{static_cast<std::size_t>(card.data() - bytes.data()), 0, line, false, 0.0};
      // A TS line that ends the file is cut: its time may be too.
      if (std::find_if(cursor.position(), end, kivo::text::isLineEnd) == end)
        return keepCompleteSteps("the time step line at line " + std::to_string(line));
      parseTimeStepLine(cursor, where, step.hasFlags, step.time);
      if (!layout) makeLayout(line);
      if (step.hasFlags) {
        if (header.cellCount < 0) fail(Err_InvalidData, where.text() + ": status flags without NC");
        checkFlagsFit(mesh, header.cellCount, where);
      }
      cursor.nextLine();
      const std::size_t flags = step.hasFlags ? static_cast<std::size_t>(header.cellCount) : 0;
      const std::size_t values = static_cast<std::size_t>(header.valueCount);
      const Cursor stepStart = cursor;
      const std::size_t jumpedAtStart = jumpedLines;
      if (!(jumpItems(flags) && vectorLineFits() && jumpItems(values) && !nextIsValue())) {
        cursor = stepStart;
        jumpedLines = jumpedAtStart;
        if (!walkItems(flags))
          return keepCompleteSteps("the status flags of the time step at line " + std::to_string(line));
        if (!vectorLineFits()) {
          skipBlankLines(cursor);
          fail(Err_InvalidData, asciiWhere(path, lineNow()) + ": a vector value needs two components");
        }
        if (!walkItems(values)) return keepCompleteSteps("the values of the time step at line " + std::to_string(line));
      }
      step.end = static_cast<std::size_t>(cursor.position() - bytes.data());
      steps.push_back(step);
      continue;
    }
    // OBJTYPE, OBJID, DATASET, REFTIME, ACTTS, MAPTS and unknown cards are skipped.
    cursor.nextLine();
  }
  if (inBlock) return keepCompleteSteps("the block at line " + std::to_string(blockLine) + " (no ENDDS)");
  if (mesh.groups.size() == groupsBefore) fail(Err_InvalidData, asciiWhere(path, lineNow()) + ": " + noDataset);
}

namespace {

// The values buffer of a step: the buffer of the step read before, when the
// group hands one over, so that reading step after step allocates nothing.
kivo::FillVector<double> valueBuffer(KIVO_Dataset& dataset, std::size_t count) {
  kivo::FillVector<double> values;
  if (dataset.group) values = std::move(dataset.group->reusableValues);
  kivo::sizeForFill(values, count);
  return values;
}

// Status flags as the dataset keeps them: none when every face is active.
template <typename Flag>
std::vector<int> activeFlags(const Flag* flags, std::size_t count) {
  if (std::find(flags, flags + count, Flag{0}) == flags + count) return {};
  std::vector<int> active(flags, flags + count);
  for (int& flag : active) flag = flag != 0;
  return active;
}

// Value lines of one item each, parsed by several threads: a stretch of whole
// lines knows from the line ends before it which item it starts with. There
// are a few stretches per thread, taken as threads come free. False when the
// lines are not that regular (blank lines, lone \r line ends, a line of the
// wrong shape): the caller then reads them one by one, which also names the
// line at fault.
bool parseRegularLines(const char* begin, const char* end, std::size_t items, std::size_t components, double* out) {
  constexpr std::size_t bytesPerWorker = 1 << 17, stretchesPerWorker = 4;
  const auto bytes = static_cast<std::size_t>(end - begin);
  const std::size_t workers = kivo::parallel::workersFor(bytes, bytesPerWorker);
  const std::size_t stretches = workers == 1 ? 1 : workers * stretchesPerWorker;
  const std::vector<const char*> bounds = kivo::parallel::lineAlignedSplit(begin, end, stretches);
  std::vector<std::size_t> lines(stretches), firstItem(stretches + 1, 0);
  // Counting line ends runs at memory speed: not worth threads of its own.
  for (std::size_t k = 0; k < stretches; ++k) {
    lines[k] = kivo::text::countByte(bounds[k], bounds[k + 1], '\n');
    firstItem[k + 1] = firstItem[k] + lines[k];
  }
  if (firstItem[stretches] != items) return false;
  std::vector<char> regular(stretches, 0);
  kivo::parallel::runAll(
      stretches,
      [&](std::size_t k) {
        const char* at = bounds[k];
        const char* const stop = bounds[k + 1];
        double* to = out + firstItem[k] * components;
        for (std::size_t line = 0; line < lines[k]; ++line) {
          for (std::size_t component = 0; component < components; ++component) {
            while (at < stop && kivo::text::isBlank(*at)) ++at;
            const char* after = kivo::text::parseShortDouble(at, stop, *to);
            if (!after || (after < stop && !kivo::text::isSpace(*after))) {
              after = at;
              while (after < stop && !kivo::text::isSpace(*after)) ++after;
              if (after == at ||
                  !kivo::text::parseDouble(std::string_view(at, static_cast<std::size_t>(after - at)), *to))
                return;
            }
            at = after;
            ++to;
          }
          if (at < stop && *at == '\n') {
            ++at;
            continue;
          }
          // Tokens after the value are ignored, as line by line; a lone \r ends a line there.
          const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
          if (!newline) return;
          const char* carriageReturn =
              static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(newline - at)));
          if (carriageReturn && carriageReturn + 1 != newline) return;
          at = newline + 1;
        }
        regular[k] = at == stop;
      },
      workers);
  return std::find(regular.begin(), regular.end(), 0) == regular.end();
}

std::vector<int> parseAsciiStep(const StepLayout& layout, const TimeStep& step, std::string_view text, double* out);

// A step's text is parsed where the file's pages are, through a mapping of
// it: no copy of it, no fresh pages for it. The file is checked before and
// after, so that the values come from the file loaded and from no other.
std::vector<int> readAsciiStep(const StepLayout& layout, const TimeStep& step, double* out) {
  const SourceFile& file = *layout.file;
  file.requireUnchanged();
  const std::size_t size = step.end - step.offset;
  kivo::MappedWindow window(file, size);
  const char* text = size ? reinterpret_cast<const char*>(window.view(step.offset, size)) : "";
  try {
    std::vector<int> active = parseAsciiStep(layout, step, std::string_view(text, size), out);
    window.checkIntact();
    file.requireUnchanged();
    return active;
  } catch (...) {
    // A file cut meanwhile read as zeros: that, not what the parse made of them.
    window.checkIntact();
    throw;
  }
}

std::vector<int> parseAsciiStep(const StepLayout& layout, const TimeStep& step, std::string_view text, double* out) {
  const std::string& path = layout.path;
  const std::size_t size = text.size();
  Cursor cursor(text);
  // The line count restarts at the step; lines jumped over are added.
  std::size_t jumpedLines = 0;
  auto where = [&] { return asciiWhere(path, step.line + jumpedLines + cursor.line() - 1); };
  bool hasFlags = false;
  double time = 0;
  if (!equalsIgnoringCase(cursor.token(), "TS"))
    fail(Err_InvalidData, where() + ": the time step is no longer there (the file changed)");
  parseTimeStepLine(cursor, Where{path, step.line}, hasFlags, time);
  if (hasFlags != step.hasFlags || !sameTime(time, step.time))
    fail(Err_InvalidData, where() + ": the time step changed since the file was opened");
  cursor.nextLine();

  std::vector<char> flags;
  // Flags as this library writes them, "0\n" or "1\n" each, are taken in one pass.
  auto plainFlags = [&](std::size_t count) {
    const char* at = cursor.position();
    if (cursor.remaining() / 2 < count) return false;
    bool plain = true;
    for (std::size_t i = 0; i < count; ++i) plain &= at[2 * i + 1] == '\n' && (at[2 * i] == '0' || at[2 * i] == '1');
    if (!plain) return false;
    flags.resize(count);
    for (std::size_t i = 0; i < count; ++i) flags[i] = at[2 * i] == '1';
    jumpedLines += cursor.line() - 1 + count;
    cursor = Cursor(at + 2 * count, text.data() + size);
    return true;
  };
  if (hasFlags && !plainFlags(static_cast<std::size_t>(layout.cellCount))) {
    flags.resize(static_cast<std::size_t>(layout.cellCount));
    for (char& flag : flags) {
      skipBlankLines(cursor);
      std::string_view token = cursor.token();
      if (token.empty()) fail(Err_InvalidData, where() + ": the file ends inside the status flags");
      int value = 0;
      if (!kivo::text::parseInt(token, value))
        fail(Err_InvalidData, where() + ": status flag '" + std::string(token) + "' is not an integer");
      flag = value != 0;
      cursor.nextLine();
    }
  }
  const std::size_t components = layout.vector ? 2 : 1;
  const std::size_t items = parseRegularLines(cursor.position(), text.data() + size,
                                              static_cast<std::size_t>(layout.valueCount), components, out)
                                ? 0
                                : static_cast<std::size_t>(layout.valueCount);
  for (std::size_t item = 0; item < items; ++item) {
    skipBlankLines(cursor);
    if (cursor.atEnd())
      fail(Err_InvalidData, where() + ": the file ends after " + std::to_string(item) + " of " +
                                std::to_string(layout.valueCount) + " values");
    for (std::size_t component = 0; component < components; ++component) {
      std::string_view token = cursor.token();
      if (token.empty()) fail(Err_InvalidData, where() + ": a vector value needs two components");
      if (!kivo::text::parseDouble(token, *out++))
        fail(Err_InvalidData, where() + ": value '" + std::string(token) + "' is not a number");
    }
    cursor.nextLine();
  }
  return activeFlags(flags.data(), flags.size());
}

// ---- binary ----

// A binary file is scanned through a small window: the scan touches a few
// bytes per time step, and mapping the file would fault in pages around each.
using FileWindow = kivo::FileWindow;
constexpr std::size_t scanReadAhead = 512;

class BinaryReader {
public:
  BinaryReader(FileWindow& file, bool bigEndian, const std::string& path)
      : file_(file), bigEndian_(bigEndian), path_(path) {}

  std::size_t position() const { return position_; }
  std::size_t size() const { return file_.size(); }
  std::size_t remaining() const { return position_ < file_.size() ? file_.size() - position_ : 0; }
  bool atEnd() const { return position_ >= file_.size(); }
  void seek(std::size_t position) { position_ = position; }
  std::string where(std::size_t at) const { return path_ + " byte offset " + std::to_string(at); }
  std::string where() const { return where(position_); }

  void need(std::size_t size, const char* what) const {
    if (size > remaining())
      fail(Err_InvalidData, where() + ": " + what + " needs " + std::to_string(size) + " bytes, " +
                                std::to_string(remaining()) + " are left");
  }
  // The next `size` bytes, valid until the next read.
  const unsigned char* take(std::size_t size, const char* what) {
    need(size, what);
    const unsigned char* start = file_.view(position_, size);
    position_ += size;
    return start;
  }
  // An unsigned integer of 1 to 8 bytes in the file's byte order.
  std::uint64_t integer(const unsigned char* bytes, int size) const {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      const int at = bigEndian_ ? i : size - 1 - i;
      value = value << 8 | bytes[at];
    }
    return value;
  }
  std::int32_t int32(const char* what) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(integer(take(4, what), 4)));
  }
  // The int32 at `at`, or nullopt past the end of the file.
  std::optional<std::int32_t> peekInt32(std::size_t at) {
    if (at > file_.size() || file_.size() - at < 4) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(integer(file_.view(at, 4), 4)));
  }
  double real(const unsigned char* bytes, int size) const {
    const std::uint64_t raw = integer(bytes, size);
    if (size == 4) {
      float value;
      const auto narrow = static_cast<std::uint32_t>(raw);
      std::memcpy(&value, &narrow, 4);
      return value;
    }
    double value;
    std::memcpy(&value, &raw, 8);
    return value;
  }
  double real(int size, const char* what) { return real(take(static_cast<std::size_t>(size), what), size); }

private:
  FileWindow& file_;
  bool bigEndian_;
  const std::string& path_;
  std::size_t position_ = 0;
};

} // namespace

bool binaryVersionAt(std::string_view bytes, bool& bigEndian) {
  if (bytes.size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t little = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  const std::uint32_t big = b[3] | b[2] << 8 | b[1] << 16 | static_cast<std::uint32_t>(b[0]) << 24;
  bigEndian = big == binaryVersion;
  return little == binaryVersion || big == binaryVersion;
}

namespace {

bool isCardAfterName(std::int32_t code) {
  return code == CardTimeStep || code == CardEndDataset || code == CardReferenceTime || code == CardTimeUnits ||
         (code >= CardObjectType && code <= CardCellCount);
}

} // namespace

void scanBinary(KIVO_Mesh& mesh, const std::shared_ptr<const SourceFile>& source) {
  const std::string& path = source->path();
  const std::size_t groupsBefore = mesh.groups.size();
  FileWindow file(*source, scanReadAhead);
  const unsigned char* head = file.view(0, std::min<std::size_t>(4, file.size()));
  bool bigEndian = false;
  if (!binaryVersionAt(std::string_view(reinterpret_cast<const char*>(head), std::min<std::size_t>(4, file.size())),
                       bigEndian))
    fail(Err_InvalidData, path + " byte offset 0: not a binary DAT file (no version 3000)");
  BinaryReader reader(file, bigEndian, path);
  reader.seek(4);
  int floatSize = 4, flagSize = 1;
  BlockHeader defaults, header;
  bool inBlock = false, vector = false;
  std::size_t blockOffset = 0;
  std::vector<TimeStep> steps;
  std::shared_ptr<StepLayout> layout;

  auto makeLayout = [&](std::size_t at) {
    layout = std::make_shared<StepLayout>();
    layout->file = source;
    layout->path = path;
    layout->binary = true;
    layout->bigEndian = bigEndian;
    layout->floatSize = floatSize;
    layout->flagSize = flagSize;
    layout->vector = vector;
    layout->valueCount = header.valueCount;
    layout->cellCount = std::max(header.cellCount, 0);
    layout->location = locationFor(mesh, header, Where{path, at, true});
  };
  auto finishBlock = [&](std::size_t at) {
    if (!layout && header.valueCount >= 0) makeLayout(at);
    if (layout) addGroup(mesh, header, layout, steps);
    inBlock = false;
    layout.reset();
    steps.clear();
  };
  // As in ASCII files: a file that ends inside a block keeps its complete steps.
  auto keepCompleteSteps = [&](std::size_t at, const std::string& what) {
    const std::size_t kept = steps.size();
    const std::string message = reader.where(at) + ": the file ends inside " + what;
    // A step short of values that took in the ENDDS card is broken, not cut.
    if (kept > 0 && steps.back().end == reader.size() && reader.peekInt32(reader.size() - 4) == CardEndDataset)
      fail(Err_InvalidData, message);
    if (kept == 0 && mesh.groups.size() == groupsBefore) fail(Err_InvalidData, message);
    if (kept > 0) finishBlock(at);
    kivo::warn(Warn_InvalidElements, message + "; the " + std::to_string(kept) +
                                         " complete time steps of the block at byte offset " +
                                         std::to_string(blockOffset) + " are read");
  };

  while (!reader.atEnd()) {
    const std::size_t at = reader.position();
    if (inBlock && reader.remaining() < 4)
      return keepCompleteSteps(at, "the block at byte offset " + std::to_string(blockOffset) + " (no ENDDS)");
    const std::int32_t card = reader.int32("a card code");
    BlockHeader& target = inBlock ? header : defaults;
    auto count = [&](const char* what) {
      const std::int32_t value = reader.int32(what);
      if (value < 0) fail(Err_InvalidData, reader.where(at) + ": negative " + what);
      return static_cast<int>(value);
    };
    switch (card) {
    case CardObjectType:
    case CardObjectId: reader.int32("a card value"); break;
    case CardFloatSize:
      floatSize = reader.int32("SFLT");
      if (floatSize != 4 && floatSize != 8)
        fail(Err_InvalidData, reader.where(at) + ": unsupported float size " + std::to_string(floatSize));
      break;
    case CardFlagSize:
      flagSize = reader.int32("SFLG");
      if (flagSize < 1 || flagSize > 8)
        fail(Err_InvalidData, reader.where(at) + ": unsupported flag size " + std::to_string(flagSize));
      break;
    case CardBeginScalar:
    case CardBeginVector:
      if (inBlock)
        fail(Err_InvalidData,
             reader.where(at) + ": the block at byte offset " + std::to_string(blockOffset) + " has no ENDDS");
      inBlock = true;
      blockOffset = at;
      vector = card == CardBeginVector;
      header = defaults;
      header.hasName = false;
      break;
    case CardVectorType: target.vectorType = reader.int32("VECTYPE"); break;
    case CardValueCount: target.valueCount = count("NUMDATA"); break;
    case CardCellCount: target.cellCount = count("NUMCELLS"); break;
    case CardName: {
      // The name field is 40 bytes wide in older files and 80 in newer ones:
      // the card after it tells which.
      std::size_t width = 40;
      const std::size_t start = reader.position();
      auto cardAt = [&](std::size_t offset) {
        const std::optional<std::int32_t> code = reader.peekInt32(start + offset);
        return code && isCardAfterName(*code);
      };
      if (!cardAt(40) && start + 40 != reader.size()) {
        if (cardAt(80) || start + 80 == reader.size()) width = 80;
        else fail(Err_InvalidData, reader.where(at) + ": NAME is followed by no known card after 40 or 80 bytes");
      }
      const unsigned char* text = reader.take(width, "NAME");
      std::string name(reinterpret_cast<const char*>(text), width);
      name.resize(std::min(name.size(), name.find('\0')));
      while (!name.empty() && kivo::text::isSpace(name.back())) name.pop_back();
      target.name = std::move(name);
      target.hasName = true;
      break;
    }
    case CardReferenceTime: {
      const double day = reader.real(8, "RT_JULIAN");
      if (!kivo::time::isoFromJulianDay(day))
        fail(Err_InvalidData, reader.where(at) + ": RT_JULIAN is not a Julian day of years 0-9999");
      target.julianDay = day;
      break;
    }
    case CardTimeUnits: target.hoursPerTimeUnit = hoursPerBinaryUnit(reader.int32("TIMEUNITS")); break;
    case CardEndDataset:
      if (!inBlock) fail(Err_InvalidData, reader.where(at) + ": ENDDS without BEGSCL or BEGVEC");
      finishBlock(at);
      break;
    case CardTimeStep: {
      if (!inBlock) fail(Err_InvalidData, reader.where(at) + ": TS outside a BEGSCL or BEGVEC block");
      if (header.valueCount < 0) fail(Err_InvalidData, reader.where(at) + ": TS before NUMDATA");
      if (!layout) makeLayout(at);
      if (layout->floatSize != floatSize || layout->flagSize != flagSize)
        fail(Err_InvalidData, reader.where(at) + ": SFLT or SFLG changed inside a dataset");
      if (reader.remaining() < static_cast<std::size_t>(flagSize) + static_cast<std::size_t>(floatSize))
        return keepCompleteSteps(at, "the time step at byte offset " + std::to_string(at));
      const bool hasFlags =
          reader.integer(reader.take(static_cast<std::size_t>(flagSize), "the TS status"), flagSize) != 0;
      const double time = reader.real(floatSize, "the TS time");
      if (hasFlags) {
        if (header.cellCount < 0) fail(Err_InvalidData, reader.where(at) + ": status flags without NUMCELLS");
        checkFlagsFit(mesh, header.cellCount, Where{path, at, true});
      }
      const std::uint64_t flagBytes =
          hasFlags ? static_cast<std::uint64_t>(header.cellCount) * static_cast<std::uint64_t>(flagSize) : 0;
      const std::uint64_t valueBytes =
          static_cast<std::uint64_t>(header.valueCount) * (vector ? 2u : 1u) * static_cast<std::uint64_t>(floatSize);
      if (flagBytes + valueBytes > reader.remaining())
        return keepCompleteSteps(at, "the time step at byte offset " + std::to_string(at) + " (it needs " +
                                         std::to_string(flagBytes + valueBytes) + " bytes of flags and values, " +
                                         std::to_string(reader.remaining()) + " are left)");
      reader.seek(reader.position() + static_cast<std::size_t>(flagBytes + valueBytes));
      steps.push_back(TimeStep{at, reader.position(), 0, hasFlags, time});
      break;
    }
    default: fail(Err_InvalidData, reader.where(at) + ": unknown card code " + std::to_string(card));
    }
  }
  if (inBlock)
    return keepCompleteSteps(reader.position(),
                             "the block at byte offset " + std::to_string(blockOffset) + " (no ENDDS)");
  if (mesh.groups.size() == groupsBefore) fail(Err_InvalidData, reader.where() + ": " + noDataset);
}

namespace {

void swapInPlace(double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, values + i, 8);
    bits = __builtin_bswap64(bits);
    std::memcpy(values + i, &bits, 8);
  }
}

// `count` values of the file's float width and byte order at `raw` into the
// doubles of `out`, which lies apart from them.
void widenInto(const unsigned char* raw, std::size_t count, int floatSize, bool swap, double* out) {
  if (floatSize == 8) {
    std::memcpy(out, raw, count * 8);
    if (swap) swapInPlace(out, count);
    return;
  }
  std::uint32_t bits;
  if (swap)
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(&bits, raw + 4 * i, 4);
      out[i] = std::bit_cast<float>(__builtin_bswap32(bits));
    }
  else
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(&bits, raw + 4 * i, 4);
      out[i] = std::bit_cast<float>(bits);
    }
}

// Values of the file's float width and byte order, turned into doubles in
// place: `count` floats of 4 bytes lie at byte 4 * count of `out` (its upper
// half), 8-byte floats at its start. Each block of 4-byte floats is copied out
// before the doubles overwrite it; the doubles never reach a block not yet read.
void widenInPlace(double* out, std::size_t count, int floatSize, bool swap) {
  if (floatSize == 8) {
    if (swap) swapInPlace(out, count);
    return;
  }
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(out) + count * 4;
  constexpr std::size_t block = 1024;
  unsigned char bits[block * 4];
  for (std::size_t first = 0; first < count; first += block) {
    const std::size_t n = std::min(block, count - first);
    std::memcpy(bits, raw + first * 4, n * 4);
    widenInto(bits, n, 4, swap, out + first);
  }
}

std::uint64_t binaryInteger(const StepLayout& layout, const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes[layout.bigEndian ? i : size - 1 - i];
  return value;
}

// A binary step starts as it did when scanned: its card, status and time.
void checkBinaryHead(const StepLayout& layout, const TimeStep& step, const unsigned char* head) {
  const auto flagSize = static_cast<std::size_t>(layout.flagSize),
             floatSize = static_cast<std::size_t>(layout.floatSize);
  const std::string where = layout.file->path() + " byte offset " + std::to_string(step.offset);
  if (static_cast<std::int32_t>(binaryInteger(layout, head, 4)) != CardTimeStep)
    fail(Err_InvalidData, where + ": the time step is no longer there (the file changed)");
  const bool hasFlags = binaryInteger(layout, head + 4, flagSize) != 0;
  const std::uint64_t timeBits = binaryInteger(layout, head + 4 + flagSize, floatSize);
  const double time = floatSize == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(timeBits)))
                                     : std::bit_cast<double>(timeBits);
  if (hasFlags != step.hasFlags || !sameTime(time, step.time))
    fail(Err_InvalidData, where + ": the time step changed since the file was opened");
}

// One read per step: the card, status and time and the flags into a small
// buffer, the values straight into the dataset's buffer, then widened there.
std::vector<int> readBinaryStep(const StepLayout& layout, const TimeStep& step, double* out) {
  const SourceFile& file = *layout.file;
  file.requireUnchanged();
  const auto flagSize = static_cast<std::size_t>(layout.flagSize),
             floatSize = static_cast<std::size_t>(layout.floatSize);
  const std::size_t headSize = 4 + flagSize + floatSize;
  const std::size_t flagBytes = step.hasFlags ? static_cast<std::size_t>(layout.cellCount) * flagSize : 0;
  const std::size_t count = static_cast<std::size_t>(layout.valueCount) * (layout.vector ? 2u : 1u);
  if (step.end - step.offset != headSize + flagBytes + count * floatSize)
    fail(Err_InvalidData,
         file.path() + " byte offset " + std::to_string(step.offset) + ": the time step does not fit its layout");
  auto head = std::make_unique_for_overwrite<unsigned char[]>(headSize + flagBytes);
  iovec parts[2] = {{head.get(), headSize + flagBytes},
                    {reinterpret_cast<unsigned char*>(out) + (floatSize == 4 ? count * 4 : 0), count * floatSize}};
  file.readScattered(step.offset, parts, 2);

  checkBinaryHead(layout, step, head.get());
  widenInPlace(out, count, layout.floatSize, layout.bigEndian != (std::endian::native == std::endian::big));

  const bool hasFlags = step.hasFlags;
  auto integer = [&](const unsigned char* bytes, std::size_t size) { return binaryInteger(layout, bytes, size); };
  std::vector<int> active;
  const unsigned char* flags = head.get() + headSize;
  if (hasFlags && flagSize == 1) {
    active = activeFlags(flags, flagBytes);
  } else if (hasFlags) {
    std::vector<char> wide(static_cast<std::size_t>(layout.cellCount));
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = integer(flags + i * flagSize, flagSize) != 0;
    active = activeFlags(wide.data(), wide.size());
  }
  return active;
}

// The values of a step into `out` (valueCount x components doubles), inactive
// ones NaN, and its flags (empty when every face is active).
void readStepInto(const StepLayout& layout, const TimeStep& step, const KIVO_Mesh& mesh, double* out,
                  std::vector<int>& active) {
  active = layout.binary ? readBinaryStep(layout, step, out) : readAsciiStep(layout, step, out);
  if (!active.empty()) applyFlags(layout, mesh, active, out);
}

void readStep(const StepLayout& layout, const TimeStep& step, KIVO_Dataset& dataset) {
  kivo::FillVector<double> values =
      valueBuffer(dataset, static_cast<std::size_t>(layout.valueCount) * (layout.vector ? 2u : 1u));
  readStepInto(layout, step, *dataset.group->mesh, values.data(), dataset.active);
  dataset.values = std::move(values);
}

// A binary step without flags is read in ranges, its floats straight into
// the caller's doubles (the step's head checked when a pass starts); other
// steps, whose flags make values NaN, and text steps are read whole.
kivo::ValueRange stepRange(const std::shared_ptr<const StepLayout>& layout, const TimeStep& step) {
  kivo::ValueRange range;
  range.wholeStep = !layout->binary || step.hasFlags;
  if (range.wholeStep) {
    range.read = [layout, step](const KIVO_Dataset& dataset, std::size_t, std::size_t, double* out, bool) {
      std::vector<int> active;
      readStepInto(*layout, step, *dataset.group->mesh, out, active);
    };
    return range;
  }
  // The values of elements [first, first + count) as stored, at `stored`.
  auto readStored = [layout, step](std::size_t first, std::size_t count, unsigned char* stored, bool startsPass) {
    const SourceFile& file = *layout->file;
    const auto floatSize = static_cast<std::size_t>(layout->floatSize);
    const std::size_t headSize = 4 + static_cast<std::size_t>(layout->flagSize) + floatSize;
    const std::size_t components = layout->vector ? 2 : 1;
    const std::size_t total = static_cast<std::size_t>(layout->valueCount) * components;
    if (step.end - step.offset != headSize + total * floatSize)
      fail(Err_InvalidData,
           file.path() + " byte offset " + std::to_string(step.offset) + ": the time step does not fit its layout");
    unsigned char head[4 + 8 + 8];
    iovec parts[2] = {{head, headSize}, {stored, count * components * floatSize}};
    const bool withHead = startsPass && first == 0;
    file.readScattered(withHead ? step.offset : step.offset + headSize + first * components * floatSize,
                       withHead ? parts : parts + 1, withHead ? 2 : 1);
    if (startsPass && !withHead) file.read(step.offset, head, headSize);
    if (startsPass) checkBinaryHead(*layout, step, head);
  };
  const bool swap = layout->bigEndian != (std::endian::native == std::endian::big);
  const std::size_t components = layout->vector ? 2 : 1;
  // Ranges as large as a window: read into the caller's buffer, widened there.
  range.read = [layout, readStored, swap, components](const KIVO_Dataset&, std::size_t first, std::size_t count,
                                                      double* out, bool startsPass) {
    const std::size_t values = count * components;
    readStored(first, count, reinterpret_cast<unsigned char*>(out) + (layout->floatSize == 4 ? values * 4 : 0),
               startsPass);
    widenInPlace(out, values, layout->floatSize, swap);
  };
  // Smaller ones: the window keeps the values as stored and widens each
  // range straight into the caller's buffer.
  range.storedBytes = components * static_cast<std::size_t>(layout->floatSize);
  range.readStored = [readStored](const KIVO_Dataset&, std::size_t first, std::size_t count, unsigned char* stored,
                                  bool startsPass) { readStored(first, count, stored, startsPass); };
  range.decode = [floatSize = layout->floatSize, swap, components](const unsigned char* stored, std::size_t,
                                                                   std::size_t at, std::size_t count, double* out) {
    widenInto(stored + at * components * static_cast<std::size_t>(floatSize), count * components, floatSize, swap, out);
  };
  return range;
}

} // namespace
} // namespace kivo::dat
