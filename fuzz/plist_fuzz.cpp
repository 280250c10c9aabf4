// Fuzzes body decoding in every format: whatever decodes must survive a binary round trip
// unchanged, and the binary writer must be deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = vexlo::plist::Decode({data, size});
  if (!decoded) return 0;
  std::vector<std::uint8_t> body;
  vexlo::plist::EncodeBinary(decoded->root, body);
  auto again = vexlo::plist::Decode(body);
  if (!again || again->format != vexlo::plist::Format::kBinary || !(again->root == decoded->root)) std::abort();
  std::vector<std::uint8_t> second;
  vexlo::plist::EncodeBinary(again->root, second);
  if (second != body) std::abort();
  return 0;
}
