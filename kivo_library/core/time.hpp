// Reference times: ISO 8601 texts and the Julian days some formats store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::time {

// An ISO 8601 date, or date and time:
// YYYY-MM-DD[Thh:mm[:ss[.fff]][Z|+hh[:mm]|-hh[:mm]]] (a space may stand for
// the T; 24:00 is the end of the day).
bool isIso8601(std::string_view text);

// ISO 8601 text (UTC, to the millisecond) of a Julian day; nullopt outside years 0-9999.
std::optional<std::string> isoFromJulianDay(double julianDay);

// Julian day of a text isIso8601 accepts; nullopt when it does not read.
std::optional<double> julianDayFromIso(std::string_view text);

// Hours in one of a time unit named by its usual words ("seconds", "sec",
// "s", "minutes", "hours", "h", "days", "weeks", "ms", ... in any case);
// nullopt for another word.
std::optional<double> hoursPerUnit(std::string_view unit);

} // namespace kivo::time
