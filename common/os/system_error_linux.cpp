// errno texts (strerror's, without its static buffer).
#include <system_error>

#include "common/os/system_error.h"

namespace vexlo::os {

std::string ErrorText(std::uint32_t code) { return std::generic_category().message(static_cast<int>(code)); }

}  // namespace vexlo::os
