// Product name and version.
#include "client/core/platform/platform.h"

namespace vexlo::platform {

const char* const ProductName = "Vexlo VPN Client";
const char* const ClientVersion = VEXLO_VERSION;  // the project version, given by the build

}  // namespace vexlo::platform
