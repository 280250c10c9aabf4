// Numbers and dates as the XML and the text readers read them.
#include "common/plist/text_scalars.h"

#include <charconv>
#include <limits>

namespace vexlo::plist::internal {

// Converts the text of numbers and dates into property-list values, refusing malformed input by
// returning false. ParseInteger and ParseReal must use up their whole text, while ParseDigits
// reads a fixed window so that callers can pick a date apart. ToDate checks the collected fields,
// then counts days with DaysFromCivil and shifts the result to UTC and the 2001 epoch. There is no
// shared state, and outputs are written only on success.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of one; January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 2001-01-01 this is (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 2001-01-01 gives 5 * 146097 + 306 - 719468 = 11323, and
  // 11323 * 86400 is kUnixToPlistEpoch.
  return era * 146097 + doe - 719468;
}

// month must already be within 1 to 12, as it indexes the table.
unsigned DaysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool ParseInteger(std::string_view text, Integer* out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The sign is gone by now, so -0x10 reads as -16. A bare 0x stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (negative) {
    // The negative range reaches one further than the positive one: 2^63 itself is allowed and
    // becomes -2^63. From 2^63 up, a positive value keeps its bits in the signed field and sets
    // is_unsigned.
    if (magnitude > (std::uint64_t{1} << 63)) return false;
    *out = Integer{static_cast<std::int64_t>(0 - magnitude), false};
  } else {
    *out = Integer{static_cast<std::int64_t>(magnitude), magnitude >= (std::uint64_t{1} << 63)};
  }
  return true;
}

bool ParseReal(std::string_view text, double* out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is not a number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before ec, since an out-of-range number such as 1e400 is still consumed whole, while
  // trailing characters are an error in any case.
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // A magnitude too large for a double becomes infinity, one too small becomes zero.
    auto e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return false;
  }
  *out = negative ? -v : v;
  return true;
}

bool ParseDigits(std::string_view text, std::size_t at, std::size_t count, int* out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// The month is checked before DaysInMonth uses it. Subtracting the zone gives UTC, so 01:00 at
// +0100 is midnight.
bool ToDate(const CivilTime& t, Date* out) {
  auto within = [](int value, int low, int high) { return value >= low && value <= high; };
  if (!within(t.month, 1, 12) ||
      !within(t.day, 1, static_cast<int>(DaysInMonth(t.year, static_cast<unsigned>(t.month)))) ||
      !within(t.hour, 0, 23) || !within(t.minute, 0, 59) || !within(t.second, 0, 59) || !within(t.zone_hours, 0, 23) ||
      !within(t.zone_minutes, 0, 59)) {
    return false;
  }
  const std::int64_t zone = (t.zone_hours * 3600 + t.zone_minutes * 60) * t.zone_sign;
  const std::int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  out->seconds_since_2001 =
      static_cast<double>(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - zone - kUnixToPlistEpoch);
  return true;
}

}  // namespace vexlo::plist::internal
