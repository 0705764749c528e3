#include "text.hpp"

#include <algorithm>
#include <limits>

namespace kivo::text {

namespace {
// from_chars leaves the value alone when the number is outside the double
// range: take 0 for an underflow and infinity for an overflow.
bool outOfRangeValue(std::string_view digits, double& value) {
  bool negative = !digits.empty() && digits.front() == '-';
  auto exponent = digits.find_first_of("eEdD");
  bool underflow = exponent != std::string_view::npos && exponent + 1 < digits.size() && digits[exponent + 1] == '-';
  double magnitude = underflow ? 0.0 : std::numeric_limits<double>::infinity();
  value = negative ? -magnitude : magnitude;
  return true;
}
} // namespace

bool parseDouble(std::string_view token, double& value) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  std::string_view digits(first, static_cast<std::size_t>(last - first));
  auto [end, error] = std::from_chars(first, last, value);
  if (end == last) {
    if (error == std::errc()) return true;
    if (error == std::errc::result_out_of_range) return outOfRangeValue(digits, value);
    return false;
  }
  // Fortran exponent: 1.5D+03.
  std::size_t exponent = digits.find_first_of("dD");
  if (exponent == std::string_view::npos || digits.size() > 64) return false;
  char copy[72];
  std::copy(digits.begin(), digits.end(), copy);
  copy[exponent] = 'e';
  auto [end2, error2] = std::from_chars(copy, copy + digits.size(), value);
  if (end2 != copy + digits.size()) return false;
  if (error2 == std::errc::result_out_of_range) return outOfRangeValue(digits, value);
  return error2 == std::errc();
}

} // namespace kivo::text
