// Pieces the PLY driver's files share: the scalar types of the format, the
// plain description of a header that the body reader works from, and the
// header notes through which our own files keep what plain PLY cannot hold.
#pragma once

#include "../../core/model.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {
class PositionalFile;
}

namespace kivo::ply {

// int64/uint64 are not in the 1.0 type list; some tools write them, so they
// are accepted on read (never written).
enum class Type : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64, Int64, UInt64 };

std::size_t sizeOf(Type type);
bool isInteger(Type type);
bool typeFromName(std::string_view name, Type& type);

enum class Encoding { Ascii, BinaryLittleEndian, BinaryBigEndian };

struct Property {
  std::string name;
  Type type = Type::Float64;    // the scalar type, or the item type of a list
  Type countType = Type::UInt8; // lists only
  bool isList = false;
};

struct Element {
  std::string name;
  std::int64_t count = 0;
  std::size_t line = 0; // header line that declares it, for messages
  std::vector<Property> properties;
};

// A dataset group as a `comment kivo group` line and its companions describe it.
struct GroupNote {
  KIVO_DataLocation location = DataOnVertices;
  bool scalar = true;
  int steps = 0;
  bool plain = false; // the values are one property named after the group
  std::string name;
  std::vector<double> times; // one per step once known; empty means all 0
  std::string referenceTime;
  Metadata metadata;
  std::size_t line = 0;
};

struct Header {
  Encoding encoding = Encoding::Ascii;
  std::vector<Element> elements;
  std::size_t bodyOffset = 0; // first byte after the end_header line
  std::string projection;
  Metadata metadata;
  std::vector<GroupNote> groups;
};

// Throws kivo::Error Err_InvalidData naming the header line for a broken header.
Header parseHeader(std::string_view file);

// Texts inside header notes: '%', blanks, control and non-ASCII bytes are
// percent-encoded so that a text is one ASCII token; "%" alone is the empty text.
std::string encodeText(std::string_view text);
bool decodeText(std::string_view token, std::string& text);

// Name of the property holding step `step` of group `group` when the group
// is not plain: kivo<group>_<step><suffix>.
std::string stepPropertyName(int group, int step, std::string_view suffix);

// `storage`, when given, is the file `file` holds the bytes of, kept open:
// records that can be read later stay in it instead of being read now, and
// the geometry of an ASCII body is parsed from it again when read again.
std::unique_ptr<KIVO_Mesh> readMesh(std::string_view file, std::shared_ptr<const PositionalFile> storage = nullptr);
void writeMesh(const KIVO_Mesh& mesh, const std::string& path);

} // namespace kivo::ply
