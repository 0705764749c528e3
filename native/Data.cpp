// The native dataset-group object (see Data.hpp).
//
// Readers allocate the result once at its full length and let the library
// write each chunk of 1024 elements straight into the array's memory: the
// value and level layouts are packed records of exactly what KIVO_D_data
// writes. Adders check that the records of the arrays handed in are what the
// library will read (packed native doubles, one or two per record; level
// counts as 32-bit integers; as many records as the mesh and the level
// counts call for), so that the library never reads past a buffer.
#include "Data.hpp"

#include "Metadata.hpp"
#include "records.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kivopy {

namespace {

constexpr npy_intp chunkElements = 1024;
constexpr char badFieldsMessage[] = "Bad field specification in numpy array.";

// ---- reading ----

// The packed layout of one reader's result; null with status 11 when NumPy cannot build it.
PyArray_Descr* resultLayout(const std::vector<std::string>& names, const char* format) {
  PyArray_Descr* layout = nullptr;
  ignoringExceptions([&] { layout = buildRecordLayout(names, format); });
  if (!layout) {
    PyErr_Clear();
    KIVO_SetStatus(KIVO_LogError, Err_UnsupportedElement, "Unable to build numpy dtype");
  }
  return layout;
}

// What one reader asks the library for.
struct Request {
  KIVO_DatasetGroupH group;
  int index;        // dataset index
  long long length; // records of the result
  int dataType;     // KIVO_DataType code
  std::vector<std::string> names;
  const char* format; // "f8" or "u4"
  npy_intp recordSize;
};

PyRef readArray(const Request& request) {
  if (request.length > INT_MAX) {
    // KIVO_D_data addresses elements with an int.
    KIVO_SetStatus(KIVO_LogError, Err_UnsupportedElement, "dataset too large to read");
    return Data::placeholderArray();
  }
  PyArray_Descr* layout = resultLayout(request.names, request.format);
  if (!layout) return Data::placeholderArray();
  const npy_intp length = request.length > 0 ? static_cast<npy_intp>(request.length) : 0;
  PyRef array = newRecordArray(layout, length);
  PyArrayObject* result = reinterpret_cast<PyArrayObject*>(array.get());
  if (PyArray_ITEMSIZE(result) != request.recordSize) {
    KIVO_SetStatus(KIVO_LogError, Err_UnsupportedElement, "Unable to build numpy dtype");
    return Data::placeholderArray();
  }
  if (length == 0) return array;
  char* records = PyArray_BYTES(result);
  KIVO_DatasetH dataset = KIVO_G_dataset(request.group, request.index);
  for (npy_intp start = 0; start < length;) {
    const npy_intp count = std::min(chunkElements, length - start);
    const int got = KIVO_D_data(dataset, static_cast<int>(start), static_cast<int>(count),
                                static_cast<KIVO_DataType>(request.dataType), records + start * request.recordSize);
    // A short read discards the partly filled result; the library's status says why.
    if (got != count) return Data::placeholderArray();
    start += got;
  }
  return array;
}

int meshFaceCount(KIVO_DatasetGroupH group) { return KIVO_M_faceCount(KIVO_G_mesh(group)); }

// ---- arrays handed in ----

int refuseFields() {
  KIVO_SetStatus(KIVO_LogError, Err_UnsupportedElement, badFieldsMessage);
  return KIVO_LastStatus();
}

int refuseSize(const char* message) {
  KIVO_SetStatus(KIVO_LogError, Err_IncompatibleDataset, message);
  return KIVO_LastStatus();
}

int refuseWithoutGroup() {
  KIVO_SetStatus(KIVO_LogError, Err_IncompatibleDatasetGroup, "NULL: No Group");
  return KIVO_LastStatus();
}

// The records of an array handed to an adder: TypeError for anything but an
// array (None included); nothing, with status 11, for an array without
// named fields or without a first dimension.
std::optional<RecordView> recordsOf(PyObject* object) {
  std::optional<RecordView> records = viewRecords(object);
  if (!records) refuseFields();
  return records;
}

// Is field `position` a native-order value that `accept` takes, at `offset`?
bool fieldIs(const RecordView& records, Py_ssize_t position, npy_intp offset, bool (*accept)(const PyArray_Descr*)) {
  std::optional<RecordField> field = recordField(records, position);
  return field && field->offset == offset && accept(field->type);
}

bool isInt32(const PyArray_Descr* type) { return isNativeInteger(type) && PyDataType_ELSIZE(type) == 4; }

// Records of exactly `components` doubles packed from offset 0.
bool holdsDoubles(const RecordView& records, int components) {
  if (records.fieldCount() != components) return false;
  for (Py_ssize_t k = 0; k < components; ++k)
    if (!fieldIs(records, k, static_cast<npy_intp>(k * sizeof(double)), isNativeDouble)) return false;
  return true;
}

// The first `width` items of type T of every record, one record after another.
template <typename T>
std::vector<T> flatten(const RecordView& records, std::size_t width) {
  std::vector<T> buffer(static_cast<std::size_t>(records.length) * width);
  const std::size_t recordBytes = width * sizeof(T);
  if (records.stride == static_cast<npy_intp>(recordBytes)) {
    if (!buffer.empty()) std::memcpy(buffer.data(), records.data, buffer.size() * sizeof(T));
    return buffer;
  }
  for (npy_intp r = 0; r < records.length; ++r)
    std::memcpy(buffer.data() + static_cast<std::size_t>(r) * width, records.data + r * records.stride, recordBytes);
  return buffer;
}

// Values of one dataset on vertices, faces or edges: one per element; -1
// for any other location.
long long elementCount(KIVO_DatasetGroupH group, int location) {
  KIVO_MeshH mesh = KIVO_G_mesh(group);
  switch (location) {
  case DataOnVertices: return KIVO_M_vertexCount(mesh);
  case DataOnFaces: return KIVO_M_faceCount(mesh);
  case DataOnEdges: return KIVO_M_edgeCount(mesh);
  default: return -1;
  }
}

const MetadataFunctions<KIVO_DatasetGroupH> groupMetadata{KIVO_G_metadataCount, KIVO_G_metadataKey,
                                                          KIVO_G_metadataValue, KIVO_G_setMetadata};

} // namespace

Data::Data(KIVO_DatasetGroupH group) {
  if (importNumpyCApi()) handle = group;
  else PyErr_Clear();
}

PyRef Data::placeholderArray() {
  npy_intp length = 1;
  PyRef array = check(PyArray_New(&PyArray_Type, 1, &length, NPY_BYTE, nullptr, nullptr, 0, 0, nullptr));
  // Zero, never what the allocator left: the placeholder is no value.
  *static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))) = 0;
  return array;
}

PyRef Data::nullGroupPlaceholder() {
  // The status is the library's own for the null group (an index past the
  // group count), never whatever an earlier call left.
  KIVO_ResetStatus();
  KIVO_G_datasetCount(nullptr);
  return placeholderArray();
}

PyRef Data::getValues(int index) {
  if (!handle) return nullGroupPlaceholder();
  KIVO_ResetStatus();
  if (!numpyReady()) return placeholderArray();
  const long long length = KIVO_D_valueCount(KIVO_G_dataset(handle, index));
  const bool scalar = KIVO_G_hasScalarData(handle);
  int dataType;
  switch (static_cast<int>(KIVO_G_dataLocation(handle))) {
  case DataOnVertices:
  case DataOnFaces:
  case DataOnEdges: dataType = scalar ? KIVO_ScalarDouble : KIVO_Vector2DDouble; break;
  case DataOnVolumes: dataType = scalar ? KIVO_ScalarVolumesDouble : KIVO_Vector2DVolumesDouble; break;
  default: return placeholderArray(); // no data type fits an invalid location
  }
  if (scalar) return readArray({handle, index, length, dataType, {"U"}, "f8", sizeof(double)});
  return readArray({handle, index, length, dataType, {"U", "V"}, "f8", 2 * sizeof(double)});
}

PyRef Data::getLevelCounts(int index) {
  if (!handle) return nullGroupPlaceholder();
  KIVO_ResetStatus();
  if (!numpyReady()) return placeholderArray();
  return readArray({handle, index, meshFaceCount(handle), KIVO_VerticalLevelCountInteger, {"value"}, "u4", 4});
}

PyRef Data::getLevelValues(int index) {
  if (!handle) return nullGroupPlaceholder();
  KIVO_ResetStatus();
  if (!numpyReady()) return placeholderArray();
  const long long length =
      static_cast<long long>(KIVO_D_valueCount(KIVO_G_dataset(handle, index))) + meshFaceCount(handle);
  return readArray({handle, index, length, KIVO_VerticalLevelDouble, {"value"}, "f8", sizeof(double)});
}

PyRef Data::getFaceToVolume(int index) {
  if (!handle) return nullGroupPlaceholder();
  KIVO_ResetStatus();
  if (!numpyReady()) return placeholderArray();
  return readArray({handle, index, meshFaceCount(handle), KIVO_FaceIndexForVolumesInteger, {"value"}, "u4", 4});
}

PyRef Data::getMetadata() const {
  if (!handle) return nullGroupPlaceholder();
  return readMetadata(handle, groupMetadata);
}

int Data::setMetadata(PyObject* dict, const char* encoding) {
  KIVO_ResetStatus();
  if (!handle) {
    KIVO_SetStatus(KIVO_LogError, Err_InvalidData, "Invalid Data Group (null)");
    return KIVO_LastStatus();
  }
  writeMetadata(handle, dict, encoding, groupMetadata);
  return KIVO_LastStatus();
}

int Data::addDataset(PyObject* values, double time) {
  if (!handle) return refuseWithoutGroup();
  KIVO_ResetStatus();
  if (!numpyReady()) return KIVO_LastStatus();
  std::optional<RecordView> records = recordsOf(values);
  if (!records) return KIVO_LastStatus();
  const int components = KIVO_G_hasScalarData(handle) ? 1 : 2;
  if (!holdsDoubles(*records, components)) return refuseFields();
  const int location = static_cast<int>(KIVO_G_dataLocation(handle));
  // Data on volumes is refused by the library before it reads anything.
  if (location != DataOnVolumes && records->length != elementCount(handle, location))
    return refuseSize("one value record per element of the group's location is needed");
  std::vector<double> buffer = flatten<double>(*records, static_cast<std::size_t>(components));
  KIVO_G_addDataset(handle, time, buffer.data(), nullptr);
  return KIVO_LastStatus();
}

int Data::addDataset3D(PyObject* values, PyObject* levelCounts, PyObject* levelValues, double time) {
  if (!handle) return refuseWithoutGroup();
  KIVO_ResetStatus();
  if (!numpyReady()) return KIVO_LastStatus();
  std::optional<RecordView> counts = recordsOf(levelCounts);
  if (!counts) return KIVO_LastStatus();
  if (!fieldIs(*counts, 0, 0, isInt32)) return refuseFields();
  std::optional<RecordView> levels = recordsOf(levelValues);
  if (!levels) return KIVO_LastStatus();
  if (!fieldIs(*levels, 0, 0, isNativeDouble)) return refuseFields();
  std::optional<RecordView> records = recordsOf(values);
  if (!records) return KIVO_LastStatus();
  const int components = KIVO_G_hasScalarData(handle) ? 1 : 2;
  if (!holdsDoubles(*records, components)) return refuseFields();

  std::vector<int> countBuffer = flatten<int>(*counts, 1);
  std::vector<double> levelBuffer = flatten<double>(*levels, 1);
  std::vector<double> valueBuffer = flatten<double>(*records, static_cast<std::size_t>(components));
  if (KIVO_G_dataLocation(handle) == DataOnVolumes) {
    // The library reads one level count per face, then as many values and
    // level values as those counts imply.
    const int faces = meshFaceCount(handle);
    if (counts->length != faces) return refuseSize("one level count per face is needed");
    long long volumes = 0;
    bool negative = false;
    for (int count : countBuffer) {
      negative = negative || count < 0;
      volumes += count;
    }
    // A negative count is refused by the library before it reads further.
    if (!negative && (levels->length != volumes + faces || records->length != volumes))
      return refuseSize("the level values and values do not match the level counts");
  }
  KIVO_G_addDataset3D(handle, time, valueBuffer.data(), countBuffer.data(), levelBuffer.data());
  return KIVO_LastStatus();
}

} // namespace kivopy
