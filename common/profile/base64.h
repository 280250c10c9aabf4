// Standard base64 (RFC 4648 section 4, "=" padding) as the profile document carries it.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::profile {

// Decodes text; CR and LF anywhere are skipped, anything else outside the alphabet fails with
// "illegal base64 data at input byte N" (N counts from 0 in the original text).
Result<std::string> DecodeBase64(std::string_view text);
// Encodes with padding and no line breaks.
std::string EncodeBase64(std::string_view bytes);

}  // namespace vexlo::profile
