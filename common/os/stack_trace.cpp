// The stack on standard error.
#include "common/os/stack_trace.h"

#include <cstdio>

namespace vexlo::os {

void WriteStackTrace() {
  std::fputs(CaptureStackTrace().c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vexlo::os
