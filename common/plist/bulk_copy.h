// Copying packet-sized blocks (about 1 to 2 KiB) into an encoded message, faster than the C
// library's memcpy does at that size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexlo::plist {

// Copies n bytes from src to dst; the two must not overlap.
using CopyFunction = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

// The copy for this CPU: where it has AVX2, a loop of 32-byte moves; elsewhere memcpy. Picked once
// at the first call, safe from any thread. A caller copying many blocks takes it once and calls
// it for each.
CopyFunction BulkCopy();

}  // namespace vexlo::plist
