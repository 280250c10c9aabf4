// The protocol clients this build can make, by protocol name.
#pragma once

#include <memory>
#include <string_view>

#include "client/core/common/common.h"

namespace vexlo::agent {

// The client for protocol, made for service (which outlives it), or null for an unknown name.
std::shared_ptr<core::IVPNProtocol> DefaultProtocols(std::string_view protocol, core::IVPNService& service);

}  // namespace vexlo::agent
