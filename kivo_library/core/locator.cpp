// Point location and interpolation weights (see locator.hpp), and their C
// entry points.
#include "locator.hpp"

#include "error.hpp"
#include "model.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace kivo {
namespace {

// Items of work for runAll: about `perItem` each, a few per thread.
std::size_t itemsFor(std::size_t count, std::size_t perItem) {
  // No items for no work: overStretches() then never calls work, and results kept per item stay as
  // they were initialised.
  if (count == 0) return 0;
  const std::size_t wanted = (count + perItem - 1) / perItem;
  // At most four items per thread, so stretches grow past `perItem` on big inputs. 100000 vertices
  // at 65536 each want 2 items.
  return std::min(wanted, parallel::availableThreads() * 4);
}

// Runs work(first, end, k) over [0, count) split into `items` stretches.
template <typename Work>
void overStretches(std::size_t count, std::size_t items, Work&& work) {
  // One stretch runs on the calling thread as item 0, so per-item arrays need at least one slot.
  if (items <= 1) {
    if (count) work(std::size_t{0}, count, std::size_t{0});
    return;
  }
  // Neighbouring stretches share their bound, so none overlap and nothing is left out: 10 over 3
  // items gives 0-3, 3-6 and 6-10.
  parallel::runAll(items, [&](std::size_t k) { work(count * k / items, count * (k + 1) / items, k); });
}

// Bounds of points, inside out while empty: the first min and max then take the first point's
// values, taking an empty box changes nothing, and x0 > x1 tells that nothing was added.
struct Box {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;
  void take(const Box& other) {
    x0 = std::min(x0, other.x0), y0 = std::min(y0, other.y0);
    x1 = std::max(x1, other.x1), y1 = std::max(y1, other.y1);
  }
};

} // namespace

// Copies the mesh into flat lists, x and y per vertex and the faces as offsets into one index
// list: directly from memory, or in batches through copyVertices() and copyFaces() when the
// geometry is in a file.
PlanarFaces PlanarFaces::of(const KIVO_Mesh& mesh) {
  PlanarFaces out;
  if (!mesh.geometryInFile()) {
    // In memory: the vectors copied whole, x and y on the helper threads.
    const GeometryVectors& geometry = mesh.geometry();
    const std::size_t vertexCount = geometry.vertices.size() / 3;
    out.xy.resize(2 * vertexCount);
    overStretches(vertexCount, itemsFor(vertexCount, 65536), [&](std::size_t first, std::size_t end, std::size_t) {
      for (std::size_t v = first; v < end; ++v) {
        out.xy[2 * v] = geometry.vertices[3 * v];
        out.xy[2 * v + 1] = geometry.vertices[3 * v + 1];
      }
    });
    out.offsets.assign(geometry.faceOffsets.begin(), geometry.faceOffsets.end());
    out.indices.assign(geometry.faceIndices.begin(), geometry.faceIndices.end());
    // Face f spans offsets[f] to offsets[f + 1], so even a list of no faces starts with its 0.
    if (out.offsets.empty()) out.offsets.push_back(0);
    out.largest = mesh.largestFace();
    return out;
  }
  const std::size_t vertexCount = static_cast<std::size_t>(mesh.vertexCount());
  out.xy.resize(2 * vertexCount);
  constexpr std::size_t chunk = std::size_t{1} << 16;
  // One batch of x, y, z at a time, so that z is never held for the whole mesh.
  std::vector<double> xyz(3 * std::min(chunk, vertexCount));
  for (std::size_t first = 0; first < vertexCount; first += chunk) {
    const std::size_t n = std::min(chunk, vertexCount - first);
    mesh.copyVertices(first, n, xyz.data());
    for (std::size_t i = 0; i < n; ++i) {
      out.xy[2 * (first + i)] = xyz[3 * i];
      out.xy[2 * (first + i) + 1] = xyz[3 * i + 1];
    }
  }
  const int faceCount = mesh.faceCount();
  out.largest = mesh.largestFace();
  out.offsets.reserve(static_cast<std::size_t>(faceCount) + 1);
  const int chunkFaces = 1 << 16;
  std::vector<int> ends(chunkFaces);
  std::vector<int> buffer(static_cast<std::size_t>(chunkFaces) * static_cast<std::size_t>(std::max(out.largest, 1)));
  for (int first = 0; first < faceCount;) {
    const int written = mesh.copyFaces(first, chunkFaces, static_cast<int>(buffer.size()), ends.data(), buffer.data());
    // Without this stop a batch of no faces would leave `first` where it is and loop for ever, and
    // ends[written - 1] would lie before the array.
    if (written <= 0) fail(Err_InvalidData, "the faces of the mesh could not be read");
    // Taken before the insert: the ends count from the start of their batch. With 300 indices
    // already in, ends 3 and 7 become offsets 303 and 307.
    const int base = static_cast<int>(out.indices.size());
    out.indices.insert(out.indices.end(), buffer.begin(), buffer.begin() + ends[static_cast<std::size_t>(written) - 1]);
    for (int j = 0; j < written; ++j) out.offsets.push_back(base + ends[static_cast<std::size_t>(j)]);
    first += written;
  }
  return out;
}

// Must hold before the face's indices are used to read xy: doubleArea() and contains() do not
// check them. A face without vertices passes here and drops out later, as its area is 0.
bool PlanarFaces::usable(std::size_t face) const {
  const std::size_t vertices = vertexCount();
  for (int k = offsets[face]; k < offsets[face + 1]; ++k) {
    const int v = indices[static_cast<std::size_t>(k)];
    if (v < 0 || static_cast<std::size_t>(v) >= vertices) return false;
    if (!std::isfinite(xy[2 * static_cast<std::size_t>(v)]) || !std::isfinite(xy[2 * static_cast<std::size_t>(v) + 1]))
      return false;
  }
  return true;
}

// Shoelace sum over the edges, the last one closing back to the first vertex. It is positive for
// counterclockwise faces: the unit square gives 0 + 1 + 1 + 0 = 2.
double PlanarFaces::doubleArea(std::size_t face) const {
  const int begin = offsets[face], end = offsets[face + 1];
  double sum = 0;
  for (int k = begin; k < end; ++k) {
    const std::size_t a = 2 * static_cast<std::size_t>(indices[static_cast<std::size_t>(k)]);
    const std::size_t b = 2 * static_cast<std::size_t>(indices[static_cast<std::size_t>(k + 1 < end ? k + 1 : begin)]);
    sum += xy[a] * xy[b + 1] - xy[b] * xy[a + 1];
  }
  return sum;
}

// Marks the faces that can hold a point and finds their common extent. The grid is left to
// useScan(), as a few points are answered without one.
Locator::Locator(PlanarFaces faces) : faces_(std::move(faces)) {
  const std::size_t faceCount = faces_.faceCount();
  usable_.assign(faceCount, 0);
  const std::size_t faceItems = itemsFor(faceCount, 16384);
  // Each stretch writes only its own slot, so the threads need no lock; the slots are merged after
  // the loop.
  std::vector<Box> boxes(std::max<std::size_t>(faceItems, 1));
  std::vector<std::size_t> usableCounts(boxes.size(), 0);
  // Faces that can hold a point: valid indices, finite coordinates, an area.
  overStretches(faceCount, faceItems, [&](std::size_t first, std::size_t end, std::size_t item) {
    Box box;
    std::size_t usable = 0;
    for (std::size_t f = first; f < end; ++f) {
      if (!faces_.usable(f)) continue;
      const int begin = faces_.offsets[f], stop = faces_.offsets[f + 1];
      const double* xy = faces_.xy.data();
      const int* idx = faces_.indices.data();
      bool flat;
      if (stop - begin == 3) {
        const std::size_t a = 2 * static_cast<std::size_t>(idx[begin]),
                          b = 2 * static_cast<std::size_t>(idx[begin + 1]),
                          c = 2 * static_cast<std::size_t>(idx[begin + 2]);
        // A collinear triangle has to go: for a point on its line all three turns in contains()
        // are 0, which counts as inside however far away the point is.
        flat = turn(xy[a], xy[a + 1], xy[b], xy[b + 1], xy[c], xy[c + 1]) == 0;
      } else {
        flat = faces_.doubleArea(f) == 0;
      }
      if (flat) continue;
      usable_[f] = 1;
      ++usable;
      for (int k = begin; k < stop; ++k) {
        const std::size_t v = 2 * static_cast<std::size_t>(idx[k]);
        box.x0 = std::min(box.x0, xy[v]), box.x1 = std::max(box.x1, xy[v]);
        box.y0 = std::min(box.y0, xy[v + 1]), box.y1 = std::max(box.y1, xy[v + 1]);
      }
    }
    boxes[item] = box;
    usableCounts[item] = usable;
  });
  Box extent;
  std::size_t usable = 0;
  for (std::size_t k = 0; k < boxes.size(); ++k) extent.take(boxes[k]), usable += usableCounts[k];
  usableCount_ = usable;
  // Nothing to locate in: buildGrid() is never run then, as it needs at least one usable face.
  if (usable == 0) return;
  x0_ = extent.x0, x1_ = extent.x1, y0_ = extent.y0, y1_ = extent.y1;
}

// Runs once, from useScan(), after the constructor has set the extent and the usable faces. It
// needs usableCount_ > 0, otherwise the clamps below would get an upper bound under their lower
// one.
void Locator::buildGrid() {
  const std::size_t faceCount = faces_.faceCount();
  const std::size_t faceItems = itemsFor(faceCount, 16384);
  const std::size_t usable = usableCount_;
  const double width = x1_ - x0_, height = y1_ - y0_;

  // About one cell per face, shaped like the extent; made coarser while the
  // faces' boxes would cover too many cells (long thin faces).
  double columns = std::round(std::sqrt(static_cast<double>(usable) * width / height));
  // 100 faces in an extent of 4 by 1 give sqrt(400) = 20 columns and 5 rows, square cells of 0.2.
  // The clamps keep a very thin extent between one and `usable` cells each way.
  columns = std::clamp(columns, 1.0, static_cast<double>(usable));
  double rows = std::clamp(std::ceil(static_cast<double>(usable) / columns), 1.0, static_cast<double>(usable));
  // First and last column and row, both inclusive, under the box of face f. It reads the members
  // columns_, rows_ and the scales, so it follows each coarsening below.
  const auto cellRange = [&](std::size_t f, std::size_t& c0, std::size_t& c1, std::size_t& r0, std::size_t& r1) {
    Box box;
    for (int k = faces_.offsets[f]; k < faces_.offsets[f + 1]; ++k) {
      const std::size_t v = 2 * static_cast<std::size_t>(faces_.indices[static_cast<std::size_t>(k)]);
      box.x0 = std::min(box.x0, faces_.xy[v]), box.x1 = std::max(box.x1, faces_.xy[v]);
      box.y0 = std::min(box.y0, faces_.xy[v + 1]), box.y1 = std::max(box.y1, faces_.xy[v + 1]);
    }
    const auto column = [&](double x) {
      const double t = (x - x0_) * scaleX_;
      // A point on the far edge gives t == columns_ and belongs to the last column. find() must
      // use the same formula: as it never decreases with x, a point within a face's box lands in a
      // cell that lists the face.
      return t >= static_cast<double>(columns_ - 1) ? columns_ - 1 : static_cast<std::size_t>(t);
    };
    const auto row = [&](double y) {
      const double t = (y - y0_) * scaleY_;
      return t >= static_cast<double>(rows_ - 1) ? rows_ - 1 : static_cast<std::size_t>(t);
    };
    c0 = column(box.x0), c1 = column(box.x1), r0 = row(box.y0), r1 = row(box.y1);
  };
  std::vector<std::size_t> covered(std::max<std::size_t>(faceItems, 1));
  for (;;) {
    columns_ = static_cast<std::size_t>(columns), rows_ = static_cast<std::size_t>(rows);
    // The scales must change together with the counts, as cellRange() uses both.
    scaleX_ = columns / width, scaleY_ = rows / height;
    overStretches(faceCount, faceItems, [&](std::size_t first, std::size_t end, std::size_t item) {
      std::size_t sum = 0, c0, c1, r0, r1;
      for (std::size_t f = first; f < end; ++f) {
        if (!usable_[f]) continue;
        cellRange(f, c0, c1, r0, r1);
        // Both ends count: columns 2 to 4 in a single row are 3 cells.
        sum += (c1 - c0 + 1) * (r1 - r0 + 1);
      }
      covered[item] = sum;
    });
    std::size_t total = 0;
    for (std::size_t sum : covered) total += sum;
    // Allows 8 entries per usable face plus one per cell: 900 for 100 faces on 20 by 5. Each round
    // halves both ways, 20 by 5, 10 by 2, 5 by 1, and ends at the latest with one cell that lists
    // each usable face once.
    if (total <= 8 * usable + columns_ * rows_ || (columns_ == 1 && rows_ == 1)) break;
    columns = std::max(1.0, std::floor(columns / 2)), rows = std::max(1.0, std::floor(rows / 2));
  }

  // Buckets, CSR style: counts, their running sum, the faces, each bucket sorted.
  const std::size_t cells = columns_ * rows_;
  std::vector<std::size_t> counts(cells + 1, 0);
  // Runs visit(face, cell) for every cell each usable face covers, over the faces on several threads.
  auto forCoveredCells = [&](auto visit) {
    overStretches(faceCount, faceItems, [&](std::size_t first, std::size_t end, std::size_t) {
      std::size_t c0, c1, r0, r1;
      for (std::size_t f = first; f < end; ++f) {
        if (!usable_[f]) continue;
        cellRange(f, c0, c1, r0, r1);
        for (std::size_t r = r0; r <= r1; ++r)
          for (std::size_t c = c0; c <= c1; ++c) visit(f, r * columns_ + c);
      }
    });
  };
  forCoveredCells([&](std::size_t, std::size_t cell) {
    // Faces on different threads share cells, so the increment is atomic. Relaxed order is enough,
    // since only the totals matter and they are read after the pass.
    std::atomic_ref<std::size_t>(counts[cell]).fetch_add(1, std::memory_order_relaxed);
  });
  cellStarts_.resize(cells + 1);
  std::size_t running = 0;
  for (std::size_t cell = 0; cell < cells; ++cell) {
    cellStarts_[cell] = running;
    running += counts[cell];
    // The count becomes the next free slot of its cell: counts 2, 0, 3 give starts 0, 2, 2 with 5
    // as the closing end, and slots 0, 2, 2.
    counts[cell] = cellStarts_[cell];
  }
  cellStarts_[cells] = running;
  cellFaces_.resize(running);
  forCoveredCells([&](std::size_t f, std::size_t cell) {
    // Each visit takes a slot of its own. This pass must visit exactly the pairs that were
    // counted, or a cell would run into the next one.
    const std::size_t at = std::atomic_ref<std::size_t>(counts[cell]).fetch_add(1, std::memory_order_relaxed);
    cellFaces_[at] = static_cast<int>(f);
  });
  // The threads fill a cell in no fixed order. Sorting makes find() meet the lowest face first, so
  // that it agrees with scan() where faces touch or overlap.
  overStretches(cells, itemsFor(cells, 65536), [&](std::size_t first, std::size_t end, std::size_t) {
    for (std::size_t cell = first; cell < end; ++cell)
      std::sort(cellFaces_.begin() + static_cast<std::ptrdiff_t>(cellStarts_[cell]),
                cellFaces_.begin() + static_cast<std::ptrdiff_t>(cellStarts_[cell + 1]));
  });
}

// Needs a face marked usable, as the indices are not checked again. Points on the boundary are
// inside, so neighbouring faces both hold a point of their shared edge.
bool Locator::contains(std::size_t face, double x, double y) const {
  const int begin = faces_.offsets[face], end = faces_.offsets[face + 1];
  const int* idx = faces_.indices.data();
  const double* xy = faces_.xy.data();
  if (end - begin == 3) {
    const double* a = xy + 2 * static_cast<std::size_t>(idx[begin]);
    const double* b = xy + 2 * static_cast<std::size_t>(idx[begin + 1]);
    const double* c = xy + 2 * static_cast<std::size_t>(idx[begin + 2]);
    const int s0 = turn(a[0], a[1], b[0], b[1], x, y);
    const int s1 = turn(b[0], b[1], c[0], c[1], x, y);
    const int s2 = turn(c[0], c[1], a[0], a[1], x, y);
    // Outside only when the signs disagree, so both orientations work: +, 0, + is inside on an
    // edge, -, -, - inside a clockwise triangle, +, -, + outside.
    return !((s0 < 0 || s1 < 0 || s2 < 0) && (s0 > 0 || s1 > 0 || s2 > 0));
  }
  // Winding number; a point on an edge (or too close to tell) is inside.
  int winding = 0;
  for (int k = begin; k < end; ++k) {
    const double* a = xy + 2 * static_cast<std::size_t>(idx[k]);
    const double* b = xy + 2 * static_cast<std::size_t>(idx[k + 1 < end ? k + 1 : begin]);
    int side = turn(a[0], a[1], b[0], b[1], x, y);
    if (side == 0) {
      if (x >= std::min(a[0], b[0]) && x <= std::max(a[0], b[0]) && y >= std::min(a[1], b[1]) &&
          y <= std::max(a[1], b[1]))
        return true;
      // In line with the edge but beyond its box: the plain determinant gives a side for the
      // crossing test below.
      const double det = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
      side = det > 0 ? 1 : det < 0 ? -1 : 0;
    }
    // An edge counts from its lower end up to, but not including, its upper end, so a vertex level
    // with the point is not counted twice and horizontal edges not at all. Upward edges with the
    // point on their left add 1, downward ones with it on their right take 1 away.
    if (a[1] <= y) {
      if (b[1] > y && side > 0) ++winding;
    } else if (b[1] <= y && side < 0) {
      --winding;
    }
  }
  // Any winding but 0 is inside, so clockwise faces, which give -1, hold points too.
  return winding != 0;
}

// Chooses between scan() and the grid, and builds the grid on the first call that needs it; find()
// may be used only after this returned false. With 64000 usable faces up to 1000 points are
// scanned, but once the grid is there it serves any count.
bool Locator::useScan(std::size_t count) const {
  if (gridBuilt_.load(std::memory_order_acquire)) return false;
  if (count * 64 <= usableCount_) return true;
  // One thread builds while others wait here. If the build throws, the once flag stays unset and a
  // later call tries again.
  std::call_once(gridOnce_, [&] {
    if (usableCount_ > 0) const_cast<Locator*>(this)->buildGrid();
    // Stored last: the release pairs with the acquire above, so a thread that reads true also sees
    // the finished grid.
    gridBuilt_.store(true, std::memory_order_release);
  });
  return false;
}

void Locator::scan(std::size_t count, const double* xy, long long* faces) const {
  // Few points: one pass over the faces, each testing the points of a small
  // grid of the points under its box; the lowest face holding a point wins.
  std::vector<int> best(count, INT_MAX);
  Box box;
  for (std::size_t p = 0; p < count; ++p) {
    const double x = xy[2 * p], y = xy[2 * p + 1];
    // Written as a negation so that NaN coordinates fail too. Such points and those outside the
    // extent keep INT_MAX and end as -1.
    if (!(x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_)) continue;
    box.x0 = std::min(box.x0, x), box.x1 = std::max(box.x1, x);
    box.y0 = std::min(box.y0, y), box.y1 = std::max(box.y1, y);
  }
  if (box.x0 <= box.x1) {
    // About one cell per point: 10 points give a side of 4, 16 cells.
    const std::size_t side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    // When all points share one x the scale is 0 and they all fall into the first column, without
    // a division by zero.
    const double sx = box.x1 > box.x0 ? static_cast<double>(side) / (box.x1 - box.x0) : 0;
    const double sy = box.y1 > box.y0 ? static_cast<double>(side) / (box.y1 - box.y0) : 0;
    const auto cellOf = [&](double v, double origin, double scale) {
      const double t = (v - origin) * scale;
      return t >= static_cast<double>(side - 1) ? side - 1 : static_cast<std::size_t>(t);
    };
    std::vector<std::size_t> starts(side * side + 1, 0);
    std::vector<std::size_t> order;
    order.reserve(count);
    // Counting sort: pass 0 counts each cell one place further on, the running sum turns that into
    // starts, and pass 1 moves each start to its cell's end while filling. Counts 2, 0, 3 give
    // starts 0, 2, 2, 5, then 2, 2, 5, 5.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t p = 0; p < count; ++p) {
        const double x = xy[2 * p], y = xy[2 * p + 1];
        // Both passes must pick the same points. These are the ones accepted above, as `box` lies
        // within the extent.
        if (!(x >= box.x0 && x <= box.x1 && y >= box.y0 && y <= box.y1)) continue;
        const std::size_t cell = cellOf(y, box.y0, sy) * side + cellOf(x, box.x0, sx);
        if (pass == 0) ++starts[cell + 1];
        else order[starts[cell]++] = p;
      }
      if (pass == 0) {
        for (std::size_t c = 0; c < side * side; ++c) starts[c + 1] += starts[c];
        order.resize(starts[side * side]);
      }
    }
    // starts[c] now ends cell c; cell c begins at starts[c - 1] (0 for the first).
    const std::size_t faceCount = faces_.faceCount();
    overStretches(faceCount, itemsFor(faceCount, 16384), [&](std::size_t first, std::size_t end, std::size_t) {
      for (std::size_t f = first; f < end; ++f) {
        if (!usable_[f]) continue;
        Box face;
        for (int k = faces_.offsets[f]; k < faces_.offsets[f + 1]; ++k) {
          const std::size_t v = 2 * static_cast<std::size_t>(faces_.indices[static_cast<std::size_t>(k)]);
          face.x0 = std::min(face.x0, faces_.xy[v]), face.x1 = std::max(face.x1, faces_.xy[v]);
          face.y0 = std::min(face.y0, faces_.xy[v + 1]), face.y1 = std::max(face.y1, faces_.xy[v + 1]);
        }
        if (face.x1 < box.x0 || face.x0 > box.x1 || face.y1 < box.y0 || face.y0 > box.y1) continue;
        // Clipped to the points' box first: a face reaching out to the left would give a negative
        // value, which cannot be cast to an unsigned cell number.
        const std::size_t c0 = cellOf(std::max(face.x0, box.x0), box.x0, sx);
        const std::size_t c1 = cellOf(std::min(face.x1, box.x1), box.x0, sx);
        const std::size_t r0 = cellOf(std::max(face.y0, box.y0), box.y0, sy);
        const std::size_t r1 = cellOf(std::min(face.y1, box.y1), box.y0, sy);
        for (std::size_t r = r0; r <= r1; ++r)
          for (std::size_t c = c0; c <= c1; ++c) {
            const std::size_t cell = r * side + c;
            for (std::size_t k = cell ? starts[cell - 1] : 0; k < starts[cell]; ++k) {
              const std::size_t p = order[k];
              const double x = xy[2 * p], y = xy[2 * p + 1];
              if (x < face.x0 || x > face.x1 || y < face.y0 || y > face.y1 || !contains(f, x, y)) continue;
              std::atomic_ref<int> slot(best[p]);
              int seen = slot.load(std::memory_order_relaxed);
              // Atomic minimum: a failed exchange reloads `seen`, and the loop ends once a lower
              // face is there or this one is stored. The result does not depend on which thread
              // comes first.
              while (static_cast<int>(f) < seen && !slot.compare_exchange_weak(seen, static_cast<int>(f))) {}
            }
          }
      }
    });
  }
  for (std::size_t p = 0; p < count; ++p) faces[p] = best[p] == INT_MAX ? -1 : best[p];
}

// Looks through the one cell under the point; needs the grid. NaN fails the range test and gives
// -1.
long long Locator::find(double x, double y) const {
  if (!(x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_) || columns_ == 0) return -1;
  const double tx = (x - x0_) * scaleX_, ty = (y - y0_) * scaleY_;
  const std::size_t column = tx >= static_cast<double>(columns_ - 1) ? columns_ - 1 : static_cast<std::size_t>(tx);
  const std::size_t row = ty >= static_cast<double>(rows_ - 1) ? rows_ - 1 : static_cast<std::size_t>(ty);
  const std::size_t cell = row * columns_ + column;
  for (std::size_t k = cellStarts_[cell], end = cellStarts_[cell + 1]; k < end; ++k) {
    const int face = cellFaces_[k];
    // The cell's faces ascend, so the first hit is the lowest face that holds the point.
    if (contains(static_cast<std::size_t>(face), x, y)) return face;
  }
  return -1;
}

void Locator::locate(std::size_t count, const double* xy, long long* faces) const {
  // This call also builds the grid when it returns false, so it has to come before any find().
  if (useScan(count)) return scan(count, xy, faces);
  overStretches(count, itemsFor(count, 8192), [&](std::size_t first, std::size_t end, std::size_t) {
    for (std::size_t p = first; p < end; ++p) faces[p] = find(xy[2 * p], xy[2 * p + 1]);
  });
}

// Writes as many entries as the face has vertices, and leaves the rest of the row to the caller.
// Expects a face that holds the point, as find() and scan() give it.
void Locator::faceWeights(std::size_t face, double x, double y, long long* vertices, double* weights) const {
  const int begin = faces_.offsets[face];
  const int n = faces_.offsets[face + 1] - begin;
  const int* idx = faces_.indices.data() + begin;
  const double* xy = faces_.xy.data();
  for (int i = 0; i < n; ++i) vertices[i] = idx[i];
  // Coordinates relative to the point; the modulo lets i + 1 wrap from the last vertex to the
  // first.
  const auto sx = [&](int i) { return xy[2 * static_cast<std::size_t>(idx[i % n])] - x; };
  const auto sy = [&](int i) { return xy[2 * static_cast<std::size_t>(idx[i % n]) + 1] - y; };
  if (n == 3) {
    // Barycentric: the sub-triangles' areas over their sum, so a vertex gets exactly 1.
    const double a = sx(1) * sy(2) - sx(2) * sy(1);
    const double b = sx(2) * sy(0) - sx(0) * sy(2);
    const double c = sx(0) * sy(1) - sx(1) * sy(0);
    const double sum = a + b + c;
    // Corners (0, 0), (4, 0), (0, 4) and the point (1, 1) give areas 8, 4, 4 and weights 0.5,
    // 0.25, 0.25. For a clockwise triangle all signs flip and cancel in the division.
    weights[0] = a / sum, weights[1] = b / sum, weights[2] = c / sum;
    return;
  }
  // Mean-value coordinates: w_i = (tan(a_{i-1}/2) + tan(a_i/2)) / r_i, with
  // tan(a/2) = cross / (r r' + dot); at a vertex or on an edge, the vertex or
  // the edge's linear weights.
  for (int i = 0; i < n; ++i) weights[i] = 0;
  for (int i = 0; i < n; ++i) {
    const double ri = std::hypot(sx(i), sy(i));
    // Handled before the general formula, which divides by this distance.
    if (ri == 0) {
      weights[i] = 1;
      return;
    }
  }
  for (int i = 0; i < n; ++i) {
    const double ri = std::hypot(sx(i), sy(i)), rj = std::hypot(sx(i + 1), sy(i + 1));
    const double dot = sx(i) * sx(i + 1) + sy(i) * sy(i + 1);
    // On an edge the two directions are opposite, dot is -ri * rj and the half-angle tangent has
    // no finite value. The tolerance is relative, so the size of the mesh does not matter.
    // Distances 1 and 3 give weights 3/4 and 1/4, the nearer vertex getting more.
    if (ri * rj + dot <= 1e-12 * ri * rj) {
      weights[i] = rj / (ri + rj);
      weights[(i + 1) % n] = ri / (ri + rj);
      return;
    }
  }
  const auto halfTan = [&](int i) {
    const double ri = std::hypot(sx(i), sy(i)), rj = std::hypot(sx(i + 1), sy(i + 1));
    const double cross = sx(i) * sy(i + 1) - sx(i + 1) * sy(i);
    const double dot = sx(i) * sx(i + 1) + sy(i) * sy(i + 1);
    return cross / (ri * rj + dot);
  };
  // `previous` belongs to the edge that ends at vertex i; for vertex 0 that is the closing edge n
  // - 1. At the centre of a square each tangent is 1 and each weight ends as 1/4.
  double previous = halfTan(n - 1), sum = 0;
  for (int i = 0; i < n; ++i) {
    const double current = halfTan(i);
    weights[i] = (previous + current) / std::hypot(sx(i), sy(i));
    sum += weights[i];
    previous = current;
  }
  // Dividing by the sum also cancels the negative sign of clockwise faces. When the sum is of no
  // use, all vertices weigh the same.
  if (sum != 0 && std::isfinite(sum)) {
    for (int i = 0; i < n; ++i) weights[i] /= sum;
  } else {
    for (int i = 0; i < n; ++i) weights[i] = 1.0 / n;
  }
}

void Locator::weights(std::size_t count, const double* xy, int width, long long* faces, long long* vertices,
                      double* weights) const {
  const std::size_t stride = static_cast<std::size_t>(width);
  // Asked once for the whole batch: either scan() has filled `faces` before the loop reads it, or
  // the grid is ready for find().
  const bool scanned = useScan(count);
  if (scanned) scan(count, xy, faces);
  overStretches(count, itemsFor(count, 4096), [&](std::size_t first, std::size_t end, std::size_t) {
    for (std::size_t p = first; p < end; ++p) {
      long long* pv = vertices + p * stride;
      double* pw = weights + p * stride;
      // Clears the whole row first, as faceWeights() fills only the face's own vertices: a
      // triangle in a row of 4 leaves -1 and 0 in the last place, and a point in no face keeps a
      // row of these.
      std::fill_n(pv, stride, -1LL);
      std::fill_n(pw, stride, 0.0);
      const long long face = scanned ? faces[p] : find(xy[2 * p], xy[2 * p + 1]);
      faces[p] = face;
      if (face >= 0) faceWeights(static_cast<std::size_t>(face), xy[2 * p], xy[2 * p + 1], pv, pw);
    }
  });
}

} // namespace kivo

namespace {

bool checkedLocator(KIVO_LocatorH locator) {
  if (!locator) kivo::setError(Err_IncompatibleMesh, "null locator");
  return locator != nullptr;
}

// Null buffers are accepted when the count is 0, as nothing is read or written then.
bool checkedPoints(int count, const void* xy, const void* out) {
  if (count < 0) {
    kivo::setError(Err_InvalidData, "negative count");
    return false;
  }
  if (count > 0 && (!xy || !out)) {
    kivo::setError(Err_InvalidData, "null buffer");
    return false;
  }
  return true;
}

} // namespace

extern "C" {

// The caller owns the result and gives it back with KIVO_LOC_close(). The unique_ptr lets go only
// after construction succeeded.
KIVO_LocatorH KIVO_M_createLocator(KIVO_MeshH mesh) {
  if (!mesh) {
    kivo::setError(Err_IncompatibleMesh, "null mesh");
    return nullptr;
  }
  return kivo::guarded<KIVO_LocatorH>(
      nullptr, [&] { return std::make_unique<KIVO_Locator>(kivo::PlanarFaces::of(*mesh)).release(); });
}

// The least `width` that KIVO_LOC_weights() accepts for this locator.
int KIVO_LOC_faceVerticesMaximumCount(KIVO_LocatorH locator) {
  return checkedLocator(locator) ? locator->locator.faces().largest : 0;
}

// Returns `count` when done and 0 when an argument is refused, so a count of 0 has to be told
// apart by the error.
int KIVO_LOC_locate(KIVO_LocatorH locator, int count, const double* xy, long long* faces) {
  if (!checkedLocator(locator) || !checkedPoints(count, xy, faces)) return 0;
  return kivo::guarded(0, [&] {
    locator->locator.locate(static_cast<std::size_t>(count), xy, faces);
    return count;
  });
}

int KIVO_LOC_weights(KIVO_LocatorH locator, int count, const double* xy, int width, long long* faces,
                     long long* vertices, double* weights) {
  if (!checkedLocator(locator) || !checkedPoints(count, xy, faces)) return 0;
  if (count > 0 && (!vertices || !weights)) {
    kivo::setError(Err_InvalidData, "null buffer");
    return 0;
  }
  // A narrower row would let the weights of a large face run into the next point's row, or past
  // the buffers at the last point.
  if (width < locator->locator.faces().largest) {
    kivo::setError(Err_InvalidData, "width " + std::to_string(width) + " is less than the largest face (" +
                                        std::to_string(locator->locator.faces().largest) + " vertices)");
    return 0;
  }
  return kivo::guarded(0, [&] {
    locator->locator.weights(static_cast<std::size_t>(count), xy, width, faces, vertices, weights);
    return count;
  });
}

// The unique_ptr deletes the locator as it goes out of scope; null is allowed.
void KIVO_LOC_close(KIVO_LocatorH locator) { std::unique_ptr<KIVO_Locator> closing(locator); }

} // extern "C"
