// Fuzzes the server's reading of a relayed packet's IPv4 header: both addresses or neither,
// each the header's own bytes; what a client may send follows from them alone, and the router
// loses no packet of a batch without counting it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/packet_router.h"
#include "server/packets.h"

namespace {

std::uint32_t At(std::span<const std::uint8_t> p, std::size_t offset) {
  return (std::uint32_t{p[offset]} << 24) | (std::uint32_t{p[offset + 1]} << 16) | (std::uint32_t{p[offset + 2]} << 8) |
         std::uint32_t{p[offset + 3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexlo::server::Inbound;
  std::span<const std::uint8_t> packet(data, size);
  auto source = vexlo::server::SourceAddress(packet);
  auto destination = vexlo::server::DestinationAddress(packet);
  if (source.has_value() != destination.has_value()) std::abort();

  // The client owns the source the packet claims (when it has one); its peers are a /24 of it.
  const std::uint32_t own = source.value_or(0xc6120102);
  const vexlo::server::PeerAddresses peers{own & 0xffffff00, 0xffffff00, (own & 0xffffff00) | 1};
  const Inbound closed = vexlo::server::CheckInbound(own, packet, peers);
  const Inbound open = vexlo::server::CheckInbound(own, packet, std::nullopt);
  if ((closed == Inbound::kForeignSource) != !source || (open == Inbound::kForeignSource) != !source) std::abort();
  if (open == Inbound::kClientToClient) std::abort();
  if (closed == Inbound::kClientToClient && !peers.Contains(*destination)) std::abort();
  if (vexlo::server::CheckInbound(own + 1, packet, std::nullopt) != Inbound::kForeignSource) std::abort();

  // A batch of the packet and its halves: every one is delivered or counted.
  vexlo::server::PacketRouter router;
  if (destination) router.Add(vexlo::net::IPv4Address::FromUint32(*destination), 1);
  std::vector<vexlo::tun::Packet> batch{{data, data + size}, {data, data + size / 2}, {data + size / 2, data + size}};
  auto sorted = router.Sort(batch);
  std::size_t delivered = 0;
  for (const auto& d : sorted.deliveries) delivered += d.packets.size();
  if (delivered + sorted.unrouted != 3) std::abort();

  if (!source) return 0;
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || (packet[0] & 0x0f) < 5) std::abort();
  if (*source != At(packet, 12) || *destination != At(packet, 16)) std::abort();
  return 0;
}
