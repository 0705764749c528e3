// Writing a mesh as binary little-endian PLY in one buffered pass: geometry as
// the usual vertex, face and edge elements, dataset groups as properties of
// those elements with the header notes described in ply.cpp.
#include "ply_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace kivo::ply {

namespace {

// PLY data is written little-endian whatever the host. On a little-endian host, or for one-byte
// types, the value passes through unchanged; otherwise its bytes are reversed through a byte
// array, which works for doubles as well as integers.
template <typename T>
T littleEndian(T value) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof value);
    std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(&value, bytes, sizeof value);
  }
  return value;
}

// Copies with memcpy because the target need not be aligned. A triangle with a one-byte count puts
// its first index at offset 1 of the record.
template <typename T>
void store(char* at, T value) {
  value = littleEndian(value);
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
void put(AtomicFile& file, T value) {
  store(file.append(sizeof value), value);
}

// On a little-endian host the array already has the file's byte layout and is copied whole. The
// count check keeps a possibly null source of an empty array away from memcpy.
template <typename T>
void putAll(AtomicFile& file, const T* values, std::size_t count) {
  char* out = file.append(count * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (count > 0) std::memcpy(out, values, count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) store(out + i * sizeof(T), values[i]);
  }
}

// Where one property's values come from, record by record. The pointers borrow from the mesh and
// its datasets, which must stay loaded and unchanged until the records are written. Levels and
// VolumeValues have no fixed stride, so they keep running positions and can only be written once,
// in record order.
struct OutColumn {
  enum Kind { Doubles, Ints, FaceIndices, Levels, VolumeValues };
  Kind kind = Doubles;
  const double* doubles = nullptr; // Doubles: record i is doubles[i * stride]
  const int* ints = nullptr;       // Ints: record i is ints[i * stride]
  std::size_t stride = 1;
  const KIVO_Dataset* dataset = nullptr; // Levels, VolumeValues
  std::size_t components = 1;
  std::size_t nextLevel = 0, nextValue = 0; // running positions in the dataset
};

// One PLY element as planned. The declarations text and the columns must list the same properties
// in the same order, because a record in the file is nothing but its columns' bytes one after
// another.
struct OutElement {
  std::string name;
  std::size_t count = 0;
  std::string declarations;
  std::vector<OutColumn> columns;
  std::unordered_set<std::string> names; // property names taken
};

// These words go into the group notes of the header, so changing one changes the file format.
const char* locationName(KIVO_DataLocation location) {
  switch (location) {
  case DataOnVertices: return "vertices";
  case DataOnFaces: return "faces";
  case DataOnEdges: return "edges";
  default: return "volumes";
  }
}

// Space is excluded along with control characters, since a property name containing one would
// split its header line into too many words. Bytes of 0x80 and above fail too, whether char is
// signed or not.
bool isPrintable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A comment or obj_info value that plain header lines give back exactly.
bool fitsPlainLines(std::string_view value, bool comment) {
  // Checks the value line by line, since each line becomes a header line of its own. An empty
  // value counts as one empty line and fits.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find('\n', start);
    std::string_view line = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for (char c : line)
      if (c < 0x20 || c >= 0x7f) return false;
    if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) return false;
    // Such a comment would look like one of the notes this writer adds itself, which all begin
    // with "comment kivo", so it has to be coded instead. A word that merely starts the same way,
    // as in "kivos", is accepted.
    if (comment && (line == "kivo" || line.starts_with("kivo "))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

class MeshWriter {
public:
  explicit MeshWriter(const KIVO_Mesh& mesh) : mesh_(mesh) {}

  // Planning comes first and runs every size check, so a mismatched dataset fails before the
  // output file is opened. The plan also completes the header, which has to precede the records.
  // The notes and column lists only grow, so one instance serves one write.
  void write(const std::string& path) {
    planGeometry();
    for (std::size_t g = 0; g < mesh_.groups.size(); ++g) planGroup(static_cast<int>(g), *mesh_.groups[g]);

    // Some readers know only vertex and face elements: the edge element is
    // declared only when there is something to keep in it.
    if (elements_[2].count == 0 && elements_[2].columns.size() == 2) elements_.pop_back();

    std::string header = "ply\nformat binary_little_endian 1.0\n";
    header += notes_;
    for (const OutElement& element : elements_) {
      header += "element " + element.name + " ";
      text::appendInt(header, static_cast<long long>(element.count));
      header += "\n" + element.declarations;
    }
    header += "end_header\n";

    AtomicFile file(path);
    file.write(header);
    // Records follow in the order in which the header declared their elements, which PLY requires
    // since the data carries no markers.
    for (OutElement& element : elements_) writeRecords(element, file);
    file.commit();
  }

private:
  OutElement& faceElement() { return elements_[1]; }
  // Volume data goes to the face element, where each face holds its column of volumes as lists.
  // The indices rely on the order set up in planGeometry.
  OutElement& elementFor(KIVO_DataLocation location) {
    return elements_[location == DataOnVertices ? 0 : location == DataOnEdges ? 2 : 1];
  }

  // The one place where properties are added, keeping the header text, the taken names and the
  // columns in step.
  static void declare(OutElement& element, const std::string& declaration, const std::string& name, OutColumn column) {
    element.declarations += "property " + declaration + " " + name + "\n";
    element.names.insert(name);
    element.columns.push_back(column);
  }

  void planGeometry() {
    // All three elements are created at once, so the references taken here stay valid while
    // columns are added. Vertices, faces and edges must keep positions 0, 1 and 2.
    elements_.resize(3);
    OutElement& vertices = elements_[0];
    vertices.name = "vertex";
    vertices.count = static_cast<std::size_t>(mesh_.vertexCount());
    // The three columns share one interleaved array: stride 3, each starting at its own axis, so y
    // of vertex 4 is entry 13. With no vertices the pointer is not advanced, as it may be null.
    for (int axis = 0; axis < 3; ++axis)
      declare(vertices, "double", std::string(1, static_cast<char>('x' + axis)),
              {OutColumn::Doubles, mesh_.geometry().vertices.data() + (vertices.count ? axis : 0), nullptr, 3});

    OutElement& faces = elements_[1];
    faces.name = "face";
    faces.count = static_cast<std::size_t>(mesh_.faceCount());
    // A uchar count holds up to 255 vertices; larger faces need a wider count.
    declare(faces, mesh_.largestFace() > 255 ? "list int int" : "list uchar int", "vertex_indices",
            {OutColumn::FaceIndices});
    // Other PLY files use this name for the same list. Reserving it makes a face group called
    // vertex_index go out coded rather than pass for the face indices.
    faces.names.insert("vertex_index");

    OutElement& edges = elements_[2];
    edges.name = "edge";
    edges.count = static_cast<std::size_t>(mesh_.edgeCount());
    declare(edges, "int", "vertex1", {OutColumn::Ints, nullptr, mesh_.geometry().edgeStarts.data(), 1});
    declare(edges, "int", "vertex2", {OutColumn::Ints, nullptr, mesh_.geometry().edgeEnds.data(), 1});

    if (!mesh_.projection.empty()) notes_ += "comment kivo crs " + encodeText(mesh_.projection) + "\n";
    for (const auto& [key, value] : mesh_.metadata.entries()) {
      const bool comment = key == "comment";
      // A value of two lines, "a" and "b", under the key comment becomes "comment a" and "comment
      // b". Any other key, or a value that would not survive as plain lines, is coded as a meta
      // note.
      if ((comment || key == "obj_info") && fitsPlainLines(value, comment)) {
        std::size_t start = 0;
        for (;;) {
          std::size_t end = value.find('\n', start);
          std::string_view line(value.data() + start, (end == std::string::npos ? value.size() : end) - start);
          notes_ += key;
          // An empty line is written as the bare key, without a trailing space.
          if (!line.empty()) notes_ += " ";
          notes_ += line;
          notes_ += "\n";
          if (end == std::string::npos) break;
          start = end + 1;
        }
      } else {
        notes_ += "comment kivo meta " + encodeText(key) + " " + encodeText(value) + "\n";
      }
    }
  }

  // A group kept as one property named after it, which other PLY readers see as an ordinary attribute.
  bool isPlain(const KIVO_DatasetGroup& group) {
    // A vector group or one with several steps needs more than one property, and volume data needs
    // lists, so none of them can be a single property.
    if (!group.scalar || group.datasets.size() != 1 || group.location == DataOnVolumes) return false;
    if (group.name.empty() || !isPrintable(group.name)) return false;
    // Names such as "kivo3" are refused because they could collide with those made by
    // stepPropertyName; "kivo" and "kivox" pass.
    if (group.name.size() > 4 && group.name.starts_with("kivo") && group.name[4] >= '0' && group.name[4] <= '9')
      return false; // the names of coded groups
    // A scalar vertex group named "x" is coded, as is the second of two groups with the same name
    // on the same element.
    return !elementFor(group.location).names.contains(group.name);
  }

  [[noreturn]] static void mismatch(const KIVO_DatasetGroup& group, std::size_t step, const std::string& what) {
    fail(Err_IncompatibleDataset, "dataset " + std::to_string(step) + " of group " + group.name + ": " + what);
  }

  // Adds the group's notes to the header and its columns to the elements, after checking that each
  // dataset's arrays have the sizes the write loops will read. Those loops do no bounds checks of
  // their own.
  void planGroup(int index, const KIVO_DatasetGroup& group) {
    // Loading comes before anything else because the checks and column pointers below use the
    // arrays directly.
    for (const auto& dataset : group.datasets)
      if (!dataset->ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
    // Decided once, before any column is declared: after declare has taken the group's name,
    // isPlain would answer false.
    const bool plain = isPlain(group);
    const std::size_t steps = group.datasets.size();
    notes_ += "comment kivo group ";
    text::appendInt(notes_, index);
    notes_ += std::string(" ") + locationName(group.location) + (group.scalar ? " scalar " : " vector ");
    text::appendInt(notes_, static_cast<long long>(steps));
    notes_ += (plain ? " plain " : " coded ") + encodeText(group.name) + "\n";
    // Compares bits rather than values, so a time of -0.0 counts as non-zero and its sign is kept.
    // The note is left out only if every time is exactly +0.0; otherwise it lists all of them,
    // zeros included.
    const bool timesAreZero = std::all_of(group.datasets.begin(), group.datasets.end(), [](const auto& dataset) {
      return std::bit_cast<std::uint64_t>(dataset->time) == 0;
    });
    if (!timesAreZero) {
      notes_ += "comment kivo times ";
      text::appendInt(notes_, index);
      for (const auto& dataset : group.datasets) {
        notes_ += ' ';
        text::appendDouble(notes_, dataset->time);
      }
      notes_ += '\n';
    }
    if (!group.referenceTime.empty()) {
      notes_ += "comment kivo reftime ";
      text::appendInt(notes_, index);
      notes_ += ' ';
      notes_ += encodeText(group.referenceTime);
      notes_ += '\n';
    }
    for (const auto& [key, value] : group.metadata.entries()) {
      notes_ += "comment kivo gmeta ";
      text::appendInt(notes_, index);
      notes_ += ' ';
      notes_ += encodeText(key);
      notes_ += ' ';
      notes_ += encodeText(value);
      notes_ += '\n';
    }

    const std::size_t components = static_cast<std::size_t>(group.components());
    const std::size_t faces = faceElement().count;
    for (std::size_t step = 0; step < steps; ++step) {
      const KIVO_Dataset& dataset = *group.datasets[step];
      const int s = static_cast<int>(step);
      if (group.location == DataOnVolumes) {
        if (dataset.levelCounts.size() != faces) mismatch(group, step, "level counts do not match the faces");
        std::size_t volumes = 0;
        for (int levels : dataset.levelCounts) {
          if (levels < 0) mismatch(group, step, "negative level count");
          volumes += static_cast<std::size_t>(levels);
        }
        // A face with n volumes has n + 1 level values, its boundaries from end to end. Two faces
        // with 2 and 3 volumes make 5 volumes and 7 level values, and a vector dataset then holds
        // 10 values.
        if (dataset.levelValues.size() != volumes + faces)
          mismatch(group, step, "level values do not match the level counts");
        if (dataset.values.size() != volumes * components) mismatch(group, step, "values do not match the volumes");
        OutElement& element = faceElement();
        declare(element, "list int double", stepPropertyName(index, s, "_levels"),
                {OutColumn::Levels, nullptr, nullptr, 1, &dataset, components});
        declare(element, "list int double", stepPropertyName(index, s, "_values"),
                {OutColumn::VolumeValues, nullptr, nullptr, 1, &dataset, components});
      } else {
        OutElement& element = elementFor(group.location);
        if (dataset.values.size() != element.count * components)
          mismatch(group, step,
                   std::to_string(dataset.values.size() / components) + " values for " + std::to_string(element.count) +
                       " elements");
        const double* values = dataset.values.data();
        if (plain) {
          declare(element, "double", group.name, {OutColumn::Doubles, values, nullptr, 1});
        } else if (group.scalar) {
          declare(element, "double", stepPropertyName(index, s, ""), {OutColumn::Doubles, values, nullptr, 1});
        } else {
          // x and y are interleaved, so both columns use stride 2 and y starts one entry later.
          // The null check avoids offsetting the pointer of an empty dataset.
          declare(element, "double", stepPropertyName(index, s, "_x"), {OutColumn::Doubles, values, nullptr, 2});
          declare(element, "double", stepPropertyName(index, s, "_y"),
                  {OutColumn::Doubles, values ? values + 1 : nullptr, nullptr, 2});
        }
      }
      // Activity is kept per face whatever the group's location, so the flags of a vertex group
      // also become a face property. A plain group uses the coded name for them as well.
      if (!dataset.active.empty()) {
        if (dataset.active.size() != faces) mismatch(group, step, "active flags do not match the faces");
        declare(faceElement(), "int", stepPropertyName(index, s, "_active"),
                {OutColumn::Ints, nullptr, dataset.active.data(), 1});
      }
    }
  }

  // Records that all have one size are laid out a block at a time, column by
  // column; false when the element has lists of varying sizes.
  bool writeBlocks(const OutElement& element, AtomicFile& file) {
    // The same threshold chose the declared count type in planGeometry and must stay equal to it,
    // or the records would not match the header.
    const bool wideCounts = mesh_.largestFace() > 255;
    std::size_t recordSize = 0, faceSize = 0;
    // Every column is examined before a byte is written, so on false writeRecords can still start
    // from record 0.
    for (const OutColumn& column : element.columns) {
      switch (column.kind) {
      case OutColumn::Doubles: recordSize += sizeof(double); break;
      case OutColumn::Ints: recordSize += sizeof(int); break;
      case OutColumn::FaceIndices:
        faceSize = static_cast<std::size_t>(mesh_.commonFaceSize());
        if (faceSize == 0) return false; // faces of several sizes, or none
        // Triangles take 1 + 12 = 13 bytes; faces of 300 vertices take 4 + 1200 = 1204.
        recordSize += (wideCounts ? sizeof(std::int32_t) : 1) + faceSize * sizeof(int);
        break;
      default: return false;
      }
    }
    if (recordSize == 0) return true;
    // Blocks of about a megabyte per thread, each thread filling a stretch of
    // the block's records. Two buffers take turns: a block is written while
    // the next one is filled. Every byte of a block is filled before it is
    // written, so the buffers start uninitialised.
    const std::size_t threads = parallel::workersFor(element.count * recordSize, std::size_t{1} << 20);
    // With 4 threads and 24-byte records a block holds 4194304 / 24 = 174762 records. A small
    // element gets buffers of its own size, and a record larger than the whole block still gets
    // room for one.
    const std::size_t block = std::max<std::size_t>(1, std::min(element.count, (threads << 20) / recordSize));
    const std::unique_ptr<char[]> firstBuffer = std::make_unique_for_overwrite<char[]>(block * recordSize);
    const std::unique_ptr<char[]> secondBuffer = std::make_unique_for_overwrite<char[]>(block * recordSize);
    char* const buffers[2] = {firstBuffer.get(), secondBuffer.get()};
    std::size_t pending = 0; // bytes of the block filled last, not yet written
    for (std::size_t first = 0, turn = 0; first < element.count; first += block, turn ^= 1) {
      const std::size_t count = std::min(block, element.count - first);
      char* records = buffers[turn];
      const char* filled = buffers[turn ^ 1];
      // With a block before to write, item 0 writes it: items are taken in
      // order, so the write starts first and runs beside the filling. A small
      // element stays on the calling thread.
      const std::size_t writes = pending > 0 ? 1 : 0;
      // The round must be finished before the buffers swap: the next one refills the buffer
      // written here, and pending is overwritten just below.
      parallel::runAll(
          threads + writes,
          [&](std::size_t item) {
            if (item < writes) return file.write(filled, pending);
            const std::size_t part = item - writes;
            // Neighbouring parts share their bounds, so no record is skipped or filled twice. 10
            // records over 4 threads split into 0-2, 2-5, 5-7 and 7-10, ends excluded.
            const std::size_t begin = count * part / threads, end = count * (part + 1) / threads;
            fillRecords(element, records + begin * recordSize, recordSize, faceSize, wideCounts, first + begin,
                        end - begin);
          },
          threads == 1 ? 1 : threads + 1);
      pending = count * recordSize;
    }
    // The loop writes each block one turn late, which leaves the last one. With 10 records in
    // blocks of 4, the last block is number 2 and lies in buffer 0. For an empty element pending
    // is 0 and the index is not computed.
    if (pending > 0) file.write(buffers[(element.count - 1) / block % 2], pending);
    return true;
  }

  // Lays out `count` records of the element from record `first` on, column
  // by column over pieces of records small enough to stay in the cache.
  void fillRecords(const OutElement& element, char* records, std::size_t recordSize, std::size_t faceSize,
                   bool wideCounts, std::size_t first, std::size_t count) const {
    // 32 KiB of records at a time, or 1365 records of 24 bytes; at least one, so the loop advances
    // even when a record is larger than that.
    const std::size_t piece = std::max<std::size_t>(1, (std::size_t{32} << 10) / recordSize);
    for (std::size_t done = 0; done < count; done += piece)
      fillPiece(element, records + done * recordSize, recordSize, faceSize, wideCounts, first + done,
                std::min(piece, count - done));
  }

  void fillPiece(const OutElement& element, char* records, std::size_t recordSize, std::size_t faceSize,
                 bool wideCounts, std::size_t first, std::size_t count) const {
    // Position of the current column within a record. It must advance by the same sizes that
    // writeBlocks added up for recordSize, otherwise columns would overlap or leave bytes
    // unfilled.
    std::size_t offset = 0;
    for (const OutColumn& column : element.columns) {
      char* out = records + offset;
      switch (column.kind) {
      case OutColumn::Doubles:
        for (std::size_t i = 0; i < count; ++i)
          store(out + i * recordSize, column.doubles[(first + i) * column.stride]);
        offset += sizeof(double);
        break;
      case OutColumn::Ints:
        for (std::size_t i = 0; i < count; ++i) store(out + i * recordSize, column.ints[(first + i) * column.stride]);
        offset += sizeof(int);
        break;
      default: { // face indices, all faces of faceSize vertices
        // Since all faces have the same size, a face's indices are found by multiplying: triangle
        // 100 starts at index 300. No offsets are needed.
        const int* indices = mesh_.geometry().faceIndices.data() + first * faceSize;
        for (std::size_t i = 0; i < count; ++i) {
          char* record = out + i * recordSize;
          if (wideCounts) store(record, static_cast<std::int32_t>(faceSize));
          else *record = static_cast<char>(faceSize);
          record += wideCounts ? sizeof(std::int32_t) : 1;
          for (std::size_t k = 0; k < faceSize; ++k) store(record + k * sizeof(int), indices[i * faceSize + k]);
        }
        offset += (wideCounts ? sizeof(std::int32_t) : 1) + faceSize * sizeof(int);
        break;
      }
      }
    }
  }

  // Falls back to writing record by record when sizes vary. The element is not const because the
  // list columns advance their running positions.
  void writeRecords(OutElement& element, AtomicFile& file) {
    if (writeBlocks(element, file)) return;
    const kivo::GeometryVectors& geometry = mesh_.geometry();
    const bool wideCounts = mesh_.largestFace() > 255;
    for (std::size_t i = 0; i < element.count; ++i) {
      for (OutColumn& column : element.columns) {
        switch (column.kind) {
        case OutColumn::Doubles: put(file, column.doubles[i * column.stride]); break;
        case OutColumn::Ints: put(file, column.ints[i * column.stride]); break;
        case OutColumn::FaceIndices: {
          // Each face ends where the next begins, so the offsets hold one entry more than there
          // are faces. With offsets 0, 3, 7, face 1 starts at 3 and has 4 vertices.
          const int begin = geometry.faceOffsets[i], size = geometry.faceOffsets[i + 1] - begin;
          if (wideCounts) put(file, static_cast<std::int32_t>(size));
          else put(file, static_cast<std::uint8_t>(size));
          putAll(file, geometry.faceIndices.data() + begin, static_cast<std::size_t>(size));
          break;
        }
        case OutColumn::Levels:
        case OutColumn::VolumeValues: {
          const KIVO_Dataset& dataset = *column.dataset;
          const std::size_t levels = static_cast<std::size_t>(dataset.levelCounts[i]);
          const bool levelValues = column.kind == OutColumn::Levels;
          // A face with 3 volumes in a vector group writes 4 level values and 6 volume values. One
          // with no volumes still writes its single level value, next to an empty values list.
          const std::size_t count = levelValues ? levels + 1 : levels * column.components;
          // A reference, so the addition below moves the column on to the next face's stretch of
          // the dataset.
          std::size_t& next = levelValues ? column.nextLevel : column.nextValue;
          const double* source = (levelValues ? dataset.levelValues.data() : dataset.values.data());
          put(file, static_cast<std::int32_t>(count));
          putAll(file, source + next, count);
          next += count;
          break;
        }
        }
      }
    }
  }

  // Held by reference, as are the arrays the columns point into, so the mesh must outlive the
  // writer.
  const KIVO_Mesh& mesh_;
  std::vector<OutElement> elements_;
  std::string notes_;
};

} // namespace

void writeMesh(const KIVO_Mesh& mesh, const std::string& path) { MeshWriter(mesh).write(path); }

} // namespace kivo::ply
