// Fuzzes the Congestion Experienced mark on packets read from the device: whatever the bytes,
// a packet not marked is unchanged; a marked one has CE set, only its traffic class (and for
// IPv4 its checksum) changed, and the one's complement sum of its IPv4 header kept, so that a
// header whose checksum was right still is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/aqm/ecn.h"

namespace {

// The one's complement sum of the IPv4 header's words, 0 and 0xffff taken as one.
std::uint32_t HeaderSum(const std::vector<std::uint8_t>& p) {
  std::uint32_t sum = 0;
  const std::size_t length = std::size_t{p[0] & 0x0fu} * 4;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff ? 0 : sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> before(data, data + size);
  std::vector<std::uint8_t> packet = before;
  const bool marked = vexlo::aqm::MarkCongestion(packet);
  if (packet.size() != before.size()) std::abort();
  if (!marked) {
    if (packet != before) std::abort();
    return 0;
  }
  const int version = packet[0] >> 4;
  if (version == 4) {
    if ((packet[1] & 0x03) != 0x03) std::abort();
    for (std::size_t i = 0; i < packet.size(); ++i) {
      if (i != 1 && i != 10 && i != 11 && packet[i] != before[i]) std::abort();
    }
    if (HeaderSum(packet) != HeaderSum(before)) std::abort();
  } else if (version == 6) {
    if (((packet[1] >> 4) & 0x03) != 0x03) std::abort();
    for (std::size_t i = 0; i < packet.size(); ++i) {
      if (i != 1 && packet[i] != before[i]) std::abort();
    }
  } else {
    std::abort();
  }
  return 0;
}
