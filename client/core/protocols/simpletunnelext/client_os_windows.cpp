// The operating system the Windows client names in its open message.
#include "client/core/protocols/simpletunnelext/client.h"

namespace vexlo::client {

std::string_view ClientOperatingSystem() { return "windows"; }

}  // namespace vexlo::client
