// UTF-8 / UTF-16 conversion and balloon field helpers.
#include "client/tray/tray_text.h"

#include <algorithm>

namespace vexlo::tray {
namespace {

// Converts between UTF-8 and UTF-16 one code point at a time and fits the result into fixed
// fields. Unicode decodes with NextCodePoint and encodes with AppendUtf16; UnicodeToString joins
// surrogate pairs and encodes with AppendUtf8. Bad input never stops a conversion: it becomes this
// replacement character and the work goes on. UnicodeStrcpy builds on Unicode and then cuts the
// result to the field.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; an ill-formed sequence (bad lead or
// continuation byte, cut short, overlong, a surrogate or above U+10FFFF) yields U+FFFD and
// consumes one byte only.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  // Converted to unsigned, since a plain char may be negative for bytes from 0x80 on and would
  // break the comparisons. The caller guarantees i < text.size().
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; a lower result is an overlong form. C0 AF
  // decodes to 0x2F, below 0x80, so it is rejected.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; minimum = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; minimum = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; minimum = 0x10000; }
  else { ++i; return kReplacement; }
  if (i + length > text.size()) { ++i; return kReplacement; }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) { ++i; return kReplacement; }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return kReplacement; }
  i += length;
  return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Leaves 20 bits, ten for each half: U+1F512 gives 0xF512, whose parts 0x3D and 0x112 become
    // D83D and DD12.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Expects a valid code point, which its callers ensure by replacing lone surrogates first. U+00FC
// takes the two-byte form and becomes C3 BC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string Unicode(std::string_view text) {
  std::u16string out;
  // Enough for any input: a sequence of up to three bytes gives one unit, four bytes give two, and
  // a replaced byte gives one.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf16(out, NextCodePoint(text, i));
  return out;
}

std::string UnicodeToString(std::span<const char16_t> text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    char16_t unit = text[i];
    // The bound is checked before the next unit is read, so a high half at the end of the span
    // falls through to the replacement below.
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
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
  // One unit is kept back for the zero, so a field of 64 takes at most 63.
  std::size_t length = std::min(wide.size(), field.size() - 1);
  // Never keep the first half of a pair whose second half was cut off.
  if (length < wide.size() && length > 0 && IsHighSurrogate(wide[length - 1])) --length;
  for (std::size_t i = 0; i < length; ++i) field[i] = wide[i];
  field[length] = 0;
  return length;
}

unsigned BalloonIcon(std::string_view title, std::string_view text) {
  // The search is case-sensitive, and leaving out the first letter covers both "Error" and
  // "error".
  bool error = title.find("rror") != std::string_view::npos || text.find("rror") != std::string_view::npos;
  return error ? kBalloonError : kBalloonInfo;
}

}  // namespace vexlo::tray
