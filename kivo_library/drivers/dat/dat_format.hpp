// SMS DAT datasets: what the driver, the reader and the writer share.
#pragma once

#include "../../core/file_io.hpp"
#include "../../core/model.hpp"

#include <memory>
#include <string_view>

namespace kivo::dat {

// Whether `bytes` start with the binary format's version (3000), and in which byte order.
bool binaryVersionAt(std::string_view bytes, bool& bigEndian);

// Adds the groups of an ASCII DAT file, whose text is `bytes`, to `mesh`;
// their values stay in `file` until a dataset is read. Throws kivo::Error.
void scanAscii(KIVO_Mesh& mesh, const std::shared_ptr<const PositionalFile>& file, std::string_view bytes);
// The same for a binary DAT file.
void scanBinary(KIVO_Mesh& mesh, const std::shared_ptr<const PositionalFile>& file);

// Writes the group to its file (group.uri) as ASCII DAT, through an AtomicFile.
void writeGroup(KIVO_DatasetGroup& group);

} // namespace kivo::dat
