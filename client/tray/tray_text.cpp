// UTF-8 / UTF-16 conversion and balloon field helpers.
#include "client/tray/tray_text.h"

#include <algorithm>

#include "common/text/utf8.h"

namespace vexlo::tray {
namespace {

using text::AppendUtf8;
using text::NextCodePoint;

// Converts text between UTF-8 and UTF-16 one code point at a time and fits it into fixed-size
// fields. The pointer form of UnicodeToString measures the string for the span form, and
// UnicodeStrcpy converts with Unicode before it cuts. No state is kept between calls.
constexpr char32_t kReplacement = text::kReplacementCharacter;

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600 here; its upper ten bits, 0x3D, give 0xD83D and its lower ten bits,
    // 0x200, give 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string Unicode(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf16(out, NextCodePoint(text, i));
  return out;
}

std::string UnicodeToString(std::span<const char16_t> text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half was used up with the high one, so it must not be read again as an unpaired
      // unit.
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string UnicodeToString(const char16_t* text) {
  if (!text) return {};
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return UnicodeToString(std::span<const char16_t>(text, length));
}

std::size_t UnicodeStrcpy(std::span<char16_t> field, std::string_view text) {
  if (field.empty()) return 0;
  std::u16string wide = Unicode(text);
  // One unit is kept for the zero; an empty field has already returned, so the subtraction cannot
  // wrap. A field of five units given "abc" and U+1F600 starts at length 4, and the cut pair then
  // lowers it to 3.
  std::size_t length = std::min(wide.size(), field.size() - 1);
  // Never keep the first half of a pair whose second half was cut off.
  if (length < wide.size() && length > 0 && IsHighSurrogate(wide[length - 1])) --length;
  for (std::size_t i = 0; i < length; ++i) field[i] = wide[i];
  field[length] = 0;
  return length;
}

unsigned BalloonIcon(std::string_view title, std::string_view text) {
  bool error = title.find("rror") != std::string_view::npos || text.find("rror") != std::string_view::npos;
  return error ? kBalloonError : kBalloonInfo;
}

}  // namespace vexlo::tray
