// Mesh boundaries (see boundary.hpp) and their C entry points.
#include "boundary.hpp"

#include "error.hpp"
#include "locator.hpp"
#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <utility>

namespace kivo {
namespace {

// Reduces a mesh's faces to the directed edges left over after shared ones cancel, and joins these
// into closed rings of vertex indices. boundaryEdges turns each face counter-clockwise, nets out
// opposite edges and sorts the rest by start vertex. boundaryRings relies on that order to find
// the edges leaving a vertex, walks from edge to edge, and cuts off a ring whenever a vertex comes
// round again. The C functions hand the result out as a boundary that the caller sizes up, copies
// into its own buffers and closes.
struct HalfEdge {
  int from, to;
};

// Edges used once, counted in both directions: an edge two faces share in
// opposite directions cancels out.
std::vector<HalfEdge> boundaryEdges(const PlanarFaces& faces) {
  const std::size_t vertexCount = faces.vertexCount();
  std::vector<int> starts(vertexCount + 1, 0);
  // Run twice, to count and then to fill, so it must give the same edges both times.
  const auto forEachEdge = [&](auto&& take) {
    for (std::size_t f = 0; f < faces.faceCount(); ++f) {
      if (!faces.usable(f)) continue;
      const double area = faces.doubleArea(f);
      // The sign of the area decides which side is inside, so a face without one is skipped. NaN
      // is not equal to 0 and needs the second test.
      if (area == 0 || !std::isfinite(area)) continue;
      const int begin = faces.offsets[f], end = faces.offsets[f + 1];
      for (int k = begin; k < end; ++k) {
        int u = faces.indices[static_cast<std::size_t>(k)];
        // The last corner joins back to the first: offsets 4 to 7 give edges 4-5, 5-6 and 6-4.
        int v = faces.indices[static_cast<std::size_t>(k + 1 < end ? k + 1 : begin)];
        // Reversing clockwise faces lets neighbours of opposite winding cancel along their shared
        // edge.
        if (area < 0) std::swap(u, v);
        if (u != v) take(u, v);
      }
    }
  };
  // Counts go one slot up so that the running sum turns them into start positions. A triangle 0,
  // 1, 2 has lower vertices 0, 1, 0, giving 0, 2, 1, 0 and then 0, 2, 3, 3: vertex 0 owns entries
  // 0 and 1, vertex 1 owns entry 2.
  forEachEdge([&](int u, int v) { ++starts[static_cast<std::size_t>(std::min(u, v)) + 1]; });
  for (std::size_t v = 0; v < vertexCount; ++v) starts[v + 1] += starts[v];
  // Per lower vertex: the upper vertex, +1 when the edge runs lower -> upper.
  std::vector<std::pair<int, int>> entries(static_cast<std::size_t>(starts[vertexCount]));
  // A copy, because `starts` is still needed to delimit the ranges below.
  std::vector<int> cursor(starts.begin(), starts.end() - 1);
  forEachEdge([&](int u, int v) {
    const int lower = std::min(u, v);
    entries[static_cast<std::size_t>(cursor[static_cast<std::size_t>(lower)]++)] = {std::max(u, v), u < v ? 1 : -1};
  });
  std::vector<HalfEdge> edges;
  for (std::size_t lower = 0; lower < vertexCount; ++lower) {
    const auto first = entries.begin() + starts[lower], last = entries.begin() + starts[lower + 1];
    // Brings entries with the same upper vertex together so they can be summed in one pass.
    std::sort(first, last);
    for (auto it = first; it != last;) {
      const int upper = it->first;
      int net = 0;
      // One face running 3 to 7 and another 7 to 3 sum to 0 and leave nothing; two faces both
      // running 3 to 7 sum to 2 and leave two edges.
      for (; it != last && it->first == upper; ++it) net += it->second;
      for (; net > 0; --net) edges.push_back({static_cast<int>(lower), upper});
      for (; net < 0; ++net) edges.push_back({upper, static_cast<int>(lower)});
    }
  }
  // boundaryRings depends on the order by `from`; `to` settles ties so the walks start in a fixed
  // order.
  std::sort(edges.begin(), edges.end(),
            [](const HalfEdge& a, const HalfEdge& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; });
  return edges;
}

} // namespace

Rings boundaryRings(const PlanarFaces& faces) {
  const std::vector<HalfEdge> edges = boundaryEdges(faces);
  const std::size_t vertexCount = faces.vertexCount();
  // Edges leaving each vertex: edges are sorted by `from`, so a range.
  std::vector<int> out(vertexCount + 1, 0);
  for (const HalfEdge& e : edges) ++out[static_cast<std::size_t>(e.from) + 1];
  for (std::size_t v = 0; v < vertexCount; ++v) out[v + 1] += out[v];
  const auto angle = [&](int from, int to) {
    const std::size_t a = 2 * static_cast<std::size_t>(from), b = 2 * static_cast<std::size_t>(to);
    return std::atan2(faces.xy[b + 1] - faces.xy[a + 1], faces.xy[b] - faces.xy[a]);
  };
  // The edge after e: of the edges leaving e's end, the first met turning
  // clockwise from the way back along e, which bounds the same corner of faces.
  const auto next = [&](std::size_t e) -> std::ptrdiff_t {
    const int v = edges[e].to;
    const int first = out[static_cast<std::size_t>(v)], last = out[static_cast<std::size_t>(v) + 1];
    if (last - first == 1) return first;
    // Faces enter a vertex as often as they leave it, and cancelling keeps that balance, so edges
    // built above do not end here; -1 would stop the walk.
    if (first == last) return -1;
    const double back = angle(v, edges[e].from);
    std::ptrdiff_t best = -1;
    double bestTurn = 0;
    for (int k = first; k < last; ++k) {
      // Folded to above 0 and up to a full turn, so going straight back comes last. Arriving
      // eastward, back is pi: an edge north (pi/2) turns pi/2, one south (-pi/2) turns 3 pi/2, and
      // north wins, keeping the face on the left.
      double clockwise = back - angle(v, edges[static_cast<std::size_t>(k)].to);
      while (clockwise <= 0) clockwise += 2 * std::numbers::pi;
      if (best < 0 || clockwise < bestTurn) best = k, bestTurn = clockwise;
    }
    return best;
  };

  Rings rings;
  std::vector<char> used(edges.size(), 0);
  std::vector<int> position(vertexCount, -1); // of each vertex in `walk`, -1 when not in it
  std::vector<int> walk;
  const auto emit = [&](std::vector<int>::const_iterator first, std::vector<int>::const_iterator last) {
    // Fewer than three vertices enclose nothing.
    if (last - first < 3) return;
    // Vertices in a walk are distinct, so the lowest is unique: 5, 2, 9 is stored as 2, 9, 5.
    const auto lowest = std::min_element(first, last);
    rings.vertices.insert(rings.vertices.end(), lowest, last);
    rings.vertices.insert(rings.vertices.end(), first, lowest);
    rings.ends.push_back(static_cast<int>(rings.vertices.size()));
  };
  for (std::size_t start = 0; start < edges.size(); ++start) {
    if (used[start]) continue;
    // Walks one ring; a vertex met again closes the loop since its first
    // visit, which becomes a ring of its own.
    walk.clear();
    // Normally ends when the next edge is the start edge, already used; the ring is then still in
    // `walk`.
    for (std::ptrdiff_t e = static_cast<std::ptrdiff_t>(start); e >= 0 && !used[static_cast<std::size_t>(e)];
         e = next(static_cast<std::size_t>(e))) {
      used[static_cast<std::size_t>(e)] = 1;
      const int v = edges[static_cast<std::size_t>(e)].from;
      const int at = position[static_cast<std::size_t>(v)];
      if (at >= 0) {
        // If the walk 0, 1, 2, 3, 4 meets 2 again, 2, 3, 4 is emitted, 0, 1 remains, and 2 is
        // pushed again at index 2.
        emit(walk.begin() + at, walk.end());
        for (auto it = walk.begin() + at; it != walk.end(); ++it) position[static_cast<std::size_t>(*it)] = -1;
        walk.resize(static_cast<std::size_t>(at));
      }
      position[static_cast<std::size_t>(v)] = static_cast<int>(walk.size());
      walk.push_back(v);
    }
    emit(walk.begin(), walk.end());
    // Resets just the entries touched, so `position` is all -1 for the next walk without refilling
    // it.
    for (int v : walk) position[static_cast<std::size_t>(v)] = -1;
  }
  // Rings in the order of their vertex sequences, whatever order the walks met them in.
  std::vector<std::pair<int, int>> spans(rings.ends.size());
  for (std::size_t k = 0; k < spans.size(); ++k) spans[k] = {k ? rings.ends[k - 1] : 0, rings.ends[k]};
  const auto at = [&](int i) { return rings.vertices.begin() + i; };
  // Only the spans move; the vertices they point into must stay put while they are compared.
  std::sort(spans.begin(), spans.end(), [&](const auto& a, const auto& b) {
    return std::lexicographical_compare(at(a.first), at(a.second), at(b.first), at(b.second));
  });
  Rings sorted;
  sorted.vertices.reserve(rings.vertices.size());
  for (const auto& [first, last] : spans) {
    sorted.vertices.insert(sorted.vertices.end(), at(first), at(last));
    sorted.ends.push_back(static_cast<int>(sorted.vertices.size()));
  }
  return sorted;
}

} // namespace kivo

namespace {

bool checkedBoundary(KIVO_BoundaryH boundary) {
  if (!boundary) kivo::setError(Err_IncompatibleMesh, "null boundary");
  return boundary != nullptr;
}

} // namespace

extern "C" {

KIVO_BoundaryH KIVO_M_createBoundary(KIVO_MeshH mesh) {
  if (!mesh) {
    kivo::setError(Err_IncompatibleMesh, "null mesh");
    return nullptr;
  }
  return kivo::guarded<KIVO_BoundaryH>(nullptr, [&] {
    // The boundary holds its own indices and no link to the mesh, so later changes to the mesh do
    // not show in it.
    return std::make_unique<KIVO_Boundary>(KIVO_Boundary{kivo::boundaryRings(kivo::PlanarFaces::of(*mesh))}).release();
  });
}

int KIVO_BD_ringCount(KIVO_BoundaryH boundary) {
  // 0 means either no rings or a null handle; only the latter sets a status.
  return checkedBoundary(boundary) ? static_cast<int>(boundary->rings.ends.size()) : 0;
}

int KIVO_BD_vertexCount(KIVO_BoundaryH boundary) {
  return checkedBoundary(boundary) ? static_cast<int>(boundary->rings.vertices.size()) : 0;
}

int KIVO_BD_rings(KIVO_BoundaryH boundary, int endsLen, int* ends, int verticesLen, int* vertices) {
  if (!checkedBoundary(boundary)) return 0;
  const kivo::Rings& rings = boundary->rings;
  // Both lengths are checked before anything is copied, so a refused call leaves the buffers
  // untouched.
  if (endsLen < static_cast<int>(rings.ends.size()) || verticesLen < static_cast<int>(rings.vertices.size())) {
    kivo::setError(Err_InvalidData, "buffers too small for " + std::to_string(rings.ends.size()) + " rings of " +
                                        std::to_string(rings.vertices.size()) + " vertices");
    return 0;
  }
  // Null is accepted for a buffer that would receive nothing, as with a boundary without rings.
  if ((!rings.ends.empty() && !ends) || (!rings.vertices.empty() && !vertices)) {
    kivo::setError(Err_InvalidData, "null buffer");
    return 0;
  }
  std::copy(rings.ends.begin(), rings.ends.end(), ends);
  std::copy(rings.vertices.begin(), rings.vertices.end(), vertices);
  return static_cast<int>(rings.ends.size());
}

// Closing null does nothing and sets no status, unlike KIVO_CloseMesh.
void KIVO_BD_close(KIVO_BoundaryH boundary) { std::unique_ptr<KIVO_Boundary> closing(boundary); }

} // extern "C"
