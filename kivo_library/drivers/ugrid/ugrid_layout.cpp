// The public layouts of NetCDF classic headers (CDF-1, 2 and 5: big-endian,
// counts of 32 bits, of 64 in CDF-5) and of the HDF5 superblock (versions 0
// to 3: little-endian addresses of the width it names).
#include "ugrid_layout.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace kivo::ugrid::layout {
namespace {

// Thrown from any depth of the parsing and caught in walkClassic, checkHdf5 and hdf5End, which
// turn it into their return value, so callers see a result and not this type.
struct Refused {
  std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

// Reads big-endian numbers front to back. Each read or skip is checked against left() before at_
// moves, so at_ never passes the end and left() cannot wrap.
class Cursor {
public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t u32() { return take(4); }
  std::uint64_t u64() { return take(8); }
  // The comparison is made in 64 bits before the cast, so a saturated size from times() ends here
  // as a truncated header.
  void skip(std::uint64_t count) {
    if (count > left()) truncated();
    at_ += static_cast<std::size_t>(count);
  }
  std::size_t at() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }
  [[noreturn]] static void truncated() { refuse("the file ends inside its header"); }

private:
  std::uint64_t take(std::size_t width) {
    if (width > left()) truncated();
    std::uint64_t value = 0;
    // The first byte is the most significant: 00 00 01 02 gives 258. The cast keeps bytes from
    // 0x80 up from being sign-extended into the higher bits.
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += width;
    return value;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The classic types (NC_BYTE .. NC_DOUBLE) and CDF-5's (NC_UBYTE .. NC_UINT64); 0 for any other.
std::uint64_t typeSize(std::uint64_t type, int version) {
  switch (type) {
  case 1:
  case 2: return 1;
  case 3: return 2;
  case 4:
  case 5: return 4;
  case 6: return 8;
  default: break;
  }
  // Types above 6 exist only in CDF-5. In the other versions they give 0, which both callers
  // refuse.
  if (version != 5) return 0;
  switch (type) {
  case 7: return 1;
  case 8: return 2;
  case 9: return 4;
  case 10:
  case 11: return 8;
  default: return 0;
  }
}

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8. The three largest values are returned
// as they are, since adding 3 would wrap them to a small size that passes the bounds checks.
std::uint64_t padded(std::uint64_t size) { return size > ~std::uint64_t(0) - 3 ? size : (size + 3) / 4 * 4; }

// a * b and a + b, saturating: sizes past any real file mean "truncated" anyway.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow without causing it; the test for zero keeps the division
  // valid.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t dimensionTag = 0x0A, variableTag = 0x0B, attributeTag = 0x0C;

// Follows the header in its stored order: record count, dimensions, global attributes, variables.
// The cursor only moves forward, so each field must be consumed even when its value is not used.
// The result is the header's length and the file length the header calls for; both are set only at
// the end, so a refusal can leave just the version filled in.
void walk(std::string_view bytes, ClassicHeader& header) {
  if (bytes.size() < 4 || bytes.substr(0, 3) != "CDF") refuse("not a classic NetCDF file");
  const int version = static_cast<unsigned char>(bytes[3]);
  if (version != 1 && version != 2 && version != 5) refuse("unknown classic NetCDF version");
  header.version = version;
  Cursor cursor(bytes);
  cursor.skip(4);
  const bool wide = version == 5;
  // CDF-5 widens counts, lengths and dimension ids to 8 bytes; tags and type codes stay at 4.
  const std::uint64_t width = wide ? 8 : 4;
  auto count = [&] { return wide ? cursor.u64() : cursor.u32(); };
  auto name = [&] {
    const std::uint64_t length = count();
    if (length > longestName) refuse("a name in the header is longer than " + std::to_string(longestName) + " bytes");
    cursor.skip(padded(length));
  };
  // A list: its tag (or ABSENT, two zeros) and count, each entry at least `entryBytes` long.
  auto list = [&](std::uint64_t tag, std::uint64_t entryBytes, const char* what) {
    const std::uint64_t found = cursor.u32();
    const std::uint64_t entries = count();
    // An absent list must have both tag and count zero. A list with the right tag and no entries
    // is accepted too.
    if (found != tag && !(found == 0 && entries == 0))
      refuse(std::string("the header's list of ") + what + " is damaged");
    // Bounds the loops and the vectors filled in them before they start: with 100 bytes left and
    // entries of at least 8 bytes, a count above 12 is refused at once instead of driving a huge
    // loop.
    if (entries > cursor.left() / entryBytes) Cursor::truncated();
    return entries;
  };

  const std::uint64_t numberOfRecords = count();
  // All bits set in the count means that the number of records was not recorded, so the record
  // data cannot be checked against the file's length.
  const bool streaming = numberOfRecords == (wide ? ~std::uint64_t(0) : 0xFFFFFFFFu);

  std::vector<std::uint64_t> dimensionLengths;
  // The smallest entry is an empty name's length and the dimension's length, two counts.
  const std::uint64_t dimensions = list(dimensionTag, 2 * width, "dimensions");
  for (std::uint64_t i = 0; i < dimensions; ++i) {
    name();
    // The position in this vector is the dimension's id, by which variables refer to it. A length
    // of 0 marks the record dimension.
    dimensionLengths.push_back(count());
  }
  auto attributes = [&] {
    const std::uint64_t entries = list(attributeTag, 2 * width + 4, "attributes");
    for (std::uint64_t i = 0; i < entries; ++i) {
      name();
      const std::uint64_t size = typeSize(cursor.u32(), version);
      if (size == 0) refuse("unknown attribute type in the header");
      // Values are padded to 4 bytes: three 2-byte values take 6 bytes and the cursor skips 8.
      cursor.skip(padded(times(count(), size)));
    }
  };
  attributes();

  // The smallest entry holds four counts (name length, rank, attribute count, vsize) and three
  // 4-byte fields (attribute tag, type, begin). CDF-2 and CDF-5 store begin in 8 bytes, so for
  // them this is a lower bound.
  const std::uint64_t variables = list(variableTag, 4 * width + 12, "variables");
  std::uint64_t required = 0, recordSize = 0;
  // `begin` is the file offset of the variable's first record, `bytes` the unpadded size of its
  // part of one record.
  struct RecordVariable {
    std::uint64_t begin, bytes;
  };
  std::vector<RecordVariable> records;
  for (std::uint64_t i = 0; i < variables; ++i) {
    name();
    const std::uint64_t rank = count();
    // Checked before the loop so that a damaged rank cannot make it run on.
    if (rank > cursor.left() / width) Cursor::truncated();
    bool isRecord = false;
    std::uint64_t elements = 1;
    for (std::uint64_t d = 0; d < rank; ++d) {
      const std::uint64_t dimension = count();
      if (dimension >= dimensionLengths.size()) refuse("a variable names a missing dimension");
      // Only the first dimension can make a record variable, and it is left out of the product,
      // which then counts one record. Lengths 0, 10 and 3 give 30 elements, or 240 bytes of
      // doubles per record.
      if (d == 0 && dimensionLengths[dimension] == 0) isRecord = true;
      else elements = times(elements, dimensionLengths[dimension]);
    }
    attributes();
    const std::uint64_t size = typeSize(cursor.u32(), version);
    if (size == 0) refuse("unknown variable type in the header");
    // The stored size is used only for the record stride; a fixed variable's extent comes from its
    // dimensions.
    const std::uint64_t vsize = count();
    // CDF-1 stores offsets in 4 bytes, CDF-2 and CDF-5 in 8.
    const std::uint64_t begin = version == 1 ? cursor.u32() : cursor.u64();
    const std::uint64_t dataBytes = times(elements, size);
    if (isRecord) {
      records.push_back({begin, dataBytes});
      recordSize = plus(recordSize, vsize);
    } else {
      // The furthest end counts, not the sum of sizes, so the order of the variables and gaps
      // between them do not matter.
      required = std::max(required, plus(begin, dataBytes));
    }
  }
  if (!streaming && numberOfRecords > 0) {
    // A lone record variable's records are not padded.
    if (records.size() == 1) recordSize = records.front().bytes;
    // The last record ends the data, without its padding. With begin 200, 5 records, a stride of
    // 16 and 6 bytes per record, the file must reach 200 + 4 * 16 + 6 = 270.
    for (const RecordVariable& record : records)
      required = std::max(required, plus(plus(record.begin, times(numberOfRecords - 1, recordSize)), record.bytes));
  }
  header.headerBytes = cursor.at();
  header.dataBytes = required;
}

constexpr std::string_view hdf5Signature("\x89HDF\r\n\x1a\n", 8);

// Does no bounds check: the caller must know that `width` bytes exist at `at`. It runs from the
// last byte down, so 34 12 gives 0x1234.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

} // namespace

// Returns nullopt when the header could be walked, else the reason. After a refusal `header` may
// be only partly filled.
std::optional<std::string> walkClassic(std::string_view bytes, ClassicHeader& header) {
  try {
    walk(bytes, header);
  } catch (const Refused& refused) {
    return refused.why;
  }
  return std::nullopt;
}

// HDF5 allows a user block before the superblock, so the signature is looked for at 0, 512, 1024,
// 2048 and on, doubling up to the end of the file.
std::optional<std::size_t> hdf5Superblock(std::string_view bytes) {
  for (std::size_t at = 0; at + hdf5Signature.size() <= bytes.size(); at = at == 0 ? 512 : at * 2)
    if (bytes.substr(at, hdf5Signature.size()) == hdf5Signature) return at;
  return std::nullopt;
}

namespace {

// `at` is a position in the file; `end` and `root` are counted from `base`. `offsets` and
// `lengths` are the byte widths of addresses and sizes, needed to read any later structure.
struct Superblock {
  std::size_t at = 0, length = 0, offsets = 8, lengths = 8;
  std::uint64_t base = 0, end = 0, root = 0;
};

// Reads the superblock's version, sizes and addresses, each checked against the file.
Superblock readSuperblock(std::string_view bytes) {
  const std::optional<std::size_t> found = hdf5Superblock(bytes);
  if (!found) refuse("no HDF5 signature");
  Superblock superblock;
  superblock.at = *found;
  const std::string_view block = bytes.substr(superblock.at);
  if (block.size() < 12) refuse("the file ends inside its HDF5 superblock");
  const int version = static_cast<unsigned char>(block[8]);
  if (version > 3) refuse("unknown HDF5 superblock version " + std::to_string(version));
  const bool old = version < 2;
  const std::size_t offsets = static_cast<unsigned char>(block[old ? 13 : 9]);
  const std::size_t lengths = static_cast<unsigned char>(block[old ? 14 : 10]);
  if ((offsets != 2 && offsets != 4 && offsets != 8) || (lengths != 2 && lengths != 4 && lengths != 8))
    refuse("the HDF5 superblock names unknown address sizes");
  // Where the addresses start, and the superblock's length.
  superblock.offsets = offsets;
  superblock.lengths = lengths;
  // Version 1 has 4 bytes more than version 0 before its addresses. The older layouts end with the
  // root group's symbol table entry (two addresses and 24 bytes), the newer with a 4-byte
  // checksum. With 8-byte addresses, version 0 takes 24 + 48 + 24 = 96 bytes and version 2 takes
  // 12 + 32 + 4 = 48.
  const std::size_t first = version == 0 ? 24 : version == 1 ? 28 : 12;
  superblock.length = old ? first + 6 * offsets + 24 : first + 4 * offsets + 4;
  if (block.size() < superblock.length) refuse("the file ends inside its HDF5 superblock");
  if (old && (littleEndian(block, 16, 2) == 0 || littleEndian(block, 18, 2) == 0))
    refuse("the HDF5 superblock's group node sizes are zero");
  // An address with all bits set means "none". Width 8 is handled apart because shifting a 64-bit
  // value by 64 is undefined.
  const std::uint64_t undefined = offsets == 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * offsets)) - 1;
  auto address = [&](std::size_t index) { return littleEndian(block, first + index * offsets, offsets); };
  superblock.base = address(0);
  superblock.end = address(2);
  // In versions 0 and 1, index 4 is the root entry's name offset, and the object header's address
  // follows it.
  superblock.root = old ? address(5) : address(3);
  // v0/1: free space and driver block; v2/3: the superblock extension.
  const std::uint64_t extras[2] = {address(1), old ? address(3) : undefined};
  // `base` is compared first so that the subtraction for `end` cannot wrap.
  if (superblock.base == undefined || superblock.end == undefined || superblock.base > bytes.size() ||
      superblock.end > bytes.size() - superblock.base)
    refuse("the HDF5 superblock's end of file lies past the file's " + std::to_string(bytes.size()) + " bytes");
  // The root must lie behind the superblock and before the end. As `root` is below `end` by the
  // time the sum is made, the sum stays within the file.
  if (superblock.root == undefined || superblock.root >= superblock.end ||
      superblock.base + superblock.root < superblock.at + superblock.length)
    refuse("the HDF5 root group lies outside the file");
  // These structures are optional, so an undefined address passes.
  for (std::uint64_t extra : extras)
    if (extra != undefined && extra >= superblock.end) refuse("the HDF5 superblock names an address outside the file");
  return superblock;
}

// HDF5's metadata checksum: Bob Jenkins' lookup3 hashlittle() with seed 0.
std::uint32_t lookup3(const unsigned char* key, std::size_t length) {
  auto rotate = [](std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
  std::uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<std::uint32_t>(length);
  // Words are put together byte by byte, so the result depends on neither the host's byte order
  // nor the key's alignment.
  auto word = [&](std::size_t at) {
    return std::uint32_t(key[at]) | std::uint32_t(key[at + 1]) << 8 | std::uint32_t(key[at + 2]) << 16 |
           std::uint32_t(key[at + 3]) << 24;
  };
  // Strictly greater: the last 1 to 12 bytes must go through the final mixing below, so a key of
  // exactly 12 bytes skips this loop.
  while (length > 12) {
    a += word(0);
    b += word(4);
    c += word(8);
    a -= c, a ^= rotate(c, 4), c += b;
    b -= a, b ^= rotate(a, 6), a += c;
    c -= b, c ^= rotate(b, 8), b += a;
    a -= c, a ^= rotate(c, 16), c += b;
    b -= a, b ^= rotate(a, 19), a += c;
    c -= b, c ^= rotate(b, 4), b += a;
    length -= 12;
    key += 12;
  }
  if (length == 0) return c;
  // The rest is copied into a zeroed buffer so that three whole words can be read without running
  // past the key.
  unsigned char tail[12] = {};
  std::copy(key, key + length, tail);
  key = tail;
  a += word(0);
  b += word(4);
  c += word(8);
  c ^= b, c -= rotate(b, 14);
  a ^= c, a -= rotate(c, 11);
  b ^= a, b -= rotate(a, 25);
  c ^= b, c -= rotate(b, 16);
  a ^= c, a -= rotate(c, 4);
  b ^= a, b -= rotate(a, 14);
  c ^= b, c -= rotate(b, 24);
  return c;
}

// Does the checksum stored at `at + length` match the `length` bytes at `at`?
bool checksumHolds(std::string_view bytes, std::size_t at, std::size_t length) {
  // Each subtraction is covered by the test before it, so none can wrap. The last test leaves room
  // for the stored 4 bytes.
  if (length > bytes.size() || at > bytes.size() - length || bytes.size() - at - length < 4) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return lookup3(data + at, length) == littleEndian(bytes, at + length, 4);
}

// HDF5 1.10.8 crashes (double frees) cleaning up after it finds a damaged
// fractal heap or v2 B-tree, which keep the dense links and attributes of a
// group or variable, and on some damaged global heap collections, which keep
// variable-length attribute values. These are recognised by their signatures
// in the first megabyte of the file (where libnetcdf's metadata lies, before
// the data) and checked: the heap's and the B-tree's checksums and those of
// their root blocks, and a collection's objects within it.
void checkHeapsAndTrees(std::string_view bytes, const Superblock& superblock, std::size_t offsets,
                        std::size_t lengths) {
  // Only the search for signatures is limited to this part; the blocks they point to are looked up
  // in the whole file.
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), std::size_t{1} << 20));
  // Turns an address relative to the base into a file position. One past the end becomes
  // bytes.size(), where substr gives an empty view, so the signature tests fail instead of substr
  // throwing.
  auto absolute = [&](std::uint64_t address) -> std::size_t {
    const std::uint64_t at = superblock.base + address;
    return at < bytes.size() ? static_cast<std::size_t>(at) : bytes.size();
  };
  for (std::size_t at = head.find("FRHP"); at != std::string_view::npos; at = head.find("FRHP", at + 4)) {
    // Another version byte is taken as a chance match of the four letters and passed over.
    if (at + 5 > bytes.size() || bytes[at + 4] != 0) continue;
    const std::size_t filters = littleEndian(bytes.substr(at), 7, 2);
    const bool checksummedBlocks = bytes[at + 9] & 0x02;
    // Fixed part, then the filtered root block's size, mask and filter list when filtered.
    const std::size_t length = 14 + 10 * lengths + 2 * offsets + 2 + 2 * lengths + 2 + 2 + offsets + 2 +
                               (filters > 0 ? lengths + 4 + filters : 0);
    // With 8-byte addresses and lengths and no filters, the checksum follows 142 bytes. This must
    // come before the reads below, as it also shows that these fields lie within the file.
    if (!checksumHolds(bytes, at, length)) refuse("a fractal heap's checksum does not match");
    const std::string_view heap = bytes.substr(at);
    const std::size_t widthAt = 14 + 10 * lengths + 2 * offsets;
    const std::uint64_t startingBlock = littleEndian(heap, widthAt + 2, lengths);
    const std::size_t maxHeapBits = littleEndian(heap, widthAt + 2 + 2 * lengths, 2);
    const std::uint64_t root = littleEndian(heap, widthAt + 2 + 2 * lengths + 4, offsets);
    const std::size_t rows = littleEndian(heap, widthAt + 2 + 2 * lengths + 4 + offsets, 2);
    // A root direct block (no rows of indirect blocks) of the starting size, checksummed as a whole.
    if (checksummedBlocks && filters == 0 && rows == 0 && root != ~std::uint64_t(0) >> (64 - 8 * offsets)) {
      const std::size_t block = absolute(root);
      // `block` is at most bytes.size(), so the subtraction cannot wrap. Five bytes are the
      // signature and version.
      if (startingBlock < 5 || startingBlock > bytes.size() - block)
        refuse("a fractal heap's root block lies outside the file");
      // The checksum follows the signature, version, heap address and the block's offset in the
      // heap, whose width comes from the heap's size in bits: with 8-byte addresses and 32 bits, 5
      // + 8 + 4 = 17.
      const std::size_t checksumAt = 5 + offsets + (maxHeapBits + 7) / 8;
      if (bytes.substr(block, 4) != "FHDB" || checksumAt + 4 > startingBlock)
        refuse("a fractal heap's root block is damaged");
      // The checksum lies inside the block it covers and is computed with its own field zeroed,
      // which needs a copy since `bytes` is read-only.
      std::vector<unsigned char> copy(bytes.begin() + static_cast<std::ptrdiff_t>(block),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(block + startingBlock));
      const std::uint64_t stored = littleEndian(bytes, block + checksumAt, 4);
      std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(checksumAt), 4, 0);
      if (lookup3(copy.data(), copy.size()) != stored) refuse("a fractal heap block's checksum does not match");
    }
  }
  for (std::size_t at = head.find("BTHD"); at != std::string_view::npos; at = head.find("BTHD", at + 4)) {
    if (at + 5 > bytes.size() || bytes[at + 4] != 0) continue;
    const std::size_t length = 16 + offsets + 2 + lengths;
    if (!checksumHolds(bytes, at, length)) refuse("a B-tree's checksum does not match");
    const std::string_view tree = bytes.substr(at);
    const std::size_t recordSize = littleEndian(tree, 10, 2), depth = littleEndian(tree, 12, 2);
    const std::uint64_t root = littleEndian(tree, 16, offsets);
    const std::size_t records = littleEndian(tree, 16 + offsets, 2);
    // At depth 0 the root is a leaf and is checked here; deeper trees have only their header
    // checked. An empty tree has an undefined root.
    if (depth == 0 && root != ~std::uint64_t(0) >> (64 - 8 * offsets)) {
      const std::size_t leaf = absolute(root);
      // The checksum follows 6 bytes of signature, version and type and the records in use, not
      // the end of the node.
      if (bytes.substr(leaf, 4) != "BTLF" || !checksumHolds(bytes, leaf, 6 + records * recordSize))
        refuse("a B-tree's root node is damaged");
    }
  }
  for (std::size_t at = head.find("GCOL"); at != std::string_view::npos; at = head.find("GCOL", at + 4)) {
    if (at + 8 + lengths > bytes.size() || bytes[at + 4] != 1) continue;
    const std::uint64_t size = littleEndian(bytes, at + 8, lengths);
    // The size includes the collection's own header.
    if (size < 8 + lengths || size > bytes.size() - at) refuse("a global heap collection runs past the file");
    const std::string_view collection = bytes.substr(at, static_cast<std::size_t>(size));
    std::vector<bool> seen;
    // Stops when no further object header fits, so a collection may end without a free space
    // entry.
    for (std::size_t object = 8 + lengths; object + 8 + lengths <= collection.size();) {
      const std::size_t index = littleEndian(collection, object, 2);
      const std::uint64_t objectSize = littleEndian(collection, object + 8, lengths);
      if (littleEndian(collection, object + 4, 4) != 0) refuse("a global heap object is damaged");
      // The free space: the rest of the collection, its own header included.
      if (index == 0) {
        // In a collection of 4096 bytes, free space starting at 4000 must give its size as 96.
        if (objectSize != collection.size() - object) refuse("a global heap collection's objects are damaged");
        break;
      }
      // An index has 2 bytes, so this grows to 65536 entries at most.
      if (index >= seen.size()) seen.resize(index + 1);
      if (seen[index]) refuse("a global heap collection holds an object twice");
      seen[index] = true;
      const std::uint64_t padded = (objectSize + 7) / 8 * 8;
      // The loop's condition guarantees room for the object's header, so the subtraction cannot
      // wrap.
      if (padded > collection.size() - object - 8 - lengths) refuse("a global heap object runs past its collection");
      object += 8 + lengths + static_cast<std::size_t>(padded);
    }
  }
}

} // namespace

// Returns the first reason for refusal, or nullopt when none of the checks objects. The superblock
// comes first because the later checks rely on its addresses and widths.
std::optional<std::string> checkHdf5(std::string_view bytes) {
  try {
    const Superblock superblock = readSuperblock(bytes);
    // The root group's object header: version 1 (its first byte), or "OHDR".
    const std::string_view header = bytes.substr(static_cast<std::size_t>(superblock.base + superblock.root));
    if (header.size() < 16) refuse("the file ends inside the HDF5 root group");
    if (header.substr(0, 4) != "OHDR" && header[0] != 1) refuse("the HDF5 root group's header is damaged");
    // The version 1 size field does not count the 16 bytes before the messages.
    if (header[0] == 1 && littleEndian(header, 8, 4) > header.size() - 16)
      refuse("the HDF5 root group's header runs past the file");
    checkHeapsAndTrees(bytes, superblock, superblock.offsets, superblock.lengths);
  } catch (const Refused& refused) {
    return refused.why;
  }
  return std::nullopt;
}

// Gives the end as a position in the file. A superblock whose end lies past `bytes` is refused by
// readSuperblock, so a cut-off file gives nullopt here, not the larger length.
std::optional<std::uint64_t> hdf5End(std::string_view bytes) {
  try {
    const Superblock superblock = readSuperblock(bytes);
    return superblock.base + superblock.end;
  } catch (const Refused&) {
    return std::nullopt;
  }
}

} // namespace kivo::ugrid::layout
