// TELEMAC SELAFIN (SERAFIN) results: what the reader and the writer share.
// A file is a run of Fortran sequential records (int32 byte count, payload,
// the same byte count), big- or little-endian, with 4- or 8-byte reals.
#pragma once

#include "../../core/model.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::selafin {

constexpr int titleRecordBytes = 80; // 72 characters of title + 8 of format tag
constexpr int titleBytes = 72;
constexpr std::size_t nameBytes = 16; // a variable record holds 16 of name + 16 of unit
constexpr std::size_t markerBytes = 4;

// Mesh metadata the driver reads and writes.
constexpr const char* titleKey = "title";
// "single" or "double": the real size of a file read, and of the file written
// (single when the key is missing).
constexpr const char* precisionKey = "selafin:precision";
// "X Y": the integer origin of IPARAM(3)/(4), already added to the vertices;
// the writer subtracts it again, so that large coordinates keep their digits.
constexpr const char* originKey = "selafin:origin";
// Partitioned files: the global number of every node (record 7, blank
// separated) and the count of interface points IPARAM(9).
constexpr const char* globalNumbersKey = "selafin:global_node_numbers";
constexpr const char* interfacePointsKey = "selafin:interface_points";
// Group metadata: the unit, and the two stored names of a vector group.
constexpr const char* unitsKey = "units";
constexpr const char* xNameKey = "selafin:x_name";
constexpr const char* yNameKey = "selafin:y_name";

inline bool hostIsBigEndian() { return std::endian::native == std::endian::big; }

inline std::uint32_t swapBytes(std::uint32_t value) { return __builtin_bswap32(value); }
inline std::uint64_t swapBytes(std::uint64_t value) { return __builtin_bswap64(value); }

// One int32 stored in the given byte order.
inline std::int32_t loadInt32(const unsigned char* bytes, bool bigEndian) {
  std::uint32_t raw;
  std::memcpy(&raw, bytes, 4);
  if (bigEndian != hostIsBigEndian()) raw = swapBytes(raw);
  return static_cast<std::int32_t>(raw);
}

// Names and units are blank-padded Latin-1; the model holds UTF-8 texts.
std::string latin1ToUtf8(std::string_view text);
std::string utf8ToLatin1(std::string_view text); // '?' for what Latin-1 cannot hold

// Two variable names that form a vector: the same prefix with U/V, X/Y,
// FX/FY or ALONG X/ALONG Y ("VELOCITY U"/"VELOCITY V", "VITESSE U"/"VITESSE V",
// "WIND ALONG X"/"WIND ALONG Y", "FORCE FX"/"FORCE FY"). Gives the group name
// (the prefix without its trailing blanks), or "" when they do not pair.
std::string vectorName(std::string_view first, std::string_view second);

// Does this head of a file (its first bytes) start like a SELAFIN file?
bool isSelafinHead(std::string_view head);
std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path);
void readDatasets(KIVO_Mesh& mesh, const std::string& path);

// The groups of a mesh one file can hold: those on vertices that share the
// time axis and reference time of the first one and whose stored names stay
// apart, in mesh order.
std::vector<const KIVO_DatasetGroup*> groupsFileCanHold(const KIVO_Mesh& mesh);
// Writes the mesh with `groups` (all on vertices, one time axis) to `path`;
// refuses groups that do not fit together.
void writeFile(const KIVO_Mesh& mesh, const std::vector<const KIVO_DatasetGroup*>& groups, const std::string& path);

} // namespace kivo::selafin
