/*
 * Turns number tokens into doubles, and reads and writes the quoted names of text formats.
 * parseDouble lets from_chars try the token, then tries a copy with a Fortran exponent rewritten;
 * either way a number beyond the double range goes to outOfRangeValue. quoteName never leaves the
 * enclosing quote inside a name, which lets readQuotedName find the right end.
 */
#include "text.hpp"

#include <algorithm>
#include <limits>

namespace kivo::text {

namespace {
// from_chars leaves the value alone when the number is outside the double
// range: take 0 for an underflow and infinity for an overflow. Which one it is
// follows from the decimal exponent of the first significant digit.
bool outOfRangeValue(std::string_view digits, double& value) {
  std::size_t at = 0;
  const bool negative = at < digits.size() && digits[at] == '-';
  if (negative) ++at;
  long long magnitude = 0; // exponent of the first significant digit, before the written exponent
  bool significant = false;
  long long leadingFractionZeros = 0;
  for (; at < digits.size() && digits[at] >= '0' && digits[at] <= '9'; ++at) {
    if (digits[at] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (at < digits.size() && digits[at] == '.') {
    for (++at; at < digits.size() && digits[at] >= '0' && digits[at] <= '9'; ++at) {
      if (!significant && digits[at] != '0') significant = true;
      if (!significant) ++leadingFractionZeros;
    }
  }
  // Digits before the point decide first: 123.4 gives 2. Otherwise the zeros after the point do:
  // 0.00123 has two and gives -3.
  magnitude = magnitude > 0 ? magnitude - 1 : -(leadingFractionZeros + 1);
  long long exponent = 0;
  if (at < digits.size() && std::string_view("eEdD").find(digits[at]) != std::string_view::npos) {
    std::string_view written = digits.substr(at + 1);
    bool exponentNegative = !written.empty() && written.front() == '-';
    // from_chars takes no leading plus, and the minus is applied below.
    if (!written.empty() && (written.front() == '-' || written.front() == '+')) written.remove_prefix(1);
    auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), exponent);
    // Half the maximum leaves room to add the magnitude without overflow.
    if (error == std::errc::result_out_of_range) exponent = std::numeric_limits<long long>::max() / 2;
    else if (error != std::errc()) exponent = 0;
    (void)end;
    if (exponentNegative) exponent = -exponent;
  }
  // 1e-400 gives 0 - 400 and becomes 0; 0.001e400 gives -3 + 400 and becomes infinity.
  const bool underflow = magnitude + exponent < 0;
  const double result = underflow ? 0.0 : std::numeric_limits<double>::infinity();
  value = negative ? -result : result;
  return true;
}
} // namespace

// On failure value may already be changed: "12abc" stores 12 and returns false. Callers must look
// at the result first.
bool parseDouble(std::string_view token, double& value) {
  const char* first = token.data();
  const char* last = first + token.size();
  // One sign at most: "+5" reads, "+-5" does not.
  if (first != last && *first == '+') ++first;
  if (first == last || (first != token.data() && *first == '-')) return false;
  std::string_view digits(first, static_cast<std::size_t>(last - first));
  auto [end, error] = std::from_chars(first, last, value);
  // The whole token was used, so from_chars' verdict is final; otherwise only a Fortran exponent
  // can still save it.
  if (end == last) {
    if (error == std::errc()) return true;
    if (error == std::errc::result_out_of_range) return outOfRangeValue(digits, value);
    return false;
  }
  // Fortran exponent: 1.5D+03.
  std::size_t exponent = digits.find_first_of("dD");
  // The length limit keeps the token within copy, which needs no terminator because from_chars
  // gets both ends.
  if (exponent == std::string_view::npos || digits.size() > 64) return false;
  char copy[72];
  std::copy(digits.begin(), digits.end(), copy);
  copy[exponent] = 'e';
  auto [end2, error2] = std::from_chars(copy, copy + digits.size(), value);
  if (end2 != copy + digits.size()) return false;
  if (error2 == std::errc::result_out_of_range) return outOfRangeValue(digits, value);
  return error2 == std::errc();
}

std::string readQuotedName(std::string_view text) {
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    // Only the quote kind that opened the name closes it, so "it's" keeps its apostrophe. Without
    // a closing quote the rest of the text is the name.
    std::size_t close = text.find(text.front(), 1);
    text = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return std::string(text.substr(0, text.find('\0')));
}

// A name holding both quote kinds loses its double quotes.
std::string quoteName(std::string name, NameQuotes quotes) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (name.find('"') == std::string::npos) return '"' + name + '"';
  if (quotes == NameQuotes::DoubleOrSingle && name.find('\'') == std::string::npos) return '\'' + name + '\'';
  // A double quote left inside would end the name early when it is read back.
  std::replace(name.begin(), name.end(), '"', '\'');
  return '"' + name + '"';
}

} // namespace kivo::text
