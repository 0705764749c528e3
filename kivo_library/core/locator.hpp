// Point location on a mesh's faces: a uniform grid of buckets over the faces'
// bounding boxes, each bucket listing its faces in index order, so that a
// point on an edge or vertex shared by several faces always gets the lowest
// of them. Built once from a copy of the mesh's x, y and faces; queries only
// read it and may run on several threads at once.
#pragma once

#include "kivo.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <cstdint>
#include <vector>

struct KIVO_Mesh;

namespace kivo {

// The planar geometry of a mesh: x, y per vertex and the faces CSR style.
struct PlanarFaces {
  std::vector<double> xy;
  std::vector<int> offsets{0};
  std::vector<int> indices;
  int largest = 0;

  // Copies the geometry of `mesh` (read from its file if it is still there,
  // without keeping it in the mesh). Throws kivo::Error.
  static PlanarFaces of(const KIVO_Mesh& mesh);
  std::size_t faceCount() const { return offsets.size() - 1; }
  std::size_t vertexCount() const { return xy.size() / 2; }
  // Faces whose indices are all vertices and whose coordinates are finite.
  bool usable(std::size_t face) const;
  // Twice the signed area of a face (positive counter-clockwise).
  double doubleArea(std::size_t face) const;
};

// The sign of the turn a -> b -> p: +1 left, -1 right, 0 when p is on the
// line or too close to it for double arithmetic to tell (the bound is the
// classic one for this determinant, so a non-zero answer is always exact).
inline int turn(double ax, double ay, double bx, double by, double px, double py) {
  const double left = (bx - ax) * (py - ay);
  const double right = (by - ay) * (px - ax);
  const double det = left - right;
  const double bound =
      3.3306690738754716e-16 * (left < 0 ? -left : left) + 3.3306690738754716e-16 * (right < 0 ? -right : right);
  if (det > bound) return 1;
  if (det < -bound) return -1;
  return 0;
}

class Locator {
public:
  explicit Locator(PlanarFaces faces);

  // The face holding each of `count` points (x, y pairs), -1 outside.
  void locate(std::size_t count, const double* xy, long long* faces) const;
  // Faces as locate() does, and for each point `width` vertex indices and
  // interpolation weights (-1 and 0 past the face's size, and for points
  // outside): barycentric on triangles, mean-value on larger faces.
  void weights(std::size_t count, const double* xy, int width, long long* faces, long long* vertices,
               double* weights) const;

  const PlanarFaces& faces() const { return faces_; }

private:
  // The buckets, made on the first call with enough points to pay for them;
  // until then calls of few points scan the faces once instead.
  void buildGrid();
  bool useScan(std::size_t count) const;
  void scan(std::size_t count, const double* xy, long long* faces) const;
  long long find(double x, double y) const;
  bool contains(std::size_t face, double x, double y) const;
  void faceWeights(std::size_t face, double x, double y, long long* vertices, double* weights) const;

  PlanarFaces faces_;
  double x0_ = 0, y0_ = 0, x1_ = -1, y1_ = -1; // extent of the usable faces
  double scaleX_ = 0, scaleY_ = 0;             // cells per unit
  std::size_t columns_ = 0, rows_ = 0;
  std::vector<std::size_t> cellStarts_; // columns * rows + 1
  std::vector<int> cellFaces_;          // faces of each cell, ascending
  std::vector<signed char> usable_;     // per face: 1 when it can hold points
  std::size_t usableCount_ = 0;
  mutable std::once_flag gridOnce_;
  mutable std::atomic<bool> gridBuilt_{false};
};

} // namespace kivo

struct KIVO_Locator {
  explicit KIVO_Locator(kivo::PlanarFaces faces) : locator(std::move(faces)) {}
  kivo::Locator locator;
};
