// Locale-independent number parsing and formatting, and a cursor over a text
// buffer for the line-oriented formats. No allocation per line or token.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kivo::text {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
inline bool isSpace(char c) { return isBlank(c) || isLineEnd(c); }

// Whole-token parses: the token must be a number and nothing else.
inline bool parseInt(std::string_view token, long long& value) {
  const char* first = token.data();
  const char* last = first + token.size();
  // One sign at most: "+5" reads, "+-5" does not.
  if (first != last && *first == '+' && (last - first == 1 || first[1] != '-')) ++first;
  auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last && first != last;
}

inline bool parseInt(std::string_view token, int& value) {
  long long wide = 0;
  if (!parseInt(token, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int>(wide);
  return true;
}

// Accepts Fortran-style 'd'/'D' exponents too, which some modelling tools write.
bool parseDouble(std::string_view token, double& value);

// Up to 8 decimal digits at once from the 8 bytes at `at`: their count, and
// their value in `value`. Little-endian hosts only (the first byte is the
// most significant digit).
inline int leadingDigits(const char* at, std::uint64_t& value) {
  constexpr std::uint64_t zeros = 0x3030303030303030, highNibbles = 0xF0F0F0F0F0F0F0F0;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  // Non-zero bytes where a byte is no digit; carries only run into later bytes.
  const std::uint64_t nonDigits =
      ((word & highNibbles) ^ zeros) | (((word + 0x0606060606060606) & highNibbles) ^ zeros);
  const int count = nonDigits ? __builtin_ctzll(nonDigits) / 8 : 8;
  if (count == 0) return 0;
  std::uint64_t digits = (word - zeros) << (8 * (8 - count)); // leading zero digits fill the rest
  digits = digits * 10 + (digits >> 8);
  digits = (((digits & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((digits >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
  value = digits;
  return count;
}

// Appends the decimal digits at `at` (before `end`) to `digits`, counting them
// in `count`; stops early once more than 19 were seen (the value is then unusable).
inline void scanDigits(const char*& at, const char* end, std::uint64_t& digits, int& count) {
  static constexpr std::uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8 && count <= 19) {
      std::uint64_t value = 0;
      const int n = leadingDigits(at, value);
      digits = digits * scale[n] + value;
      count += n;
      at += n;
      if (n < 8) return;
    }
  }
  for (; at < end && count <= 19 && static_cast<unsigned>(*at - '0') < 10; ++at, ++count)
    digits = digits * 10 + static_cast<unsigned>(*at - '0');
}

// The value of the `count` (0 to 8) decimal digits at `at`, which has 8 readable bytes.
inline std::uint64_t digitsValue(const char* at, unsigned count) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  // Two shifts: one of 64 bits (no digits) is undefined.
  const unsigned shift = 4 * (8 - count);
  std::uint64_t digits = ((word - 0x3030303030303030) << shift) << shift;
  digits = digits * 10 + (digits >> 8);
  return (((digits & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
          (((digits >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
         32;
}

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
// The usual shape, [-]digits[.digits] with at most 8 digits on either side of
// the point and no exponent, read from one 16-byte load without a branch per
// digit. Needs 24 readable bytes from `at`; nullptr for any other shape.
inline const char* parsePlainDecimal(const char* at, double& value) {
  static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  static constexpr std::uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const bool negative = *at == '-';
  const char* digits = at + negative;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
  const __m128i fromZero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(fromZero, _mm_set1_epi8(9)), fromZero);
  const auto digitBits = static_cast<unsigned>(_mm_movemask_epi8(isDigit));
  auto pointBits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
  // The number is the run of digits and points, shorter than the 16 bytes seen.
  const auto length = static_cast<unsigned>(__builtin_ctz(~(digitBits | pointBits) | 0x10000u));
  pointBits &= (1u << length) - 1;
  const unsigned point = pointBits ? static_cast<unsigned>(__builtin_ctz(pointBits)) : length;
  const unsigned fraction = pointBits ? length - point - 1 : 0;
  if (length == 16 || (pointBits & (pointBits - 1)) != 0 || point > 8 || fraction > 8 || point + fraction == 0 ||
      (digits[length] | 0x20) == 'e')
    return nullptr;
  const std::uint64_t mantissa =
      digitsValue(digits, point) * scale[fraction] + digitsValue(pointBits ? digits + point + 1 : digits, fraction);
  if (mantissa > (std::uint64_t{1} << 53)) return nullptr;
  const double magnitude = static_cast<double>(static_cast<std::int64_t>(mantissa)) / powers[fraction];
  value = negative ? -magnitude : magnitude;
  return digits + length;
}
#endif

// Decimal numbers of at most 2^53 in their digits and a power of ten of at
// most 22 are exact after one IEEE multiply or divide (Clinger's fast path),
// which covers what writers usually print. Returns the end of the number, or
// nullptr for anything else (the full parser's work); what follows the number
// is for the caller to check.
inline const char* parseShortDouble(const char* at, const char* end, double& value) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
  if (end - at >= 24)
    if (const char* after = parsePlainDecimal(at, value)) return after;
#endif
  if (at >= end) return nullptr;
  const bool negative = *at == '-';
  if (negative) ++at;
  std::uint64_t digits = 0;
  int count = 0, exponent = 0;
  scanDigits(at, end, digits, count);
  if (at < end && *at == '.') {
    const int before = count;
    scanDigits(++at, end, digits, count);
    exponent = before - count;
  }
  if (count == 0 || count > 19) return nullptr;
  if (at < end && (*at == 'e' || *at == 'E')) {
    ++at;
    const bool negativeExponent = at < end && *at == '-';
    if (at < end && (*at == '-' || *at == '+')) ++at;
    const char* start = at;
    int power = 0;
    for (; at < end && static_cast<unsigned>(*at - '0') < 10 && at - start < 4; ++at) power = power * 10 + (*at - '0');
    if (at == start) return nullptr;
    exponent += negativeExponent ? -power : power;
  }
  if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
  double magnitude = static_cast<double>(digits);
  magnitude = exponent < 0 ? magnitude / powers[-exponent] : magnitude * powers[exponent];
  value = negative ? -magnitude : magnitude;
  return at;
}

// How often `byte` occurs in [begin, end), 64 bytes at a time where SSE2 is there.
inline std::size_t countByte(const char* begin, const char* end, char byte) {
  std::size_t count = 0;
#ifdef __SSE2__
  const __m128i wanted = _mm_set1_epi8(byte), zero = _mm_setzero_si128();
  while (end - begin >= 64) {
    // Compare results are 0 or -1 per byte: subtracting them counts per byte,
    // then the byte sums add up the block.
    __m128i perByte = zero;
    for (int part = 0; part < 64; part += 16)
      perByte = _mm_sub_epi8(perByte,
                             _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + part)), wanted));
    const __m128i sums = _mm_sad_epu8(perByte, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    begin += 64;
  }
#endif
  for (; begin < end; ++begin) count += *begin == byte;
  return count;
}

// Shortest text that reads back as the same double.
struct DoubleText {
  char buffer[32];
  std::size_t size;
  std::string_view view() const { return {buffer, size}; }
};
inline DoubleText formatDouble(double value) {
  DoubleText text{};
  auto result = std::to_chars(text.buffer, text.buffer + sizeof text.buffer, value);
  text.size = static_cast<std::size_t>(result.ptr - text.buffer);
  return text;
}
inline void appendDouble(std::string& out, double value) { out.append(formatDouble(value).view()); }
inline void appendInt(std::string& out, long long value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// ASCII letters compared without regard to case.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The text without its leading and trailing blanks and line ends.
inline std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The text after a UTF-8 byte-order mark, if the buffer starts with one.
inline std::string_view skipByteOrderMark(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.remove_prefix(3);
  return bytes;
}

// The value of a name card: "name", 'name' or an unquoted rest of line. The
// name ends at a NUL byte, which a C text cannot hold.
std::string readQuotedName(std::string_view text);

// How a format lets a written name be quoted.
enum class NameQuotes {
  Double,         // always in double quotes; its own double quotes become single ones
  DoubleOrSingle, // in double quotes, or in single quotes when it holds double quotes
};
// A name written for a name card: line ends become spaces, then quoted.
std::string quoteName(std::string name, NameQuotes quotes);

// Reads a text buffer line by line and token by token. Line numbers are 1-based.
class Cursor {
public:
  Cursor(const char* begin, const char* end) : position_(begin), end_(end) {}
  explicit Cursor(std::string_view text) : Cursor(text.data(), text.data() + text.size()) {}

  bool atEnd() const { return position_ >= end_; }
  std::size_t line() const { return line_; }
  const char* position() const { return position_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - position_); }

  void skipBlanks() {
    while (position_ < end_ && isBlank(*position_)) ++position_;
  }
  bool atLineEnd() {
    skipBlanks();
    return position_ >= end_ || isLineEnd(*position_);
  }
  // Next token of the current line; empty at the end of the line.
  std::string_view token() {
    skipBlanks();
    const char* start = position_;
    while (position_ < end_ && !isSpace(*position_)) ++position_;
    return {start, static_cast<std::size_t>(position_ - start)};
  }
  // Next token, crossing line ends; empty only at the end of the buffer.
  std::string_view tokenAcrossLines() {
    while (position_ < end_ && isSpace(*position_)) {
      if (*position_ == '\n' || (*position_ == '\r' && (position_ + 1 >= end_ || position_[1] != '\n'))) ++line_;
      ++position_;
    }
    return token();
  }
  // The rest of the current line without its line end or trailing blanks.
  std::string_view restOfLine() {
    skipBlanks();
    const char* start = position_;
    while (position_ < end_ && !isLineEnd(*position_)) ++position_;
    const char* stop = position_;
    while (stop > start && isBlank(stop[-1])) --stop;
    return {start, static_cast<std::size_t>(stop - start)};
  }
  // Moves to the start of the next line (accepts \n, \r\n and a lone \r).
  void nextLine() {
    while (position_ < end_ && !isLineEnd(*position_)) ++position_;
    if (position_ < end_) {
      if (*position_ == '\r' && position_ + 1 < end_ && position_[1] == '\n') ++position_;
      ++position_;
      ++line_;
    }
  }
  void skipTo(const char* position) { position_ = position; }

private:
  const char* position_;
  const char* end_;
  std::size_t line_ = 1;
};

} // namespace kivo::text
