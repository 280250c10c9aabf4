// The few facts the server reads from an IPv4 packet header to relay it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vexlo::server {

// The source and destination of an IPv4 packet (host order), or nullopt when the bytes are
// not an IPv4 packet with a complete header.
std::optional<std::uint32_t> SourceAddress(std::span<const std::uint8_t> packet);
std::optional<std::uint32_t> DestinationAddress(std::span<const std::uint8_t> packet);

// The addresses at which one client would reach another: the pool's network (host order)
// without the server's own address.
struct PeerAddresses {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  std::uint32_t server = 0;

  bool Contains(std::uint32_t address) const { return (address & mask) == network && address != server; }
};

}  // namespace vexlo::server
