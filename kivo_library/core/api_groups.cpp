// C entry points of the dataset-group and dataset families.
#include "driver.hpp"
#include "error.hpp"
#include "file_io.hpp"
#include "model.hpp"
#include "parallel.hpp"
#include "time.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

using kivo::fail;
using kivo::guarded;
using kivo::guardedVoid;

namespace {

// Text getters return this for a null handle, so a C caller gets a readable string and finds the
// error in the status. Two styles of error handling meet below: plain getters record an error and
// return a neutral value, while functions that do more work throw through fail() and must
// therefore run inside guarded or guardedVoid.
const char* const emptyText = "";

// Records the error without throwing, which lets the one-line getters use it outside guarded.
bool checkedGroup(KIVO_DatasetGroupH group) {
  if (!group) kivo::setError(Err_IncompatibleDatasetGroup, "null dataset group");
  return group != nullptr;
}

bool checkedDataset(KIVO_DatasetH dataset) {
  if (!dataset) kivo::setError(Err_IncompatibleDataset, "null dataset");
  return dataset != nullptr;
}

// Relies on the valid locations being consecutive enumerators from DataOnVertices to DataOnEdges;
// one added outside these ends would be refused.
bool validLocation(int location) { return location >= DataOnVertices && location <= DataOnEdges; }

// The dataset points at its group but is not yet in the group's list. While the unique_ptr holds
// it, an exception during filling simply frees it.
std::unique_ptr<KIVO_Dataset> newDataset(KIVO_DatasetGroup& group, double time) {
  auto dataset = std::make_unique<KIVO_Dataset>();
  dataset->group = &group;
  dataset->time = time;
  return dataset;
}

// Hands a complete dataset to its group; a failure before this leaves the group as it was.
KIVO_Dataset* appendDataset(KIVO_DatasetGroup& group, std::unique_ptr<KIVO_Dataset> dataset) {
  return group.addDataset(std::move(dataset));
}

// Throws, unlike checkedGroup, so it may be called only inside guarded. Both functions that add
// datasets call it before they touch the group.
void checkAddable(KIVO_DatasetGroupH group) {
  if (!group) fail(Err_IncompatibleDatasetGroup, "null dataset group");
  if (!group->editMode) fail(Err_IncompatibleDataset, "the group " + group->name + " is not in edit mode");
}

// An empty buffer may come as a null pointer; a buffer that must hold values may not.
void checkBuffer(const void* buffer, std::size_t needed, const char* what) {
  // Only null is detected here; the caller must supply a buffer of the full length.
  if (needed > 0 && !buffer) fail(Err_InvalidData, std::string("null ") + what);
}

// Copies elements [start, start + count) of `source` (`width` items each) to `buffer`.
template <typename Vector>
int copyRange(const Vector& source, std::size_t width, int start, int count, void* buffer) {
  // Counts whole elements: 10 doubles of width 2 make 5 elements.
  std::size_t total = source.size() / width;
  // Widening before the addition keeps start + count from overflowing int. Both must already be
  // non-negative, which KIVO_D_data checks. With 5 elements, 3+2 passes and 3+3 fails.
  if (static_cast<std::size_t>(start) + static_cast<std::size_t>(count) > total)
    fail(Err_InvalidData, "range " + std::to_string(start) + "+" + std::to_string(count) + " outside the dataset");
  // The offset is in items and the length in bytes: start 3, count 2 and width 2 on doubles skip 6
  // items and copy 32 bytes.
  std::memcpy(buffer, source.data() + static_cast<std::size_t>(start) * width,
              static_cast<std::size_t>(count) * width * sizeof(typename Vector::value_type));
  return count;
}

} // namespace

extern "C" {

// The handle is borrowed: the mesh's list keeps ownership, so the caller must not free it or use
// it after the group is gone.
KIVO_DatasetGroupH KIVO_M_datasetGroup(KIVO_MeshH mesh, int index) {
  if (!mesh) {
    kivo::setError(Err_IncompatibleMesh, "null mesh");
    return nullptr;
  }
  if (index < 0 || index >= static_cast<int>(mesh->groups.size())) {
    kivo::setError(Err_IncompatibleDataset, "no dataset group of index " + std::to_string(index));
    return nullptr;
  }
  return mesh->groups[static_cast<std::size_t>(index)].get();
}

// Every argument is checked before addGroup, so a refused call leaves the mesh without a half-made
// group. The new group starts in edit mode, takes datasets through KIVO_G_addDataset or
// KIVO_G_addDataset3D, and is written when KIVO_G_closeEditMode is called.
KIVO_DatasetGroupH KIVO_M_addDatasetGroup(KIVO_MeshH mesh, const char* name, KIVO_DataLocation locationArgument,
                                          bool hasScalarData, KIVO_DriverH driver, const char* file) {
  return guarded<KIVO_DatasetGroupH>(nullptr, [&] {
    // Handled as a plain integer until validLocation has accepted it, since a C caller can pass a
    // number that is no enumerator.
    const int locationCode = kivo::enumArgument(locationArgument);
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    if (!driver) fail(Err_MissingDriver, "null driver");
    if (!name || !*name) fail(Err_InvalidData, "a dataset group needs a name");
    if (!validLocation(locationCode)) fail(Err_InvalidData, "invalid data location " + std::to_string(locationCode));
    const auto location = static_cast<KIVO_DataLocation>(locationCode);
    if (!driver->canWriteDatasets(location))
      fail(Err_MissingDriverCapability, std::string(driver->name()) + " cannot write datasets at that location");
    KIVO_DatasetGroup* group = mesh->addGroup(name, location, hasScalarData);
    // The driver is remembered by name, not by pointer; KIVO_G_closeEditMode looks it up again.
    group->driverName = driver->name();
    // Without a file of its own, a group lives in the mesh's file, but only
    // when the mesh's own format writes it: another driver would overwrite
    // the mesh file with its own format. Such a group stays in memory.
    if (file && *file) {
      group->uri = file;
      // Decided now and kept for KIVO_G_closeEditMode, which consults it before a driver of mesh
      // files writes the whole mesh there.
      group->fileOfAnotherMesh = mesh->isFileOfAnotherMesh(group->uri);
    } else group->uri = mesh->driverName == driver->name() ? mesh->path : std::string();
    // checkAddable refuses datasets without this flag.
    group->editMode = true;
    return group;
  });
}

KIVO_MeshH KIVO_G_mesh(KIVO_DatasetGroupH group) { return checkedGroup(group) ? group->mesh : nullptr; }
const char* KIVO_G_name(KIVO_DatasetGroupH group) { return checkedGroup(group) ? group->name.c_str() : emptyText; }
const char* KIVO_G_driverName(KIVO_DatasetGroupH group) {
  return checkedGroup(group) ? group->driverName.c_str() : emptyText;
}
const char* KIVO_G_uri(KIVO_DatasetGroupH group) { return checkedGroup(group) ? group->uri.c_str() : emptyText; }
int KIVO_G_datasetCount(KIVO_DatasetGroupH group) {
  return checkedGroup(group) ? static_cast<int>(group->datasets.size()) : 0;
}

KIVO_DatasetH KIVO_G_dataset(KIVO_DatasetGroupH group, int index) {
  if (!checkedGroup(group)) return nullptr;
  if (index < 0 || index >= static_cast<int>(group->datasets.size())) {
    kivo::setError(Err_IncompatibleDataset, "no dataset of index " + std::to_string(index));
    return nullptr;
  }
  return group->datasets[static_cast<std::size_t>(index)].get();
}

// False means either vector data or a null group; only the status tells them apart.
bool KIVO_G_hasScalarData(KIVO_DatasetGroupH group) { return checkedGroup(group) && group->scalar; }
// A single dataset counts as temporal only when its file has a time axis; two or more count
// without one.
bool KIVO_G_isTemporal(KIVO_DatasetGroupH group) {
  return checkedGroup(group) && (group->datasets.size() > 1 || group->timeAxisInFile);
}
bool KIVO_G_isInEditMode(KIVO_DatasetGroupH group) { return checkedGroup(group) && group->editMode; }
KIVO_DataLocation KIVO_G_dataLocation(KIVO_DatasetGroupH group) {
  return checkedGroup(group) ? group->location : DataInvalidLocation;
}
int KIVO_G_maximumVerticalLevelCount(KIVO_DatasetGroupH group) {
  return checkedGroup(group) ? group->maximumVerticalLevelCount() : 0;
}

// Both results are NaN for a null group or when the statistics cannot be computed, and either
// output pointer may be null.
void KIVO_G_minimumMaximum(KIVO_DatasetGroupH group, double* min, double* max) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double low = nan, high = nan;
  if (checkedGroup(group)) {
    guardedVoid([&] {
      // In edit mode datasets can still be added, so a stored range may be stale and is computed
      // again on each call. After editing ends, the stored range is reused.
      if (!group->statisticsKnown || group->editMode) group->computeStatistics();
      low = group->minimum;
      high = group->maximum;
    });
  }
  if (min) *min = low;
  if (max) *max = high;
}

const char* KIVO_G_referenceTime(KIVO_DatasetGroupH group) {
  return checkedGroup(group) ? group->referenceTime.c_str() : emptyText;
}

void KIVO_G_setReferenceTime(KIVO_DatasetGroupH group, const char* referenceTime) {
  guardedVoid([&] {
    if (!group) fail(Err_IncompatibleDatasetGroup, "null dataset group");
    if (!referenceTime) fail(Err_InvalidData, "null reference time");
    std::string_view text(referenceTime);
    // An empty text skips the ISO 8601 check and clears the reference time.
    if (!text.empty() && !kivo::time::isIso8601(text))
      fail(Err_InvalidData, "not an ISO 8601 time: " + std::string(text));
    group->referenceTime = text;
  });
}

int KIVO_G_metadataCount(KIVO_DatasetGroupH group) { return checkedGroup(group) ? group->metadata.count() : 0; }

const char* KIVO_G_metadataKey(KIVO_DatasetGroupH group, int index) {
  return checkedGroup(group) ? group->metadata.keyText(index) : emptyText;
}

const char* KIVO_G_metadataValue(KIVO_DatasetGroupH group, int index) {
  return checkedGroup(group) ? group->metadata.valueText(index) : emptyText;
}

void KIVO_G_setMetadata(KIVO_DatasetGroupH group, const char* key, const char* value) {
  guardedVoid([&] {
    if (!group) fail(Err_IncompatibleDatasetGroup, "null dataset group");
    if (!key || !value) fail(Err_InvalidData, "null metadata key or value");
    group->metadata.set(key, value);
  });
}

// Ends editing and, if the group has a file, writes it. The order matters: statistics first, then
// the flag, then the checks that protect an existing file, and only then the driver's write.
// Errors after the flag is cleared leave the group closed with its datasets still in the mesh.
void KIVO_G_closeEditMode(KIVO_DatasetGroupH group) {
  guardedVoid([&] {
    if (!group) fail(Err_IncompatibleDatasetGroup, "null dataset group");
    // A repeated call does nothing, so it neither writes the file twice nor retries a write that
    // failed.
    if (!group->editMode) return;
    // Runs while the group is still in edit mode: if it throws, the group stays editable.
    // Afterwards KIVO_G_minimumMaximum relies on the stored range.
    group->computeStatistics();
    group->editMode = false;
    if (group->uri.empty()) return; // kept in memory until the mesh is saved
    kivo::Driver* driver = kivo::driverByName(group->driverName);
    if (!driver) fail(Err_MissingDriver, "no driver named " + group->driverName);
    // A group copied from another mesh keeps that mesh's file as its own: never
    // replace a file that holds something this driver does not write.
    std::string head = kivo::readHead(group->uri);
    // With a non-empty head, the driver must recognise the file as a mesh or as datasets of its
    // own format before it may replace it; an empty head skips the test.
    kivo::FileHead fileHead{group->uri, head};
    if (!head.empty() && !driver->canReadMesh(fileHead) && !driver->canReadDatasets(fileHead))
      fail(Err_FailToWriteToDisk, group->uri + " holds data of another format; not replaced by " + group->driverName);
    // A driver of mesh files writes the group's whole mesh into its file.
    // A group copied from another mesh names that mesh's file: the group stays
    // in memory, to be saved with its mesh where the user names. Any other
    // file the caller named for the group is theirs to replace.
    const bool wholeMesh = driver->canSaveMesh();
    // All three conditions are needed to refuse: the driver writes whole meshes, the file was
    // marked as another mesh's, and this mesh has no leave to write itself there in full.
    if (wholeMesh && group->fileOfAnotherMesh && !group->mesh->mayWriteWholeTo(group->uri))
      fail(Err_FailToWriteToDisk,
           group->uri + " holds another mesh; the group is kept in memory (save its mesh to write it)");
    try {
      // Must stay in scope until the driver has finished, because datasets may still have their
      // values in a file rather than in memory. It ends with the try block, also when the write
      // throws.
      kivo::KeepValuesLoaded keep(*group->mesh, group->uri);
      driver->writeDatasetGroup(*group);
    } catch (const kivo::Error& error) {
      // Whatever code the driver raised, the caller sees a write failure carrying the driver's
      // message.
      fail(Err_FailToWriteToDisk, error.what());
    }
    // Reached only after a successful write, so a failed one is not noted as the mesh's file.
    if (wholeMesh) group->mesh->noteWrittenTo(group->uri);
  });
}

// Copies the caller's arrays, which may be freed afterwards. `values` holds one item per component
// of each element, so a vector group on 5 vertices reads 10 doubles. `active` is optional and
// holds one int per face of the mesh, whatever the group's location.
KIVO_DatasetH KIVO_G_addDataset(KIVO_DatasetGroupH group, double time, const double* values, const int* active) {
  return guarded<KIVO_DatasetH>(nullptr, [&] {
    checkAddable(group);
    if (group->location == DataOnVolumes) fail(Err_IncompatibleDataset, "data on volumes need level counts");
    const int count = group->elementCount();
    const std::size_t valueTotal = static_cast<std::size_t>(count) * group->components();
    checkBuffer(values, valueTotal, "values");
    auto dataset = newDataset(*group, time);
    dataset->valueCount = count;
    // With no values the pointer may be null, so it is not used at all.
    if (valueTotal > 0) dataset->values.assign(values, values + valueTotal);
    // Without flags the list stays empty, which KIVO_D_data reports as every face being active.
    if (active) dataset->active.assign(active, active + group->mesh->faceCount());
    return appendDataset(*group, std::move(dataset));
  });
}

// Takes values per volume, a level count per face and, for each face, one more level value than it
// has volumes. The counts are summed and checked first, because the lengths of the other two
// arrays follow from that sum.
KIVO_DatasetH KIVO_G_addDataset3D(KIVO_DatasetGroupH group, double time, const double* values, const int* levelCounts,
                                  const double* levelValues) {
  return guarded<KIVO_DatasetH>(nullptr, [&] {
    checkAddable(group);
    if (group->location != DataOnVolumes) fail(Err_IncompatibleDataset, "level counts need data on volumes");
    const int faces = group->mesh->faceCount();
    checkBuffer(levelCounts, static_cast<std::size_t>(faces), "level counts");
    // The true length, volumes plus faces, is not known yet. It is zero exactly when there are no
    // faces, so the face count is enough for the null check.
    checkBuffer(levelValues, static_cast<std::size_t>(faces), "level values");
    std::vector<int> faceToVolume(static_cast<std::size_t>(faces));
    // Wider than int, so the sum can pass the int limit and be caught below instead of wrapping.
    long long volumes = 0;
    for (int i = 0; i < faces; ++i) {
      if (levelCounts[i] < 0) fail(Err_InvalidData, "negative level count on face " + std::to_string(i));
      // Stores the index of the face's first volume, which is the sum of the counts before it:
      // counts 3, 0, 2 give 0, 3, 3 and 5 volumes in all. A face without volumes shares its index
      // with the next one.
      faceToVolume[static_cast<std::size_t>(i)] = static_cast<int>(volumes);
      volumes += levelCounts[i];
      // Tested on each face, so the cast to int in the next round is exact. Adding the faces also
      // keeps the number of level values within int, as KIVO_D_data addresses them by int.
      if (volumes + faces > std::numeric_limits<int>::max()) fail(Err_InvalidData, "too many volumes");
    }
    const std::size_t valueTotal = static_cast<std::size_t>(volumes) * group->components();
    checkBuffer(values, valueTotal, "values");
    auto dataset = newDataset(*group, time);
    dataset->valueCount = static_cast<int>(volumes);
    if (valueTotal > 0) dataset->values.assign(values, values + valueTotal);
    if (faces > 0) {
      dataset->levelCounts.assign(levelCounts, levelCounts + faces);
      // Counts 3, 0, 2 need 5 + 3 = 8 level values; the face with no volumes still has one.
      dataset->levelValues.assign(levelValues, levelValues + static_cast<std::size_t>(volumes + faces));
    }
    dataset->faceToVolume = std::move(faceToVolume);
    return appendDataset(*group, std::move(dataset));
  });
}

KIVO_DatasetGroupH KIVO_D_group(KIVO_DatasetH dataset) { return checkedDataset(dataset) ? dataset->group : nullptr; }
int KIVO_D_valueCount(KIVO_DatasetH dataset) { return checkedDataset(dataset) ? dataset->valueCount : 0; }
double KIVO_D_time(KIVO_DatasetH dataset) {
  return checkedDataset(dataset) ? dataset->time : std::numeric_limits<double>::quiet_NaN();
}
bool KIVO_D_isValid(KIVO_DatasetH dataset) { return checkedDataset(dataset) && dataset->group != nullptr; }

// Copies a range into the caller's buffer and returns the number of elements, or 0 on failure.
// Plain values not yet loaded are read from the file into the buffer where the dataset has a
// reader for that; everything else is loaded first and copied from memory. The unit of start and
// count depends on the type: values, faces, volumes or levels.
int KIVO_D_data(KIVO_DatasetH dataset, int start, int count, KIVO_DataType typeArgument, void* buffer) {
  return guarded(0, [&]() -> int {
    const int type = kivo::enumArgument(typeArgument);
    if (!dataset) fail(Err_IncompatibleDataset, "null dataset");
    if (start < 0 || count < 0) fail(Err_InvalidData, "negative start or count");
    // Comes before the buffer and type checks, so an empty request may pass a null buffer and
    // succeeds with any type.
    if (count == 0) return 0;
    if (!buffer) fail(Err_InvalidData, "null buffer");
    const KIVO_DatasetGroup& group = *dataset->group;
    const bool volumes = group.location == DataOnVolumes;
    // All the values of a dataset still in its file go straight to the caller.
    const bool valueType = !volumes && (group.scalar ? type == KIVO_ScalarDouble : type == KIVO_Vector2DDouble);
    // Needs exactly the whole range, since readAll is given no start or count; a part goes to
    // readRange if there is one, otherwise through loading.
    if (!dataset->loaded && dataset->readAll && valueType && start == 0 && count == dataset->valueCount) {
      // The whole buffer is filled: a large one is faulted in on the helper threads first.
      kivo::parallel::faultInPages(buffer, static_cast<std::size_t>(count) * (group.scalar ? 8 : 16));
      dataset->readAll(*dataset, static_cast<double*>(buffer));
      return count;
    }
    if (!dataset->loaded && dataset->readRange && valueType) {
      // The check in copyRange is not reached on this path, so the range is tested here, in long
      // long because start + count can exceed int.
      if (static_cast<long long>(start) + count > dataset->valueCount)
        fail(Err_InvalidData, "range " + std::to_string(start) + "+" + std::to_string(count) + " outside the dataset");
      dataset->readRange(*dataset, static_cast<std::size_t>(start), static_cast<std::size_t>(count),
                         static_cast<double*>(buffer));
      return count;
    }
    // Level data, active flags, volume values and types that do not fit the group also get here,
    // so a misfit is reported only after loading.
    if (!dataset->ensureLoaded()) return 0;
    // Guards the width handed to copyRange: reading a vector group with width 1 would return its x
    // and y items as if they were separate scalars.
    auto require = [&](bool fits) {
      if (!fits)
        fail(Err_IncompatibleDataset, "data type " + std::to_string(type) + " does not fit the group " + group.name);
    };
    switch (type) {
    case KIVO_ScalarDouble:
      require(group.scalar && !volumes);
      return copyRange(dataset->values, 1, start, count, buffer);
    case KIVO_Vector2DDouble:
      require(!group.scalar && !volumes);
      return copyRange(dataset->values, 2, start, count, buffer);
    case KIVO_ScalarVolumesDouble:
      require(group.scalar && volumes);
      return copyRange(dataset->values, 1, start, count, buffer);
    case KIVO_Vector2DVolumesDouble:
      require(!group.scalar && volumes);
      return copyRange(dataset->values, 2, start, count, buffer);
    // Start and count are faces here, while the volume values above count volumes.
    case KIVO_VerticalLevelCountInteger:
      require(volumes);
      return copyRange(dataset->levelCounts, 1, start, count, buffer);
    // Counts levels across the flat array. In face order, face f starts at its first volume index
    // plus f, since each earlier face has one level more than volumes: with counts 3, 0, 2, face 2
    // starts at 3 + 2 = 5.
    case KIVO_VerticalLevelDouble: require(volumes); return copyRange(dataset->levelValues, 1, start, count, buffer);
    case KIVO_FaceIndexForVolumesInteger:
      require(volumes);
      return copyRange(dataset->faceToVolume, 1, start, count, buffer);
    case KIVO_ActiveInteger: {
      // Flags were stored for the faces the mesh had then; faces added later have none.
      const long long faces =
          dataset->active.empty() ? group.mesh->faceCount() : static_cast<long long>(dataset->active.size());
      if (static_cast<long long>(start) + count > faces) fail(Err_InvalidData, "range outside the faces");
      int* flags = static_cast<int*>(buffer);
      // No stored flags means no face was switched off, so the range is filled with 1.
      if (dataset->active.empty()) std::fill_n(flags, count, 1);
      else std::copy_n(dataset->active.data() + start, count, flags);
      return count;
    }
    }
    // Reached only by a type without a case, as each case returns or throws.
    fail(Err_IncompatibleDataset, "unknown data type " + std::to_string(type));
  });
}

} // extern "C"
