// PacketRouter: routes by destination, and the checks on what clients send.
#include "server/packet_router.h"

#include <algorithm>

namespace vexlo::server {

void PacketRouter::Add(const net::IPv4Address& address, std::uint64_t id) { routes_[address.ToUint32()] = id; }

void PacketRouter::Remove(const net::IPv4Address& address, std::uint64_t id) {
  auto it = routes_.find(address.ToUint32());
  if (it != routes_.end() && it->second == id) routes_.erase(it);
}

std::optional<std::uint64_t> PacketRouter::Find(std::uint32_t destination) const {
  auto it = routes_.find(destination);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

PacketRouter::Sorted PacketRouter::Sort(std::vector<tun::Packet>& batch) const {
  Sorted sorted;
  for (tun::Packet& packet : batch) {
    auto destination = DestinationAddress(packet);
    std::optional<std::uint64_t> id = destination ? Find(*destination) : std::nullopt;
    if (!id) {
      ++sorted.unrouted;
      continue;
    }
    // A batch holds at most a few dozen packets and usually few tunnels: a scan is cheapest.
    auto same = std::find_if(sorted.deliveries.begin(), sorted.deliveries.end(),
                             [&](const Delivery& d) { return d.id == *id; });
    if (same == sorted.deliveries.end()) same = sorted.deliveries.insert(sorted.deliveries.end(), Delivery{*id, {}});
    same->packets.push_back(std::move(packet));
  }
  return sorted;
}

Inbound CheckInbound(std::uint32_t own, std::span<const std::uint8_t> packet,
                     const std::optional<PeerAddresses>& closed_peers) {
  auto source = SourceAddress(packet);
  if (!source || *source != own) return Inbound::kForeignSource;
  // A packet with a source address has a complete header, so a destination too.
  if (closed_peers && closed_peers->Contains(*DestinationAddress(packet))) return Inbound::kClientToClient;
  return Inbound::kPass;
}

}  // namespace vexlo::server
