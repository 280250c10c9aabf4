// Helpers shared by the property-list readers and the writer; not part of the public API.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/plist/value.h"
#include "common/text/utf8.h"

namespace vexlo::plist::internal {

// Nesting deeper than this is refused by every reader, so that decoding never exhausts the stack.
inline constexpr int kMaxDepth = 512;

Result<Value> DecodeBinary(std::span<const std::uint8_t> body);
Result<Value> DecodeXml(std::string_view doc);
// Decodes the OpenStep text format and its GNUstep extensions; *gnustep tells whether any
// GNUstep-only construct (<*I..>, <*R..>, <*B..>, <*D..>, <[base64]>) was used.
Result<Value> DecodeText(std::string_view doc, bool* gnustep);

// The UTF-8 helpers every reader and the writer use.
using text::AppendUtf8;
using text::IsValidUtf8;
using text::NextCodePoint;

}  // namespace vexlo::plist::internal
