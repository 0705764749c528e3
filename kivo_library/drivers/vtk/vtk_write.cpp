// Writers: binary VTU (inline base64 with UInt64 headers, one stream per
// array, which every reader decodes alike), ASCII legacy 4.2, and PVD
// collections with one VTU per step beside them.
#include "vtk_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

namespace kivo::vtk {

namespace {

// Stands for "no value": inactive elements, and the cells of the kind that an array has no dataset
// for.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// One array of a written step: point data of a vertex group, or cell data of
// a face group and an edge group of the same name (NaN on the other kind).
struct OutArray {
  std::string name;
  bool scalar = true;
  // Both pointers are borrowed from the mesh and hold as long as its groups keep their datasets.
  const KIVO_Dataset* faces = nullptr; // or the vertices, for point data
  const KIVO_Dataset* edges = nullptr;
};

struct StepArrays {
  std::vector<OutArray> points, cells;
};

// Datasets may still be unloaded, and loading changes them, hence the const_cast on a mesh that is
// otherwise read. A failed load is passed on with the status and message the library recorded.
// Null passes through.
const KIVO_Dataset* loaded(const KIVO_Dataset* dataset) {
  if (dataset && !const_cast<KIVO_Dataset*>(dataset)->ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
  return dataset;
}

// Every time of the mesh's groups, in order: one written step each.
std::vector<double> stepTimes(const KIVO_Mesh& mesh) {
  std::vector<double> times;
  for (const auto& group : mesh.groups)
    if (group->location != DataOnVolumes)
      for (const auto& dataset : group->datasets) times.push_back(dataset->time);
  // std::unique removes neighbours alone, so the sort must come first. Groups with times 0, 1 and
  // 1, 2 give three steps: 0, 1, 2. Times are compared exactly, which suits arraysAt(), where the
  // same doubles are matched with ==.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

// The arrays of the step at `time` (every group's first dataset when `time` is null).
StepArrays arraysAt(const KIVO_Mesh& mesh, const double* time) {
  StepArrays step;
  for (const auto& group : mesh.groups) {
    if (group->location == DataOnVolumes || group->datasets.empty()) continue;
    const KIVO_Dataset* dataset = nullptr;
    if (!time) dataset = group->datasets.front().get();
    else
      for (const auto& candidate : group->datasets)
        if (candidate->time == *time) {
          dataset = candidate.get();
          break;
        }
    // A group without a dataset at this time has no array in this step, so steps of one collection
    // may differ in their arrays.
    if (!dataset) continue;
    if (group->location == DataOnVertices) {
      step.points.push_back({group->name, group->scalar, dataset, nullptr});
      continue;
    }
    // An edge group right after the face group of its name shares its array,
    // as a reader gives them; any other group has an array of its own.
    const bool onFaces = group->location == DataOnFaces;
    // A new array starts unless this is an edge group and the last array has the same name and
    // kind, holds faces and still lacks edges. Face group "h" followed by edge group "h" makes one
    // array; in the opposite order they make two. The empty() test must precede the calls of
    // back().
    if (onFaces || step.cells.empty() || step.cells.back().name != group->name ||
        step.cells.back().scalar != group->scalar || step.cells.back().edges || !step.cells.back().faces)
      step.cells.push_back({group->name, group->scalar, nullptr, nullptr});
    // Taken after the push_back, which may move the vector's elements.
    auto partner = step.cells.end() - 1;
    (onFaces ? partner->faces : partner->edges) = dataset;
  }
  return step;
}

// Tuples of one array: 1 value, or x, y, 0.
void appendTuples(std::vector<double>& out, const KIVO_Dataset* dataset, bool scalar, std::size_t count) {
  const std::size_t width = scalar ? 1 : 3;
  const std::size_t start = out.size();
  // The zeros matter: the code below writes x and y of a vector, and z keeps the 0 from here.
  out.resize(start + count * width, 0.0);
  if (!dataset) {
    // Without a dataset the elements still take their places, so that later ones line up with
    // their cells. Two missing vectors give NaN NaN 0 NaN NaN 0.
    for (std::size_t element = 0; element < count; ++element)
      for (std::size_t c = 0; c < width; ++c) out[start + element * width + c] = c < 2 || scalar ? notANumber : 0.0;
    return;
  }
  // Must come before the values are touched, as the pointer below would not see values loaded
  // later.
  loaded(dataset);
  const double* values = dataset->values.data();
  for (std::size_t element = 0; element < count; ++element) {
    // An empty active list means that each element is active, and so is an element past the list's
    // end.
    const bool active = dataset->active.empty() || element >= dataset->active.size() || dataset->active[element];
    double* tuple = out.data() + start + element * width;
    if (scalar) {
      tuple[0] = active ? values[element] : notANumber;
    } else {
      tuple[0] = active ? values[2 * element] : notANumber;
      tuple[1] = active ? values[2 * element + 1] : notANumber;
    }
  }
}

// Cell data runs over the faces and then the edges, the same order in which both writers list the
// cells. With 2 faces and 5 edges a vector array has 7 tuples, 21 values. For point data the
// vertex dataset sits in the faces member.
std::vector<double> tuplesOf(const KIVO_Mesh& mesh, const OutArray& array, bool points) {
  std::vector<double> out;
  if (points) {
    appendTuples(out, array.faces, array.scalar, static_cast<std::size_t>(mesh.vertexCount()));
  } else {
    appendTuples(out, array.faces, array.scalar, static_cast<std::size_t>(mesh.faceCount()));
    appendTuples(out, array.edges, array.scalar, static_cast<std::size_t>(mesh.edgeCount()));
  }
  return out;
}

std::string xmlEscaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    // Line ends and tabs are written as character references, because an XML parser turns the
    // plain characters into spaces inside an attribute value.
    case '\n': out += "&#10;"; break;
    case '\r': out += "&#13;"; break;
    case '\t': out += "&#9;"; break;
    default: out.push_back(c);
    }
  }
  return out;
}

// Base64 of a stream of bytes, straight into the file's buffer.
class Base64Writer {
public:
  // Bytes may arrive in pieces of any size through add(); up to two that do not fill a group of
  // three wait in carry_. finish() has to be called at the end, or those bytes are lost.
  explicit Base64Writer(AtomicFile& file) : file_(file) {}
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Completes a group left over from the last call. After an 8-byte header two groups are out
    // and 2 bytes wait, so the first byte of the values joins them.
    while (size > 0 && held_ > 0 && held_ < 3) {
      carry_[held_++] = *bytes++;
      --size;
      if (held_ == 3) {
        encode(carry_, 1);
        held_ = 0;
      }
    }
    if (held_ == 0) {
      const std::size_t groups = size / 3;
      for (std::size_t done = 0; done < groups;) {
        // At most 2^22 groups at a time, 12 MiB in and 16 MiB out, so that the file's buffer gets
        // its chance to flush between runs of a large array.
        const std::size_t now = std::min<std::size_t>(groups - done, std::size_t{1} << 22);
        encode(bytes + done * 3, now);
        done += now;
      }
      bytes += groups * 3;
      size -= groups * 3;
    }
    // At most two bytes are left here. If the carry is still open after the first loop, the input
    // has run out and nothing is left.
    while (size > 0) {
      carry_[held_++] = *bytes++;
      --size;
    }
  }
  // Writes the last one or two bytes with padding; a stream whose length divides by three needs
  // none. The single byte 'M' (77) gives the indices 19 and 16, hence "TQ==". The reset of held_
  // makes a second call harmless.
  void finish() {
    if (held_ == 0) return;
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char last[3] = {carry_[0], held_ > 1 ? carry_[1] : static_cast<unsigned char>(0), 0};
    const std::uint32_t bits = static_cast<std::uint32_t>(last[0] << 16 | last[1] << 8 | last[2]);
    char* out = file_.append(4);
    out[0] = alphabet[bits >> 18 & 63];
    out[1] = alphabet[bits >> 12 & 63];
    out[2] = held_ > 1 ? alphabet[bits >> 6 & 63] : '=';
    out[3] = '=';
    held_ = 0;
  }

private:
  void encode(const unsigned char* bytes, std::size_t groups) {
    // Space for the whole output is taken before the helpers start, so each can write its own part
    // of it.
    char* out = file_.append(groups * 4);
    // Large runs are encoded in pieces on the helper threads.
    constexpr std::size_t perPiece = std::size_t{1} << 18;
    // Rounded up: 600000 groups make 3 pieces of 262144, 262144 and 75712.
    const std::size_t pieces = (groups + perPiece - 1) / perPiece;
    parallel::runAll(pieces, [&](std::size_t piece) {
      // Three bytes in always make four characters out, so a piece knows its input and output
      // ranges from its number, and no two ranges overlap.
      const std::size_t first = piece * perPiece, last = std::min(groups, first + perPiece);
      encodeGroups(bytes + first * 3, last - first, out + first * 4);
    });
    // Comes last, since the pieces write into the buffer through out.
    file_.flushIfFull();
  }
  static void encodeGroups(const unsigned char* bytes, std::size_t groups, char* out) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t g = 0; g < groups; ++g, bytes += 3, out += 4) {
      const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0] << 16 | bytes[1] << 8 | bytes[2]);
      // No mask is needed: bits holds 24 bits, so the shift leaves at most 63.
      out[0] = alphabet[bits >> 18];
      out[1] = alphabet[bits >> 12 & 63];
      out[2] = alphabet[bits >> 6 & 63];
      out[3] = alphabet[bits & 63];
    }
  }
  AtomicFile& file_;
  unsigned char carry_[3] = {0, 0, 0};
  // Between calls of add() this is 0, 1 or 2.
  int held_ = 0;
};

// One inline binary DataArray: the UInt64 byte count and the values as one stream.
template <typename Fill>
void binaryArray(AtomicFile& file, const std::string& attributes, std::uint64_t bytes, Fill&& fill) {
  file.write("        <DataArray " + attributes + " format=\"binary\">\n          ");
  Base64Writer encoder(file);
  // The count goes through the same encoder as the values, with no padding between them. It must
  // equal the number of bytes that fill adds, because a reader takes the array's length from it.
  encoder.add(&bytes, sizeof bytes);
  fill(encoder);
  encoder.finish();
  file.write("\n        </DataArray>\n");
}

void doubleArray(AtomicFile& file, const std::string& name, int components, const std::vector<double>& values) {
  binaryArray(file,
              "type=\"Float64\" Name=\"" + xmlEscaped(name) + "\" NumberOfComponents=\"" + std::to_string(components) +
                  "\"",
              values.size() * sizeof(double),
              [&](Base64Writer& out) { out.add(values.data(), values.size() * sizeof(double)); });
}

// Writes one complete VTU document for the arrays of one step. Cells are the faces followed by the
// edges, and connectivity, offsets, types and cell data must all keep that order, because they are
// matched by position. Each array's byte count is computed before its data is produced, so the
// formulas and the loops have to agree.
void writeStepVtu(AtomicFile& file, const KIVO_Mesh& mesh, const StepArrays& step) {
  const GeometryVectors& geometry = mesh.geometry();
  const std::size_t points = static_cast<std::size_t>(mesh.vertexCount());
  const std::size_t faces = static_cast<std::size_t>(mesh.faceCount());
  const std::size_t edges = static_cast<std::size_t>(mesh.edgeCount());
  file.write("<?xml version=\"1.0\"?>\n"
             "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
             "  <UnstructuredGrid>\n");
  file.write("    <Piece NumberOfPoints=\"" + std::to_string(points) + "\" NumberOfCells=\"" +
             std::to_string(faces + edges) + "\">\n");
  file.write("      <PointData>\n");
  for (const OutArray& array : step.points)
    doubleArray(file, array.name, array.scalar ? 1 : 3, tuplesOf(mesh, array, true));
  file.write("      </PointData>\n      <CellData>\n");
  for (const OutArray& array : step.cells)
    doubleArray(file, array.name, array.scalar ? 1 : 3, tuplesOf(mesh, array, false));
  file.write("      </CellData>\n      <Points>\n");
  binaryArray(file, "type=\"Float64\" Name=\"Points\" NumberOfComponents=\"3\"", points * 3 * sizeof(double),
              [&](Base64Writer& out) { out.add(geometry.vertices.data(), points * 3 * sizeof(double)); });
  file.write("      </Points>\n      <Cells>\n");
  // Each edge adds its two end points to the face indices.
  const std::size_t indices = geometry.faceIndices.size() + 2 * edges;
  // Widens the mesh's int indices to the 64 bits declared in the file, in portions of 2^20 values
  // (8 MiB), so that no full copy is held. The connectivity and offsets arrays share it, hence the
  // clear() at the start of each.
  std::vector<std::int64_t> chunk;
  binaryArray(file, "type=\"Int64\" Name=\"connectivity\"", indices * 8, [&](Base64Writer& out) {
    chunk.clear();
    auto flush = [&] {
      out.add(chunk.data(), chunk.size() * 8);
      chunk.clear();
    };
    for (int index : geometry.faceIndices) {
      chunk.push_back(index);
      if (chunk.size() == std::size_t{1} << 20) flush();
    }
    for (std::size_t edge = 0; edge < edges; ++edge) {
      chunk.push_back(geometry.edgeStarts[edge]);
      chunk.push_back(geometry.edgeEnds[edge]);
      // An edge adds two values and the faces may have left an odd number, so the size can step
      // from 2^20 - 1 to 2^20 + 1. A test for equality would miss that.
      if (chunk.size() >= std::size_t{1} << 20) flush();
    }
    flush();
  });
  binaryArray(file, "type=\"Int64\" Name=\"offsets\"", (faces + edges) * 8, [&](Base64Writer& out) {
    chunk.clear();
    auto flush = [&] {
      out.add(chunk.data(), chunk.size() * 8);
      chunk.clear();
    };
    // VTU offsets give the end of each cell, without a leading 0, so the loop begins at 1. A
    // triangle, a quad and one edge give 3, 7, 9.
    for (std::size_t face = 1; face <= faces; ++face) {
      chunk.push_back(geometry.faceOffsets[face]);
      if (chunk.size() == std::size_t{1} << 20) flush();
    }
    // Edges follow the face indices: with 7 of them the first edge ends at 7 + 2 * 1 = 9.
    const std::int64_t base = static_cast<std::int64_t>(geometry.faceIndices.size());
    for (std::size_t edge = 0; edge < edges; ++edge) {
      chunk.push_back(base + 2 * static_cast<std::int64_t>(edge + 1));
      if (chunk.size() == std::size_t{1} << 20) flush();
    }
    flush();
  });
  binaryArray(file, "type=\"UInt8\" Name=\"types\"", faces + edges, [&](Base64Writer& out) {
    std::vector<std::uint8_t> types;
    types.reserve(std::size_t{1} << 20);
    for (std::size_t face = 0; face < faces; ++face) {
      const int size = geometry.faceOffsets[face + 1] - geometry.faceOffsets[face];
      // VTK cell types: 5 triangle, 9 quad, 7 polygon for any other size. The edges below are 3, a
      // line.
      types.push_back(size == 3 ? 5 : size == 4 ? 9 : 7);
      if (types.size() == std::size_t{1} << 20) out.add(types.data(), types.size()), types.clear();
    }
    types.insert(types.end(), edges, std::uint8_t{3});
    out.add(types.data(), types.size());
  });
  file.write("      </Cells>\n    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n");
}

// Negative counts have to be stopped before the writers cast them to std::size_t, where -1 would
// become an enormous count.
void checkSize(const KIVO_Mesh& mesh) {
  if (mesh.vertexCount() < 0 || mesh.faceCount() < 0) fail(Err_IncompatibleMesh, "a mesh too large to write");
}

} // namespace

void writeVtu(const KIVO_Mesh& mesh, const std::string& path) {
  checkSize(mesh);
  // This format holds one step, so each group contributes its first dataset, whatever its time.
  const StepArrays step = arraysAt(mesh, nullptr);
  AtomicFile file(path);
  writeStepVtu(file, mesh, step);
  file.commit();
}

void writePvd(const KIVO_Mesh& mesh, const std::string& path) {
  checkSize(mesh);
  std::vector<double> times = stepTimes(mesh);
  // A mesh without datasets still gets one step; no dataset matches it, so the file holds the
  // geometry alone.
  if (times.empty()) times.push_back(0.0);
  const std::filesystem::path target(path);
  const std::string stem = target.stem().string();
  // Every file is complete before any is put in place.
  std::vector<std::unique_ptr<AtomicFile>> steps;
  std::string collection =
      "<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n  <Collection>\n";
  for (std::size_t at = 0; at < times.size(); ++at) {
    // For "flow.pvd" the steps are flow_0.vtu, flow_1.vtu and so on, numbered by position, not by
    // time. The collection refers to them by bare name, so it can be moved together with them.
    const std::string name = stem + "_" + std::to_string(at) + ".vtu";
    steps.push_back(std::make_unique<AtomicFile>((target.parent_path() / name).string()));
    writeStepVtu(*steps.back(), mesh, arraysAt(mesh, &times[at]));
    collection += "    <DataSet timestep=\"";
    text::appendDouble(collection, times[at]);
    collection += "\" group=\"\" part=\"0\" file=\"" + xmlEscaped(name) + "\"/>\n";
  }
  collection += "  </Collection>\n</VTKFile>\n";
  AtomicFile file(path);
  file.write(collection);
  // The steps go first, so that the collection is not put in place before the files it lists.
  for (auto& step : steps) step->commit();
  file.commit();
}

void writeLegacy(const KIVO_Mesh& mesh, const std::string& path) {
  checkSize(mesh);
  const GeometryVectors& geometry = mesh.geometry();
  const StepArrays step = arraysAt(mesh, nullptr);
  const std::size_t points = static_cast<std::size_t>(mesh.vertexCount());
  const std::size_t faces = static_cast<std::size_t>(mesh.faceCount());
  const std::size_t edges = static_cast<std::size_t>(mesh.edgeCount());
  // The list size counts every number in the CELLS block: a point count and the indices per face,
  // and "2 a b" per edge. A triangle, a quad and one edge give 2 + 7 + 3 = 12.
  const std::size_t cells = faces + edges, listSize = faces + geometry.faceIndices.size() + 3 * edges;
  AtomicFile file(path);
  // Text is appended straight to the file's buffer. flushIfFull() after each short record keeps
  // the buffer from growing with the mesh.
  std::string& out = file.buffer();
  out += "# vtk DataFile Version 4.2\nunstructured mesh\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS ";
  text::appendInt(out, static_cast<long long>(points));
  out += " double\n";
  for (std::size_t point = 0; point < points; ++point) {
    for (int c = 0; c < 3; ++c) {
      text::appendDouble(out, geometry.vertices[point * 3 + static_cast<std::size_t>(c)]);
      out.push_back(c == 2 ? '\n' : ' ');
    }
    file.flushIfFull();
  }
  out += "CELLS ";
  text::appendInt(out, static_cast<long long>(cells));
  out.push_back(' ');
  text::appendInt(out, static_cast<long long>(listSize));
  out.push_back('\n');
  for (std::size_t face = 0; face < faces; ++face) {
    text::appendInt(out, geometry.faceOffsets[face + 1] - geometry.faceOffsets[face]);
    for (int at = geometry.faceOffsets[face]; at < geometry.faceOffsets[face + 1]; ++at) {
      out.push_back(' ');
      text::appendInt(out, geometry.faceIndices[static_cast<std::size_t>(at)]);
    }
    out.push_back('\n');
    file.flushIfFull();
  }
  for (std::size_t edge = 0; edge < edges; ++edge) {
    out += "2 ";
    text::appendInt(out, geometry.edgeStarts[edge]);
    out.push_back(' ');
    text::appendInt(out, geometry.edgeEnds[edge]);
    out.push_back('\n');
    file.flushIfFull();
  }
  out += "CELL_TYPES ";
  text::appendInt(out, static_cast<long long>(cells));
  out.push_back('\n');
  for (std::size_t face = 0; face < faces; ++face) {
    const int size = geometry.faceOffsets[face + 1] - geometry.faceOffsets[face];
    // The same types as in writeStepVtu(), in the same order as the cells above.
    out += size == 3 ? "5\n" : size == 4 ? "9\n" : "7\n";
    file.flushIfFull();
  }
  for (std::size_t edge = 0; edge < edges; ++edge) out += "3\n", file.flushIfFull();
  auto arrays = [&](const std::vector<OutArray>& list, bool onPoints) {
    for (const OutArray& array : list) {
      const std::vector<double> values = tuplesOf(mesh, array, onPoints);
      // A legacy name is one token of its line, so it is written encoded; the reader undoes this
      // with decodedName(). Scalars need the LOOKUP_TABLE line, vectors have none.
      out += array.scalar ? "SCALARS " + encodedName(array.name) + " double 1\nLOOKUP_TABLE default\n"
                          : "VECTORS " + encodedName(array.name) + " double\n";
      const std::size_t width = array.scalar ? 1 : 3;
      for (std::size_t at = 0; at < values.size(); ++at) {
        text::appendDouble(out, values[at]);
        // Ends the line after each whole tuple: for vectors after values 3, 6, 9, for scalars
        // after each value.
        out.push_back((at + 1) % width == 0 ? '\n' : ' ');
        file.flushIfFull();
      }
    }
  };
  // The section line is written only when arrays follow it, and its count must match the tuples
  // that tuplesOf() returns.
  if (!step.points.empty()) {
    out += "POINT_DATA ";
    text::appendInt(out, static_cast<long long>(points));
    out.push_back('\n');
    arrays(step.points, true);
  }
  if (!step.cells.empty()) {
    out += "CELL_DATA ";
    text::appendInt(out, static_cast<long long>(cells));
    out.push_back('\n');
    arrays(step.cells, false);
  }
  file.commit();
}

} // namespace kivo::vtk
