// The tunnel connection's socket options on Windows: it has none of these (its congestion
// control is the system's choice, and it has no unsent-data mark), so nothing is set.
#include "common/net/tunnel_socket.h"

namespace vexlo::net {

TunnelTuning ApplyTunnelTuning(SocketOptionSetter&) { return {}; }

TunnelTuning TuneTunnelSocket(detail::SocketHandle) { return {}; }

}  // namespace vexlo::net
