// Geometry that a text reader parsed whole at load, kept as the only copy of
// its vectors: the iterators' chunks are copied from them, and each part
// (vertices, faces, edges) is let go once it has been read whole, in order,
// since the caller then holds its own copy. A part read after that is parsed
// from the file again, which must still be the file loaded, and from then on
// the whole geometry is kept.
#pragma once

#include "file_identity.hpp"
#include "model.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kivo {

// Parses the file at a path again into the geometry its load gave; throws
// kivo::Error.
using GeometryParse = std::function<GeometryVectors(const std::string& path)>;

// Moves the loaded mesh's vectors into such a source when `path` is a
// regular file that is still `loaded`; otherwise the mesh keeps them. Counts,
// face facts and statuses stay as the load left them.
void keepParsedGeometry(KIVO_Mesh& mesh, const std::string& path, const FileIdentity& loaded, GeometryParse parseAgain);

// A reader of the whole mesh at a path; throws kivo::Error.
using MeshRead = std::function<std::unique_ptr<KIVO_Mesh>(const std::string& path)>;

// The mesh `read` gives for `path`, its parsed geometry kept as above: a
// part let go is parsed again by reading the whole file again.
std::unique_ptr<KIVO_Mesh> loadKeepingParsedGeometry(const std::string& path, const MeshRead& read);

} // namespace kivo
