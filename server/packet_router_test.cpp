/*
 * Checks how packets are grouped by tunnel, how an address passes from one tunnel to another, and
 * which packets a client may send. The tests build raw IPv4 bytes with Packet and register
 * addresses under tunnel ids, then compare what Sort, Find and CheckInbound return. The last test
 * needs no router: CheckInbound gets the client's own address, the packet and an optional peer
 * range.
 */
#include "server/packet_router.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

std::uint32_t U(const char* text) { return net::IPv4Address::Parse(text)->ToUint32(); }

// An IPv4 packet from source to destination, with one byte of payload that tells it apart.
tun::Packet Packet(const char* source, const char* destination, std::uint8_t tag = 0) {
  // Twenty header bytes, then the payload byte at index 20. Header fields not set below, length
  // and checksum among them, stay zero.
  tun::Packet p(21, 0);
  p[0] = 0x45;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(U(source) >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(U(destination) >> (24 - 8 * i));
  }
  p[20] = tag;
  return p;
}

TEST(PacketRouter, SortsABatchByTunnelInOrder) {
  PacketRouter router;
  router.Add(*net::IPv4Address::Parse("198.18.1.2"), 7);
  router.Add(*net::IPv4Address::Parse("198.18.1.3"), 9);
  std::vector<tun::Packet> batch{
      Packet("198.18.9.1", "198.18.1.3", 1), Packet("198.18.9.1", "198.18.1.2", 2),
      Packet("198.18.9.1", "198.18.1.4", 3),                              // no tunnel
      Packet("198.18.9.1", "198.18.1.3", 4), tun::Packet{0x60, 0, 0, 0},  // not IPv4
      Packet("198.18.9.1", "198.18.1.2", 5),
  };
  PacketRouter::Sorted sorted = router.Sort(batch);
  // Tag 3 and the four-byte IPv6 packet.
  EXPECT_EQ(sorted.unrouted, 2u);
  ASSERT_EQ(sorted.deliveries.size(), 2u);
  auto tags = [](const PacketRouter::Delivery& d) {
    std::vector<int> t;
    for (const auto& p : d.packets) t.push_back(p[20]);
    return t;
  };
  // Deliveries follow each tunnel's first packet in the batch, not the id or the order of Add: tag
  // 1 goes to tunnel 9, so 9 precedes 7.
  EXPECT_EQ(sorted.deliveries[0].id, 9u);
  EXPECT_EQ(tags(sorted.deliveries[0]), (std::vector<int>{1, 4}));
  EXPECT_EQ(sorted.deliveries[1].id, 7u);
  EXPECT_EQ(tags(sorted.deliveries[1]), (std::vector<int>{2, 5}));
}

TEST(PacketRouter, ARouteEndsOnlyForTheTunnelThatHoldsIt) {
  PacketRouter router;
  const auto address = *net::IPv4Address::Parse("198.18.1.2");
  router.Add(address, 1);
  router.Add(address, 2);  // the address went to a newer tunnel
  // A late removal by the old tunnel must leave the newer route alone, which is why Remove takes
  // the id too.
  router.Remove(address, 1);
  EXPECT_EQ(router.Find(U("198.18.1.2")), 2u);
  router.Remove(address, 2);
  EXPECT_FALSE(router.Find(U("198.18.1.2")));
  EXPECT_EQ(router.Size(), 0u);
}

TEST(PacketRouter, WhatAClientMaySendIntoTheDevice) {
  const PeerAddresses peers{U("198.18.1.0"), U("255.255.255.0"), U("198.18.1.1")};
  const std::uint32_t own = U("198.18.1.2");
  struct Case {
    const char* name;
    tun::Packet packet;
    bool closed;  // clients may not reach each other
    Inbound verdict;
  };
  const Case cases[] = {
      {"to the world", Packet("198.18.1.2", "198.18.9.1"), true, Inbound::kPass},
      {"to the server's tunnel address", Packet("198.18.1.2", "198.18.1.1"), true, Inbound::kPass},
      {"to another client", Packet("198.18.1.2", "198.18.1.3"), true, Inbound::kClientToClient},
      {"to another client, when allowed", Packet("198.18.1.2", "198.18.1.3"), false, Inbound::kPass},
      {"another client's source address", Packet("198.18.1.3", "198.18.9.1"), true, Inbound::kForeignSource},
      {"a source outside the pool", Packet("198.18.9.9", "198.18.9.1"), false, Inbound::kForeignSource},
      {"a truncated header", tun::Packet{0x45, 0, 0}, true, Inbound::kForeignSource},
      {"IPv6", tun::Packet(40, 0x60), true, Inbound::kForeignSource},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckInbound(own, c.packet, c.closed ? std::optional(peers) : std::nullopt), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace vexlo::server
