// The tunnel's entrance: the path's rate and the queue's delay measured once per batch,
// CoDel's decision per packet of bulk size.
#include "common/aqm/entrance.h"

#include <algorithm>

#include "common/aqm/ecn.h"
#include "common/net/tls_conn.h"

namespace vexlo::aqm {

TunnelEntrance TunnelEntrance::For(const std::shared_ptr<net::Conn>& conn, Shedding shedding) {
  const auto* tls = dynamic_cast<const net::TlsConn*>(conn.get());
  return TunnelEntrance(tls ? tls->Socket() : net::detail::kInvalidSocket, shedding);
}

std::size_t TunnelEntrance::Admit(Packets& batch) {
  if (socket_ == net::detail::kInvalidSocket) return 0;
  const bool bulk = std::any_of(batch.begin(), batch.end(), [](const auto& p) { return p.size() >= kSmallPacket; });
  if (!bulk) return 0;
  auto figures = ReadSocketFigures(socket_);
  if (!figures) return 0;
  const std::size_t shed = Admit(batch, *figures, Clock::now());
  if (path_.Cap() != applied_cap_ && CapSendingRate(socket_, path_.Cap())) applied_cap_ = path_.Cap();
  return shed;
}

std::size_t TunnelEntrance::Admit(Packets& batch, const SocketFigures& figures, Clock::time_point now) {
  path_.Update(figures, now);
  if (last_retransmitted_ && *last_retransmitted_ != figures.retransmitted) repaired_at_ = now;
  last_retransmitted_ = figures.retransmitted;
  // Until the cap is in place the sender takes whatever comes, and the queue is not here; on a
  // short path (never capped) a queue drains within moments and a repair costs little.
  if (shedding_ == Shedding::kOff || !path_.Cruising() || figures.min_rtt < PathRate::kLongPath) return 0;
  // A repair holds data back at the peer and then releases it at once; what the connections
  // inside send on the acknowledgements of that is a burst, not a standing queue, and the
  // repair itself lengthens the round trip. Nothing is shed until that has passed.
  if (repaired_at_ && now - *repaired_at_ < std::max<Clock::duration>(kRepairQuiet, 4 * figures.min_rtt)) {
    codel_.Drop(Clock::duration::zero(), now);
    full_since_.reset();
    return 0;
  }
  const Clock::duration delay = QueueDelay(figures, path_.Rate());
  // The part of it in the socket, this end's own queue: past the limit for an interval, it
  // takes nothing more. A burst that drains within the interval (the connections inside
  // catching up after a repair) passes whole.
  bool full = false;
  if (UnsentDelay(figures, path_.Rate()) < kQueueLimit) {
    full_since_.reset();
  } else if (!full_since_) {
    full_since_ = now;
  } else {
    full = now - *full_since_ >= kStandingQueue;
  }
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
  const auto shed = static_cast<std::size_t>(batch.end() - kept);
  batch.erase(kept, batch.end());
  return shed;
}

}  // namespace vexlo::aqm
