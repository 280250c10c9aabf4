// Reading property lists of every format and writing binary ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/plist/value.h"

namespace vexlo::plist {

// Format numbers as the session reports them.
enum class Format : int { kInvalid = 0, kXml = 1, kBinary = 2, kOpenStep = 3, kGNUstep = 4 };

struct Decoded {
  Value root;
  Format format = Format::kInvalid;
};

// Detects the body's format and decodes it. Data objects are views into body, which must
// outlive the result. Malformed input is an error (format kInvalid when nothing was decodable).
Result<Decoded> Decode(std::span<const std::uint8_t> body);

// Appends the binary ("bplist00") encoding of root to out.
void EncodeBinary(const Value& root, std::vector<std::uint8_t>& out);

}  // namespace vexlo::plist
