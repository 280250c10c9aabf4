// The tunnel's outer TCP connection, tuned on both ends for interactive packets beside bulk
// ones: every packet of the tunnel rides this one connection, so whatever waits in its send
// queue, and every lost segment until it is repaired, holds back all that comes after it.
#pragma once

#include <cstddef>
#include <string>

#include "common/net/socket.h"

namespace vexlo::net {

// What the tuning set on one socket; an option the system refused keeps the system's value.
struct TunnelTuning {
  std::string congestion;      // the congestion control set ("bbr"); empty: the system's default
  bool notsent_lowat = false;  // unsent data kept to kTunnelNotSentLowat
  bool rto_min = false;        // retransmission time-out floor lowered to kTunnelRtoMin
  bool delack_max = false;     // delayed acknowledgements cut to kTunnelDelackMax

  // "congestion=bbr notsent_lowat=yes rto_min=yes delack_max=no" ("congestion=default" when
  // the system's stayed), for logs.
  std::string String() const;
};

// The values. A packet waits behind at most about kTunnelNotSentLowat of unsent data (plus
// what is in flight); a lost segment that needs a time-out stalls the tunnel for the round
// trip plus kTunnelRtoMin instead of the kernel's 200 ms floor; the peer's acknowledgements
// come within kTunnelDelackMax, so the lower floor does not fire on a delayed one.
inline constexpr std::size_t kTunnelNotSentLowat = 512 * 1024;
inline constexpr unsigned kTunnelRtoMinUs = 10'000;
inline constexpr unsigned kTunnelDelackMaxUs = 8'000;
inline constexpr const char* kTunnelCongestion = "bbr";

// The system call the tuning makes, behind a seam for the tests.
class SocketOptionSetter {
 public:
  virtual ~SocketOptionSetter() = default;
  // setsockopt(level, name, value, size): true when the system took it.
  virtual bool Set(int level, int name, const void* value, std::size_t size) = 0;
};

// Sets each option through setter: BBR as the congestion control (it keeps the window through
// random loss and paces its sends), TCP_NOTSENT_LOWAT, and on kernels that have them the
// socket's own retransmission time-out floor and delayed-acknowledgement ceiling. Whatever the
// system refuses (no BBR, an older kernel) is left as it is, without an error. Linux; on
// Windows, which has none of these, nothing is set.
TunnelTuning ApplyTunnelTuning(SocketOptionSetter& setter);
// ApplyTunnelTuning on the socket, for the tunnel's connection on the client and the server.
TunnelTuning TuneTunnelSocket(detail::SocketHandle socket);

}  // namespace vexlo::net
