// Fuzzes the server's reading of a relayed packet's IPv4 header: both addresses or neither,
// each the header's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/packets.h"

namespace {

std::uint32_t At(std::span<const std::uint8_t> p, std::size_t offset) {
  return (std::uint32_t{p[offset]} << 24) | (std::uint32_t{p[offset + 1]} << 16) | (std::uint32_t{p[offset + 2]} << 8) |
         std::uint32_t{p[offset + 3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> packet(data, size);
  auto source = vexlo::server::SourceAddress(packet);
  auto destination = vexlo::server::DestinationAddress(packet);
  if (source.has_value() != destination.has_value()) std::abort();
  if (!source) return 0;
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || (packet[0] & 0x0f) < 5) std::abort();
  if (*source != At(packet, 12) || *destination != At(packet, 16)) std::abort();
  return 0;
}
