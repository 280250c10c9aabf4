/*
 * Checks the offload code on packets built in memory, with no device. Segment describes one TCP
 * segment by its fields and Build turns it into bytes, using checksum code of its own so that a
 * mistake in the tested sums cannot cancel itself out. The split tests feed one large built packet
 * to Split and compare each piece with values worked out from the Segment. The coalescing tests go
 * the other way: Stream makes consecutive segments, Plan builds them and hands views of them to
 * PlanCoalescing. The last test joins both directions, merging a run and splitting it back into
 * the same bytes.
 */
#include "common/tun/packet_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexlo::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits of the flags byte, which sits at offset 13 of the TCP header.
constexpr std::uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10, kURG = 0x20, kCWR = 0x80;

// A TCP segment over IPv4 with valid checksums; the fields tests change are public.
struct Segment {
  std::uint32_t source = 0xc6120002;       // 198.18.0.2
  std::uint32_t destination = 0xc6120001;  // 198.18.0.1
  std::uint16_t source_port = 40000, destination_port = 5201;
  std::uint32_t seq = 1000, ack = 77;
  std::uint8_t flags = kACK;
  std::uint16_t window = 500;
  std::uint16_t id = 10;
  std::uint8_t ttl = 64;
  // The whole 16-bit flags and offset word: 0x4000 is DF, 0x2000 is more fragments, and the low 13
  // bits are the fragment offset in units of 8 bytes.
  std::uint16_t fragment = 0x4000;  // DF
  // Both option lists must be a multiple of 4 bytes and at most 40 bytes long, because the header
  // length fields count 4-byte words in 4 bits. Build does not pad them.
  Bytes ip_options;
  Bytes tcp_options;
  std::size_t payload = 0;
  std::uint8_t fill = 0;  // payload byte i is fill + i (mod 256) plus the sequence offset

  // Lays out the IP header, TCP header and payload in a zeroed buffer. The two checksums come last
  // because they cover the other fields, and TCPChecksum reads the header length and addresses
  // back out of the packet.
  Bytes Build() const {
    const std::size_t ip_header = 20 + ip_options.size(), tcp_header = 20 + tcp_options.size();
    Bytes p(ip_header + tcp_header + payload);
    auto put16 = [&](std::size_t at, std::uint32_t v) {
      p[at] = static_cast<std::uint8_t>(v >> 8);
      p[at + 1] = static_cast<std::uint8_t>(v);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      put16(at, v >> 16);
      put16(at + 2, v & 0xffff);
    };
    // Version 4 in the high half, header length in words in the low half: 20 bytes give 0x45, and
    // 4 bytes of options make it 0x46.
    p[0] = static_cast<std::uint8_t>(0x40 | (ip_header / 4));
    put16(2, static_cast<std::uint32_t>(p.size()));
    put16(4, id);
    put16(6, fragment);
    p[8] = ttl;
    p[9] = 6;
    put32(12, source);
    put32(16, destination);
    std::copy(ip_options.begin(), ip_options.end(), p.begin() + 20);
    const std::size_t t = ip_header;
    put16(t, source_port);
    put16(t + 2, destination_port);
    put32(t + 4, seq);
    put32(t + 8, ack);
    // The TCP header length in words goes in the high half of the byte: 32 bytes are 8 words, so
    // 0x80.
    p[t + 12] = static_cast<std::uint8_t>((tcp_header / 4) << 4);
    p[t + 13] = flags;
    put16(t + 14, window);
    std::copy(tcp_options.begin(), tcp_options.end(), p.begin() + static_cast<std::ptrdiff_t>(t + 20));
    // The value follows the sequence number, so consecutive segments continue one pattern, and a
    // payload cut at a slightly wrong offset shows up as different bytes.
    for (std::size_t i = 0; i < payload; ++i) p[t + tcp_header + i] = static_cast<std::uint8_t>(fill + seq + i);
    // Bytes 10 and 11 are still zero here, as the sum requires; filling them in earlier would
    // spoil it.
    put16(10, Checksum(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ip_header))));
    put16(t + 16, TCPChecksum(p));
    return p;
  }

  // A plain 16-bit one's-complement sum, independent of the code under test.
  static std::uint16_t Checksum(const Bytes& bytes, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      // An odd last byte counts as the high half of a word whose low half is zero.
      sum += static_cast<std::uint32_t>(bytes[i] << 8) + (i + 1 < bytes.size() ? bytes[i + 1] : 0);
      // Folding the carry back in at every step keeps the sum within 16 bits, so a 64 KiB packet
      // cannot overflow it.
      sum = (sum & 0xffff) + (sum >> 16);
    }
    // Over data that already holds its correct checksum the folded sum is 0xffff, so the result is
    // 0. ExpectValidChecksums relies on this for the IP header.
    return static_cast<std::uint16_t>(~sum & 0xffff);
  }
  // The TCP checksum the packet should carry (its own checksum field taken as zero).
  static std::uint16_t TCPChecksum(const Bytes& p) {
    const std::size_t ip_header = std::size_t{p[0] & 0x0fu} * 4;
    // The pseudo-header is 12 bytes: both addresses (bytes 12 to 19 of the IP header), a zero,
    // protocol 6 and the TCP length. The length comes from the buffer's size, not from the
    // packet's total length field.
    Bytes pseudo(p.begin() + 12, p.begin() + 20);
    const std::size_t length = p.size() - ip_header;
    pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    pseudo.insert(pseudo.end(), p.begin() + static_cast<std::ptrdiff_t>(ip_header), p.end());
    // The TCP header starts at index 12, after the pseudo-header, and its checksum is at offset
    // 16, so bytes 28 and 29 are cleared.
    pseudo[12 + 16] = pseudo[12 + 17] = 0;
    return Checksum(pseudo);
  }
};

std::uint16_t Field16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
std::uint32_t Field32(const Bytes& p, std::size_t at) {
  return (std::uint32_t{Field16(p, at)} << 16) | Field16(p, at + 2);
}

// Both checksums of p hold, recomputed from scratch.
void ExpectValidChecksums(const Bytes& p, const std::string& where) {
  const std::size_t ip_header = std::size_t{p[0] & 0x0fu} * 4;
  EXPECT_EQ(Segment::Checksum(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ip_header))), 0) << where;
  EXPECT_EQ(Field16(p, ip_header + 16), Segment::TCPChecksum(p)) << where;
}

// A super-packet as the kernel hands it over: one header, checksum left partial.
Bytes SuperPacket(Segment s) {
  Bytes p = s.Build();
  const std::size_t t = std::size_t{p[0] & 0x0fu} * 4;
  p[t + 16] = 0x12;  // anything: splitting computes every segment's checksum afresh
  p[t + 17] = 0x34;
  return p;
}

// Describes p as a TCP super-packet. hdr_len stays 0, so the tests using this header expect Split
// to find the header length in the packet itself.
OffloadHeader GsoHeader(std::uint16_t gso_size, const Bytes& p) {
  OffloadHeader h;
  h.flags = OffloadHeader::kNeedsChecksum;
  h.gso_type = OffloadHeader::kGsoTcpV4;
  h.gso_size = gso_size;
  h.csum_start = static_cast<std::uint16_t>((p[0] & 0x0f) * 4);
  h.csum_offset = 16;
  return h;
}

TEST(PacketOffload, HeaderRoundTripsInHostOrder) {
  // The values follow the field order: flags, GSO type, hdr_len, gso_size, csum_start,
  // csum_offset.
  OffloadHeader h{OffloadHeader::kNeedsChecksum, OffloadHeader::kGsoTcpV4 | OffloadHeader::kGsoEcn, 52, 1348, 20, 16};
  std::array<std::uint8_t, kOffloadHeaderSize> bytes{};
  PutOffloadHeader(h, bytes);
  // Raw bytes are compared for the two one-byte fields; the 16-bit fields are laid out in host
  // order, so they are checked through the parser instead.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0x81);
  OffloadHeader back = ParseOffloadHeader(bytes);
  EXPECT_EQ(back.hdr_len, 52);
  EXPECT_EQ(back.gso_size, 1348);
  EXPECT_EQ(back.csum_start, 20);
  EXPECT_EQ(back.csum_offset, 16);
}

TEST(PacketOffload, SplitsTCPSuperPackets) {
  // Two NOPs, then a timestamp option (kind 8, length 10): 12 bytes in all, which keeps the TCP
  // header a multiple of 4.
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
  struct Case {
    std::string name;
    std::size_t payload;
    std::uint16_t gso_size;
    std::uint8_t flags;
    Bytes ip_options;
    Bytes tcp_options;
    std::size_t segments;
  };
  // The last column is the payload divided by gso_size, rounded up. In the last row 65,483 bytes
  // at 1347 each give 48 full segments and one of 827, and with 52 bytes of headers the packet is
  // exactly kMaxOffloadPacket long.
  const Case cases[] = {
      {"exact multiple", 4 * 1360, 1360, kACK, {}, {}, 4},
      {"odd last segment", 3 * 1348 + 7, 1348, kACK, {}, timestamps, 4},
      {"PSH and FIN only on the last", 2 * 1000 + 1, 1000, kACK | kPSH | kFIN, {}, {}, 3},
      {"CWR only on the first", 3 * 500, 500, kACK | kCWR, {}, {}, 3},
      {"IP options copied to every segment", 2 * 600 + 99, 600, kACK | kPSH, {1, 1, 1, 0}, timestamps, 3},
      {"shorter than one segment", 999, 1360, kACK | kPSH, {}, {}, 1},
      {"odd segment size", 65535 - 52, 1347, kACK, {}, timestamps, 49},
  };
  for (const Case& c : cases) {
    Segment s;
    // In the last case the fifth segment starts at offset 4 x 1347 = 5388; the wrap comes after
    // 4096 bytes, so its sequence number must be 1292.
    s.seq = 0xfffff000;  // the sequence numbers wrap inside the packet
    // The third segment's id is therefore 0.
    s.id = 0xfffe;       // and so do the IP ids
    s.flags = c.flags;
    s.payload = c.payload;
    s.ip_options = c.ip_options;
    s.tcp_options = c.tcp_options;
    Bytes super = SuperPacket(s);
    std::vector<Bytes> out{Bytes{9}};  // split appends
    ASSERT_FALSE(Split(GsoHeader(c.gso_size, super), super, out)) << c.name;
    // One more than the segments, for the entry placed in out beforehand. The assertion stops the
    // test here, so the indexing below stays in range.
    ASSERT_EQ(out.size(), 1 + c.segments) << c.name;
    const std::size_t ip_header = 20 + c.ip_options.size(), headers = ip_header + 20 + c.tcp_options.size();
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.segments; ++i) {
      const Bytes& seg = out[1 + i];
      const std::string where = c.name + ", segment " + std::to_string(i);
      const bool first = i == 0, last = i + 1 == c.segments;
      // The last segment takes what is left: 7 bytes of 3 x 1348 + 7, or a full gso_size when the
      // payload divides evenly.
      const std::size_t size = last ? c.payload - offset : c.gso_size;
      ASSERT_EQ(seg.size(), headers + size) << where;
      EXPECT_EQ(Field16(seg, 2), seg.size()) << where;
      EXPECT_EQ(Field16(seg, 4), static_cast<std::uint16_t>(s.id + i)) << where;
      EXPECT_EQ(Field32(seg, ip_header + 4), static_cast<std::uint32_t>(s.seq + offset)) << where;
      std::uint8_t flags = c.flags;
      // A packet that yields a single segment is both first and last, so it keeps all its flags.
      if (!last) flags &= static_cast<std::uint8_t>(~(kPSH | kFIN));
      if (!first) flags &= static_cast<std::uint8_t>(~kCWR);
      EXPECT_EQ(seg[ip_header + 13], flags) << where;
      EXPECT_TRUE(std::equal(seg.begin() + static_cast<std::ptrdiff_t>(headers), seg.end(),
                             super.begin() + static_cast<std::ptrdiff_t>(headers + offset)))
          << where;
      ExpectValidChecksums(seg, where);
      offset += size;
    }
  }
}

TEST(PacketOffload, FinishesPartialChecksumsOfSinglePackets) {
  Segment s;
  s.payload = 333;  // odd, so the sum ends on a half word
  Bytes valid = s.Build();
  Bytes partial = valid;
  // The kernel leaves the pseudo-header sum, not inverted, in the checksum field.
  const std::uint16_t wanted = Field16(valid, 36);
  Bytes pseudo_only(valid.begin() + 12, valid.begin() + 20);
  // The TCP length is 20 + 333 = 353, or 0x0161, written as 0x01 and 353 - 256 = 97.
  pseudo_only.insert(pseudo_only.end(), {0, 6, 0x01, static_cast<std::uint8_t>(20 + 333 - 256)});
  // Checksum returns the inverted sum; inverting it again gives the plain sum that a partial
  // checksum holds.
  const std::uint16_t pseudo = static_cast<std::uint16_t>(~Segment::Checksum(pseudo_only));
  partial[36] = static_cast<std::uint8_t>(pseudo >> 8);
  partial[37] = static_cast<std::uint8_t>(pseudo);
  OffloadHeader h;
  h.flags = OffloadHeader::kNeedsChecksum;
  h.csum_start = 20;
  h.csum_offset = 16;
  std::vector<Bytes> out;
  ASSERT_FALSE(Split(h, partial, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Field16(out[0], 36), wanted);
  EXPECT_EQ(out[0], valid);

  // Without the flag a packet passes untouched, whatever its checksum says.
  out.clear();
  ASSERT_FALSE(Split(OffloadHeader{}, partial, out));
  EXPECT_EQ(out, std::vector<Bytes>{partial});
}

TEST(PacketOffload, RefusesWhatItCannotSplit) {
  Segment s;
  s.payload = 3000;
  const Bytes super = SuperPacket(s);
  Bytes udp = super;
  udp[9] = 17;
  struct Case {
    std::string name;
    OffloadHeader header;
    Bytes packet;
    std::string error;
  };
  OffloadHeader tcp6 = GsoHeader(1000, super);
  tcp6.gso_type = 4;
  OffloadHeader udp4 = GsoHeader(1000, super);
  udp4.gso_type = 3;
  OffloadHeader outside;
  outside.flags = OffloadHeader::kNeedsChecksum;
  // A checksum takes two bytes, but one starting at the packet's last byte would reach one byte
  // past the end.
  outside.csum_start = static_cast<std::uint16_t>(super.size() - 1);
  outside.csum_offset = 0;
  const Case cases[] = {
      {"TCP over IPv6", tcp6, super, "unsupported segmentation offload type 4"},
      {"UDP", udp4, super, "unsupported segmentation offload type 3"},
      {"no segment size", GsoHeader(0, super), super, "segmentation offload packet without a segment size"},
      {"not TCP", GsoHeader(1000, super), udp, "segmentation offload packet is not TCP over IPv4"},
      {"truncated TCP header", GsoHeader(1000, super), Bytes(super.begin(), super.begin() + 30),
       "segmentation offload packet is not TCP over IPv4"},
      {"checksum outside the packet", outside, super, "checksum position outside the packet"},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> out;
    Error error = Split(c.header, c.packet, out);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error.Message(), c.error) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// A stream of n segments following s, each with payload bytes, ids counting up.
std::vector<Segment> Stream(Segment s, std::size_t n, std::size_t payload) {
  std::vector<Segment> out;
  // Each sequence number is the previous one plus its payload: with the defaults and 1360 bytes
  // they are 1000, 2360, 3720 and 5080.
  for (std::size_t i = 0; i < n; ++i) {
    s.payload = payload;
    out.push_back(s);
    s.seq += static_cast<std::uint32_t>(payload);
    ++s.id;
  }
  return out;
}

// Returns the runs of the built segments. With built, the packets stay with the caller, who can
// then take views of them; it should be empty, since packets already in it would be planned too.
std::vector<CoalescedRun> Plan(const std::vector<Segment>& segments, std::vector<Bytes>* built = nullptr) {
  std::vector<Bytes> local;
  std::vector<Bytes>& packets = built ? *built : local;
  for (const Segment& s : segments) packets.push_back(s.Build());
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  return PlanCoalescing(views);
}

TEST(PacketOffload, PlansCoalescedRuns) {
  using Runs = std::vector<CoalescedRun>;
  const Segment base;
  struct Case {
    std::string name;
    std::function<void(std::vector<Segment>&)> change;  // applied to a stream of 4 x 1360
    Runs runs;
  };
  // Each run is {first, count}. Where a change alters a payload size, the later sequence numbers
  // move with it, so that the stream stays contiguous and the rule under test is what ends the
  // run.
  const Case cases[] = {
      {"one stream", [](auto&) {}, {{0, 4}}},
      {"shorter last segment", [](auto& s) { s[3].payload = 100; }, {{0, 4}}},
      {"PSH on the last", [](auto& s) { s[3].flags |= kPSH; }, {{0, 4}}},
      {"PSH ends a run", [](auto& s) { s[1].flags |= kPSH; }, {{0, 2}, {2, 2}}},
      {"shorter segment ends a run",
       [](auto& s) {
         s[1].payload = 100;
         s[2].seq = s[1].seq + 100;
         s[3].seq = s[2].seq + 1360;
       },
       {{0, 2}, {2, 2}}},
      {"larger segment than the first", [](auto& s) { s[0].payload = 1000;
         // Segment 1 now starts at 2000, right after the 1000 bytes of segment 0, so its larger
         // size is the sole reason it cannot join.
         for (int i = 1; i < 4; ++i) s[i].seq -= 360;
       },
       {{0, 1}, {1, 3}}},
      {"other flow", [](auto& s) { s[2].source_port = 40001; }, {{0, 2}, {2, 1}, {3, 1}}},
      {"other destination", [](auto& s) { s[2].destination = 0xc6120003; }, {{0, 2}, {2, 1}, {3, 1}}},
      {"gap in the sequence", [](auto& s) { s[2].seq += 1;
         // Segment 3 moves too, so it still follows segment 2 and the two form a run. In the cases
         // that change segment 2 alone, segment 3 matches neither neighbour and stands by itself.
         s[3].seq += 1; }, {{0, 2}, {2, 2}}},
      {"retransmission", [](auto& s) { s[2].seq = s[1].seq; }, {{0, 2}, {2, 1}, {3, 1}}},
      {"other ack", [](auto& s) { s[2].ack += 1;
         s[3].ack += 1; }, {{0, 2}, {2, 2}}},
      {"other window", [](auto& s) { s[1].window = 501; }, {{0, 1}, {1, 1}, {2, 2}}},
      {"other TTL", [](auto& s) { s[3].ttl = 63; }, {{0, 3}, {3, 1}}},
      {"other TCP options", [](auto& s) { s[2].tcp_options = {1, 1, 8, 10, 0, 0, 0, 6, 0, 0, 0, 9}; },
       {{0, 2}, {2, 1}, {3, 1}}},
      {"SYN", [](auto& s) { s[1].flags |= kSYN; }, {{0, 1}, {1, 1}, {2, 2}}},
      {"RST", [](auto& s) { s[1].flags = kRST | kACK; }, {{0, 1}, {1, 1}, {2, 2}}},
      {"URG", [](auto& s) { s[1].flags |= kURG; }, {{0, 1}, {1, 1}, {2, 2}}},
      {"FIN", [](auto& s) { s[3].flags |= kFIN; }, {{0, 3}, {3, 1}}},
      {"CWR", [](auto& s) { s[0].flags |= kCWR; }, {{0, 1}, {1, 3}}},
      {"IP options", [](auto& s) { s[0].ip_options = {1, 1, 1, 0}; }, {{0, 1}, {1, 3}}},
      {"more fragments", [](auto& s) { s[1].fragment = 0x2000; }, {{0, 1}, {1, 1}, {2, 2}}},
      {"fragment offset", [](auto& s) { s[1].fragment = 0x0010; }, {{0, 1}, {1, 1}, {2, 2}}},
      {"without DF", [](auto& s) { s[2].fragment = 0;
         s[3].fragment = 0; }, {{0, 2}, {2, 2}}},
      {"pure ack", [](auto& s) { s[0].payload = 0;
         // Segment 1 takes over sequence number 1000, so it does follow the empty segment; the
         // missing payload is what keeps segment 0 apart.
         for (int i = 1; i < 4; ++i) s[i].seq -= 1360;
       },
       {{0, 1}, {1, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<Segment> stream = Stream(base, 4, 1360);
    c.change(stream);
    EXPECT_EQ(Plan(stream), c.runs) << c.name;
  }
}

TEST(PacketOffload, PlanKeepsWritesWithinLimits) {
  // 40 bytes of headers and 48 payloads of 1360 bytes make 65,320 bytes; a 49th does not fit.
  EXPECT_EQ(Plan(Stream(Segment{}, 50, 1360)), (std::vector<CoalescedRun>{{0, 48}, {48, 2}}));
  // Small segments are bounded by their number.
  EXPECT_EQ(Plan(Stream(Segment{}, 70, 10)), (std::vector<CoalescedRun>{{0, kMaxCoalescedSegments}, {64, 6}}));
  // A packet that is not IPv4 at all, or is cut short, stands alone.
  std::vector<Bytes> odd = {Bytes{0x60, 0, 0, 0}, Bytes(10, 0x45)};
  // The first has version 6 in its top half byte; the second looks like IPv4 but has 10 bytes,
  // less than the smallest header.
  std::vector<std::span<const std::uint8_t>> views(odd.begin(), odd.end());
  EXPECT_EQ(PlanCoalescing(views), (std::vector<CoalescedRun>{{0, 1}, {1, 1}}));
}

// What the device makes of a coalesced write is what the sender sent: splitting the merged
// packet at its segment size gives back the original segments, byte for byte. Also with the
// longest TCP header (40 bytes of options), whose merged headers fill the whole buffer.
TEST(PacketOffload, CoalescedRunSplitsBackIntoItsSegments) {
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
  // 28 NOPs and 12 bytes of timestamps make 40 bytes of options, so the headers come to 20 + 60 =
  // 80 bytes, exactly kMaxCoalescedHeaders.
  Bytes longest(28, 1);  // NOPs before the timestamps
  longest.insert(longest.end(), timestamps.begin(), timestamps.end());
  const struct {
    Bytes options;
    std::size_t last;
  } cases[] = {{timestamps, 1348}, {timestamps, 17}, {longest, 1348}, {longest, 17}};
  for (const auto& c : cases) {
    const std::size_t last = c.last, length_wanted = 40 + c.options.size();
    SCOPED_TRACE(length_wanted);
    Segment s;
    s.tcp_options = c.options;
    std::vector<Segment> stream = Stream(s, 5, 1348);
    // Nothing follows the last segment, so its size can change without moving any sequence number.
    stream.back().payload = last;
    stream.back().flags |= kPSH;
    std::vector<Bytes> packets;
    const auto runs = Plan(stream, &packets);
    ASSERT_EQ(runs, (std::vector<CoalescedRun>{{0, 5}}));
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    std::array<std::uint8_t, kMaxCoalescedHeaders> headers{};
    OffloadHeader offload;
    const std::size_t length = BuildCoalescedHeaders(views, runs[0], headers, offload);
    ASSERT_EQ(length, length_wanted);
    EXPECT_EQ(offload.gso_type, OffloadHeader::kGsoTcpV4);
    EXPECT_EQ(offload.flags, OffloadHeader::kNeedsChecksum);
    EXPECT_EQ(offload.hdr_len, length_wanted);
    EXPECT_EQ(offload.gso_size, 1348);
    EXPECT_EQ(offload.csum_start, 20);
    EXPECT_EQ(offload.csum_offset, 16);
    const auto at = static_cast<std::ptrdiff_t>(length);
    Bytes merged(headers.begin(), headers.begin() + at);
    // Every packet in the run has headers of the same length as the merged ones, so one offset
    // skips them all.
    for (const Bytes& p : packets) merged.insert(merged.end(), p.begin() + at, p.end());
    EXPECT_EQ(Field16(merged, 2), merged.size());
    // Byte 33 is the TCP flags byte, 20 + 13. The first segment carries ACK alone; PSH has to come
    // from the last one.
    EXPECT_EQ(merged[33], kACK | kPSH);

    // The partial checksum is right: finishing it gives the merged packet's true checksum.
    OffloadHeader finish = offload;
    // With the GSO type cleared and the checksum flag kept, Split treats the merged packet as a
    // single one and finishes its checksum in place of cutting it.
    finish.gso_type = OffloadHeader::kGsoNone;
    std::vector<Bytes> whole;
    ASSERT_FALSE(Split(finish, merged, whole));
    ExpectValidChecksums(whole.at(0), "merged, last " + std::to_string(last));

    std::vector<Bytes> back;
    ASSERT_FALSE(Split(offload, merged, back));
    // Equality covers the IP ids as well: Split counts them up from the first, which matches
    // because Stream numbered the segments the same way.
    EXPECT_EQ(back, packets) << "last " << last;
  }
}

}  // namespace
}  // namespace vexlo::tun
