// StartInfo's text form, which leaves the management password out.
#include "client/core/platform/start_info.h"

namespace vexlo::platform {

std::string StartInfo::String() const { return "[StartInfo ManagementSocket=" + ManagementSocket + "]"; }

}  // namespace vexlo::platform
