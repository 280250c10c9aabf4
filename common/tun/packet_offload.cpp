// Splitting TCP super-packets, finishing checksums and planning coalesced writes.
#include "common/tun/packet_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace vexlo::tun {
namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::size_t kMinIPHeader = 20;
constexpr std::size_t kMinTCPHeader = 20;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::size_t kIPChecksumOffset = 10;

constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kACK = 0x10;
constexpr std::uint8_t kCWR = 0x80;

std::uint16_t Get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}
void Put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
void Put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  Put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

// Adds the carries back until the sum fits 16 bits. One pass may not be enough: 0x2fffe gives
// 0x10000, and then 1.
std::uint32_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// The TCP pseudo-header's sum for an IPv4 packet: addresses, protocol and TCP length.
std::uint32_t PseudoHeaderSum(std::span<const std::uint8_t> ip, std::size_t tcp_length) {
  // Bytes 12 to 19 are the source and destination addresses. The result is left unfolded, so that
  // ChecksumAdd can go on from it.
  std::uint32_t sum = ChecksumAdd(ip.subspan(12, 8));
  return sum + kProtocolTCP + static_cast<std::uint32_t>(tcp_length);
}

void SetIPChecksum(std::span<std::uint8_t> ip, std::size_t ip_header) {
  // The field is part of the header being summed, so it must be zero first. Call this after every
  // other change to the IP header.
  Put16(ip, kIPChecksumOffset, 0);
  Put16(ip, kIPChecksumOffset, ChecksumFinish(ChecksumAdd(ip.first(ip_header))));
}

// The facts about a TCP-over-IPv4 packet that splitting and coalescing need.
struct TCPv4 {
  // Both lengths are in bytes and include options; ParseTCPv4 returns them only when the packet
  // really holds that many.
  std::size_t ip_header = 0;
  std::size_t tcp_header = 0;
  std::size_t headers() const { return ip_header + tcp_header; }
};

// Checks lengths before the reads that depend on them. On success headers() is at most
// packet.size(), which callers rely on when they subtract the two as unsigned values. It does not
// verify checksums or the IP total length.
std::optional<TCPv4> ParseTCPv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinIPHeader || (packet[0] >> 4) != 4 || packet[9] != kProtocolTCP) return std::nullopt;
  TCPv4 facts;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  facts.ip_header = std::size_t{packet[0] & 0x0fu} * 4;
  if (facts.ip_header < kMinIPHeader || packet.size() < facts.ip_header + kMinTCPHeader) return std::nullopt;
  // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, which is 12 bytes of
  // options.
  facts.tcp_header = std::size_t{packet[facts.ip_header + 12]} / 16 * 4;
  if (facts.tcp_header < kMinTCPHeader || packet.size() < facts.headers()) return std::nullopt;
  return facts;
}

// Finishes a checksum the host left partial: the sum from start to the end, stored at
// start + offset. Zero is sent as 0xffff, as the kernel does (UDP reads a zero as "none").
Error FinishChecksum(std::vector<std::uint8_t>& packet, std::size_t start, std::size_t offset) {
  // start is compared first, so packet.size() - start cannot wrap in the second test.
  if (start > packet.size() || offset + 2 > packet.size() - start) return Error::New("checksum position outside the packet");
  std::span<std::uint8_t> bytes(packet);
  // The checksum field is not cleared first: it holds the pseudo-header sum the host left there,
  // and that must count in the result.
  std::uint16_t checksum = ChecksumFinish(ChecksumAdd(bytes.subspan(start)));
  Put16(bytes, start + offset, checksum == 0 ? 0xffff : checksum);
  return Error();
}

// Every check comes before the first append, so a failure leaves out as it was. Header lengths
// come from the packet itself; hdr_len in the offload header is not consulted.
Error SplitTCPv4(const OffloadHeader& header, std::span<const std::uint8_t> packet,
                 std::vector<std::vector<std::uint8_t>>& out) {
  auto facts = ParseTCPv4(packet);
  if (!facts) return Error::New("segmentation offload packet is not TCP over IPv4");
  if (header.gso_size == 0) return Error::New("segmentation offload packet without a segment size");
  const std::size_t headers = facts->headers();
  const std::size_t payload = packet.size() - headers;
  // Rounds up: 4051 payload bytes at 1348 each make 4 segments, the last with 7 bytes. A packet
  // without payload still gives one segment of headers only.
  const std::size_t segments = std::max<std::size_t>(1, (payload + header.gso_size - 1) / header.gso_size);
  const std::uint16_t id = Get16(packet, 4);
  const std::uint32_t seq = Get32(packet, facts->ip_header + 4);
  const std::uint8_t flags = packet[facts->ip_header + 13];
  out.reserve(out.size() + segments);
  for (std::size_t i = 0; i < segments; ++i) {
    const std::size_t offset = i * header.gso_size;
    const std::size_t size = std::min<std::size_t>(header.gso_size, payload - offset);
    std::vector<std::uint8_t>& segment = out.emplace_back(headers + size);
    std::memcpy(segment.data(), packet.data(), headers);
    std::memcpy(segment.data() + headers, packet.data() + headers + offset, size);
    std::span<std::uint8_t> ip(segment);
    std::span<std::uint8_t> tcp = ip.subspan(facts->ip_header);
    Put16(ip, 2, static_cast<std::uint16_t>(segment.size()));
    // The cast lets the id wrap from 0xffff to 0.
    Put16(ip, 4, static_cast<std::uint16_t>(id + i));
    // Must follow the length and id, which the header checksum covers.
    SetIPChecksum(ip, facts->ip_header);
    // The sum wraps modulo 2^32, as sequence numbers do: 0xfffff000 plus an offset of 4096 is 0.
    Put32(tcp, 4, seq + static_cast<std::uint32_t>(offset));
    std::uint8_t segment_flags = flags;
    // FIN and PSH belong to the end of the data; a FIN on an early segment would end the stream
    // before its remaining bytes. A single segment is both first and last and keeps all its flags.
    if (i + 1 < segments) segment_flags &= static_cast<std::uint8_t>(~(kFIN | kPSH));
    if (i > 0) segment_flags &= static_cast<std::uint8_t>(~kCWR);
    tcp[13] = segment_flags;
    Put16(tcp, kTCPChecksumOffset, 0);
    // Comes last because it covers the sequence number, flags and payload set above.
    Put16(tcp, kTCPChecksumOffset, ChecksumFinish(ChecksumAdd(tcp, PseudoHeaderSum(ip, tcp.size()))));
  }
  return Error();
}

// What must match between neighbouring segments for them to be one write.
bool SameStream(std::span<const std::uint8_t> a, const TCPv4& fa, std::span<const std::uint8_t> b, const TCPv4& fb) {
  // Tested first: with equal lengths one offset fits both packets, and the option comparison below
  // cannot run past the end of b.
  if (fa.ip_header != fb.ip_header || fa.tcp_header != fb.tcp_header) return false;
  // TOS, DF, TTL, protocol and addresses.
  if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8]) return false;
  if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) return false;
  auto ta = a.subspan(fa.ip_header), tb = b.subspan(fb.ip_header);
  // Ports, then ack number, then window, then the options.
  if (std::memcmp(ta.data(), tb.data(), 4) != 0 || std::memcmp(ta.data() + 8, tb.data() + 8, 4) != 0) return false;
  if (Get16(ta, 14) != Get16(tb, 14)) return false;
  return std::memcmp(ta.data() + kMinTCPHeader, tb.data() + kMinTCPHeader, fa.tcp_header - kMinTCPHeader) == 0;
}

// A packet that may be part of a run: a whole, unfragmented TCP/IPv4 segment without IP
// options, with payload, and no flags but ACK and PSH.
std::optional<TCPv4> Mergeable(std::span<const std::uint8_t> packet) {
  auto facts = ParseTCPv4(packet);
  if (!facts || facts->ip_header != kMinIPHeader) return std::nullopt;
  // The total length must equal the buffer, or trailing bytes would be merged as payload. The mask
  // 0x3fff covers the more-fragments bit and the fragment offset and lets DF (0x4000) through.
  if (Get16(packet, 2) != packet.size() || (Get16(packet, 6) & 0x3fff) != 0) return std::nullopt;
  // A bare ACK as the first of a run would give a segment size of zero.
  if (packet.size() == facts->headers()) return std::nullopt;
  const std::uint8_t flags = packet[facts->ip_header + 13];
  // ACK is required and PSH is optional: 0x18 passes, while 0x12 (SYN and ACK) does not.
  if ((flags & ~kPSH) != kACK) return std::nullopt;
  return facts;
}

}  // namespace

OffloadHeader ParseOffloadHeader(std::span<const std::uint8_t, kOffloadHeaderSize> bytes) {
  OffloadHeader header;
  header.flags = bytes[0];
  header.gso_type = bytes[1];
  // Copied without a byte swap, since the fields are in host order; memcpy also avoids any
  // alignment demand on the buffer.
  std::memcpy(&header.hdr_len, bytes.data() + 2, 2);
  std::memcpy(&header.gso_size, bytes.data() + 4, 2);
  std::memcpy(&header.csum_start, bytes.data() + 6, 2);
  std::memcpy(&header.csum_offset, bytes.data() + 8, 2);
  return header;
}

void PutOffloadHeader(const OffloadHeader& header, std::span<std::uint8_t, kOffloadHeaderSize> bytes) {
  bytes[0] = header.flags;
  bytes[1] = header.gso_type;
  std::memcpy(bytes.data() + 2, &header.hdr_len, 2);
  std::memcpy(bytes.data() + 4, &header.gso_size, 2);
  std::memcpy(bytes.data() + 6, &header.csum_start, 2);
  std::memcpy(bytes.data() + 8, &header.csum_offset, 2);
}

// Each call takes its first byte as the high half of a word, so data summed in several calls must
// be cut at even offsets. The sum passed in is already in network order and joins only after the
// swap.
std::uint32_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  // The one's-complement sum does not depend on byte order (RFC 1071, 2.B): add the bytes as
  // the machine's own 32-bit words, fold, and swap the 16-bit result to network order once.
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    acc += word;
  }
  // Zero to three bytes remain here: a half word if there are two or more, then perhaps one odd
  // byte.
  if (i + 2 <= bytes.size()) {
    std::uint16_t half;
    std::memcpy(&half, bytes.data() + i, sizeof half);
    acc += half;
    i += 2;
  }
  if (i < bytes.size()) {
    // The last odd byte is the high byte of a network-order word padded with zero.
    const std::uint8_t pair[2] = {bytes[i], 0};
    std::uint16_t half;
    std::memcpy(&half, pair, sizeof half);
    acc += half;
  }
  // The first pass can carry out of 32 bits once more, and the second adds that carry back.
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  auto folded = static_cast<std::uint16_t>(Fold(static_cast<std::uint32_t>((acc & 0xffff) + (acc >> 16))));
  // Bytes 0x12 0x34 load as 0x3412 on a little-endian machine, and the swap restores 0x1234.
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  return sum + folded;
}

std::uint16_t ChecksumFinish(std::uint32_t sum) { return static_cast<std::uint16_t>(~Fold(sum)); }

Error Split(const OffloadHeader& header, std::span<const std::uint8_t> packet,
            std::vector<std::vector<std::uint8_t>>& out) {
  // The ECN bit only qualifies the type, so 0x81 is handled as type 1.
  const std::uint8_t type = header.gso_type & static_cast<std::uint8_t>(~OffloadHeader::kGsoEcn);
  if (type == OffloadHeader::kGsoTcpV4) return SplitTCPv4(header, packet, out);
  if (type != OffloadHeader::kGsoNone) return Error::New("unsupported segmentation offload type " + std::to_string(type));
  // The checksum is finished in a copy, so the input is not changed and a failure appends nothing.
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  if (header.flags & OffloadHeader::kNeedsChecksum) {
    if (Error error = FinishChecksum(copy, header.csum_start, header.csum_offset)) return error;
  }
  out.push_back(std::move(copy));
  return Error();
}

// One greedy pass: each packet either extends the newest run or opens another. Older runs are not
// reopened, so the order of the batch is kept and the runs cover it without gaps.
std::vector<CoalescedRun> PlanCoalescing(std::span<const std::span<const std::uint8_t>> packets) {
  std::vector<CoalescedRun> runs;
  std::optional<TCPv4> head_facts;  // the current run's first segment, when it may grow
  std::size_t total = 0;            // the current run's bytes
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::span<const std::uint8_t> packet = packets[i];
    auto facts = Mergeable(packet);
    if (head_facts && facts) {
      const CoalescedRun& run = runs.back();
      std::span<const std::uint8_t> head = packets[run.first];
      std::span<const std::uint8_t> last = packets[run.first + run.count - 1];
      const std::size_t segment = head.size() - head_facts->headers();
      // Using the first segment's header length for the last one is correct, because SameStream
      // let it join only with equal lengths.
      const std::size_t last_payload = last.size() - head_facts->headers();
      const std::size_t payload = packet.size() - facts->headers();
      // The addition wraps in 32 bits, so a run may cross the end of the sequence space.
      const bool follows = Get32(packet, facts->ip_header + 4) ==
                           Get32(last, head_facts->ip_header + 4) + static_cast<std::uint32_t>(last_payload);
      // A shorter or pushed segment ends the run: anything after it would shift the cuts at
      // multiples of the segment size, or leave PSH in the middle.
      const bool last_open = last_payload == segment && (last[head_facts->ip_header + 13] & kPSH) == 0;
      // total counts the shared headers once, so the limit applies to the merged packet. Comparing
      // with the head alone is enough, as every member already equals it in these fields.
      if (last_open && follows && payload <= segment && total + payload <= kMaxOffloadPacket &&
          runs.back().count < kMaxCoalescedSegments &&
          SameStream(head, *head_facts, packet, *facts)) {
        ++runs.back().count;
        total += payload;
        continue;
      }
    }
    runs.push_back({i, 1});
    // Empty for a packet that cannot be merged, which makes the next packet open its own run.
    head_facts = facts;
    total = packet.size();
  }
  return runs;
}

std::size_t BuildCoalescedHeaders(std::span<const std::span<const std::uint8_t>> packets, const CoalescedRun& run,
                                  std::span<std::uint8_t, kMaxCoalescedHeaders> headers, OffloadHeader& offload) {
  std::span<const std::uint8_t> head = packets[run.first];
  std::span<const std::uint8_t> last = packets[run.first + run.count - 1];
  const TCPv4 facts = *ParseTCPv4(head);
  const std::size_t length = facts.headers();  // at most kMaxCoalescedHeaders: no IP options in a run
  std::size_t total = length;
  for (std::size_t i = run.first; i < run.first + run.count; ++i) total += packets[i].size() - length;
  std::memcpy(headers.data(), head.data(), length);
  std::span<std::uint8_t> ip = headers.first(length);
  std::span<std::uint8_t> tcp = ip.subspan(facts.ip_header);
  Put16(ip, 2, static_cast<std::uint16_t>(total));
  SetIPChecksum(ip, facts.ip_header);
  tcp[13] |= static_cast<std::uint8_t>(last[facts.ip_header + 13] & kPSH);
  // The device finishes the checksum over the whole run from this partial sum.
  Put16(tcp, kTCPChecksumOffset, static_cast<std::uint16_t>(Fold(PseudoHeaderSum(ip, total - facts.ip_header))));
  offload = OffloadHeader{};
  offload.flags = OffloadHeader::kNeedsChecksum;
  offload.gso_type = OffloadHeader::kGsoTcpV4;
  offload.hdr_len = static_cast<std::uint16_t>(length);
  offload.gso_size = static_cast<std::uint16_t>(head.size() - length);
  offload.csum_start = static_cast<std::uint16_t>(facts.ip_header);
  offload.csum_offset = static_cast<std::uint16_t>(kTCPChecksumOffset);
  return length;
}

}  // namespace vexlo::tun
