// Writing SMS DAT datasets: ASCII, one group per file, its values formatted
// on several threads.
#include "dat_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"
#include "../../core/time.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kivo::dat {
namespace {

using kivo::fail;

// Status flags of one step to write: the dataset's own flags when it has
// some; else a face is inactive when its value is NaN (vertex data: when one
// of its vertices is NaN, unless that would leave a finite vertex with
// inactive faces only, which reads back as NaN). `hidden` marks the NaN values
// that the flags give back on reading: they are written as 0, the others as "nan".
struct StepFlags {
  std::vector<char> inactive; // per face; empty when every face is active
  std::vector<char> hidden;   // per element; empty when none
};

StepFlags planFlags(const KIVO_DatasetGroup& group, const KIVO_Dataset& dataset) {
  const KIVO_Mesh& mesh = *group.mesh;
  const auto faces = static_cast<std::size_t>(mesh.faceCount());
  const auto components = static_cast<std::size_t>(group.components());
  const std::size_t elements = dataset.values.size() / components;
  const std::vector<int>& active = dataset.active;
  std::vector<char> missing(elements);
  bool anyMissing = false;
  for (std::size_t i = 0; i < elements; ++i) {
    bool all = true;
    for (std::size_t c = 0; c < components; ++c) all = all && std::isnan(dataset.values[i * components + c]);
    missing[i] = all;
    anyMissing = anyMissing || all;
  }
  const bool anyOff = std::find(active.begin(), active.end(), 0) != active.end();
  const bool fromValues = active.empty(); // no flags given: NaN values make them
  if ((!anyOff && !(fromValues && anyMissing)) || faces == 0) return {};

  auto off = [&](std::size_t face) { return face < active.size() && active[face] == 0; };
  StepFlags flags;
  flags.inactive.assign(faces, 0);
  std::vector<char> byValue(faces, 0);
  const kivo::GeometryVectors& geometry = mesh.geometry();
  auto forVertices = [&](std::size_t face, auto&& visit) {
    for (int i = geometry.faceOffsets[face]; i < geometry.faceOffsets[face + 1]; ++i)
      visit(static_cast<std::size_t>(geometry.faceIndices[static_cast<std::size_t>(i)]));
  };
  if (group.location == DataOnFaces) {
    for (std::size_t face = 0; face < faces; ++face) {
      byValue[face] = fromValues && missing[face];
      flags.inactive[face] = off(face) || byValue[face];
    }
    if (anyMissing) {
      flags.hidden.assign(elements, 0);
      for (std::size_t face = 0; face < faces && face < elements; ++face)
        flags.hidden[face] = missing[face] && flags.inactive[face];
    }
    return flags;
  }
  for (std::size_t face = 0; face < faces; ++face) {
    if (fromValues)
      forVertices(face, [&](std::size_t vertex) { byValue[face] |= vertex < elements && missing[vertex]; });
    flags.inactive[face] = off(face) || byValue[face];
  }
  // Vertices with an active face, and vertices of faces at all.
  std::vector<char> seen(elements, 0), open(elements, 0);
  auto markVertices = [&] {
    std::fill(open.begin(), open.end(), 0);
    for (std::size_t face = 0; face < faces; ++face)
      forVertices(face, [&](std::size_t vertex) {
        if (vertex >= elements) return;
        seen[vertex] = 1;
        open[vertex] |= !flags.inactive[face];
      });
  };
  markVertices();
  bool reverted = false;
  for (std::size_t face = 0; face < faces; ++face) {
    if (!byValue[face] || off(face)) continue;
    bool hidesFinite = false;
    forVertices(face,
                [&](std::size_t vertex) { hidesFinite |= vertex < elements && !missing[vertex] && !open[vertex]; });
    if (hidesFinite) flags.inactive[face] = 0, reverted = true;
  }
  if (reverted) markVertices();
  if (std::find(flags.inactive.begin(), flags.inactive.end(), 1) == flags.inactive.end()) flags.inactive.clear();
  if (anyMissing) {
    flags.hidden.assign(elements, 0);
    for (std::size_t vertex = 0; vertex < elements; ++vertex)
      flags.hidden[vertex] = missing[vertex] && seen[vertex] && !open[vertex];
  }
  return flags;
}

// Value lines of elements [first, last) into `out`, which has room for
// lineRoom bytes per element; returns the end of the text.
constexpr std::size_t numberRoom = 24; // the longest shortest-round-trip double: -1.7976931348623157e+308
char* formatValues(char* out, const double* values, std::size_t components, const std::vector<char>& hidden,
                   std::size_t first, std::size_t last) {
  for (std::size_t item = first; item < last; ++item) {
    const double* value = values + item * components;
    if (!hidden.empty() && hidden[item]) {
      for (std::size_t c = 0; c < components; ++c) *out++ = '0', *out++ = c + 1 < components ? ' ' : '\n';
      continue;
    }
    for (std::size_t c = 0; c < components; ++c) {
      out = std::to_chars(out, out + numberRoom, value[c]).ptr;
      *out++ = c + 1 < components ? ' ' : '\n';
    }
  }
  return out;
}

// Values are formatted by several threads in blocks of lines and written in
// order; a block's text lives in one buffer per thread, reused step after step.
} // namespace

void writeGroup(KIVO_DatasetGroup& group) {
  if (group.location != DataOnVertices && group.location != DataOnFaces)
    fail(Err_MissingDriverCapability, "DAT holds data on vertices or faces only");
  const KIVO_Mesh& mesh = *group.mesh;
  const int elements = group.elementCount();
  const std::size_t components = static_cast<std::size_t>(group.components());
  auto checkedValues = [&](KIVO_Dataset& dataset) -> const kivo::FillVector<double>& {
    if (!dataset.ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
    if (dataset.values.size() != static_cast<std::size_t>(elements) * components)
      fail(Err_IncompatibleDataset, "a dataset of " + group.name + " does not match the mesh");
    return dataset.values;
  };
  for (const auto& dataset : group.datasets) checkedValues(*dataset);

  kivo::AtomicFile file(group.uri);
  std::string text;
  text += "DATASET\nOBJTYPE \"mesh2d\"\n";
  text += group.scalar ? "BEGSCL\n" : "BEGVEC\n";
  if (!group.scalar) text += group.location == DataOnFaces ? "VECTYPE 1\n" : "VECTYPE 0\n";
  text += "ND ";
  kivo::text::appendInt(text, elements);
  text += "\nNC ";
  kivo::text::appendInt(text, mesh.faceCount());
  text += "\nNAME " + kivo::text::quoteName(group.name, kivo::text::NameQuotes::Double) + "\n";
  if (!group.referenceTime.empty())
    if (auto day = kivo::time::julianDayFromIso(group.referenceTime)) {
      text += "RT_JULIAN ";
      kivo::text::appendDouble(text, *day);
      text += "\n";
    }
  text += "TIMEUNITS Hours\n";
  file.write(text);

  const std::size_t items = static_cast<std::size_t>(elements);
  const std::size_t lineRoom = components * (numberRoom + 1);
  constexpr std::size_t bytesPerWorker = 1 << 20, piecesPerWorker = 4;
  const std::size_t workers = kivo::parallel::workersFor(items * components * 18, bytesPerWorker);
  const std::size_t pieces = workers == 1 ? 1 : workers * piecesPerWorker;
  const std::size_t perPiece = (items + pieces - 1) / pieces;
  // Two turns of buffers: a step's text is written while the next step is formatted.
  struct Turn {
    std::string head; // the TS line and the status flags
    std::vector<std::unique_ptr<char[]>> pieces;
    std::vector<char*> ends;
    bool pending = false; // formatted, not yet written
  };
  Turn turns[2];
  for (Turn& turn : turns) {
    turn.ends.resize(pieces);
    for (std::size_t k = 0; k < pieces; ++k)
      turn.pieces.push_back(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(perPiece * lineRoom, 1)));
  }
  auto writeTurn = [&](Turn& turn) {
    file.write(turn.head);
    for (std::size_t k = 0; k < pieces; ++k)
      file.write(turn.pieces[k].get(), static_cast<std::size_t>(turn.ends[k] - turn.pieces[k].get()));
    turn.pending = false;
  };
  std::size_t current = 0;
  for (const auto& dataset : group.datasets) {
    const auto& values = checkedValues(*dataset);
    const StepFlags flags = planFlags(group, *dataset);
    Turn& turn = turns[current];
    Turn& previous = turns[current ^ 1];
    turn.head.assign(flags.inactive.empty() ? "TS 0 " : "TS 1 ");
    kivo::text::appendDouble(turn.head, dataset->time);
    turn.head += "\n";
    for (const char inactive : flags.inactive) turn.head += inactive ? "0\n" : "1\n";
    // With a step before to write, item 0 writes it: items are taken in
    // order, so the write starts first and runs beside the formatting.
    const std::size_t writes = previous.pending ? 1 : 0;
    kivo::parallel::runAll(
        pieces + writes,
        [&](std::size_t item) {
          if (item < writes) return writeTurn(previous);
          const std::size_t k = item - writes;
          const std::size_t first = std::min(items, k * perPiece), last = std::min(items, first + perPiece);
          turn.ends[k] = formatValues(turn.pieces[k].get(), values.data(), components, flags.hidden, first, last);
        },
        workers == 1 ? 1 : workers + 1);
    turn.pending = true;
    current ^= 1;
  }
  if (turns[current ^ 1].pending) writeTurn(turns[current ^ 1]);
  file.write(std::string_view("ENDDS\n"));
  file.commit();
}

namespace {} // namespace
} // namespace kivo::dat
