// The error built on the platform's text.
#include "common/os/system_error.h"

namespace vexlo::os {

Error SystemError(std::string_view what, std::uint32_t code) {
  return Error::New(std::string(what) + ": " + ErrorText(code));
}

}  // namespace vexlo::os
