// VTU (XML UnstructuredGrid) files: ascii, inline base64 and appended (raw
// or base64) arrays, UInt32 or UInt64 block headers, zlib-compressed
// blocks; and PVD collections, one VTU per step, read lazily.
#include "vtk_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "../../core/parallel.hpp"
#include "../../core/text.hpp"

#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

namespace kivo::vtk {

namespace {

// Leaves type untouched and returns false for an unknown name, so the caller must test the result
// before it uses type. Char and UChar are taken as plain aliases of Int8 and UInt8.
bool typeNamed(std::string_view name, Type& type) {
  struct Named {
    std::string_view name;
    Type type;
  };
  static constexpr Named types[] = {{"Int8", Type::Int8},       {"UInt8", Type::UInt8},   {"Int16", Type::Int16},
                                    {"UInt16", Type::UInt16},   {"Int32", Type::Int32},   {"UInt32", Type::UInt32},
                                    {"Int64", Type::Int64},     {"UInt64", Type::UInt64}, {"Float32", Type::Float32},
                                    {"Float64", Type::Float64}, {"Char", Type::Int8},     {"UChar", Type::UInt8}};
  for (const Named& named : types)
    if (name == named.name) {
      type = named.type;
      return true;
    }
  return false;
}

// Padding '=' also gives -1. That makes the fast loop in BlockBytes::first stop at a padded group
// and leave it to slowGroup, which handles '=' apart.
constexpr int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Values of base64 characters, -1 for every other byte.
constexpr auto base64Values = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 256; ++c) values[static_cast<std::size_t>(c)] = base64Value(static_cast<char>(c));
  return values;
}();

// The bytes of one array's block: raw bytes in place, or base64 decoded a
// group of four characters at a time as far as they are asked for. Groups
// decode on their own, so header and data read alike whether they were
// encoded as one stream or as two.
class BlockBytes {
public:
  // Keeps only pointers into the caller's text, which must outlive this object. The end may lie
  // far beyond the array's own block, since the block's length is known only once its header has
  // been read.
  BlockBytes(const char* begin, const char* end, bool base64) : at_(begin), end_(end), base64_(base64) {}
  // The first `size` bytes, or nullptr when the block holds fewer.
  const unsigned char* first(std::size_t size) {
    // Raw bytes need no copy: the result points straight into the input, and at_ stays at the
    // start of the block.
    if (!base64_)
      return size <= static_cast<std::size_t>(end_ - at_) ? reinterpret_cast<const unsigned char*>(at_) : nullptr;
    // This upper bound comes before the reserve below, so a wild length read from a header ends in
    // nullptr and not in a huge allocation.
    if (size > decoded_.size() + static_cast<std::size_t>(end_ - at_))
      return nullptr; // 4 characters give 3 bytes at most
    // Growing the buffer can move it, so in base64 mode a pointer from an earlier call to first is
    // invalid after the next call. Callers must take what they need from a header before they ask
    // for more bytes.
    if (decoded_.capacity() < size) decoded_.reserve(size);
    while (decoded_.size() < size) {
      // Whole groups without blanks or padding decode in one run.
      const std::size_t want = (size - decoded_.size() + 2) / 3;
      // Rounds up to whole groups: asking for 8 bytes with none decoded gives 3 groups, or 9
      // bytes. The extra byte stays in decoded_ and is the first one a later, longer request finds
      // there.
      const std::size_t room = static_cast<std::size_t>(end_ - at_) / 4;
      std::size_t groups = std::min(want, room), done = 0;
      const std::size_t start = decoded_.size();
      // Sized for the full run first so the loop can write through a bare pointer; the resize
      // after the loop cuts it back to the groups that really decoded.
      decoded_.resize(start + groups * 3);
      unsigned char* out = decoded_.data() + start;
      for (; done < groups; ++done, at_ += 4, out += 3) {
        const int a = base64Values[static_cast<unsigned char>(at_[0])],
                  b = base64Values[static_cast<unsigned char>(at_[1])],
                  c = base64Values[static_cast<unsigned char>(at_[2])],
                  d = base64Values[static_cast<unsigned char>(at_[3])];
        // A value of -1 has all its bits set, so a single bad character makes the whole OR
        // negative. at_ has not moved yet, so slowGroup starts again at this same group.
        if ((a | b | c | d) < 0) break;
        const auto bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[0] = static_cast<unsigned char>(bits >> 16);
        out[1] = static_cast<unsigned char>(bits >> 8);
        out[2] = static_cast<unsigned char>(bits);
      }
      decoded_.resize(start + done * 3);
      if (decoded_.size() >= size) break;
      // Takes the one group that stopped the run, then the loop returns to the fast path. A header
      // encoded as its own stream ends in padding: a 4-byte header is one full group and one group
      // giving a single byte, after which the data's groups continue directly.
      if (!slowGroup()) return nullptr;
    }
    return decoded_.data();
  }

private:
  // One group with blanks in it or padding at its end; false at the end of the text.
  bool slowGroup() {
    char group[4];
    int got = 0;
    // Appended blocks are bounded only by the end of the file, so the '<' of the closing tag is
    // what ends their base64 text.
    while (got < 4 && at_ < end_ && *at_ != '<') {
      if (!text::isSpace(*at_)) group[got++] = *at_;
      ++at_;
    }
    if (got == 0) return false;
    if (got < 4)
      fail(Err_InvalidData, "base64 of the wrong length (a group of " + std::to_string(got) + " characters)");
    int values[4];
    int padding = 0;
    // Padding may stand only in the last two places, and nothing but padding may follow it. "TQ=="
    // gives the values 19, 16, 0, 0 and two paddings, so just the one byte 77 is kept.
    for (int i = 0; i < 4; ++i) {
      values[i] = group[i] == '=' ? (++padding, 0) : base64Value(group[i]);
      if (values[i] < 0 || (group[i] != '=' && padding > 0) || (padding > 0 && i < 2))
        fail(Err_InvalidData, "a character that is not base64 in binary data");
    }
    const auto bits = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    decoded_.push_back(static_cast<unsigned char>(bits >> 16));
    if (padding < 2) decoded_.push_back(static_cast<unsigned char>(bits >> 8));
    if (padding < 1) decoded_.push_back(static_cast<unsigned char>(bits));
    return true;
  }

public:
  // Whether only blanks follow what was decoded.
  bool exhausted() const {
    // Looks only at text that has not been decoded yet. It serves inline arrays, where the element
    // holds one block; an appended block is normally followed by others.
    return std::all_of(at_, end_, [](char c) { return text::isSpace(c); });
  }

private:
  const char* at_;
  const char* end_;
  bool base64_;
  FillVector<unsigned char> decoded_;
};

template <typename T>
T load(const unsigned char* at, bool swap) {
  // Goes through a byte copy because values in a file can start at any address, and reading T
  // through a cast pointer would need proper alignment.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, at, sizeof bytes);
  if (swap) std::reverse(bytes, bytes + sizeof bytes);
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Reads one file into one Grid. read() sets the byte order, header size and compression from the
// root element before any piece is decoded, as decodeBlock relies on them; each piece then appends
// to grid_.
class VtuReader {
public:
  VtuReader(std::string_view bytes, const std::string& path) : bytes_(bytes), path_(path) {}

  Grid read() {
    // Raw appended data is not XML: parse what comes before it, closed by hand.
    std::string_view xml = bytes_;
    // Must live until the document is parsed, because xml views it when there is appended data.
    std::string closed;
    const std::size_t appended = bytes_.find("<AppendedData");
    if (appended != std::string_view::npos) {
      const std::size_t tagEnd = bytes_.find('>', appended);
      if (tagEnd == std::string_view::npos) broken("the AppendedData element is not closed");
      // The mark is searched for only after the tag's end, so an underscore within the tag cannot
      // be taken for it. Array offsets count from the byte after the mark.
      const std::size_t underscore = bytes_.find('_', tagEnd);
      if (underscore == std::string_view::npos) broken("the appended data has no '_' mark");
      appendedBegin_ = bytes_.data() + underscore + 1;
      // Keeps the opening tag, as its encoding attribute is read below, and then closes both open
      // elements. Whatever follows the appended data in the file is not parsed.
      closed.assign(bytes_.substr(0, tagEnd + 1));
      closed += "</AppendedData></VTKFile>";
      xml = closed;
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
    if (!parsed) broken("XML error at byte offset " + std::to_string(parsed.offset) + ": " + parsed.description());
    const pugi::xml_node root = document.child("VTKFile");
    if (!root || std::string_view(root.attribute("type").value()) != "UnstructuredGrid")
      broken("no VTKFile element of type UnstructuredGrid");
    const std::string_view order = root.attribute("byte_order").value();
    // Swapping depends on both sides: a BigEndian file swaps on a little-endian machine and is
    // taken as it stands on a big-endian one. A missing byte_order counts as LittleEndian.
    if (order == "BigEndian") swap_ = std::endian::native == std::endian::little;
    else if (order.empty() || order == "LittleEndian") swap_ = std::endian::native == std::endian::big;
    else broken("unknown byte_order " + std::string(order));
    const std::string_view header = root.attribute("header_type").value();
    if (header == "UInt64") headerSize_ = 8;
    else if (!header.empty() && header != "UInt32") broken("unknown header_type " + std::string(header));
    const std::string_view compressor = root.attribute("compressor").value();
    if (compressor == "vtkZLibDataCompressor") compressed_ = true;
    else if (!compressor.empty())
      fail(Err_InvalidData,
           path_ + ": compressor " + std::string(compressor) + " is not read (only vtkZLibDataCompressor)");
    // The encoding must be stated: a missing attribute reads as an empty string and is refused
    // like an unknown one.
    if (const pugi::xml_node data = root.child("AppendedData")) {
      const std::string_view encoding = data.attribute("encoding").value();
      if (encoding == "base64") appendedBase64_ = true;
      else if (encoding != "raw") broken("unknown AppendedData encoding " + std::string(encoding));
    }
    const pugi::xml_node grid = root.child("UnstructuredGrid");
    if (!grid) broken("no UnstructuredGrid element");
    bool firstPiece = true;
    for (const pugi::xml_node piece : grid.children("Piece")) {
      readPiece(piece, firstPiece);
      firstPiece = false;
    }
    // Still true only if the loop met no Piece at all.
    if (firstPiece) broken("no Piece element");
    // The member is moved out, so read() can be called once per reader.
    return std::move(grid_);
  }

private:
  [[noreturn]] void broken(const std::string& what) const { fail(Err_InvalidData, path_ + ": " + what); }

  // A count sizes buffers before the data itself has been seen, so it is capped by the file's
  // size. A file of 1000 bytes may claim at most 1,100,064 points or cells.
  std::size_t countAttribute(const pugi::xml_node& node, const char* name) const {
    long long value = 0;
    if (!text::parseInt(text::trim(node.attribute(name).value()), value) || value < 0)
      broken(std::string(node.name()) + " has no valid " + name);
    // No point or cell takes less than a bit of a compressed block.
    if (static_cast<unsigned long long>(value) > bytes_.size() * 1100ull + 64)
      broken(std::string(name) + " " + std::to_string(value) + " is larger than the file can hold");
    return static_cast<std::size_t>(value);
  }

  // The first match wins. The empty node returned otherwise tests as false, which readPiece uses
  // to find missing arrays.
  static pugi::xml_node arrayNamed(const pugi::xml_node& parent, std::string_view name) {
    for (const pugi::xml_node array : parent.children("DataArray"))
      if (name == array.attribute("Name").value()) return array;
    return {};
  }

  // A missing attribute means one component. The upper limit also keeps the product of tuples and
  // components in readArrays within reach.
  int componentsOf(const pugi::xml_node& array) const {
    const std::string_view text = text::trim(array.attribute("NumberOfComponents").value());
    if (text.empty()) return 1;
    int components = 0;
    if (!text::parseInt(text, components) || components < 1 || components > 64)
      broken("DataArray " + std::string(array.attribute("Name").value()) + ": bad NumberOfComponents");
    return components;
  }

  // The `count` values of an array into `out`.
  template <typename T>
  void values(const pugi::xml_node& array, std::size_t count, FillVector<T>& out) {
    const std::string name = array.attribute("Name").value();
    Type type;
    if (!typeNamed(array.attribute("type").value(), type))
      broken("DataArray " + name + ": unknown type '" + array.attribute("type").value() + "'");
    const std::string_view format = array.attribute("format").value();
    if (format == "ascii") return asciiValues(array, name, count, out);
    const std::string context = "DataArray " + name;
    if (format == "binary") {
      const pugi::xml_node text = array.first_child();
      // An element without text gives an empty block. In binary form that fails even for a count
      // of 0, since the block header must still be present.
      const char* begin =
          text && (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata) ? text.value() : "";
      BlockBytes block(begin, begin + std::strlen(begin), true);
      decodeBlock(block, type, count, out, context);
      if (!block.exhausted()) broken(context + ": base64 of the wrong length (more than its block)");
      return;
    }
    if (format == "appended") {
      if (!appendedBegin_) broken(context + " is appended, but the file has no AppendedData");
      // Starts at -1, so the range check also rejects a value that was never set. An offset equal
      // to the remaining length passes here, but the block is then empty and its header check
      // fails.
      long long offset = -1;
      if (!text::parseInt(text::trim(array.attribute("offset").value()), offset) || offset < 0 ||
          static_cast<unsigned long long>(offset) >
              static_cast<std::size_t>(bytes_.data() + bytes_.size() - appendedBegin_))
        broken(context + ": offset " + array.attribute("offset").value() + " lies past the end of the file");
      // The block runs to the end of the file, not to the next array's offset. The header at its
      // start says how much of it belongs to this array.
      BlockBytes block(appendedBegin_ + offset, bytes_.data() + bytes_.size(), appendedBase64_);
      return decodeBlock(block, type, count, out, context + " (appended offset " + std::to_string(offset) + ")");
    }
    broken("DataArray " + name + ": unknown format '" + std::string(format) + "'");
  }

  template <typename T>
  void asciiValues(const pugi::xml_node& array, const std::string& name, std::size_t count, FillVector<T>& out) {
    // Only the element's own leading text holds values (InformationKey children follow).
    const pugi::xml_node node = array.first_child();
    const char* text =
        node && (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) ? node.value() : "";
    const std::size_t length = std::strlen(text);
    // Each value takes at least one character, and a separator from the next one, which bounds the
    // count before the output is sized. "1 2 3" has 5 characters, so at most 5 / 2 + 1 = 3 values.
    if (count > length / 2 + 1)
      broken("DataArray " + name + " holds fewer than its " + std::to_string(count) + " values");
    text::Cursor cursor(text, text + length);
    sizeForFill(out, count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view token = cursor.tokenAcrossLines();
      if (token.empty())
        broken("DataArray " + name + " ends after " + std::to_string(i) + " of " + std::to_string(count) + " values");
      double value = 0;
      if (!text::parseDouble(token, value))
        broken("DataArray " + name + ": '" + std::string(token.substr(0, 32)) + "' is not a number");
      if constexpr (std::is_floating_point_v<T>) out[i] = value;
      else out[i] = std::isfinite(value) && std::fabs(value) < 9e18 ? static_cast<T>(value) : T(-1);
    }
    if (!cursor.tokenAcrossLines().empty())
      broken("DataArray " + name + " holds more than its " + std::to_string(count) + " values");
  }

  std::uint64_t headerValue(const unsigned char* at) const {
    return headerSize_ == 8 ? load<std::uint64_t>(at, swap_) : load<std::uint32_t>(at, swap_);
  }

  template <typename T>
  void decodeBlock(BlockBytes& block, Type type, std::size_t count, FillVector<T>& out, const std::string& context) {
    const std::size_t size = sizeOf(type);
    const std::uint64_t expected = static_cast<std::uint64_t>(count) * size;
    const unsigned char* data = nullptr;
    // Declared outside the branch because data points into it until convertAll has run.
    FillVector<unsigned char> inflated;
    if (!compressed_) {
      const unsigned char* header = block.first(headerSize_);
      if (!header) broken(context + ": the block header lies past the end of the data");
      const std::uint64_t length = headerValue(header);
      if (length != expected)
        broken(context + ": the block holds " + std::to_string(length) + " bytes where " + std::to_string(expected) +
               " are expected");
      // Asks again from the start of the block, header included, since first always counts from
      // there. The earlier header pointer may no longer be valid, but its length has already been
      // read.
      data = block.first(headerSize_ + static_cast<std::size_t>(length));
      if (!data) broken(context + ": the block's " + std::to_string(length) + " bytes run past the end of the data");
      data += headerSize_;
    } else {
      // The first three numbers are read alone because they tell how long the whole header is.
      const unsigned char* header = block.first(3 * headerSize_);
      if (!header) broken(context + ": the compressed header lies past the end of the data");
      const std::uint64_t blocks = headerValue(header), blockSize = headerValue(header + headerSize_),
                          lastSize = headerValue(header + 2 * headerSize_);
      // Every block needs its own size entry of headerSize_ bytes, so the file's size limits their
      // number. This comes before the multiplication and the allocation that use it.
      if (blocks > bytes_.size() / headerSize_)
        broken(context + ": " + std::to_string(blocks) + " compressed blocks claimed, past the end of the data");
      const std::size_t headerBytes = (3 + static_cast<std::size_t>(blocks)) * headerSize_;
      header = block.first(headerBytes);
      if (!header) broken(context + ": the compressed header lies past the end of the data");
      std::vector<std::uint64_t> sizes(static_cast<std::size_t>(blocks));
      std::uint64_t compressedTotal = 0;
      for (std::size_t b = 0; b < sizes.size(); ++b) {
        sizes[b] = headerValue(header + (3 + b) * headerSize_);
        if (sizes[b] > bytes_.size())
          broken(context + ": compressed block " + std::to_string(b) + " is larger than the file");
        compressedTotal += sizes[b];
      }
      if (blocks > 0 && (blockSize == 0 || lastSize > blockSize)) broken(context + ": bad compressed block sizes");
      // A lastSize of 0 means the last block is a full one. With blocks of 32768 bytes, 3 blocks
      // and a last size of 14464 give 2 * 32768 + 14464 = 80000; 2 blocks and a last size of 0
      // give 65536.
      const std::uint64_t total = blocks == 0 ? 0 : (blocks - 1) * blockSize + (lastSize ? lastSize : blockSize);
      // The product above can wrap around and match the expected size by chance, so the block size
      // is also held against the expected size by division. For 80000 bytes in 3 blocks the limit
      // is 112768 / 3 + 1 = 37590, and 32768 passes.
      if (blocks > 0 && blockSize > (expected + blockSize) / blocks + 1)
        broken(context + ": bad compressed block sizes");
      if (total != expected)
        broken(context + ": the blocks inflate to " + std::to_string(total) + " bytes where " +
               std::to_string(expected) + " are expected");
      // zlib compresses 1032 to 1 at best.
      if (total > compressedTotal * 1040 + 64 * blocks)
        broken(context + ": the compressed blocks are too small for their stated size");
      // The header pointer may be stale after this call, which is why the sizes were copied out
      // first.
      const unsigned char* packed = block.first(headerBytes + static_cast<std::size_t>(compressedTotal));
      if (!packed) broken(context + ": the compressed blocks run past the end of the data");
      packed += headerBytes;
      sizeForFill(inflated, static_cast<std::size_t>(total));
      // Blocks inflate on their own, so they go in parallel.
      std::vector<std::size_t> from(sizes.size() + 1, 0);
      // Running sums give each block its start in the packed data: sizes 100, 200 and 50 start at
      // 0, 100 and 300. With these ready beforehand, no block has to wait for another.
      for (std::size_t b = 0; b < sizes.size(); ++b) from[b + 1] = from[b] + static_cast<std::size_t>(sizes[b]);
      parallel::runAll(sizes.size(), [&](std::size_t b) {
        const std::uint64_t want = b + 1 == sizes.size() && lastSize ? lastSize : blockSize;
        uLongf length = static_cast<uLongf>(want);
        // Output block b starts at b times blockSize, so the blocks write to separate ranges of
        // the one buffer.
        const int result = uncompress(inflated.data() + b * static_cast<std::size_t>(blockSize), &length,
                                      packed + from[b], static_cast<uLong>(sizes[b]));
        // uncompress sets length to the bytes it really wrote. A block that inflates to less than
        // its share still returns Z_OK, so the length has to be compared as well.
        if (result != Z_OK || length != want)
          broken(context + ": compressed block " + std::to_string(b) + " does not inflate to its " +
                 std::to_string(want) + " bytes");
      });
      data = inflated.data();
    }
    sizeForFill(out, count);
    convertAll(data, type, count, out.data());
  }

  template <typename T, typename S>
  void convertFrom(const unsigned char* data, std::size_t count, T* out) const {
    // When type and byte order both match, the bytes are already the values and one copy is
    // enough. All other cases go value by value.
    if constexpr (std::is_same_v<T, S>)
      if (!swap_) {
        // With no values the pointers may be null, and memcpy must not be given null even for a
        // size of 0.
        if (count) std::memcpy(out, data, count * sizeof(T));
        return;
      }
    for (std::size_t i = 0; i < count; ++i) {
      const S value = load<S>(data + i * sizeof(S), swap_);
      if constexpr (std::is_floating_point_v<T> || std::is_integral_v<S>) {
        // An unsigned value above the signed 64-bit maximum has no integer counterpart here and
        // becomes -1, like the out-of-range floating-point values below.
        if constexpr (std::is_same_v<S, std::uint64_t> && !std::is_floating_point_v<T>)
          out[i] = value > static_cast<std::uint64_t>(INT64_MAX) ? T(-1) : static_cast<T>(value);
        else if constexpr (std::is_same_v<S, std::int8_t>) {
          // Through the byte's unsigned value: a signed char's sign is the top bit.
          const auto byte = static_cast<std::uint8_t>(value);
          // Byte 255 becomes 255 - 256 = -1, and byte 127 stays 127.
          out[i] = static_cast<T>(byte >= 128 ? int{byte} - 256 : int{byte});
        } else out[i] = static_cast<T>(value);
      } else {
        out[i] = std::isfinite(value) && std::fabs(value) < S(9e18) ? static_cast<T>(value) : T(-1);
      }
    }
  }

  template <typename T>
  void convertAll(const unsigned char* data, Type type, std::size_t count, T* out) const {
    switch (type) {
    case Type::Int8: return convertFrom<T, std::int8_t>(data, count, out);
    case Type::UInt8: return convertFrom<T, std::uint8_t>(data, count, out);
    case Type::Int16: return convertFrom<T, std::int16_t>(data, count, out);
    case Type::UInt16: return convertFrom<T, std::uint16_t>(data, count, out);
    case Type::Int32: return convertFrom<T, std::int32_t>(data, count, out);
    case Type::UInt32: return convertFrom<T, std::uint32_t>(data, count, out);
    case Type::Int64: return convertFrom<T, std::int64_t>(data, count, out);
    case Type::UInt64: return convertFrom<T, std::uint64_t>(data, count, out);
    case Type::Float32: return convertFrom<T, float>(data, count, out);
    case Type::Float64: return convertFrom<T, double>(data, count, out);
    }
  }

  void readPiece(const pugi::xml_node& piece, bool first) {
    const std::size_t points = countAttribute(piece, "NumberOfPoints");
    const std::size_t cells = countAttribute(piece, "NumberOfCells");
    // Must be taken before this piece's points are added. Pieces number their points from 0, so if
    // 100 points came before, index 5 of this piece becomes 105. Points shared by two pieces are
    // kept twice.
    const std::int64_t base = static_cast<std::int64_t>(grid_.pointCount());
    const pugi::xml_node pointArray = piece.child("Points").child("DataArray");
    FillVector<double> xyz;
    if (points > 0) {
      if (!pointArray) broken("a Piece of " + std::to_string(points) + " points has no Points array");
      if (componentsOf(pointArray) != 3) broken("the Points array must have 3 components");
      values(pointArray, points * 3, xyz);
    }
    grid_.points.insert(grid_.points.end(), xyz.begin(), xyz.end());
    const pugi::xml_node cellNode = piece.child("Cells");
    if (cells > 0) {
      const pugi::xml_node connectivity = arrayNamed(cellNode, "connectivity");
      const pugi::xml_node offsets = arrayNamed(cellNode, "offsets");
      const pugi::xml_node types = arrayNamed(cellNode, "types");
      if (!connectivity || !offsets || !types) broken("the Cells element lacks connectivity, offsets or types");
      FillVector<std::int64_t> ends, typeValues, indices;
      values(offsets, cells, ends);
      values(types, cells, typeValues);
      // The file stores where each cell ends, so the last offset is the length of the connectivity
      // array. It is checked before it is used as a count.
      const std::int64_t last = ends.back();
      if (last < 0 || static_cast<std::uint64_t>(last) > bytes_.size() * 1100ull + 64)
        broken("the last cell offset " + std::to_string(last) + " is larger than the file can hold");
      values(connectivity, static_cast<std::size_t>(last), indices);
      // Taken once before the loop, as back() changes with every push. It needs an offset already
      // in the grid. If the pieces so far end at 8, a cell ending at 3 in this piece is stored as
      // 11.
      const std::int64_t start = grid_.offsets.back();
      std::int64_t previous = 0;
      for (std::size_t cell = 0; cell < cells; ++cell) {
        // Offsets may repeat, which gives a cell without points, but may not fall. Starting from 0
        // also rejects a negative first offset.
        if (ends[cell] < previous) broken("cell offsets decrease at cell " + std::to_string(cell));
        previous = ends[cell];
        if (typeValues[cell] < 0 || typeValues[cell] > 255)
          broken("cell type out of range at cell " + std::to_string(cell));
        grid_.offsets.push_back(start + ends[cell]);
        grid_.types.push_back(static_cast<std::uint8_t>(typeValues[cell]));
      }
      // Negative indices are kept as they are; adding base could turn one into a valid index of
      // another point.
      for (std::int64_t index : indices) grid_.connectivity.push_back(index < 0 ? index : index + base);
    }
    readArrays(piece.child("PointData"), points, grid_.pointData, first, "PointData");
    readArrays(piece.child("CellData"), cells, grid_.cellData, first, "CellData");
  }

  void readArrays(const pugi::xml_node& parent, std::size_t tuples, std::vector<DataArray>& arrays, bool first,
                  const char* section) {
    // The first piece sets the list of arrays, and each later piece must bring the same names and
    // component counts in the same order, with its tuples added at the end. The stored number
    // types may differ, as everything is converted to double.
    std::size_t index = 0;
    for (const pugi::xml_node node : parent.children("DataArray")) {
      const int components = componentsOf(node);
      FillVector<double> data;
      values(node, tuples * static_cast<std::size_t>(components), data);
      const std::string name = node.attribute("Name").value();
      if (first) {
        arrays.push_back({name, components, std::move(data)});
      } else {
        if (index >= arrays.size() || arrays[index].name != name || arrays[index].components != components)
          broken(std::string("the pieces' ") + section + " arrays differ");
        arrays[index].values.insert(arrays[index].values.end(), data.begin(), data.end());
      }
      ++index;
    }
    // The loop catches extra or different arrays; this catches a piece that has fewer, which would
    // leave some arrays shorter than the grid.
    if (!first && index != arrays.size()) broken(std::string("the pieces' ") + section + " arrays differ");
  }

  std::string_view bytes_;
  const std::string& path_;
  Grid grid_;
  // Points into bytes_, just after the '_' mark; null when the file has no AppendedData, which
  // values() checks.
  const char* appendedBegin_ = nullptr;
  bool appendedBase64_ = false;
  bool swap_ = false;
  bool compressed_ = false;
  // Four bytes, for UInt32, unless header_type says UInt64.
  std::size_t headerSize_ = 4;
};

// One file of a collection, with its path already resolved against the collection's folder.
struct Step {
  double time;
  std::string file;
};

// Compares bytes, not numbers, so there is no tolerance: 0.0 and -0.0 count as different. Sizes
// are compared first, so memcmp never reads past the shorter array.
bool sameGeometry(const Grid& a, const Grid& b) {
  auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
  };
  return same(a.points, b.points) && same(a.offsets, b.offsets) && same(a.connectivity, b.connectivity) &&
         same(a.types, b.types);
}

// The array of a group in a step's grid, found by name.
bool findArray(const Grid& grid, ArrayGroup& group) {
  const std::vector<DataArray>& arrays = group.pointArray ? grid.pointData : grid.cellData;
  for (std::size_t at = 0; at < arrays.size(); ++at)
    if (arrays[at].name == group.name && (arrays[at].components == 1) == group.scalar) {
      group.array = at;
      return true;
    }
  return false;
}

// Every step file is read once here, to compare geometry and note which arrays it holds, but no
// values are kept. They come from the loader of each dataset, which reads the step's file again.
std::unique_ptr<KIVO_Mesh> readCollection(const std::string& path) {
  std::vector<Step> steps;
  {
    MappedFile file(path);
    file.read([&](std::string_view bytes) {
      pugi::xml_document document;
      const pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size());
      if (!parsed)
        fail(Err_InvalidData,
             path + ": XML error at byte offset " + std::to_string(parsed.offset) + ": " + parsed.description());
      const pugi::xml_node collection = document.child("VTKFile").child("Collection");
      if (!collection) fail(Err_InvalidData, path + ": no Collection element");
      const std::filesystem::path folder = std::filesystem::path(path).parent_path();
      std::vector<std::pair<std::pair<double, long long>, std::string>> entries;
      for (const pugi::xml_node entry : collection.children("DataSet")) {
        double time = 0;
        long long part = 0;
        const std::string_view timeText = text::trim(entry.attribute("timestep").value());
        const std::string_view partText = text::trim(entry.attribute("part").value());
        if ((!timeText.empty() && !text::parseDouble(timeText, time)) ||
            (!partText.empty() && !text::parseInt(partText, part)))
          fail(Err_InvalidData, path + ": DataSet " + std::to_string(entries.size()) + " has a bad timestep or part");
        const std::string name = entry.attribute("file").value();
        if (name.empty())
          fail(Err_InvalidData, path + ": DataSet " + std::to_string(entries.size()) + " names no file");
        const std::filesystem::path named(name);
        // Relative names are resolved against the collection's own folder, not the current
        // directory.
        entries.push_back({{time, part}, named.is_absolute() ? name : (folder / named).string()});
      }
      if (entries.empty()) fail(Err_InvalidData, path + ": the collection names no DataSet");
      // Steps may be listed in any order. Sorting puts equal times side by side, so the check
      // below needs to compare neighbours only. Two entries without a timestep both count as 0 and
      // are refused.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t at = 1; at < entries.size(); ++at)
        if (entries[at].first.first == entries[at - 1].first.first)
          fail(Err_InvalidData, path + ": several DataSets (parts) at timestep " +
                                    std::string(text::formatDouble(entries[at].first.first).view()) +
                                    "; one file per step is read");
      for (auto& entry : entries) steps.push_back({entry.first.first, std::move(entry.second)});
    });
  }
  // Timesteps are taken as hours, the library's unit of times.
  for (const Step& step : steps) {
    // All files are checked before the first is parsed, so a missing last step is reported at
    // once.
    if (!isRegularFile(step.file)) fail(Err_FileNotFound, path + ": the step file " + step.file + " does not exist");
  }
  auto first = std::make_shared<Grid>(readGridFile(steps[0].file));
  // Shared because the loaders use the plan long after this function has returned.
  auto plan = std::make_shared<CellPlan>();
  std::unique_ptr<KIVO_Mesh> mesh = buildGeometry(*first, steps[0].file, *plan);
  // Groups by (name, location), each with the steps that hold its array.
  std::vector<std::pair<ArrayGroup, std::vector<std::size_t>>> groups;
  auto note = [&](const Grid& grid, std::size_t step) {
    QuietWarnings quiet;
    for (const ArrayGroup& found : groupsOf(grid, *plan)) {
      auto known = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
        return group.first.name == found.name && group.first.location == found.location &&
               group.first.scalar == found.scalar;
      });
      if (known == groups.end()) groups.push_back({found, {step}});
      else known->second.push_back(step);
    }
  };
  {
    // The first step's warnings are the collection's.
    for (const ArrayGroup& found : groupsOf(*first, *plan)) groups.push_back({found, {0}});
  }
  for (std::size_t step = 1; step < steps.size(); ++step) {
    // The grid is dropped at the end of each pass, so besides the first step only one is held at a
    // time.
    const Grid grid = readGridFile(steps[step].file);
    if (!sameGeometry(grid, *first))
      fail(Err_InvalidData, path + ": the step file " + steps[step].file +
                                " has a geometry that differs from the first step's (" + steps[0].file + ")");
    note(grid, step);
  }
  // The arrays have been noted in groups by now, and the first step is loaded on demand like the
  // others.
  first->pointData.clear();
  first->cellData.clear();
  for (auto& [found, held] : groups) {
    KIVO_DatasetGroup* group = mesh->addGroup(found.name, found.location, found.scalar);
    // The count has to come from the mesh and the plan, as no values have been read yet.
    const int count = found.location == DataOnVertices ? mesh->vertexCount()
                      : found.location == DataOnFaces  ? static_cast<int>(plan->faceCell.size())
                                                       : static_cast<int>(plan->edgeCell.size());
    for (std::size_t step : held) {
      auto dataset = std::make_unique<KIVO_Dataset>();
      dataset->time = steps[step].time;
      dataset->valueCount = count;
      dataset->loaded = false;
      const std::string file = steps[step].file;
      // Everything is captured by value or shared ownership: steps and groups are locals and are
      // gone when the loader runs.
      dataset->loader = [file, plan, wanted = found](KIVO_Dataset& into) {
        QuietWarnings quiet;
        const Grid grid = readGridFile(file);
        ArrayGroup group = wanted;
        // The file may have changed since the collection was opened. The plan was made from the
        // old geometry, so the grid must still have enough cells for it, and the array is looked
        // up again by name.
        if (grid.pointCount() * 3 != grid.points.size() || grid.cellCount() < plan->faceCell.size() ||
            !findArray(grid, group))
          fail(Err_InvalidData, file + ": the array " + wanted.name + " is no longer there");
        groupValues(grid, *plan, group, into.values, file);
      };
      group->addDataset(std::move(dataset));
    }
  }
  return mesh;
}

} // namespace

// The reader keeps a view of bytes and a reference to path, both of which need to last only for
// this call.
Grid readVtu(std::string_view bytes, const std::string& path) { return VtuReader(bytes, path).read(); }

// A collection loads its values later, on demand. A single file has all its arrays converted here,
// so the grid and the plan can be plain locals.
std::unique_ptr<KIVO_Mesh> readMesh(const std::string& path) {
  const Kind kind = kindOf(readHead(path));
  if (kind == Kind::Collection) return readCollection(path);
  Grid grid = readGridFile(path);
  CellPlan plan;
  std::unique_ptr<KIVO_Mesh> mesh = buildGeometry(grid, path, plan);
  for (const ArrayGroup& found : groupsOf(grid, plan)) {
    KIVO_DatasetGroup* group = mesh->addGroup(found.name, found.location, found.scalar);
    auto dataset = std::make_unique<KIVO_Dataset>();
    groupValues(grid, plan, found, dataset->values, path);
    // Values are stored flat, so a group of 3 components with 300 numbers has 100 values.
    dataset->valueCount = static_cast<int>(dataset->values.size() / static_cast<std::size_t>(group->components()));
    group->addDataset(std::move(dataset));
  }
  return mesh;
}

} // namespace kivo::vtk
