// Segmentation offload for a TUN device: the packet work behind large reads and writes.
//
// A device with segmentation offload puts a small header (virtio_net_hdr's layout) before each
// packet. A read may return one TCP "super-packet" of up to 64 KiB, which Split cuts into the
// MTU-sized IPv4 packets the wire carries; a packet whose checksum the host left for the device
// to finish gets it here. On the way in, PlanCoalescing finds runs of consecutive segments of
// one TCP stream in a batch, and BuildCoalescedHeaders gives the header that lets the device
// take such a run as one write. The code is pure (no device), so it builds and is tested on
// every platform; only the Linux adapter uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::tun {

// The per-packet offload header, in the host's byte order (the device's default).
struct OffloadHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // flags: finish the checksum at csum_start + csum_offset
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoEcn = 0x80;  // with a GSO type: the stream uses ECN

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;    // bytes of headers before the payload
  std::uint16_t gso_size = 0;   // payload bytes per segment
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
inline constexpr std::size_t kOffloadHeaderSize = 10;

// The largest packet a device with offload hands over or takes, header excluded.
inline constexpr std::size_t kMaxOffloadPacket = 65535;

OffloadHeader ParseOffloadHeader(std::span<const std::uint8_t, kOffloadHeaderSize> bytes);
void PutOffloadHeader(const OffloadHeader& header, std::span<std::uint8_t, kOffloadHeaderSize> bytes);

// The one's-complement sum of bytes added to sum, not folded and not inverted (RFC 1071).
std::uint32_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
// The 16-bit checksum of a sum from ChecksumAdd: folded and inverted.
std::uint16_t ChecksumFinish(std::uint32_t sum);

// Appends to out the IPv4 packets that one offload read (header, then packet) stands for:
// the packet itself, its checksum finished when the header asks for it, or, for a TCP
// super-packet, its segments of at most gso_size payload bytes each, with their own total
// length, IP id (counting up from the first), sequence number and checksums, PSH and FIN only
// on the last segment and CWR only on the first. Fails, appending nothing, for a header or
// packet it cannot handle (a GSO type other than TCP over IPv4, a checksum position outside
// the packet, a truncated header).
Error Split(const OffloadHeader& header, std::span<const std::uint8_t> packet,
            std::vector<std::vector<std::uint8_t>>& out);

// The most segments in one coalesced write (each is a piece of the write's I/O vector).
inline constexpr std::size_t kMaxCoalescedSegments = 64;

// A run of packets[first, first + count) that the device may take as one write.
struct CoalescedRun {
  std::size_t first = 0;
  std::size_t count = 1;
  bool operator==(const CoalescedRun&) const = default;
};

// Cuts packets, in order, into runs. A run of more than one packet holds TCP segments of one
// stream (same addresses, ports, TOS, TTL, DF, ack number, window and TCP options; no IP options
// or fragments) with contiguous sequence numbers and payloads, flags ACK and, on the last
// segment only, PSH, every payload as large as the first one except the last one's, and at
// most kMaxOffloadPacket bytes and kMaxCoalescedSegments segments in all. Every other packet is a run of its own.
std::vector<CoalescedRun> PlanCoalescing(std::span<const std::span<const std::uint8_t>> packets);

// The most bytes of merged headers: a run's IPv4 header has no options (20 bytes), its TCP
// header may carry the most options (60 bytes).
inline constexpr std::size_t kMaxCoalescedHeaders = 80;
// For a run of more than one packet: writes the merged packet's IPv4 and TCP headers (the
// first segment's, with the run's total length, a new IP header checksum, PSH when the last
// segment has it, and the pseudo-header sum as the partial TCP checksum) into headers and
// returns their length; the run's payloads follow them in order. Sets offload to match.
std::size_t BuildCoalescedHeaders(std::span<const std::span<const std::uint8_t>> packets, const CoalescedRun& run,
                                  std::span<std::uint8_t, kMaxCoalescedHeaders> headers, OffloadHeader& offload);

}  // namespace vexlo::tun
