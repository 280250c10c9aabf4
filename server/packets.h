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

}  // namespace vexlo::server
