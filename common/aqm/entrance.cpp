// The tunnel's entrance: the path's rate and the queue's delay measured once per batch,
// CoDel's decision per packet of bulk size.
#include "common/aqm/entrance.h"

#include <algorithm>

#include "common/aqm/ecn.h"
#include "common/net/tls_conn.h"

namespace vexlo::aqm {

TunnelEntrance TunnelEntrance::For(const std::shared_ptr<net::Conn>& conn) {
  const auto* tls = dynamic_cast<const net::TlsConn*>(conn.get());
  return TunnelEntrance(tls ? tls->Socket() : net::detail::kInvalidSocket);
}

void TunnelEntrance::Admit(Packets& batch) {
  if (socket_ == net::detail::kInvalidSocket) return;
  const bool bulk = std::any_of(batch.begin(), batch.end(), [](const auto& p) { return p.size() >= kSmallPacket; });
  if (!bulk) return;
  auto figures = ReadSocketFigures(socket_);
  if (!figures) return;
  Admit(batch, *figures, Clock::now());
  if (path_.Cap() != applied_cap_ && CapSendingRate(socket_, path_.Cap())) applied_cap_ = path_.Cap();
}

void TunnelEntrance::Admit(Packets& batch, const SocketFigures& figures, Clock::time_point now) {
  path_.Update(figures, now);
  // Until the cap is in place the sender takes whatever comes, and the queue is not here; on a
  // short path (never capped) a queue drains within moments and a repair costs little.
  if (!path_.Cruising() || figures.min_rtt < PathRate::kLongPath) return;
  const Clock::duration delay = QueueDelay(figures, path_.Rate());
  // The part of it in the socket, this end's own queue: past the limit, it takes nothing more.
  const bool full = UnsentDelay(figures, path_.Rate()) >= kQueueLimit;
  auto kept = batch.begin();
  for (auto& packet : batch) {
    bool keep = true;
    if (packet.size() >= kSmallPacket) {
      const bool due = codel_.Drop(delay, now);
      if (full) {
        ++dropped_;
        keep = false;
      } else if (due) {
        if (MarkCongestion(packet)) {
          ++marked_;
        } else {
          ++dropped_;
          keep = false;
        }
      }
    }
    if (keep) {
      if (&*kept != &packet) *kept = std::move(packet);
      ++kept;
    }
  }
  batch.erase(kept, batch.end());
}

}  // namespace vexlo::aqm
