// Behaviour of the in-memory model that several entry points share.
#include "model.hpp"

#include "error.hpp"
#include "file_identity.hpp"
#include "fill_vector.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace kivo {

// Looks for the key first and appends only when it is absent, so each key occurs once and the
// entries keep the order in which their keys were first set.
void Metadata::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The returned pointer goes straight into `entries_`: a later set() that appends may move the
// entries and leave it dangling, so copy the text if it must last.
const std::string* Metadata::find(const std::string& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

// The negative test has to come before the cast, since -1 as a size_t would be a huge index. The
// text belongs to the entry and lasts only until the entries change.
const char* Metadata::keyText(int index) const {
  if (index < 0 || index >= count()) {
    setError(Err_InvalidData, "metadata index out of range");
    return "";
  }
  return entries_[static_cast<std::size_t>(index)].first.c_str();
}

const char* Metadata::valueText(int index) const {
  if (index < 0 || index >= count()) {
    setError(Err_InvalidData, "metadata index out of range");
    return "";
  }
  return entries_[static_cast<std::size_t>(index)].second.c_str();
}

} // namespace kivo

// Does nothing for a dataset without a loader, because its values could not be read again.
void KIVO_Dataset::releaseValues() {
  if (!loader || !loaded) return;
  if (group) {
    // The buffer is handed to the group before the storage is freed, so the next loader can fill
    // it instead of allocating one of the same size.
    group->reusableValues = std::move(values);
    if (group->residentDataset == this) group->residentDataset = nullptr;
  }
  kivo::freeStorage(values);
  kivo::freeStorage(active);
  // Level values that a loader reads with the values change with each step;
  // the level counts stay, for the group's largest count.
  kivo::freeStorage(levelValues);
  kivo::freeStorage(faceToVolume);
  loaded = false;
}

// Releases the group's resident dataset before reading, so two steps are not in memory together
// and the old buffer becomes the spare one for the loader. If the read then fails, the group has
// no resident dataset and this one stays unloaded, so a later call tries again.
bool KIVO_Dataset::ensureLoaded() {
  if (loaded || !loader) return true;
  // During a hold nothing is released here and `residentDataset` is left alone, so
  // ~KeepValuesLoaded still knows the one dataset to keep.
  const bool held = group && group->mesh && group->mesh->valueHolds > 0;
  if (group && !held && group->residentDataset && group->residentDataset != this)
    group->residentDataset->releaseValues();
  return kivo::guarded(false, [&] {
    // Frees whatever spare buffer the loader did not take, on success and when something below
    // throws; otherwise the group would go on holding a step's worth of unused memory.
    struct DropSpare {
      KIVO_DatasetGroup* group;
      ~DropSpare() {
        if (group) kivo::freeStorage(group->reusableValues);
      }
    } dropSpare{group};
    values.clear();
    active.clear();
    loader(*this);
    // A short read would leave values that the accessors cannot trust.
    const int components = group ? group->components() : 1;
    // A vector dataset on 100 faces must give 100 x 2 = 200 values.
    const std::size_t expected = static_cast<std::size_t>(valueCount) * static_cast<std::size_t>(components);
    if (values.size() != expected) {
      std::string message = "the file gave " + std::to_string(values.size()) + " values where " +
                            std::to_string(expected) + " were expected";
      kivo::freeStorage(values);
      kivo::freeStorage(active);
      kivo::fail(Err_InvalidData, message);
    }
    // Set only after the size check, so a loader that throws or reads short leaves the dataset
    // marked as not loaded.
    loaded = true;
    if (group && !held) group->residentDataset = this;
    return true;
  });
}

int KIVO_DatasetGroup::elementCount() const {
  switch (location) {
  case DataOnVertices: return mesh->vertexCount();
  case DataOnFaces: return mesh->faceCount();
  case DataOnEdges: return mesh->edgeCount();
  default: return -1;
  }
}

// Goes through the datasets one at a time with ensureLoaded(), so for values read on demand each
// step replaces the one before it, unless a hold is alive. Inactive faces and NaN values do not
// count.
void KIVO_DatasetGroup::computeStatistics() {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (auto& dataset : datasets) {
    if (!dataset->ensureLoaded()) continue;
    const auto& values = dataset->values;
    const bool checkActive = location == DataOnFaces && !dataset->active.empty();
    const std::size_t elements = values.size() / static_cast<std::size_t>(components());
    for (std::size_t i = 0; i < elements; ++i) {
      // Faces past the end of a shorter flag list count as active.
      if (checkActive && i < dataset->active.size() && !dataset->active[i]) continue;
      // Vector values lie in pairs: element i is at 2i and 2i + 1, and the pair (3, 4) counts as
      // 5.
      double value = scalar ? values[i] : std::hypot(values[2 * i], values[2 * i + 1]);
      if (std::isnan(value)) continue;
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  // The limits are still crossed (infinity above -infinity) only when no value counted; both then
  // become NaN.
  if (low > high) low = high = std::numeric_limits<double>::quiet_NaN();
  minimum = low;
  maximum = high;
  statisticsKnown = true;
}

// Needs no loading, since releaseValues() keeps the level counts. Gives 0 when no dataset has any.
int KIVO_DatasetGroup::maximumVerticalLevelCount() const {
  int most = 0;
  for (const auto& dataset : datasets)
    for (int levels : dataset->levelCounts) most = std::max(most, levels);
  return most;
}

// The returned pointer stays good when `datasets` grows, because the vector moves only the owning
// pointers and not the datasets themselves.
KIVO_Dataset* KIVO_DatasetGroup::addDataset(std::unique_ptr<KIVO_Dataset> dataset) {
  dataset->group = this;
  datasets.push_back(std::move(dataset));
  statisticsKnown = false;
  return datasets.back().get();
}

void KIVO_Mesh::appendFaces(int count, const int* sizes, const int* indices) {
  kivo::GeometryVectors& vectors = editGeometry();
  kivo::FillVector<int>& faceOffsets = vectors.faceOffsets;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<std::size_t>(sizes[i]);
  vectors.faceIndices.insert(vectors.faceIndices.end(), indices, indices + total);
  // Growing by doubling keeps faces appended one at a time (readers) linear.
  const std::size_t needed = faceOffsets.size() + static_cast<std::size_t>(count);
  if (needed > faceOffsets.capacity()) faceOffsets.reserve(std::max(needed, 2 * faceOffsets.capacity()));
  // Sizes become running ends: offsets {0, 3} with new sizes 4 and 3 become {0, 3, 7, 10}.
  int end = faceOffsets.back();
  int smallest = count > 0 ? sizes[0] : 0, largest = 0;
  for (int i = 0; i < count; ++i) {
    end += sizes[i];
    faceOffsets.push_back(end);
    smallest = std::min(smallest, sizes[i]);
    largest = std::max(largest, sizes[i]);
  }
  // With nothing appended `smallest` and `largest` are both 0, and going on would reset a common
  // size of, say, 4 to 0.
  if (count == 0) return;
  // The new faces keep one common size only if it is the old faces' one.
  const bool wasEmpty = faceCount() == count;
  // Triangles added to triangles keep 3, and quads added to triangles give 0. Once mixed, the old
  // value 0 matches no new size (each is at least 3), so the mesh stays mixed.
  const int common = commonFaceSize_;
  largestFace_ = std::max(largestFace_, largest);
  commonFaceSize_ = smallest == largest && (wasEmpty || common == smallest) ? smallest : 0;
}

// A face's size is the difference of two neighbouring offsets: {0, 3, 7} gives sizes 3 and 4, so
// the largest is 4 and the common size 0.
void KIVO_Mesh::deriveFaceFacts() {
  const kivo::FillVector<int>& offsets = geometry().faceOffsets;
  const int faces = faceCount();
  int smallest = faces > 0 ? INT_MAX : 0, largest = 0;
  for (std::size_t face = 0; face < static_cast<std::size_t>(faces); ++face) {
    const int size = offsets[face + 1] - offsets[face];
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
  }
  deriveFaceFacts(smallest, largest);
}

// Without faces the arguments are ignored, so a reader may pass whatever its minimum and maximum
// started from.
void KIVO_Mesh::deriveFaceFacts(int smallest, int largest) {
  if (faceCount() == 0) smallest = largest = 0;
  largestFace_ = largest;
  commonFaceSize_ = smallest == largest ? largest : 0;
}

// ---- geometry left in its file ----

void KIVO_Mesh::keepGeometryInFile(std::unique_ptr<kivo::GeometrySource> source) {
  std::lock_guard lock(sourceLock_);
  source_ = std::move(source);
  // An extent remembered from an earlier source does not hold for the new one.
  extentKnown_ = false;
  // A source that holds no part is dropped at once, so `inFile_` is true only while `source_` is
  // set.
  inFile_ = source_ && (source_->hasVertices || source_->hasFaces || source_->hasEdges);
  if (!inFile_) source_.reset();
}

namespace kivo {

// With faces of 4 indices, room for 10 faces and 18 indices, min(10, 18 / 4) = 4 faces are written
// and `ends` becomes 4, 8, 12, 16. The first test also keeps a `faceSize` of 0 out of the
// division.
int GeometrySource::readFaceChunk(std::size_t first, int maxFaces, int maxIndices, int* ends, int* indices) {
  if (faceSize <= 0) return 0;
  const int written = std::min(maxFaces, maxIndices / faceSize);
  if (written <= 0) return 0;
  for (int j = 0; j < written; ++j) ends[j] = (j + 1) * faceSize;
  readFaces(first, static_cast<std::size_t>(written), indices);
  return written;
}

void GeometrySource::readAll(GeometryVectors& vectors) {
  // Filled aside: a file that changed meanwhile leaves the vectors as they were.
  GeometryVectors filled;
  if (hasVertices) {
    sizeForFill(filled.vertices, 3 * vertexCount);
    readVertices(0, vertexCount, filled.vertices.data());
  }
  if (hasFaces) {
    const std::size_t size = static_cast<std::size_t>(faceSize);
    sizeForFill(filled.faceIndices, faceCount * size);
    readFaces(0, faceCount, filled.faceIndices.data());
    sizeForFill(filled.faceOffsets, faceCount + 1);
    // Runs to `faceCount` inclusive, as there is one offset more than faces: 3 faces of size 4
    // give 0, 4, 8, 12.
    for (std::size_t face = 0; face <= faceCount; ++face) filled.faceOffsets[face] = static_cast<int>(face * size);
  }
  if (hasEdges) {
    sizeForFill(filled.edgeStarts, edgeCount);
    sizeForFill(filled.edgeEnds, edgeCount);
    readEdges(0, edgeCount, filled.edgeStarts.data(), filled.edgeEnds.data());
  }
  // The moves start only after every read has succeeded.
  if (hasVertices) vectors.vertices = std::move(filled.vertices);
  if (hasFaces) {
    vectors.faceOffsets = std::move(filled.faceOffsets);
    vectors.faceIndices = std::move(filled.faceIndices);
  }
  if (hasEdges) {
    vectors.edgeStarts = std::move(filled.edgeStarts);
    vectors.edgeEnds = std::move(filled.edgeEnds);
  }
}

// Steps over z. The bounds must already hold a valid range or start as +infinity for the smallest
// and -infinity for the largest. A NaN coordinate loses both comparisons and changes nothing.
void includeInExtent(double bounds[4], const double* xyz, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, xyz += 3) {
    bounds[0] = std::min(bounds[0], xyz[0]);
    bounds[1] = std::max(bounds[1], xyz[0]);
    bounds[2] = std::min(bounds[2], xyz[1]);
    bounds[3] = std::max(bounds[3], xyz[1]);
  }
}

} // namespace kivo

// Tests `inFile_` again under the lock, because another thread may have moved the geometry since
// the caller looked. The flag is cleared only after the vectors are filled: a thread that sees
// false reads them without the lock, and a read that throws leaves the source in place for another
// try.
void KIVO_Mesh::materialise() const {
  std::lock_guard lock(sourceLock_);
  if (!inFile_) return;
  source_->readAll(geometry_);
  inFile_ = false;
  source_.reset();
}

// The flag is a quick test without the lock; `source_` is tested again under it, since
// materialise() may have dropped it in between. Parts the source does not hold are answered from
// the vectors. The other accessors below follow the same pattern.
int KIVO_Mesh::vertexCount() const {
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasVertices) return static_cast<int>(source_->vertexCount);
  }
  return static_cast<int>(geometry_.vertices.size() / 3);
}

// The offsets start as {0}, so a mesh without faces gives 1 - 1 = 0.
int KIVO_Mesh::faceCount() const {
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasFaces) return static_cast<int>(source_->faceCount);
  }
  return static_cast<int>(geometry_.faceOffsets.size()) - 1;
}

int KIVO_Mesh::edgeCount() const {
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasEdges) return static_cast<int>(source_->edgeCount);
  }
  return static_cast<int>(geometry_.edgeStarts.size());
}

// `face` is not checked here: the caller keeps it from 0 to faceCount() - 1.
int KIVO_Mesh::faceSize(int face) const {
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasFaces) return source_->faceSizeAt(static_cast<std::size_t>(face));
  }
  const std::size_t at = static_cast<std::size_t>(face);
  return geometry_.faceOffsets[at + 1] - geometry_.faceOffsets[at];
}

// The caller keeps first + count within vertexCount(); nothing here cuts the range short.
void KIVO_Mesh::copyVertices(std::size_t first, std::size_t count, double* xyz) const {
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasVertices) return source_->readVertices(first, count, xyz);
  }
  std::copy_n(geometry_.vertices.data() + 3 * first, 3 * count, xyz);
}

int KIVO_Mesh::copyFaces(int first, int maxFaces, int maxIndices, int* ends, int* indices) const {
  // faceCount() may take `sourceLock_` itself, and that mutex is not recursive, so it is called
  // before the lock below. A `first` at or past the end gives 0 faces.
  const int available = std::min(maxFaces, faceCount() - first);
  if (available <= 0) return 0;
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasFaces)
      return source_->readFaceChunk(static_cast<std::size_t>(first), available, maxIndices, ends, indices);
  }
  // Faces are stored back to back: find how many whole faces fit both
  // buffers, then copy their indices in one block.
  const int* faceEnds = geometry_.faceOffsets.data() + first + 1;
  // With offsets {0, 3, 7, 10}, `first` = 1 and room for 5 indices, `start` is 3: the first face
  // ends at 7 - 3 = 4 and fits, the next at 10 - 3 = 7 does not, so one face is written. A first
  // face too large for the buffer also gives 0, just as the end of the faces does.
  const int start = geometry_.faceOffsets[static_cast<std::size_t>(first)];
  int written = 0;
  while (written < available && faceEnds[written] - start <= maxIndices) {
    ends[written] = faceEnds[written] - start;
    ++written;
  }
  if (written > 0) std::copy_n(geometry_.faceIndices.data() + start, ends[written - 1], indices);
  return written;
}

void KIVO_Mesh::copyEdges(std::size_t first, std::size_t count, int* starts, int* ends) const {
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasEdges) return source_->readEdges(first, count, starts, ends);
  }
  std::copy_n(geometry_.edgeStarts.data() + first, count, starts);
  std::copy_n(geometry_.edgeEnds.data() + first, count, ends);
}

void KIVO_Mesh::extent(double& minX, double& maxX, double& minY, double& maxY) const {
  double bounds[4] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Asked before the lock is taken, since vertexCount() may lock the same mutex.
  const std::size_t vertices = static_cast<std::size_t>(vertexCount());
  bool fromFile = false;
  if (inFile_) {
    std::lock_guard lock(sourceLock_);
    if (source_ && source_->hasVertices) {
      fromFile = true;
      // Vertices still in the file are decoded block by block, once.
      if (!extentKnown_ && !source_->knownExtent(extent_)) {
        // Keeps the buffer small however large the mesh: 10000 vertices are read as 4096, 4096 and
        // 1808.
        constexpr std::size_t block = 4096;
        std::vector<double> xyz(3 * std::min(block, vertices));
        for (std::size_t first = 0; first < vertices; first += block) {
          const std::size_t count = std::min(block, vertices - first);
          source_->readVertices(first, count, xyz.data());
          kivo::includeInExtent(bounds, xyz.data(), count);
        }
        std::copy_n(bounds, 4, extent_);
      }
      // Reached only when the source knew the extent or every block was read, so a read that
      // throws leaves nothing half-finished to be reused.
      extentKnown_ = true;
      std::copy_n(extent_, 4, bounds);
    }
  }
  if (!fromFile) kivo::includeInExtent(bounds, geometry_.vertices.data(), vertices);
  // Without vertices the bounds would otherwise still be the infinities they started from.
  if (vertices == 0) bounds[0] = bounds[1] = bounds[2] = bounds[3] = std::numeric_limits<double>::quiet_NaN();
  minX = bounds[0];
  maxX = bounds[1];
  minY = bounds[2];
  maxY = bounds[3];
}

namespace kivo {

// The hold is counted before the first load, so that ensureLoaded() keeps every dataset instead of
// releasing the one before.
KeepValuesLoaded::KeepValuesLoaded(KIVO_Mesh& mesh, const std::string& target) : mesh_(mesh) {
  ++mesh_.valueHolds;
  for (auto& group : mesh_.groups) {
    if (group->uri.empty() || !sameFile(group->uri, target)) continue;
    for (auto& dataset : group->datasets) {
      if (!dataset->loader) continue;
      if (!dataset->ensureLoaded()) {
        // A constructor that throws gets no destructor call, so the hold has to be given back by
        // hand.
        --mesh_.valueHolds;
        fail(KIVO_LastStatus(), KIVO_LastMessage());
      }
      // Kept: its file is about to be replaced.
      dataset->loader = nullptr;
      // Without a loader releaseValues() leaves the dataset alone, even after the hold ends. The
      // direct readers go too, since they would read from the replaced file.
      dataset->readAll = nullptr;
      dataset->readRange = nullptr;
    }
  }
}

// Holds may overlap, and only the last one to end releases anything. Each release passes its
// buffer to the group as the spare one, so that is freed after the group's loop.
KeepValuesLoaded::~KeepValuesLoaded() {
  if (--mesh_.valueHolds > 0) return;
  for (auto& group : mesh_.groups) {
    for (auto& dataset : group->datasets)
      if (dataset.get() != group->residentDataset) dataset->releaseValues();
    freeStorage(group->reusableValues);
  }
}

} // namespace kivo

namespace {

// The live meshes loaded from files.
std::mutex loadedMeshesLock;
// Plain pointers that own nothing, read and changed only under `loadedMeshesLock`.
std::vector<const KIVO_Mesh*> loadedMeshes;

} // namespace

// Takes the mesh off the list while its members still exist, so isFileOfAnotherMesh() cannot read
// the path of a destroyed mesh. A mesh that was never noted is simply not found.
KIVO_Mesh::~KIVO_Mesh() {
  std::lock_guard<std::mutex> lock(loadedMeshesLock);
  std::erase(loadedMeshes, this);
}

void KIVO_Mesh::noteLoaded() {
  std::lock_guard<std::mutex> lock(loadedMeshesLock);
  loadedMeshes.push_back(this);
}

// The lock is held through the whole search, which keeps the other meshes from being destroyed
// while their paths are compared.
bool KIVO_Mesh::isFileOfAnotherMesh(const std::string& file) const {
  std::lock_guard<std::mutex> lock(loadedMeshesLock);
  return std::any_of(loadedMeshes.begin(), loadedMeshes.end(),
                     [&](const KIVO_Mesh* other) { return other != this && kivo::sameFile(file, other->path); });
}

bool KIVO_Mesh::mayWriteWholeTo(const std::string& file) const {
  if (!kivo::identityOf(file)) return true;
  if (!path.empty() && kivo::sameFile(file, path)) return true;
  return std::any_of(filesWritten.begin(), filesWritten.end(),
                     [&](const std::string& written) { return kivo::sameFile(file, written); });
}

// Compares the names as text, so two spellings of one file may both be listed; mayWriteWholeTo()
// needs only one match.
void KIVO_Mesh::noteWrittenTo(const std::string& file) {
  if (std::find(filesWritten.begin(), filesWritten.end(), file) == filesWritten.end()) filesWritten.push_back(file);
}

// The group copies the mesh's driver name and path as they are now, so set those first. For a mesh
// without a path `uri` stays empty, and KeepValuesLoaded then passes the group by.
KIVO_DatasetGroup* KIVO_Mesh::addGroup(std::string name, KIVO_DataLocation location, bool scalar) {
  auto group = std::make_unique<KIVO_DatasetGroup>();
  group->mesh = this;
  group->name = std::move(name);
  group->location = location;
  group->scalar = scalar;
  group->driverName = driverName;
  group->uri = path;
  groups.push_back(std::move(group));
  return groups.back().get();
}
