// The tunnel client's message handling: the server's open result, packets, pings and close,
// and the server's packets checked before they reach the device.
#include <algorithm>
#include <optional>
#include <span>

#include "client/core/protocols/simpletunnelext/client.h"
#include "common/log/log.h"
#include "common/net/ipv4_address.h"
#include "common/tun/tunnel.h"

namespace vexlo::client {
namespace {

using simpletunnelext::TunnelMessage;

// The IPv4 destination of a packet, if it is one long enough to have it.
std::optional<net::IPv4Address> Destination(std::span<const std::uint8_t> packet) {
  constexpr std::size_t kHeaderLength = 20, kDestinationOffset = 16;
  if (packet.size() < kHeaderLength || (packet[0] >> 4) != 4) return std::nullopt;
  net::IPv4Address destination;
  std::copy_n(packet.begin() + kDestinationOffset, 4, destination.bytes.begin());
  return destination;
}

}  // namespace

Error SimpleTunnelExtClient::ProcessMessage(const TunnelMessage& message) {
  using namespace simpletunnelext;
  if (message.Command != TunnelCommandOpen && message.Command != TunnelCommandPackets &&
      message.Command != TunnelCommandPing) {
    log::Debug("TunnelCommand:", message.Command);
  }
  switch (message.Command) {
    case TunnelCommandClose:
      log::Info("server requested tunnel close");
      Close(Error());
      return Error();
    case TunnelCommandOpenResult:
      return HandleOpenResult(message);
    case TunnelCommandPackets: {
      // Only the receive task writes tun_, so it is read here without the lock.
      if (!tun_) {
        log::Debug("dropping packets received before the tunnel was opened: ", message.Packets.size());
        return Error();
      }
      return WriteServerPackets(message);
    }
    case TunnelCommandPing:
      log::Debug("received a ping (" + message.Reason + ") from server");
      return Error();
    default:
      log::Error("unknown tunnel command: ", message.Command);
      return Error();
  }
}

Error SimpleTunnelExtClient::WriteServerPackets(const TunnelMessage& message) {
  // The server may only send what is for this tunnel: anything else (a spoofed source
  // addressed to another network of this host, say) never reaches the device.
  std::vector<std::span<const std::uint8_t>> packets;
  packets.reserve(message.Packets.size());
  for (const simpletunnelext::Packet& packet : message.Packets) {
    auto destination = Destination(packet.bytes());
    if (destination && *destination == local_address_) {
      packets.push_back(packet.bytes());
      continue;
    }
    foreign_dropped_.fetch_add(1, std::memory_order_relaxed);
    if (!foreign_logged_) {
      foreign_logged_ = true;
      log::Warn("dropping packets from the server that are not addressed to ", local_address_.String(), " (first: ",
                destination ? "to " + destination->String() : std::string("not IPv4"),
                "); logged once per tunnel");
    }
  }
  if (packets.empty()) return Error();
  return tun_->WritePackets(packets);
}

}  // namespace vexlo::client
