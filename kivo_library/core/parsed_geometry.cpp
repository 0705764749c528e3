/*
 * Serves a mesh's vertices, faces and edges from the vectors its load parsed, and frees each part
 * once it has been read through in order. loadKeepingParsedGeometry notes the file's identity,
 * reads the mesh and hands it to keepParsedGeometry, which moves the vectors into a ParsedGeometry
 * that the mesh keeps as its source. There a read calls hold before it touches a vector and passed
 * after it has copied. hold parses the file again when the part was freed; passed tracks the
 * reading and does the freeing.
 */
#include "parsed_geometry.hpp"

#include "error.hpp"
#include "file_io.hpp"
#include "fill_vector.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace kivo {

namespace {

// Unscoped, so that the values index held_ and nextRecord_ directly; PartCount is their size.
enum Part : std::size_t { Vertices, Faces, Edges, PartCount };

class ParsedGeometry final : public GeometrySource {
public:
  ParsedGeometry(GeometryVectors vectors, int commonFaceSize, std::string path, const FileIdentity& loaded,
                 GeometryParse parseAgain)
      : vectors_(std::move(vectors)), path_(std::move(path)), loaded_(loaded), parseAgain_(std::move(parseAgain)) {
    hasVertices = hasFaces = hasEdges = true;
    vertexCount = vectors_.vertices.size() / 3;
    // Offsets hold one entry more than there are faces: {0, 3, 7, 10} means 3 faces. Without the
    // test an empty vector would wrap around to a huge count.
    faceCount = vectors_.faceOffsets.empty() ? 0 : vectors_.faceOffsets.size() - 1;
    edgeCount = vectors_.edgeStarts.size();
    faceSize = commonFaceSize;
    // Faces of one size need no offsets.
    if (faceSize > 0) freeStorage(vectors_.faceOffsets);
  }

  void readVertices(std::size_t first, std::size_t count, double* xyz) override {
    hold(Vertices);
    std::copy_n(vectors_.vertices.data() + 3 * first, 3 * count, xyz);
    // Comes after the copy, because it may free the vector just read.
    passed(Vertices, first, count);
  }

  void readFaces(std::size_t first, std::size_t count, int* indices) override {
    hold(Faces);
    const std::size_t start = faceStart(first);
    // With offsets {0, 3, 7, 10}, first 1 and count 2 copy the 7 indices from 3 up to 10.
    std::copy_n(vectors_.faceIndices.data() + start, faceStart(first + count) - start, indices);
    passed(Faces, first, count);
  }

  void readEdges(std::size_t first, std::size_t count, int* starts, int* ends) override {
    hold(Edges);
    std::copy_n(vectors_.edgeStarts.data() + first, count, starts);
    std::copy_n(vectors_.edgeEnds.data() + first, count, ends);
    passed(Edges, first, count);
  }

  // Does not count as reading the faces, so it never completes a pass, but it can cause a new
  // parse when mixed-size faces were let go.
  int faceSizeAt(std::size_t face) override {
    if (faceSize > 0) return faceSize;
    hold(Faces);
    return vectors_.faceOffsets[face + 1] - vectors_.faceOffsets[face];
  }

  int readFaceChunk(std::size_t first, int maxFaces, int maxIndices, int* ends, int* indices) override {
    if (faceSize > 0) return GeometrySource::readFaceChunk(first, maxFaces, maxIndices, ends, indices);
    hold(Faces);
    const int* faceEnds = vectors_.faceOffsets.data() + first + 1;
    const int start = vectors_.faceOffsets[first];
    int written = 0;
    // Takes whole faces only. With offsets {0, 3, 7, 10}, first 1 and maxIndices 5, one face fits
    // and its end is 4, counted from the chunk's start. The caller must keep first + maxFaces
    // within faceCount, as the loop has no other limit on faces.
    while (written < maxFaces && faceEnds[written] - start <= maxIndices) {
      ends[written] = faceEnds[written] - start;
      ++written;
    }
    // The first face alone exceeds maxIndices: nothing is copied and the pass stays where it was.
    if (written == 0) return 0;
    std::copy_n(vectors_.faceIndices.data() + start, ends[written - 1], indices);
    passed(Faces, first, static_cast<std::size_t>(written));
    return written;
  }

  bool knownExtent(double bounds[4]) override {
    // The vertices are still here in that case, since passed measures them before it frees them.
    if (!extentKnown_) measureExtent();
    std::copy_n(extent_, 4, bounds);
    return true;
  }

  // Gives the vectors away: held parts are moved out of vectors_, the others out of one new parse.
  // held_ is not updated, so the parts must not be read from this source afterwards.
  void readAll(GeometryVectors& vectors) override {
    // Everything that may throw comes before the first part is moved.
    GeometryVectors again;
    if (!held_[Vertices] || !held_[Faces] || !held_[Edges]) again = parsedAgain();
    GeometryVectors& withFaces = held_[Faces] ? vectors_ : again;
    // The constructor dropped these offsets, so they are rebuilt: two faces of size 3 give 0, 3,
    // 6. A new parse brings its own.
    if (faceSize > 0 && held_[Faces]) {
      sizeForFill(withFaces.faceOffsets, faceCount + 1);
      for (std::size_t face = 0; face <= faceCount; ++face)
        withFaces.faceOffsets[face] = static_cast<int>(face * static_cast<std::size_t>(faceSize));
    }
    GeometryVectors& withVertices = held_[Vertices] ? vectors_ : again;
    GeometryVectors& withEdges = held_[Edges] ? vectors_ : again;
    vectors.vertices = std::move(withVertices.vertices);
    vectors.faceOffsets = std::move(withFaces.faceOffsets);
    vectors.faceIndices = std::move(withFaces.faceIndices);
    vectors.edgeStarts = std::move(withEdges.edgeStarts);
    vectors.edgeEnds = std::move(withEdges.edgeEnds);
  }

private:
  // Marks a pass with a gap or a jump. Only a read from record 0 starts a new one.
  static constexpr std::size_t brokenPass = std::numeric_limits<std::size_t>::max();

  std::size_t countOf(Part part) const {
    return part == Vertices ? vertexCount : part == Faces ? faceCount : edgeCount;
  }

  std::size_t faceStart(std::size_t face) const {
    return faceSize > 0 ? face * static_cast<std::size_t>(faceSize)
                        : static_cast<std::size_t>(vectors_.faceOffsets[face]);
  }

  // Follows the reads of a part: one that starts at 0 or where the one
  // before ended goes on with a pass; a pass that reaches the end lets the
  // part go, unless the file had to be parsed again already.
  void passed(Part part, std::size_t first, std::size_t count) {
    std::size_t& next = nextRecord_[part];
    // For 10 vertices, reads of (0, 4) and (4, 6) reach 10 and free them; (0, 4) and then (6, 4)
    // break the pass and they stay.
    next = first == 0 || first == next ? first + count : brokenPass;
    if (next != countOf(part) || parsedAgain_) return;
    next = 0;
    held_[part] = false;
    if (part == Vertices) {
      // Last chance to measure without parsing the file again.
      if (!extentKnown_) measureExtent();
      freeStorage(vectors_.vertices);
    } else if (part == Faces) {
      freeStorage(vectors_.faceOffsets);
      freeStorage(vectors_.faceIndices);
    } else {
      freeStorage(vectors_.edgeStarts);
      freeStorage(vectors_.edgeEnds);
    }
  }

  // The part's vectors. Once a part let go is asked for again, the caller
  // reads the geometry more than once: every part let go is parsed again and
  // all are kept from then on.
  void hold(Part part) {
    if (held_[part]) return;
    // If this throws, no member has changed yet and the held parts stay usable.
    GeometryVectors again = parsedAgain();
    if (!held_[Vertices]) vectors_.vertices = std::move(again.vertices);
    if (!held_[Faces]) {
      // Faces of one size go on without offsets; faceStart computes them.
      if (faceSize == 0) vectors_.faceOffsets = std::move(again.faceOffsets);
      vectors_.faceIndices = std::move(again.faceIndices);
    }
    if (!held_[Edges]) {
      vectors_.edgeStarts = std::move(again.edgeStarts);
      vectors_.edgeEnds = std::move(again.edgeEnds);
    }
    held_.fill(true);
    parsedAgain_ = true;
  }

  GeometryVectors parsedAgain() const {
    const QuietWarnings quiet; // the load reported them
    requireUnchanged(loaded_, path_);
    GeometryVectors again;
    try {
      again = parseAgain_(path_);
    } catch (const Error&) {
      // The parse error may only be a result of the file changing, so that is checked before the
      // error is passed on.
      requireUnchanged(loaded_, path_); // a file changed meanwhile is named as such
      throw;
    }
    // A parse can also succeed on a file replaced while it was being read.
    requireUnchanged(loaded_, path_);
    // The counts were given out at load and the reads rely on them, so the new vectors must match
    // them. The test of the offsets' size comes before back(), which needs a non-empty vector.
    const bool same = again.vertices.size() == 3 * vertexCount && again.faceOffsets.size() == faceCount + 1 &&
                      again.faceIndices.size() == static_cast<std::size_t>(again.faceOffsets.back()) &&
                      (faceSize == 0 || again.faceIndices.size() == faceCount * static_cast<std::size_t>(faceSize)) &&
                      again.edgeStarts.size() == edgeCount && again.edgeEnds.size() == edgeCount;
    if (!same) fail(Err_InvalidData, path_ + " no longer gives the geometry it gave when it was loaded");
    return again;
  }

  void measureExtent() {
    const double infinity = std::numeric_limits<double>::infinity();
    // Lower and upper bounds alternate and start inverted, so the first vertex replaces them;
    // without vertices they become NaN.
    double bounds[4] = {infinity, -infinity, infinity, -infinity};
    includeInExtent(bounds, vectors_.vertices.data(), vertexCount);
    if (vertexCount == 0) std::fill_n(bounds, 4, std::numeric_limits<double>::quiet_NaN());
    std::copy_n(bounds, 4, extent_);
    extentKnown_ = true;
  }

  GeometryVectors vectors_;
  // Whether vectors_ still has the part's data.
  std::array<bool, PartCount> held_{true, true, true};
  // The record where a read must start to continue the part's pass, or brokenPass.
  std::array<std::size_t, PartCount> nextRecord_{0, 0, 0};
  bool parsedAgain_ = false;
  bool extentKnown_ = false;
  // Valid only once extentKnown_ is set.
  double extent_[4] = {0, 0, 0, 0};
  std::string path_;
  FileIdentity loaded_;
  GeometryParse parseAgain_;
};

} // namespace

void keepParsedGeometry(KIVO_Mesh& mesh, const std::string& path, const FileIdentity& loaded,
                        GeometryParse parseAgain) {
  // Returning here leaves the mesh untouched. An identity that cannot be had compares unequal too.
  if (mesh.geometryInFile() || !isRegularFile(path) || identityOf(path) != loaded) return;
  // Asked while the mesh still has its vectors.
  const int commonFaceSize = mesh.commonFaceSize();
  GeometryVectors& vectors = mesh.editGeometry();
  auto source =
      std::make_unique<ParsedGeometry>(std::move(vectors), commonFaceSize, path, loaded, std::move(parseAgain));
  // Leaves the mesh with definitely empty vectors, which a move alone does not promise for every
  // member.
  vectors = GeometryVectors{};
  mesh.keepGeometryInFile(std::move(source));
}

std::unique_ptr<KIVO_Mesh> loadKeepingParsedGeometry(const std::string& path, const MeshRead& read) {
  // The identity first: the geometry parsed is then that file's or the
  // check after the load tells it was replaced meanwhile.
  const std::optional<FileIdentity> loaded = identityOf(path);
  std::unique_ptr<KIVO_Mesh> mesh = read(path);
  if (loaded)
    keepParsedGeometry(*mesh, path, *loaded, [read](const std::string& file) {
      // The lambda has its own copy of read, as it outlives this call. The second mesh is dropped
      // on return, so its vectors are moved out.
      std::unique_ptr<KIVO_Mesh> again = read(file);
      return std::move(again->editGeometry());
    });
  return mesh;
}

} // namespace kivo
