// UTF-8 code points: writing one, reading one, and checking a whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlo::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends cp as UTF-8; cp must be a Unicode scalar value (no surrogates, <= 0x10FFFF).
void AppendUtf8(std::string& out, char32_t cp);
// Decodes one code point of s at pos and advances pos. An ill-formed sequence (bad lead or
// continuation byte, cut short, overlong, a surrogate or above U+10FFFF) yields U+FFFD and
// advances by one byte only.
char32_t NextCodePoint(std::string_view s, std::size_t& pos);
// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace vexlo::text
