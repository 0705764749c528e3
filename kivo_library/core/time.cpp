/*
 * Checks ISO 8601 date-times, converts them to and from Julian days, and gives the hours in a time
 * unit. Both conversions go through a count of days since 1970-01-01, with daysFromCivil and
 * civilFromDays as inverses on the proleptic Gregorian calendar. isIso8601 checks ranges and
 * separators, while julianDayFromIso picks digits from fixed positions and checks little else, so
 * text of unknown form belongs through isIso8601 first. A time without an offset counts as UTC.
 */
#include "time.hpp"

#include "text.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace kivo::time {

namespace {

// 2000 is a leap year, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; isIso8601 tests that before it calls.
int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Julian days begin at noon, so a midnight ends in .5.
constexpr double unixEpochJulianDay = 2440587.5;
constexpr long long millisecondsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2;
  // Rounds down for negative years as well: -1 falls in era -1 as its year 399.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days since 1 March: 1 March gives 2 / 5 = 0, 1 April gives 155 / 5 = 31.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing. Day 1460 is the 29 February that ends year
  // 3: (1460 - 1) / 365 is 3, where 1460 / 365 would give 4.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula above: day 31 gives 157 / 153 = 1, which is April, and then day 1.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2);
}

} // namespace

bool isIso8601(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i)
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
  };
  // Tests nothing itself, so digits must have accepted the same range before.
  auto number = [&](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // The length is tested before the separators at 4 and 7 are read.
  if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2))
    return false;
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
  std::size_t at = 10;
  if (at == text.size()) return true;
  if (text[at] != 'T' && text[at] != ' ') return false;
  ++at;
  if (!digits(at, 2) || at + 5 > text.size() || text[at + 2] != ':' || !digits(at + 3, 2)) return false;
  int hour = number(at, 2), minute = number(at + 3, 2);
  // Hour 24 passes for now; whether it is exactly midnight is known only after the seconds and the
  // fraction.
  if (hour > 24 || minute > 59) return false;
  bool pastMidnight = minute > 0; // anything after 24:00 is out of the day
  at += 5;
  if (at < text.size() && text[at] == ':') {
    // 60 allows for a leap second.
    if (!digits(at + 1, 2) || number(at + 1, 2) > 60) return false;
    pastMidnight = pastMidnight || number(at + 1, 2) > 0;
    at += 3;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
      std::size_t start = ++at;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        pastMidnight = pastMidnight || text[at] != '0';
        ++at;
      }
      if (at == start) return false;
    }
  }
  // 24:00:00.000 is accepted, 24:00:00.5 is not.
  if (hour == 24 && pastMidnight) return false;
  if (at == text.size()) return true;
  if (text[at] == 'Z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  ++at;
  if (!digits(at, 2) || number(at, 2) > 23) return false;
  at += 2;
  if (at == text.size()) return true;
  if (text[at] == ':') ++at;
  // Accepts +05:30 and +0530; a colon with nothing after it fails. The bare +05 has returned
  // above.
  return digits(at, 2) && at + 2 == text.size() && number(at, 2) <= 59;
}

std::optional<std::string> isoFromJulianDay(double julianDay) {
  const double days = julianDay - unixEpochJulianDay;
  // The limits are 0000-01-01 and 10000-01-01. They also keep the millisecond count well inside a
  // long long.
  if (!std::isfinite(days) || days < -719528.0 || days > 2932897.0) return std::nullopt;
  // Rounding before the split lets 23:59:59.9999 carry into the next day.
  const long long milliseconds = std::llround(days * static_cast<double>(millisecondsPerDay));
  long long dayNumber = milliseconds / millisecondsPerDay;
  long long ofDay = milliseconds % millisecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes day -1 with
  // 86399999 ms, which is 23:59:59.999.
  if (ofDay < 0) {
    ofDay += millisecondsPerDay;
    --dayNumber;
  }
  long long year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(dayNumber, year, month, day);
  // The upper limit itself, or rounding up to it, still reaches year 10000.
  if (year < 0 || year > 9999) return std::nullopt;
  char text[40];
  const int hours = static_cast<int>(ofDay / 3600000), minutes = static_cast<int>(ofDay / 60000 % 60);
  const int seconds = static_cast<int>(ofDay / 1000 % 60), fraction = static_cast<int>(ofDay % 1000);
  int length =
      std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d", year, month, day, hours, minutes, seconds);
  if (fraction != 0)
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%03d", fraction);
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<double> julianDayFromIso(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  // Parts the text leaves out stay 0, so a date alone means midnight.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return std::nullopt;
  double milliseconds = 0;
  std::size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!number(at + 1, 2, hour) || !number(at + 4, 2, minute)) return std::nullopt;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!number(at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        // The first digit counts 100 ms, the next 10: .25 gives 200 + 50. Digits after the third
        // add parts of a millisecond, which are rounded below.
        double scale = 100;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10)
          milliseconds += (text[at] - '0') * scale;
      }
    }
  }
  int offsetMinutes = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours = 0, offsetRest = 0;
    const int sign = text[at] == '-' ? -1 : 1;
    if (!number(at + 1, 2, offsetHours)) return std::nullopt;
    std::size_t rest = at + 3 < text.size() && text[at + 3] == ':' ? at + 4 : at + 3;
    if (rest < text.size() && !number(rest, 2, offsetRest)) return std::nullopt;
    // The sign covers the minutes too: -03:30 is -210.
    offsetMinutes = sign * (offsetHours * 60 + offsetRest);
  }
  const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00. Results below 0 or past 24
  // hours simply move into the neighbouring day.
  const double dayMilliseconds =
      ((hour * 60.0 + minute - offsetMinutes) * 60.0 + second) * 1000.0 + std::round(milliseconds);
  return unixEpochJulianDay + static_cast<double>(days) + dayMilliseconds / static_cast<double>(millisecondsPerDay);
}

std::optional<double> hoursPerUnit(std::string_view unit) {
  struct Unit {
    std::string_view name;
    double hours;
  };
  static constexpr Unit units[] = {
      {"seconds", 1.0 / 3600.0},
      {"second", 1.0 / 3600.0},
      {"secs", 1.0 / 3600.0},
      {"sec", 1.0 / 3600.0},
      {"s", 1.0 / 3600.0},
      {"minutes", 1.0 / 60.0},
      {"minute", 1.0 / 60.0},
      {"mins", 1.0 / 60.0},
      {"min", 1.0 / 60.0},
      {"hours", 1.0},
      {"hour", 1.0},
      {"hrs", 1.0},
      {"hr", 1.0},
      {"h", 1.0},
      {"days", 24.0},
      {"day", 24.0},
      {"d", 24.0},
      {"weeks", 168.0},
      {"week", 168.0},
      {"milliseconds", 1.0 / 3600000.0},
      {"millisecond", 1.0 / 3600000.0},
      {"msec", 1.0 / 3600000.0},
      {"ms", 1.0 / 3600000.0},
  };
  // Whole names are compared, so "m" or "months" gives no value.
  for (const Unit& candidate : units)
    if (text::equalsIgnoringCase(unit, candidate.name)) return candidate.hours;
  return std::nullopt;
}

} // namespace kivo::time
