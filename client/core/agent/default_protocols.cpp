// The mapping from protocol names to protocol clients. "simpletunnelext" joins it once the
// tunnel client exists; until then every name is unsupported.
#include "client/core/agent/default_protocols.h"

namespace vexlo::agent {

std::shared_ptr<core::IVPNProtocol> DefaultProtocols(std::string_view /*protocol*/, core::IVPNService& /*service*/) {
  return nullptr;
}

}  // namespace vexlo::agent
