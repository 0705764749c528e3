// The text header of a PLY file, read into a plain description of its
// elements and properties, with the `comment kivo ...` notes that keep dataset
// groups, metadata and the CRS of the files this driver writes.
#include "ply_format.hpp"

#include "../../core/error.hpp"
#include "../../core/text.hpp"

#include <cstring>

namespace kivo::ply {

namespace {

// One accepted spelling of a scalar type; typeFromName scans the table of these from top to
// bottom.
struct TypeSpelling {
  std::string_view name;
  Type type;
};
// Several spellings may map to one Type, as "uchar" and "uint8" do. Matching is exact and
// case-sensitive, so "Float" is not found.
constexpr TypeSpelling typeSpellings[] = {
    {"char", Type::Int8},     {"int8", Type::Int8},       {"uchar", Type::UInt8},    {"uint8", Type::UInt8},
    {"short", Type::Int16},   {"int16", Type::Int16},     {"ushort", Type::UInt16},  {"uint16", Type::UInt16},
    {"int", Type::Int32},     {"int32", Type::Int32},     {"uint", Type::UInt32},    {"uint32", Type::UInt32},
    {"float", Type::Float32}, {"float32", Type::Float32}, {"double", Type::Float64}, {"float64", Type::Float64},
    {"int64", Type::Int64},   {"uint64", Type::UInt64},
};

// A token from the file, safe to put in a message: short and printable.
std::string quoted(std::string_view token) {
  // Control and non-ASCII bytes become '?' and the text is cut at 40 bytes, so a 50-byte token
  // shows 40 characters and then "...".
  std::string out = "'";
  for (std::size_t i = 0; i < token.size() && i < 40; ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (token.size() > 40) out += "...";
  return out + "'";
}

// Being noreturn, it can end an else-if chain or a value-returning function without a dummy result
// after it.
[[noreturn]] void failAt(std::size_t line, const std::string& what) {
  fail(Err_InvalidData, "PLY header line " + std::to_string(line) + ": " + what);
}

// Returns 0 to 15, or -1 for any other character. Lower case is accepted too, although encodeText
// writes upper case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the notes of a `comment kivo ...` line; false when the line is not
// one of ours (it is then an ordinary comment).
class NoteReader {
public:
  // The reader walks its own cursor over the comment text, so when read() declines, parseHeader
  // still holds the whole line to keep as a plain comment.
  NoteReader(std::string_view text, std::size_t line, Header& header) : tokens_(text), line_(line), header_(header) {}

  // False is returned only before the header has been changed. Once a note keyword is recognised,
  // a malformed note throws instead of falling back to a plain comment.
  bool read() {
    if (tokens_.token() != "kivo") return false;
    std::string_view what = tokens_.token();
    if (what == "crs") {
      header_.projection = nextText();
    } else if (what == "meta") {
      // The key is read in its own statement because the evaluation order of function arguments is
      // unspecified; two nextText() calls inside set() could swap key and value.
      std::string key = nextText();
      header_.metadata.set(std::move(key), nextText());
    } else if (what == "group") {
      readGroup();
    } else if (what == "times") {
      readTimes();
    } else if (what == "reftime") {
      GroupNote& group = nextGroup();
      group.referenceTime = nextText();
    } else if (what == "gmeta") {
      GroupNote& group = nextGroup();
      std::string key = nextText();
      group.metadata.set(std::move(key), nextText());
    } else {
      return false; // a later version's note, or someone's comment: kept as text
    }
    // A "times" note has already used up its tokens in its loop, so this check matters for the
    // fixed-length notes.
    if (!tokens_.token().empty()) failAt(line_, "unexpected text at the end of a kivo note");
    return true;
  }

private:
  std::string_view nextToken() {
    std::string_view token = tokens_.token();
    if (token.empty()) failAt(line_, "kivo note ends early");
    return token;
  }
  std::string nextText() {
    std::string_view token = nextToken();
    std::string text;
    // An empty text still arrives as the token "%", so nextToken can treat an empty token as a
    // note cut short.
    if (!decodeText(token, text)) failAt(line_, "badly encoded text " + quoted(token));
    return text;
  }
  long long nextInt() {
    std::string_view token = nextToken();
    long long value = 0;
    if (!text::parseInt(token, value) || value < 0) failAt(line_, "expected a count, got " + quoted(token));
    return value;
  }
  GroupNote& nextGroup() {
    long long index = nextInt();
    // Notes may refer only to groups declared above them, which means a group line has to precede
    // its times, reftime and gmeta lines. The returned reference lasts until the next push_back on
    // groups.
    if (index >= static_cast<long long>(header_.groups.size()))
      failAt(line_, "note for undeclared group " + std::to_string(index));
    return header_.groups[static_cast<std::size_t>(index)];
  }

  void readGroup() {
    GroupNote group;
    group.line = line_;
    // The number must equal the count of groups read so far: 0 for the first, 1 for the second.
    // This makes a group's number its index in header_.groups, which nextGroup relies on.
    if (nextInt() != static_cast<long long>(header_.groups.size())) failAt(line_, "groups must be numbered in order");
    std::string_view location = nextToken();
    if (location == "vertices") group.location = DataOnVertices;
    else if (location == "faces") group.location = DataOnFaces;
    else if (location == "edges") group.location = DataOnEdges;
    else if (location == "volumes") group.location = DataOnVolumes;
    else failAt(line_, "unknown data location " + quoted(location));
    std::string_view kind = nextToken();
    if (kind != "scalar" && kind != "vector") failAt(line_, "unknown group kind " + quoted(kind));
    group.scalar = kind == "scalar";
    long long steps = nextInt();
    // The shift binds tighter than the comparison, so the limit is 1073741824 steps, that value
    // included; it keeps the cast to int below in range.
    if (steps > 1 << 30) failAt(line_, "too many time steps");
    group.steps = static_cast<int>(steps);
    std::string_view storage = nextToken();
    if (storage != "plain" && storage != "coded") failAt(line_, "unknown group storage " + quoted(storage));
    group.plain = storage == "plain";
    // Plain storage has room for one number per record in a single property, which rules out
    // vectors, several steps and the per-face lists used for volumes.
    if (group.plain && (group.steps != 1 || !group.scalar || group.location == DataOnVolumes))
      failAt(line_, "only one-step scalar groups are stored plain");
    group.name = nextText();
    // The group is added only after its whole description has been parsed, so its index becomes
    // valid for the notes that follow.
    header_.groups.push_back(std::move(group));
  }

  void readTimes() {
    GroupNote& group = nextGroup();
    // A second times note for the same group replaces the first instead of adding to it.
    group.times.clear();
    for (std::string_view token = tokens_.token(); !token.empty(); token = tokens_.token()) {
      double time = 0.0;
      if (!text::parseDouble(token, time)) failAt(line_, "expected a time, got " + quoted(token));
      group.times.push_back(time);
    }
    // Either every step has a time or the note is refused, so a times vector filled here can be
    // indexed by step.
    if (group.times.size() != static_cast<std::size_t>(group.steps))
      failAt(line_, "group " + group.name + " has " + std::to_string(group.steps) + " steps but " +
                        std::to_string(group.times.size()) + " times");
  }

  text::Cursor tokens_;
  std::size_t line_;
  Header& header_;
};

} // namespace

std::size_t sizeOf(Type type) {
  switch (type) {
  case Type::Int8:
  case Type::UInt8: return 1;
  case Type::Int16:
  case Type::UInt16: return 2;
  case Type::Int32:
  case Type::UInt32:
  case Type::Float32: return 4;
  case Type::Float64:
  case Type::Int64:
  case Type::UInt64: return 8;
  }
  // Every enumerator returns above; this line gives a result for a value outside the enum.
  return 8;
}

// Integer types are found by exclusion, so a new floating-point type must be added here or
// parseHeader would accept it as a list count type.
bool isInteger(Type type) { return type != Type::Float32 && type != Type::Float64; }

bool typeFromName(std::string_view name, Type& type) {
  for (const TypeSpelling& spelling : typeSpellings) {
    if (spelling.name == name) {
      type = spelling.type;
      return true;
    }
  }
  // On failure the output argument keeps its old value, so callers must test the result before
  // using it.
  return false;
}

std::string encodeText(std::string_view text) {
  // An empty token would vanish between the blanks of a note line, so the empty text needs a
  // visible form. It cannot be mistaken for a literal percent sign, which is written "%25".
  if (text.empty()) return "%";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The conversion to unsigned is needed where char is signed: bytes from 0x80 up would be
    // negative, and the shift below would index outside the hex table. A blank, 0x20, gives hex[2]
    // and hex[0], written "%20".
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || byte == '%') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool decodeText(std::string_view token, std::string& text) {
  text.clear();
  // This must come before the loop, which would reject a lone '%' for lacking its two digits.
  if (token == "%") return true;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '%') {
      text += token[i];
      continue;
    }
    // Both digits must lie inside the token. In "a%2" the '%' is at 1 and 1 + 2 reaches the size
    // 3, so it fails; "a%20" has size 4 and passes.
    if (i + 2 >= token.size()) return false;
    int high = hexDigit(token[i + 1]), low = hexDigit(token[i + 2]);
    if (high < 0 || low < 0) return false;
    text += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return true;
}

std::string stepPropertyName(int group, int step, std::string_view suffix) {
  std::string name = "kivo";
  text::appendInt(name, group);
  // The separator keeps numbers apart: group 1 step 12 gives "kivo1_12", while group 11 step 2
  // gives "kivo11_2".
  name += '_';
  text::appendInt(name, step);
  name += suffix;
  return name;
}

// Runs line by line until end_header, filling the header in file order. Any error throws, so a
// caller never receives a partly read header.
Header parseHeader(std::string_view file) {
  text::Cursor cursor(file);
  if (cursor.token() != "ply" || !cursor.atLineEnd()) failAt(1, "the file does not start with a \"ply\" line");
  cursor.nextLine();

  Header header;
  bool haveFormat = false;
  bool commentSeen = false, objInfoSeen = false;
  // Plain comment and obj_info lines are kept as mesh metadata, one line of
  // text each, joined by newlines in the order of the file.
  auto keepLine = [&](const char* key, bool& seen, std::string_view line) {
    std::string value;
    if (seen) {
      // Appending depends on the seen flag, not on the key being present: a "kivo meta" note may
      // already have set the same key, and the first plain line then replaces that value.
      if (const std::string* old = header.metadata.find(key)) value = *old + '\n';
    }
    value += line;
    header.metadata.set(key, std::move(value));
    seen = true;
  };

  for (;;) {
    // Checked before each line, so a file cut off inside its header ends in an error and not in an
    // endless loop.
    if (cursor.atEnd()) failAt(cursor.line(), "the header has no end_header line");
    const std::size_t line = cursor.line();
    std::string_view keyword = cursor.token();
    if (keyword.empty()) { // a blank line
      cursor.nextLine();
      continue;
    }
    if (keyword == "end_header") {
      if (!cursor.atLineEnd()) failAt(line, "unexpected text after end_header");
      // Exactly one line end: the first body byte may look like whitespace.
      const char* body = cursor.position();
      // Skips "\n", "\r" or "\r\n" and nothing more. With "\n\n" after the keyword, the second
      // byte already belongs to the body; skipping it would shift every binary value.
      const char* end = file.data() + file.size();
      if (body < end && *body == '\r') {
        ++body;
        if (body < end && *body == '\n') ++body;
      } else if (body < end && *body == '\n') {
        ++body;
      }
      header.bodyOffset = static_cast<std::size_t>(body - file.data());
      break;
    }
    if (keyword == "format") {
      std::string_view encoding = cursor.token();
      std::string_view version = cursor.token();
      if (encoding == "ascii") header.encoding = Encoding::Ascii;
      else if (encoding == "binary_little_endian") header.encoding = Encoding::BinaryLittleEndian;
      else if (encoding == "binary_big_endian") header.encoding = Encoding::BinaryBigEndian;
      else failAt(line, "unknown format " + quoted(encoding));
      double number = 0.0;
      if (!text::parseDouble(version, number) || number != 1.0) failAt(line, "unsupported version " + quoted(version));
      // Even a repeated line naming the same encoding is refused.
      if (haveFormat) failAt(line, "a second format line");
      haveFormat = true;
    } else if (keyword == "comment") {
      std::string_view text = cursor.restOfLine();
      if (!NoteReader(text, line, header).read()) keepLine("comment", commentSeen, text);
    } else if (keyword == "obj_info") {
      keepLine("obj_info", objInfoSeen, cursor.restOfLine());
    } else if (keyword == "element") {
      Element element;
      element.line = line;
      element.name = cursor.token();
      std::string_view count = cursor.token();
      if (element.name.empty() || count.empty()) failAt(line, "element needs a name and a count");
      long long value = 0;
      if (!text::parseInt(count, value)) failAt(line, "element count " + quoted(count) + " is not a number");
      // Zero is a valid count; only negative ones are refused.
      if (value < 0) failAt(line, "negative element count " + quoted(count));
      element.count = value;
      header.elements.push_back(std::move(element));
    } else if (keyword == "property") {
      // A property belongs to the element declared most recently, so the order of header lines
      // decides ownership.
      if (header.elements.empty()) failAt(line, "property before any element");
      Property property;
      std::string_view type = cursor.token();
      if (type == "list") {
        property.isList = true;
        std::string_view countType = cursor.token();
        if (!typeFromName(countType, property.countType)) failAt(line, "unknown list count type " + quoted(countType));
        if (!isInteger(property.countType))
          failAt(line, "list count type " + quoted(countType) + " is not an integer type");
        // From here type names the item type, so lists and scalars share the lookup below.
        // "property list uchar int vertex_indices" gives countType UInt8 and type Int32.
        type = cursor.token();
      }
      if (!typeFromName(type, property.type)) failAt(line, "unknown property type " + quoted(type));
      property.name = cursor.token();
      if (property.name.empty()) failAt(line, "property without a name");
      header.elements.back().properties.push_back(std::move(property));
    } else {
      failAt(line, "unknown header keyword " + quoted(keyword));
    }
    cursor.nextLine();
  }
  // Tested only after the loop, so the format line may stand anywhere before end_header.
  if (!haveFormat) fail(Err_InvalidData, "PLY header has no format line");
  return header;
}

} // namespace kivo::ply
