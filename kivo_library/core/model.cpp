// Behaviour of the in-memory model that several entry points share.
#include "model.hpp"

#include "error.hpp"
#include "file_identity.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>

namespace kivo {

void Metadata::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* Metadata::find(const std::string& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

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

void KIVO_Dataset::releaseValues() {
  if (!loader || !loaded) return;
  if (group) {
    group->reusableValues = std::move(values);
    if (group->residentDataset == this) group->residentDataset = nullptr;
  }
  values = {};
  active = {};
  // Level values that a loader reads with the values change with each step;
  // the level counts stay, for the group's largest count.
  levelValues = {};
  faceToVolume = {};
  loaded = false;
}

bool KIVO_Dataset::ensureLoaded() {
  if (loaded || !loader) return true;
  const bool held = group && group->mesh && group->mesh->valueHolds > 0;
  if (group && !held && group->residentDataset && group->residentDataset != this)
    group->residentDataset->releaseValues();
  return kivo::guarded(false, [&] {
    struct DropSpare {
      KIVO_DatasetGroup* group;
      ~DropSpare() {
        if (group) group->reusableValues = {};
      }
    } dropSpare{group};
    values.clear();
    active.clear();
    loader(*this);
    // A short read would leave values that the accessors cannot trust.
    const int components = group ? group->components() : 1;
    const std::size_t expected = static_cast<std::size_t>(valueCount) * static_cast<std::size_t>(components);
    if (values.size() != expected) {
      std::string message = "the file gave " + std::to_string(values.size()) + " values where " +
                            std::to_string(expected) + " were expected";
      values = {};
      active = {};
      kivo::fail(Err_InvalidData, message);
    }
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

void KIVO_DatasetGroup::computeStatistics() {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (auto& dataset : datasets) {
    if (!dataset->ensureLoaded()) continue;
    const std::vector<double>& values = dataset->values;
    const bool checkActive = location == DataOnFaces && !dataset->active.empty();
    const std::size_t elements = values.size() / static_cast<std::size_t>(components());
    for (std::size_t i = 0; i < elements; ++i) {
      if (checkActive && i < dataset->active.size() && !dataset->active[i]) continue;
      double value = scalar ? values[i] : std::hypot(values[2 * i], values[2 * i + 1]);
      if (std::isnan(value)) continue;
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  if (low > high) low = high = std::numeric_limits<double>::quiet_NaN();
  minimum = low;
  maximum = high;
  statisticsKnown = true;
}

int KIVO_DatasetGroup::maximumVerticalLevelCount() const {
  int most = 0;
  for (const auto& dataset : datasets)
    for (int levels : dataset->levelCounts) most = std::max(most, levels);
  return most;
}

KIVO_Dataset* KIVO_DatasetGroup::addDataset(std::unique_ptr<KIVO_Dataset> dataset) {
  dataset->group = this;
  datasets.push_back(std::move(dataset));
  statisticsKnown = false;
  return datasets.back().get();
}

void KIVO_Mesh::appendFaces(int count, const int* sizes, const int* indices) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<std::size_t>(sizes[i]);
  faceIndices.insert(faceIndices.end(), indices, indices + total);
  // Growing by doubling keeps faces appended one at a time (readers) linear.
  const std::size_t needed = faceOffsets.size() + static_cast<std::size_t>(count);
  if (needed > faceOffsets.capacity()) faceOffsets.reserve(std::max(needed, 2 * faceOffsets.capacity()));
  int end = faceOffsets.back();
  int smallest = count > 0 ? sizes[0] : 0, largest = 0;
  for (int i = 0; i < count; ++i) {
    end += sizes[i];
    faceOffsets.push_back(end);
    smallest = std::min(smallest, sizes[i]);
    largest = std::max(largest, sizes[i]);
  }
  if (count == 0) return;
  // The new faces keep one common size only if it is the old faces' one.
  const bool wasEmpty = faceCount() == count;
  const int common = commonFaceSize_;
  largestFace_ = std::max(largestFace_, largest);
  commonFaceSize_ = smallest == largest && (wasEmpty || common == smallest) ? smallest : 0;
}

void KIVO_Mesh::deriveFaceFacts() {
  const int faces = faceCount();
  int smallest = faces > 0 ? INT_MAX : 0, largest = 0;
  for (int face = 0; face < faces; ++face) {
    const int size = faceSize(face);
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
  }
  deriveFaceFacts(smallest, largest);
}

void KIVO_Mesh::deriveFaceFacts(int smallest, int largest) {
  if (faceCount() == 0) smallest = largest = 0;
  largestFace_ = largest;
  commonFaceSize_ = smallest == largest ? largest : 0;
}

namespace kivo {

KeepValuesLoaded::KeepValuesLoaded(KIVO_Mesh& mesh, const std::string& target) : mesh_(mesh) {
  ++mesh_.valueHolds;
  for (auto& group : mesh_.groups) {
    if (group->uri.empty() || !sameFile(group->uri, target)) continue;
    for (auto& dataset : group->datasets) {
      if (!dataset->loader) continue;
      if (!dataset->ensureLoaded()) {
        --mesh_.valueHolds;
        fail(KIVO_LastStatus(), KIVO_LastMessage());
      }
      dataset->loader = nullptr; // kept: its file is about to be replaced
    }
  }
}

KeepValuesLoaded::~KeepValuesLoaded() {
  if (--mesh_.valueHolds > 0) return;
  for (auto& group : mesh_.groups) {
    for (auto& dataset : group->datasets)
      if (dataset.get() != group->residentDataset) dataset->releaseValues();
    group->reusableValues = {};
  }
}

} // namespace kivo

bool KIVO_Mesh::mayWriteWholeTo(const std::string& file) const {
  if (!kivo::identityOf(file)) return true;
  if (!path.empty() && kivo::sameFile(file, path)) return true;
  return std::any_of(filesWritten.begin(), filesWritten.end(),
                     [&](const std::string& written) { return kivo::sameFile(file, written); });
}

void KIVO_Mesh::noteWrittenTo(const std::string& file) {
  if (std::find(filesWritten.begin(), filesWritten.end(), file) == filesWritten.end()) filesWritten.push_back(file);
}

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
