// The geometry of the native mesh: the vertex, face and edge arrays built from
// the library's chunked iterators, and arrays handed back to the library.
//
// Arrays from the library are allocated once at their final size and filled
// chunk by chunk (1024 records per call) straight into their memory. Arrays
// from the user are read field by field through the dtype's own offsets, and
// anything that does not fit (no fields, wrong dimensions, non-integer index
// fields, face counts beyond the record) is refused before it is read.
#include "Mesh.hpp"

#include "records.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivopy {

namespace {

constexpr int chunkRecords = 1024;

[[noreturn]] void failIncomplete(const char* kind, int read, int count) {
  failFormat(PyExc_ValueError, "Cannot read the %s of the mesh: the library stopped after %d of %d", kind, read, count);
}

template <typename Handle>
using IteratorOwner = std::unique_ptr<std::remove_pointer_t<Handle>, void (*)(Handle)>;

// ---- arrays handed in ----

// The records of a one-dimensional structured array of vertices, faces or edges.
RecordView geometryRecords(PyObject* object, const char* kind) {
  std::optional<RecordView> records = viewRecords(object);
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
  if (!PyDataType_HASFIELDS(PyArray_DESCR(array)))
    failFormat(PyExc_TypeError, "%s must be a structured array with named fields, not an array of %S", kind,
               PyArray_DESCR(array));
  if (!records || records->dimensions != 1)
    failFormat(PyExc_ValueError, "%s must be a one-dimensional array, not one of %d dimensions", kind,
               PyArray_NDIM(array));
  if (records->length > INT_MAX) fail(PyExc_OverflowError, "value too large to convert to int");
  return *records;
}

RecordField requireField(const RecordView& records, Py_ssize_t position, const char* kind) {
  if (position >= records.fieldCount())
    failFormat(PyExc_ValueError, "%s must have at least %zd fields", kind, position + 1);
  std::optional<RecordField> field = recordField(records, position);
  if (!field)
    failFormat(PyExc_ValueError, "field %R lies outside the array's records",
               PyTuple_GET_ITEM(records.names, position));
  return *field;
}

void requireIntegerField(const RecordField& field, const char* kind) {
  if (!isNativeInteger(field.type))
    failFormat(PyExc_TypeError, "field %R of %s must hold native-order integers, not %S", field.name, kind, field.type);
}

template <typename T>
long long load(const char* address) {
  T value;
  std::memcpy(&value, address, sizeof value);
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8)
    return value > static_cast<T>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(value);
  else return static_cast<long long>(value);
}

// One integer of a record, whatever its width and signedness.
long long readInteger(const char* address, int typeNumber) {
  switch (typeNumber) {
  case NPY_BYTE: return load<npy_byte>(address);
  case NPY_UBYTE: return load<npy_ubyte>(address);
  case NPY_SHORT: return load<npy_short>(address);
  case NPY_USHORT: return load<npy_ushort>(address);
  case NPY_INT: return load<npy_int>(address);
  case NPY_UINT: return load<npy_uint>(address);
  case NPY_LONG: return load<npy_long>(address);
  case NPY_ULONG: return load<npy_ulong>(address);
  case NPY_LONGLONG: return load<npy_longlong>(address);
  case NPY_ULONGLONG: return load<npy_ulonglong>(address);
  default: return 0; // not reached: fields are checked to be integers first
  }
}

// A vertex index for the library; values no int can hold become -1, which
// the library refuses as a missing vertex.
int vertexIndex(long long value) { return value < INT_MIN || value > INT_MAX ? -1 : static_cast<int>(value); }

// One coordinate field as doubles: read in place when it is a native float64,
// otherwise converted by NumPy (safe casts only).
struct DoubleColumn {
  const char* base;
  npy_intp stride;
  PyRef converted;
  double at(npy_intp row) const {
    double value;
    std::memcpy(&value, base + row * stride, sizeof value);
    return value;
  }
};

DoubleColumn doubleColumn(const RecordView& records, const RecordField& field) {
  if (isNativeDouble(field.type)) return DoubleColumn{records.data + field.offset, records.stride, PyRef()};
  Py_INCREF(field.type);
  PyRef view = check(PyArray_GetField(records.array, field.type, static_cast<int>(field.offset)));
  PyRef converted = check(PyArray_FromAny(view.get(), PyArray_DescrFromType(NPY_DOUBLE), 1, 1,
                                          NPY_ARRAY_CARRAY | NPY_ARRAY_ENSUREARRAY, nullptr));
  PyArrayObject* column = reinterpret_cast<PyArrayObject*>(converted.get());
  if (PyArray_DIM(column, 0) != records.length)
    failFormat(PyExc_ValueError, "field %R does not hold one value per vertex", field.name);
  const char* base = PyArray_BYTES(column);
  return DoubleColumn{base, static_cast<npy_intp>(sizeof(double)), std::move(converted)};
}

} // namespace

// ---- reading ----

namespace {

// Writes one chunk of faces, as the face iterator returned it (`ends[j]` is
// where face j ends in `indices`), straight into their records of
// `largest` + 1 fields. A chunk whose faces all have `largest` vertices (the
// common case, recognised in one branch-free pass) is copied record after
// record without a test per face; any other chunk has its ends checked first.
// False when the ends do not describe faces the records can hold.
template <int Largest>
void copyFullFaces(std::uint32_t* records, const int* indices, int faces) {
#if defined(__SSE2__)
  if constexpr (Largest == 3) {
    // Four indices loaded, shifted up one field and the count put first; the
    // fourth index read is the next face's, so the last face goes field by field.
    const __m128i count = _mm_cvtsi32_si128(3);
    for (; faces > 1; --faces, records += 4, indices += 3) {
      const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(records), _mm_or_si128(_mm_slli_si128(loaded, 4), count));
    }
  }
#endif
  for (int j = 0; j < faces; ++j, records += Largest + 1, indices += Largest) {
    records[0] = Largest;
    for (int k = 0; k < Largest; ++k) records[1 + k] = static_cast<std::uint32_t>(indices[k]);
  }
}

// Do all the chunk's faces have `largest` vertices? (Then every end is in range.)
bool allFacesFull(const int* ends, int faces, int largest) {
  int differing = 0;
  for (int j = 0; j < faces; ++j) differing |= ends[j] ^ ((j + 1) * largest);
  return differing == 0;
}

bool copyFaceChunk(std::uint32_t* records, int largest, const int* ends, const int* indices, int faces) {
  const std::size_t width = static_cast<std::size_t>(largest) + 1;
  if (static_cast<long long>(faces) * largest <= chunkRecords && allFacesFull(ends, faces, largest)) {
    switch (largest) {
    case 3: copyFullFaces<3>(records, indices, faces); return true;
    case 4: copyFullFaces<4>(records, indices, faces); return true;
    default:
      for (int j = 0; j < faces; ++j, records += width, indices += largest) {
        records[0] = static_cast<std::uint32_t>(largest);
        std::memcpy(records + 1, indices, static_cast<std::size_t>(largest) * sizeof(int));
      }
      return true;
    }
  }
  int start = 0;
  for (int j = 0; j < faces; ++j) {
    if (ends[j] < start || ends[j] - start > largest || ends[j] > chunkRecords) return false;
    start = ends[j];
  }
  start = 0;
  for (int j = 0; j < faces; ++j, records += width) {
    const int size = ends[j] - start;
    records[0] = static_cast<std::uint32_t>(size);
    std::memcpy(records + 1, indices + start, static_cast<std::size_t>(size) * sizeof(int));
    std::fill(records + 1 + size, records + width, 0u);
    start = ends[j];
  }
  return true;
}

} // namespace

PyObject* Mesh::getVertices() {
  if (verticesArray) return verticesArray.get();
  const int count = vertexCount();
  PyRef array = newRecordArray(buildRecordLayout({"X", "Y", "Z"}, "f8"), count);
  if (count > 0) {
    IteratorOwner<KIVO_VertexIteratorH> iterator(KIVO_M_vertexIterator(handle), KIVO_VI_close);
    // The records are three packed doubles: the library writes them in place.
    double* coordinates = reinterpret_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    int index = 0;
    while (index < count) {
      const int wanted = std::min(chunkRecords, count - index);
      const int got = KIVO_VI_next(iterator.get(), wanted, coordinates + 3 * static_cast<std::size_t>(index));
      if (got <= 0 || got > wanted) failIncomplete("vertices", index, count);
      index += got;
    }
  }
  verticesArray = std::move(array);
  return verticesArray.get();
}

PyObject* Mesh::getFaces() {
  if (facesArray) return facesArray.get();
  const int largest = std::max(faceVerticesMaximumCount(), 0);
  std::vector<std::string> names{"Vertices"};
  for (int i = 0; i < largest; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "V%d", i);
    names.emplace_back(name);
  }
  const int count = faceCount();
  PyRef array = newRecordArray(buildRecordLayout(names, "u4"), count);
  if (count > 0) {
    IteratorOwner<KIVO_FaceIteratorH> iterator(KIVO_M_faceIterator(handle), KIVO_FI_close);
    std::vector<int> ends(chunkRecords);
    std::vector<int> indices(chunkRecords);
    const std::size_t width = static_cast<std::size_t>(largest) + 1;
    std::uint32_t* records =
        reinterpret_cast<std::uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    int index = 0;
    while (index < count) {
      const int wanted = std::min(chunkRecords, count - index);
      const int got = KIVO_FI_next(iterator.get(), wanted, ends.data(), chunkRecords, indices.data());
      if (got <= 0 || got > wanted) failIncomplete("faces", index, count);
      if (!copyFaceChunk(records + static_cast<std::size_t>(index) * width, largest, ends.data(), indices.data(), got))
        failIncomplete("faces", index, count);
      index += got;
    }
  }
  facesArray = std::move(array);
  return facesArray.get();
}

PyObject* Mesh::getEdges() {
  if (edgesArray) return edgesArray.get();
  const int count = edgeCount();
  PyRef array = newRecordArray(buildRecordLayout({"START", "END"}, "u4"), count);
  if (count > 0) {
    IteratorOwner<KIVO_EdgeIteratorH> iterator(KIVO_M_edgeIterator(handle), KIVO_EI_close);
    std::vector<int> starts(chunkRecords);
    std::vector<int> ends(chunkRecords);
    std::uint32_t* records =
        reinterpret_cast<std::uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    int index = 0;
    while (index < count) {
      const int wanted = std::min(chunkRecords, count - index);
      const int got = KIVO_EI_next(iterator.get(), wanted, starts.data(), ends.data());
      if (got <= 0 || got > wanted) failIncomplete("edges", index, count);
      std::uint32_t* record = records + 2 * static_cast<std::size_t>(index);
      for (int j = 0; j < got; ++j) {
        record[2 * j] = static_cast<std::uint32_t>(starts[static_cast<std::size_t>(j)]);
        record[2 * j + 1] = static_cast<std::uint32_t>(ends[static_cast<std::size_t>(j)]);
      }
      index += got;
    }
  }
  edgesArray = std::move(array);
  return edgesArray.get();
}

// ---- writing ----

bool Mesh::addVertices(PyObject* object) {
  KIVO_ResetStatus();
  if (!numpyReady()) return false;
  verticesArray = PyRef::borrow(object);
  RecordView records = geometryRecords(object, "vertices");
  std::optional<Py_ssize_t> positions[3] = {fieldPosition(records, "X"), fieldPosition(records, "Y"),
                                            fieldPosition(records, "Z")};
  // A missing coordinate is a failure without a status of its own.
  for (const auto& position : positions)
    if (!position) return false;
  DoubleColumn columns[3] = {doubleColumn(records, requireField(records, *positions[0], "vertices")),
                             doubleColumn(records, requireField(records, *positions[1], "vertices")),
                             doubleColumn(records, requireField(records, *positions[2], "vertices"))};
  std::vector<double> xyz(3 * static_cast<std::size_t>(records.length));
  for (npy_intp row = 0; row < records.length; ++row)
    for (int axis = 0; axis < 3; ++axis) xyz[3 * static_cast<std::size_t>(row) + axis] = columns[axis].at(row);
  KIVO_M_addVertices(handle, static_cast<int>(records.length), xyz.data());
  return KIVO_LastStatus() == No_Err;
}

namespace {

// Reads each record's vertex count (first field) and that many vertex
// indices into `sizes` and `indices`, refusing counts the record or the index
// total cannot hold; `read` turns one field's bytes into an integer.
template <typename Read>
void gatherFaces(const RecordView& records, const std::vector<RecordField>& fields, std::vector<int>& sizes,
                 std::vector<int>& indices, Read read) {
  const long long slots = static_cast<long long>(fields.size()) - 1;
  std::size_t used = 0;
  for (npy_intp face = 0; face < records.length; ++face) {
    const char* record = records.record(face);
    const long long size = read(record + fields[0].offset, fields[0]);
    if (size < 0) failFormat(PyExc_ValueError, "face %zd has a negative vertex count (%lld)", face, size);
    if (size > slots)
      failFormat(PyExc_ValueError, "face %zd has %lld vertices but its record holds only %lld vertex indices", face,
                 size, slots);
    if (static_cast<long long>(used) + size > static_cast<long long>(indices.size()))
      failFormat(PyExc_ValueError, "the faces hold more vertex indices than their count of %zu", indices.size());
    sizes[static_cast<std::size_t>(face)] = static_cast<int>(size);
    for (long long k = 1; k <= size; ++k) {
      const RecordField& field = fields[static_cast<std::size_t>(k)];
      indices[used++] = vertexIndex(read(record + field.offset, field));
    }
  }
}

} // namespace

bool Mesh::addFaces(PyObject* object, int indexCount) {
  KIVO_ResetStatus();
  if (!numpyReady()) return false;
  facesArray = PyRef::borrow(object);
  RecordView records = geometryRecords(object, "faces");
  // The first field is the face's vertex count, the following ones its vertex indices.
  std::vector<RecordField> fields{requireField(records, 0, "faces")};
  for (Py_ssize_t i = 1, n = records.fieldCount(); i < n; ++i) fields.push_back(requireField(records, i, "faces"));
  for (const RecordField& field : fields) requireIntegerField(field, "faces");
  std::vector<int> sizes(static_cast<std::size_t>(records.length));
  std::vector<int> indices(static_cast<std::size_t>(std::max(indexCount, 0)));
  // The face layout holds 32-bit fields only: read them without a type switch per value.
  const bool all32 = std::all_of(fields.begin(), fields.end(), [&](const RecordField& field) {
    return field.type->type_num == fields[0].type->type_num &&
           (field.type->type_num == NPY_UINT || field.type->type_num == NPY_INT);
  });
  if (all32 && fields[0].type->type_num == NPY_UINT)
    gatherFaces(records, fields, sizes, indices,
                [](const char* address, const RecordField&) { return load<npy_uint>(address); });
  else if (all32)
    gatherFaces(records, fields, sizes, indices,
                [](const char* address, const RecordField&) { return load<npy_int>(address); });
  else
    gatherFaces(records, fields, sizes, indices, [](const char* address, const RecordField& field) {
      return readInteger(address, field.type->type_num);
    });
  KIVO_M_addFaces(handle, static_cast<int>(records.length), sizes.data(), indices.data());
  return KIVO_LastStatus() == No_Err;
}

bool Mesh::addEdges(PyObject* object) {
  // The status is not reset: an earlier failure is reported here too.
  if (!importNumpyCApi()) PyErr_Clear();
  edgesArray = PyRef::borrow(object);
  RecordView records = geometryRecords(object, "edges");
  // A missing START or END falls back to the first field.
  const RecordField start = requireField(records, fieldPosition(records, "START").value_or(0), "edges");
  const RecordField end = requireField(records, fieldPosition(records, "END").value_or(0), "edges");
  requireIntegerField(start, "edges");
  requireIntegerField(end, "edges");
  std::vector<int> starts(static_cast<std::size_t>(records.length));
  std::vector<int> ends(static_cast<std::size_t>(records.length));
  for (npy_intp edge = 0; edge < records.length; ++edge) {
    const char* record = records.record(edge);
    starts[static_cast<std::size_t>(edge)] = vertexIndex(readInteger(record + start.offset, start.type->type_num));
    ends[static_cast<std::size_t>(edge)] = vertexIndex(readInteger(record + end.offset, end.type->type_num));
  }
  KIVO_M_addEdges(handle, static_cast<int>(records.length), starts.data(), ends.data());
  return KIVO_LastStatus() == No_Err;
}

std::optional<int> Mesh::countFaceIndices(PyObject* object) {
  if (!PyArray_Check(object)) return std::nullopt;
  std::optional<RecordView> records = viewRecords(object);
  if (!records || records->dimensions != 1 || records->fieldCount() == 0) return std::nullopt;
  // NumPy would stack the records in the promoted type of all fields and sum
  // it in a 64-bit accumulator of that signedness, wrapping around; unsigned
  // 64-bit mixed with signed promotes to float, which is left to NumPy.
  std::optional<RecordField> first = recordField(*records, 0);
  if (!first || !isNativeInteger(first->type)) return std::nullopt;
  PyRef promoted = PyRef::borrow(reinterpret_cast<PyObject*>(first->type));
  for (Py_ssize_t i = 1, n = records->fieldCount(); i < n; ++i) {
    std::optional<RecordField> field = recordField(*records, i);
    if (!field || !isNativeInteger(field->type)) return std::nullopt;
    promoted = check(reinterpret_cast<PyObject*>(
        PyArray_PromoteTypes(reinterpret_cast<PyArray_Descr*>(promoted.get()), field->type)));
  }
  const int promotedType = reinterpret_cast<PyArray_Descr*>(promoted.get())->type_num;
  if (!PyTypeNum_ISINTEGER(promotedType)) return std::nullopt;
  // The column sum of no records is a float scalar, which has no element 0.
  if (records->length == 0) fail(PyExc_IndexError, "invalid index to scalar variable.");
  std::uint64_t total = 0;
  const int typeNumber = first->type->type_num;
  const bool unsignedTotal = PyTypeNum_ISUNSIGNED(promotedType);
  for (npy_intp i = 0; i < records->length; ++i) {
    const char* value = records->record(i) + first->offset;
    if (PyTypeNum_ISUNSIGNED(typeNumber) && PyDataType_ELSIZE(first->type) == 8) {
      std::uint64_t word;
      std::memcpy(&word, value, sizeof word);
      total += word;
    } else {
      total += static_cast<std::uint64_t>(readInteger(value, typeNumber));
    }
  }
  const bool fits = unsignedTotal
                        ? total <= static_cast<std::uint64_t>(INT_MAX)
                        : static_cast<std::int64_t>(total) >= INT_MIN && static_cast<std::int64_t>(total) <= INT_MAX;
  if (!fits) fail(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(static_cast<std::int64_t>(total));
}

} // namespace kivopy
