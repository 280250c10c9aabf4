// Standard padded Base64 (RFC 4648, "+" and "/"), as the preference file stores byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::tray {

std::string EncodeBase64(std::span<const std::uint8_t> data);

// Decodes padded Base64. The length must be a multiple of four and "=" may only end the text;
// anything else fails with "illegal base64 data at input byte N". The unused bits of the last
// group may hold anything; they are ignored.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace vexlo::tray
