// The tuning's portable part: its text for the logs.
#include "common/net/tunnel_socket.h"

namespace vexlo::net {

std::string TunnelTuning::String() const {
  auto yes = [](bool set) { return set ? "yes" : "no"; };
  return "congestion=" + (congestion.empty() ? std::string("default") : congestion) +
         " notsent_lowat=" + yes(notsent_lowat) + " rto_min=" + yes(rto_min) + " delack_max=" + yes(delack_max);
}

}  // namespace vexlo::net
