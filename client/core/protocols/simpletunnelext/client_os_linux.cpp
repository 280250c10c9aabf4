// The operating system the Linux client names in its open message.
#include "client/core/protocols/simpletunnelext/client.h"

namespace vexlo::client {

std::string_view ClientOperatingSystem() { return "linux"; }

}  // namespace vexlo::client
