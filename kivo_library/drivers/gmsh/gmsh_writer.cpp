// Writes a mesh as MSH 4.1, ASCII or binary (native byte order, which the
// byte-order mark records): vertices as nodes tagged 1..n, faces as elements
// tagged 1..f (triangles and quadrangles), edges as lines tagged f+1..f+e,
// and the dataset groups as views.
#include "gmsh_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::gmsh {

namespace {

// Element type numbers as MSH defines them. writeElements puts them in the header of each block,
// so they must match the format and cannot be renumbered freely.
constexpr int lineType = 1, triangleType = 2, quadrangleType = 3;

// Fields in the file's encoding, appended to the file's buffer: raw binary,
// or text separated by blanks with one record per line. Text lines are the
// same in both encodings.
class Output {
public:
  // Appends straight into the file's own buffer, which is held by reference, so the AtomicFile has
  // to outlive this object.
  Output(AtomicFile& file, bool binary) : file_(&file), binary_(binary), buffer_(file.buffer()) {}
  // Text records formatted into a block of their own.
  explicit Output(std::string& text) : file_(nullptr), binary_(false), buffer_(text) {}

  void text(std::string_view text) {
    buffer_.append(text);
    flushIfFull();
  }
  // For the header values of data sections, which stay text in a binary file too; that is why this
  // ignores binary_ and ends the line itself.
  void textNumber(double value) {
    text::appendDouble(buffer_, value);
    buffer_.push_back('\n');
  }
  void textInteger(long long value) {
    text::appendInt(buffer_, value);
    buffer_.push_back('\n');
  }

  void size(std::uint64_t value) {
    // Counts and the tags of nodes and elements take eight bytes in binary, in agreement with the
    // 8 in the $MeshFormat line. Entity tags and dimensions go through integer() as four bytes, so
    // swapping the two calls would shift everything a reader sees afterwards.
    if (binary_) return raw(value);
    text::appendInt(buffer_, static_cast<long long>(value));
    buffer_.push_back(' ');
  }
  void integer(int value) {
    if (binary_) return raw(static_cast<std::int32_t>(value));
    text::appendInt(buffer_, value);
    buffer_.push_back(' ');
  }
  void real(double value) {
    if (binary_) return raw(value);
    text::appendDouble(buffer_, value);
    buffer_.push_back(' ');
  }
  void reals(const double* values, std::size_t count) {
    if (binary_) {
      // Copies the whole array in one append before the buffer is checked, so a call for n nodes
      // adds 24 * n bytes at once.
      buffer_.append(reinterpret_cast<const char*>(values), count * sizeof(double));
      return flushIfFull();
    }
    for (std::size_t i = 0; i < count; ++i) real(values[i]);
  }
  // Ends a record: a line in text, nothing in binary.
  void endRecord() {
    // Each text field leaves a blank behind it, and the last one is turned into the line end: "1 2
    // " becomes "1 2\n". This works because the text branches of size, integer and reals do not
    // flush, so the blank is still in the buffer.
    if (!binary_) {
      if (!buffer_.empty() && buffer_.back() == ' ') buffer_.back() = '\n';
      else buffer_.push_back('\n');
    }
    flushIfFull();
  }
  void endSection(std::string_view name) {
    // Binary records end without a line break, so one is added here to put the $End marker at the
    // start of a line.
    if (binary_) buffer_.push_back('\n');
    buffer_ += "$End";
    buffer_ += name;
    buffer_ += '\n';
    flushIfFull();
  }
  template <typename T>
  void raw(T value) {
    // Copies the value's bytes in native order and does not check the buffer; the endRecord or
    // text call that follows does that.
    buffer_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }

private:
  void flushIfFull() {
    if (file_) file_->flushIfFull();
  }
  // Null for a text block, which then just grows until its owner passes it on.
  AtomicFile* file_;
  bool binary_;
  std::string& buffer_;
};

// Names are quoted on a line of their own: readers take the name up to the
// next double quote, so its own double quotes become single ones.
std::string quoted(const std::string& name) { return text::quoteName(name, text::NameQuotes::Double); }

// NaN fails the comparisons and so is no tag. The upper bound makes the later cast to int exact:
// 3.0 passes, while 0, 3.5 and 3e9 do not.
bool isPhysicalTag(double value) { return value >= 1 && value <= INT32_MAX && value == std::floor(value); }

// The physical tag named by a metadata key, 0 when the key is not a tag.
int physicalTagOfKey(const std::string& key) {
  int tag = 0;
  // Converting back and comparing admits only the plain decimal form: "7" gives 7, while "07"
  // gives 0. Two different keys therefore cannot name the same tag.
  return text::parseInt(key, tag) && tag >= 1 && std::to_string(tag) == key ? tag : 0;
}

// Geometric entities of one dimension: the elements of each entity share
// its physical tags.
struct Entities {
  // The groups "Physical", "Physical 2", ... that the entities' tags hold.
  std::vector<const KIVO_DatasetGroup*> physicals;
  // Entity tag t has its list at index t - 1. The length of this vector is also the number of
  // entities, and computeBoxes sizes boxes from it.
  std::vector<std::vector<int>> physicalTags; // per entity
  std::vector<int> entityOf;                  // per element, 1-based entity tag
  std::vector<std::array<double, 6>> boxes;
};

// The physical group of a level ("Physical", then "Physical 2", ...) when
// entities can hold it: one scalar step of tags or NaN, NaN where the level
// before has none, and at least one tag.
const KIVO_DatasetGroup* physicalLevel(const KIVO_Mesh& mesh, KIVO_DataLocation location, std::size_t elements,
                                       const KIVO_DatasetGroup* previous, std::size_t level) {
  const std::string name =
      level == 0 ? std::string(physicalGroupName) : std::string(physicalGroupName) + " " + std::to_string(level + 1);
  for (const auto& group : mesh.groups) {
    if (group->location != location || group->name != name || !group->scalar || group->datasets.size() != 1) continue;
    KIVO_Dataset& dataset = *group->datasets.front();
    // The values may not be in memory yet, so they are loaded before any of the checks below looks
    // at them.
    if (!dataset.ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
    const auto& values = dataset.values;
    if (values.size() != elements) continue;
    // An entity cannot mark an element as inactive, so a group with a zero flag is refused here
    // and writeGroup later writes it as a view.
    if (std::any_of(dataset.active.begin(), dataset.active.end(), [](int flag) { return flag == 0; })) continue;
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isnan(v) || isPhysicalTag(v); }))
      continue;
    if (std::all_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) continue;
    // Tags are listed per element up to the first NaN, so a tag at this level below a NaN in the
    // previous one would be lost. Such a group is passed over and the search goes on.
    if (previous) {
      const auto& before = previous->datasets.front()->values;
      bool nested = true;
      for (std::size_t element = 0; element < elements && nested; ++element)
        nested = std::isnan(values[element]) || !std::isnan(before[element]);
      if (!nested) continue;
    }
    return group.get();
  }
  return nullptr;
}

// One entity per distinct list of physical tags; a single entity without
// tags when there is no physical group.
Entities planEntities(const KIVO_Mesh& mesh, KIVO_DataLocation location, int elementCount) {
  Entities plan;
  if (elementCount == 0) return plan;
  const std::size_t elements = static_cast<std::size_t>(elementCount);
  // Each level found becomes the "previous" of the next search, and the number found so far picks
  // the next name. The chain ends at the first gap, so a "Physical 3" without a usable "Physical
  // 2" stays an ordinary dataset group.
  for (const KIVO_DatasetGroup* level = nullptr;
       (level = physicalLevel(mesh, location, elements, level, plan.physicals.size())) != nullptr;)
    plan.physicals.push_back(level);
  // Entity 1 is the right answer for all elements when there is no physical group; otherwise the
  // loop below overwrites each entry.
  plan.entityOf.resize(elements, 1);
  if (plan.physicals.empty()) {
    plan.physicalTags.emplace_back();
    return plan;
  }
  // Entities are numbered in the order their tag list first appears. With level one holding 5, 5,
  // NaN and level two holding 8, NaN, NaN, the lists are {5, 8}, {5} and {}, which become entities
  // 1, 2 and 3.
  std::map<std::vector<int>, int> entityOfTags;
  std::vector<int> tags;
  for (std::size_t element = 0; element < elements; ++element) {
    tags.clear();
    for (const KIVO_DatasetGroup* level : plan.physicals) {
      const double value = level->datasets.front()->values[element];
      // Nothing follows a NaN, since physicalLevel accepted each further level only if it was
      // nested in the one before.
      if (std::isnan(value)) break;
      tags.push_back(static_cast<int>(value));
    }
    auto [entry, added] = entityOfTags.try_emplace(tags, static_cast<int>(plan.physicalTags.size()) + 1);
    if (added) plan.physicalTags.push_back(tags);
    plan.entityOf[element] = entry->second;
  }
  return plan;
}

// Fills one box per entity as minimum x, y, z followed by maximum x, y, z, from the vertices of
// its elements. Needs physicalTags to be final, because that sets the number of boxes.
void computeBoxes(const KIVO_Mesh& mesh, Entities& plan, bool faces) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // Starts from an inverted box so that the first vertex sets both ends.
  plan.boxes.assign(plan.physicalTags.size(), {infinity, infinity, infinity, -infinity, -infinity, -infinity});
  const kivo::GeometryVectors& geometry = mesh.geometry();
  auto include = [&](std::size_t entity, int vertex) {
    const double* xyz = geometry.vertices.data() + 3 * static_cast<std::size_t>(vertex);
    auto& box = plan.boxes[entity];
    for (int axis = 0; axis < 3; ++axis) {
      box[static_cast<std::size_t>(axis)] = std::min(box[static_cast<std::size_t>(axis)], xyz[axis]);
      box[static_cast<std::size_t>(axis) + 3] = std::max(box[static_cast<std::size_t>(axis) + 3], xyz[axis]);
    }
  };
  for (std::size_t element = 0; element < plan.entityOf.size(); ++element) {
    const std::size_t entity = static_cast<std::size_t>(plan.entityOf[element] - 1);
    if (faces) {
      for (int at = geometry.faceOffsets[element]; at < geometry.faceOffsets[element + 1]; ++at)
        include(entity, geometry.faceIndices[static_cast<std::size_t>(at)]);
    } else {
      include(entity, geometry.edgeStarts[element]);
      include(entity, geometry.edgeEnds[element]);
    }
  }
  // A box still inverted had no vertices, as for the surface added to a mesh of vertices alone. It
  // is set to zeros so that no infinities reach the file.
  for (auto& box : plan.boxes)
    if (box[0] > box[3]) box = {0, 0, 0, 0, 0, 0};
}

class Writer {
public:
  Writer(const KIVO_Mesh& mesh, AtomicFile& file, bool binary) : mesh_(mesh), out_(file, binary), binary_(binary) {}

  void write() {
    // Faces are scanned one by one only when the largest exceeds four vertices, to name the first
    // offender. This happens before anything is appended to the output.
    if (mesh_.largestFace() > 4)
      for (int face = 0; face < mesh_.faceCount(); ++face)
        if (mesh_.faceSize(face) > 4)
          fail(Err_IncompatibleMesh, "face " + std::to_string(face) + " has " + std::to_string(mesh_.faceSize(face)) +
                                         " vertices; MSH faces are triangles and quadrangles");
    surfaces_ = planEntities(mesh_, DataOnFaces, mesh_.faceCount());
    curves_ = planEntities(mesh_, DataOnEdges, mesh_.edgeCount());
    // Nodes sit on a surface; a mesh of vertices alone gets an empty one.
    if (surfaces_.physicalTags.empty() && curves_.physicalTags.empty() && mesh_.vertexCount() > 0)
      surfaces_.physicalTags.emplace_back();
    // Boxes come after the placeholder surface is added, since writeEntities reads one box for
    // each entry of physicalTags.
    computeBoxes(mesh_, surfaces_, true);
    computeBoxes(mesh_, curves_, false);

    out_.text(binary_ ? "$MeshFormat\n4.1 1 8\n" : "$MeshFormat\n4.1 0 8\n");
    if (binary_) {
      // The byte-order mark: a reader on a machine of the other order sees 16777216 instead of 1
      // and knows it has to swap.
      out_.raw(std::int32_t{1});
      out_.text("\n");
    }
    out_.text("$EndMeshFormat\n");
    // Names and entities precede nodes and elements because the blocks of those sections refer to
    // entities by dimension and tag.
    writePhysicalNames();
    writeEntities();
    writeNodes();
    writeElements();
    for (const auto& group : mesh_.groups) writeGroup(*group);
  }

private:
  void writePhysicalNames() {
    // Holds the addresses of metadata entries, so the metadata must stay unchanged until the text
    // has been built.
    std::vector<std::pair<int, const std::pair<std::string, std::string>*>> names;
    for (const auto& [plan, dimension] : {std::pair{&curves_, 1}, std::pair{&surfaces_, 2}}) {
      if (plan->physicals.empty()) continue;
      for (const auto& entry : plan->physicals.front()->metadata.entries())
        if (physicalTagOfKey(entry.first) > 0) names.emplace_back(dimension, &entry);
    }
    if (names.empty()) return;
    std::string text = "$PhysicalNames\n" + std::to_string(names.size()) + "\n";
    for (const auto& [dimension, entry] : names)
      text += std::to_string(dimension) + " " + entry->first + " " + quoted(entry->second) + "\n";
    text += "$EndPhysicalNames\n";
    out_.text(text);
  }

  void writeEntities() {
    out_.text("$Entities\n");
    // The counts stand for points, curves, surfaces and volumes in that order, and the loop below
    // has to write the entities in the same order.
    out_.size(0);
    out_.size(curves_.physicalTags.size());
    out_.size(surfaces_.physicalTags.size());
    out_.size(0);
    out_.endRecord();
    for (const Entities* plan : {&curves_, &surfaces_}) {
      for (std::size_t entity = 0; entity < plan->physicalTags.size(); ++entity) {
        out_.integer(static_cast<int>(entity) + 1);
        out_.reals(plan->boxes[entity].data(), 6);
        const std::vector<int>& physicals = plan->physicalTags[entity];
        out_.size(physicals.size());
        for (int physical : physicals) out_.integer(physical);
        out_.size(0); // no bounding entities
        out_.endRecord();
      }
    }
    out_.endSection("Entities");
  }

  void writeNodes() {
    const std::uint64_t count = static_cast<std::uint64_t>(mesh_.vertexCount());
    out_.text("$Nodes\n");
    // The header gives the number of blocks, the number of nodes, and the lowest and highest tag:
    // five vertices give 1 5 1 5, none give 0 0 0 0.
    out_.size(count > 0 ? 1 : 0);
    out_.size(count);
    out_.size(count > 0 ? 1 : 0);
    out_.size(count);
    out_.endRecord();
    if (count > 0) {
      const bool onSurface = !surfaces_.physicalTags.empty();
      // All nodes go into one block on entity 1 of a dimension that has one. write() makes sure
      // that a surface or a curve exists whenever there are vertices.
      out_.integer(onSurface ? 2 : 1);
      out_.integer(1);
      out_.integer(0);
      out_.size(count);
      out_.endRecord();
      // The format wants all tags of a block first and all coordinates after them, hence two
      // passes over the vertices.
      records(count, [](Output& out, std::size_t vertex) {
        out.size(vertex + 1);
        out.endRecord();
      });
      if (binary_) {
        out_.reals(mesh_.geometry().vertices.data(), 3 * count);
      } else {
        const double* xyz = mesh_.geometry().vertices.data();
        records(count, [xyz](Output& out, std::size_t vertex) {
          out.reals(xyz + 3 * vertex, 3);
          out.endRecord();
        });
      }
    }
    out_.endSection("Nodes");
  }

  // Blocks are runs of elements of one entity and type, so that the
  // elements keep their order.
  void writeElements() {
    struct Block {
      int dimension, entity, type;
      std::size_t first, count;
    };
    std::vector<Block> blocks;
    // Extends the last block only if the element directly follows it with the same dimension,
    // entity and type. Faces of sizes 3, 3, 4, 3 in one entity give three blocks, of 2, 1 and 1
    // elements. Comparing the dimension keeps surface 1 apart from curve 1.
    auto addRun = [&](int dimension, int entity, int type, std::size_t element) {
      if (!blocks.empty()) {
        Block& last = blocks.back();
        if (last.dimension == dimension && last.entity == entity && last.type == type &&
            last.first + last.count == element) {
          ++last.count;
          return;
        }
      }
      blocks.push_back({dimension, entity, type, element, 1});
    };
    for (int face = 0; face < mesh_.faceCount(); ++face)
      addRun(2, surfaces_.entityOf[static_cast<std::size_t>(face)],
             mesh_.faceSize(face) == 3 ? triangleType : quadrangleType, static_cast<std::size_t>(face));
    for (int edge = 0; edge < mesh_.edgeCount(); ++edge)
      addRun(1, curves_.entityOf[static_cast<std::size_t>(edge)], lineType, static_cast<std::size_t>(edge));

    const std::uint64_t count =
        static_cast<std::uint64_t>(mesh_.faceCount()) + static_cast<std::uint64_t>(mesh_.edgeCount());
    out_.text("$Elements\n");
    out_.size(blocks.size());
    out_.size(count);
    // Lowest and highest element tag. Faces and edges share one gapless sequence, so the highest
    // equals the count.
    out_.size(count > 0 ? 1 : 0);
    out_.size(count);
    out_.endRecord();
    const kivo::GeometryVectors& geometry = mesh_.geometry();
    const std::uint64_t faces = static_cast<std::uint64_t>(mesh_.faceCount());
    for (const Block& block : blocks) {
      out_.integer(block.dimension);
      out_.integer(block.entity);
      out_.integer(block.type);
      out_.size(block.count);
      out_.endRecord();
      records(block.count, [&](Output& out, std::size_t k) {
        const std::size_t element = block.first + k;
        if (block.dimension == 2) {
          out.size(element + 1);
          for (int at = geometry.faceOffsets[element]; at < geometry.faceOffsets[element + 1]; ++at)
            out.size(static_cast<std::uint64_t>(geometry.faceIndices[static_cast<std::size_t>(at)]) + 1);
        } else {
          // Edge tags continue after the faces: with 3 faces, edge 0 gets tag 4. writeGroup
          // computes firstTag the same way, and the two must stay in step or edge data would land
          // on other elements.
          out.size(faces + element + 1);
          out.size(static_cast<std::uint64_t>(geometry.edgeStarts[element]) + 1);
          out.size(static_cast<std::uint64_t>(geometry.edgeEnds[element]) + 1);
        }
        out.endRecord();
      });
    }
    out_.endSection("Elements");
  }

  // Every step of a group on vertices, faces or edges; groups on volumes
  // have no place in the format, and a physical group is written as entities.
  void writeGroup(const KIVO_DatasetGroup& group) {
    // Compares addresses, not names, so a group called "Physical" that planEntities did not accept
    // is still written as a view.
    for (const Entities* plan : {&surfaces_, &curves_})
      if (std::find(plan->physicals.begin(), plan->physicals.end(), &group) != plan->physicals.end()) return;
    if (group.location != DataOnVertices && group.location != DataOnFaces && group.location != DataOnEdges) return;
    const bool onNodes = group.location == DataOnVertices;
    const std::uint64_t firstTag =
        group.location == DataOnEdges ? static_cast<std::uint64_t>(mesh_.faceCount()) + 1 : 1;
    const std::size_t elements = static_cast<std::size_t>(group.elementCount());
    // Vectors are stored as two components per element but written as three, with a zero z added
    // below: (1.5, -2) becomes 1.5 -2 0.
    const std::size_t width = group.scalar ? 1 : 2;
    const std::string header =
        std::string(onNodes ? "$NodeData" : "$ElementData") + "\n1\n" + quoted(group.name) + "\n1\n";
    for (std::size_t step = 0; step < group.datasets.size(); ++step) {
      KIVO_Dataset& dataset = *group.datasets[step];
      if (!dataset.ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
      if (dataset.values.size() != elements * width)
        fail(Err_IncompatibleDataset, "dataset " + std::to_string(step) + " of group " + group.name + " has " +
                                          std::to_string(dataset.values.size() / width) + " values for " +
                                          std::to_string(elements) + " elements");
      // Inactive faces get no value: readers see them as missing.
      const std::vector<int>& active = group.location == DataOnFaces ? dataset.active : std::vector<int>{};
      // A missing or too short list of flags counts as active.
      auto isActive = [&](std::size_t element) {
        return active.empty() || element >= active.size() || active[element] != 0;
      };
      // The header states the number of records before they follow, so the active elements are
      // counted first. The test must be the same one the record loop uses.
      std::size_t written = 0;
      for (std::size_t element = 0; element < elements; ++element) written += isActive(element);
      out_.text(header);
      out_.textNumber(dataset.time);
      out_.text("3\n");
      out_.textInteger(static_cast<long long>(step));
      out_.textInteger(group.scalar ? 1 : 3);
      out_.textInteger(static_cast<long long>(written));
      const double* values = dataset.values.data();
      records(elements, [&](Output& out, std::size_t element) {
        if (!isActive(element)) return;
        const std::uint64_t tag = firstTag + element;
        // Tags in binary data sections are four-byte integers, unlike those in the node and
        // element sections; this is why writeMesh limits the counts.
        if (binary_) out.raw(static_cast<std::int32_t>(tag));
        else out.size(tag);
        out.reals(values + element * width, width);
        if (!group.scalar) out.real(0.0);
        out.endRecord();
      });
      out_.endSection(onNodes ? "NodeData" : "ElementData");
    }
  }

  // Writes records [0, count) with emit(out, i): a binary file straight
  // away, a text file formatted in blocks on several threads, in order.
  template <typename Emit>
  void records(std::size_t count, Emit&& emit) {
    // The emit callback must write to the Output it is given and not to out_: for text that is a
    // separate block, and blocks may be formatted at the same time. It should therefore only read
    // shared state.
    if (binary_) {
      for (std::size_t i = 0; i < count; ++i) emit(out_, i);
      return;
    }
    parallel::formatInOrder(
        count, recordsPerBlock,
        [&](std::size_t first, std::size_t end, std::string& text) {
          Output block(text);
          for (std::size_t i = first; i < end; ++i) emit(block, i);
        },
        [&](const std::string& text) { out_.text(text); });
  }
  // 16384 records to a block, so 40000 records need three.
  static constexpr std::size_t recordsPerBlock = 1 << 14;

  const KIVO_Mesh& mesh_;
  Output out_;
  bool binary_;
  Entities surfaces_, curves_;
};

bool asksForBinary(const KIVO_Mesh& mesh) {
  const std::string* encoding = mesh.metadata.find(encodingKey);
  if (!encoding) return false;
  std::string value = *encoding;
  // Compares without regard to case. The character is taken as unsigned because tolower is
  // undefined for negative values other than EOF.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "binary";
}

} // namespace

void writeMesh(const KIVO_Mesh& mesh, const std::string& path) {
  // Adds in long long so the sum of two large int counts cannot overflow, and checks before the
  // file object is created.
  if (mesh.vertexCount() > INT32_MAX - 1 || static_cast<long long>(mesh.faceCount()) + mesh.edgeCount() > INT32_MAX - 1)
    fail(Err_IncompatibleMesh, "too many elements for the int32 tags of MSH data sections");
  AtomicFile file(path);
  Writer(mesh, file, asksForBinary(mesh)).write();
  // Comes last, once all sections have been appended.
  file.commit();
}

} // namespace kivo::gmsh
