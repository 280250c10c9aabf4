// Product name and version.
#include "client/core/platform/platform.h"

namespace vexlo::platform {

const char* const ProductName = "Vexlo VPN Client";
const char* const ClientVersion = "1.0.1";

}  // namespace vexlo::platform
