// The boundary of a mesh's faces as closed rings of vertex indices: edges
// used by one face only, each taken in the direction that has its face on
// the left, so outer rings run counter-clockwise and holes clockwise.
#pragma once

#include "kivo.h"

#include <vector>

namespace kivo {

struct PlanarFaces;

// Rings CSR style: ends[k] is the end of ring k in `vertices`; a ring's first
// vertex is not repeated at its end.
struct Rings {
  std::vector<int> ends;
  std::vector<int> vertices;
};

// Faces with an invalid vertex, a coordinate that is not finite or no area
// are left out. Where rings meet at a vertex they are kept apart: two faces
// touching at a corner give two rings, a hole touching its outer ring at a
// vertex stays a hole. Each ring starts at its lowest vertex index.
Rings boundaryRings(const PlanarFaces& faces);

} // namespace kivo

struct KIVO_Boundary {
  kivo::Rings rings;
};
