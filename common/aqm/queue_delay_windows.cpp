// Windows has no query for a socket's unsent data and delivered segments, and no pacing cap:
// no figures, so the tunnel's entrance lets every packet through.
#include "common/aqm/queue_delay.h"

namespace vexlo::aqm {

std::optional<SocketFigures> ReadSocketFigures(net::detail::SocketHandle) { return std::nullopt; }
bool CapSendingRate(net::detail::SocketHandle, std::uint64_t) { return false; }

}  // namespace vexlo::aqm
