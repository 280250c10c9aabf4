// Standard base64 (RFC 4648 section 4, "+" and "/"), as profiles, preference files, update
// signatures and property lists carry it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::text {

// With padding and no line breaks.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::string_view bytes);

// How a reader takes base64 text apart.
struct Base64Form {
  // Characters left out wherever they stand (line breaks in a profile, blanks in a property
  // list); none when null.
  bool (*skip)(char) = nullptr;
  // Padded: the text is whole groups of four, "=" fills only the last one or two places of
  // the last group, and nothing but skipped characters follows it. Lenient: up to two "=" at
  // the end may be left out or stand anywhere after the data; only a dangling 6-bit group
  // fails. Either way the unused bits of the last group may hold anything.
  bool padded = true;
};

// Fails with "illegal base64 data at input byte N", N counting from 0 in text: the first
// character outside the alphabet, the "=" that stands where it may not (or before data), or
// text.size() when the text ends inside a group (in a padded text, whatever that last group
// holds).
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, Base64Form form = {});
// DecodeBase64 into a byte string.
Result<std::string> DecodeBase64Text(std::string_view text, Base64Form form = {});

}  // namespace vexlo::text
