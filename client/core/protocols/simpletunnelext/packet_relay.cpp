// The tunnel client's packet relay: packets read from the device, sent to the server in
// batches.
#include <exception>

#include "client/core/protocols/simpletunnelext/client.h"
#include "common/aqm/entrance.h"
#include "common/log/log.h"
#include "common/protocols/simpletunnelext/session_core.h"
#include "common/tun/tunnel.h"

namespace vexlo::client {
namespace {

using simpletunnelext::TunnelMessage;

}  // namespace

void SimpleTunnelExtClient::RelayTask(std::shared_ptr<tun::Tunnel> device, std::int64_t identifier) {
  try {
    auto session = Session();
    if (!session) return;
    auto entrance = aqm::TunnelEntrance::For(Connection());
    while (session->Active()) {
      auto batch = device->ReadPackets();
      if (!batch) {
        log::Error("error reading packets from tun device: ", batch.error());
        session->Close(batch.error());  // a device that cannot be read ends the tunnel
        break;
      }
      if (!session->Active()) break;
      if (batch->empty()) break;  // the device was closed
      shed_at_entrance_.fetch_add(entrance.Admit(*batch), std::memory_order_relaxed);
      if (batch->empty()) continue;  // all shed at the tunnel's entrance

      TunnelMessage packets;
      packets.Identifier = identifier;
      packets.Command = simpletunnelext::TunnelCommandPackets;
      packets.Packets.reserve(batch->size());
      for (tun::Packet& packet : *batch) packets.Packets.push_back(simpletunnelext::MakePacket(std::move(packet)));
      simpletunnelext::SetPacketsFormat(packets, session->Version());
      if (Error e = session->Send(packets)) {
        log::Error("error sending packets to client: ", e);
        break;
      }
    }
  } catch (const std::exception& e) {
    log::Error("error relaying packets: ", e.what());
  }
  if (const std::uint64_t shed = PacketsShedAtEntrance()) {
    log::Info("packets shed at the tunnel's entrance to keep the path's queue short: ", shed);
  }
}

}  // namespace vexlo::client
