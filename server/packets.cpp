// IPv4 header fields used for relaying.
#include "server/packets.h"

namespace vexlo::server {
namespace {

constexpr std::size_t kMinHeader = 20;

std::optional<std::uint32_t> AddressAt(std::span<const std::uint8_t> packet, std::size_t offset) {
  // The size test comes first, so an empty packet is never indexed, and it keeps offset 16 in
  // bounds: 16 + 3 is the last of 20 bytes. The low nibble counts 32-bit words, so 5 means 20
  // bytes.
  if (packet.size() < kMinHeader || (packet[0] >> 4) != 4 || (packet[0] & 0x0f) < 5) return std::nullopt;
  return (std::uint32_t{packet[offset]} << 24) | (std::uint32_t{packet[offset + 1]} << 16) |
         (std::uint32_t{packet[offset + 2]} << 8) | std::uint32_t{packet[offset + 3]};
}

}  // namespace

std::optional<std::uint32_t> SourceAddress(std::span<const std::uint8_t> packet) { return AddressAt(packet, 12); }
std::optional<std::uint32_t> DestinationAddress(std::span<const std::uint8_t> packet) {
  return AddressAt(packet, 16);
}

}  // namespace vexlo::server
