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

// Appends the binary ("bplist00") encoding of root to out; the bytes already in out are kept,
// so a caller can put a frame header first. Objects are written depth first in document order
// (dictionary keys before their values), each value once: nothing is uniqued, so the reader
// accepts everything the writer produces. Strings that are not valid UTF-8 have each bad byte
// written as U+FFFD.
void EncodeBinary(const Value& root, std::vector<std::uint8_t>& out);

// Value equality: same types and contents, data compared by bytes, reals and dates bit for bit
// except that every NaN equals every NaN. Dictionaries compare in order; sets as sequences.
bool operator==(const Integer& a, const Integer& b);
bool operator==(const Value& a, const Value& b);

}  // namespace vexlo::plist
