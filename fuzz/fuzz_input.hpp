// Shared by the fuzz targets: the drivers read files, so each input is
// written to a scratch file first; the round-trip oracles compare meshes as
// byte snapshots.
#pragma once

#include "kivo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

inline bool writeFuzzInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

// Whether the first bytes of an input (a file's header) hold `text`.
inline bool headHolds(const uint8_t* data, size_t size, std::string_view text, size_t head = 4096) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size < head ? size : head);
  return bytes.find(text) != std::string_view::npos;
}

// libFuzzer keeps no input for which its target returns this: the targets of
// one parser split the inputs between them by encoding.
constexpr int notForThisTarget = -1;

// What a mesh tells through the C interface, as bytes: two readings are the
// same when their snapshots are. A format whose text cannot keep NaN payloads
// takes snapshots with every NaN made the one quiet NaN.
struct MeshSnapshot {
  std::string bytes;
  bool canonicalNaN = false;

  void add(const void* data, std::size_t size) { bytes.append(static_cast<const char*>(data), size); }
  void addInt(int value) { add(&value, sizeof value); }
  void addDoubles(const double* values, std::size_t count) {
    if (!canonicalNaN) return add(values, sizeof(double) * count);
    for (std::size_t i = 0; i < count; ++i) {
      const double value = std::isnan(values[i]) ? std::numeric_limits<double>::quiet_NaN() : values[i];
      add(&value, sizeof value);
    }
  }
  void addDouble(double value) { addDoubles(&value, 1); }
  // Ended by a zero byte, so that neighbouring texts cannot trade characters.
  void addText(std::string_view text) {
    bytes += text;
    bytes += '\0';
  }
};

// Appends the mesh's counts and every vertex, face and edge as the iterators
// hand them out. Aborts on a face index outside the vertices: no loaded mesh
// may hold one.
inline void describeMesh(KIVO_MeshH mesh, MeshSnapshot& snapshot) {
  constexpr int batch = 1024;
  const int vertexCount = KIVO_M_vertexCount(mesh), largestFace = KIVO_M_faceVerticesMaximumCount(mesh);
  snapshot.addInt(vertexCount);
  snapshot.addInt(KIVO_M_faceCount(mesh));
  snapshot.addInt(KIVO_M_edgeCount(mesh));
  snapshot.addInt(largestFace);

  std::vector<double> xyz(3 * batch);
  KIVO_VertexIteratorH vertices = KIVO_M_vertexIterator(mesh);
  for (int n; (n = KIVO_VI_next(vertices, batch, xyz.data())) > 0;) snapshot.addDoubles(xyz.data(), 3 * n);
  KIVO_VI_close(vertices);

  // Room for the largest face, so that every face is read.
  const int indexRoom = std::max(4 * batch, largestFace);
  std::vector<int> offsets(batch), indices(static_cast<std::size_t>(indexRoom));
  KIVO_FaceIteratorH faces = KIVO_M_faceIterator(mesh);
  for (int n; (n = KIVO_FI_next(faces, batch, offsets.data(), indexRoom, indices.data())) > 0;) {
    const int used = offsets[static_cast<std::size_t>(n) - 1];
    for (int i = 0; i < used; ++i)
      if (indices[static_cast<std::size_t>(i)] < 0 || indices[static_cast<std::size_t>(i)] >= vertexCount) std::abort();
    snapshot.add(offsets.data(), sizeof(int) * n);
    snapshot.add(indices.data(), sizeof(int) * used);
  }
  KIVO_FI_close(faces);

  std::vector<int> starts(batch), ends(batch);
  KIVO_EdgeIteratorH edges = KIVO_M_edgeIterator(mesh);
  for (int n; (n = KIVO_EI_next(edges, batch, starts.data(), ends.data())) > 0;) {
    snapshot.add(starts.data(), sizeof(int) * n);
    snapshot.add(ends.data(), sizeof(int) * n);
  }
  KIVO_EI_close(edges);
}

// Loads `uri` a second time and aborts unless `describe` of it is `first`,
// bit for bit: two readings of one unchanged file in one process must agree
// (a guard against state one read leaves for the next).
template <typename Describe>
inline void requireSameSecondReading(const std::string& uri, const std::string& first, Describe&& describe) {
  KIVO_ResetStatus();
  KIVO_MeshH again = KIVO_LoadMesh(uri.c_str());
  if (!again || describe(again) != first) std::abort();
  KIVO_CloseMesh(again);
}

// Reads a dataset's values again in small chunks, forwards then backwards (a
// step in pieces, as the Python module asks for it), and aborts unless they
// are the whole read's `whole`, bit for bit: the file has not changed, so the
// pieces must read as the whole did.
inline void requireChunksMatchWhole(KIVO_DatasetH dataset, KIVO_DataType type, const std::vector<double>& whole) {
  const int count = KIVO_D_valueCount(dataset);
  if (count <= 0) return;
  const std::size_t width = whole.size() / static_cast<std::size_t>(count);
  std::vector<double> pieces(whole.size());
  constexpr int piece = 7;
  const int pieceCount = (count + piece - 1) / piece;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < pieceCount; ++k) {
      const int first = (round == 0 ? k : pieceCount - 1 - k) * piece;
      const int n = std::min(piece, count - first);
      if (KIVO_D_data(dataset, first, n, type, pieces.data() + static_cast<std::size_t>(first) * width) != n)
        std::abort();
    }
    if (std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(double)) != 0) std::abort();
  }
}
