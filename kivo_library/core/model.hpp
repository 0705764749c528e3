// The library's in-memory model: meshes, dataset groups and datasets. The C
// handles of kivo.h point straight at these structs; drivers fill them when
// they load and read them when they save.
#pragma once

#include "fill_vector.hpp"
#include "kivo.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct KIVO_Driver;
namespace kivo {

// Ordered key/value texts; setting an existing key replaces its value in place.
class Metadata {
public:
  void set(std::string key, std::string value);
  const std::string* find(const std::string& key) const;
  int count() const { return static_cast<int>(entries_.size()); }
  const std::pair<std::string, std::string>& at(std::size_t i) const { return entries_[i]; }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // Texts of entry `index` for the C interface: "" and Err_InvalidData out of range.
  const char* keyText(int index) const;
  const char* valueText(int index) const;
  bool operator==(const Metadata&) const = default;

private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

using Driver = ::KIVO_Driver;

} // namespace kivo

struct KIVO_Dataset {
  KIVO_DatasetGroup* group = nullptr;
  double time = 0.0; // hours from the group's reference time

  // Number of elements the dataset has values for: vertices, faces or edges
  // of the mesh, or volumes for data on volumes.
  int valueCount = 0;

  // Values, 1 (scalar) or 2 (vector) doubles per element; empty until loaded
  // when `loader` is set.
  kivo::FillVector<double> values;
  // One flag per face (1 active, 0 inactive); empty means every face is active.
  std::vector<int> active;

  // Data on volumes: per face, its level count and its levelCount + 1 level
  // values; faceToVolume is the running sum of the level counts.
  std::vector<int> levelCounts;
  kivo::FillVector<double> levelValues;
  std::vector<int> faceToVolume;

  // Reads the values from the file on demand (drivers set it for large
  // result files). It fills `values` (and `active` if the file has flags) or
  // throws kivo::Error; it may take the group's `reusableValues` as its buffer.
  std::function<void(KIVO_Dataset&)> loader;
  bool loaded = true;
  // Optional beside `loader`: reads every value straight into `out`
  // (valueCount x components doubles) without keeping them, for a caller that
  // asks for all of them at once. Throws kivo::Error.
  std::function<void(const KIVO_Dataset&, double* out)> readAll;
  // Optional beside `loader`: reads the values of elements [first, first +
  // count) straight into `out` (count x components doubles) without keeping
  // them. Throws kivo::Error.
  std::function<void(const KIVO_Dataset&, std::size_t first, std::size_t count, double* out)> readRange;

  // Loads the values if they are still in the file; false (status set) on
  // failure. Values read on demand are kept for one dataset of the group at a
  // time (unless a kivo::KeepValuesLoaded is alive), so that reading every
  // step of a result larger than memory works.
  bool ensureLoaded();
  // Drops values read on demand; the next ensureLoaded reads them again.
  void releaseValues();
};

struct KIVO_DatasetGroup {
  KIVO_Mesh* mesh = nullptr;
  std::string name;
  KIVO_DataLocation location = DataOnVertices;
  bool scalar = true;
  std::string driverName; // the driver the group's file is written with
  std::string uri;        // the file the group is stored in
  // The file was, when the group was made, the one another live mesh was
  // loaded from (a group copied from that mesh): this group's mesh never
  // replaces it.
  bool fileOfAnotherMesh = false;
  std::string referenceTime; // ISO 8601, "" when unset
  kivo::Metadata metadata;
  bool editMode = false;
  bool timeAxisInFile = false; // the file declares a time axis even for one step
  std::vector<std::unique_ptr<KIVO_Dataset>> datasets;
  // The dataset whose values read on demand are kept, and the buffer of the
  // one released before it, which a loader may fill instead of a new one.
  KIVO_Dataset* residentDataset = nullptr;
  kivo::FillVector<double> reusableValues;

  // Statistics over all datasets (magnitude for vectors); computed when edit
  // mode closes, or on first request for groups loaded from a file.
  bool statisticsKnown = false;
  double minimum = 0.0, maximum = 0.0;

  int components() const { return scalar ? 1 : 2; }
  // Takes a dataset into the group (its statistics are then unknown) and returns it.
  KIVO_Dataset* addDataset(std::unique_ptr<KIVO_Dataset> dataset);
  // Elements a dataset of this group has values for (vertices, faces or edges);
  // -1 for volumes, whose count comes from the level counts.
  int elementCount() const;
  void computeStatistics();
  int maximumVerticalLevelCount() const;
};

namespace kivo {

// The geometry's own vectors. Faces, CSR style: faceCount + 1 offsets from 0
// into the 0-based vertex indices. Readers fill them whole once sized, so
// growing them leaves the new elements unwritten (see fill_vector.hpp).
struct GeometryVectors {
  FillVector<double> vertices; // x, y, z per vertex
  FillVector<int> faceOffsets{0};
  FillVector<int> faceIndices;
  FillVector<int> edgeStarts, edgeEnds;
};

// Geometry that a reader validated at load and holds apart from the model's
// vectors: left in its file (records decoded on request straight into the
// caller's buffers) or parsed and handed out from the source's own vectors.
// Each part it holds has a count here. Reads throw kivo::Error
// (Err_InvalidData naming the file) once the file they need changed.
class GeometrySource {
public:
  virtual ~GeometrySource() = default;
  bool hasVertices = false, hasFaces = false, hasEdges = false;
  std::size_t vertexCount = 0, faceCount = 0, edgeCount = 0;
  // The vertex count of every face; 0 when sizes differ, for a source that
  // overrides faceSizeAt(), readFaceChunk() and readAll().
  int faceSize = 0;

  virtual void readVertices(std::size_t first, std::size_t count, double* xyz) = 0;
  // The indices of faces [first, first + count), faceSize each.
  virtual void readFaces(std::size_t first, std::size_t count, int* indices) = 0;
  virtual void readEdges(std::size_t first, std::size_t count, int* starts, int* ends) = 0;

  virtual int faceSizeAt(std::size_t /*face*/) { return faceSize; }
  // Whole faces from `first` on that fit both buffers, at most `maxFaces`
  // (which the caller keeps within the faces left) and `maxIndices` indices;
  // `ends` get where each face ends in `indices`. Returns the faces written.
  virtual int readFaceChunk(std::size_t first, int maxFaces, int maxIndices, int* ends, int* indices);
  // The smallest and largest x and y (NaN without vertices) when the source
  // knows them without reading its vertices through readVertices().
  virtual bool knownExtent(double /*bounds*/[4]) { return false; }
  // Every part the source holds, into those parts of `vectors` (the others
  // are left alone). Throws kivo::Error, leaving the source as it was.
  virtual void readAll(GeometryVectors& vectors);
};

// Widens bounds (smallest x, largest x, smallest y, largest y) to take in
// `count` vertices of x, y, z.
void includeInExtent(double bounds[4], const double* xyz, std::size_t count);

} // namespace kivo

struct KIVO_Mesh {
  std::string driverName;
  std::string path;                      // file loaded from, "" for a mesh created in memory
  std::vector<std::string> filesWritten; // files this mesh was written to whole, each once
  std::string meshName;                  // mesh name inside a file holding several
  bool createdInMemory = false;

  KIVO_Mesh() = default;
  ~KIVO_Mesh();
  KIVO_Mesh(const KIVO_Mesh&) = delete;
  KIVO_Mesh& operator=(const KIVO_Mesh&) = delete;

  std::string projection;
  kivo::Metadata metadata;
  std::vector<std::unique_ptr<KIVO_DatasetGroup>> groups;
  int valueHolds = 0; // live kivo::KeepValuesLoaded on this mesh

  // The vectors of the geometry. Geometry still in its file is read into
  // them first (so these may throw kivo::Error), and stays there from then
  // on: every path that needs the vectors goes through here.
  const kivo::GeometryVectors& geometry() const {
    if (inFile_) materialise();
    return geometry_;
  }
  // For changing them in place (readers fill them, then call deriveFaceFacts()).
  kivo::GeometryVectors& editGeometry() {
    if (inFile_) materialise();
    return geometry_;
  }
  // Leaves the parts the source holds in its file; the others stay in the vectors.
  void keepGeometryInFile(std::unique_ptr<kivo::GeometrySource> source);
  bool geometryInFile() const { return inFile_; }

  int vertexCount() const;
  int faceCount() const;
  int edgeCount() const;
  int faceSize(int face) const;

  // The iterators' chunks, from the file or from the vectors.
  void copyVertices(std::size_t first, std::size_t count, double* xyz) const;
  // Whole faces from `first` on that fit both buffers (at most `maxFaces`
  // faces and `maxIndices` indices); `ends` get where each face ends in
  // `indices`. Returns the faces written.
  int copyFaces(int first, int maxFaces, int maxIndices, int* ends, int* indices) const;
  void copyEdges(std::size_t first, std::size_t count, int* starts, int* ends) const;
  // Smallest and largest x and y; NaN without vertices.
  void extent(double& minX, double& maxX, double& minY, double& maxY) const;

  // What the faces' sizes tell, kept true by the methods below: every writer
  // asks here instead of working it out again.
  int largestFace() const { return largestFace_; }
  // The vertex count that every face has; 0 when sizes differ or there are no faces.
  int commonFaceSize() const { return commonFaceSize_; }

  // Appends faces of the given sizes (each at least 3) and their vertex
  // indices, which the caller checked.
  void appendFaces(int count, const int* sizes, const int* indices);
  // After faceOffsets and faceIndices were filled in place: derives the facts
  // from the offsets, or takes the smallest and largest face size from a
  // reader that measured them while filling.
  void deriveFaceFacts();
  void deriveFaceFacts(int smallest, int largest);

  // May this mesh be written whole to `file` for one of its groups? Only its
  // own files may be replaced (the one it was loaded from, those it was
  // written to), or a file that does not exist yet: any other file holds
  // another mesh, whose groups a copied group still names.
  bool mayWriteWholeTo(const std::string& file) const;
  void noteWrittenTo(const std::string& file);

  // Once its path is set, a loaded mesh's file counts as its own source
  // until the mesh is destroyed.
  void noteLoaded();
  // Is `file` the one another live mesh was loaded from?
  bool isFileOfAnotherMesh(const std::string& file) const;

  // Adds a group owned by this mesh and returns it.
  KIVO_DatasetGroup* addGroup(std::string name, KIVO_DataLocation location, bool scalar);

private:
  void materialise() const;

  mutable kivo::GeometryVectors geometry_;
  // Set while some geometry is still in its file; reads of it and the move
  // into the vectors take the lock, so threads reading one mesh stay apart.
  mutable std::unique_ptr<kivo::GeometrySource> source_;
  mutable std::atomic<bool> inFile_{false};
  mutable std::mutex sourceLock_;
  mutable bool extentKnown_ = false;
  mutable double extent_[4] = {0, 0, 0, 0};
  int largestFace_ = 0;
  int commonFaceSize_ = 0;
};

namespace kivo {

// While alive, values read on demand stay loaded, for the writers that need
// every step at once. Groups stored in `target` (the file about to be written)
// first read all their values and keep them: their file is being replaced.
// When the last hold ends, each group keeps one dataset read on demand again.
class KeepValuesLoaded {
public:
  KeepValuesLoaded(KIVO_Mesh& mesh, const std::string& target);
  ~KeepValuesLoaded();
  KeepValuesLoaded(const KeepValuesLoaded&) = delete;
  KeepValuesLoaded& operator=(const KeepValuesLoaded&) = delete;

private:
  KIVO_Mesh& mesh_;
};

} // namespace kivo

struct KIVO_VertexIterator {
  const KIVO_Mesh* mesh;
  int next = 0;
};
struct KIVO_FaceIterator {
  const KIVO_Mesh* mesh;
  int next = 0;
};
struct KIVO_EdgeIterator {
  const KIVO_Mesh* mesh;
  int next = 0;
};
