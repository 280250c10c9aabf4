// Text helpers of the tray that need no window system: UTF-8 <-> UTF-16 conversion, the
// fixed-size fields of a balloon notification and the choice of its icon.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::tray {

// UTF-8 text to UTF-16. Ill-formed UTF-8 sequences become U+FFFD.
std::u16string Unicode(std::string_view text);
// A zero-terminated UTF-16 string to UTF-8, up to its first zero unit (or the end of the
// span). Unpaired surrogates become U+FFFD.
std::string UnicodeToString(std::span<const char16_t> text);
std::string UnicodeToString(const char16_t* text);

// Copies text into a fixed UTF-16 field and ends it with a zero unit. Text that does not fit
// is cut at a character boundary, never between the two halves of a surrogate pair, so the
// field holds at most field.size() - 1 units. Returns the number of units before the zero.
std::size_t UnicodeStrcpy(std::span<char16_t> field, std::string_view text);

// Balloon icons of the notification area.
inline constexpr unsigned kBalloonInfo = 1;   // NIIF_INFO
inline constexpr unsigned kBalloonError = 3;  // NIIF_ERROR
// The error icon when the title or the text contains "rror" ("Error", "error"); else info.
unsigned BalloonIcon(std::string_view title, std::string_view text);

}  // namespace vexlo::tray
