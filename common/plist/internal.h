// Helpers shared by the property-list readers and the writer; not part of the public API.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/plist/value.h"

namespace vexlo::plist::internal {

// Nesting deeper than this is refused by every reader, so that decoding never exhausts the stack.
inline constexpr int kMaxDepth = 512;

Result<Value> DecodeBinary(std::span<const std::uint8_t> body);
Result<Value> DecodeXml(std::string_view doc);
// Decodes the OpenStep text format and its GNUstep extensions; *gnustep tells whether any
// GNUstep-only construct (<*I..>, <*R..>, <*B..>, <*D..>, <[base64]>) was used.
Result<Value> DecodeText(std::string_view doc, bool* gnustep);

// Appends cp as UTF-8; cp must be a Unicode scalar value (no surrogates, <= 0x10FFFF).
void AppendUtf8(std::string& out, char32_t cp);
// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);
// Decodes one code point from s at *pos and advances *pos; ill-formed sequences yield U+FFFD
// and advance by one byte.
char32_t NextCodePoint(std::string_view s, std::size_t* pos);

}  // namespace vexlo::plist::internal
