// The mapping from protocol names to protocol clients.
#include "client/core/agent/default_protocols.h"

#include "client/core/protocols/simpletunnelext/client.h"

namespace vexlo::agent {

std::shared_ptr<core::IVPNProtocol> DefaultProtocols(std::string_view protocol, core::IVPNService& service) {
  if (protocol == core::kProtocolSimpleTunnelExt) return client::SimpleTunnelExtClient::New(&service);
  return nullptr;
}

}  // namespace vexlo::agent
