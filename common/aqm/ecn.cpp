// The Congestion Experienced mark, with the IPv4 checksum updated in place (RFC 1624).
#include "common/aqm/ecn.h"

namespace vexlo::aqm {
namespace {

constexpr std::uint8_t kEcnMask = 0x03;  // the low two bits of the traffic class
constexpr std::uint8_t kNotEct = 0x00;
constexpr std::uint8_t kCe = 0x03;

// One's complement addition of 16-bit words.
std::uint16_t Add(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t sum = std::uint32_t{a} + b;
  return static_cast<std::uint16_t>((sum & 0xffff) + (sum >> 16));
}

bool MarkIpv4(std::span<std::uint8_t> p) {
  if (p.size() < 20 || (p[0] & 0x0f) < 5 || p.size() < std::size_t{p[0] & 0x0fu} * 4) return false;
  const std::uint8_t ecn = p[1] & kEcnMask;
  if (ecn == kNotEct) return false;
  if (ecn == kCe) return true;
  const auto old_word = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  p[1] |= kCe;
  const auto new_word = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  // HC' = ~(~HC + ~m + m')
  const auto checksum = static_cast<std::uint16_t>((p[10] << 8) | p[11]);
  const std::uint16_t updated =
      static_cast<std::uint16_t>(~Add(Add(static_cast<std::uint16_t>(~checksum), static_cast<std::uint16_t>(~old_word)), new_word));
  p[10] = static_cast<std::uint8_t>(updated >> 8);
  p[11] = static_cast<std::uint8_t>(updated & 0xff);
  return true;
}

bool MarkIpv6(std::span<std::uint8_t> p) {
  if (p.size() < 40) return false;
  // The traffic class spans the low half of byte 0 and the high half of byte 1; its ECN bits
  // are bits 4 and 5 of byte 1.
  const auto ecn = static_cast<std::uint8_t>((p[1] >> 4) & kEcnMask);
  if (ecn == kNotEct) return false;
  p[1] |= kCe << 4;
  return true;
}

}  // namespace

bool MarkCongestion(std::span<std::uint8_t> packet) {
  if (packet.empty()) return false;
  switch (packet[0] >> 4) {
    case 4: return MarkIpv4(packet);
    case 6: return MarkIpv6(packet);
    default: return false;
  }
}

}  // namespace vexlo::aqm
