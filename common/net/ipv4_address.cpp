// Parsing and printing of IPv4 addresses and CIDR texts.
#include "common/net/ipv4_address.h"

#include <cstdio>

namespace vexlo::net {
namespace {

// Parses a decimal number of 1..3 digits with no sign; nullopt on anything else.
std::optional<unsigned> ParseSmallNumber(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

Result<IPv4Address> IPv4Address::Parse(std::string_view text) {
  IPv4Address address;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    auto dot = rest.find('.');
    std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    if (i < 3 && dot == std::string_view::npos) break;
    auto number = ParseSmallNumber(part, 255);
    if (!number) break;
    address.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*number);
    if (i == 3) return address;
    rest = rest.substr(dot + 1);
  }
  return Error::New("invalid IPv4 address: " + std::string(text));
}

std::string IPv4Address::String() const {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

std::uint32_t IPv4Address::ToUint32() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

IPv4Address IPv4Address::FromUint32(std::uint32_t host_order) {
  return IPv4Address{{static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
                      static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)}};
}

std::optional<int> PrefixLength(const IPv4Address& mask) {
  std::uint32_t bits = mask.ToUint32();
  int ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones))) ++ones;
  std::uint32_t expected = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
  if (bits != expected) return std::nullopt;
  return ones;
}

std::string CidrText(const IPv4Address& address, const IPv4Address& mask) {
  if (auto prefix = PrefixLength(mask)) return address.String() + "/" + std::to_string(*prefix);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", mask.bytes[0], mask.bytes[1], mask.bytes[2], mask.bytes[3]);
  return address.String() + "/" + hex;
}

Result<Cidr> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  Error invalid = Error::New("invalid CIDR address: " + std::string(text));
  if (slash == std::string_view::npos) return invalid;
  auto address = IPv4Address::Parse(text.substr(0, slash));
  auto prefix = ParseSmallNumber(text.substr(slash + 1), 32);
  if (!address || !prefix) return invalid;
  std::uint32_t bits = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  return Cidr{*address, IPv4Address::FromUint32(bits)};
}

}  // namespace vexlo::net
