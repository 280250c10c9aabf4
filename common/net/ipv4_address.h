// IPv4 addresses as the device and the routing table use them: parse, print, CIDR text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::net {

// Four address bytes in network order (bytes[0] is the first dotted number).
struct IPv4Address {
  std::array<std::uint8_t, 4> bytes{};

  // Strict dotted-decimal: four numbers 0..255, no blanks, no leading '+' or '-'.
  static Result<IPv4Address> Parse(std::string_view text);
  // "10.8.0.1".
  std::string String() const;
  // The address as a host-order integer (10.0.0.1 -> 0x0a000001).
  std::uint32_t ToUint32() const;
  static IPv4Address FromUint32(std::uint32_t host_order);

  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

// The prefix length of a contiguous mask (255.255.255.0 -> 24), nullopt for any other mask.
std::optional<int> PrefixLength(const IPv4Address& mask);

// address "/" prefix length, or the mask as eight lower-case hex digits when it is not
// contiguous. The address is written as given, not masked: 10.8.0.2 with 255.255.255.0 gives
// "10.8.0.2/24".
std::string CidrText(const IPv4Address& address, const IPv4Address& mask);

// Parses "a.b.c.d/n" (0 <= n <= 32) into the address (unmasked) and its mask.
struct Cidr {
  IPv4Address address;
  IPv4Address mask;
};
Result<Cidr> ParseCidr(std::string_view text);

}  // namespace vexlo::net
