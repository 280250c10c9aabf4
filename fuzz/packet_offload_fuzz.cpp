// Fuzzes the device's segmentation offload: Split of one offload read (the input's first ten
// bytes are its header, the rest its packet), then the coalescing plan and merged headers both
// for Split's segments (runs of one stream, so the merge is reached) and for the input cut into
// packets by two-byte length prefixes. Checks the promises of packet_offload.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/tun/packet_offload.h"

namespace {

using vexlo::tun::CoalescedRun;

void Coalesce(const std::vector<std::span<const std::uint8_t>>& packets) {
  std::vector<CoalescedRun> runs = vexlo::tun::PlanCoalescing(packets);
  std::size_t next = 0;
  for (const CoalescedRun& run : runs) {
    // In order, without gaps or overlaps, each within the segment limit.
    if (run.first != next || run.count == 0 || run.count > vexlo::tun::kMaxCoalescedSegments) std::abort();
    next = run.first + run.count;
    if (next > packets.size()) std::abort();
    if (run.count == 1) continue;
    std::array<std::uint8_t, vexlo::tun::kMaxCoalescedHeaders> headers;
    vexlo::tun::OffloadHeader offload;
    std::size_t length = vexlo::tun::BuildCoalescedHeaders(packets, run, headers, offload);
    if (length < 40 || length > headers.size() || offload.hdr_len != length) std::abort();
    std::size_t total = length;
    for (std::size_t i = run.first; i < next; ++i) total += packets[i].size() - length;
    if (total > vexlo::tun::kMaxOffloadPacket) std::abort();
  }
  if (next != packets.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.size() >= vexlo::tun::kOffloadHeaderSize && input.size() <= vexlo::tun::kOffloadHeaderSize + vexlo::tun::kMaxOffloadPacket) {
    auto header = vexlo::tun::ParseOffloadHeader(input.first<vexlo::tun::kOffloadHeaderSize>());
    std::uint8_t again[vexlo::tun::kOffloadHeaderSize];
    vexlo::tun::PutOffloadHeader(header, again);
    auto reread = vexlo::tun::ParseOffloadHeader(again);
    if (reread.flags != header.flags || reread.gso_type != header.gso_type || reread.hdr_len != header.hdr_len ||
        reread.gso_size != header.gso_size || reread.csum_start != header.csum_start ||
        reread.csum_offset != header.csum_offset) {
      std::abort();
    }
    std::vector<std::vector<std::uint8_t>> segments;
    auto packet = input.subspan(vexlo::tun::kOffloadHeaderSize);
    if (vexlo::tun::Split(header, packet, segments)) {
      if (!segments.empty()) std::abort();  // a failure appends nothing
    } else {
      std::vector<std::span<const std::uint8_t>> views;
      for (const auto& s : segments) {
        if ((s.empty() && !packet.empty()) || s.size() > vexlo::tun::kMaxOffloadPacket) std::abort();
        views.emplace_back(s);
      }
      Coalesce(views);
    }
  }

  std::vector<std::span<const std::uint8_t>> pieces;
  while (input.size() >= 2) {
    std::size_t length = (std::size_t{input[0]} << 8) | input[1];
    input = input.subspan(2);
    if (length > input.size()) length = input.size();
    pieces.push_back(input.first(length));
    input = input.subspan(length);
  }
  Coalesce(pieces);
  return 0;
}
