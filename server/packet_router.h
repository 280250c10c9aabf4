// PacketRouter: which tunnel a packet read from the device goes to (by its destination
// address), and which packets a client may send into the device. No I/O, no lock: its owner
// guards it (or owns it on one task).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/net/ipv4_address.h"
#include "common/tun/tunnel.h"
#include "server/packets.h"

namespace vexlo::server {

class PacketRouter {
 public:
  // Packets to address go to the tunnel id from now on.
  void Add(const net::IPv4Address& address, std::uint64_t id);
  // Ends the route of address when it still leads to id (a newer tunnel may hold it already).
  void Remove(const net::IPv4Address& address, std::uint64_t id);
  std::optional<std::uint64_t> Find(std::uint32_t destination) const;
  std::size_t Size() const { return routes_.size(); }
  void Clear() { routes_.clear(); }

  // The packets of one tunnel, in the order they were read.
  struct Delivery {
    std::uint64_t id = 0;
    std::vector<tun::Packet> packets;
  };
  struct Sorted {
    std::vector<Delivery> deliveries;  // one per tunnel, in the order of their first packets
    std::uint64_t unrouted = 0;        // packets that are not IPv4 or whose destination has no tunnel
  };
  // Sorts a batch read from the device by tunnel (its packets are moved out).
  Sorted Sort(std::vector<tun::Packet>& batch) const;

 private:
  std::map<std::uint32_t, std::uint64_t> routes_;  // tunnel address -> id
};

// What becomes of a packet a client sent.
enum class Inbound {
  kPass,            // into the device
  kForeignSource,   // not from the client's own tunnel address (or not IPv4): dropped
  kClientToClient,  // to another client's pool address while clients may not reach each other
};
// own: the client's tunnel address (host order); closed_peers: the addresses clients may not
// reach, nullopt when they may reach each other.
Inbound CheckInbound(std::uint32_t own, std::span<const std::uint8_t> packet,
                     const std::optional<PeerAddresses>& closed_peers);

}  // namespace vexlo::server
