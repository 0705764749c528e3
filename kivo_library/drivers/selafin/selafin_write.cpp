// SELAFIN writing: a 2D mesh (triangles, quadrilaterals, or points only) and
// its vertex groups on one time axis, big-endian as TELEMAC writes, with the
// boundary numbering (IPOBO) computed from the faces.
#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/text.hpp"
#include "../../core/time.hpp"
#include "selafin_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

namespace kivo::selafin {

namespace {

// ---- reference time -> DATE record ----

// The DATE record of an ISO 8601 reference time (which the core accepted):
// UTC, whole seconds; `fraction` gets the part of a second the record cannot hold.
std::array<std::int32_t, 6> dateFromIso(const std::string& text, double& fraction) {
  // A text that cannot be read and a day that cannot be written back both leave utc empty, so the
  // one check below covers the two.
  const std::optional<double> julianDay = time::julianDayFromIso(text);
  const std::optional<std::string> utc = julianDay ? time::isoFromJulianDay(*julianDay) : std::nullopt;
  if (!utc) fail(Err_InvalidData, "the reference time " + text + " is outside the years 0-9999");
  // YYYY-MM-DDThh:mm:ss[.fff], UTC
  auto number = [&](std::size_t at, std::size_t count) {
    // Digits are taken by position without checking them, which relies on the fixed layout above:
    // for 2024-03-07 the call number(5, 2) reads '0' then '3' and gives 3.
    std::int32_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + ((*utc)[i] - '0');
    return value;
  };
  // The date and time take 19 characters and the dot sits at index 19, so the milliseconds start
  // at 20. An ending of .250 gives 250 / 1000 = 0.25; without a fraction the result is 0.
  fraction = utc->size() > 20 ? number(20, 3) / 1000.0 : 0.0;
  return {number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
}

// The stored time (seconds) that reads back as `hours` when one exists next
// to the nearest one: hours x 3600 / 3600 is not always hours again.
template <typename Real>
Real storedSeconds(double hours, double shift) {
  // The DATE record holds whole seconds only, so each time has to carry the lost fraction: 0.5 h
  // with a shift of 0.25 is stored as 1800.25. Such a value is not meant to read back as the same
  // hours, so no search is made.
  if (shift != 0) return static_cast<Real>(hours * 3600.0 + shift);
  const Real nearest = static_cast<Real>(hours * 3600.0);
  auto readsBack = [&](Real seconds) {
    // Comparing bits instead of values keeps 0.0 and -0.0 apart and allows a NaN to match, which
    // == would refuse.
    return std::bit_cast<std::uint64_t>(static_cast<double>(seconds) / 3600.0) == std::bit_cast<std::uint64_t>(hours);
  };
  Real up = nearest, down = nearest;
  // The first pass tests the nearest value itself, the next two test one and two representable
  // steps on either side, so at most five different values are tried.
  for (int step = 0; step <= 2; ++step) {
    if (readsBack(up)) return up;
    if (readsBack(down)) return down;
    up = std::nextafter(up, std::numeric_limits<Real>::infinity());
    down = std::nextafter(down, -std::numeric_limits<Real>::infinity());
  }
  // Often no neighbour reads back exactly, above all in single precision, where few doubles have a
  // match; the plain rounding is then the best choice.
  return nearest;
}

// ---- boundary numbering ----

// IPOBO: the boundary rank of every vertex (0 inside). Each outer boundary
// (in the order of their south-west vertices) runs counter-clockwise from its
// south-west vertex, followed by its islands, clockwise; ranks go on across
// the loops.
std::vector<std::int32_t> boundaryRanks(const KIVO_Mesh& mesh, int& boundaryCount) {
  const std::size_t vertices = static_cast<std::size_t>(mesh.vertexCount());
  const std::size_t faces = static_cast<std::size_t>(mesh.faceCount());
  std::vector<std::int32_t> ranks(vertices, 0);
  boundaryCount = 0;
  // Every face side, filed under its lower vertex: a side no other face has is on the boundary.
  std::vector<std::size_t> firstSide(vertices + 1, 0);
  const kivo::GeometryVectors& geometry = mesh.geometry();
  // Visits the sides in the same order on each call. The counting pass and the filling pass below
  // both use it and must see the same sides, or the slots would not fit.
  auto forEachSide = [&](auto&& visit) {
    for (std::size_t face = 0; face < faces; ++face) {
      const int begin = geometry.faceOffsets[face], end = geometry.faceOffsets[face + 1];
      for (int i = begin; i < end; ++i) {
        const int from = geometry.faceIndices[static_cast<std::size_t>(i)];
        // The last corner pairs with the first: for a face at offsets 3 to 6, i = 5 takes its end
        // from index 3.
        const int to = geometry.faceIndices[static_cast<std::size_t>(i + 1 < end ? i + 1 : begin)];
        // A face that repeats a vertex in a row would give a side of no length, which would count
        // as an unshared side and become boundary.
        if (from != to) visit(from, to);
      }
    }
  };
  // Counts go one slot further than their vertex so that the running sum turns them into start
  // positions. Counts of 2, 1, 0 are held as 0, 2, 1, 0 and sum to 0, 2, 3, 3: vertex 0 owns slots
  // 0 and 1, vertex 1 owns slot 2, vertex 2 none.
  forEachSide([&](int from, int to) { ++firstSide[static_cast<std::size_t>(std::min(from, to)) + 1]; });
  std::partial_sum(firstSide.begin(), firstSide.end(), firstSide.begin());
  struct Side {
    int other, from, to;
  };
  std::vector<Side> sides(firstSide.back());
  {
    // The fill moves a copy of the starts, because firstSide is still needed to find each vertex's
    // range afterwards.
    std::vector<std::size_t> next(firstSide.begin(), firstSide.end() - 1);
    forEachSide([&](int from, int to) {
      // The higher vertex is the key that matches a side with its twin in another face; from and
      // to keep the direction, which the loops are walked by.
      sides[next[static_cast<std::size_t>(std::min(from, to))]++] = {std::max(from, to), from, to};
    });
  }
  std::vector<std::pair<int, int>> boundary; // directed as their face has them
  for (std::size_t v = 0; v < vertices; ++v) {
    auto begin = sides.begin() + static_cast<std::ptrdiff_t>(firstSide[v]),
         end = sides.begin() + static_cast<std::ptrdiff_t>(firstSide[v + 1]);
    // Sorting by the higher vertex puts all sides between the same two vertices next to each
    // other, so a run's length is the number of times the side is used.
    std::sort(begin, end, [](const Side& a, const Side& b) { return a.other < b.other; });
    for (auto side = begin; side != end;) {
      auto same = side;
      while (same != end && same->other == side->other) ++same;
      // A run of two is an inner side. Three or more faces on one side also keep it off the
      // boundary.
      if (same - side == 1) boundary.emplace_back(side->from, side->to);
      side = same;
    }
  }
  // Sides leaving each vertex, then the loops they close.
  std::vector<std::size_t> firstOut(vertices + 1, 0);
  // Same counting layout as for the sides, now by the vertex a boundary side starts from; outgoing
  // then holds indices into boundary, grouped by that vertex.
  for (const auto& side : boundary) ++firstOut[static_cast<std::size_t>(side.first) + 1];
  std::partial_sum(firstOut.begin(), firstOut.end(), firstOut.begin());
  std::vector<std::size_t> outgoing(boundary.size());
  {
    std::vector<std::size_t> next(firstOut.begin(), firstOut.end() - 1);
    for (std::size_t s = 0; s < boundary.size(); ++s) outgoing[next[static_cast<std::size_t>(boundary[s].first)]++] = s;
  }
  std::vector<bool> walked(boundary.size(), false);
  // One position per vertex that only moves forward, shared by all loops, so each outgoing side is
  // looked at once at most and the whole walk stays linear.
  std::vector<std::size_t> cursor(firstOut.begin(), firstOut.end() - 1);
  struct Loop {
    std::vector<int> vertices;
    double area = 0;
  };
  std::vector<Loop> loops;
  auto x = [&](int v) { return geometry.vertices[3 * static_cast<std::size_t>(v)]; };
  auto y = [&](int v) { return geometry.vertices[3 * static_cast<std::size_t>(v) + 1]; };
  for (std::size_t start = 0; start < boundary.size(); ++start) {
    if (walked[start]) continue;
    Loop loop;
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    // Follows sides end to start until the vertex reached has no unwalked side left. For 0-1, 1-2,
    // 2-0 the loop collects 0, 1, 2 and stops on returning to 0. Where boundaries touch at a
    // vertex, the walk may pass through it twice, and the loop then holds that vertex twice.
    for (std::size_t side = start; side != none;) {
      walked[side] = true;
      loop.vertices.push_back(boundary[side].first);
      const std::size_t at = static_cast<std::size_t>(boundary[side].second);
      side = none;
      while (cursor[at] < firstOut[at + 1] && side == none) {
        const std::size_t candidate = outgoing[cursor[at]++];
        // The side that opened the loop was marked without moving its vertex's cursor, so it can
        // turn up here again and must be passed over.
        if (!walked[candidate]) side = candidate;
      }
    }
    // Shoelace sum, which is twice the signed area and positive for a counter-clockwise turn:
    // (0,0), (1,0), (0,1) gives 0 + 1 + 0 = 1. It is not halved because only its sign and
    // comparisons between loops matter.
    for (std::size_t i = 0; i < loop.vertices.size(); ++i) {
      const int a = loop.vertices[i], b = loop.vertices[(i + 1) % loop.vertices.size()];
      loop.area += x(a) * y(b) - x(b) * y(a);
    }
    loops.push_back(std::move(loop));
  }
  // A surface in which every side is shared has no boundary; all ranks and the count stay 0.
  if (loops.empty()) return ranks;
  // The loop of largest area is an outer boundary: its turn tells how the faces turn.
  auto largest = std::max_element(loops.begin(), loops.end(),
                                  [](const Loop& a, const Loop& b) { return std::abs(a.area) < std::abs(b.area); });
  // With clockwise faces the outer loops have negative areas and the islands positive ones. For a
  // largest area of -8 and another of 2, facing is -1, the products are 8 and -2, and the second
  // loop is rightly an island.
  const double facing = largest->area < 0 ? -1.0 : 1.0;
  // These point into loops, which must not grow or be reordered from here on. The area keeps the
  // sign it had before a loop is reversed, so later comparisons take its absolute value.
  std::vector<Loop*> outers, islands;
  for (Loop& loop : loops) {
    // A loop of zero area is outer as well. The largest loop always passes this test, so outers
    // has at least one entry.
    const bool outer = !(loop.area * facing < 0); // NaN coordinates make an outer loop
    (outer ? outers : islands).push_back(&loop);
    // Outer loops run counter-clockwise (positive area), islands clockwise,
    // each from its south-west vertex (least x + y, then least index).
    if ((loop.area > 0) != outer) std::reverse(loop.vertices.begin(), loop.vertices.end());
    auto southWest = std::min_element(loop.vertices.begin(), loop.vertices.end(), [&](int a, int b) {
      return x(a) + y(a) < x(b) + y(b) || (x(a) + y(a) == x(b) + y(b) && a < b);
    });
    // Rotating keeps the turn and makes front() the south-west vertex, which the sorting and the
    // containment test below rely on.
    std::rotate(loop.vertices.begin(), southWest, loop.vertices.end());
  }
  auto bySouthWest = [&](const Loop* a, const Loop* b) {
    const int va = a->vertices.front(), vb = b->vertices.front();
    return x(va) + y(va) < x(vb) + y(vb) || (x(va) + y(va) == x(vb) + y(vb) && va < vb);
  };
  std::sort(outers.begin(), outers.end(), bySouthWest);
  std::sort(islands.begin(), islands.end(), bySouthWest);
  // Each island follows the smallest outer loop around it.
  auto contains = [&](const Loop& loop, int vertex) {
    bool inside = false;
    const double px = x(vertex), py = y(vertex);
    // Even-odd test: counts the sides crossed by a ray going right from the point, with j one
    // behind i. In the unit square, the point (0.5, 0.5) has the sides x = 0 and x = 1 at its
    // height but only the second to its right: one flip, so inside.
    for (std::size_t i = 0, j = loop.vertices.size() - 1; i < loop.vertices.size(); j = i++) {
      const int a = loop.vertices[i], b = loop.vertices[j];
      // The first condition also drops horizontal sides, so the division by y(b) - y(a) is reached
      // only when the two differ.
      if ((y(a) > py) != (y(b) > py) && px < (x(b) - x(a)) * (py - y(a)) / (y(b) - y(a)) + x(a)) inside = !inside;
    }
    return inside;
  };
  std::vector<std::vector<Loop*>> islandsOf(outers.size());
  for (Loop* island : islands) {
    // The last outer loop takes an island that no loop is found to contain, so that its vertices
    // are still numbered.
    std::size_t owner = outers.size() - 1;
    double ownerArea = std::numeric_limits<double>::infinity();
    // With a single outer loop the search is skipped and the island goes to it. Otherwise only a
    // smaller container replaces the current one: of two nested loops with areas 200 and 18, the
    // one of 18 wins. The island's first vertex stands for the whole island.
    for (std::size_t o = 0; outers.size() > 1 && o < outers.size(); ++o)
      if (std::abs(outers[o]->area) < ownerArea && contains(*outers[o], island->vertices.front())) {
        owner = o;
        ownerArea = std::abs(outers[o]->area);
      }
    islandsOf[owner].push_back(island);
  }
  std::int32_t rank = 0;
  // A vertex met again, in the same loop or another one, keeps its first rank. Ranks therefore
  // stay consecutive and the final count is the number of distinct boundary vertices. Outer loops
  // must be numbered before their islands to keep the order described above.
  auto number = [&](const Loop& loop) {
    for (int v : loop.vertices)
      if (ranks[static_cast<std::size_t>(v)] == 0) ranks[static_cast<std::size_t>(v)] = ++rank;
  };
  for (std::size_t o = 0; o < outers.size(); ++o) {
    number(*outers[o]);
    for (const Loop* island : islandsOf[o]) number(*island);
  }
  boundaryCount = rank;
  return ranks;
}

// ---- what is written ----

struct OutputVariable {
  const KIVO_DatasetGroup* group; // null for the vertices' z, written as BOTTOM
  int component;                  // 0, or 1 for the second component of a vector
  std::string record;             // 16 characters of name + 16 of unit, Latin-1
};

// The text is converted before it is cut, so the width counts Latin-1 bytes. Longer text loses its
// end; shorter text is filled with blanks: "WATER DEPTH" at width 16 gets five.
std::string padded(std::string_view utf8, std::size_t width) {
  std::string text = utf8ToLatin1(utf8);
  text.resize(width, ' ');
  return text;
}

// Undoes the filling of padded() for comparisons and messages; leading blanks stay, and a name of
// blanks only becomes empty.
std::string trimmedLatin1(const std::string& text) {
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The variable the vertices' z is written as, where no group holds the bed already.
constexpr std::string_view bottomName = "BOTTOM";

// Looks at every third value from index 2, the z of each vertex. A mesh that is flat at zero gives
// false and gets no bed variable.
bool hasHeights(const KIVO_Mesh& mesh) {
  const kivo::FillVector<double>& xyz = mesh.geometry().vertices;
  for (std::size_t i = 2; i < xyz.size(); i += 3)
    if (xyz[i] != 0) return true; // NaN counts as a height too
  return false;
}

// The order built here is the order of the name records in the header and of the value records in
// each step, so both must come from the same list. Heights are considered only when a mesh is
// passed.
std::vector<OutputVariable> variablesOf(const std::vector<const KIVO_DatasetGroup*>& groups,
                                        const KIVO_Mesh* heightsOf = nullptr) {
  std::vector<OutputVariable> variables;
  for (const KIVO_DatasetGroup* group : groups) {
    const std::string* unit = group->metadata.find(unitsKey);
    const std::string unitText = padded(unit ? *unit : std::string(), nameBytes);
    if (group->scalar) {
      variables.push_back({group, 0, padded(group->name, nameBytes) + unitText});
      continue;
    }
    const std::string* xName = group->metadata.find(xNameKey);
    const std::string* yName = group->metadata.find(yNameKey);
    // The suffix comes before the cut to 16 characters, so a name of 15 or more loses its U and V.
    // Both components then have the same record name and the check at the end refuses the group.
    variables.push_back({group, 0, padded(xName ? *xName : group->name + " U", nameBytes) + unitText});
    variables.push_back({group, 1, padded(yName ? *yName : group->name + " V", nameBytes) + unitText});
  }
  if (heightsOf && hasHeights(*heightsOf)) {
    // A group of the mesh named so is its bed, written or not.
    const bool bedHeld = std::any_of(variables.begin(), variables.end(),
                                     [](const OutputVariable& variable) {
                                       const std::string name = trimmedLatin1(variable.record.substr(0, nameBytes));
                                       return name == bottomName || name == "FOND";
                                     }) ||
                         std::any_of(heightsOf->groups.begin(), heightsOf->groups.end(), [](const auto& group) {
                           return group->name == bottomName || group->name == "FOND";
                         });
    // The null group tells writeFile to take the values from the vertices' z instead of a dataset.
    if (!bedHeld) variables.push_back({nullptr, 0, padded(bottomName, nameBytes) + padded("M", nameBytes)});
  }
  // Names are compared as the file will hold them: "suspended sediment A" and "suspended sediment
  // B" both become "suspended sedime" and are refused. The BOTTOM entry cannot be part of such a
  // pair, since it is added only when no variable has that name, so the message can use both
  // groups.
  for (std::size_t i = 0; i < variables.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (trimmedLatin1(variables[i].record.substr(0, nameBytes)) ==
          trimmedLatin1(variables[j].record.substr(0, nameBytes)))
        fail(Err_IncompatibleDataset, "two variables would both be named \"" +
                                          latin1ToUtf8(trimmedLatin1(variables[i].record.substr(0, nameBytes))) +
                                          "\" (names keep 16 characters): groups " + variables[j].group->name +
                                          " and " + variables[i].group->name);
  return variables;
}

// The group whose times are the file's: the first of more than one step, or the first.
const KIVO_DatasetGroup* timeAxisOf(const std::vector<const KIVO_DatasetGroup*>& groups) {
  // An empty list gives null, which writeFile takes to mean that no group sets the times.
  for (const KIVO_DatasetGroup* group : groups)
    if (group->datasets.size() > 1) return group;
  return groups.empty() ? nullptr : groups.front();
}

// Every group on vertices, on one time axis (a group of one step is written
// in every step of the others'), with one reference time.
void checkGroups(const std::vector<const KIVO_DatasetGroup*>& groups) {
  for (const KIVO_DatasetGroup* group : groups)
    if (group->location != DataOnVertices)
      fail(Err_MissingDriverCapability, "SELAFIN holds data on vertices only; the group " + group->name +
                                            " is not on vertices (write it to another format)");
  // Needs at least one group, because timeAxisOf returns null for none; both callers see to that.
  const KIVO_DatasetGroup& first = *timeAxisOf(groups);
  for (const KIVO_DatasetGroup* group : groups) {
    if (group->datasets.size() == 1) continue;
    // Sizes are compared first so that the loop stays within both lists.
    bool same = group->datasets.size() == first.datasets.size();
    for (std::size_t i = 0; same && i < group->datasets.size(); ++i) {
      const double a = group->datasets[i]->time, b = first.datasets[i]->time;
      // Times must be equal exactly, with no tolerance. Two NaN times count as equal, which ==
      // alone would deny.
      same = a == b || (std::isnan(a) && std::isnan(b));
    }
    if (!same)
      fail(Err_IncompatibleDataset, "SELAFIN holds one time axis: the groups " + first.name + " and " + group->name +
                                        " have different time steps (write one of them to another file)");
  }
  // A group without a reference time shares the others' (its times match theirs).
  const KIVO_DatasetGroup* dated = nullptr;
  for (const KIVO_DatasetGroup* group : groups) {
    if (group->referenceTime.empty()) continue;
    // The texts are compared, not the instants, so one moment spelled in two ways counts as a
    // difference.
    if (dated && group->referenceTime != dated->referenceTime)
      fail(Err_IncompatibleDataset,
           "SELAFIN holds one reference time: the groups " + dated->name + " and " + group->name + " differ");
    dated = group;
  }
}

// The first reference time found speaks for all groups, as checkGroups has already refused
// differing ones. An empty result means the file gets no DATE record.
std::string referenceTimeOf(const std::vector<const KIVO_DatasetGroup*>& groups) {
  for (const KIVO_DatasetGroup* group : groups)
    if (!group->referenceTime.empty()) return group->referenceTime;
  return {};
}

// Bytes per real for the whole file, coordinates, times and values alike; a mesh without this
// metadata is written in single precision.
int realSizeOf(const KIVO_Mesh& mesh) {
  const std::string* precision = mesh.metadata.find(precisionKey);
  if (!precision || *precision == "single") return 4;
  if (*precision == "double") return 8;
  fail(Err_InvalidData,
       std::string("the mesh metadata ") + precisionKey + " is \"" + *precision + "\"; it may be single or double");
}

// The whole-number offset that is stored in the header and subtracted from x and y on writing.
// Without metadata it is 0, 0, and anything after the second number on the line is refused.
std::array<std::int32_t, 2> originOf(const KIVO_Mesh& mesh) {
  const std::string* origin = mesh.metadata.find(originKey);
  if (!origin) return {0, 0};
  text::Cursor cursor(*origin);
  std::array<std::int32_t, 2> numbers{};
  for (std::int32_t& number : numbers) {
    int value = 0;
    if (!text::parseInt(cursor.token(), value))
      fail(Err_InvalidData, std::string("the mesh metadata ") + originKey + " is not two integers: " + *origin);
    number = value;
  }
  if (!cursor.atLineEnd())
    fail(Err_InvalidData, std::string("the mesh metadata ") + originKey + " is not two integers: " + *origin);
  return numbers;
}

// KNOLG of a partitioned mesh, or nothing.
std::optional<std::vector<std::int32_t>> globalNumbersOf(const KIVO_Mesh& mesh, std::int32_t& interfacePoints) {
  const std::string* numbers = mesh.metadata.find(globalNumbersKey);
  const std::string* interfaces = mesh.metadata.find(interfacePointsKey);
  // Neither key means an ordinary mesh; one without the other is an error.
  if (!numbers && !interfaces) return std::nullopt;
  int count = 0;
  // The null tests must come first, since the parse reads through the pointer. Zero is refused
  // because the header uses 0 for a mesh that is not partitioned.
  if (!numbers || !interfaces || !text::parseInt(*interfaces, count) || count <= 0)
    fail(Err_InvalidData,
         std::string("a partitioned mesh needs both ") + globalNumbersKey + " and a positive " + interfacePointsKey);
  interfacePoints = count;
  std::vector<std::int32_t> global;
  global.reserve(static_cast<std::size_t>(mesh.vertexCount()));
  text::Cursor cursor(*numbers);
  for (std::string_view token = cursor.tokenAcrossLines(); !token.empty(); token = cursor.tokenAcrossLines()) {
    int value = 0;
    if (!text::parseInt(token, value))
      fail(Err_InvalidData, std::string("the mesh metadata ") + globalNumbersKey + " holds " + std::string(token));
    global.push_back(value);
  }
  // The list takes the place of the boundary ranks in a record with one number per vertex, so its
  // length must match exactly.
  if (global.size() != static_cast<std::size_t>(mesh.vertexCount()))
    fail(Err_InvalidData, std::string("the mesh metadata ") + globalNumbersKey + " holds " +
                              std::to_string(global.size()) + " numbers for " + std::to_string(mesh.vertexCount()) +
                              " vertices");
  return global;
}

// Records in big-endian byte order, laid out straight in the file's buffer.
class RecordWriter {
public:
  explicit RecordWriter(AtomicFile& file) : file_(file) {}

  // For text: the bytes go out as they are, without any byte swapping.
  void record(std::string_view payload) {
    std::memcpy(open(payload.size()), payload.data(), payload.size());
    close();
  }

  void int32Record(const std::int32_t* values, std::size_t count) {
    unsigned char* out = open(4 * count);
    for (std::size_t i = 0; i < count; ++i) store(out + 4 * i, static_cast<std::uint32_t>(values[i]));
    close();
  }
  void int32Record(std::initializer_list<std::int32_t> values) { int32Record(values.begin(), values.size()); }

  // `count` reals taken every `stride` doubles, minus `offset`.
  void realRecord(const double* values, std::size_t count, std::size_t stride, double offset, int realSize) {
    // The offset is subtracted in double precision before narrowing, which saves digits in single
    // precision. With an offset of 652000, x = 652000.03 is stored as about 0.03; narrowed first,
    // it would round to 652000.0 and the result would be 0.
    unsigned char* out = open(static_cast<std::size_t>(realSize) * count);
    if (realSize == 4) {
      for (std::size_t i = 0; i < count; ++i) {
        const float value = static_cast<float>(values[i * stride] - offset);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        store(out + 4 * i, bits);
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const double value = values[i * stride] - offset;
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        store(out + 8 * i, bits);
      }
    }
    close();
  }

  // The argument's type sets the record's width, so the caller must pass a float in a single
  // precision file and a double in a double precision one.
  template <typename Real>
  void timeRecord(Real seconds) {
    unsigned char* out = open(sizeof(Real));
    if constexpr (sizeof(Real) == 4) {
      std::uint32_t bits;
      std::memcpy(&bits, &seconds, 4);
      store(out, bits);
    } else {
      std::uint64_t bits;
      std::memcpy(&bits, &seconds, 8);
      store(out, bits);
    }
    close();
  }

private:
  template <typename Bits>
  static void store(unsigned char* out, Bits bits) {
    // Only a little-endian host has to swap; on a big-endian one the bytes are already in file
    // order.
    if (!hostIsBigEndian()) bits = swapBytes(bits);
    std::memcpy(out, &bits, sizeof bits);
  }
  // Room for a record of `payload` bytes with both markers in place; the
  // caller fills the payload, then calls close().
  unsigned char* open(std::size_t payload) {
    // Both markers hold the payload's length without themselves: ten 32-bit integers give 40
    // before and 40 after. The returned pointer is just past the first marker.
    auto* out = reinterpret_cast<unsigned char*>(file_.append(payload + 2 * markerBytes));
    store(out, static_cast<std::uint32_t>(payload));
    store(out + markerBytes + payload, static_cast<std::uint32_t>(payload));
    return out + markerBytes;
  }
  // The flush waits until the payload is filled, because open() hands out a pointer into the
  // file's buffer. That pointer must not be used after this call.
  void close() { file_.flushIfFull(); }

  // Not owned: the file must outlive the writer, and committing it is left to writeFile.
  AtomicFile& file_;
};

// The face shape of the whole mesh: NDP 3 or 4, or 1 for a mesh of vertices
// only. Edges have no place in the file.
int nodesPerElementOf(const KIVO_Mesh& mesh) {
  // Without faces, each vertex is written as an element of one node.
  if (mesh.faceCount() == 0) return 1;
  const int shape = mesh.faceSize(0);
  for (int face = 0; face < mesh.faceCount(); ++face) {
    const int size = mesh.faceSize(face);
    // The size is tested before the shape, so a pentagon is reported as unsupported instead of as
    // a mix. Sizes of 3, 3, 4 fail at face 2 with the second message.
    if (size != 3 && size != 4)
      fail(Err_UnsupportedElement, "SELAFIN holds triangles and quadrilaterals only; face " + std::to_string(face) +
                                       " has " + std::to_string(size) + " vertices");
    if (size != shape)
      fail(Err_UnsupportedElement,
           "SELAFIN holds one face shape per file; the mesh mixes triangles and quadrilaterals (face " +
               std::to_string(face) + ")");
  }
  return shape;
}

} // namespace

// Tries the groups in mesh order and keeps each one that fits together with those kept before, so
// an earlier group wins over a later one. With groups of 5, 3 and 1 steps, the first and the third
// stay. The pointers belong to the mesh and are valid only as long as its groups are.
std::vector<const KIVO_DatasetGroup*> groupsFileCanHold(const KIVO_Mesh& mesh) {
  std::vector<const KIVO_DatasetGroup*> kept;
  for (const auto& group : mesh.groups) {
    if (group->location != DataOnVertices) continue;
    kept.push_back(group.get());
    try {
      checkGroups(kept);
      // Called only for its check on equal names; the list is dropped. The mesh is not passed
      // because the bed gives way to a group of that name and so cannot rule one out.
      variablesOf(kept);
    } catch (const Error&) {
      kept.pop_back();
    }
  }
  return kept;
}

// Gathers and checks what the header needs, then writes the header, the geometry and the time
// steps in the fixed order of the format. Datasets are loaded only while their step is written, so
// a failed load or a wrong size can still stop the work there, before commit() is reached.
void writeFile(const KIVO_Mesh& mesh, const std::vector<const KIVO_DatasetGroup*>& groups, const std::string& path) {
  // Everything that can refuse the mesh comes before the file is opened.
  const int nodesPerElement = nodesPerElementOf(mesh);
  if (!groups.empty()) checkGroups(groups);
  const std::vector<OutputVariable> variables = variablesOf(groups, &mesh);
  const int realSize = realSizeOf(mesh);
  const std::array<std::int32_t, 2> origin = originOf(mesh);
  std::int32_t interfacePoints = 0;
  const std::optional<std::vector<std::int32_t>> globalNumbers = globalNumbersOf(mesh, interfacePoints);
  const std::size_t nodes = static_cast<std::size_t>(mesh.vertexCount());
  const std::size_t elements = nodesPerElement == 1 ? nodes : static_cast<std::size_t>(mesh.faceCount());
  // Reals are counted at 8 bytes in either precision, which allows 268435455 vertices; triangles
  // at 12 bytes allow 178956970. The 64-bit products cannot wrap at such sizes, and the limit also
  // lets the counts and vertex numbers below fit in 32 bits.
  if (static_cast<std::uint64_t>(nodes) * 8 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
      static_cast<std::uint64_t>(elements) * static_cast<std::uint64_t>(nodesPerElement) * 4 >
          static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    fail(Err_IncompatibleMesh, "the mesh is too large for SELAFIN records (2 GiB each)");
  const std::string reference = referenceTimeOf(groups);
  double fraction = 0;
  std::optional<std::array<std::int32_t, 6>> date;
  // Without a reference time, date stays empty and fraction 0, which lets storedSeconds look for a
  // value that reads back exactly.
  if (!reference.empty()) date = dateFromIso(reference, fraction);

  int boundaryCount = 0;
  std::vector<std::int32_t> ranks;
  // With no faces there are no loops to walk: every vertex counts as boundary and is ranked in
  // vertex order from 1.
  if (nodesPerElement == 1) {
    ranks.resize(nodes);
    std::iota(ranks.begin(), ranks.end(), 1);
    boundaryCount = static_cast<int>(nodes);
  } else {
    ranks = boundaryRanks(mesh, boundaryCount);
  }

  AtomicFile file(path);
  RecordWriter records(file);
  const std::string* title = mesh.metadata.find(titleKey);
  // The precision mark follows the title and has eight characters in both cases, hence the blank
  // after SERAFIN.
  records.record(padded(title ? *title : std::string(), titleBytes) + (realSize == 8 ? "SERAFIND" : "SERAFIN "));
  // Counts records, not groups: a vector group adds two, and the bed adds one when it is written.
  records.int32Record({static_cast<std::int32_t>(variables.size()), 0});
  for (const OutputVariable& variable : variables) records.record(variable.record);
  // The last number announces the DATE record, so it must be 1 exactly when that record follows.
  records.int32Record(
      {1, 0, origin[0], origin[1], 0, 0, 0, boundaryCount, globalNumbers ? interfacePoints : 0, date ? 1 : 0});
  if (date) records.int32Record(date->data(), date->size());
  records.int32Record({static_cast<std::int32_t>(elements), static_cast<std::int32_t>(nodes), nodesPerElement, 1});
  if (nodesPerElement == 1) {
    std::vector<std::int32_t> points(nodes);
    std::iota(points.begin(), points.end(), 1);
    records.int32Record(points.data(), points.size());
  } else {
    // The faces are copied without their offsets, which works because nodesPerElementOf has found
    // them all to be of one size. Vertex numbers start at 1 in the file, so the face 0, 1, 2
    // becomes 1, 2, 3.
    const kivo::FillVector<int>& faceIndices = mesh.geometry().faceIndices;
    std::vector<std::int32_t> connectivity(faceIndices.begin(), faceIndices.end());
    for (std::int32_t& index : connectivity) ++index;
    records.int32Record(connectivity.data(), connectivity.size());
  }
  // A partitioned mesh stores its global numbers in place of the ranks; the boundary count in the
  // header still comes from the ranks.
  const std::vector<std::int32_t>& nodeNumbers = globalNumbers ? *globalNumbers : ranks;
  records.int32Record(nodeNumbers.data(), nodeNumbers.size());
  const kivo::FillVector<double>& xyz = mesh.geometry().vertices;
  records.realRecord(xyz.data(), nodes, 3, origin[0], realSize);
  // The size test keeps the pointer inside the array for a mesh without vertices, where no value
  // is read.
  records.realRecord(xyz.size() > 1 ? xyz.data() + 1 : xyz.data(), nodes, 3, origin[1], realSize);

  // The heights alone make one step at time 0, as a geometry file holds its bed.
  const KIVO_DatasetGroup* axis = timeAxisOf(groups);
  // Groups set the number of steps, a bed alone makes one, and a mesh with neither ends after its
  // coordinates.
  const std::size_t steps = axis ? axis->datasets.size() : variables.empty() ? 0 : 1;
  for (std::size_t step = 0; step < steps; ++step) {
    const double hours = axis ? axis->datasets[step]->time : 0.0;
    if (realSize == 4) records.timeRecord(storedSeconds<float>(hours, fraction));
    else records.timeRecord(storedSeconds<double>(hours, fraction));
    for (const OutputVariable& variable : variables) {
      if (!variable.group) {
        // z is written as it stands, since the origin shifts only x and y.
        records.realRecord(xyz.size() > 2 ? xyz.data() + 2 : xyz.data(), nodes, 3, 0.0, realSize);
        continue;
      }
      const auto& datasets = variable.group->datasets;
      // A group of one step repeats its only dataset. Any other group has as many steps as the
      // axis, as checkGroups made sure, so the index is in range.
      KIVO_Dataset& dataset = *datasets[datasets.size() == 1 ? 0 : step];
      if (!dataset.ensureLoaded()) fail(KIVO_LastStatus(), KIVO_LastMessage());
      const std::size_t components = static_cast<std::size_t>(variable.group->components());
      // Checked before the values are read, as realRecord trusts its count: 100 vertices of a
      // vector group need 200 values.
      if (dataset.values.size() != nodes * components)
        fail(Err_IncompatibleDataset, "a dataset of " + variable.group->name + " does not match the mesh's " +
                                          std::to_string(nodes) + " vertices");
      // The components of a vertex lie side by side, u0 v0 u1 v1, so the second one starts at
      // index 1 and moves on by 2.
      records.realRecord(dataset.values.data() + variable.component, nodes, components, 0.0, realSize);
    }
  }
  // Comes last so that an error in any step leaves the function without committing a partial file.
  file.commit();
}

} // namespace kivo::selafin
