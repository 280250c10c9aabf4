// The Congestion Experienced mark: set only on ECN-capable packets, the IPv4 header checksum
// still valid afterwards, nothing else of the packet changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/aqm/ecn.h"

namespace vexlo::aqm {
namespace {

// The one's complement sum of the IPv4 header: 0xffff for a header whose checksum is right.
std::uint16_t HeaderSum(const std::vector<std::uint8_t>& p) {
  std::uint32_t sum = 0;
  const std::size_t length = std::size_t{p[0] & 0x0fu} * 4;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// A TCP/IPv4 packet from 198.18.0.2 to 198.18.0.1 with the given TOS byte, its checksum set.
std::vector<std::uint8_t> Ipv4(std::uint8_t tos, std::uint8_t ttl = 64) {
  std::vector<std::uint8_t> p = {0x45, tos, 0x00, 0x28, 0x1c, 0x46, 0x40, 0x00, ttl, 0x06, 0x00, 0x00,
                                 198,  18,  0,    2,    198,  18,   0,    1};
  p.resize(40, 0xab);  // the TCP header, not looked at
  const std::uint16_t sum = HeaderSum(p);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(checksum >> 8);
  p[11] = static_cast<std::uint8_t>(checksum & 0xff);
  return p;
}

TEST(Ecn, Ipv4MarkKeepsTheChecksumValid) {
  struct Case {
    const char* name;
    std::uint8_t tos;
    std::uint8_t ttl;
    bool marked;
    std::uint8_t tos_after;
  };
  const Case cases[] = {
      {"ECT(0)", 0x02, 64, true, 0x03},
      {"ECT(1)", 0x01, 64, true, 0x03},
      {"ECT(0) with a DSCP", 0xb8 | 0x02, 64, true, 0xbb},
      {"ECT(0) with the TOS and TTL bytes near all ones", 0xfe, 0xff, true, 0xff},
      {"already CE: left as it is", 0x03, 64, true, 0x03},
      {"not ECN-capable: not marked", 0x00, 64, false, 0x00},
      {"not ECN-capable with a DSCP", 0xb8, 64, false, 0xb8},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> packet = Ipv4(c.tos, c.ttl);
    const std::vector<std::uint8_t> before = packet;
    ASSERT_EQ(HeaderSum(packet), 0xffff) << c.name;
    EXPECT_EQ(MarkCongestion(packet), c.marked) << c.name;
    EXPECT_EQ(packet[1], c.tos_after) << c.name;
    EXPECT_EQ(HeaderSum(packet), 0xffff) << c.name << ": checksum";
    for (std::size_t i = 0; i < packet.size(); ++i) {
      if (i == 1 || i == 10 || i == 11) continue;
      EXPECT_EQ(packet[i], before[i]) << c.name << ": byte " << i;
    }
  }
}

TEST(Ecn, Ipv6MarkSetsTheTrafficClassEcnBits) {
  // Traffic class 0xb9 (DSCP 46, ECT(1)) spans byte 0's low half and byte 1's high half.
  std::vector<std::uint8_t> p(60, 0);
  p[0] = 0x6b;
  p[1] = 0x91;  // traffic class low half 9 (ECN 01), flow label high half 1
  EXPECT_TRUE(MarkCongestion(p));
  EXPECT_EQ(p[0], 0x6b);
  EXPECT_EQ(p[1], 0xb1);  // ECN 11, flow label untouched

  std::vector<std::uint8_t> not_ect(60, 0);
  not_ect[0] = 0x6b;
  not_ect[1] = 0x81;
  EXPECT_FALSE(MarkCongestion(not_ect));
  EXPECT_EQ(not_ect[1], 0x81);
}

TEST(Ecn, WhatIsNotAWholeIpHeaderIsLeftAlone) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x45, 0x02, 0x00},                           // IPv4, cut short
      {0x46, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    // IHL 6 (24 bytes) in 20
       0, 0, 0, 0, 0, 0, 0, 0},
      {0x44, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    // IHL below 5
       0, 0, 0, 0, 0, 0, 0, 0},
      std::vector<std::uint8_t>(39, 0x61),          // IPv6, cut short
      std::vector<std::uint8_t>(60, 0x52),          // neither version
  };
  for (std::vector<std::uint8_t> packet : cases) {
    const std::vector<std::uint8_t> before = packet;
    EXPECT_FALSE(MarkCongestion(packet)) << packet.size();
    EXPECT_EQ(packet, before);
  }
}

}  // namespace
}  // namespace vexlo::aqm
