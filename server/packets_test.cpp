/*
 * Checks that addresses are read from complete IPv4 headers and refused otherwise, and which
 * addresses count as another client's. Header builds packets of a chosen first byte and size, so
 * that a table can vary one condition at a time.
 */
#include "server/packets.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexlo::server {
namespace {

std::vector<std::uint8_t> Header(std::uint8_t version_ihl, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0);
  if (size > 0) p[0] = version_ihl;
  // Shorter packets get no addresses, since writing up to index 19 would run past their end.
  if (size >= 20) {
    const std::uint8_t src[] = {198, 18, 1, 2}, dst[] = {198, 18, 1, 1};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
  }
  return p;
}

TEST(Packets, ReadsAddressesOfIPv4HeadersOnly) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool valid;
  };
  const Case cases[] = {
      {"minimal header", Header(0x45, 20), true},
      {"with payload", Header(0x45, 84), true},
      {"empty", {}, false},
      {"truncated header", Header(0x45, 19), false},
      {"IPv6", Header(0x60, 40), false},
      {"header length below five words", Header(0x44, 40), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = SourceAddress(c.packet);
    auto destination = DestinationAddress(c.packet);
    EXPECT_EQ(source.has_value(), c.valid);
    EXPECT_EQ(destination.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*source, 0xc6120102u);
      EXPECT_EQ(*destination, 0xc6120101u);
    }
  }
}

TEST(Packets, PeerAddressesAreThePoolWithoutTheServer) {
  const PeerAddresses peers{0xc6120100u, 0xffffff00u, 0xc6120101u};  // 198.18.1.0/24, server .1
  struct Case {
    std::uint32_t address;
    bool peer;
  };
  for (const Case& c : {Case{0xc6120102u, true}, Case{0xc61201feu, true}, Case{0xc61201ffu, true},
                        Case{0xc6120101u, false}, Case{0xc6120202u, false}, Case{0x08080808u, false}}) {
    EXPECT_EQ(peers.Contains(c.address), c.peer) << std::hex << c.address;
  }
}

}  // namespace
}  // namespace vexlo::server
