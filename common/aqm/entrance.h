// The tunnel's entrance: where packets read from the device go into the tunnel's TCP
// connection. A connection inside the tunnel never sees the outer connection's losses (it
// repairs them), so without this it fills every queue on the way. Here the outer connection's
// sending rate is kept to what its path delivers (PathRate), so that the queue forms where it
// can be seen and, with shedding on, shed: when the queue ahead of the tunnel's packets stays
// above CoDel's target, packets of bulk size are marked Congestion Experienced when their sender takes ECN,
// or dropped, and the sender inside slows down; while the socket's unsent data alone has
// taken kQueueLimit to send for kStandingQueue, they are all dropped (a short queue's tail),
// for senders that do not slow down for a loss now and then. Small packets (acknowledgements,
// interactive traffic) always pass: dropping them would not shorten the queue. Nothing is shed
// until the cap is in place (the start-up has ended; before, the sender takes whatever comes),
// nor for a while after the connection has repaired a loss (the data the peer then releases at
// once brings a burst, not a standing queue), nor ever on a path shorter than
// PathRate::kLongPath: a queue there drains within moments, and the tunnel waits for room
// instead of losing packets.
//
// One thread at a time calls Admit (the relay on the client, the device reader on the server).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/aqm/codel.h"
#include "common/aqm/path_rate.h"
#include "common/aqm/queue_delay.h"
#include "common/net/conn.h"
#include "common/net/socket.h"

namespace vexlo::aqm {

// Packets shorter than this always pass.
inline constexpr std::size_t kSmallPacket = 256;
// While the socket's unsent data would take this long to send, every bulk packet is dropped.
inline constexpr Clock::duration kQueueLimit = std::chrono::milliseconds(15);
// ... once it has stayed over the limit this long.
inline constexpr Clock::duration kStandingQueue = std::chrono::milliseconds(100);
// Nothing is shed for this long (or four of the path's round trips, if longer) after the tunnel's
// connection has sent a segment again.
inline constexpr Clock::duration kRepairQuiet = std::chrono::milliseconds(100);

// Whether the entrance sheds packets or only caps the sending rate. Shedding is off unless
// asked for: on a long path with random loss it cost throughput (docs/performance.md), and on
// one without, the cap alone kept the queue as short.
enum class Shedding { kOff, kOn };

class TunnelEntrance {
 public:
  using Packets = std::vector<std::vector<std::uint8_t>>;

  // Measures the queue of this TCP socket; kInvalidSocket lets every packet through.
  explicit TunnelEntrance(net::detail::SocketHandle socket, Shedding shedding = Shedding::kOff)
      : socket_(socket), shedding_(shedding) {}
  // For a connection that is a TLS connection over TCP; any other lets every packet through.
  static TunnelEntrance For(const std::shared_ptr<net::Conn>& conn, Shedding shedding = Shedding::kOff);

  // Marks or removes the packets of batch that the queue now asks for, keeping the others in
  // their order; returns how many it removed.
  std::size_t Admit(Packets& batch);
  // Admit with the socket's figures and the time passed in; the cap on the sending rate it
  // asks for is Cap().
  std::size_t Admit(Packets& batch, const SocketFigures& figures, Clock::time_point now);
  std::uint64_t Cap() const { return path_.Cap(); }

  std::uint64_t Dropped() const { return dropped_; }
  std::uint64_t Marked() const { return marked_; }

 private:
  const net::detail::SocketHandle socket_;
  const Shedding shedding_;
  PathRate path_;
  Codel codel_;
  std::uint64_t applied_cap_ = 0;
  std::optional<Clock::time_point> full_since_;  // since when the unsent data is over kQueueLimit
  std::optional<std::uint32_t> last_retransmitted_;  // figures.retransmitted at the last look
  std::optional<Clock::time_point> repaired_at_;     // when it last grew
  std::uint64_t dropped_ = 0;
  std::uint64_t marked_ = 0;
};

}  // namespace vexlo::aqm
