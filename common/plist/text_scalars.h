// How the XML and the text readers read numbers and dates; not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/plist/value.h"

namespace vexlo::plist::internal {

// Integers as the text formats write them: decimal with an optional sign, or 0x-prefixed hex.
// Accepts -2^63 .. 2^64-1.
bool ParseInteger(std::string_view text, Integer* out);
// A real as the text formats write them, including inf, infinity and nan with optional signs.
bool ParseReal(std::string_view text, double* out);

// Exactly count decimal digits of text from at, as a number; false when text is shorter or
// holds anything but a digit there.
bool ParseDigits(std::string_view text, std::size_t at, std::size_t count, int* out);

// A date and time of the proleptic Gregorian calendar as written, and its time zone's offset
// from UTC (zone_sign -1 for west of Greenwich).
struct CivilTime {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int zone_sign = 1;
  int zone_hours = 0;
  int zone_minutes = 0;
};
// The property-list date of t; false when a field is out of range (month 1..12, day within
// the month, hour 0..23, minute and second 0..59, zone up to 23:59).
bool ToDate(const CivilTime& t, Date* out);

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12, day 1..31.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
// Days in a month of the proleptic Gregorian calendar.
unsigned DaysInMonth(std::int64_t year, unsigned month);
// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
inline constexpr std::int64_t kUnixToPlistEpoch = 978307200;

}  // namespace vexlo::plist::internal
