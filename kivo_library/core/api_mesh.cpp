// C entry points of the mesh family: counts, extent, projection, metadata,
// geometry and the chunked iterators.
#include "error.hpp"
#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

using kivo::fail;
using kivo::guardedVoid;

namespace {

const char* const emptyText = "";

// Lets the getters answer a null mesh with a neutral value and a status instead of an exception.
// The functions that change the mesh run inside guardedVoid and use fail() for the same case.
bool checkedMesh(KIVO_MeshH mesh) {
  if (!mesh) kivo::setError(Err_IncompatibleMesh, "null mesh");
  return mesh != nullptr;
}

// An iterator is null when it was asked of a null mesh.
bool checkedIterator(const void* iterator) {
  if (!iterator) kivo::setError(Err_IncompatibleMesh, "null iterator");
  return iterator != nullptr;
}

// Geometry may change only while no dataset depends on it.
void checkGeometryEditable(const KIVO_Mesh& mesh) {
  // A mesh built in memory may grow even when it has datasets. A loaded one may grow only while
  // all its groups are empty; a group without datasets does not lock it.
  if (mesh.createdInMemory) return;
  for (const auto& group : mesh.groups)
    if (!group->datasets.empty()) fail(Err_IncompatibleMesh, "the mesh has datasets bound to its geometry");
}

void checkCount(int count, const void* buffer) {
  // A negative count has to stop here, since addVertices later turns it into an unsigned size. A
  // count of 0 is allowed with a null buffer and adds nothing.
  if (count < 0) fail(Err_InvalidData, "negative count");
  if (count > 0 && !buffer) fail(Err_InvalidData, "null buffer");
}

} // namespace

extern "C" {

int KIVO_M_vertexCount(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->vertexCount() : 0; }
int KIVO_M_faceCount(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->faceCount() : 0; }
int KIVO_M_edgeCount(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->edgeCount() : 0; }
int KIVO_M_faceVerticesMaximumCount(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->largestFace() : 0; }
int KIVO_M_datasetGroupCount(KIVO_MeshH mesh) { return checkedMesh(mesh) ? static_cast<int>(mesh->groups.size()) : 0; }

void KIVO_M_extent(KIVO_MeshH mesh, double* minX, double* maxX, double* minY, double* maxY) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN stays in place for a null mesh. The four slots have the same order as the outputs below,
  // minimum before maximum and x before y, and a caller may pass null for any output it does not
  // want.
  double bounds[4] = {nan, nan, nan, nan};
  if (checkedMesh(mesh)) guardedVoid([&] { mesh->extent(bounds[0], bounds[1], bounds[2], bounds[3]); });
  double* outputs[4] = {minX, maxX, minY, maxY};
  for (int i = 0; i < 4; ++i)
    if (outputs[i]) *outputs[i] = bounds[i];
}

// The text belongs to the mesh: setting another projection or closing the mesh can make the
// returned pointer invalid.
const char* KIVO_M_projection(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->projection.c_str() : emptyText; }

void KIVO_M_setProjection(KIVO_MeshH mesh, const char* projection) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    if (!projection) fail(Err_InvalidData, "null projection");
    // The text is copied, so the caller may free its own afterwards. An empty projection is
    // accepted, a null one is not.
    mesh->projection = projection;
  });
}

const char* KIVO_M_driverName(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->driverName.c_str() : emptyText; }

int KIVO_M_metadataCount(KIVO_MeshH mesh) { return checkedMesh(mesh) ? mesh->metadata.count() : 0; }

const char* KIVO_M_metadataKey(KIVO_MeshH mesh, int index) {
  return checkedMesh(mesh) ? mesh->metadata.keyText(index) : emptyText;
}

const char* KIVO_M_metadataValue(KIVO_MeshH mesh, int index) {
  return checkedMesh(mesh) ? mesh->metadata.valueText(index) : emptyText;
}

void KIVO_M_setMetadata(KIVO_MeshH mesh, const char* key, const char* value) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    if (!key || !value) fail(Err_InvalidData, "null metadata key or value");
    mesh->metadata.set(key, value);
  });
}

void KIVO_M_addVertices(KIVO_MeshH mesh, int count, const double* xyz) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    checkCount(count, xyz);
    checkGeometryEditable(*mesh);
    // Added as 64-bit numbers, because the sum of two ints could overflow before it is compared.
    // Vertex indices and counts are ints throughout the interface.
    if (static_cast<long long>(mesh->vertexCount()) + count > std::numeric_limits<int>::max())
      fail(Err_InvalidData, "too many vertices");
    kivo::FillVector<double>& vertices = mesh->editGeometry().vertices;
    // Each vertex is three doubles, so 2 vertices append 6. They go at the end, so existing
    // indices stay valid and the first new vertex gets the old vertex count as its index.
    vertices.insert(vertices.end(), xyz, xyz + 3 * static_cast<std::size_t>(count));
  });
}

void KIVO_M_addFaces(KIVO_MeshH mesh, int count, const int* faceSizes, const int* vertexIndices) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    checkCount(count, faceSizes);
    checkGeometryEditable(*mesh);
    // The sum of the face sizes is the number of entries read from `vertexIndices`: a triangle and
    // a quad, sizes 3 and 4, take 7. It is 64-bit so that many large faces cannot overflow it
    // before the limit is tested.
    long long total = 0;
    for (int i = 0; i < count; ++i) {
      if (faceSizes[i] < 3) fail(Err_InvalidData, "face " + std::to_string(i) + " has fewer than 3 vertices");
      total += faceSizes[i];
    }
    // Two separate limits: all stored vertex indices together must fit an int, and the face count
    // must stay one below the largest int.
    if (total + static_cast<long long>(mesh->geometry().faceIndices.size()) > std::numeric_limits<int>::max() ||
        static_cast<long long>(mesh->faceCount()) + count > std::numeric_limits<int>::max() - 1)
      fail(Err_InvalidData, "too many faces");
    // Tested only now, because the need for indices is known once the sizes are added up.
    if (total > 0 && !vertexIndices) fail(Err_InvalidData, "null buffer");
    // Faces may refer only to vertices the mesh already has, so vertices have to be added first.
    // With 4 vertices the valid indices are 0 to 3.
    const int vertexCount = mesh->vertexCount();
    for (long long i = 0; i < total; ++i)
      if (vertexIndices[i] < 0 || vertexIndices[i] >= vertexCount)
        fail(Err_InvalidData, "vertex index " + std::to_string(vertexIndices[i]) + " out of range");
    // All sizes and indices have been checked by now, so one bad entry refuses the whole call and
    // no face of it is added.
    mesh->appendFaces(count, faceSizes, vertexIndices);
  });
}

void KIVO_M_addEdges(KIVO_MeshH mesh, int count, const int* starts, const int* ends) {
  guardedVoid([&] {
    if (!mesh) fail(Err_IncompatibleMesh, "null mesh");
    checkCount(count, starts);
    // Both arrays are checked, since each must hold `count` entries.
    checkCount(count, ends);
    checkGeometryEditable(*mesh);
    if (static_cast<long long>(mesh->edgeCount()) + count > std::numeric_limits<int>::max())
      fail(Err_InvalidData, "too many edges");
    const int vertexCount = mesh->vertexCount();
    // Both ends must be existing vertices, so vertices come first here too. An edge whose two ends
    // are the same vertex is accepted.
    for (int i = 0; i < count; ++i)
      if (starts[i] < 0 || starts[i] >= vertexCount || ends[i] < 0 || ends[i] >= vertexCount)
        fail(Err_InvalidData, "edge " + std::to_string(i) + " refers to a missing vertex");
    // Starts and ends are two parallel arrays, in which edge i joins entry i of each. Both grow by
    // the same count, and only after every edge has passed.
    kivo::GeometryVectors& geometry = mesh->editGeometry();
    geometry.edgeStarts.insert(geometry.edgeStarts.end(), starts, starts + count);
    geometry.edgeEnds.insert(geometry.edgeEnds.end(), ends, ends + count);
  });
}

KIVO_VertexIteratorH KIVO_M_vertexIterator(KIVO_MeshH mesh) {
  if (!checkedMesh(mesh)) return nullptr;
  // The caller owns the iterator and ends it with KIVO_VI_close. It refers to the mesh without
  // keeping it alive, so it must not be used once the mesh is closed.
  return kivo::guarded<KIVO_VertexIteratorH>(
      nullptr, [&] { return std::make_unique<KIVO_VertexIterator>(KIVO_VertexIterator{mesh}).release(); });
}

int KIVO_VI_next(KIVO_VertexIteratorH iterator, int count, double* xyz) {
  // A count of 0 or less returns 0 without setting a status. As 0 also marks the end, a caller
  // tells the end from an error by the last status.
  if (!checkedIterator(iterator) || count <= 0) return 0;
  if (!xyz) {
    kivo::setError(Err_InvalidData, "null buffer");
    return 0;
  }
  return kivo::guarded(0, [&] {
    // The last chunk may be shorter: 10 vertices read with count 4 give 4, 4, 2 and then 0. The
    // mesh is asked for its count on every call, so vertices added in between are delivered too.
    const int n = std::min(count, iterator->mesh->vertexCount() - iterator->next);
    if (n <= 0) return 0;
    iterator->mesh->copyVertices(static_cast<std::size_t>(iterator->next), static_cast<std::size_t>(n), xyz);
    // The position moves only after the copy, so a copy that throws does not skip vertices.
    iterator->next += n;
    return n;
  });
}

// A null iterator is accepted: the unique_ptr then has nothing to delete, and no status is set.
void KIVO_VI_close(KIVO_VertexIteratorH iterator) { std::unique_ptr<KIVO_VertexIterator> closing(iterator); }

KIVO_FaceIteratorH KIVO_M_faceIterator(KIVO_MeshH mesh) {
  if (!checkedMesh(mesh)) return nullptr;
  return kivo::guarded<KIVO_FaceIteratorH>(
      nullptr, [&] { return std::make_unique<KIVO_FaceIterator>(KIVO_FaceIterator{mesh}).release(); });
}

// Faces differ in size, so the caller gives two buffers with their own lengths, one for offsets
// and one for vertex indices. Either of them being empty gives 0 without a status.
int KIVO_FI_next(KIVO_FaceIteratorH iterator, int offsetsLen, int* offsets, int indicesLen, int* indices) {
  if (!checkedIterator(iterator) || offsetsLen <= 0 || indicesLen <= 0) return 0;
  if (!offsets || !indices) {
    kivo::setError(Err_InvalidData, "null buffer");
    return 0;
  }
  return kivo::guarded(0, [&] {
    // Both lengths go to copyFaces, which returns how many faces it wrote.
    const int written = iterator->mesh->copyFaces(iterator->next, offsetsLen, indicesLen, offsets, indices);
    // The position counts faces, not vertex indices, so the next call goes on with the first face
    // that was not written.
    iterator->next += written;
    return written;
  });
}

void KIVO_FI_close(KIVO_FaceIteratorH iterator) { std::unique_ptr<KIVO_FaceIterator> closing(iterator); }

KIVO_EdgeIteratorH KIVO_M_edgeIterator(KIVO_MeshH mesh) {
  if (!checkedMesh(mesh)) return nullptr;
  return kivo::guarded<KIVO_EdgeIteratorH>(
      nullptr, [&] { return std::make_unique<KIVO_EdgeIterator>(KIVO_EdgeIterator{mesh}).release(); });
}

int KIVO_EI_next(KIVO_EdgeIteratorH iterator, int count, int* starts, int* ends) {
  if (!checkedIterator(iterator) || count <= 0) return 0;
  // The two ends come back in separate buffers, so both are required.
  if (!starts || !ends) {
    kivo::setError(Err_InvalidData, "null buffer");
    return 0;
  }
  return kivo::guarded(0, [&] {
    // Works like the vertex iterator: what is left limits the chunk, so 5 edges read with count 3
    // give 3, 2 and then 0.
    const int n = std::min(count, iterator->mesh->edgeCount() - iterator->next);
    if (n <= 0) return 0;
    // Fills `n` entries of each buffer; when n is below `count`, the entries after them are
    // outside the request and the caller must go by the returned number.
    iterator->mesh->copyEdges(static_cast<std::size_t>(iterator->next), static_cast<std::size_t>(n), starts, ends);
    iterator->next += n;
    return n;
  });
}

void KIVO_EI_close(KIVO_EdgeIteratorH iterator) { std::unique_ptr<KIVO_EdgeIterator> closing(iterator); }

} // extern "C"
